// Reading the update package with minizip from memory (see package.h).
#include "launcher/package.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unzip.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace launcher {
namespace {

// The host system of "version made by" whose attributes are Unix modes.
constexpr unsigned kUnixHost = 3;
// A ZIP header stores the length of a name in 16 bits, so no stored name is longer than this.
constexpr std::size_t kMaxStoredName = 65535;

// --- minizip's file functions over a span of memory. --------------------

struct MemoryStream {
  // Borrowed, not owned: the caller of Package::Open keeps these bytes alive.
  std::span<const unsigned char> bytes;
  // Stays within 0 to bytes.size(), since SeekStream refuses other targets and ReadStream stops at
  // the end. The subtraction in ReadStream depends on this.
  std::uint64_t position = 0;
};

// The opaque pointer is the MemoryStream itself, so opening hands it back as the stream. The name
// is ignored. A null return refuses a request to write.
voidpf OpenStream(voidpf opaque, const void*, int mode) { return (mode & ZLIB_FILEFUNC_MODE_WRITE) ? nullptr : opaque; }

// Near the end the read comes up short: with 100 bytes and position 90, a request for 32 copies 10
// and leaves position at 100. The next read then returns 0.
uLong ReadStream(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  std::uint64_t left = s->bytes.size() - s->position;
  std::uint64_t count = std::min<std::uint64_t>(size, left);
  std::copy_n(s->bytes.data() + s->position, count, static_cast<unsigned char*>(buffer));
  s->position += count;
  return static_cast<uLong>(count);
}

uLong WriteStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T TellStream(voidpf, voidpf stream) { return static_cast<MemoryStream*>(stream)->position; }

// The offset is unsigned, so a seek only goes forward from its base. Testing offset against size
// first keeps size - offset from wrapping, and comparing base with that difference avoids an
// overflow in base + offset. With 100 bytes and position 60, a SEEK_CUR of 50 fails because 60 >
// 50, while 40 lands on 100, the end, which is allowed.
long SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  std::uint64_t size = s->bytes.size();
  std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->position : size;
  if (offset > size || base > size - offset) return -1;
  s->position = base + offset;
  return 0;
}

int CloseStream(voidpf, voidpf) { return 0; }
int ErrorStream(voidpf, voidpf) { return 0; }

// True for an archive without entries: nothing but its end record (and its
// comment). minizip cannot open one, as it never looks for the end record
// at the very start of the file.
bool IsEmptyArchive(std::span<const unsigned char> bytes) {
  constexpr std::size_t kEndRecord = 22;
  static constexpr unsigned char kSignature[] = {'P', 'K', 5, 6};
  if (bytes.size() < kEndRecord || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
    return false;
  // The comment length is little-endian: bytes 5 and 1 mean 5 + 256 = 261, and the whole file must
  // then be 22 + 261 = 283 bytes.
  std::size_t comment = bytes[20] | (bytes[21] << 8);
  // The bytes between the signature and the comment length hold the disk numbers, entry counts,
  // and directory size and offset. They are all zero when there are no entries.
  return std::all_of(bytes.begin() + 4, bytes.begin() + 20, [](unsigned char b) { return b == 0; }) &&
         bytes.size() == kEndRecord + comment;
}

}  // namespace

// --- Entry names -----------------------------------------------------------

std::string RelativeEntryName(std::string_view stored) {
  std::string name(stored);
  static constexpr std::string_view kParents[] = {"\\..\\", "\\../", "/../", "/..\\"};
  // Each removal starts the tests again, because it can uncover a prefix that an earlier test
  // looks for. "C:\a\..\b.txt" loses "C:", then "\", then "a\..\", and ends as "b.txt". The loop
  // ends because every repeat shortens the name.
  for (;;) {
    if (name.size() >= 2 && name[1] == ':') {
      name.erase(0, 2);
      continue;
    }
    if (!name.empty() && (name[0] == '\\' || name[0] == '/')) {
      name.erase(0, 1);
      continue;
    }
    bool cut = false;
    for (std::string_view parent : kParents) {
      std::size_t at = name.find(parent);
      if (at == std::string::npos) continue;
      name.erase(0, at + parent.size());
      cut = true;
      break;
    }
    if (cut) continue;
    if (name.size() >= 3 && name[0] == '.' && name[1] == '.' && (name[2] == '\\' || name[2] == '/')) {
      name.erase(0, 3);
      continue;
    }
    return name;
  }
}

