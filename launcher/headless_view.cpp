// The launcher without a window (see headless_view.h).
#include "launcher/headless_view.h"

#include "shell/language_xml.h"

namespace launcher {

void HeadlessView::Line(const std::string& text) {
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void HeadlessView::ShowOffer(const std::string& installedLine, const std::string& offeredLine,
                             const std::string& history, std::function<void()> onUpdate) {
  Line(installedLine);
  if (!offeredLine.empty()) Line(offeredLine);
  std::string shown;
  for (char c : history)
    if (c != '\r') shown.push_back(c);
  if (!shown.empty() && shown != " ") Line(shown);
  onUpdate_ = std::move(onUpdate);
}

int HeadlessView::Run() {
  if (!accept_ || !onUpdate_) {
    Line("Not installed: run with --yes to install the update.");
    return kOfferDeclined;
  }
  onUpdate_();
  std::unique_lock lock(mutex_);
  // The download thread always ends with DownloadEnded; its time-outs bound
  // the wait.
  if (downloading_) changed_.wait(lock, [this] { return ended_; });
  if (serverStarted_) return 0;
  // A window would stay open on its last text; a run that ends says so.
  std::string failed = shell::Lookup("firmware_failed_error");
  if (lastText_ != failed) Line(failed);
  return 1;
}

void HeadlessView::DownloadStarted(bool started) {
  std::lock_guard lock(mutex_);
  downloading_ = started;
}

void HeadlessView::ShowProgress(const Progress&, const std::string& text) {
  std::lock_guard lock(mutex_);
  // Each text once: a download reports far more chunks than percents.
  if (text.empty() || text == lastText_) return;
  lastText_ = text;
  Line(text);
}

void HeadlessView::DownloadEnded() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void HeadlessView::ServerStarted(const std::string& program, pid_t pid) {
  std::lock_guard lock(mutex_);
  serverStarted_ = true;
  Line("Started " + program + " (process " + std::to_string(pid) + ")");
}

void HeadlessView::Close() {}

}  // namespace launcher
