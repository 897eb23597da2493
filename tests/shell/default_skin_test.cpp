// The skin shipped in resources/: every control the program needs, of the
// kind it needs, in a main window that fits a 1366 x 768 screen; every
// picture it names is there, and every title it names has a text in every
// language file.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shell/graphic_xml.h"
#include "shell/language_xml.h"

namespace shell {
namespace {

const std::string kResources = std::string(ZMS_SOURCE_DIR) + "/resources";

// Every "title" attribute of the file, as written (language keys).
std::set<std::string> TitleKeys() {
  std::set<std::string> keys;
  std::unique_ptr<XmlDocument> document = ReadXmlFile(kResources + "/" + kSkinFileName);
  if (!document) return keys;
  std::vector<const XmlNode*> pending{&document->root()};
  while (!pending.empty()) {
    const XmlNode* node = pending.back();
    pending.pop_back();
    if (const XmlAttribute* title = FindAttribute(*node, "title")) keys.insert(title->value);
    for (const XmlNode* child : node->children) pending.push_back(child);
  }
  return keys;
}

TEST(DefaultSkin, HasEveryControlOfItsKindInAWindowThatFitsTheScreen) {
  GraphicXML skin;
  ASSERT_EQ(skin.Load(kResources), 0);
  const SkinWindow& main = *skin.MainWindow();
  EXPECT_TRUE(main.tray);
  // A 1366 x 768 screen less a panel.
  EXPECT_LE(main.rect.width, 1366);
  EXPECT_LE(main.rect.height, 768 - 40);

  const struct {
    std::vector<int> ids;
    ControlKind kind;
    unsigned flags;  // draw flags it needs
  } needs[] = {
      {{control::kStatusLamp}, ControlKind::Text, kDrawFill},
      {{control::kStatusText, control::kScanText, control::kVersion}, ControlKind::Text, kDrawText},
      {{control::kServerName, control::kServerPort}, ControlKind::Edit, 0},
      {{control::kRestart, control::kRebuild, control::kAddFolder, control::kRemoveFolders, control::kClearLibrary,
        control::kStopScan, control::kCheckUpdate, control::kHelp},
       ControlKind::Button,
       0},
      {{control::kStartProgram, control::kStartLibraryRebuild, control::kStartUpdateCheck}, ControlKind::CheckBox, 0},
      {{control::kFolderList}, ControlKind::List, 0},
      {{control::kSortKey}, ControlKind::Combo, 0},
  };
  for (const auto& need : needs) {
    for (int id : need.ids) {
      const SkinControl* control = skin.FindControl(id);
      ASSERT_NE(control, nullptr) << id;
      EXPECT_EQ(control->kind, need.kind) << id;
      EXPECT_EQ(control->drawFlags & need.flags, need.flags) << id;
    }
  }
  for (int id : kRequiredControls) EXPECT_NE(skin.FindControl(id), nullptr) << id;
  EXPECT_EQ(skin.FindControl(control::kFolderList)->columns.size(), 4u);
  EXPECT_EQ(skin.FindControl(control::kSortKey)->columns.size(), 2u);
  // The stop button appears only while a job runs.
  EXPECT_FALSE(skin.FindControl(control::kStopScan)->Visible());

  for (const auto& control : main.controls) {
    const SkinRect r = PlaceControl(*control);
    EXPECT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= main.rect.width && r.y + r.height <= main.rect.height)
        << "control " << control->id << " at " << r.x << "," << r.y;
    // Controls of a page other than the first start hidden.
    if (control->tabIndex > 0) {
      EXPECT_FALSE(control->Visible()) << control->id;
    }
  }
}

TEST(DefaultSkin, ItsPicturesAreThere) {
  GraphicXML skin;
  ASSERT_EQ(skin.Load(kResources), 0);
  std::vector<std::string> pictures;
  for (const auto& window : skin.windows()) {
    pictures.push_back(window->picture);
    for (const auto& control : window->controls) {
      pictures.push_back(control->picture);
      for (const SkinColumn& column : control->columns) pictures.push_back(column.picture);
    }
  }
  int named = 0;
  for (const std::string& picture : pictures) {
    if (picture.empty()) continue;
    ++named;
    EXPECT_TRUE(std::filesystem::is_regular_file(picture)) << picture;
  }
  EXPECT_GE(named, 3);
}

TEST(DefaultSkin, EveryTitleHasATextInEveryLanguage) {
  const std::set<std::string> keys = TitleKeys();
  ASSERT_GT(keys.size(), 20u);
  int languages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kResources)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("language_", 0) != 0 || entry.path().extension() != ".xml") continue;
    const std::string code = name.substr(9, name.size() - 9 - 4);
    LanguageXML table;
    ASSERT_EQ(table.LoadLanguage(kResources, code), 0) << name;
    ++languages;
    for (const std::string& key : keys) EXPECT_STRNE(table.Lookup(key.c_str()), key.c_str()) << name << ": " << key;
  }
  EXPECT_GE(languages, 2);
}

}  // namespace
}  // namespace shell
