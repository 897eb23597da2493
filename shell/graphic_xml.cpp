// GraphicXML (see graphic_xml.h): reading the skin file into records, the
// records' locked state, and the placement rules.
#include "shell/graphic_xml.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "shell/language_xml.h"
#include "shell/profile_file.h"

namespace shell {
namespace {

// The match is exact and case-sensitive. An empty result is not an error: Build then goes on to
// test for "column" and otherwise treats the element as transparent.
std::optional<ControlKind> ControlKindOf(std::string_view element) noexcept {
  static constexpr std::pair<std::string_view, ControlKind> kKinds[] = {
      {"list_ctrl", ControlKind::List},      {"text_ctrl", ControlKind::Text}, {"button_ctrl", ControlKind::Button},
      {"check_ctrl", ControlKind::CheckBox}, {"edit_ctrl", ControlKind::Edit}, {"combo_ctrl", ControlKind::Combo},
      {"tab_ctrl", ControlKind::Tab},
  };
  for (const auto& [name, kind] : kKinds)
    if (name == element) return kind;
  return std::nullopt;
}

Align AlignOf(const XmlAttribute* attribute) noexcept {
  if (!attribute) return Align::None;
  static constexpr std::pair<std::string_view, Align> kValues[] = {
      {"center", Align::Center},
      {"left", Align::Left},
      {"right", Align::Right},
      {"left_bottom", Align::LeftBottom},
      {"right_bottom", Align::RightBottom},
      {"left_top", Align::LeftTop},
      {"right_top", Align::RightTop},
  };
  for (const auto& [name, align] : kValues)
    if (name == attribute->value) return align;
  return Align::None;
}

// A column's alignment: "left", "right", centred for any other text,
// None when the attribute is absent.
Align ColumnAlignOf(const XmlAttribute* attribute) noexcept {
  if (!attribute) return Align::None;
  if (attribute->value == "left") return Align::Left;
  if (attribute->value == "right") return Align::Right;
  return Align::Center;
}

// The fallback stands in for an absent attribute only. Text that is present goes to ParseDecimal,
// whatever it holds.
int Number(const XmlNode& node, std::string_view name, int fallback) noexcept {
  const XmlAttribute* attribute = FindAttribute(node, name);
  return attribute ? ParseDecimal(attribute->value) : fallback;
}

int Clamped(int value, int low, int high) noexcept { return std::clamp(value, low, high); }

// The value as "%x" reads it into 32 bits: optional white space, sign and
// "0x", then hexadecimal digits (wrapping past 32 bits). Nothing without a
// digit.
std::optional<std::uint32_t> ReadHex(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // The sign is consumed in the same step that tests it, so "-0x10" continues at its "0x".
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The prefix is skipped only when both characters are there. A lone "0" is left for the digit
  // loop and reads as zero, while a bare "0x" has no digits left and gives nothing.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  std::uint32_t value = 0;
  bool digits = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      break;
    // Unsigned arithmetic drops the high bits on overflow: "123456789" gives 0x23456789.
    value = value * 16u + digit;
    digits = true;
  }
  if (!digits) return std::nullopt;
  // Subtracting from unsigned zero negates modulo 2^32, so "-1" gives 0xFFFFFFFF without signed
  // overflow.
  return negative ? 0u - value : value;
}

Colour ColourAttribute(const XmlNode& node, std::string_view name, Colour fallback) noexcept {
  const XmlAttribute* attribute = FindAttribute(node, name);
  if (!attribute) return fallback;
  std::optional<std::uint32_t> value = ReadHex(attribute->value);
  // Text without a hexadecimal digit counts the same as a missing attribute. For example "0000FF",
  // red in the low byte, becomes 0xFF0000.
  return value ? ColourFromColorref(*value) : fallback;
}

bool IsTrue(const XmlNode& node, std::string_view name, bool fallback) noexcept {
  const XmlAttribute* attribute = FindAttribute(node, name);
  // Any text other than "true" gives false, even when the fallback is true: show="1" hides the
  // record.
  return attribute ? attribute->value == "true" : fallback;
}

std::string Title(const XmlNode& node, const char* fallback) {
  const XmlAttribute* attribute = FindAttribute(node, "title");
  // The attribute's value is a key for Lookup; the fallback is used as it stands and is not looked
  // up.
  return attribute ? std::string(Lookup(attribute->value.c_str())) : std::string(fallback);
}

std::string Picture(const XmlNode& node, const std::string& folder) {
  const XmlAttribute* attribute = FindAttribute(node, "background");
  if (!attribute) return {};
  // A refused name ends as an empty path, just like a missing attribute, so ReadCommon leaves
  // kDrawPicture unset for it.
  return SkinPicturePath(folder, attribute->value).value_or(std::string());
}

// A font size as a pixel height: 0 is the default, a negative size counts
// as its magnitude (a character height rather than a cell height).
int FontSize(const XmlNode& node) noexcept {
  int size = Number(node, "font_size", kDefaultFontSize);
  if (size == 0) return kDefaultFontSize;
  // The smallest int has no positive counterpart and negating it would overflow, so it goes
  // straight to the maximum. A size of -20 becomes 20.
  if (size < 0) size = size == std::numeric_limits<int>::min() ? kMaxFontSize : -size;
  return std::min(size, kMaxFontSize);
}

// The attributes every window and control has.
void ReadCommon(const XmlNode& node, const std::string& folder, SkinControl& record, SkinControl::State& state) {
  record.id = Number(node, "id", 0);
  // Out-of-range values are pulled to the nearest bound rather than refused: an x of 20000 becomes
  // 16384, and a width of -5 becomes 0.
  record.rect.x = Clamped(Number(node, "x", 0), -kMaxSkinCoordinate, kMaxSkinCoordinate);
  record.rect.y = Clamped(Number(node, "y", 0), -kMaxSkinCoordinate, kMaxSkinCoordinate);
  record.rect.width = Clamped(Number(node, "width", 0), 0, kMaxSkinExtent);
  record.rect.height = Clamped(Number(node, "height", 0), 0, kMaxSkinExtent);
  record.index = Number(node, "index", 0);
  record.tabIndex = Number(node, "tab_index", -1);
  record.align = AlignOf(FindAttribute(node, "align"));
  record.textColour = ColourAttribute(node, "color", 0);
  // Without the attribute the record keeps the default set in its declaration; the same goes for
  // the font below.
  if (const XmlAttribute* name = FindAttribute(node, "name")) record.className = name->value;
  if (const XmlAttribute* font = FindAttribute(node, "font")) record.fontFace = font->value;
  record.fontSize = FontSize(node);
  record.picture = Picture(node, folder);
  // Build looks at the flags right after reading to decide whether the record is painted, so the
  // flag has to be set here.
  if (!record.picture.empty()) record.drawFlags |= kDrawPicture;
  state.text = Title(node, kDefaultTitle);
  state.visible = IsTrue(node, "show", true);
  state.backColour = ColourAttribute(node, "back_color", kNoBackColour);
}

SkinColumn ReadColumn(const XmlNode& node, const std::string& folder) {
  SkinColumn column;
  column.align = ColumnAlignOf(FindAttribute(node, "align"));
  column.text = Title(node, "name");
  column.width = Clamped(Number(node, "width", 0), 0, kMaxSkinExtent);
  column.index = Number(node, "index", 0);
  column.picture = Picture(node, folder);
  return column;
}

// Sets `field` to `value`; true when that changed it.
template <class T>
bool Store(T& field, T value) noexcept {
  // The result lets a setter tell its caller whether anything changed. The function takes no lock
  // itself; the setters call it with theirs held.
  if (field == value) return false;
  field = value;
  return true;
}

bool HasColumns(ControlKind kind) noexcept {
  return kind == ControlKind::List || kind == ControlKind::Combo || kind == ControlKind::Tab;
}

}  // namespace

