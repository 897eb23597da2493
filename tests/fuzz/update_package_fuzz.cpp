// Fuzz target: a downloaded update package, signed by a key of this
// process so that the archive itself is read: the directory checks, the
// staging and the moves into the application folder. Whatever the archive,
// nothing may appear outside the application folder, and nothing in it may
// be a link.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/unpack.h"
#include "package_builder.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  testing_support::TestKey key;
  fs::path run = fuzz::ScratchFolder() / "run";
  launcher::UnpackFiles files;
  bool ready = false;

  Setup() {
    std::error_code ec;
    fs::create_directories(run, ec);
    files.package = (run / "package.zip").string();
    files.signature = files.package + ".sig";
    files.publicKey = (fuzz::ScratchFolder() / "update_key.pem").string();
    files.appFolder = (run / "app").string();
    ready = !ec && key.WritePublicKey(files.publicKey);
  }
};

// Every path under `folder`, checked: only the application folder's
// contents and the package files, no links.
void CheckRunFolder(const Setup& setup) {
  std::error_code ec;
  const fs::path app(setup.files.appFolder);
  for (fs::recursive_directory_iterator it(setup.run, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (fs::is_symlink(it->symlink_status())) {
      std::fprintf(stderr, "link made: %s\n", path.c_str());
      std::abort();
    }
    if (path == app || path.string() == setup.files.package || path.string() == setup.files.signature) continue;
    const std::string text = path.string();
    if (text.compare(0, app.string().size() + 1, app.string() + "/") != 0) {
      std::fprintf(stderr, "written outside the application folder: %s\n", text.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (!setup.ready) std::abort();
  // An empty file cannot be mapped and counts as unsigned.
  if (size == 0) return 0;
  std::error_code ec;
  fs::remove_all(setup.run, ec);
  fs::create_directories(setup.files.appFolder, ec);
  std::FILE* file = std::fopen(setup.files.package.c_str(), "wb");
  if (!file) std::abort();
  if (std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  if (!setup.key.SignFile(setup.files.package, setup.files.signature)) std::abort();

  // Small limits keep every run quick; the checks are the same.
  launcher::PackageLimits limits;
  limits.maxEntries = 64;
  limits.maxTotalBytes = 1 << 20;
  const launcher::UnpackOutcome outcome = launcher::UnpackPackage(
      setup.files, [](const launcher::Progress&) {}, limits);
  if (outcome == launcher::UnpackOutcome::BadSignature) std::abort();
  CheckRunFolder(setup);
  return 0;
}
