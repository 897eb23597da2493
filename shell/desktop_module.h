// The desktop window backend (shell/qt) is a module of its own, a shared
// object installed beside the server program and loaded only when the
// program opens windows. The program itself then needs no Qt: run without
// a display it maps none of Qt's libraries.
//
// The module has one entry, ZmsMakeDesktopWindow, which makes the window
// layer. Everything else the backend uses from the shell and the core it
// takes from the program, which exports its symbols: the module holds no
// copy of them, so both share one set of globals.
#pragma once

#include <memory>
#include <string>

#include "shell/window.h"

extern "C" {
// Makes the desktop window layer (shell/qt/desktop_window.h) from the
// command line, which must outlive it; null when it cannot be made. The
// caller owns it.
shell::WindowLayer* ZmsMakeDesktopWindow(int* argc, char** argv);
}

namespace shell {

// The window layer made by the module, or why there is none.
struct DesktopModule {
  std::unique_ptr<WindowLayer> window;
  std::string error;  // one line; empty when the window was made
};

// Loads the module (its file name as the build makes it) from
// `programFolder` and makes its window layer. The module stays loaded until
// the process ends, so the layer may be used and destroyed at any time.
DesktopModule LoadDesktopWindow(const std::string& programFolder, int& argc, char** argv);

}  // namespace shell
