// Unpacking the update package (see unpack.h).
#include "launcher/unpack.h"

#include <array>
#include <set>

#include "core/log.h"
#include "launcher/package.h"
#include "launcher/signature.h"
#include "launcher/staging.h"
#include "platform/fs.h"

namespace launcher {
namespace {

// No package is larger than what it may unpack to.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 31;

void Warn(const char* what, const std::string& detail) {
  core::Log(core::Facility::General, core::LogLevel::Warn, "update package: %s %s", what, detail.c_str());
}

// The whole directory of the archive against the rules of unpack.h; true
// when every entry may be unpacked.
bool DirectoryAcceptable(Package& package, const PackageLimits& limits) {
  // Tested before the walk, so that the limit also bounds the work below. UnpackPackage later
  // casts the count to int, so maxEntries has to stay within that range.
  if (package.Count() > limits.maxEntries) {
    Warn("too many entries:", std::to_string(package.Count()));
    return false;
  }
  std::set<std::string> names;
  // Does not pass maxTotalBytes, because a size is added only after it was found to fit in what is
  // left. The subtraction below therefore cannot wrap: with a limit of 100 and a total of 70, a
  // size of 31 is refused.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < package.Count(); ++i) {
    std::optional<EntryInfo> entry = package.Entry(i);
    if (!entry) {
      Warn("damaged directory at entry", std::to_string(i));
      return false;
    }
    // The first rule broken gives the reason. The last one divides instead of multiplying, so it
    // cannot overflow: with maxRatio 100, 5000 bytes packed into 40 give 50 > 40 and are refused.
    // A packed size of 0 counts as 1, and maxRatio must not be 0.
    const char* refusal = nullptr;
    if (!IsSafeEntryName(entry->name))
      refusal = "unsafe name";
    else if (entry->encrypted)
      refusal = "encrypted entry";
    else if (entry->symlink)
      refusal = "symbolic link";
    else if (!names.insert(entry->name).second)
      refusal = "name given twice";
    else if (entry->size > limits.maxTotalBytes - total)
      refusal = "too large in total at";
    else if (entry->size / limits.maxRatio > std::max<std::uint64_t>(entry->compressedSize, 1))
      refusal = "packed too tightly";
    if (refusal) {
      Warn(refusal, entry->name);
      return false;
    }
    total += entry->size;
  }
  return true;
}

}  // namespace

UnpackOutcome UnpackPackage(const UnpackFiles& files, const ProgressReport& report, const PackageLimits& limits) {
  // Used after a bad signature, a failed write and a finished update. The Damaged outcomes leave
  // both files where they are.
  auto removePackage = [&] {
    platform::RemoveFile(files.package.c_str());
    platform::RemoveFile(files.signature.c_str());
  };
  std::optional<MappedFile> bytes = MappedFile::Open(files.package, kMaxPackageBytes);
  std::optional<PublicKey> key = PublicKey::Load(files.publicKey);
  std::optional<std::string> signature = ReadSignature(files.signature);
  if (!key) Warn("no publisher key in", files.publicKey);
  // A missing package, key or signature file ends the same way as a signature that does not match.
  if (!bytes || !key || !signature ||
      !key->Verifies(bytes->bytes(), {reinterpret_cast<const unsigned char*>(signature->data()), signature->size()})) {
    Warn("signature does not verify:", files.package);
    removePackage();
    report(Progress{Event::PackageError, 50});
    return UnpackOutcome::BadSignature;
  }
  report(Progress{Event::Download, 50});

  std::optional<Package> package = Package::Open(bytes->bytes());
  if (!package || !DirectoryAcceptable(*package, limits)) {
    if (!package) Warn("not a zip archive:", files.package);
    report(Progress{Event::PackageError, 50});
    return UnpackOutcome::Damaged;
  }
  const int count = static_cast<int>(package->Count());
  std::optional<Staging> staging = Staging::Create(files.appFolder);
  if (!staging) {
    Warn("no staging folder in", files.appFolder);
    removePackage();
    report(Progress{Event::WriteDenied, 50, 0, count});
    return UnpackOutcome::WriteFailed;
  }

  std::array<char, kChunkSize> buffer;
  for (int index = 0; index < count; ++index) {
    // Dereferenced without a test because DirectoryAcceptable has already described every index
    // from the same bytes.
    EntryInfo entry = *package->Entry(static_cast<std::uint64_t>(index));
    // A folder entry such as "lib/" passes the name rules but is refused by Add, so it ends the
    // update as WriteDenied.
    std::optional<platform::File> out = staging->Add(entry.name);
    int percent = 50;
    // percent is captured by reference, so the report carries the value reached when the step
    // failed. Returning from the function destroys staging, which deletes what was unpacked so
    // far.
    auto fail = [&](Event event, const char* what) {
      Warn(what, entry.name);
      if (event == Event::WriteDenied) removePackage();
      report(Progress{event, percent, index + 1, count});
      return event == Event::WriteDenied ? UnpackOutcome::WriteFailed : UnpackOutcome::Damaged;
    };
    if (!out) return fail(Event::WriteDenied, "cannot create");
    std::uint64_t written = 0;
    for (;;) {
      Chunk chunk = package->Read(static_cast<std::uint64_t>(index), buffer);
      if (chunk.result == ReadResult::Error) return fail(Event::PackageError, "cannot read");
      if (!out->WriteAll({buffer.data(), chunk.size})) return fail(Event::WriteDenied, "cannot write");
      written += chunk.size;
      // For 20000 bytes the first chunk of 8192 gives 50 + 20 = 70, the second 90 and the last
      // 100. An empty entry stays at 50, which avoids dividing by 0.
      percent = entry.size == 0 ? 50 : static_cast<int>(50 + written * 50 / entry.size);
      report(Progress{Event::Unpack, percent, index + 1, count});
      // Tested after the write, since the chunk that comes with End can still hold data.
      if (chunk.result == ReadResult::End) break;
    }
    if (!staging->Finish(std::move(*out), entry.mode)) return fail(Event::WriteDenied, "cannot finish");
  }
  package.reset();
  // The package reads from this mapping, so it is released first.
  bytes.reset();
  if (!staging->Commit()) {
    Warn("cannot move into place in", files.appFolder);
    removePackage();
    report(Progress{Event::WriteDenied, 100, count, count});
    return UnpackOutcome::WriteFailed;
  }
  removePackage();
  report(Progress{Event::Finished, 100});
  return UnpackOutcome::Installed;
}

}  // namespace launcher
