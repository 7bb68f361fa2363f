// The settings screen: configurations with their downloads, import through
// the file dialog, the catalogue, removal and "Delete all data".
#include <fmt/format.h>
#include <sys/stat.h>

#include "screens/settings/settings.h"
#include "screens_fixture.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Adds two helpers to the screen fixture: one reads the installed configurations off the page, the
// other makes files for the dialog to answer with. Tests steer the screen through the fixture's
// shared store, dialog answer and catalogue routes, then read the result from the page, the store
// or the configuration registry.
class SettingsTest : public ScreensTest {
 protected:
  // The installed configurations (the catalogue's rows excluded).
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto* n : page_->find_all(".model-list .model-name")) {
      bool catalogue = false;
      // Catalogue rows can match the same selector, so each name's ancestors are climbed to the
      // root to see whether it sits inside the catalogue section.
      for (auto* up = n->parent; up; up = up->parent) catalogue = catalogue || up->has_class("public-configs");
      if (!catalogue) out.push_back(n->text_content());
    }
    return out;
  }
  std::string file(const std::string& name, const std::string& text) {
    // Writing the file here does not install it; a test still has to import it through the dialog.
    fs::path p = home_.dir.path() / name;
    testing::write_file(p, text);
    return p.string();
  }
};

TEST_F(SettingsTest, RowsShowWhatEachConfigurationNeedsAndTheRunningDownload) {
  auto& empty = open("/settings");
  // Text content joins the heading and the paragraph with nothing between them, hence no space
  // after "yet."
  EXPECT_EQ(empty.find(".settings-empty")->text_content(),
            "No configurations yet.Import a \u201c.toml\u201d configuration file to add a chat + image model, then "
            "choose it when creating a character.");

  // Values are raw TOML, so the escaped quotes are part of them: this sets both fields to empty
  // strings rather than removing them.
  install(testing::ConfigDoc("plain").set("", "author", "\"\"").set("", "description", "\"\""));
  install(testing::ConfigDoc("manual").source({{"kind", "\"convert_required\""}, {"dir", "\"my-sdxl\""}}));
  install(testing::ConfigDoc("other"));
  // open() destroys the previous page, so `empty` and nodes found through it must not be used from
  // here on.
  auto& page = open("/settings");
  // Rows come in the order of installation: plain, manual, other. The indexes below depend on it.
  auto rows = page.find_all(".model-list .model-row");
  ASSERT_EQ(rows.size(), 3u);
  // No author, no description: neither line.
  EXPECT_EQ(page.markup(".model-row .model-name-line"), "<div class=\"model-name-line\">" +
                                                             page.markup(".model-row .model-name-line svg") +
                                                             "<span class=\"model-name\">Test configuration</span></div>");
  EXPECT_EQ(rows[0]->text_content(), "Test configurationDownload") << "no author, no description";
  EXPECT_EQ(page.find_text("span", "by Tests")->parent, page.find_all(".model-name-line")[1]);
  EXPECT_EQ(page.find_text("p", "A configuration for tests")->attr("class")->c_str(), std::string("muted small"));
  EXPECT_NE(page.find_text("span", "Needs manual conversion (see README)"), nullptr);

  // The bar's width is done / total: 1536 of 3072 gives 50.0%. An unknown total and a total of
  // zero both give the sliding bar, though zero is still printed in the text. The "(quantizing)"
  // suffix on the file name switches the wording and counts tensors instead of bytes, so 3 of 40
  // gives 7.5%.
  struct Case {
    std::optional<DownloadProgress> progress;
    const char* bar_style;  // of the downloading row; "" = sliding
    const char* text;
    bool buttons_disabled;
  } cases[] = {
      {std::nullopt, nullptr, nullptr, false},
      {DownloadProgress{"other", 1536, 3 * 1024, "llm.gguf"}, "width: 50.0%", "llm.gguf: 1.5 KB / 3.0 KB", true},
      {DownloadProgress{"other", 12'900'000, std::nullopt, "llm.gguf"}, "", "llm.gguf: 12.3 MB", true},
      {DownloadProgress{"other", 0, 0, ""}, "", "0.0 B / 0.0 B", true},
      {DownloadProgress{"other", 3, 40, "transformer.gguf (quantizing)"}, "width: 7.5%",
       "Quantizing transformer.gguf: 3 / 40 tensors", true},
  };
  for (const auto& c : cases) {
    store_.download_progress.set(c.progress);
    page.flush();
    // Looked up again for every case, because a bar exists only while a download is shown.
    auto bars = page.find_all(".model-row .progress-bar");
    auto downloads = page.find_all("button");
    std::vector<ui::HNode*> download_buttons;
    for (auto* b : downloads) {
      if (b->text_content() == "Download") download_buttons.push_back(b);
    }
    // The buttons belong to "plain" and "other". Both are disabled while "other" downloads, so one
    // running job blocks every row.
    ASSERT_EQ(download_buttons.size(), 2u) << "the manual one has none";
    for (auto* b : download_buttons) EXPECT_EQ(b->attr("disabled") != nullptr, c.buttons_disabled);
    if (!c.progress) {
      EXPECT_TRUE(bars.empty());
      continue;
    }
    ASSERT_EQ(bars.size(), 1u) << "only the downloading row has a bar";
    EXPECT_EQ(page.find_all(".model-row")[2]->text_content().find(c.text) != std::string::npos, true) << c.text;
    const std::string* style = bars[0]->attr("style");
    // Tests the first character, so "" selects the sliding case. The null style of the first case
    // never gets here, as that case has already continued.
    if (*c.bar_style) {
      ASSERT_NE(style, nullptr);
      EXPECT_EQ(*style, c.bar_style);
    } else {
      EXPECT_TRUE(bars[0]->has_class("indeterminate"));
    }
  }

  // A click sends the row's id to the download job, but not while one runs.
  store_.download_progress.set(std::nullopt);
  page.click(".model-row button.btn-secondary");
  // Does not wait: the request must already be in the channel when the click returns.
  auto sent = requests_->try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->config_id, "plain");
}

