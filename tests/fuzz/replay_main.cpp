// Replay driver: runs a fuzz target as an ordinary program, so every target
// also builds with compilers that have no libFuzzer and runs in the normal
// (sanitized) test suite.
//
//   <program> [--mutations N] [--budget SECONDS] [--input-timeout SECONDS] SEED...
//
// Each SEED is a file or a folder (its regular files, recursively). The
// driver feeds every seed to LLVMFuzzerTestOneInput, then N inputs made from
// the seeds by a fixed-seed generator (byte flips, random bytes, truncation,
// insertion, erasure, duplication and splices of two seeds), so a run is the
// same every time and a failure can be reproduced. A single input that runs
// longer than the input timeout ends the program with a failure; the total
// budget stops the mutation phase early (the run still passes: it is a
// time cap for loaded machines, not a verdict). The input that was running
// when the program dies (signal, sanitizer report, time-out) is written to
// "fuzz-failure-<program>" in the working directory. In sanitized builds a
// single allocation above 2 GiB is a failure too, as it is for libFuzzer:
// a parser that believes a size field must not allocate what it says.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present only in sanitized builds.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                         void (*freeHook)(const volatile void*)) __attribute__((weak));

namespace {

using Bytes = std::vector<std::uint8_t>;

// The largest single allocation an input may cause.
constexpr std::size_t kMallocLimit = std::size_t{2} << 30;

// Mutated inputs never grow beyond this, so one input cannot make a run slow.
constexpr std::size_t kMaxInputSize = 256 * 1024;

// The input being run, kept where the signal handlers can reach it. The
// buffer is reserved once so assigning to it later does not reallocate.
Bytes g_current;
char g_failurePath[512] = "fuzz-failure";

// Async-signal-safe: open, write and close only.
void DumpCurrentInput() {
  const std::optional<platform::File> file = platform::File::CreateForWriting(g_failurePath, 0644);
  if (file) file->WriteAll({reinterpret_cast<const char*>(g_current.data()), g_current.size()});
}

void WriteText(const char* text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void OnFatalSignal(int signal) {
  DumpCurrentInput();
  WriteText(signal == SIGALRM ? "fuzz replay: an input ran past the time limit; it was saved to "
                              : "fuzz replay: fatal signal; the input was saved to ");
  WriteText(g_failurePath);
  WriteText("\n");
  ::signal(signal, SIG_DFL);
  if (signal == SIGALRM) ::_exit(3);
  ::raise(signal);
}

void OnSanitizerDeath() {
  DumpCurrentInput();
  WriteText("fuzz replay: sanitizer report; the input was saved to ");
  WriteText(g_failurePath);
  WriteText("\n");
}

// Called by the sanitizer's allocator for every allocation.
void OnMalloc(const volatile void*, std::size_t size) {
  if (size <= kMallocLimit) return;
  WriteText("fuzz replay: one allocation of more than 2 GiB\n");
  std::abort();
}

// The allocator takes the two hooks together.
void OnFree(const volatile void*) {}

void InstallHandlers() {
  // A sanitizer reports faults itself (with a stack) and calls back before
  // it exits; its handlers stay in place. Aborts and time-outs are ours.
  if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  if (__sanitizer_set_death_callback) {
    __sanitizer_set_death_callback(OnSanitizerDeath);
  } else {
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, OnFatalSignal);
  }
  for (int s : {SIGABRT, SIGALRM}) ::signal(s, OnFatalSignal);
}

bool ReadFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (out.size() > kMaxInputSize) out.resize(kMaxInputSize);
  return !in.bad();
}

