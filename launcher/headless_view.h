// The launcher without a window: the same flow, with the offer and the
// progress written as lines to standard output (messages go to standard
// error, as everywhere without windows). The update button is pressed only
// when the command line said --yes; otherwise the offer ends the run, as
// if the user had closed the window. An update that fails ends the run with
// the text of "firmware_failed_error" as its last line.
//
// Exit codes of Run: 0 when the server program was started, 1 when the
// update failed, 3 when an update was offered but not accepted.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "launcher/launcher_flow.h"

namespace launcher {

inline constexpr int kOfferDeclined = 3;

class HeadlessView final : public LauncherView {
 public:
  // `accept`: press the update button when an update is offered.
  explicit HeadlessView(bool accept, std::FILE* out = stdout) : accept_(accept), out_(out) {}

  int Create() override { return 0; }
  void ShowOffer(const std::string& installedLine, const std::string& offeredLine, const std::string& history,
                 std::function<void()> onUpdate) override;
  int Run() override;
  void DownloadStarted(bool started) override;
  void ShowProgress(const Progress& progress, const std::string& text) override;
  void DownloadEnded() override;
  void ServerStarted(const std::string& program, pid_t pid) override;
  void Close() override;

 private:
  void Line(const std::string& text);

  const bool accept_;
  std::FILE* const out_;
  std::function<void()> onUpdate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string lastText_;
  bool downloading_ = false;
  bool ended_ = false;
  bool serverStarted_ = false;
};

}  // namespace launcher