TEST_F(SettingsTest, ImportThroughTheDialogInstallsOrSaysWhyNothingChanged) {
  auto& page = open("/settings");
  // Cancelled: nothing happens.
  answer_->path = std::nullopt;
  // The page shares the answer object with the test, so a path set after open() still decides what
  // the dialog returns.
  page.click(".settings-head button");
  settle();
  EXPECT_EQ(answer_->asked, std::vector<std::string>{"Import model configuration | fablewick configuration | *.toml"});
  EXPECT_NE(page.find(".settings-empty"), nullptr);
  EXPECT_EQ(store_.notice.peek(), std::nullopt);

  answer_->path = file("mine.toml", testing::ConfigDoc("mine").text());
  page.click(".settings-head button");
  // Read before settle(), while the import task is still pending; afterwards the label is back to
  // normal.
  EXPECT_EQ(text_of(".settings-head button"), "Importing…");
  EXPECT_NE(page.find(".settings-head button")->attr("disabled"), nullptr);
  settle();
  EXPECT_EQ(names(), std::vector<std::string>{"Test configuration"});
  EXPECT_EQ(text_of(".settings-head button"), "Import configuration…");

  fs::path locked = file("locked.toml", testing::ConfigDoc("locked").text());
  ::chmod(locked.c_str(), 0);
  fs::path big = home_.dir.path() / "big.toml";
  // Created empty and then extended to 100 * 2^20 bytes, which the notice prints as 100.0 MB,
  // without the test writing that much data.
  fs::resize_file(file("big.toml", ""), 100u << 20);
  // The first path is still mine.toml, copied before the loop overwrites the answer, so it is a
  // second import of the same id. The remaining rows cover a parse error, a directory, an
  // oversized file and a missing one.
  struct Case {
    std::string path;
    std::string notice_start;
  } bad[] = {
      {answer_->path.value(), "Import failed: a configuration with id `mine` already exists"},
      {file("broken.toml", "id = [unclosed"), "Import failed: "},
      {home_.dir.path().string(), fmt::format("Import failed: reading {}: it is a directory", home_.dir.path().string())},
      {big.string(), fmt::format("Import failed: reading {}: the file is 100.0 MB", big.string())},
      {(home_.dir.path() / "gone.toml").string(), "Import failed: reading "},
  };
  for (const auto& c : bad) {
    answer_->path = c.path;
    page.click(".settings-head button");
    settle();
    ASSERT_TRUE(store_.notice.peek()) << c.path;
    // rfind with position 0 matches only at the start, which leaves the parser's or system's own
    // wording after the prefix free to vary.
    EXPECT_EQ(store_.notice.peek()->rfind(c.notice_start, 0), 0u) << *store_.notice.peek();
    EXPECT_EQ(names(), std::vector<std::string>{"Test configuration"}) << "nothing changed";
    // Cleared so that the next case has to raise a notice of its own.
    store_.notice.set(std::nullopt);
  }
  if (::geteuid() != 0) {  // root reads anything
    answer_->path = locked.string();
    page.click(".settings-head button");
    settle();
    EXPECT_NE(store_.notice.peek()->find("Permission denied"), std::string::npos) << *store_.notice.peek();
  }
}

