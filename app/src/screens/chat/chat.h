// Screens of one character: its profile (page and sheet), the new-scene
// panel and the scene stage. The panels are declared in screens/screens.h.
#pragma once

#include "screens/store.h"

namespace fw {

struct ProfileModalProps {
  Character character;
  ui::Signal<bool> open;  // the caller's flag; the sheet sets it to false
  bool operator==(const ProfileModalProps&) const = default;
};
// The profile as a sheet over the stage, from the right.
ui::Element ProfileModal(const ProfileModalProps& p);

}  // namespace fw
