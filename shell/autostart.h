// The "start with the desktop" check box: an XDG autostart entry that
// starts the server in the tray when the user logs in.
//
// The entry is "$XDG_CONFIG_HOME/autostart/zanth-media-server.desktop"
// (XDG_CONFIG_HOME defaulting to "~/.config"). Writing it makes the
// autostart folder when missing; removing it leaves the folder. The entry
// names the program file by its full path, quoted as the desktop entry
// format asks, with --tray.
#pragma once

#include <optional>
#include <string>

namespace shell {

inline constexpr char kAutostartEntryName[] = "zanth-media-server.desktop";

// The entry's path for the current environment, or nothing when neither
// XDG_CONFIG_HOME (absolute) nor a home folder is known. Does not touch the
// file system.
std::optional<std::string> AutostartEntryPath();

// The entry's text for the program file `program`.
std::string AutostartEntryText(const std::string& program);

// One argument of a desktop entry's Exec key: quoted when it holds a
// reserved character, with the escapes the format asks for (double quote,
// backtick, dollar and backslash escaped inside the quotes, percent
// doubled, and every backslash doubled again for the key's value).
std::string QuoteExecArgument(const std::string& argument);

// Writes (on) or removes (off) the entry at `entryPath` for `program`.
// True when the entry is as asked afterwards (removing a missing entry
// succeeds). The entry is written to a temporary file and renamed into
// place, so a reader never sees half of it.
bool SetAutostart(bool on, const std::string& entryPath, const std::string& program);

}  // namespace shell
