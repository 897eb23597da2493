#include "shell/crash_report.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "core/log.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "shell/message_box.h"

namespace shell {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 64;

// Everything the signal handler reads is prepared here beforehand: it may
// not allocate.
char g_reportPath[4096];
char g_terminateText[1024];
std::atomic<bool> g_reportPathSet{false};
std::atomic<bool> g_crashing{false};
alignas(16) char g_alternateStack[1 << 18];  // roomy: sanitizer builds use big frames

void WriteText(int fd, const char* text) noexcept { platform::WriteAll(fd, std::string_view(text)); }

// Formats `value` in `base` (10 or 16) into `buffer`; async-signal-safe.
const char* FormatNumber(char (&buffer)[32], unsigned long value, unsigned base) noexcept {
  char* p = buffer + sizeof buffer - 1;
  *p = '\0';
  do {
    unsigned digit = static_cast<unsigned>(value % base);
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0 && p > buffer + 2);
  if (base == 16) {
    *--p = 'x';
    *--p = '0';
  }
  return p;
}

const char* SignalName(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void WriteReport(int fd, int signal, const siginfo_t* info) noexcept {
  char number[32];
  WriteText(fd, "Unhandled exception found\nSignal ");
  WriteText(fd, FormatNumber(number, static_cast<unsigned long>(signal), 10));
  WriteText(fd, " (");
  WriteText(fd, SignalName(signal));
  WriteText(fd, ")");
  // Only a fault the kernel reports carries a meaningful address.
  if (info && info->si_code > 0 && (signal == SIGSEGV || signal == SIGBUS)) {
    WriteText(fd, " at address ");
    WriteText(fd, FormatNumber(number, reinterpret_cast<unsigned long>(info->si_addr), 16));
  }
  WriteText(fd, "\nProcess ");
  WriteText(fd, FormatNumber(number, static_cast<unsigned long>(getpid()), 10));
  WriteText(fd, ", time ");
  WriteText(fd, FormatNumber(number, static_cast<unsigned long>(time(nullptr)), 10));
  WriteText(fd, "\n");
  if (g_terminateText[0] != '\0') {
    WriteText(fd, g_terminateText);
    WriteText(fd, "\n");
  }
  WriteText(fd, "Stack:\n");
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, fd);
  WriteText(fd, "End of report\n");
}

void FatalSignalHandler(int signal, siginfo_t* info, void*) {
  int savedErrno = errno;
  if (g_crashing.exchange(true)) {
    // Another thread is writing the report; it ends the process when done.
    for (;;) pause();
  }
  std::optional<platform::File> report;
  if (g_reportPathSet.load()) report = platform::File::CreateForWriting(g_reportPath, 0600);
  WriteReport(report ? report->get() : STDERR_FILENO, signal, info);
  if (report) {
    report.reset();
    WriteText(STDERR_FILENO, "Unhandled Exception found\nSave report to '");
    WriteText(STDERR_FILENO, g_reportPath);
    WriteText(STDERR_FILENO, "'\n");
  }
  // End with the same signal, so the exit status tells what happened.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  errno = savedErrno;
  raise(signal);  // blocked until the handler returns; a fault re-runs and ends alike
}

// An uncaught exception: note its type and text for the report, then abort.
[[noreturn]] void TerminateHandler() {
  std::string text = "Uncaught C++ exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += ": ";
      text += e.what();
    } catch (...) {
      text += " of unknown type";
    }
  } else {
    text = "std::terminate called without an exception";
  }
  std::strncpy(g_terminateText, text.c_str(), sizeof g_terminateText - 1);
  std::abort();
}

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                        &std::free);
  if (status != 0 || !demangled) return name;
  std::string out = demangled.get();
  // ABI tags ("[abi:cxx11]") say nothing to the reader.
  for (std::size_t tag = out.find("[abi:"); tag != std::string::npos; tag = out.find("[abi:", tag)) {
    std::size_t end = out.find(']', tag);
    if (end == std::string::npos) break;
    out.erase(tag, end - tag + 1);
  }
  // "f(int)" shows as "f" so the frame reads "f() module".
  std::size_t paren = out.find('(');
  return paren == std::string::npos || paren == 0 ? out : out.substr(0, paren);
}

// One frame line from a backtrace_symbols entry "module(symbol+0x1f) [0xaddr]".
std::string FrameLine(int number, const char* entry) {
  std::string text = entry ? entry : "";
  std::string line = "\n " + std::to_string(number) + " : ";
  std::size_t open = text.find('(');
  std::size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  std::size_t close = text.find(')', open == std::string::npos ? 0 : open);
  std::string module = open == std::string::npos ? std::string() : text.substr(0, open);
  std::size_t slash = module.rfind('/');
  if (slash != std::string::npos) module = module.substr(slash + 1);
  std::string symbol;
  if (open != std::string::npos && close != std::string::npos) {
    std::size_t end = plus != std::string::npos && plus < close ? plus : close;
    symbol = text.substr(open + 1, end - open - 1);
  }
  if (symbol.empty()) {
    // Keep the module and offset so the frame can still be looked up later.
    std::size_t cut = text.rfind('/', open == std::string::npos ? std::string::npos : open);
    return line + "No symbols " + (cut == std::string::npos ? text : text.substr(cut + 1));
  }
  return line + Demangle(symbol) + "() " + module;
}

}  // namespace

std::string CrashReportPath(const std::optional<std::string>& appFolder, std::string_view program) {
  if (!appFolder || appFolder->empty()) return {};
  return *appFolder + "/" + std::string(program) + ".crash";
}

bool InstallCrashHandler(const std::optional<std::string>& appFolder, std::string_view program) {
  std::string path = CrashReportPath(appFolder, program);
  g_reportPathSet.store(false);
  if (!path.empty() && path.size() < sizeof g_reportPath) {
    std::memcpy(g_reportPath, path.c_str(), path.size() + 1);
    g_reportPathSet.store(true);
  }

  // backtrace loads its unwinder on first use, which is not safe inside a
  // signal handler; make that first use here.
  void* frames[2];
  backtrace(frames, 2);

  stack_t stack{};
  stack.ss_sp = g_alternateStack;
  stack.ss_size = sizeof g_alternateStack;
  bool ok = sigaltstack(&stack, nullptr) == 0;

  struct sigaction action {};
  action.sa_sigaction = FatalSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  std::set_terminate(TerminateHandler);
  return ok;
}

std::string StackText(int skip) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  // Leave out the frames of this function (and of any interceptor the
  // build wraps around backtrace) by name rather than by a fixed count.
  int first = 0;
  for (int i = 0; symbols && i < count && i < 4; ++i)
    if (std::strstr(symbols.get()[i], "_ZN5shell9StackText")) first = i + 1;
  first += skip;
  std::string text;
  for (int i = first; i < count; ++i) {
    std::string line = FrameLine(i - first, symbols ? symbols.get()[i] : nullptr);
    if (text.size() + line.size() > kMaxStackText) break;
    text += line;
  }
  return text;
}

void ReportGuardedException(const char* operation, const char* what) noexcept {
  try {
    std::string text = std::string(operation ? operation : "(operation)") + ": " + (what ? what : "");
    core::Log(core::Facility::General, core::LogLevel::Error, "exception in %s", text.c_str());
    text += StackText(1);
    if (text.size() > kMaxStackText) text.resize(kMaxStackText);
    ShowMessage("Exception Error", text);
  } catch (...) {
    ShowMessage("Exception Error", "out of memory while reporting an exception");
  }
}

}  // namespace shell
