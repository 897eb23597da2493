// The server core: process-wide configuration and identity, the network
// service (HTTP listener, workers, service thread), the shared-folder list,
// the library job thread and the network interface table.
//
// The control operations (InitServer, StartNetworkService,
// StopNetworkService, ShutdownServer and the folder list) are called by the
// application shell; they take no lock of their own, so the shell never runs
// two of them at once. Everything here is plain functions over one set of
// process-wide state; higher modules plug their protocol work in through
// core/services.h.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/net.h"

namespace core {

// The product token of every HTTP and SSDP header the server writes.
inline constexpr std::string_view kProductToken = "Windows7 DLNADOC/1.50 UPnP/1.0 server/1.1.0";

// Start-up record the shell hands to InitServer.
struct ServerConfig {
  int port = 5500;
  int notifyInterval = 300;  // seconds between SSDP alive sets
  std::string language;      // locale name such as "en_US"
  int logLevel = 2;          // 0 off .. 6 maxdebug, for every facility
  std::string logPath;       // empty: no log file
  // The library scan follows symbolic links to folders outside every
  // shared folder (off: such links are skipped).
  bool followExternalLinks = false;
};

// A fixed-capacity text field: holds at most N-1 bytes, cut at a UTF-8
// character boundary.
template <std::size_t N>
class FixedText {
 public:
  FixedText() = default;
  FixedText(std::string_view text) { Set(text); }  // NOLINT: fields are initialised from literals
  void Set(std::string_view text) noexcept {
    text = TruncateUtf8(text, N - 1);
    text.copy(data_.data(), text.size());
    data_[text.size()] = '\0';
    size_ = text.size();
  }
  std::string_view view() const noexcept { return {data_.data(), size_}; }
  const char* c_str() const noexcept { return data_.data(); }
  static constexpr std::size_t capacity() noexcept { return N; }

 private:
  std::array<char, N> data_{};
  std::size_t size_ = 0;
};

// The texts the descriptions and the HTTP and SSDP headers show.
struct DeviceIdentity {
  FixedText<64> friendlyName;
  FixedText<64> manufacturer{"Tolvan Ltd"};
  FixedText<128> manufacturerURL{"http://www.tolvan.example/"};
  FixedText<64> modelDescription{"Lumo Streaming Server"};
  FixedText<64> modelName{"Lumo Streaming Server"};
  FixedText<16> modelNumber{"1.1.0"};
  FixedText<64> modelURL{"http://www.tolvan.example/lumo/"};
  FixedText<24> serialNumber{"00000000"};
  FixedText<44> udn{"uuid:00000000-0000-0000-0000-000000000000"};
  FixedText<64> presentationURL;  // never filled: the description shows it empty
};

// The process-wide identity. The shell writes it before InitServer and the
// friendly name again before each network start; network threads read it.
DeviceIdentity& Identity() noexcept;

// The UDN made from the first adapter's hardware address, or from the
// fallback "554e4b4e4f57" when there is none.
std::string MakeUdn(const std::optional<std::array<std::uint8_t, 6>>& hardwareAddress);

// One local IPv4 interface the server serves on.
struct InterfaceEntry {
  char text[16] = {};     // dotted decimal
  in_addr_t address = 0;  // network order
  in_addr_t netmask = 0;  // network order
};

// At most four local interfaces, rebuilt at every network start.
struct NetworkInterfaceTable {
  static constexpr int kMaxEntries = 4;
  int count = 0;
  std::array<InterfaceEntry, kMaxEntries> entries{};

