// The module's entry: the desktop window layer (see shell/desktop_module.h).
#include "shell/desktop_module.h"

#include <exception>

#include "shell/qt/desktop_window.h"

extern "C" __attribute__((visibility("default"))) shell::WindowLayer* ZmsMakeDesktopWindow(int* argc, char** argv) {
  // No exception crosses into the program, which knows the entry as a C
  // function.
  try {
    return new shell::DesktopWindow(*argc, argv);
  } catch (const std::exception&) {
    return nullptr;
  }
}