bool IsSafeEntryName(std::string_view stored) {
  // Comparing with the relative form refuses drive prefixes, leading slashes and inner parent
  // steps. It lets "a\b", "a/.." and a bare ".." through, which the tests below catch.
  if (stored.empty() || stored.size() > kMaxEntryName || RelativeEntryName(stored) != stored) return false;
  for (char c : stored)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return false;
  // Every part but an empty last one (a folder entry) is a real name.
  std::size_t start = 0;
  // "lib/" passes, as its empty part is the last one. "a//b" fails on the empty part in the
  // middle, and "a/.." on its last part.
  for (;;) {
    std::size_t slash = stored.find('/', start);
    std::string_view part = stored.substr(start, slash == std::string_view::npos ? slash : slash - start);
    bool last = slash == std::string_view::npos;
    if (part == "." || part == ".." || (part.empty() && !last)) return false;
    if (last) return true;
    start = slash + 1;
  }
}

// --- MappedFile --------------------------------------------------------------

std::optional<MappedFile> MappedFile::Open(const std::string& path, std::uint64_t maxSize) {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str(), platform::LastLink::Refuse);
  std::optional<platform::FileStatus> status = file ? file->Status() : std::nullopt;
  // An empty file is refused here because mmap does not accept a length of 0.
  if (!status || status->type != platform::FileType::Regular || status->size == 0 || status->size > maxSize)
    return std::nullopt;
  auto size = static_cast<std::size_t>(status->size);
  // POSIX keeps a mapping valid after its descriptor is closed, so the MappedFile stores only the
  // address and the size.
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->get(), 0);
  if (data == MAP_FAILED) return std::nullopt;
  return MappedFile(static_cast<const unsigned char*>(data), size);
}

MappedFile::~MappedFile() {
  if (data_) munmap(const_cast<unsigned char*>(data_), size_);
}

// The source is left with a null pointer, so its destructor does not unmap the pages a second
// time. Spans taken from it earlier stay valid, as the address does not change.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(const_cast<unsigned char*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// --- Package -----------------------------------------------------------------

struct Package::State {
  MemoryStream stream;
  unzFile zip = nullptr;
  // These three indexes use -1 for none. They are signed for that reason, and so the index
  // arguments are cast before comparing.
  std::int64_t located = -1;    // the directory entry the archive is on
  std::int64_t reading = -1;    // the entry open for reading
  std::int64_t described = -1;  // the entry `description` describes
  EntryInfo description;
  // One byte more than the longest name, so minizip has room for the terminating zero.
  std::vector<char> name = std::vector<char>(kMaxStoredName + 1);

  ~State() {
    // The entry is closed before the archive, since its handle belongs to the archive. zip is null
    // when Open could not open the archive.
    if (reading >= 0) unzCloseCurrentFile(zip);
    if (zip) unzClose(zip);
  }
};

std::optional<Package> Package::Open(std::span<const unsigned char> bytes) {
  auto state = std::make_unique<State>();
  state->stream.bytes = bytes;
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenStream;
  functions.zread_file = ReadStream;
  functions.zwrite_file = WriteStream;
  functions.ztell64_file = TellStream;
  functions.zseek64_file = SeekStream;
  functions.zclose_file = CloseStream;
  functions.zerror_file = ErrorStream;
  // minizip keeps this pointer for later calls. The State lives on the heap, so the address holds
  // when the Package is moved.
  functions.opaque = &state->stream;
  // The name only fills the parameter, as OpenStream does not look at it. minizip copies the
  // function table, so the local one may go out of scope.
  state->zip = unzOpen2_64("package", &functions);
  if (!state->zip) return IsEmptyArchive(bytes) ? std::optional<Package>(Package(std::move(state), 0)) : std::nullopt;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(state->zip, &global) != UNZ_OK) return std::nullopt;
  return Package(std::move(state), global.number_entry);
}