  // The first entry whose subnet holds `peer` (network order), or nullptr.
  const InterfaceEntry* ForPeer(in_addr_t peer) const noexcept;
};

// Fills the table from the system: every IPv4 address but "127.0.0.1" and
// "0.0.0.0", the first four in the system's order. Returns the count, or -1
// when the address list cannot be read.
int EnumerateInterfaces();
// Refills the table; the count (1-4), or -1 when there is no entry.
int CountInterfaces();
// A copy of the current table (safe from any thread).
NetworkInterfaceTable Interfaces();

// Hooks through which the core reports to the shell. Each may be empty and
// is then skipped. They run on the thread that reports.
struct Hooks {
  // A result of 1 or more asks the scan to skip the path.
  std::function<int(const char* path, int value)> scanProgress;
  // status: 1 started, 2 next folder, 3 finished; path may be null.
  std::function<void(const char* path, int status, int argument)> jobStatus;
  // event: 0 opened, 1 closed; the third argument is always 0.
  std::function<void(const char* address, int event, int zero)> connectionEvent;
  std::function<void()> networkChange;
};
// Set before InitServer; read by every thread afterwards.
Hooks& ServerHooks() noexcept;

// Process-wide settings other modules read.
int HttpPort() noexcept;
void SetHttpPort(int port) noexcept;
int NotifyInterval() noexcept;
// The folder holding files.db; "." by default, "" means the working folder.
const std::string& LibraryFolder() noexcept;
void SetLibraryFolder(std::string folder);
// Whether the scan follows links that leave the shared folders (set from
// ServerConfig by InitServer).
bool FollowExternalLinks() noexcept;
void SetFollowExternalLinks(bool follow) noexcept;

// True from the start of StopNetworkService to the next start: long-running
// work on network threads (streaming, notifications) checks it between steps.
bool NetworkQuitRequested() noexcept;
bool NetworkRunning() noexcept;
// Waits up to `ms` milliseconds, returning early (true) when a network stop
// is requested. Used instead of sleeping on network threads.
bool WaitForNetworkQuit(int ms);

// The 232144-byte statement buffer the library access layer formats into.
// Allocated by InitServer, freed by ShutdownServer; nullptr outside.
inline constexpr std::size_t kSharedQueryBufferSize = 232144;
char* SharedQueryBuffer() noexcept;

// 0 when config is null, otherwise 1. Stores port and interval, opens the
// log, sets the locale, computes the UDN and allocates the query buffer.
int InitServer(const ServerConfig* config);

// 1 on success or when already running; -1 no usable interface; -2 the SSDP
// sockets could not be opened or the first byebye not sent; -3 the HTTP
// listener could not be opened. Nothing stays open after a failure.
int StartNetworkService();

// Byebye, closes every socket, ends every network thread. Returns promptly
// whether or not any client connected. Harmless when not running.
void StopNetworkService();

// Ends a running library job, closes the library, drops the event
// subscriptions, closes the log and frees the query buffer. Returns 0.
int ShutdownServer();

// The shared folders the scan jobs walk.
struct MediaFolder {
  std::string path;
  std::int32_t addedStamp = 0;
  int mediaClass = 1;  // 1: audio files
};
// Appends `path` unless it is null, missing on disk or already listed.
void AddMediaFolder(const char* path);
// Appends `path` unless it is null, empty or already listed, whether or not
// it exists now: a shared folder on storage that is not mounted yet stays
// in the list (unavailable) until it appears. Its stamp is `stamp`.
void KeepMediaFolder(const char* path, std::int32_t stamp);
// Removes the first entry equal to `path`; nothing when none is.
void RemoveMediaFolder(const char* path);
// Empties the list.
void ClearMediaFolders();
// Sets the added stamp of the entry equal to `path`; false when none is.
bool SetMediaFolderStamp(const char* path, std::int32_t stamp);
// A copy of the list in order.
std::vector<MediaFolder> MediaFolders();

// The added stamp of a folder for a local time: seconds + 60 minutes +
// 3600 hours + 86400 day-of-year + 31536000 years-since-1900, wrapping in
// 32 bits.
std::int32_t FolderStamp(const std::tm& localTime) noexcept;

// 0 when the two folder paths overlap, 1 otherwise.
int PathsOverlap(std::string_view a, std::string_view b) noexcept;

// Library jobs, run one at a time on the job thread.
enum class JobType { ScanFolder = 1, RemoveFolder = 2, ScanAll = 4 };

// -1 when a job is running (nothing is queued), 1 when the job was started.
// Texts are cut to 1023 bytes.
int StartLibraryJob(const char* firstText, int jobType, const char* secondText, int argument);
// Runs the job now when no job runs (1), else after the running job and the
// jobs queued before it, on the same thread (0). -1 for an unknown type.
// Changes found while a job runs (a folder made in a shared folder) wait
// their turn this way instead of being lost.
int QueueLibraryJob(const char* firstText, int jobType, const char* secondText, int argument);
// The argument of a job that runs on the library's own account (a rescan at
// start, a change found in a shared folder) rather than for the user: the
// shell does not take its end for the end of one of its own jobs.
inline constexpr int kBackgroundJobArgument = 0x0BAC;
// Asks a running job to stop, drops the queued ones, and returns once no job
// runs.
void AbortLibraryJob();
bool LibraryJobBusy() noexcept;
// Positive when the running job has been asked to end early.
int LibraryJobStopRequest() noexcept;
// The argument of the running job; 0 when none runs.
int LibraryJobArgument() noexcept;

// What the library job is doing, for status displays: whether one runs
// (and whether on the library's own account), the audio files its walk has
// reached and the folder it is in. The counts start again with each job;
// whoever sees the walk (the scan hooks) reports it through the two calls
// below.
struct ScanStatus {
  bool running = false;
  bool background = false;
  long files = 0;
  std::string folder;
};
ScanStatus CurrentScanStatus();
void NoteScanFolder(std::string_view folder);
void NoteScanFile() noexcept;

// Watches the machine's addresses on a thread of its own and calls the
// networkChange hook after each change. Stop() (and the destructor) end the
// thread; the stop itself reports no change.
class NetworkChangeNotifier {
 public:
  NetworkChangeNotifier();
  virtual ~NetworkChangeNotifier();
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;

  // Starts the watcher thread unless it runs. False when the system refuses
  // address notices.
  bool StartAddressWatcher();
  void Stop();
  bool Running() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;  // keeps the platform header out of this one
};

}  // namespace core
