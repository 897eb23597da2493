// ScanProgress: the progress of library jobs (scans) for a program without
// windows, written to standard error.
//
// Three forms:
//   Terminal  standard error is a terminal: one status line redrawn in
//             place (carriage return) at most every kTerminalInterval, with
//             a bar over the shared folders (for a job that walks them all),
//             the files done, the rate and the current folder.
//   Lines     one line every kLineInterval with the same counts, for a log
//             or the journal.
//   Quiet     only the start and end lines.
// Every form writes a start line and an end line per job.
//
// The library job thread calls in (entries and job status); one job runs
// at a time, so calls never overlap, but the lock makes every call safe
// from any thread. Lines are only written from inside a call: a job that
// sees no entry for a while writes nothing meanwhile. The clock and the
// writer are given, so tests count lines without waiting.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class ScanProgress {
 public:
  enum class Mode { Terminal, Lines, Quiet };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Receives whole lines with their line end, or (Terminal) a redrawn
  // status line starting with "\r".
  using Writer = std::function<void(std::string_view text)>;

  static constexpr std::chrono::seconds kLineInterval{2};
  static constexpr std::chrono::milliseconds kTerminalInterval{250};
  static constexpr int kBarWidth = 20;

  ScanProgress(Mode mode, Writer writer, Clock clock = std::chrono::steady_clock::now);

  // The form for standard error: Terminal when it is a terminal, else
  // Quiet when `quiet`, else Lines.
  static Mode ModeFor(bool stderrIsTerminal, bool quiet);

  // A job began; `path` is its first folder (may be empty).
  // `sharedFolders`: the shared folders; the bar shows once the job moves
  // through them (NextSharedFolder). A start while a job runs (a single
  // file reported inside it) is ignored.
  void JobStarted(std::string_view path, std::vector<std::string> sharedFolders);
  // The job reached `path`: when it is one of the shared folders, the job
  // moved on to it; anything else (a track being added) is ignored.
  void NextSharedFolder(std::string_view path);
  // The walk reached a folder / an audio file.
  void Folder(std::string_view path);
  void File(std::string_view path);
  // The job ended (also after a stop).
  void JobEnded();

  // Files counted in the current or last job.
  long files() const;

  // The text of a line: "N files, R files/s, in FOLDER". Exposed for tests.
  static std::string CountsText(long files, double seconds, std::string_view folder);

 private:
  void MaybeReport();
  void Write(std::string_view text);
  std::string Bar() const;

  Mode mode_;
  Writer writer_;
  Clock clock_;
  mutable std::mutex mutex_;
  bool running_ = false;
  long files_ = 0;
  std::vector<std::string> sharedFolders_;
  int foldersStarted_ = 0;
  std::string current_;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point lastReport_{};
  bool statusShown_ = false;  // Terminal: a status line waits for its end
};

}  // namespace shell
