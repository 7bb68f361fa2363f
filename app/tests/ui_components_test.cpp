#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "screens/components/components.h"
#include "ui/files.h"
#include "ui/headless.h"

using namespace fw;
using ui::Headless;

namespace {

const std::string kSvgOpen =
    "<svg class=\"icon\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"1.7\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";

TEST(Button, ClassTitleDisabledAndContentInOrder) {
  Headless plain([] { return btn({.variant = Variant::Primary, .children = "Go"}); });
  EXPECT_EQ(plain.markup(), "<button class=\"btn btn-primary \" title=\"\">Go</button>");

  Headless full([] {
    return btn({.variant = Variant::Icon, .disabled = true, .class_ = "char-del confirm", .title = "Confirm delete",
                .icon = IconName::Check});
  });
  EXPECT_EQ(full.markup(), "<button class=\"btn btn-icon char-del confirm\" disabled=\"\" title=\"Confirm delete\">" +
                               kSvgOpen + "<path d=\"M20 6 9 17l-5-5\"/></svg></button>");

  Headless labelled([] {
    return btn({.variant = Variant::Ghost, .class_ = "small", .icon = IconName::Close, .children = "Close"});
  });
  EXPECT_EQ(labelled.markup(), "<button class=\"btn btn-ghost small\" title=\"\">" + kSvgOpen +
                                   "<path d=\"M18 6 6 18\"/><path d=\"m6 6 12 12\"/></svg>Close</button>");
  Headless secondary([] { return btn({.variant = Variant::Secondary}); });
  EXPECT_EQ(secondary.markup(), "<button class=\"btn btn-secondary \" title=\"\"></button>");
}

TEST(Button, ClicksReachTheHandlerUnlessDisabled) {
  auto clicks = std::make_shared<int>(0);
  ui::Signal<bool> off(false);
  Headless h([=] {
    return btn({.variant = Variant::Primary, .disabled = off.get(), .onclick = [=](ui::Event&) { ++*clicks; }});
  });
  EXPECT_TRUE(h.click("button"));
  off.set(true);
  EXPECT_FALSE(h.click("button"));
  EXPECT_EQ(*clicks, 1);
}

TEST(Icon, EveryIconHasItsExactMarkup) {
  struct Case {
    IconName name;
    const char* inner;
  } cases[] = {
      {IconName::Feather,
       "<path d=\"M20.24 12.24a6 6 0 0 0-8.49-8.49L5 10.5V19h8.5z\"/><path d=\"M16 8 2 22\"/><path d=\"M17.5 15H9\"/>"},
      {IconName::Sliders,
       "<line x1=\"21\" x2=\"14\" y1=\"4\" y2=\"4\"/><line x1=\"10\" x2=\"3\" y1=\"4\" y2=\"4\"/>"
       "<line x1=\"21\" x2=\"12\" y1=\"12\" y2=\"12\"/><line x1=\"8\" x2=\"3\" y1=\"12\" y2=\"12\"/>"
       "<line x1=\"21\" x2=\"16\" y1=\"20\" y2=\"20\"/><line x1=\"12\" x2=\"3\" y1=\"20\" y2=\"20\"/>"
       "<line x1=\"14\" x2=\"14\" y1=\"2\" y2=\"6\"/><line x1=\"8\" x2=\"8\" y1=\"10\" y2=\"14\"/>"
       "<line x1=\"16\" x2=\"16\" y1=\"18\" y2=\"22\"/>"},
      {IconName::ChevronLeft, "<path d=\"m15 18-6-6 6-6\"/>"},
      {IconName::ChevronRight, "<path d=\"m9 18 6-6-6-6\"/>"},
      {IconName::PanelLeft, "<rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\"/><path d=\"M9 3v18\"/>"},
      {IconName::MessageCircle, "<path d=\"M7.9 20A9 9 0 1 0 4 16.1L2 22Z\"/>"},
      {IconName::ArrowUp, "<path d=\"m5 12 7-7 7 7\"/><path d=\"M12 19V5\"/>"},
      {IconName::Close, "<path d=\"M18 6 6 18\"/><path d=\"m6 6 12 12\"/>"},
      {IconName::Trash,
       "<path d=\"M3 6h18\"/><path d=\"M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6\"/>"
       "<path d=\"M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2\"/>"
       "<line x1=\"10\" x2=\"10\" y1=\"11\" y2=\"17\"/><line x1=\"14\" x2=\"14\" y1=\"11\" y2=\"17\"/>"},
      {IconName::Check, "<path d=\"M20 6 9 17l-5-5\"/>"},
      {IconName::Image,
       "<rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\" ry=\"2\"/><circle cx=\"9\" cy=\"9\" r=\"2\"/>"
       "<path d=\"m21 15-3.086-3.086a2 2 0 0 0-2.828 0L6 21\"/>"},
      {IconName::MessageText,
       "<path d=\"M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z\"/><path d=\"M13 8H7\"/>"
       "<path d=\"M17 12H7\"/>"},
  };
  for (auto& c : cases) {
    Headless h([&] { return icon(c.name, 16); });
    EXPECT_EQ(h.markup(), kSvgOpen + c.inner + "</svg>") << static_cast<int>(c.name);
  }
  Headless big([] { return icon(IconName::PanelLeft, 20); });
  EXPECT_NE(big.markup().find("width=\"20\" height=\"20\""), std::string::npos);
}

TEST(ProgressBar, WidthIsClampedWithOneDecimal) {
  struct Case {
    std::optional<double> value;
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
  auto dir = std::filesystem::temp_directory_path() / ("fw-portrait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "p.png";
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
  EXPECT_EQ(settled("thumb", dir.string()), "<div class=\"thumb placeholder\"></div>");
  EXPECT_EQ(settled("portrait-full", std::nullopt), "<div class=\"portrait-full placeholder\"></div>");

  // A picture seen before shows at once on the next mount; a repainted file
  // gets a new address once that mount has looked again.
  {
    Headless again([&] { return portrait(file.string(), "thumb"); });
    EXPECT_EQ(*again.find("img")->attr("src"), address);
  }
  std::ofstream(file, std::ios::binary | std::ios::app) << "more";
  Headless repainted([&] { return portrait(file.string(), "thumb"); });
  ASSERT_TRUE(repainted.run_until_settled());
  EXPECT_EQ(*repainted.find("img")->attr("src"), *ui::file_address(file));
  std::filesystem::remove_all(dir);
}

}  // namespace
