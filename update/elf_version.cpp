// Finding the version section in an ELF file (see elf_version.h).
#include "update/elf_version.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace update {
namespace {

// More sections than any real program has; a header claiming more is
// damaged.
constexpr std::uint64_t kMaxSections = 1 << 16;
constexpr std::uint64_t kMaxVersionBytes = 64;
// Bounds the buffer that ReadEmbeddedVersion allocates from a size stated in the file.
constexpr std::uint64_t kMaxNamesBytes = 1 << 20;

// --- File access. ---------------------------------------------------------

struct ElfFile {
  platform::File file;
  std::uint64_t size = 0;
};

// The status comes from the open file, not from the path, so type and size belong to the very file
// that is read later.
std::optional<ElfFile> OpenRegular(const std::string& path) {
  std::optional<platform::File> file = platform::File::OpenForReading(path.c_str());
  std::optional<platform::FileStatus> status = file ? file->Status() : std::nullopt;
  if (!status || status->type != platform::FileType::Regular) return std::nullopt;
  return ElfFile{std::move(*file), status->size};
}

// Reads exactly `length` bytes at `offset`, which must lie in the file.
bool ReadAt(const ElfFile& file, std::uint64_t offset, std::uint64_t length, void* out) {
  // Written as a subtraction because offset + length could wrap around. In a 100-byte file, offset
  // 90 with length 20 fails, as only 10 bytes remain.
  if (offset > file.size || length > file.size - offset) return false;
  const std::span bytes(static_cast<std::uint8_t*>(out), static_cast<std::size_t>(length));
  return file.file.ReadAt(offset, bytes) == bytes.size();
}

// --- Header fields in the file's own class and byte order. --------------

class Fields {
 public:
  Fields(bool is64, bool bigEndian) : is64_(is64), big_(bigEndian) {}
  bool is64() const { return is64_; }
  // Builds the value from its lowest byte up, taking p from the far end in big-endian files: the
  // bytes 12 34 give 0x3412 or 0x1234. The host's own byte order plays no part. `size` must not
  // exceed 8.
  std::uint64_t Load(const unsigned char* p, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint64_t{p[big_ ? size - 1 - i : i]} << (8 * i);
    return value;
  }
  // A field that is 4 bytes in 32-bit files and 8 in 64-bit ones.
  std::uint64_t Word(const unsigned char* p) const { return Load(p, is64_ ? 8 : 4); }

