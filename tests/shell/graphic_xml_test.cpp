// The skin records: the element rules (depth first, front insertion,
// transparent elements, where columns count), the attribute rules, the
// draw flags, picture paths, window and control placement, the records'
// locked state, the bounds a hostile file meets, and the environment's
// result codes.
#include "shell/graphic_xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/enviroment_xml.h"
#include "tests/shell/shell_test_helpers.h"
#include "tests/support/test_support.h"

namespace shell {
namespace {

using testing_helpers::WriteAll;

// The records of a skin given as text; pictures are named relative to
// "/skin".
struct Parsed {
  // The parse result is dereferenced without a check, so the text must be one for which ParseXml
  // returns a tree. No test creates "/skin"; it only serves as the start of the expected picture
  // paths.
  explicit Parsed(const std::string& text) { result = skin.Build(*ParseXml(text), "/skin"); }
  GraphicXML skin;
  int result = 0;
};

// Keeps the list's own order, front first, and repeats an id that occurs twice.
std::vector<int> Ids(const SkinWindow& window) {
  std::vector<int> ids;
  for (const auto& control : window.controls) ids.push_back(control->id);
  return ids;
}

// Reading a new window makes it the target for the controls that follow. Button 11 therefore lands
// in window 10, and everything from window 20 on lands in that one, also through the group and
// panel elements around it.
TEST(GraphicXML, ElementsAreReadDepthFirstAndPutInFront) {
  Parsed p(R"(<?xml version="1.0"?>
    <!-- a comment is not an element of the skin -->
    <skin>
      <text_ctrl id="1"/>
      <window id="10" name="First"><button_ctrl id="11"/></window>
      <group>
        <window id="20" name="Main"/>
        <panel><button_ctrl id="21"/><edit_ctrl id="22"/></panel>
        <list_ctrl id="23">
          <column title="a" index="1"/>
          <wrap><column title="b" index="0"/></wrap>
          <column title="c" index="1"/>
        </list_ctrl>
        <button_ctrl id="24"><column title="ignored"/></button_ctrl>
        <column title="outside any control"/>
        <combo_ctrl id="25"><column title="x"/><column title="y" index="1"/><column><column title="z"/></column></combo_ctrl>
        <tab_ctrl id="21"><column title="p0"/><column title="p1" index="1"/></tab_ctrl>
        <button_ctrl id="26"><text_ctrl id="27"/></button_ctrl>
      </group>
    </skin>)");
  ASSERT_EQ(p.result, 0);
  ASSERT_EQ(p.skin.windows().size(), 2u);
  // The last window of the file is the front one: the main window.
  SkinWindow& main = *p.skin.MainWindow();
  EXPECT_EQ(main.className, "Main");
  // Windows are put in front as well, so index 1 is the one that came first in the file.
  EXPECT_EQ(p.skin.windows()[1]->className, "First");
  EXPECT_EQ(Ids(*p.skin.windows()[1]), std::vector<int>{11});
  // Controls go in front, wherever they stand; the one before any window
  // is dropped.
  EXPECT_EQ(Ids(main), (std::vector<int>{27, 26, 21, 25, 24, 23, 22, 21}));
  for (const auto& control : main.controls) EXPECT_EQ(control->parent, &main);
  // Of two controls with one id the later one is found.
  ASSERT_NE(p.skin.FindControl(21), nullptr);
  // The tab control was read after the button of the same id, so it stands nearer the front.
  EXPECT_EQ(p.skin.FindControl(21)->kind, ControlKind::Tab);
  EXPECT_EQ(p.skin.FindControl(11), nullptr);  // not in the main window
  EXPECT_EQ(p.skin.FindControl(1), nullptr);

  // Columns: in front of their control's list, through transparent
  // elements, only under list, combo and tab controls.
  const SkinControl& list = *p.skin.FindControl(23);
  ASSERT_EQ(list.columns.size(), 3u);
  // Front insertion turns the file's a, b, c into c, b, a; b counts although it sits inside a wrap
  // element.
  EXPECT_EQ(list.columns[0].text, "c");
  EXPECT_EQ(list.columns[1].text, "b");
  EXPECT_EQ(list.columns[2].text, "a");
  std::vector<std::string> placed;
  for (const SkinColumn* column : list.PlacedColumns()) placed.push_back(column->text);
  // b has index 0 and comes first. c and a both have index 1 and keep their list order, so the
  // sort must be a stable one.
  EXPECT_EQ(placed, (std::vector<std::string>{"b", "c", "a"}));  // by index, ties in list order
  EXPECT_TRUE(p.skin.FindControl(24)->columns.empty());
  // A column inside a column is not one.
  const std::vector<SkinColumn>& items = p.skin.FindControl(25)->columns;
  ASSERT_EQ(items.size(), 3u);
  // The third column has no title and takes the default text "name". It still counts as a column,
  // while the "z" nested in it is dropped.
  EXPECT_EQ(items[0].text, "name");
  EXPECT_EQ(items[1].text, "y");
  EXPECT_EQ(items[2].text, "x");
  EXPECT_EQ(p.skin.FindControl(21)->columns.size(), 2u);
}

TEST(GraphicXML, SkinsWithoutAWindowAreRefused) {
  testing_support::TempDir dir;
  GraphicXML skin;
  EXPECT_EQ(skin.Load(dir.path()), kNoSkinWindow);  // no file
  // None of these yields a window: empty text, a control alone, an element whose name merely
  // starts with "window", and garbage after a byte order mark.
  for (const char* text : {"", "<skin><button_ctrl id='1'/></skin>", "<windows/>", "\xEF\xBB\xBF garbage <<>>"}) {
    WriteAll(dir.File(kSkinFileName), text);
    EXPECT_EQ(skin.Load(dir.path()), kNoSkinWindow) << text;
    EXPECT_EQ(skin.MainWindow(), nullptr);
    EXPECT_EQ(skin.FindControl(1), nullptr);
  }
  // The root element itself may be the window, and it needs no attributes. The same object loads
  // it after the refused files, so a failed load does not block a later one.
  WriteAll(dir.File(kSkinFileName), "<window/>");
  EXPECT_EQ(skin.Load(dir.path()), 0);
  EXPECT_EQ(skin.folder(), dir.path());
}

// A colour is written as RRGGBB but kept with red in the lowest byte: "0A0B0C" becomes 0x0C0B0A.
// Digits beyond the last six are dropped, so "12FF0000" is read as FF0000 and kept as 0x0000FF. A
// colour that cannot be read, such as "none", counts as no background.
TEST(GraphicXML, AttributesFollowTheirRules) {
  struct Case {
    const char* attributes;
    std::function<void(const SkinControl&)> check;
  };
  // The title rows capture this by reference, so it has to be declared before the table and live
  // as long as it does.
  auto text = [](const SkinControl& c) { return c.Text(); };
  const Case cases[] = {
      // "show": only the exact text "true" (or no attribute) shows it.
      {"", [](const SkinControl& c) { EXPECT_TRUE(c.Visible()); }},
      {"show='true'", [](const SkinControl& c) { EXPECT_TRUE(c.Visible()); }},
      {"show='True'", [](const SkinControl& c) { EXPECT_FALSE(c.Visible()); }},
      {"show='TRUE'", [](const SkinControl& c) { EXPECT_FALSE(c.Visible()); }},
      {"show='1'", [](const SkinControl& c) { EXPECT_FALSE(c.Visible()); }},
      {"show=''", [](const SkinControl& c) { EXPECT_FALSE(c.Visible()); }},
      // Colours are COLORREF (0x00BBGGRR); FFFFFF is no background.
      {"", [](const SkinControl& c) { EXPECT_EQ(c.BackColour(), kNoBackColour); }},
      {"back_color='FFFFFE'", [](const SkinControl& c) { EXPECT_EQ(c.BackColour(), 0xFEFFFFu); }},
      {"back_color='0x0000ff'", [](const SkinControl& c) { EXPECT_EQ(c.BackColour(), 0xFF0000u); }},
      {"back_color='12FF0000'", [](const SkinControl& c) { EXPECT_EQ(c.BackColour(), 0x0000FFu); }},
      {"back_color='none'", [](const SkinControl& c) { EXPECT_EQ(c.BackColour(), kNoBackColour); }},
      {"color='00FF00'", [](const SkinControl& c) { EXPECT_EQ(c.textColour, 0x00FF00u); }},
      {"color='0A0B0C'", [](const SkinControl& c) { EXPECT_EQ(c.textColour, 0x0C0B0Au); }},
      // Fonts: size 15 unless given; a face only when named.
      {"",
       [](const SkinControl& c) {
         EXPECT_EQ(c.fontSize, 15);
         EXPECT_EQ(c.fontFace, "");
       }},
      {"font='DejaVu Sans' font_size='22'",
       [](const SkinControl& c) {
         EXPECT_EQ(c.fontSize, 22);
         EXPECT_EQ(c.fontFace, "DejaVu Sans");
       }},
      {"font_size='0'", [](const SkinControl& c) { EXPECT_EQ(c.fontSize, 15); }},
      {"font_size='-18'", [](const SkinControl& c) { EXPECT_EQ(c.fontSize, 18); }},
      {"font_size='99999'", [](const SkinControl& c) { EXPECT_EQ(c.fontSize, kMaxFontSize); }},
      // Titles are language keys; without a table a key is its own text.
      {"", [&](const SkinControl& c) { EXPECT_EQ(text(c), kDefaultTitle); }},
      {"title='skin_missing_key'", [&](const SkinControl& c) { EXPECT_EQ(text(c), "skin_missing_key"); }},
      // Numbers read as "%d" does; sizes and positions are bounded.
      {"x='12px' y='-7' width='abc' height='30'",
       [](const SkinControl& c) {
         // Reading stops at the first character that is not part of the number: "12px" gives 12,
         // and "abc" has no digits and gives 0.
         EXPECT_EQ(c.rect, (SkinRect{12, -7, 0, 30}));
       }},
      {"x='-99999999' y='99999999' width='-5' height='99999999'",
       [](const SkinControl& c) {
         // Positions are held to the same limit in both directions, while a size has 0 as its
         // lower bound, so a width of -5 becomes 0.
         EXPECT_EQ(c.rect, (SkinRect{-kMaxSkinCoordinate, kMaxSkinCoordinate, 0, kMaxSkinExtent}));
       }},
      {"",
       [](const SkinControl& c) {
         // Without the attribute the tab index is -1, unlike index and id, which start at 0.
         EXPECT_EQ(c.tabIndex, -1);
         EXPECT_EQ(c.index, 0);
         EXPECT_EQ(c.id, 0);
       }},
      {"tab_index='1' index='3' id='100'",
       [](const SkinControl& c) {
         EXPECT_EQ(c.tabIndex, 1);
         EXPECT_EQ(c.index, 3);
         EXPECT_EQ(c.id, 100);
       }},
      {"", [](const SkinControl& c) { EXPECT_EQ(c.className, "Default Name"); }},
  };
  for (const Case& c : cases) {
    // Each row runs on two kinds of control, since the attribute rules are meant to be the same
    // for both. The window in front of the control is needed, as a control before any window is
    // dropped.
    for (const char* element : {"text_ctrl", "button_ctrl"}) {
      Parsed p(std::string("<window/><") + element + " " + c.attributes + "/>");
      // Must stop the test on failure: front() on an empty list is undefined.
      ASSERT_EQ(p.skin.MainWindow()->controls.size(), 1u);
      SCOPED_TRACE(std::string(element) + " " + c.attributes);
      c.check(*p.skin.MainWindow()->controls.front());
    }
  }

  // The names are compared with their case, so "Center" is no alignment; an empty value gives none
  // either.
  const std::pair<const char*, Align> aligns[] = {
      {"center", Align::Center},
      {"left", Align::Left},
      {"right", Align::Right},
      {"left_bottom", Align::LeftBottom},
      {"right_bottom", Align::RightBottom},
      {"left_top", Align::LeftTop},
      {"right_top", Align::RightTop},
      {"Center", Align::None},
      {"", Align::None},
  };
  for (const auto& [value, align] : aligns) {
    Parsed p(std::string("<window align='") + value + "'/>");
    EXPECT_EQ(p.skin.MainWindow()->align, align) << value;
  }
  Parsed noAlign("<window tray='true'/><window tray='True'/>");
  EXPECT_EQ(noAlign.skin.MainWindow()->align, Align::None);
  // The main window is the second one in the file, with "True"; only the exact text "true" sets
  // the flag, as the window at index 1 shows.
  EXPECT_FALSE(noAlign.skin.MainWindow()->tray);
  EXPECT_TRUE(noAlign.skin.windows()[1]->tray);

  // Column alignment: left, right, centred for other texts, none when absent.
  Parsed columns(
      "<window/><list_ctrl><column align='left'/><column align='right'/><column align='middle'/>"
      "<column width='40' index='2'/></list_ctrl>");
  const std::vector<SkinColumn>& list = columns.skin.MainWindow()->controls.front()->columns;
  ASSERT_EQ(list.size(), 4u);
  // The list runs against the file's order, so index 3 is the first column written and index 0 the
  // last.
  EXPECT_EQ(list[3].align, Align::Left);
  EXPECT_EQ(list[2].align, Align::Right);
  EXPECT_EQ(list[1].align, Align::Center);
  EXPECT_EQ(list[0].align, Align::None);
  // The column without align and title: no alignment and the default text, yet its width and index
  // are read as given.
  EXPECT_EQ(list[0].text, "name");
  EXPECT_EQ(list[0].width, 40);
  EXPECT_EQ(list[0].index, 2);
}

TEST(GraphicXML, DrawFlagsAndTheDrawListFollowTheFile) {
  Parsed p(R"(<window id="1" background="back.png"/>
    <text_ctrl id="2" title="lamp" back_color="C8C8C8"/>
    <text_ctrl id="3"/>
    <text_ctrl id="4" back_color="FFFFFF"/>
    <text_ctrl id="5" title="label"/>
    <button_ctrl id="6" title="b" back_color="0000FF"/>
    <text_ctrl id="7" background="../outside.png"/>
    <button_ctrl id="8" background="skin/button.png"/>
    <text_ctrl id="9" title="Default Title"/>)");
  const struct {
    int id;
    unsigned flags;
  } expected[] = {{2, kDrawText | kDrawFill}, {3, 0}, {4, 0}, {5, kDrawText}, {6, 0}, {7, 0},
                  {8, kDrawPicture},          {9, 0}};
  // A text control gets a flag for its title and one for its colour, so 2 has both. FFFFFF means
  // no background, which leaves 4 with none. The button's title and colour give no flags, only its
  // picture does. A title equal to the default text counts as no title, hence 0 for 9.
  for (const auto& e : expected) EXPECT_EQ(p.skin.FindControl(e.id)->drawFlags, e.flags) << e.id;
  EXPECT_EQ(p.skin.MainWindow()->drawFlags, kDrawPicture);
  EXPECT_EQ(p.skin.MainWindow()->picture, "/skin/back.png");
  EXPECT_EQ(p.skin.FindControl(8)->picture, "/skin/skin/button.png");
  // The path leads out of the skin folder, so the picture is dropped and its flag with it.
  EXPECT_EQ(p.skin.FindControl(7)->picture, "");

  std::vector<int> order;
  for (const SkinControl* record : p.skin.drawList()) order.push_back(record->id);
  // Drawing goes in file order, the reverse of the control list, so that what stands later in the
  // file is painted over what came before. The window itself leads the list, and records without
  // flags are left out.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 5, 8}));
}

TEST(GraphicXML, RecordStateChangesReportWhetherTheyChangedAnything) {
  Parsed p("<window/><text_ctrl id='1' back_color='C8C8C8'/><text_ctrl id='2' title='t'/><check_ctrl id='3'/>");
  SkinControl& lamp = *p.skin.FindControl(1);
  EXPECT_TRUE(lamp.SetBackColour(0x0ADC0A));
  // The same colour a second time changes nothing, so the call reports false.
  EXPECT_FALSE(lamp.SetBackColour(0x0ADC0A));
  EXPECT_EQ(lamp.BackColour(), 0x0ADC0Au);
  // Only records drawn with a fill take a colour.
  SkinControl& label = *p.skin.FindControl(2);
  // Refused because this record has a title but no back colour in the skin and so no fill flag;
  // the stored colour must stay as it was.
  EXPECT_FALSE(label.SetBackColour(0x0ADC0A));
  EXPECT_EQ(label.BackColour(), kNoBackColour);
  EXPECT_TRUE(label.SetText("new"));
  EXPECT_FALSE(label.SetText("new"));
  EXPECT_EQ(label.Text(), "new");
  SkinControl& box = *p.skin.FindControl(3);
  // Any value other than 0 should be stored as 1. After the 7 the state is already 1, so setting 1
  // reports no change.
  EXPECT_TRUE(box.SetCheck(7));
  EXPECT_EQ(box.Check(), 1);
  EXPECT_FALSE(box.SetCheck(1));
  EXPECT_TRUE(box.SetVisible(false));
  EXPECT_FALSE(box.SetVisible(false));
  EXPECT_TRUE(box.SetEnabled(false));
  // The snapshot has to show the state after the setter, not the one read from the skin.
  EXPECT_EQ(box.Snapshot().enabled, false);
}

TEST(GraphicXML, PicturesComeFromTheSkinFolderOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a.png", "/f/a.png"},          {"sub/a.png", "/f/sub/a.png"},
      {"..a.png", "/f/..a.png"},      {"", std::nullopt},
      {"/etc/a.png", std::nullopt},   {"../a.png", std::nullopt},
      {"sub/../a.png", std::nullopt}, {"sub/..", std::nullopt},
  };
  // Refused are empty names, absolute paths and any path with ".." as a whole element, even
  // "sub/../a.png", which would end up inside the folder again. "..a.png" passes, because the dots
  // are only part of a file name.
  for (const auto& [name, path] : cases) EXPECT_EQ(SkinPicturePath("/f", name), path) << name;
}

TEST(GraphicXML, WindowsArePlacedAgainstTheUsableAreaAndControlsInTheirWindow) {
  // The area's bottom edge lies at 30 + 708 = 738 and its right edge at 1366. A window of 800 by
  // 500 thus gets y = 738 - 500 = 238 at the bottom and x = 1366 - 800 = 566 at the right.
  // Centred, it gets x = 566 / 2 = 283 and y = 30 + (708 - 500) / 2 = 134.
  const SkinRect screen{0, 30, 1366, 708};  // a panel takes the top 30 pixels
  const struct {
    const char* align;
    SkinRect placed;
  } cases[] = {
      {"", {0, 30, 800, 500}},
      {"left_top", {0, 30, 800, 500}},
      {"left_bottom", {0, 238, 800, 500}},  // its bottom edge on the area's bottom
      {"right_bottom", {566, 238, 800, 500}},
      {"right_top", {566, 30, 800, 500}},
      {"center", {283, 134, 800, 500}},
      {"left", {283, 134, 800, 500}},
  };
  for (const auto& c : cases) {
    Parsed p(std::string("<window width='800' height='500' align='") + c.align + "'/>");
    // "left" centres a window just as "center" does, whereas no alignment puts it in the top left
    // corner of the area.
    EXPECT_EQ(PlaceWindow(*p.skin.MainWindow(), screen), c.placed) << c.align;
  }

  Parsed p(
      "<window width='800' height='500'/><button_ctrl id='1' x='5' y='6' width='100' height='20' align='center'/>"
      "<button_ctrl id='2' x='5' y='6' width='100' height='20' align='left'/>");
  // A centred control ignores its own x and y: (800 - 100) / 2 = 350 and (500 - 20) / 2 = 240.
  // With "left" the position from the skin stands.
  EXPECT_EQ(PlaceControl(*p.skin.FindControl(1)), (SkinRect{350, 240, 100, 20}));
  EXPECT_EQ(PlaceControl(*p.skin.FindControl(2)), (SkinRect{5, 6, 100, 20}));
}

TEST(GraphicXML, AHugeNestedSkinIsBounded) {
  // 10 MB of nested controls and columns: read in bounded time and memory,
  // with the counts held to their limits.
  std::string text = "<window width='10' height='10'>";
  // The list control is never closed, so each copy nests inside the one before. At 27 characters a
  // copy, 10 MB gives about 388,000 levels, which would exhaust the stack of a reader that calls
  // itself for each level without a limit.
  const std::string element = "<list_ctrl id='1'><column/>";
  while (text.size() < 10 * 1024 * 1024) text += element;
  // More windows, after the controls and still inside the open elements, to test the limit on
  // windows too.
  for (int i = 0; i < 20; ++i) text += "<window/>";
  testing_support::TempDir dir;
  WriteAll(dir.File(kSkinFileName), text);
  GraphicXML skin;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(skin.Load(dir.path()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_LE(skin.windows().size(), kMaxSkinWindows);
  std::size_t controls = 0;
  for (const auto& window : skin.windows()) {
    controls += window->controls.size();
    for (const auto& control : window->controls) EXPECT_LE(control->columns.size(), kMaxSkinColumns);
  }
  // Equal, not just at most: the file offers more controls than the limit, so reading must go on
  // until it is full and then stop adding.
  EXPECT_EQ(controls, kMaxSkinControls);
}

TEST(EnviromentXML, BuildsTheLanguageTableAndTheSkin) {
  testing_support::TempDir dir;
  EnviromentXML environment;
  // The language comes before the skin: without any language file the call ends with -1, not with
  // the skin's own error code.
  EXPECT_EQ(environment.BuildEnvironment("de", dir.path(), true), -1);  // no language file at all
  EXPECT_FALSE(environment.HasLanguage());

  WriteAll(dir.File("language_en.xml"), "<l><skin_label>Name</skin_label></l>");
  // The English file is enough for "de", so the language step succeeds and the missing skin now
  // decides the result.
  EXPECT_EQ(environment.BuildEnvironment("de", dir.path(), true), kNoSkinWindow);
  EXPECT_EQ(environment.BuildEnvironment("de", dir.path(), false), 0);  // no windows wanted
  // The code stays the one asked for, although the texts come from the English file.
  EXPECT_EQ(environment.code(), "de");
  EXPECT_EQ(environment.skin().MainWindow(), nullptr);

  WriteAll(dir.File(kSkinFileName), "<window/><text_ctrl id='5' title='skin_label'/>");
  // A code that is not a plain language name must not become part of a file path; it is replaced
  // by "en".
  EXPECT_EQ(environment.BuildEnvironment("../x", dir.path(), true), 0);
  EXPECT_EQ(environment.code(), "en");
  EXPECT_EQ(environment.folder(), dir.path());
  ASSERT_NE(environment.skin().FindControl(5), nullptr);
  // The title attribute held the key "skin_label", which was looked up in the table built by the
  // same call.
  EXPECT_EQ(environment.skin().FindControl(5)->Text(), "Name");  // the title's text

  environment.ReleaseEnvironment();
  EXPECT_EQ(environment.skin().MainWindow(), nullptr);
  // Lookup is a free function, so the table it reads is not confined to this object. After the
  // release a key is its own text again, which the title rows of the attribute test rely on.
  EXPECT_STREQ(Lookup("skin_label"), "skin_label");
}

}  // namespace
}  // namespace shell
