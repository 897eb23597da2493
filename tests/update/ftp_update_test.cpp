// The version check against a real update server on a client host: each
// descriptor form the service might send, and each way the check fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_host.h"
#include "test_support.h"
#include "tests/shell/shell_test_helpers.h"
#include "update/ftp_update.h"
#include "update/update.h"
#include "update_server.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using shell::testing_helpers::RecordingSink;
using testing_support::ClientHost;
using testing_support::TempDir;
using testing_support::UpdateServer;

// Runs CFtpUpdate's version check against a real HTTP server and looks at the number it returns,
// the messages it shows and what is left in the application folder. The fixture prepares the
// updater with that folder and points it at the server; a test then publishes a descriptor, or
// spoils the source or the folder, and starts the check. The result is 1 for a newer version, 0
// for none, even when the server cannot be reached, and -2 when the descriptor cannot be stored.
// Members are built in declared order, so the host and the root folder exist before the server
// that uses them.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    ASSERT_TRUE(server_.ok());
    ASSERT_EQ(updater_.PrepareUpdate(appFolder_.path()), 1);
    updater_.SetBaseUrl(UpdateBaseUrl(server_.url()));
  }
  // The path must be the one the updater asks for below its base URL. A later call replaces the
  // descriptor, which lets one test go through many.
  void Publish(const std::string& descriptor) {
    server_.Put(std::string("update/server/linux/") + DescriptorName(), descriptor);
  }
  // fs::is_empty throws when the folder does not exist, so the test that removes the folder does
  // not call this.
  bool AppFolderEmpty() const { return fs::is_empty(appFolder_.path()); }

  ClientHost host_;
  TempDir root_, appFolder_;
  UpdateServer server_{host_, root_.path()};
  CFtpUpdate updater_;
  // Is handed to no updater, yet receives the messages of `updater_` and of the CFtpUpdate objects
  // that tests create themselves.
  RecordingSink messages_;
};

TEST_F(CheckTest, AnswersForEachDescriptor) {
  struct Case {
    const char* name;
    std::string descriptor;
    std::optional<std::string> installed;
    int result;
  };
  const std::string head = "[INI_VERSION]\n=2\n[SERVER]\n";
  const Case cases[] = {
      {"newer", head + "version=0.4.7.1\nurl_name=p.zip\n", "0.4.7.0", 1},
      {"the same", head + "version=0.4.7.0\n", "0.4.7.0", 0},
      {"older", head + "version=0.3.9.0\n", "0.4.7.0", 0},
      {"older in a later field", head + "version=1.0.5.0\n", "1.2.0.0", 0},
      {"with CR line ends", "[INI_VERSION]\r\n=2\r\n[SERVER]\r\nversion=0.4.8.0\r\n", "0.4.7.0", 1},
      {"nothing installed", head + "version=0.0.0.1\n", "0.0.0.0", 1},
      {"an installed program without a version", head + "version=9.9.9.9\n", std::nullopt, 0},
      {"version section 1", "[INI_VERSION]\n=1\n[SERVER]\nversion=9.9.9.9\n", "0.4.7.0", 0},
      {"empty", "", "0.4.7.0", 0},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x00\xff\xfe",
                   9) +
           "version=9\n",
       "0.4.7.0", 0},
      {"10 MB", std::string(10 << 20, 'v'), "0.4.7.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish(c.descriptor);
    EXPECT_EQ(updater_.CheckDescriptor(c.installed), c.result);
    // The local copy is gone after parsing.
    EXPECT_TRUE(AppFolderEmpty());
  }
  // Descriptors that cannot be used are passed over without a message; only the return value
  // tells.
  EXPECT_TRUE(messages_.messages.empty());
  Publish(head + "version=0.4.9.0\nurl_name=ZanthMediaServer-0.4.9.0.zip\n");
  ASSERT_EQ(updater_.CheckDescriptor("0.4.7.0"), 1);
  // The parsed fields stay available after the check, although the file they came from is gone.
  EXPECT_EQ(updater_.descriptor().version, "0.4.9.0");
  EXPECT_EQ(updater_.descriptor().urlName, "ZanthMediaServer-0.4.9.0.zip");
}

TEST_F(CheckTest, AMissingDescriptorIsNoUpdate) {
  // The 404 page is stored and parsed like any body.
  EXPECT_EQ(updater_.CheckDescriptor("0.0.0.0"), 0);
  EXPECT_TRUE(AppFolderEmpty());
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(CheckTest, AFailedConnectionIsNoUpdate) {
  // Nothing listens on this port, so the connection is refused.
  updater_.SetBaseUrl(UpdateBaseUrl("http://" + host_.clientAddress() + ":8099"));
  EXPECT_EQ(updater_.CheckDescriptor("0.0.0.0"), 0);
  EXPECT_EQ(messages_.messages, std::vector<std::string>{"server_title: firmware_failed_connect"});
  EXPECT_TRUE(AppFolderEmpty());
}

TEST_F(CheckTest, ADescriptorThatCannotBeStoredFailsTheCheck) {
  Publish("[SERVER]\nversion=9.9.9.9\n");
  // Works because the folder is still empty. The download then has nowhere to create its file,
  // which is told apart from a failed connection by -2 and by another message.
  fs::remove(appFolder_.path());
  EXPECT_EQ(updater_.CheckDescriptor("0.0.0.0"), -2);
  EXPECT_EQ(messages_.messages, std::vector<std::string>{"server_title: text_write_file_access_denied"});
}

TEST_F(CheckTest, WithoutAnUpdateSourceNothingIsAsked) {
  Publish("[SERVER]\nversion=9.9.9.9\n");
  // The descriptor is there to be found, so the 0 comes from the empty base URL. Unlike an
  // unreachable server, this shows no message.
  updater_.SetBaseUrl(UpdateBaseUrl(""));
  EXPECT_EQ(updater_.CheckDescriptor("0.0.0.0"), 0);
  EXPECT_TRUE(AppFolderEmpty());
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(CheckTest, CheckForUpdateReadsTheInstalledProgram) {
  Publish("[SERVER]\nversion=0.0.0.1\n");
  TempDir install;
  // No server program anywhere: 0.0.0.0, so 0.0.0.1 is newer.
  CFtpUpdate fresh;
  // CheckForUpdate is given the folders and the address, so `fresh` needs no PrepareUpdate or
  // SetBaseUrl first.
  EXPECT_EQ(CheckForUpdate(fresh, appFolder_.path(), install.path(), server_.url()), 1);
  // The built server's version is newer than 0.0.0.1.
  fs::copy_file(std::string(ZMS_BINARY_DIR) + "/shell/ZanthMediaServer", install.File(kServerProgram));
  EXPECT_EQ(CheckForUpdate(fresh, appFolder_.path(), install.path(), server_.url() + "/"), 0);
  // A failed connection would also give 0 but leaves a message, so this rules it out as the cause
  // of the result above.
  EXPECT_TRUE(messages_.messages.empty());
}

TEST_F(CheckTest, CheckForUpdateNeedsAnApplicationFolder) {
  CFtpUpdate fresh;
  EXPECT_EQ(CheckForUpdate(fresh, std::nullopt, "", server_.url()), 0);
  // Both messages come, in this order, and the result is the same 0 as for no update.
  EXPECT_EQ(messages_.messages,
            (std::vector<std::string>{"server_title: text_access_denied", "server_title: server_start_failed1"}));
}

}  // namespace
}  // namespace update