 private:
  bool is64_;
  bool big_;
};

// Holds the header fields of either class in one widened form. In section 0, size and link can
// stand in for the file header's section count and name-table index.
struct Section {
  std::uint64_t name = 0;  // offset in the section-name table
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t link = 0;
  std::uint32_t type = 0;
};

// Section header `index` (its layout differs between the two classes).
std::optional<Section> ReadSection(const ElfFile& file, const Fields& f, std::uint64_t table, std::uint64_t entrySize,
                                   std::uint64_t index) {
  unsigned char raw[sizeof(Elf64_Shdr)];
  std::uint64_t need = f.is64() ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // Entries may be larger than the known header but not smaller; the surplus is skipped because
  // the position below is computed from entrySize.
  if (entrySize < need || index > kMaxSections) return std::nullopt;
  std::uint64_t at = index * entrySize;  // both small: no overflow
  if (table > UINT64_MAX - at || !ReadAt(file, table + at, need, raw)) return std::nullopt;
  Section s;
  // Name and type are 4-byte fields at the same offsets in both classes; the remaining fields are
  // not, hence the two branches.
  s.name = f.Load(raw + 0, 4);
  s.type = static_cast<std::uint32_t>(f.Load(raw + 4, 4));
  if (f.is64()) {
    s.offset = f.Load(raw + offsetof(Elf64_Shdr, sh_offset), 8);
    s.size = f.Load(raw + offsetof(Elf64_Shdr, sh_size), 8);
    s.link = f.Load(raw + offsetof(Elf64_Shdr, sh_link), 4);
  } else {
    s.offset = f.Load(raw + offsetof(Elf32_Shdr, sh_offset), 4);
    s.size = f.Load(raw + offsetof(Elf32_Shdr, sh_size), 4);
    s.link = f.Load(raw + offsetof(Elf32_Shdr, sh_link), 4);
  }
  return s;
}

std::optional<std::string> VersionText(const std::vector<char>& bytes) {
  std::string text;
  for (char c : bytes) {
    if (c == '\0') break;
    // Works whether char is signed or not: a byte from 0x80 up is either negative, hence below
    // 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    text.push_back(c);
  }
  if (text.empty() || text.size() >= kMaxVersionBytes) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> ReadEmbeddedVersion(const std::string& path) {
  std::optional<ElfFile> file = OpenRegular(path);
  if (!file) return std::nullopt;
  unsigned char header[sizeof(Elf64_Ehdr)] = {};
  // The first 16 bytes have the same layout in both classes and tell the class and byte order,
  // which must be known before the rest of the header can be sized and decoded. The second read
  // then fills the same buffer from the start.
  if (!ReadAt(*file, 0, EI_NIDENT, header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  unsigned char elfClass = header[EI_CLASS];
  unsigned char order = header[EI_DATA];
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (order != ELFDATA2LSB && order != ELFDATA2MSB))
    return std::nullopt;
  Fields f(elfClass == ELFCLASS64, order == ELFDATA2MSB);
  if (!ReadAt(*file, 0, f.is64() ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), header)) return std::nullopt;

  std::uint64_t table, entrySize, count, namesIndex;
  if (f.is64()) {
    table = f.Load(header + offsetof(Elf64_Ehdr, e_shoff), 8);
    entrySize = f.Load(header + offsetof(Elf64_Ehdr, e_shentsize), 2);
    count = f.Load(header + offsetof(Elf64_Ehdr, e_shnum), 2);
    namesIndex = f.Load(header + offsetof(Elf64_Ehdr, e_shstrndx), 2);
  } else {
    table = f.Load(header + offsetof(Elf32_Ehdr, e_shoff), 4);
    entrySize = f.Load(header + offsetof(Elf32_Ehdr, e_shentsize), 2);
    count = f.Load(header + offsetof(Elf32_Ehdr, e_shnum), 2);
    namesIndex = f.Load(header + offsetof(Elf32_Ehdr, e_shstrndx), 2);
  }
  if (table == 0) return std::nullopt;
  // Past 0xff00 sections the real numbers live in section 0.
  if (count == 0 || namesIndex == SHN_XINDEX) {
    std::optional<Section> first = ReadSection(*file, f, table, entrySize, 0);
    if (!first) return std::nullopt;
    if (count == 0) count = first->size;
    if (namesIndex == SHN_XINDEX) namesIndex = first->link;
  }
  // Checked only after section 0 has been consulted, since its size field may have replaced the
  // count.
  if (count == 0 || count > kMaxSections || namesIndex >= count) return std::nullopt;

  std::optional<Section> names = ReadSection(*file, f, table, entrySize, namesIndex);
  if (!names || names->type != SHT_STRTAB || names->size > kMaxNamesBytes) return std::nullopt;
  std::vector<char> nameTable(names->size);
  if (!ReadAt(*file, names->offset, names->size, nameTable.data())) return std::nullopt;

  // Comparing the NUL as well makes the match exact: a section called ".zanth_version2" differs at
  // the 15th byte.
  const std::string_view wanted(kVersionSection, sizeof kVersionSection);  // with its NUL
  // Entry 0 is reserved by ELF and describes no real section.
  for (std::uint64_t i = 1; i < count; ++i) {
    std::optional<Section> s = ReadSection(*file, f, table, entrySize, i);
    if (!s) return std::nullopt;
    // The order matters: the first test keeps the subtraction from wrapping, and the second makes
    // sure 15 bytes are left to compare.
    if (s->name >= nameTable.size() || nameTable.size() - s->name < wanted.size() ||
        std::string_view(nameTable.data() + s->name, wanted.size()) != wanted)
      continue;
    // The first section with the right name decides; one of another type or without content ends
    // the search instead of moving on.
    if (s->type != SHT_PROGBITS || s->size == 0) return std::nullopt;
    // Of a longer section only the first 64 bytes are read, so its text needs a NUL among them or
    // VersionText refuses it.
    std::vector<char> bytes(std::min(s->size, kMaxVersionBytes));
    if (!ReadAt(*file, s->offset, bytes.size(), bytes.data())) return std::nullopt;
    return VersionText(bytes);
  }
  return std::nullopt;
}

}  // namespace update