// --- Records -----------------------------------------------------------------

std::vector<const SkinColumn*> SkinControl::PlacedColumns() const {
  // The result points into `columns`, so it is valid only while the record lives and that vector
  // is left unchanged.
  std::vector<const SkinColumn*> placed;
  placed.reserve(columns.size());
  for (const SkinColumn& column : columns) placed.push_back(&column);
  // Stability keeps equal indexes in list order, which is the reverse of the file's. Columns A(0),
  // B(1), C(0) in the file are held as C, B, A and placed as C, A, B.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const SkinColumn* a, const SkinColumn* b) { return a->index < b->index; });
  return placed;
}

SkinControl::State SkinControl::Snapshot() const {
  std::lock_guard lock(lock_);
  // One lock covers the whole copy, so the fields belong together. Separate getter calls could see
  // a change made between them.
  return state_;
}

std::string SkinControl::Text() const {
  std::lock_guard lock(lock_);
  return state_.text;
}

bool SkinControl::SetText(std::string_view text) {
  std::lock_guard lock(lock_);
  if (state_.text == text) return false;
  state_.text = std::string(text);
  return true;
}

int SkinControl::Check() const {
  std::lock_guard lock(lock_);
  return state_.check;
}

bool SkinControl::SetCheck(int state) {
  std::lock_guard lock(lock_);
  return Store(state_.check, state ? 1 : 0);
}

