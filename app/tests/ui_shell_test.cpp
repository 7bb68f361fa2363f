#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model_config.h"
#include "screens/app.h"
#include "ui/headless.h"

using namespace fw;
using ui::Headless;

namespace {

namespace fs = std::filesystem;

// Each test gets its own data directory and a fresh configuration registry.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("fw-shell-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    model_config::reload();
    backend_ = *Backend::create();
    store_ = make_store(*backend_);
  }
  void TearDown() override {
    backend_.reset();
    model_config::reload();
    fs::remove_all(dir_);
  }

  void install_config() {
    std::ifstream f(std::string(FABLEWICK_SOURCE_DIR) + "/configs/llama3.1-8b-sdxl.toml");
    std::stringstream ss;
    ss << f.rdbuf();
    ASSERT_TRUE(model_config::import_config(ss.str()).ok());
    bump(store_.config_revision);
  }

  // The shell with our own Backend and Store, as App provides them.
  std::unique_ptr<Headless> open(std::string path) {
    auto b = backend_;
    auto s = store_;
    return std::make_unique<Headless>(
        [b, s] {
          ui::provide_context(b);
          ui::provide_context(s);
          return ui::component(AppShell);
        },
        std::move(path));
  }

  fs::path dir_;
  BackendHandle backend_;
  Store store_;
};

TEST_F(Shell, FirstRunShowsTheHintEverywhereButSettingsUntilAConfigurationArrives) {
  for (const char* path : {"/", "/create", "/character/1", "/nowhere"}) {
    auto page = open(path);
    EXPECT_EQ(page->markup("main"),
              "<main class=\"main\"><div class=\"welcome\"><h2>No model configuration yet</h2>"
              "<p class=\"muted\">fablewick runs the chat and image models you provide. Import a configuration file "
              "and download its weights to begin.</p>"
              "<button class=\"btn btn-primary \" title=\"\">" +
                  page->markup("main button svg") + "Open Settings</button></div></main>")
        << path;
    EXPECT_NE(page->find("aside.sidebar"), nullptr) << "the sidebar stays usable";
  }
  auto page = open("/");
  page->click("main button");
  EXPECT_EQ(page->location(), "/settings");
  EXPECT_NE(page->find("main .settings"), nullptr);

  page->navigate("/");
  EXPECT_NE(page->find("main h2")->text_content(), "Welcome to fablewick");
  install_config();  // no reload: the revision re-counts the configurations
  EXPECT_EQ(page->find("main h2")->text_content(), "Welcome to fablewick");
  EXPECT_EQ(page->find("main p")->text_content(), "Create a character or pick one to start chatting.");
  // The first-time user is shown the next step.
  page->click("main button");
  EXPECT_EQ(page->location(), "/create");
}

TEST_F(Shell, PathsThatMatchNoRouteShowNotFoundWithALinkHome) {
  install_config();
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
  EXPECT_EQ(page->find("main p")->text_content(), "Scene not found.");
}

TEST_F(Shell, AnotherSceneBuildsAFreshStageWhileOtherRoutesKeepTheirPage) {
  install_config();
  auto page = open("/character/1/scene/9");
  uint32_t stage = page->find("main .welcome")->id;
  page->navigate("/character/2/scene/9");  // same scene: the stage stays
  EXPECT_EQ(page->find("main .welcome")->id, stage);
  page->navigate("/character/2/scene/10");  // another scene: built afresh
  EXPECT_NE(page->find("main .welcome")->id, stage);

  page->navigate("/character/1");
  uint32_t profile = page->find("main .welcome")->id;
  page->navigate("/character/2");  // no key: the profile page is updated in place
  EXPECT_EQ(page->find("main .welcome")->id, profile);
}

TEST_F(Shell, HidingTheSidebarCollapsesTheFrameAndShowsTheExpandButton) {
  install_config();
  auto page = open("/");
  EXPECT_EQ(*page->find("div.app")->attr("class"), "app");
  EXPECT_EQ(page->find("button.sidebar-expand"), nullptr);
  page->click("button[title=\"Hide characters\"]");
  EXPECT_EQ(*page->find("div")->attr("class"), "app sidebar-collapsed");
  EXPECT_EQ(page->find("aside.sidebar"), nullptr);
  EXPECT_EQ(page->markup("button.sidebar-expand"),
            "<button class=\"sidebar-expand\" title=\"Show characters\">"
            "<svg class=\"icon\" width=\"20\" height=\"20\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"1.7\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
            "<rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\"/><path d=\"M9 3v18\"/></svg></button>");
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
  store_.notice.set("Download failed: first");
  store_.notice.set("Download failed: <b>second</b>");
  EXPECT_EQ(page->find_all(".notice").size(), 1u);
  EXPECT_EQ(page->markup(".notice"),
            "<div class=\"notice\" role=\"status\"><span class=\"notice-text\">Download failed: &lt;b&gt;second&lt;/b&gt;"
            "</span><button class=\"btn btn-icon \" title=\"Dismiss\">" +
                page->markup(".notice svg") + "</button></div>");
  page->click("button[title=Dismiss]");
  EXPECT_EQ(page->find(".notice"), nullptr);
  EXPECT_EQ(store_.notice.peek(), std::nullopt);
  // The banner comes first in the frame.
  store_.notice.set("again");
  EXPECT_TRUE(page->find("div.app")->children.front()->has_class("notice"));
}

TEST_F(Shell, NamesWithMarkupStayText) {
  install_config();
  ASSERT_TRUE(backend_->db()->create_character("<img src=x onerror=alert(1)>", "core", "look", "x").ok());
  store_.characters.set(*backend_->db()->list_characters());
  auto page = open("/");
  EXPECT_EQ(page->find("img"), nullptr);
  EXPECT_NE(page->markup().find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(Shell, AppInstallsTheStylesheetThenTheRouter) {
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  Headless page([] { return ui::component(App); }, "/nowhere");
  auto* body_first = page.find("style");
  ASSERT_NE(body_first, nullptr);
  EXPECT_NE(body_first->text_content().find("--ground: #0B0B0D;"), std::string::npos);
  EXPECT_NE(page.find("div.app"), nullptr);
  EXPECT_NE(page.find("main .welcome"), nullptr);
}

TEST(Routes, ParseAndPrint) {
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
