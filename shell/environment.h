// What both programs learn from their environment: where the program
// itself lies, where its default files are, whether there is a display, and
// the user's locale.
#pragma once

#include <string>

namespace shell {

// The folder of the running program file (symbolic links resolved); empty
// when it cannot be read.
std::string ProgramFolder();

// The default files (language files, skin, the publisher's update key)
// for a program in `programFolder`: "resources" beside it (the build
// tree, where the build copies them), else the installed data folder
// relative to it ("../share/zanth-media-server" for a program in "bin"),
// so an install works wherever its prefix lies. Empty when neither is a
// folder.
std::string ResourceFolderFor(const std::string& programFolder);

// ResourceFolderFor(ProgramFolder()), else the source tree's resources.
std::string ResourceFolder();

// True when there is no display to open windows on: neither DISPLAY nor
// WAYLAND_DISPLAY is set.
bool NoDisplay();

// "ko_KR" style locale text from the environment (LC_ALL, LC_MESSAGES,
// LANG); "en_US" when none names one.
std::string LocaleText();

}  // namespace shell