Colour SkinControl::BackColour() const {
  std::lock_guard lock(lock_);
  return state_.backColour;
}

bool SkinControl::SetBackColour(Colour colour) {
  // The flags are fixed once the skin is read, so they can be tested before the lock is taken.
  if (!(drawFlags & kDrawFill)) return false;
  std::lock_guard lock(lock_);
  return Store(state_.backColour, colour);
}

bool SkinControl::Visible() const {
  std::lock_guard lock(lock_);
  return state_.visible;
}

bool SkinControl::SetVisible(bool visible) {
  std::lock_guard lock(lock_);
  return Store(state_.visible, visible);
}

bool SkinControl::Enabled() const {
  std::lock_guard lock(lock_);
  return state_.enabled;
}

bool SkinControl::SetEnabled(bool enabled) {
  std::lock_guard lock(lock_);
  return Store(state_.enabled, enabled);
}

// --- Reading -----------------------------------------------------------------

void GraphicXML::Clear() noexcept {
  // The draw list holds plain pointers to records that windows_ owns, so it is emptied first and
  // never points at destroyed records.
  drawList_.clear();
  windows_.clear();
}

int GraphicXML::Load(const std::string& folder) {
  std::unique_ptr<XmlDocument> document = ReadXmlFile(folder + "/" + kSkinFileName);
  if (!document) {
    // A failed read also drops the records of the earlier skin, and folder() then names the folder
    // that was tried.
    Clear();
    folder_ = folder;
    return kNoSkinWindow;
  }
  return Build(*document, folder);
}

int GraphicXML::Build(XmlDocument& document, const std::string& folder) {
  Clear();
  folder_ = folder;
  // Counts across all windows, because kMaxSkinControls is a limit for the whole skin and not for
  // each window.
  std::size_t controlCount = 0;

  // Depth first in document order without recursion (a file may nest
  // deeply). `owner` is the record made by the nearest element above that
  // is not transparent, or null.
  struct Visit {
    const XmlNode* node;
    SkinControl* owner;
  };
  std::vector<Visit> stack{{&document.root(), nullptr}};
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    const XmlNode& node = *visit.node;
    // Stays null when the element makes no record of its own, be it a column, a misplaced control
    // or one beyond a limit. Its children then have no owner, so a column directly inside it is
    // dropped.
    SkinControl* made = nullptr;
    bool transparent = false;

    if (node.processingInstruction) {
      transparent = true;
    } else if (node.name == "window") {
      // Beyond the limit no window is made and the head of the list stays as it was. Controls
      // inside a ninth window therefore join the eighth.
      if (windows_.size() < kMaxSkinWindows) {
        auto window = std::make_unique<SkinWindow>();
        ReadCommon(node, folder_, *window, window->state_);
        window->tray = IsTrue(node, "tray", false);
        made = window.get();
        // Inserting at the front moves only the unique_ptrs. The records stay where they are, so
        // `made`, the parent pointers and the draw list remain valid.
        windows_.insert(windows_.begin(), std::move(window));
      }
    } else if (std::optional<ControlKind> kind = ControlKindOf(node.name)) {
      // A control that comes before the first window has nowhere to go and is skipped.
      if (!windows_.empty() && controlCount < kMaxSkinControls) {
        // The window is taken from the list and not from `visit.owner`, so a control nested in
        // another control still belongs to the window.
        SkinWindow& window = *windows_.front();
        auto control = std::make_unique<SkinControl>(*kind);
        ReadCommon(node, folder_, *control, control->state_);
        control->parent = &window;
        if (*kind == ControlKind::Text) {
          // The default title stands for "no title", so a text control holding it gets no text
          // flag.
          if (control->state_.text != kDefaultTitle) control->drawFlags |= kDrawText;
          // SetBackColour relies on this flag: a text control read without a back colour cannot be
          // given one later.
          if (control->state_.backColour != kNoBackColour) control->drawFlags |= kDrawFill;
        }
        made = control.get();
        window.controls.insert(window.controls.begin(), std::move(control));
        ++controlCount;
      }
    } else if (node.name == "column") {
      // The owner may be several levels up when transparent elements lie between. A column owned
      // by a window, a button or nothing is ignored.
      if (visit.owner && HasColumns(visit.owner->kind) && visit.owner->columns.size() < kMaxSkinColumns)
        visit.owner->columns.insert(visit.owner->columns.begin(), ReadColumn(node, folder_));
    } else {
      transparent = true;
    }
    // This has to follow the branches above, which set the flags. Appending keeps the file's order
    // for painting, while the window and control lists run in reverse.
    if (made && made->drawFlags != 0) drawList_.push_back(made);

    // A transparent element hands its own owner on to its children; any other element passes what
    // it made, which may be null.
    SkinControl* owner = transparent ? visit.owner : made;
    // The stack gives back the last entry first, so children are pushed in reverse to be visited
    // in document order. That order matters, because a control joins the window read most
    // recently.
    for (auto child = node.children.rbegin(); child != node.children.rend(); ++child) stack.push_back({*child, owner});
  }
  return windows_.empty() ? kNoSkinWindow : 0;
}

