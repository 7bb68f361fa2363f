// The reusable components every screen uses: Button, Icon, Portrait, ProgressBar.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend/backend.h"
#include "ui/ui.h"

namespace fw {

enum class Variant { Primary, Secondary, Ghost, Icon };

enum class IconName {
  Feather,
  Sliders,
  ChevronLeft,
  ChevronRight,
  PanelLeft,
  MessageCircle,
  ArrowUp,
  Close,
  Trash,
  Check,
  Image,
  MessageText,
  Stop,
};

// The class a variant adds ("btn-primary", ...).
const char* variant_class(Variant v);
// The inner markup of an icon's svg element.
ui::TrustedHtml icon_markup(IconName name);

struct ButtonProps {
  Variant variant = Variant::Primary;
  bool disabled = false;
  std::string class_;
  std::optional<std::string> title;
  std::optional<IconName> icon;
  std::function<void(ui::Event&)> onclick;
  ui::Element children;
};
// A button is rendered in place, not as a component of its own: its click
// handler then belongs to the component that uses it, so the tasks that
// handler starts live as long as that component, not as long as the button.
ui::Element Button(const ButtonProps& p);
inline ui::Element btn(const ButtonProps& p) { return Button(p); }

struct IconProps {
  uint32_t size = 16;
  IconName name = IconName::Feather;
  bool operator==(const IconProps&) const = default;
};
ui::Element Icon(const IconProps& p);
inline ui::Element icon(IconName name, uint32_t size) { return ui::component(Icon, IconProps{size, name}); }

struct PortraitProps {
  std::optional<std::string> path;  // a PNG file
  std::string class_;
  bool operator==(const PortraitProps&) const = default;
};
// An img whose address the window serves from the picture directories
// (ui/files.h), or the placeholder div when there is no readable file. The
// file is looked at in a task when the path first shows and each time the
// component mounts, so a repainted picture under the same path shows again;
// until then the last known address (or the placeholder) stands in.
ui::Element Portrait(const PortraitProps& p);
inline ui::Element portrait(std::optional<std::string> path, std::string class_) {
  return ui::component(Portrait, PortraitProps{std::move(path), std::move(class_)});
}

struct ProgressBarProps {
  std::optional<double> value;  // fraction 0..1; none: the sliding bar
  bool operator==(const ProgressBarProps&) const = default;
};
ui::Element ProgressBar(const ProgressBarProps& p);
inline ui::Element progress_bar(std::optional<double> value) {
  return ui::component(ProgressBar, ProgressBarProps{value});
}

// "width: 45.7%": value × 100 clamped to 0..100 with one decimal.
std::string progress_width(double value);

// The progress block of a running generation ("gen-progress"): the stage's
// text over a bar that slides while writing and until painting reports a
// fraction above 0. Without progress: "Starting…" while `running`, else nothing.
ui::Element gen_progress(const std::optional<GenProgress>& progress, bool running, const char* writing_text,
                         const char* painting_text);

// A name as a heading or row shows it: the name, or the placeholder text
// (in a span of class "unnamed") when it has no visible character.
ui::Element display_name(const std::string& name, const char* placeholder);

}  // namespace fw
