// Unpacking a downloaded update package into the application folder.
//
//   1. The package's Ed25519 signature is checked against the publisher's
//      key before anything else happens; a package that fails is deleted
//      and reported as event 17.
//   2. Event 2 at 50 %.
//   3. The archive is opened (event 17 when it cannot be; the package is
//      kept) and its whole directory checked: every entry name must be safe
//      (IsSafeEntryName), no entry encrypted or a symbolic link, no name
//      twice, at most 10,000 entries, at most 1 GiB unpacked in total and no
//      entry packed tighter than 1000:1. A package that fails is refused as
//      damaged (event 17, kept).
//   4. Every entry is unpacked into the staging folder (staging.h) in
//      8192-byte chunks, each reported as event 3 with 50 + written × 50 ÷
//      size percent of that entry (50 for an empty one), the entry number
//      and the count. A file that cannot be written (a folder entry, a
//      missing sub-folder, a full disk) is event 18; data that cannot be
//      read (inflate or checksum error) is event 17. Either stops the
//      unpacking with nothing installed; after event 18 the package is
//      deleted.
//   5. The staged files move into place all together (event 18 when that
//      fails; nothing changes), the package and its signature are deleted,
//      and event 4 at 100 % reports the end.
//
// Runs on the launcher's download thread; `report` is called on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/progress.h"

namespace launcher {

struct PackageLimits {
  std::uint64_t maxEntries = 10000;
  std::uint64_t maxTotalBytes = std::uint64_t{1} << 30;
  std::uint64_t maxRatio = 1000;
};

struct UnpackFiles {
  std::string package;    // the downloaded archive
  std::string signature;  // its detached signature
  std::string publicKey;  // the publisher's PEM key
  std::string appFolder;  // where the files go
};

enum class UnpackOutcome {
  Installed,     // event 4 was reported
  BadSignature,  // event 17; package deleted
  Damaged,       // event 17; package kept
  WriteFailed,   // event 18; package deleted
};

using ProgressReport = std::function<void(const Progress&)>;

UnpackOutcome UnpackPackage(const UnpackFiles& files, const ProgressReport& report, const PackageLimits& limits = {});

}  // namespace launcher