TEST_F(SettingsTest, RemovalAsksOnceMoreThenTheRowGoes) {
  install(testing::ConfigDoc("first"));
  install(testing::ConfigDoc("second"));
  auto& page = open("/settings");
  // A selector click takes the first match, here the row of "first".
  page.click("button[title=\"Remove configuration\"]");
  EXPECT_NE(page.find("button[title=\"Confirm remove\"]"), nullptr);
  page.click("button[title=Cancel]");
  EXPECT_EQ(page.find_all("button[title=\"Remove configuration\"]").size(), 2u);
  page.click("button[title=\"Remove configuration\"]");
  page.click("button[title=\"Confirm remove\"]");
  settle();
  EXPECT_EQ(names().size(), 1u);
  EXPECT_EQ(model_config::configs().size(), 1u);
  // Both rows show the same name, so only the id in the registry tells which one was removed.
  EXPECT_EQ(model_config::configs()[0].id, "second");
}

TEST_F(SettingsTest, LoadErrorsAreListedUnderTheIntroduction) {
  // Put straight into the configurations directory, because an import would refuse it. The
  // fixture's own reload ran before the file existed, so another is needed for the error to be
  // recorded.
  testing::write_file(*paths::configs_dir() / "broken.toml", "not = [toml");
  model_config::reload();
  auto& page = open("/settings");
  auto errors = page.find_all(".settings p.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->text_content().rfind("broken.toml: ", 0), 0u) << errors[0]->text_content();
}

TEST_F(SettingsTest, CatalogueListsItsStatesAndAddsOneAtATime) {
  catalogue_.route("/contents/configs", {.status = 500, .body = "down"});
  auto& failed = open("/settings");
  EXPECT_EQ(failed.find(".public-configs .error")->text_content().rfind("Couldn't load online configurations: ", 0),
            0u);
  // Setting a route again replaces its answer, and each open() mounts a new page that asks the
  // catalogue afresh.
  catalogue_.route("/contents/configs", {.status = 200, .body = "[]"});
  EXPECT_EQ(open("/settings").find_text("p", "No published configurations found.") != nullptr, true);

  catalogue_.route("/raw/a.toml", {.status = 200, .body = testing::ConfigDoc("a").text()});
  // Doubled braces are literal ones to the formatter. The second entry points at an address with
  // no route, so it is listed like the first but fails when added.
  catalogue_.route("/contents/configs",
                   {.status = 200,
                    .body = fmt::format(R"([{{"name":"a.toml","type":"file","download_url":"{}"}},
                                          {{"name":"b.toml","type":"file","download_url":"{}"}}])",
                                        catalogue_.url("/raw/a.toml"), catalogue_.url("/raw/missing.toml"))});
  auto& page = open("/settings");
  auto adds = page.find_all(".public-configs button");
  ASSERT_EQ(adds.size(), 2u);
  page.click(adds[0]);
  EXPECT_EQ(page.find_all(".public-configs button")[0]->text_content(), "Adding…");
  // Adding one entry disables the buttons of all entries until it finishes.
  for (auto* b : page.find_all(".public-configs button")) EXPECT_NE(b->attr("disabled"), nullptr);
  settle();
  EXPECT_EQ(names(), std::vector<std::string>{"Test configuration"});
  // Already installed: the duplicate notice; a missing file: its error.
  page.click(page.find_all(".public-configs button")[0]);
  settle();
  EXPECT_EQ(store_.notice.peek()->rfind("Import failed: ", 0), 0u);
  EXPECT_NE(store_.notice.peek()->find("a"), std::string::npos);
  page.click(page.find_all(".public-configs button")[1]);
  settle();
  EXPECT_EQ(store_.notice.peek()->rfind("Import failed: ", 0), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"Test configuration"});
}

