// The sidebar: characters, the open character's scenes, deletions.
#include <fmt/format.h>

#include "screens_fixture.h"

namespace fw {
namespace {

using SidebarTest = ScreensTest;

// Keeps the order in which the nodes are found, so comparing the result checks order and count
// along with the text.
std::vector<std::string> texts(ui::Headless& page, const char* selector) {
  std::vector<std::string> out;
  for (auto* n : page.find_all(selector)) out.push_back(n->text_content());
  return out;
}

// The first node under `n` (itself included) with this tag and title.
ui::HNode* titled(ui::HNode* n, std::string_view tag, std::string_view title) {
  // Tests the node itself, then searches its children depth first, and gives null when nothing
  // matches. Starting from one row limits a click to that row, where a page-wide selector would
  // take the first row's button.
  if (n->tag == tag && n->attr("title") && *n->attr("title") == title) return n;
  for (auto* c : n->children) {
    if (auto* found = titled(c, tag, title)) return found;
  }
  return nullptr;
}

// The row of the character called `name`.
ui::HNode* row_of(ui::Headless& page, std::string_view name) {
  // The whole text of the row has to equal the name. That works because the row's buttons carry
  // titles and icons but no text, also while it asks for confirmation.
  for (auto* r : page.find_all(".char-row")) {
    if (r->text_content() == name) return r;
  }
  return nullptr;
}

TEST_F(SidebarTest, ListsCharactersAndTheOpenCharactersScenesWithTheSelectionHighlighted) {
  install(testing::ConfigDoc());
  // Opened before any character is added, to see the empty list.
  auto& empty = open("/");
  EXPECT_EQ(empty.find(".char-list p")->text_content(), "No characters yet.");
  EXPECT_EQ(texts(empty, ".sidebar-actions button"), (std::vector<std::string>{"New character", "Settings"}));

  Character ada = add_character("Ada");
  // A name of nothing but spaces counts as empty, and the 300 letters below stand for a name far
  // wider than the sidebar.
  Character unnamed = add_character("  ");
  Character bo = add_character(std::string(300, 'W'));
  Scene first = add_scene(ada.id, "Harbour");
  Scene second = add_scene(ada.id, "<b>Rooftop</b>");
  // Just the first scene gets a picture, so one row must show a thumbnail and the other the icon.
  ASSERT_TRUE(backend_->db()->add_entry(first.id, std::nullopt, "", "", "p", picture(ada.id, "scene1.png")).ok());

  // An empty optional means that no row may be highlighted. The new-scene page selects its
  // character but no scene.
  struct Case {
    std::string path;
    std::optional<int64_t> selected_character;
    std::optional<int64_t> selected_scene;
  } cases[] = {
      {"/", {}, {}},
      {fmt::format("/character/{}", ada.id), ada.id, {}},
      {fmt::format("/character/{}/new-scene", ada.id), ada.id, {}},
      {fmt::format("/character/{}/scene/{}", ada.id, second.id), ada.id, second.id},
      {fmt::format("/character/{}", bo.id), bo.id, {}},
  };
  for (const auto& c : cases) {
    auto& page = open(c.path);
    SCOPED_TRACE(c.path);
    // In the store's order (newest first); every row is a button (Tab
    // reaches it); an empty name shows a placeholder.
    std::vector<std::string> names;
    // Read from the store instead of being written out, so the expectation follows the store's
    // order. The blank name is swapped for the placeholder that the row shows.
    for (const auto& ch : store_.characters.peek()) names.push_back(ch.name == "  " ? "Unnamed" : ch.name);
    EXPECT_EQ(texts(page, ".char-row .char-name"), names);
    EXPECT_EQ(page.find_all("button.char-row-main").size(), 3u);
    auto selected = page.find_all(".char-row.selected");
    // ASSERT, because the branches below index into this list.
    ASSERT_EQ(selected.size(), c.selected_character ? 1u : 0u);
    // An empty optional equals no id, so the home page falls through to the last branch.
    if (c.selected_character == ada.id) {
      EXPECT_EQ(selected[0]->text_content(), "Ada");
      // Scenes in id order, markup as text, the first beat as thumbnail, else the icon.
      EXPECT_EQ(texts(page, ".scene-row .scene-row-main span"),
                (std::vector<std::string>{"Harbour", "<b>Rooftop</b>"}));
      EXPECT_NE(page.find(".scene-row img.scene-thumb"), nullptr);
      // One icon for two scenes: Harbour has its picture.
      EXPECT_EQ(page.find_all(".scene-row-main svg").size(), 1u);
      EXPECT_EQ(text_of("button.scene-row.new"), "New scene");
      auto sel = page.find_all(".scene-row.selected");
      ASSERT_EQ(sel.size(), c.selected_scene ? 1u : 0u);
      if (c.selected_scene) {
        EXPECT_EQ(sel[0]->text_content(), "<b>Rooftop</b>");
      }
    } else if (c.selected_character) {
      // A character without scenes still offers the button for a new one.
      EXPECT_EQ(texts(page, ".scene-list button"), std::vector<std::string>{"New scene"});
    } else {
      EXPECT_EQ(page.find(".scene-list"), nullptr);
    }
  }
  (void)unnamed;

  // Opening a scene from its row hides the sidebar.
  auto& page = open(fmt::format("/character/{}", ada.id));
  // A click takes the first match, and with scenes in id order that is Harbour.
  page.click(".scene-row-main");
  EXPECT_EQ(page.location(), fmt::format("/character/{}/scene/{}", ada.id, first.id));
  EXPECT_FALSE(store_.sidebar_open.peek());
  EXPECT_EQ(page.find("aside.sidebar"), nullptr);
}

TEST_F(SidebarTest, CharacterDeletionAsksOnceMoreAndLeavesOnlyThePageOfTheDeleted) {
  install(testing::ConfigDoc());
  Character ada = add_character("Ada");
  Character bo = add_character("Bo");
  // The scene and the portrait give the deletion something to take along besides the character's
  // own row.
  add_scene(ada.id, "Harbour");
  picture(ada.id, "portrait.png");
  auto& page = open(fmt::format("/character/{}", ada.id));

  // The trash of one row puts only that row into confirmation; the cross undoes it.
  ASSERT_TRUE(page.click(titled(row_of(page, "Bo"), "button", "Delete character")));
  EXPECT_EQ(page.find_all("button[title=\"Confirm delete\"]").size(), 1u);
  EXPECT_NE(titled(row_of(page, "Bo"), "button", "Confirm delete"), nullptr);
  EXPECT_NE(titled(row_of(page, "Ada"), "button", "Delete character"), nullptr);
  // Had the click on the trash also counted as a click on the row, the page would now be Bo's.
  EXPECT_EQ(page.location(), fmt::format("/character/{}", ada.id)) << "the click did not reach the row";
  page.click("button[title=Cancel]");
  EXPECT_EQ(page.find_all("button[title=\"Delete character\"]").size(), 2u);

  // Deleting another character leaves the page as it is.
  page.click(titled(row_of(page, "Bo"), "button", "Delete character"));
  // The row is searched for again, because the first click swapped its trash for the confirm
  // button.
  page.click(titled(row_of(page, "Bo"), "button", "Confirm delete"));
  settle();
  EXPECT_EQ(texts(page, ".char-name"), std::vector<std::string>{"Ada"});
  EXPECT_EQ(page.location(), fmt::format("/character/{}", ada.id));
  // The arrow reaches through the query result to the optional inside, so this says that no such
  // row was found.
  EXPECT_FALSE(backend_->db()->get_character(bo.id)->has_value());

  // Deleting the open one returns to the welcome page; its rows go.
  page.click("button[title=\"Delete character\"]");
  // Ada's row is the last one left, so a plain selector is enough here.
  page.click("button[title=\"Confirm delete\"]");
  settle();
  EXPECT_EQ(page.location(), "/");
  EXPECT_EQ(text_of(".char-list p"), "No characters yet.");
  // The scene went with its character, though nothing deleted it by name.
  EXPECT_TRUE(backend_->db()->list_scenes(ada.id)->empty());
  EXPECT_TRUE(store_.characters.peek().empty());
}

TEST_F(SidebarTest, SceneDeletionFromTheOpenSceneReturnsToTheProfileAndEveryListDropsIt) {
  install(testing::ConfigDoc());
  Character ada = add_character("Ada");
  Scene harbour = add_scene(ada.id, "Harbour");
  Scene roof = add_scene(ada.id, "Rooftop");
  auto& page = open(fmt::format("/character/{}/scene/{}", ada.id, roof.id));
  ASSERT_EQ(page.find_all(".scene-row .scene-del").size(), 2u);
  // Both scenes have a trash button; the selected class picks the row of the open scene.
  page.click(".scene-row.selected button[title=\"Delete scene\"]");
  page.click("button[title=\"Confirm delete\"]");
  settle();
  EXPECT_EQ(page.location(), fmt::format("/character/{}", ada.id));
  EXPECT_EQ(texts(page, ".scene-row .scene-row-main span"), std::vector<std::string>{"Harbour"});
  // The sidebar and the profile each show a list of scenes, and neither may keep the deleted one.
  EXPECT_EQ(texts(page, ".scene-card span"), std::vector<std::string>{"Harbour"});
  EXPECT_FALSE(backend_->db()->get_scene(roof.id)->has_value());
  (void)harbour;
}

TEST_F(SidebarTest, AStoreThatCannotBeReadIsSaidSoNotShownAsEmpty) {
  install(testing::ConfigDoc());
  Character ada = add_character("Ada");
  add_scene(ada.id, "Harbour");
  // Renaming the table makes queries on scenes fail while the characters can still be read. The
  // page therefore opens as usual and the error shows in the scene list alone.
  ASSERT_TRUE(backend_->db()->exec("ALTER TABLE scenes RENAME TO scenes_elsewhere").ok());
  open(fmt::format("/character/{}/new-scene", ada.id));
  EXPECT_EQ(text_of(".scene-list .error"), "Couldn't read the scenes.");
  ASSERT_TRUE(store_.notice.peek());
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for the prefix. The database's own reason has to follow it.
  EXPECT_EQ(store_.notice.peek()->rfind("Couldn't read the scenes: ", 0), 0u) << *store_.notice.peek();
  EXPECT_NE(store_.notice.peek()->find("no such table: scenes"), std::string::npos) << *store_.notice.peek();
}

}  // namespace
}  // namespace fw
