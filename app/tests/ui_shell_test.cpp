/*
 * Drives the application shell on the headless renderer and checks the markup, location and store
 * state that result, with a table test of route parsing and printing at the end. The fixture
 * points the data directory at a folder of its own, then builds one backend and one store. Its
 * open() hands those same two to the page as contexts, so a test can change the database or set a
 * store signal and watch the page react. Pages opened within one test share that store, so a state
 * such as the notice or the hidden sidebar outlives a single page.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model_config.h"
#include "screens/app.h"
#include "screens/components/components.h"
#include "ui/headless.h"

using namespace fw;
using ui::Headless;

namespace {

namespace fs = std::filesystem;

// Each test gets its own data directory and a fresh configuration registry.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps tests within a run apart. A
    // process id can come round again, so the folder is emptied before use.
    dir_ = fs::temp_directory_path() /
           fmt::format("fw-shell-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before the registry is reloaded and the backend is created, since both are meant to work
    // from this test's folder.
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    model_config::reload();
    backend_ = *Backend::create();
    store_ = make_store(*backend_);
  }
  void TearDown() override {
    // The fixture lets go of its backend before the folder that holds its data is removed.
    backend_.reset();
    model_config::reload();
    fs::remove_all(dir_);
  }

  // Imports the configuration as text, the way a user's file arrives. The ASSERT leaves just this
  // helper when it fails; the calling test carries on with its failure recorded.
  void install_config() {
    std::ifstream f(std::string(TEST_SOURCE_DIR) + "/configs/llama3.1-8b-sdxl.toml");
    std::stringstream ss;
    ss << f.rdbuf();
    ASSERT_TRUE(model_config::import_config(ss.str()).ok());
    // The registry is not a signal, so an open page learns of the import through this revision.
    bump(store_.config_revision);
  }

  // The shell with our own Backend and Store, as App provides them, once it has loaded.
  std::unique_ptr<Headless> open(std::string path) {
    // The lambda keeps copies because the page outlives this call. A copied store still shares its
    // signals with store_, which is why later changes to store_ reach the page.
    auto b = backend_;
    auto s = store_;
    auto page = std::make_unique<Headless>(
        [b, s] {
          // Both contexts have to be in place before the shell component is built below them.
          ui::provide_context(b);
          ui::provide_context(s);
          return ui::component(AppShell);
        },
        std::move(path));
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(page->run_until_settled());
    return page;
  }

  fs::path dir_;
  BackendHandle backend_;
  Store store_;
};

TEST_F(Shell, FirstRunShowsTheHintEverywhereButSettingsUntilAConfigurationArrives) {
  // The configuration check outranks routing: a character that does not exist and a path without a
  // route give the same hint as the home page.
  for (const char* path : {"/", "/create", "/character/1", "/nowhere"}) {
    auto page = open(path);
    // The icon is spliced in from the page itself, so the comparison pins all the markup except
    // the drawing.
    EXPECT_EQ(page->markup("main"),
              "<main class=\"main\"><div class=\"welcome\"><h2>No model configuration yet</h2>"
              "<p class=\"muted\">fablewick runs the chat and image models you provide. Import a configuration file "
              "and download its weights to begin.</p>"
              "<button class=\"btn btn-primary\" title=\"\">" +
                  page->markup("main button svg") + "Open Settings</button></div></main>")
        << path;
    EXPECT_NE(page->find("aside.sidebar"), nullptr) << "the sidebar stays usable";
  }
  auto page = open("/");
  page->click("main button");
  EXPECT_EQ(page->location(), "/settings");
  EXPECT_NE(page->find("main .settings"), nullptr);

  page->navigate("/");
  // Makes sure the heading differs beforehand, so that the equality after the import proves a
  // change.
  EXPECT_NE(page->find("main h2")->text_content(), "Welcome to fablewick");
  install_config();  // no reload: the revision re-counts the configurations
  ASSERT_TRUE(page->run_until_settled());
  EXPECT_EQ(page->find("main h2")->text_content(), "Welcome to fablewick");
  EXPECT_EQ(page->find("main p")->text_content(), "Create a character or pick one to start chatting.");
  // The first-time user is shown the next step.
  page->click("main button");
  EXPECT_EQ(page->location(), "/create");
}

TEST_F(Shell, PathsThatMatchNoRouteShowNotFoundWithALinkHome) {
  install_config();
  // The first id is not a number, the next two paths have no route, and the last id has twenty
  // digits, more than a 64-bit integer can hold.
  for (const char* path : {"/character/abc", "/character/3/edit", "/nowhere", "/character/99999999999999999999"}) {
    auto page = open(path);
    EXPECT_EQ(page->markup("main"),
              "<main class=\"main\"><div class=\"welcome\"><h2>Not found</h2><a href=\"/\">Go home</a></div></main>")
        << path;
    page->click("main a");
    EXPECT_EQ(page->location(), "/");
    EXPECT_EQ(page->find("main h2")->text_content(), "Welcome to fablewick");
  }
  // The stage whatever the character id in the path.
  auto page = open("/character/5/scene/9");
  // This path does match a route, so the stage is built and itself reports that the empty database
  // has no such scene.
  ASSERT_TRUE(page->run_until_settled());
  EXPECT_EQ(page->find("main p")->text_content(), "Scene not found.");
}

TEST_F(Shell, AnotherSceneBuildsAFreshStageWhileOtherRoutesKeepTheirPage) {
  install_config();
  auto db = backend_->db();
  int64_t a = db->create_character("Ada", "core", "look", "x")->id;
  int64_t b = db->create_character("Bo", "core", "look", "x")->id;
  int64_t s1 = db->create_scene(a, "One", "")->id;
  int64_t s2 = db->create_scene(a, "Two", "")->id;
  // Two messages give a turn to step back to. The entry without a message id is the opening
  // backdrop, so the scene counts as painted already.
  for (int64_t s : {s1, s2}) {
    (void)db->add_message(s, Role::User, "hi");
    (void)db->add_message(s, Role::Assistant, "hello");
    (void)db->add_entry(s, std::nullopt, "", "", "p", "/nowhere.png");
  }
  auto at = [&](std::string path) {
    auto page = open(std::move(path));
    EXPECT_TRUE(page->run_until_settled());
    return page;
  };
  auto page = at(fmt::format("/character/{}/scene/{}", a, s1));
  // Node ids tell reuse from rebuilding: the same id means that the node was kept, another id that
  // a new one was made.
  uint32_t stage = page->find("main .vn-stage")->id;
  // The draft and the turn stepped back to live in the stage itself and would be lost if it were
  // rebuilt.
  page->input("input.msg-input", "half a thought");
  page->click("button[title=\"Previous turn\"]");
  EXPECT_EQ(page->find(".vn-nav-count")->text_content(), "1 / 2");

  // The scene belongs to the other character, which shows that the stage is tied to the scene id
  // and not to the whole path.
  page->navigate(fmt::format("/character/{}/scene/{}", b, s1));  // same scene: the stage stays
  ASSERT_TRUE(page->run_until_settled());
  EXPECT_EQ(page->find("main .vn-stage")->id, stage);
  EXPECT_EQ(*page->find("input.msg-input")->attr("value"), "half a thought");

  page->navigate(fmt::format("/character/{}/scene/{}", a, s2));  // another scene: built afresh
  ASSERT_TRUE(page->run_until_settled());
  EXPECT_NE(page->find("main .vn-stage")->id, stage);
  EXPECT_EQ(*page->find("input.msg-input")->attr("value"), "");
  // A fresh stage opens on the last turn, so 2 / 2 together with the empty field shows that no
  // state was carried over.
  EXPECT_EQ(page->find(".vn-nav-count")->text_content(), "2 / 2");

  page->navigate(fmt::format("/character/{}", a));
  ASSERT_TRUE(page->run_until_settled());
  uint32_t profile = page->find("main .profile-page")->id;
  page->navigate(fmt::format("/character/{}", b));  // no key: the profile page is updated in place
  ASSERT_TRUE(page->run_until_settled());
  EXPECT_EQ(page->find("main .profile-page")->id, profile);
  EXPECT_EQ(page->find(".profile-meta h2")->text_content(), "Bo");
}

TEST_F(Shell, HidingTheSidebarCollapsesTheFrameAndShowsTheExpandButton) {
  install_config();
  auto page = open("/");
  EXPECT_EQ(*page->find("div.app")->attr("class"), "app");
  EXPECT_EQ(page->find("button.sidebar-expand"), nullptr);
  page->click("button[title=\"Hide characters\"]");
  EXPECT_EQ(*page->find("div")->attr("class"), "app sidebar-collapsed");
  EXPECT_EQ(page->find("aside.sidebar"), nullptr);
  // The expected icon is rendered alone on a second headless page.
  EXPECT_EQ(page->markup("button.sidebar-expand"),
            "<button class=\"sidebar-expand\" title=\"Show characters\">" +
                ui::Headless([] { return icon(IconName::PanelLeft, 20); }).markup() + "</button>");
  page->click("button.sidebar-expand");
  EXPECT_EQ(*page->find("div")->attr("class"), "app");
  EXPECT_NE(page->find("aside.sidebar"), nullptr);
  EXPECT_EQ(page->find("button.sidebar-expand"), nullptr);
  EXPECT_TRUE(store_.sidebar_open.peek());
}

TEST_F(Shell, TheLaterNoticeReplacesTheEarlierAndDismissRemovesIt) {
  install_config();
  auto page = open("/");
  EXPECT_EQ(page->find(".notice"), nullptr);
  // Both are set with no step of the page between them. The signal holds one value, so the first
  // message is gone and not queued.
  store_.notice.set("Download failed: first");
  store_.notice.set("Download failed: <b>second</b>");
  EXPECT_EQ(page->find_all(".notice").size(), 1u);
  EXPECT_EQ(page->markup(".notice"),
            "<div class=\"notice\" role=\"status\"><span class=\"notice-text\">Download failed: &lt;b&gt;second&lt;/b&gt;"
            "</span><button class=\"btn btn-icon\" title=\"Dismiss\">" +
                page->markup(".notice svg") + "</button></div>");
  page->click("button[title=Dismiss]");
  EXPECT_EQ(page->find(".notice"), nullptr);
  // Dismissing clears the signal itself, not just the banner.
  EXPECT_EQ(store_.notice.peek(), std::nullopt);
  // The banner comes first in the frame.
  store_.notice.set("again");
  EXPECT_TRUE(page->find("div.app")->children.front()->has_class("notice"));
}

TEST_F(Shell, NamesWithMarkupStayText) {
  install_config();
  ASSERT_TRUE(backend_->db()->create_character("<img src=x onerror=alert(1)>", "core", "look", "x").ok());
  // The character was written straight to the database, past the store, so the list signal has to
  // be filled by hand.
  store_.characters.set(*backend_->db()->list_characters());
  auto page = open("/");
  // Two halves of one check: no element came of the name, and the name is there as escaped text.
  EXPECT_EQ(page->find("img"), nullptr);
  EXPECT_NE(page->markup().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(Shell, AppInstallsTheStylesheetThenTheRouter) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  // App provides its own backend and store, so it finds the test's folder through the environment.
  // With no configuration installed, even this unknown path ends at the welcome hint.
  Headless page([] { return ui::component(App); }, "/nowhere");
  page.run_until([&] { return page.find("main .welcome") != nullptr; });
  auto* body_first = page.find("style");
  ASSERT_NE(body_first, nullptr);
  EXPECT_NE(body_first->text_content().find("--ground: #0B0B0D;"), std::string::npos);
  EXPECT_NE(page.find("div.app"), nullptr);
  EXPECT_NE(page.find("main .welcome"), nullptr);
}

TEST(Routes, ParseAndPrint) {
  // Printed text equals the input except for "/character/", whose empty last segment is dropped.
  // Ids may be negative and reach up to INT64_MAX, and "1x" fails because the whole segment must
  // be a number. Segments that match no route are kept decoded, "a%20b" as "a b", and encoded
  // again when printed.
  struct Case {
    const char* path;
    Route route;
    const char* printed;
  } cases[] = {
      {"/", route::Home{}, "/"},
      {"/create", route::Create{}, "/create"},
      {"/settings", route::Settings{}, "/settings"},
      {"/character/7", route::Profile{7}, "/character/7"},
      {"/character/-3", route::Profile{-3}, "/character/-3"},
      {"/character/7/new-scene", route::NewScene{7}, "/character/7/new-scene"},
      {"/character/5/scene/9", route::Chat{5, 9}, "/character/5/scene/9"},
      {"/character/9223372036854775807", route::Profile{INT64_MAX}, "/character/9223372036854775807"},
      {"/character/abc", route::PageNotFound{{"character", "abc"}}, "/character/abc"},
      {"/character/3/edit", route::PageNotFound{{"character", "3", "edit"}}, "/character/3/edit"},
      {"/character/1x", route::PageNotFound{{"character", "1x"}}, "/character/1x"},
      {"/character/", route::PageNotFound{{"character"}}, "/character"},
      {"/create/more", route::PageNotFound{{"create", "more"}}, "/create/more"},
      {"/a%20b/%3Cx%3E", route::PageNotFound{{"a b", "<x>"}}, "/a%20b/%3Cx%3E"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parse_route(c.path), c.route) << c.path;
    EXPECT_EQ(print_route(c.route), c.printed) << c.path;
  }
}

}  // namespace
