// Fuzz target: the skin file "graphic.xml" (the user can edit it in the
// application folder) read into window and control records, with the
// lookups and placements a window backend makes from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "shell/graphic_xml.h"
#include "tests/fuzz/fuzz_support.h"

// Each input replaces the skin file in the scratch folder and is loaded into a fresh skin object,
// so no control or window carries over from an earlier run. An input that cannot be written is
// skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (fuzz::WriteScratchFile(shell::kSkinFileName, data, size).empty()) return 0;
  shell::GraphicXML skin;
  // Load gets the folder rather than the file path, so the scratch file has to bear the name
  // kSkinFileName to be found.
  const int result = skin.Load(fuzz::ScratchFolder().string());
  if (result != 0 && result != shell::kNoSkinWindow) std::abort();
  // Both directions count: success without a main window aborts, and so does a main window left
  // behind by a load that reported kNoSkinWindow.
  if ((result == 0) != (skin.MainWindow() != nullptr)) std::abort();
  if (skin.windows().size() > shell::kMaxSkinWindows) std::abort();

  std::size_t controls = 0;
  const shell::SkinRect screen{0, 0, 1366, 768};
  for (const auto& window : skin.windows()) {
    (void)shell::PlaceWindow(*window, screen);
    for (const auto& control : window->controls) {
      ++controls;
      // The parent is a plain pointer back to the window that holds the control, so it must equal
      // the address of that very window.
      if (control->parent != window.get() || control->columns.size() > shell::kMaxSkinColumns) std::abort();
      const shell::SkinRect rect = shell::PlaceControl(*control);
      if (rect.width < 0 || rect.height < 0 || rect.width > shell::kMaxSkinExtent) std::abort();
      if (control->fontSize < 1 || control->fontSize > shell::kMaxFontSize) std::abort();
      (void)control->PlacedColumns();
      // The colour is changed before the snapshot, so Snapshot also runs on a control altered
      // after loading.
      control->SetBackColour(shell::kLampRunning);
      (void)control->Snapshot();
    }
  }
  if (controls > shell::kMaxSkinControls) std::abort();
  for (int id : shell::kRequiredControls) {
    const shell::SkinControl* control = skin.FindControl(id);
    // A skin may lack a required control, and a null result is accepted; only a control found
    // under the wrong id aborts.
    if (control && control->id != id) std::abort();
  }
  for (const shell::SkinControl* record : skin.drawList())
    if (record->drawFlags == 0) std::abort();
  return 0;
}