Package::Package(std::unique_ptr<State> state, std::uint64_t count) noexcept
    : state_(std::move(state)), count_(count) {}
Package::~Package() = default;
Package::Package(Package&& other) noexcept = default;
Package& Package::operator=(Package&& other) noexcept = default;

// The result of closing is ignored: minizip compares the checksum only after the entry has been
// read to its end, which Read handles itself.
void Package::CloseEntry() {
  if (state_->reading < 0) return;
  unzCloseCurrentFile(state_->zip);
  state_->reading = -1;
}

bool Package::Locate(std::uint64_t index) {
  if (index >= count_) return false;
  State& s = *state_;
  if (s.located == static_cast<std::int64_t>(index)) return true;
  CloseEntry();
  // The directory is walked forwards only. From entry 5, entry 7 takes two steps, but entry 3
  // means going back to the first and taking three. Reading in ascending order is therefore cheap,
  // and jumping back is not.
  if (s.located < 0 || s.located > static_cast<std::int64_t>(index)) {
    s.located = -1;
    if (unzGoToFirstFile(s.zip) != UNZ_OK) return false;
    s.located = 0;
  }
  while (s.located < static_cast<std::int64_t>(index)) {
    if (unzGoToNextFile(s.zip) != UNZ_OK) {
      // After a failed step the position is unknown, so the next call starts from the first entry.
      s.located = -1;
      return false;
    }
    ++s.located;
  }
  return true;
}

std::optional<EntryInfo> Package::Entry(std::uint64_t index) {
  State& s = *state_;
  if (s.described == static_cast<std::int64_t>(index)) return s.description;
  if (!Locate(index)) return std::nullopt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(s.zip, &info, s.name.data(), s.name.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
    return std::nullopt;
  EntryInfo entry;
  entry.name.assign(s.name.data(), std::min<std::size_t>(info.size_filename, kMaxStoredName));
  entry.size = info.uncompressed_size;
  entry.compressedSize = info.compressed_size;
  // Bit 0 of the ZIP flags marks an encrypted entry.
  entry.encrypted = (info.flag & 1) != 0;
  if ((info.version >> 8) == kUnixHost) {
    // Unix hosts keep the file mode in the upper 16 bits of the external attributes. A mode of
    // 0100755 is a regular file and gives 0755 here; one of 0120777 is a symbolic link.
    unsigned unixMode = static_cast<unsigned>(info.external_fa >> 16);
    entry.symlink = S_ISLNK(unixMode);
    entry.mode = unixMode & 07777;
  }
  s.described = static_cast<std::int64_t>(index);
  s.description = entry;
  return entry;
}

Chunk Package::Read(std::uint64_t index, std::span<char, kChunkSize> buffer) {
  State& s = *state_;
  if (s.reading != static_cast<std::int64_t>(index)) {
    CloseEntry();
    std::optional<EntryInfo> entry = Entry(index);
    // No password is ever given.
    if (!entry || entry->encrypted || unzOpenCurrentFile(s.zip) != UNZ_OK) return Chunk{};
    s.reading = static_cast<std::int64_t>(index);
  }
  int got = unzReadCurrentFile(s.zip, buffer.data(), static_cast<unsigned>(buffer.size()));
  if (got < 0) {
    CloseEntry();
    return Chunk{};
  }
  // The end is noticed together with the last bytes. An entry of 20000 bytes gives 8192 and 8192
  // with More, then 3616 with End. An empty entry gives End with size 0 at once.
  if (unzeof(s.zip)) {
    // Cleared before closing, since minizip ends the entry whatever the result, and CloseEntry
    // must not close it again. Another Read of the same index starts the entry from its beginning.
    s.reading = -1;
    // The checksum is checked when the whole entry has been read.
    if (unzCloseCurrentFile(s.zip) != UNZ_OK) return Chunk{};
    return Chunk{ReadResult::End, static_cast<std::size_t>(got)};
  }
  // No bytes although the entry is not at its end means the data is cut short. Returning More here
  // would keep a caller looping.
  if (got == 0) {
    CloseEntry();
    return Chunk{};
  }
  return Chunk{ReadResult::More, static_cast<std::size_t>(got)};
}

}  // namespace launcher
