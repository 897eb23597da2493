// Loading the desktop window module (see desktop_module.h).
#include "shell/desktop_module.h"

#include <dlfcn.h>

namespace shell {
namespace {

struct CloseModule {
  void operator()(void* handle) const { dlclose(handle); }
};
using ModuleHandle = std::unique_ptr<void, CloseModule>;

std::string LastError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

DesktopModule LoadDesktopWindow(const std::string& programFolder, int& argc, char** argv) {
  DesktopModule result;
  const std::string path = programFolder + "/" + ZMS_DESKTOP_MODULE;
  // Every symbol is bound now, so a module that does not fit the program
  // fails here instead of at some later call. RTLD_NODELETE keeps its code
  // (and Qt) mapped after the handle is closed: the layer lives on, and Qt
  // is not unloaded under its own exit handlers.
  ModuleHandle module(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!module) {
    result.error = LastError();
    return result;
  }
  using Factory = WindowLayer* (*)(int*, char**);
  auto make = reinterpret_cast<Factory>(dlsym(module.get(), "ZmsMakeDesktopWindow"));
  if (!make) {
    result.error = LastError();
    return result;
  }
  result.window.reset(make(&argc, argv));
  if (!result.window) result.error = path + ": the window could not be made";
  return result;
}

}  // namespace shell
