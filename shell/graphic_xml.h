// GraphicXML: the skin. The program's windows are not laid out in code: the
// file "graphic.xml" in the application folder lists the windows and their
// controls with positions, sizes, colours, fonts, pictures and language
// keys, and this unit reads it into records that a window backend builds
// widgets from.
//
// Element rules. Elements are visited depth first in document order.
// "window" makes a window and puts it at the head of the window list; the
// control elements ("list_ctrl", "text_ctrl", "button_ctrl", "check_ctrl",
// "edit_ctrl", "combo_ctrl", "tab_ctrl") make a control at the front of
// the control list of the window at the head of the list, wherever they
// stand; "column" makes a child record (a list column, combo item or tab
// page) at the front of its control's list when its parent element is a
// list, combo or tab control; every other element is transparent: its
// children are read as if they stood in its place. So the last window of
// the file is the main window, and of two controls with one id the later
// one is found.
//
// Attribute rules: numbers are decimal as "%d" reads them; colours are
// COLORREF values (0x00BBGGRR) read as hexadecimal and converted to RGB
// here; a back colour of FFFFFF means none; "show" and "tray" are true only
// for the exact text "true"; "title" is a language key whose text the
// record holds. Hostile files stay harmless: positions and sizes are
// clamped, the number of windows, controls and child records is bounded,
// and pictures are only looked for inside the skin folder.
//
// Threads. Load builds the records on the window thread before any other
// thread runs; the structure is fixed afterwards and may be read from any
// thread. Each record's run-time state (text, check, back colour, visible,
// enabled) is guarded by the record's own lock: every setter and getter
// below takes it, so the job thread and the core's hooks may call them.
// Nothing here touches a widget; the backend mirrors the state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.h"
#include "shell/xml_reader.h"

namespace shell {

inline constexpr const char* kSkinFileName = "graphic.xml";

// BuildEnvironment's result when the skin cannot be read or has no window.
inline constexpr int kNoSkinWindow = -12;

// Bounds on what a skin may ask for. A real skin needs a few windows with
// a few dozen controls; the extents keep a window within what a screen
// and its backing store can hold.
inline constexpr std::size_t kMaxSkinWindows = 8;
inline constexpr std::size_t kMaxSkinControls = 512;  // in all windows together
inline constexpr std::size_t kMaxSkinColumns = 32;    // per control
inline constexpr int kMaxSkinExtent = 4096;           // width and height
inline constexpr int kMaxSkinCoordinate = 16384;      // x and y, either sign
inline constexpr int kDefaultFontSize = 15;
inline constexpr int kMaxFontSize = 256;

enum class ControlKind : int { Window = 0, List = 1, Text = 2, Button = 3, CheckBox = 4, Edit = 5, Combo = 6, Tab = 7 };

// The "align" attribute; a missing or unknown value is None.
enum class Align : int {
  None = 0,
  Center = 1,
  Left = 2,
  Right = 3,
  LeftBottom = 4,
  RightBottom = 5,
  LeftTop = 6,
  RightTop = 7,
};

// Draw flags of a record: what the window paints for it.
inline constexpr unsigned kDrawText = 1;
inline constexpr unsigned kDrawPicture = 2;
inline constexpr unsigned kDrawFill = 4;

// The back colour that means "no background".
inline constexpr Colour kNoBackColour = 0xFFFFFF;

// A COLORREF (0x00BBGGRR) as 0xRRGGBB; the top byte is not part of it.
constexpr Colour ColourFromColorref(std::uint32_t colorref) noexcept {
  return ((colorref & 0xFFu) << 16) | (colorref & 0xFF00u) | ((colorref >> 16) & 0xFFu);
}

// The text a record holds when it has no "title".
inline constexpr const char* kDefaultTitle = "Default Title";

struct SkinRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const SkinRect&, const SkinRect&) = default;
};

// A list column, combo item or tab page.
struct SkinColumn {
  Align align = Align::None;  // Left, Right, Center for any other text, None when absent
  std::string text = "name";  // the looked-up title
  int width = 0;
  int index = 0;
  std::string picture;  // full path; empty: none
};

class SkinWindow;

