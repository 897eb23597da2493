// ScanProgress (see scan_progress.h).
#include "shell/scan_progress.h"

#include <algorithm>
#include <cstdio>

namespace shell {
namespace {

// The longest folder text on the terminal's status line, so that the line
// fits a common terminal width and is redrawn in place.
constexpr std::size_t kTerminalFolderBytes = 48;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The end of `text` in at most `limit` bytes, led by "..." when cut; never
// starts inside a UTF-8 sequence.
std::string Tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t from = text.size() - (limit - 3);
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "..." + std::string(text.substr(from));
}

}  // namespace

ScanProgress::ScanProgress(Mode mode, Writer writer, Clock clock)
    : mode_(mode), writer_(std::move(writer)), clock_(std::move(clock)) {}

ScanProgress::Mode ScanProgress::ModeFor(bool stderrIsTerminal, bool quiet) {
  if (stderrIsTerminal) return Mode::Terminal;
  return quiet ? Mode::Quiet : Mode::Lines;
}

std::string ScanProgress::CountsText(long files, double seconds, std::string_view folder) {
  double rate = seconds > 0 ? static_cast<double>(files) / seconds : 0.0;
  char counts[96];
  std::snprintf(counts, sizeof counts, "%ld files, %.1f files/s", files, rate);
  std::string text = counts;
  if (!folder.empty()) text += ", in " + std::string(folder);
  return text;
}

void ScanProgress::JobStarted(std::string_view path, std::vector<std::string> sharedFolders) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  files_ = 0;
  sharedFolders_ = std::move(sharedFolders);
  foldersStarted_ = 0;
  current_ = std::string(path);
  started_ = lastReport_ = clock_();
  Write("library: job started" + (path.empty() ? std::string() : " in " + std::string(path)) + "\n");
}

void ScanProgress::NextSharedFolder(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!running_ || std::find(sharedFolders_.begin(), sharedFolders_.end(), path) == sharedFolders_.end()) return;
  ++foldersStarted_;
  current_ = std::string(path);
  MaybeReport();
}

void ScanProgress::Folder(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  current_ = std::string(path);
  MaybeReport();
}

void ScanProgress::File(std::string_view) {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  ++files_;
  MaybeReport();
}

void ScanProgress::JobEnded() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  double seconds = Seconds(clock_() - started_);
  if (statusShown_) {
    Write("\r\x1b[K");
    statusShown_ = false;
  }
  char took[32];
  std::snprintf(took, sizeof took, " in %.1f s", seconds);
  Write("library: job ended, " + CountsText(files_, seconds, {}) + took + "\n");
}

long ScanProgress::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void ScanProgress::MaybeReport() {
  if (mode_ == Mode::Quiet) return;
  const auto now = clock_();
  const auto interval = mode_ == Mode::Terminal ? std::chrono::steady_clock::duration(kTerminalInterval)
                                                : std::chrono::steady_clock::duration(kLineInterval);
  if (now - lastReport_ < interval) return;
  lastReport_ = now;
  double seconds = Seconds(now - started_);
  if (mode_ == Mode::Lines) {
    Write("library: " + CountsText(files_, seconds, current_) + "\n");
    return;
  }
  // Cleared to the end of the line, so a shorter line leaves nothing of a
  // longer one.
  std::string bar = Bar();
  if (!bar.empty()) bar += " ";
  Write("\r" + bar + CountsText(files_, seconds, Tail(current_, kTerminalFolderBytes)) + "\x1b[K");
  statusShown_ = true;
}

std::string ScanProgress::Bar() const {
  // Only a job over the shared folders (one that moves from one to the
  // next) knows how far it is.
  const int folders = static_cast<int>(sharedFolders_.size());
  if (folders == 0 || foldersStarted_ == 0) return {};
  int done = std::clamp(foldersStarted_ - 1, 0, folders);
  int filled = kBarWidth * done / folders;
  std::string bar = "[";
  bar.append(filled, '#').append(kBarWidth - filled, '-').append("] ");
  bar.append(std::to_string(done)).append("/").append(std::to_string(folders)).append(" folders");
  return bar;
}

void ScanProgress::Write(std::string_view text) {
  if (writer_) writer_(text);
}

}  // namespace shell
