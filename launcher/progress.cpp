// Progress texts (see progress.h).
#include "launcher/progress.h"

#include "core/text.h"
#include "shell/language_xml.h"

namespace launcher {

std::string ProgressText(const Progress& p) {
  using shell::Lookup;
  // Looked-up texts are passed as arguments, not as the format, so a "%" in a translation prints
  // as it is. Unpack at 75 with entry 2 of 3 starts with "75% (2/3) "; ConnectionFailed puts its
  // text before the number.
  switch (p.event) {
    case Event::Initialize: return core::FormatNew("%d%% %s", p.percent, Lookup("firmware_initialize"));
    case Event::Download: return core::FormatNew("%d%% %s", p.percent, Lookup("firmware_download_file"));
    case Event::Unpack:
      return core::FormatNew("%d%% (%d/%d) %s", p.percent, p.entry, p.count, Lookup("firmware_unzip_file"));
    case Event::ConnectionFailed: return core::FormatNew("%s: %d%%", Lookup("firmware_failed_connect"), p.percent);
    case Event::PackageError: return Lookup("firmware_failed_error");
    case Event::Finished:
    case Event::WriteDenied: return {};
  }
  return {};
}

}  // namespace launcher
