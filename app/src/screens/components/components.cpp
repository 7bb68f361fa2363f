/*
 * Builds the small pieces the screens share: buttons, stroke icons, portraits and progress bars.
 * These functions turn their props into elements, and gen_progress chooses the text and bar for a
 * running generation. Portraits are the part with state: a task looks the file up off the UI
 * thread, then stores the answer in a map that later mounts read while their own lookup is still
 * running.
 */
#include "screens/components/components.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <unordered_map>

#include "async/blocking.h"
#include "core/text.h"
#include "ui/files.h"

namespace fw {

using namespace ui::html;

// The switch has no default, so a value outside the enumerators falls through to an empty class.
const char* variant_class(Variant v) {
  switch (v) {
    case Variant::Primary: return "btn-primary";
    case Variant::Secondary: return "btn-secondary";
    case Variant::Ghost: return "btn-ghost";
    case Variant::Icon: return "btn-icon";
  }
  return "";
}

// The shapes carry no colour or line width of their own. They are drawn for the 24 by 24 box and
// the stroke settings that Icon puts on the svg, so a new shape has to fit those coordinates.
ui::TrustedHtml icon_markup(IconName name) {
  switch (name) {
    case IconName::Feather:
      return "<path d=\"M20.24 12.24a6 6 0 0 0-8.49-8.49L5 10.5V19h8.5z\"/><path d=\"M16 8 2 22\"/>"
             "<path d=\"M17.5 15H9\"/>";
    case IconName::Sliders:
      return "<line x1=\"21\" x2=\"14\" y1=\"4\" y2=\"4\"/><line x1=\"10\" x2=\"3\" y1=\"4\" y2=\"4\"/>"
             "<line x1=\"21\" x2=\"12\" y1=\"12\" y2=\"12\"/><line x1=\"8\" x2=\"3\" y1=\"12\" y2=\"12\"/>"
             "<line x1=\"21\" x2=\"16\" y1=\"20\" y2=\"20\"/><line x1=\"12\" x2=\"3\" y1=\"20\" y2=\"20\"/>"
             "<line x1=\"14\" x2=\"14\" y1=\"2\" y2=\"6\"/><line x1=\"8\" x2=\"8\" y1=\"10\" y2=\"14\"/>"
             "<line x1=\"16\" x2=\"16\" y1=\"18\" y2=\"22\"/>";
    case IconName::ChevronLeft: return "<path d=\"m15 18-6-6 6-6\"/>";
    case IconName::ChevronRight: return "<path d=\"m9 18 6-6-6-6\"/>";
    case IconName::PanelLeft: return "<rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\"/><path d=\"M9 3v18\"/>";
    case IconName::MessageCircle: return "<path d=\"M7.9 20A9 9 0 1 0 4 16.1L2 22Z\"/>";
    case IconName::ArrowUp: return "<path d=\"m5 12 7-7 7 7\"/><path d=\"M12 19V5\"/>";
    case IconName::Close: return "<path d=\"M18 6 6 18\"/><path d=\"m6 6 12 12\"/>";
    case IconName::Trash:
      return "<path d=\"M3 6h18\"/><path d=\"M19 6v14c0 1-1 2-2 2H7c-1 0-2-1-2-2V6\"/>"
             "<path d=\"M8 6V4c0-1 1-2 2-2h4c1 0 2 1 2 2v2\"/>"
             "<line x1=\"10\" x2=\"10\" y1=\"11\" y2=\"17\"/><line x1=\"14\" x2=\"14\" y1=\"11\" y2=\"17\"/>";
    case IconName::Check: return "<path d=\"M20 6 9 17l-5-5\"/>";
    case IconName::Image:
      return "<rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\" ry=\"2\"/><circle cx=\"9\" cy=\"9\" r=\"2\"/>"
             "<path d=\"m21 15-3.086-3.086a2 2 0 0 0-2.828 0L6 21\"/>";
    case IconName::Stop: return "<rect width=\"12\" height=\"12\" x=\"6\" y=\"6\" rx=\"2\"/>";
    case IconName::MessageText:
      return "<path d=\"M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z\"/><path d=\"M13 8H7\"/>"
             "<path d=\"M17 12H7\"/>";
  }
  return "";
}

ui::Element Button(const ButtonProps& p) {
  // Copied out of the props because the click lambda runs after this call has returned, when p may
  // no longer exist.
  auto onclick = p.onclick;
  std::string classes = fmt::format("btn {}", variant_class(p.variant));
  if (!p.class_.empty()) classes += " " + p.class_;
  return button(cls(std::move(classes)), disabled(p.disabled),
                title(p.title.value_or("")), on_click([onclick](ui::Event& e) {
                  // Calling an empty std::function throws, so a button given no handler must skip
                  // the call.
                  if (onclick) onclick(e);
                }),
                p.icon ? icon(*p.icon, 16) : ui::none(), p.children);
}

ui::Element Icon(const IconProps& p) {
  // The viewBox stays at 24 whatever the size, so the drawing scales as a whole: at size 16 the
  // 1.7 stroke comes out about 1.13 pixels wide.
  return svg(cls("icon"), attr("width", std::to_string(p.size)), attr("height", std::to_string(p.size)),
             attr("viewBox", "0 0 24 24"), attr("fill", "none"), attr("stroke", "currentColor"),
             attr("stroke-width", "1.7"), attr("stroke-linecap", "round"), attr("stroke-linejoin", "round"),
             icon_markup(p.name));
}

namespace {
// Addresses known on the UI thread, by path: a row that mounts again shows
// its picture at once instead of the placeholder.
std::unordered_map<std::string, std::optional<std::string>>& known_addresses() {
  // There is no lock, so the map may be touched from the UI thread only.
  static std::unordered_map<std::string, std::optional<std::string>> known;
  return known;
}

// Only the file lookup runs in the blocking job. The map is written after the await, in the
// coroutine, which keeps the worker away from it.
async::Task<std::optional<std::string>> look_at(std::optional<std::string> path) {
  if (!path) co_return std::optional<std::string>();
  auto job = async::spawn_blocking([p = *path] { return ui::file_address(p); });
  auto joined = co_await std::move(job);
  // A failed job counts as no address, and that answer replaces an older known one too.
  std::optional<std::string> address = joined ? std::move(*joined) : std::nullopt;
  known_addresses()[*path] = address;
  co_return address;
}
}  // namespace

ui::Element Portrait(const PortraitProps& p) {
  // Each mount looks at the file again (the resource is per mount).
  auto looked = ui::use_resource(p.path, look_at);
  // A finished lookup wins even when it found nothing, so a picture that has gone gives way to the
  // placeholder. The remembered address is used only until then.
  std::optional<std::string> address;
  if (looked.get().ok()) {
    address = looked.get().value();
  } else if (p.path) {
    auto it = known_addresses().find(*p.path);
    if (it != known_addresses().end()) address = it->second;
  }
  if (address) return img(cls(p.class_), attr("src", *address), attr("alt", ""));
  return div(cls(p.class_ + " placeholder"));
}

ui::Element gen_progress(const std::optional<GenProgress>& progress, bool running, const char* writing,
                               const char* painting) {
  if (!progress) {
    if (!running) return ui::none();
    return div(cls("gen-progress"), p(cls("muted small"), "Starting…"), progress_bar(std::nullopt));
  }
  if (std::holds_alternative<GenProgress::Writing>(progress->stage)) {
    return div(cls("gen-progress"), p(cls("muted small"), writing), progress_bar(std::nullopt));
  }
  // This std::get relies on Writing having returned above; with a third kind of stage it would
  // throw.
  float f = std::get<GenProgress::Painting>(progress->stage).fraction;
  // A fraction of 0 gives the sliding bar, while 0.25 gives a bar of 25.0%.
  return div(cls("gen-progress"), p(cls("muted small"), painting),
             progress_bar(f > 0 ? std::optional<double>(f) : std::nullopt));
}

ui::Element display_name(const std::string& name, const char* placeholder) {
  // Trimming serves the test only; the name is shown with its own spaces.
  if (!text::trim(name).empty()) return ui::text(name);
  return span(cls("unnamed"), placeholder);
}

std::string progress_width(double value) {
  // NaN is caught first because clamp would pass it through to the text. Adding 0.0 turns a
  // negative zero into a plain one, which would otherwise print as "-0.0%". For example, 0.4567
  // gives 45.7% and 1.2 gives 100.0%.
  double pct = std::isnan(value) ? 0.0 : std::clamp(value * 100.0, 0.0, 100.0) + 0.0;
  return fmt::format("width: {:.1f}%", pct);
}

ui::Element ProgressBar(const ProgressBarProps& p) {
  // A value of 0 still counts as a value and draws an empty bar; only a missing value slides.
  if (p.value) return div(cls("progress"), div(cls("progress-bar"), style(progress_width(*p.value))));
  return div(cls("progress"), div(cls("progress-bar indeterminate")));
}

}  // namespace fw