class SkinControl {
 public:
  explicit SkinControl(ControlKind kind) : kind(kind) {}
  virtual ~SkinControl() = default;
  SkinControl(const SkinControl&) = delete;
  SkinControl& operator=(const SkinControl&) = delete;

  // --- Fixed after reading ---------------------------------------------
  const ControlKind kind;
  int id = 0;
  SkinRect rect;
  int index = 0;
  int tabIndex = -1;  // the tab page it is shown on; -1: always
  Align align = Align::None;
  Colour textColour = 0;
  std::string className = "Default Name";
  std::string fontFace;  // empty: the toolkit's font
  int fontSize = kDefaultFontSize;
  std::string picture;  // full path in the skin folder; empty: none
  unsigned drawFlags = 0;
  std::vector<SkinColumn> columns;  // front first: the reverse of the file's order
  SkinWindow* parent = nullptr;     // null for a window

  // The columns in the order they are placed: by index, equal indexes in
  // list order.
  std::vector<const SkinColumn*> PlacedColumns() const;

  // --- Run-time state (each call takes the record's lock) ---------------
  struct State {
    std::string text;
    int check = 0;
    Colour backColour = kNoBackColour;
    bool visible = true;
    bool enabled = true;
  };
  State Snapshot() const;
  std::string Text() const;
  // True when the text changed.
  bool SetText(std::string_view text);
  int Check() const;
  // Stores 1 for any nonzero state; true when it changed.
  bool SetCheck(int state);
  Colour BackColour() const;
  // Only for records drawn with a fill (kDrawFill): true when the colour
  // changed. Other records keep theirs and return false.
  bool SetBackColour(Colour colour);
  bool Visible() const;
  bool SetVisible(bool visible);  // true when it changed
  bool Enabled() const;
  bool SetEnabled(bool enabled);  // true when it changed

 private:
  friend class GraphicXML;
  mutable std::mutex lock_;
  State state_;
};

class SkinWindow final : public SkinControl {
 public:
  SkinWindow() : SkinControl(ControlKind::Window) {}
  bool tray = false;                                   // minimising sends it to the tray
  std::vector<std::unique_ptr<SkinControl>> controls;  // front first: the reverse of the file's order
};

class GraphicXML {
 public:
  GraphicXML() = default;
  GraphicXML(const GraphicXML&) = delete;
  GraphicXML& operator=(const GraphicXML&) = delete;

  // Reads "<folder>/graphic.xml" and builds the records, replacing any
  // held before. 0; kNoSkinWindow when the file cannot be read or
  // describes no window (the records are then empty).
  int Load(const std::string& folder);
  // Builds the records from a parsed document; pictures are named
  // relative to `folder`. 0 or kNoSkinWindow.
  int Build(XmlDocument& document, const std::string& folder);
  // Drops every record.
  void Clear() noexcept;

  // Front first: the main window is the front one.
  const std::vector<std::unique_ptr<SkinWindow>>& windows() const noexcept { return windows_; }
  SkinWindow* MainWindow() const noexcept { return windows_.empty() ? nullptr : windows_.front().get(); }
  // The first control with `id` in the main window, or null.
  SkinControl* FindControl(int id) const noexcept;
  // Every record that draws something (a picture, a fill or a text), in
  // the file's order: the order in which they are painted, so a window's
  // background lies beneath its controls.
  const std::vector<SkinControl*>& drawList() const noexcept { return drawList_; }
  const std::string& folder() const noexcept { return folder_; }

 private:
  std::vector<std::unique_ptr<SkinWindow>> windows_;
  std::vector<SkinControl*> drawList_;
  std::string folder_;
};

// "<folder>/<name>" for a picture named in the skin; nothing for an empty
// name, an absolute one, or one with a ".." component (pictures come from
// the skin folder only).
std::optional<std::string> SkinPicturePath(std::string_view folder, std::string_view name);

// Where a window goes on a screen whose usable area is `screen`: the left
// and top edges for LeftTop and None, the corners for LeftBottom,
// RightBottom and RightTop (the window lies wholly inside the area),
// centred for every other value.
SkinRect PlaceWindow(const SkinWindow& window, const SkinRect& screen) noexcept;

// Where a control goes in its window's client area: centred for
// Align::Center, at its x and y otherwise.
SkinRect PlaceControl(const SkinControl& control) noexcept;

}  // namespace shell