TEST_F(SettingsTest, DeleteAllDataAsksOnceMoreThenResetsEverything) {
  install(testing::ConfigDoc());
  add_character("Ada");
  auto& page = open("/settings");
  // The first click only swaps the text for the question and its two buttons; Cancel brings the
  // original text back with nothing deleted.
  page.click(".danger-zone button");
  EXPECT_EQ(text_of(".danger-zone p"),
            "Delete every character, scene, configuration and downloaded model? This cannot be undone.");
  page.click(page.find_text("button", "Cancel"));
  EXPECT_EQ(text_of(".danger-zone p"),
            "Remove all characters, scenes, configurations and downloaded models, resetting the app to a fresh "
            "install.");
  // Not while a download would write its files again.
  store_.download_progress.set(DownloadProgress{"test-config", 1, 10, "x"});
  EXPECT_NE(page.find(".danger-zone button")->attr("disabled"), nullptr);
  store_.download_progress.set(std::nullopt);
  page.click(".danger-zone button");
  page.click(page.find_text("button", "Yes, delete everything"));
  // The busy label is visible only until settle() lets the deletion finish.
  EXPECT_EQ(text_of(".danger-zone button"), "Deleting…");
  settle();
  EXPECT_EQ(store_.notice.peek(), std::optional<std::string>("All data deleted."));
  // The open page, the store and the character list must all follow the deletion without a reload,
  // and the user stays on the settings screen.
  EXPECT_NE(page.find(".settings-empty"), nullptr);
  EXPECT_TRUE(store_.characters.peek().empty());
  EXPECT_EQ(text_of(".char-list p"), "No characters yet.");
  EXPECT_EQ(page.location(), "/settings");
}

TEST(Sizes, FormattedWithOneDecimalUpToGigabytes) {
  // Units step by 1024 and stop at GB, so 3 * 2^40 prints as 3072.0 GB. The unit is chosen before
  // rounding: 1048575 is one byte short of a megabyte, stays in KB and rounds up to 1024.0.
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {{0, "0.0 B"},           {512, "512.0 B"},       {1023, "1023.0 B"},
               {1024, "1.0 KB"},       {1536, "1.5 KB"},       {5368709120ull, "5.0 GB"},
               {3ull << 40, "3072.0 GB"}, {1048575, "1024.0 KB"}};
  for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

TEST(RateMeter, MeasuresOverASecondOrMoreAndStartsAgainOnANewStep) {
  using namespace std::chrono;
  RateMeter m;
  // Times are passed in, so the test needs no sleeping and any fixed starting point will do.
  auto t0 = RateMeter::Clock::time_point{};
  m.add("a", 0, t0);
  m.add("a", 1000, t0 + milliseconds(500));
  EXPECT_EQ(m.rate(), std::nullopt) << "too early to say";
  m.add("a", 4000, t0 + seconds(2));
  // 4000 bytes over 2 s is 2000 per second; measured from the second sample, 3000 over 1.5 s gives
  // the same.
  EXPECT_DOUBLE_EQ(*m.rate(), 2000.0);
  // A different step name discards the earlier samples, as its count starts over and a difference
  // across steps would mean nothing.
  m.add("b", 10, t0 + seconds(3));
  EXPECT_EQ(m.rate(), std::nullopt);
  EXPECT_EQ(download_text({"x", 1u << 20, 2u << 20, "w.bin"}, 2.5 * (1 << 20)), "w.bin: 1.0 MB / 2.0 MB · 2.5 MB/s");
}

}  // namespace
}  // namespace fw
