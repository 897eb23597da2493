// The launcher's progress events: what the download and the unpacking
// report, and the text the window shows for each.
#pragma once

#include <string>

namespace launcher {

enum class Event {
  Initialize = 1,         // the package download is being prepared
  Download = 2,           // a chunk of the package arrived (0 to 50 %)
  Unpack = 3,             // a chunk of an entry was unpacked (50 to 100 % per entry)
  Finished = 4,           // everything is in place: the server starts
  ConnectionFailed = 16,  // the package could not be fetched
  PackageError = 17,      // the package is damaged, refused or not signed right
  WriteDenied = 18,       // an unpacked file cannot be written
};

struct Progress {
  Event event = Event::Initialize;
  int percent = 0;
  int entry = 0;  // for Unpack: the entry number, from 1
  int count = 0;  // for Unpack: the number of entries
};

// The progress text of an event:
//   1  "%d%% %s" with "firmware_initialize"
//   2  "%d%% %s" with "firmware_download_file"
//   3  "%d%% (%d/%d) %s" with "firmware_unzip_file"
//   16 "%s: %d%%" with "firmware_failed_connect"
//   17 the text of "firmware_failed_error"
// Events 4 and 18 have none (empty): the text shown stays as it was.
std::string ProgressText(const Progress& progress);

}  // namespace launcher
