// The root of the window's component tree and the frame of every page.
//
//   App          creates the Backend and the Store, provides them, installs
//                the stylesheet and mounts the router.
//   AppShell     notice banner, sidebar, main area, "Show characters" button.
//   Home, PageNotFound, NoConfigPanel, NoticeBanner: the small screens.
//   Chat, Profile, NewScene, Settings: routes handing parameters to screens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "screens/route.h"
#include "screens/store.h"
#include "ui/ui.h"

namespace fw {

ui::Element App();
ui::Element AppShell();
ui::Element Home();
ui::Element NoConfigPanel();
ui::Element NoticeBanner();

struct PageNotFoundProps {
  std::vector<std::string> segments;
  bool operator==(const PageNotFoundProps&) const = default;
};
ui::Element PageNotFound(const PageNotFoundProps& p);

struct ChatProps {
  int64_t id = 0;
  int64_t scene_id = 0;
  bool operator==(const ChatProps&) const = default;
};
ui::Element Chat(const ChatProps& p);

struct IdProps {
  int64_t id = 0;
  bool operator==(const IdProps&) const = default;
};
ui::Element Profile(const IdProps& p);
ui::Element NewScene(const IdProps& p);
ui::Element Settings();

// The page a route shows inside the shell.
ui::Element routed_page(const Route& r);

}  // namespace fw
