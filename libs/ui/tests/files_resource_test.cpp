// File addresses (what the window may serve to the page) and resources
// (data loaded by a component's tasks).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "async/channel.h"
#include "ui/files.h"
#include "ui/headless.h"
#include "ui/ui.h"

namespace fs = std::filesystem;
using namespace ui::html;

namespace {

class FileAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fw-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pictures" / "a b");
    fs::create_directories(dir_ / "private");
    for (auto* f : {"pictures/a b/p.png", "pictures/x.JPG", "pictures/notes.txt", "private/secret.png"})
      std::ofstream(dir_ / f) << "bytes";
    fs::create_symlink(dir_ / "private" / "secret.png", dir_ / "pictures" / "link.png");
    fs::create_directories(dir_ / "pictures" / "dir.png");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileAddress, OnlyPicturesInsideTheRootsAreServed) {
  std::vector<fs::path> roots = {dir_ / "pictures"};
  // Addresses made for real files resolve back to them.
  std::string spaced = *ui::file_address(dir_ / "pictures" / "a b" / "p.png");
  EXPECT_NE(spaced.find("/a%20b/p.png?v="), std::string::npos) << spaced;
  auto served = ui::resolve_file_address(spaced, roots);
  ASSERT_TRUE(served.ok()) << served.error().message();
  EXPECT_EQ(served->path, fs::canonical(dir_ / "pictures" / "a b" / "p.png"));
  EXPECT_EQ(served->content_type, "image/png");
  EXPECT_EQ(ui::resolve_file_address(*ui::file_address(dir_ / "pictures" / "x.JPG"), roots)->content_type,
            "image/jpeg");

  std::string base = "app://file" + dir_.string();
  struct Case {
    std::string uri;
    const char* why;
  } refused[] = {
      {base + "/private/secret.png", "outside"},
      {base + "/pictures/../private/secret.png", "outside"},
      {base + "/pictures/link.png", "outside"},  // a link out of the root
      {base + "/pictures%2F..%2Fprivate/secret.png", "separator"},
      {base + "/pictures/notes.txt", "not a picture"},
      {base + "/pictures/dir.png", "not a regular file"},
      {base + "/pictures/missing.png", "No such file"},
      {base + "/pictures", "outside"},  // the root itself
      {"http://file" + dir_.string() + "/pictures/x.JPG", "not a file address"},
      {"app://elsewhere" + dir_.string() + "/pictures/x.JPG", "not a file address"},
  };
  for (const auto& c : refused) {
    auto r = ui::resolve_file_address(c.uri, roots);
    ASSERT_FALSE(r.ok()) << c.uri;
    EXPECT_NE(r.error().message().find(c.why), std::string::npos) << c.uri << ": " << r.error().message();
  }
  EXPECT_FALSE(ui::resolve_file_address(spaced, {}).ok());
  EXPECT_EQ(ui::file_address(dir_ / "pictures" / "missing.png"), std::nullopt);
  EXPECT_EQ(ui::file_address(dir_ / "pictures" / "dir.png"), std::nullopt);
}

TEST_F(FileAddress, ARewrittenFileGetsANewAddress) {
  fs::path f = dir_ / "pictures" / "a b" / "p.png";
  std::string before = *ui::file_address(f);
  EXPECT_EQ(*ui::file_address(f), before);
  std::ofstream(f, std::ios::app) << "more";
  EXPECT_NE(*ui::file_address(f), before);
}

// resources

// Loads that finish when the test says so, in any order.
struct Loads {
  std::vector<std::pair<int, async::Sender<std::string>>> waiting;  // key, answer
  int started = 0;

  async::Task<std::string> load(int key) {
    ++started;
    auto [tx, rx] = async::channel<std::string>();
    waiting.emplace_back(key, std::move(tx));
    auto got = co_await rx.recv();
    if (!got) co_return base::Error("dropped");
    co_return *got;
  }
  void answer(int key, std::string text) {
    for (auto& [k, tx] : waiting) {
      if (k == key) (void)tx.send(std::move(text));
    }
  }
};

struct ViewProps {
  ui::Signal<int> key;
  Loads* loads;
  bool operator==(const ViewProps&) const = default;
};

ui::Element View(const ViewProps& p) {
  Loads* loads = p.loads;
  auto r = ui::use_resource(p.key.get(), [loads](int k) { return loads->load(k); });
  const auto& v = r.get();
  if (!v.ready()) return span("loading");
  if (!v.ok()) return span(cls("error"), v.error().message());
  return span(v.value());
}

TEST(Resource, LoadsOnMountAndOnKeyChangeKeepingTheLastValueAndDroppingStaleResults) {
  Loads loads;
  ui::Signal<int> key(1);
  ui::Signal<bool> shown(true);
  ui::Headless page([=, l = &loads] { return shown.get() ? ui::component(View, ViewProps{key, l}) : ui::none(); });
  page.run_tasks();
  EXPECT_EQ(page.markup(), "<span>loading</span>");
  loads.answer(1, "one");
  page.run_tasks();
  EXPECT_EQ(page.markup(), "<span>one</span>");
  page.run_tasks();
  EXPECT_EQ(loads.started, 1) << "a re-render with the same key loads nothing";

  // Key 2, then key 3 before 2 answers: 2's late answer is dropped.
  key.set(2);
  page.run_tasks();
  key.set(3);
  page.run_tasks();
  EXPECT_EQ(page.markup(), "<span>one</span>") << "the last value stays while loading";
  loads.answer(3, "three");
  page.run_tasks();
  loads.answer(2, "two");
  page.run_tasks();
  EXPECT_EQ(page.markup(), "<span>three</span>");
  EXPECT_EQ(loads.started, 3);

  // Leaving the page abandons the load; the counter of loads in flight drops with it.
  key.set(4);
  page.run_tasks();
  shown.set(false);
  page.run_tasks();
  EXPECT_TRUE(page.run_until_settled(std::chrono::seconds(1)));
  EXPECT_EQ(page.markup(), "");
}

}  // namespace
