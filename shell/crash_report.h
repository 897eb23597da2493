// Crash reports and guarded operations.
//
// InstallCrashHandler catches the fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and writes a report with the signal and a stack trace
// to "<program>.crash" in the application folder before the process ends
// with the same signal. The handler only makes async-signal-safe calls
// (open, write, backtrace_symbols_fd with the unwinder loaded at install
// time) and runs on an alternate stack, so it works after a stack overflow
// of the installing thread. An
// uncaught C++ exception ends in std::terminate; its type and text go into
// the same report.
//
// Guarded runs one operation of the shell and turns a C++ exception that
// escapes it into a message box titled "Exception Error" (the operation,
// the exception text and the call chain) and the operation's failure
// result, so the program goes on.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace shell {

inline constexpr std::size_t kMaxStackText = 8192;

// "<folder>/<program>.crash", or empty without a folder.
std::string CrashReportPath(const std::optional<std::string>& appFolder, std::string_view program);

// Installs the fatal-signal handler and the terminate handler for the
// whole process. The report goes to CrashReportPath(appFolder, program),
// or to standard error without a folder (never to a shared temporary
// folder). Call once, early, from the main thread; calling again only
// changes the report path. False when the handlers cannot be installed.
bool InstallCrashHandler(const std::optional<std::string>& appFolder, std::string_view program = "ZanthMediaServer");

// The calling thread's call chain, one line per frame: "\n %d : name() module"
// with the frame number from 0, the demangled function name and the
// module's file name, or "No symbols" and the module with the offset when
// the frame has no exported symbol (programs link with their symbols
// exported so their own functions are named). At most
// kMaxStackText bytes. `skip` leaves out that many innermost frames.
std::string StackText(int skip = 0);

// Shows the report of an exception that escaped `operation` and logs it.
// Never throws.
void ReportGuardedException(const char* operation, const char* what) noexcept;

// Runs `body` and returns its result; when it throws, reports the
// exception and returns `failure`.
template <typename R, typename F>
R Guarded(const char* operation, R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    ReportGuardedException(operation, e.what());
  } catch (...) {
    ReportGuardedException(operation, "unknown exception");
  }
  return failure;
}

// The same for an operation without a result; true when it ran through.
template <typename F>
bool GuardedVoid(const char* operation, F&& body) noexcept {
  return Guarded(operation, false, [&] {
    std::forward<F>(body)();
    return true;
  });
}

}  // namespace shell
