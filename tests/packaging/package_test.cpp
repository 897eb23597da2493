// The Debian package of this build: CPack makes it into a temporary
// folder; its control fields and file list are checked, it is unpacked with
// dpkg-deb -x into a temporary root, and the unpacked server tells its
// version, finds its files relative to itself and serves headless.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "installed_server.h"
#include "update/elf_version.h"

namespace packaging_test {
namespace {

namespace fs = std::filesystem;
using testing_support::RunCaptureAll;
using testing_support::RunResult;
using testing_support::TempDir;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package's paths ("./usr/bin/X" → "usr/bin/X"), files and links only.
std::set<std::string> PackageFiles(const std::string& deb) {
  RunResult list = RunCaptureAll({"dpkg-deb", "--fsys-tarfile", deb});
  std::set<std::string> files;
  TempDir scratch;
  const std::string tar = scratch.File("data.tar");
  shell::testing_helpers::WriteAll(tar, list.out);
  std::istringstream names(RunCaptureAll({"tar", "--list", "--file", tar}).out);
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name.back() == '/') continue;
    files.insert(name.starts_with("./") ? name.substr(2) : name);
  }
  return files;
}

TEST(PackageTest, FieldsFilesAndTheUnpackedServer) {
  TempDir out;
  RunResult cpack = RunCaptureAll(
      {ZMS_CPACK_COMMAND, "-G", "DEB", "--config", ZMS_BINARY_DIR "/CPackConfig.cmake", "-B", out.path()});
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;

  const std::string arch = Trimmed(RunCaptureAll({"dpkg", "--print-architecture"}).out);
  const std::string deb = out.File("zanth-media-server_" ZMS_FILE_VERSION "_" + arch + ".deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << cpack.out;

  // Control fields: the name, the programs' own embedded version, this
  // machine's architecture, and the libraries the programs link.
  auto field = [&](const char* name) { return Trimmed(RunCaptureAll({"dpkg-deb", "--field", deb, name}).out); };
  std::optional<std::string> embedded = update::ReadEmbeddedVersion(ZMS_BINARY_DIR "/shell/ZanthMediaServer");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(field("Package"), "zanth-media-server");
  EXPECT_EQ(field("Version"), *embedded);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_EQ(field("Section"), "sound");
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_EQ(field("Recommends"), "qt6-qpa-plugins");
  const std::string depends = field("Depends");
  for (const char* library :
       {"libc6", "libqt6widgets6", "libqt6core6", "libsqlite3-0", "libflac12", "libcurl4", "libid3tag0", "libexif12",
        "libvorbis0a", "libogg0", "libjpeg62-turbo", "libminizip1", "libuuid1", "libssl3", "zlib1g"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;

  // The file list is the install tree under the configured prefix.
  std::string prefix = ZMS_INSTALL_PREFIX;
  prefix = prefix.substr(1) + "/";
  const std::set<std::string> files = PackageFiles(deb);
  for (const ExpectedFile& file : ExpectedInstall()) EXPECT_TRUE(files.contains(prefix + file.path)) << file.path;
  EXPECT_EQ(files.size(), ExpectedInstall().size()) << "unexpected files in the package";

  // Unpacked, the server tells its version and finds its files beside it.
  TempDir root;
  ASSERT_EQ(RunCaptureAll({"dpkg-deb", "-x", deb, root.path()}).status, 0);
  const std::string program = root.File(prefix + "bin/ZanthMediaServer");
  RunResult version = RunCaptureAll({program, "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "ZanthMediaServer " + *embedded + "\n");
  RunResult help = RunCaptureAll({program, "--help"});
  EXPECT_EQ(HelpPlace(help.out, "  default language files and skin:"), root.File(prefix + "share/zanth-media-server"))
      << help.out;

  // And serves the shared tracks, headless.
  testing_support::ClientHost host;
  ASSERT_TRUE(host.ok());
  ServerRun run(program, host);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitServing()) << run.Log();
  const std::string counted = "Audio files: " + std::to_string(ServerRun::kTracks);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return run.StatusPage().find(counted) != std::string::npos; },
                                         std::chrono::seconds(60)))
      << run.Log();
  EXPECT_EQ(run.Stop(), 0) << run.Log();
}

}  // namespace
}  // namespace packaging_test
