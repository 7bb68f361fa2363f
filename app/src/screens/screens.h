// The screens that the routes and the shell show. Home, PageNotFound,
// NoConfigPanel and NoticeBanner are in app.cpp; the others live in their
// own modules (sidebar, chat, settings, create).
#pragma once

#include <cstdint>

#include "ui/ui.h"

namespace fw {

ui::Element Sidebar();
ui::Element Create();
ui::Element SettingsPanel();

struct ProfilePanelProps {
  int64_t id = 0;
  bool operator==(const ProfilePanelProps&) const = default;
};
ui::Element ProfilePanel(const ProfilePanelProps& p);

struct NewScenePanelProps {
  int64_t id = 0;
  bool operator==(const NewScenePanelProps&) const = default;
};
ui::Element NewScenePanel(const NewScenePanelProps& p);

struct ChatPanelProps {
  int64_t scene_id = 0;
  bool operator==(const ChatPanelProps&) const = default;
};
ui::Element ChatPanel(const ChatPanelProps& p);

}  // namespace fw
