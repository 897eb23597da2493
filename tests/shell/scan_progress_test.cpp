#include "shell/scan_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using namespace std::chrono_literals;
using Mode = ScanProgress::Mode;

// A job driven by hand: every step moves the fake clock on by `step`.
struct Recorder {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> writes;
  ScanProgress progress;

  explicit Recorder(Mode mode)
      : progress(
            mode, [this](std::string_view text) { writes.emplace_back(text); }, [this] { return now; }) {}

  // A scan of `folders` shared folders, each with `files` files, one file
  // every `step`.
  void Scan(int folders, int files, std::chrono::milliseconds step) {
    std::vector<std::string> shared;
    for (int f = 0; f < folders; ++f) shared.push_back("/m/" + std::to_string(f));
    progress.JobStarted("/m/0", shared);
    for (const std::string& folder : shared) {
      progress.NextSharedFolder(folder);
      progress.Folder(folder + "/album");
      for (int i = 0; i < files; ++i) {
        now += step;
        const std::string track = folder + "/album/" + std::to_string(i) + ".flac";
        progress.File(track);
        progress.NextSharedFolder(track);  // a track being added: not a folder
      }
    }
    progress.JobEnded();
  }

  int Count(std::string_view part) const {
    int n = 0;
    for (const std::string& w : writes) n += w.find(part) != std::string::npos;
    return n;
  }
};

TEST(ScanProgressTest, LinesPerFormCounted) {
  // 2 folders × 50 files, one file every 100 ms: the scan takes 10 s.
  struct {
    Mode mode;
    int progressLines;  // writes between the start and the end line
  } cases[] = {
      {Mode::Quiet, 0},
      {Mode::Lines, 5},      // every 2 s of 10 s
      {Mode::Terminal, 33},  // 250 ms have passed at every third file (300 ms)
  };
  for (const auto& c : cases) {
    Recorder r(c.mode);
    r.Scan(2, 50, 100ms);
    ASSERT_GE(r.writes.size(), 2u);
    EXPECT_EQ(r.writes.front(), "library: job started in /m/0\n");
    EXPECT_EQ(r.writes.back(), "library: job ended, 100 files, 10.0 files/s in 10.0 s\n");
    EXPECT_EQ(r.progress.files(), 100);
    int between = static_cast<int>(r.writes.size()) - 2;
    // The terminal's status line is cleared once before the end line.
    if (c.mode == Mode::Terminal) --between;
    EXPECT_EQ(between, c.progressLines) << static_cast<int>(c.mode);
  }
}

TEST(ScanProgressTest, LineTextNamesCountsRateAndFolder) {
  Recorder r(Mode::Lines);
  r.Scan(1, 30, 100ms);  // lines at 2 s (20 files) only
  EXPECT_EQ(r.Count("library: 20 files, 10.0 files/s, in /m/0/album\n"), 1);
  for (const std::string& w : r.writes) {
    EXPECT_EQ(w.back(), '\n') << w;
    EXPECT_EQ(w.find('\r'), std::string::npos) << w;
  }
}

TEST(ScanProgressTest, TerminalRedrawsOneLineWithABar) {
  Recorder r(Mode::Terminal);
  r.Scan(4, 10, 100ms);
  // Every status write starts at the line's start and clears its rest.
  int statusWrites = 0;
  for (std::size_t i = 1; i + 1 < r.writes.size(); ++i) {
    const std::string& w = r.writes[i];
    EXPECT_EQ(w.front(), '\r') << w;
    EXPECT_EQ(w.find('\n'), std::string::npos) << w;
    ++statusWrites;
  }
  EXPECT_GT(statusWrites, 0);
  EXPECT_GT(r.Count("[#####---------------] 1/4 folders"), 0);
  EXPECT_GT(r.Count("[##########----------] 2/4 folders"), 0);
  EXPECT_GT(r.Count("[###############-----] 3/4 folders"), 0);
  EXPECT_EQ(r.writes[r.writes.size() - 2], "\r\x1b[K");
}

TEST(ScanProgressTest, SingleFolderJobHasNoBarAndLongFoldersAreCut) {
  Recorder r(Mode::Terminal);
  std::string deep = "/m/" + std::string(60, 'x') + "/\xC3\xA9t\xC3\xA9";  // ends in "été"
  r.progress.JobStarted(deep, {"/m/a", "/m/b", "/m/c"});
  r.progress.Folder(deep);
  r.now += 1s;
  r.progress.File(deep + "/1.flac");
  r.progress.JobEnded();
  ASSERT_EQ(r.writes.size(), 4u);
  const std::string& status = r.writes[1];
  // No bar: the counts come first.
  EXPECT_EQ(status.rfind("\r1 files, 1.0 files/s, in ...xx", 0), 0u) << status;
  EXPECT_NE(status.find("/\xC3\xA9t\xC3\xA9\x1b[K"), std::string::npos) << status;
  EXPECT_LT(status.size(), 100u);
}

TEST(ScanProgressTest, StartsInsideAJobAndStrayCallsAreIgnored) {
  Recorder r(Mode::Lines);
  r.progress.File("/m/before.flac");  // no job yet
  r.progress.JobEnded();
  EXPECT_TRUE(r.writes.empty());
  r.progress.JobStarted("/m", {"/m"});
  r.progress.JobStarted("/m/one.flac", {"/m"});  // a single file reported inside the job
  r.progress.File("/m/one.flac");
  r.progress.JobEnded();
  EXPECT_EQ(r.Count("job started"), 1);
  EXPECT_EQ(r.Count("job ended, 1 files"), 1);
  EXPECT_EQ(r.writes.size(), 2u);
}

TEST(ScanProgressTest, ModeFromTerminalAndQuiet) {
  EXPECT_EQ(ScanProgress::ModeFor(true, false), Mode::Terminal);
  EXPECT_EQ(ScanProgress::ModeFor(true, true), Mode::Terminal);
  EXPECT_EQ(ScanProgress::ModeFor(false, false), Mode::Lines);
  EXPECT_EQ(ScanProgress::ModeFor(false, true), Mode::Quiet);
}

}  // namespace
}  // namespace shell
