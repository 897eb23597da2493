// The per-user application folder: settings, folder list, log, skin and
// language files and crash reports live here.
//
// It is "$XDG_DATA_HOME/Tolvan/Lumo Streaming Server", with XDG_DATA_HOME
// defaulting to "~/.local/share". The location is computed once per process
// (ApplicationFolder) so every part of the program agrees on it; tests that
// change the environment call LocateApplicationFolder directly.
#pragma once

#include <optional>
#include <string>

namespace shell {

// The folder for the current environment, or nothing when neither
// XDG_DATA_HOME (absolute) nor a home folder is known. Does not touch the
// file system.
std::optional<std::string> LocateApplicationFolder();

// LocateApplicationFolder, computed on the first call and kept. Thread-safe.
const std::optional<std::string>& ApplicationFolder();

// Creates `path` and any missing parents; folders it creates get mode 0700.
// True when `path` is a folder afterwards.
bool CreateFolderPrivate(const std::string& path);

// Copies every regular file of `from` (not its subfolders' contents)
// that `to` lacks, with mode 0600; files already in `to` are left alone, so
// a user's or an update's copy is never overwritten. Returns the number of
// files copied, or -1 when `from` cannot be read or `to` is not a folder.
int CopyMissingFiles(const std::string& from, const std::string& to);

// The user's home folder: $HOME when set and absolute, else the password
// database entry; empty when neither is known.
std::string HomeFolder();

}  // namespace shell
