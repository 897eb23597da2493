// The version string each program carries in an ELF section of its own, so
// that the update check can read an installed program's version from the
// file without running it (elf_version.h).
#include "update/build_version.h"

namespace {

// The section name is kVersionSection of elf_version.h; "used" keeps the
// otherwise unreferenced array in the program.
[[gnu::section(".zanth_version"), gnu::used]] const char kEmbeddedVersion[] = ZMS_BUILD_VERSION;

}  // namespace