// Adds the seeds named by `arg` to `seeds` in a stable (sorted) order.
bool CollectSeeds(const std::string& arg, std::vector<Bytes>& seeds) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_directory(arg, ec)) {
    for (auto it = fs::recursive_directory_iterator(arg, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
  } else if (fs::is_regular_file(arg, ec)) {
    files.push_back(arg);
  } else {
    std::fprintf(stderr, "fuzz replay: no seed file or folder %s\n", arg.c_str());
    return false;
  }
  for (const auto& file : files) {
    Bytes bytes;
    if (!ReadFile(file, bytes)) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", file.c_str());
      return false;
    }
    seeds.push_back(std::move(bytes));
  }
  return true;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : random_(seed) {}

  Bytes Make(const std::vector<Bytes>& seeds) {
    Bytes input = seeds[Below(seeds.size())];
    const std::size_t steps = 1 + Below(4);
    for (std::size_t i = 0; i < steps; ++i) Apply(input, seeds);
    if (input.size() > kMaxInputSize) input.resize(kMaxInputSize);
    return input;
  }

 private:
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(random_()); }

  // Bytes that tend to matter to the parsers: delimiters, digits, extremes.
  std::uint8_t InterestingByte() {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, '\r', '\n', ' ', '\t',
                                              ':',  '<',  '>',  '/',  '"',  '\'', '&',  ';',  '=', '0',
                                              '9',  '-',  '(',  ')',  ',',  '*',  '$',  '%',  '?'};
    return kBytes[Below(sizeof kBytes)];
  }

  void Apply(Bytes& input, const std::vector<Bytes>& seeds) {
    switch (Below(8)) {
      case 0:  // flip one bit
        if (!input.empty()) input[Below(input.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
        break;
      case 1:  // replace one byte
        if (!input.empty()) input[Below(input.size())] = Below(2) ? Byte() : InterestingByte();
        break;
      case 2:  // truncate
        input.resize(Below(input.size() + 1));
        break;
      case 3: {  // insert a few bytes
        const std::size_t at = Below(input.size() + 1);
        const std::size_t count = 1 + Below(8);
        Bytes inserted(count);
        for (auto& b : inserted) b = Below(2) ? Byte() : InterestingByte();
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
      }
      case 4: {  // erase a range
        if (input.empty()) break;
        const std::size_t at = Below(input.size());
        const std::size_t count = 1 + Below(std::min<std::size_t>(input.size() - at, 64));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 5: {  // duplicate a range in place
        if (input.empty()) break;
        const std::size_t at = Below(input.size());
        const std::size_t count = 1 + Below(std::min<std::size_t>(input.size() - at, 64));
        Bytes copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                   input.begin() + static_cast<std::ptrdiff_t>(at + count));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(Below(input.size() + 1)), copy.begin(), copy.end());
        break;
      }
      case 6: {  // splice: a prefix of this input, then a suffix of another seed
        const Bytes& other = seeds[Below(seeds.size())];
        input.resize(Below(input.size() + 1));
        const std::size_t from = Below(other.size() + 1);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // overwrite a 1, 2, 4 or 8-byte field with an extreme value (sizes, counts)
        const std::size_t width = std::size_t{1} << Below(4);
        if (input.size() < width) break;
        const std::size_t at = Below(input.size() - width + 1);
        const std::uint8_t fill = Below(2) ? 0xff : 0x00;
        std::fill_n(input.begin() + static_cast<std::ptrdiff_t>(at), width, fill);
        if (Below(2)) input[at + (Below(2) ? 0 : width - 1)] ^= 0x80;
        break;
      }
    }
  }

  std::mt19937_64 random_;
};

void RunOne(const Bytes& input, unsigned inputTimeout) {
  g_current.assign(input.begin(), input.end());
  ::alarm(inputTimeout);
  // A copy in a buffer of exactly the input's size, so reading past the end
  // is caught by the sanitizer.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(input.size(), 1)]);
  std::copy(input.begin(), input.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), input.size());
  ::alarm(0);
}

}  // namespace

int main(int argc, char** argv) {
  long mutations = 2000;
  double budgetSeconds = 15.0;
  unsigned inputTimeout = 10;
  std::vector<std::string> seedArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--mutations" || arg == "--budget" || arg == "--input-timeout") && i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--mutations")
        mutations = std::strtol(value, nullptr, 10);
      else if (arg == "--budget")
        budgetSeconds = std::strtod(value, nullptr);
      else
        inputTimeout = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    } else {
      seedArgs.push_back(arg);
    }
  }
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  std::snprintf(g_failurePath, sizeof g_failurePath, "fuzz-failure-%s", program.c_str());
  g_current.reserve(kMaxInputSize);

  std::vector<Bytes> seeds;
  for (const auto& arg : seedArgs) {
    if (!CollectSeeds(arg, seeds)) return 2;
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz replay: no seeds given\n");
    return 2;
  }
  InstallHandlers();

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(budgetSeconds));
  for (const auto& seed : seeds) RunOne(seed, inputTimeout);

  Mutator mutator(0x5eedf00dULL);
  long done = 0;
  for (; done < mutations; ++done) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    RunOne(mutator.Make(seeds), inputTimeout);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %zu seeds and %ld of %ld mutations ran in %.1f s without a failure\n", program.c_str(), seeds.size(),
              done, mutations, seconds);
  return 0;
}