// Controls of other windows are not searched. The pointer stays owned by the window and ends with
// the next Load, Build or Clear.
SkinControl* GraphicXML::FindControl(int id) const noexcept {
  SkinWindow* window = MainWindow();
  if (!window) return nullptr;
  for (const std::unique_ptr<SkinControl>& control : window->controls)
    if (control->id == id) return control.get();
  return nullptr;
}

// --- Paths and placement -----------------------------------------------------

std::optional<std::string> SkinPicturePath(std::string_view folder, std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::size_t start = 0;
  // The test includes name.size() so that an empty last component is handled too; the step past
  // `end` then finishes the loop. In "a/.." the parts are "a" and "..", and the second refuses the
  // name, while "a..b" is a single part and passes.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(folder) + "/" + std::string(name);
}

SkinRect PlaceWindow(const SkinWindow& window, const SkinRect& screen) noexcept {
  // Wide arithmetic: the screen and the window are both bounded, but their
  // sums are computed before any clamping.
  const long long left = screen.x, top = screen.y;
  const long long right = left + screen.width, bottom = top + screen.height;
  const long long width = window.rect.width, height = window.rect.height;
  long long x, y;
  switch (window.align) {
    case Align::None:
    case Align::LeftTop: x = left, y = top; break;
    case Align::LeftBottom: x = left, y = bottom - height; break;
    case Align::RightBottom: x = right - width, y = bottom - height; break;
    case Align::RightTop: x = right - width, y = top; break;
    case Align::Center:
    case Align::Left:
    case Align::Right:
    // Left and Right are centred as well. A window of 800 by 600 on a 1920 by 1080 screen at the
    // origin goes to 560, 240; one larger than the screen gets a negative offset.
    default: x = left + (screen.width - width) / 2, y = top + (screen.height - height) / 2; break;
  }
  return SkinRect{static_cast<int>(x), static_cast<int>(y), window.rect.width, window.rect.height};
}

SkinRect PlaceControl(const SkinControl& control) noexcept {
  SkinRect rect = control.rect;
  // Other alignments leave the position alone, and so does a record without a parent. The parent's
  // own x and y are not added, since the result is relative to its client area: a control 200 wide
  // in a window 500 wide goes to x 150.
  if (control.align == Align::Center && control.parent) {
    rect.x = (control.parent->rect.width - rect.width) / 2;
    rect.y = (control.parent->rect.height - rect.height) / 2;
  }
  return rect;
}

}  // namespace shell
