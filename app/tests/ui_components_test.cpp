/*
 * Mounts single components on the headless renderer and compares the markup they give with the
 * expected text. Each mount takes a function that returns the component, and its first render can
 * be read as soon as the mount exists. Buttons, icons and the progress bar are checked that way,
 * with a signal standing in for outside state where a button has to change. The portrait looks at
 * its file in a task, so its checks run the page until it settles, except where an earlier look
 * should already supply the address.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "screens/components/components.h"
#include "ui/files.h"
#include "ui/headless.h"

using namespace fw;
using ui::Headless;

namespace {

// An icon's markup as the icon component renders it on its own.
std::string icon_markup_of(IconName name) {
  // Size 16 has to match the size at which the button draws its icon, because the button tests
  // compare the two markups character by character.
  Headless h([=] { return icon(name, 16); });
  return h.markup();
}

TEST(Button, ClassTitleDisabledAndContentInOrder) {
  // With no title given the attribute is still written, as an empty string, while `disabled` is
  // absent altogether.
  Headless plain([] { return btn({.variant = Variant::Primary, .children = "Go"}); });
  EXPECT_EQ(plain.markup(), "<button class=\"btn btn-primary\" title=\"\">Go</button>");

  Headless full([] {
    return btn({.variant = Variant::Icon, .disabled = true, .class_ = "char-del confirm", .title = "Confirm delete",
                .icon = IconName::Check});
  });
  const ui::HNode* b = full.find("button");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b->attr("class"), "btn btn-icon char-del confirm");
  EXPECT_NE(b->attr("disabled"), nullptr);
  EXPECT_EQ(*b->attr("title"), "Confirm delete");
  EXPECT_EQ(full.markup("button svg"), icon_markup_of(IconName::Check));

  // The icon comes before the label.
  Headless labelled([] {
    return btn({.variant = Variant::Ghost, .class_ = "small", .icon = IconName::Close, .children = "Close"});
  });
  EXPECT_EQ(labelled.markup(),
            "<button class=\"btn btn-ghost small\" title=\"\">" + icon_markup_of(IconName::Close) + "Close</button>");
}

TEST(Button, ClicksReachTheHandlerUnlessDisabled) {
  auto clicks = std::make_shared<int>(0);
  ui::Signal<bool> off(false);
  // The lambda holds copies of `off` and `clicks`, yet both copies share state with the test's
  // own: setting `off` outside re-renders the button, and the handler's count is visible here.
  Headless h([=] {
    return btn({.variant = Variant::Primary, .disabled = off.get(), .onclick = [=](ui::Event&) { ++*clicks; }});
  });
  EXPECT_TRUE(h.click("button"));
  off.set(true);
  EXPECT_FALSE(h.click("button"));
  EXPECT_EQ(*clicks, 1);
}

TEST(Icon, EveryIconIsASizedSvgOfItsOwnShapes) {
  const IconName all[] = {IconName::Feather, IconName::Sliders,       IconName::ChevronLeft, IconName::ChevronRight,
                          IconName::PanelLeft, IconName::MessageCircle, IconName::ArrowUp,     IconName::Close,
                          IconName::Trash,   IconName::Check,         IconName::Image,       IconName::MessageText};
  // Keyed on what is inside the svg element, so the attributes shared by all icons cannot hide a
  // repeat. The list above is written by hand: a new icon is covered only once it is added there.
  std::set<std::string> drawings;
  for (IconName name : all) {
    Headless h([&] { return icon(name, 16); });
    const ui::HNode* svg = h.find("svg");
    ASSERT_NE(svg, nullptr) << static_cast<int>(name);
    EXPECT_TRUE(svg->has_class("icon"));
    EXPECT_EQ(*svg->attr("width"), "16");
    EXPECT_EQ(*svg->attr("viewBox"), "0 0 24 24");
    // Something is drawn, and no two icons draw the same thing.
    const std::string& shapes = svg->inner;
    EXPECT_NE(shapes.find("<"), std::string::npos) << static_cast<int>(name);
    EXPECT_TRUE(drawings.insert(shapes).second) << "icon " << static_cast<int>(name) << " repeats another";
  }
  Headless big([] { return icon(IconName::PanelLeft, 20); });
  EXPECT_EQ(*big.find("svg")->attr("height"), "20");
}

TEST(ProgressBar, WidthIsClampedWithOneDecimal) {
  struct Case {
    std::optional<double> value;
    // Rounding follows scaling: 0.4567 becomes 45.67 and prints as 45.7. Negative zero is a case
    // of its own because it compares equal to zero, passes a plain clamp unchanged and would print
    // as "-0.0%". No value at all means no style attribute.
    const char* markup;
  } cases[] = {
      {1.5, "<div class=\"progress\"><div class=\"progress-bar\" style=\"width: 100.0%\"></div></div>"},
      {-0.2, "<div class=\"progress\"><div class=\"progress-bar\" style=\"width: 0.0%\"></div></div>"},
      {0.4567, "<div class=\"progress\"><div class=\"progress-bar\" style=\"width: 45.7%\"></div></div>"},
      {-0.0, "<div class=\"progress\"><div class=\"progress-bar\" style=\"width: 0.0%\"></div></div>"},
      {std::nullopt, "<div class=\"progress\"><div class=\"progress-bar indeterminate\"></div></div>"},
  };
  for (auto& c : cases) {
    Headless h([&] { return progress_bar(c.value); });
    EXPECT_EQ(h.markup(), c.markup);
  }
}

TEST(Portrait, FileAddressOnceLookedAtOrPlaceholder) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("fw-portrait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "p.png";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything looks at it.
  std::ofstream(file, std::ios::binary) << std::string("\x89PNG\r\n", 6);
  auto settled = [](const char* cls, std::optional<std::string> path) {
    Headless h([=] { return portrait(path, cls); });
    EXPECT_TRUE(h.run_until_settled());
    return h.markup();
  };
  std::string address = *ui::file_address(file);
  EXPECT_EQ(settled("thumb", file.string()),
            "<img class=\"thumb\" src=\"" + address + "\" alt=\"\">");
  EXPECT_EQ(settled("vn-bg", (dir / "missing.png").string()),
            "<div class=\"vn-bg placeholder\"></div>");
  // A directory exists but is no picture, so existence alone does not earn an address.
  EXPECT_EQ(settled("thumb", dir.string()), "<div class=\"thumb placeholder\"></div>");
  EXPECT_EQ(settled("portrait-full", std::nullopt), "<div class=\"portrait-full placeholder\"></div>");

  // A picture seen before shows at once on the next mount; a repainted file
  // gets a new address once that mount has looked again.
  {
    // Deliberately not settled: the address must already be in the first render, remembered from
    // the mounts above.
    Headless again([&] { return portrait(file.string(), "thumb"); });
    EXPECT_EQ(*again.find("img")->attr("src"), address);
  }
  std::ofstream(file, std::ios::binary | std::ios::app) << "more";
  Headless repainted([&] { return portrait(file.string(), "thumb"); });
  ASSERT_TRUE(repainted.run_until_settled());
  // The expected address is computed afresh, since the one taken before the append describes the
  // old file.
  EXPECT_EQ(*repainted.find("img")->attr("src"), *ui::file_address(file));
  std::filesystem::remove_all(dir);
}

}  // namespace
