// Measures how fast one change reaches the page, on a list of 1,000 rows:
//   headless:  signal write -> patch text (C++ side only)
//   write:     signal write -> patch applied in the web view
//   key:       key press dispatched in the page -> handler -> patch applied
// Target for the last two: under one 60 Hz frame (16 ms). The scene stage's
// figures follow (stage_bench.cpp).
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stage_bench.h"
#include "ui/headless.h"
#include "ui/runtime.h"
#include "ui/ui.h"
#include "ui/webview.h"

using namespace ui::html;
using Clock = std::chrono::steady_clock;

namespace {

// A round changes only the label of row kRows / 2, so row 500 in the middle of the list, and
// leaves the other 999 as they are.
constexpr int kRows = 1000;
constexpr int kRounds = 200;

struct Row {
  int id;
  std::string label;
  bool operator==(const Row&) const = default;
};

ui::Element RowView(const Row& r) { return li(cls("row"), span(std::to_string(r.id)), span(r.label)); }

struct ListProps {
  ui::Signal<std::vector<Row>> rows;
  bool operator==(const ListProps&) const = default;
};

// Keys each row component by its id, so a new label does not change which row it is. The key
// handler holds its own copy of the signal; the bench relies on copies sharing one value, since it
// also writes from outside the tree.
ui::Element List(const ListProps& p) {
  std::vector<ui::Element> items;
  items.reserve(kRows);
  for (auto& r : p.rows.get()) items.push_back(ui::component(RowView, r).with_key(std::to_string(r.id)));
  auto rows = p.rows;
  return div(input(cls("k"), on_keydown([rows](ui::Event& e) {
                     // The scripted key is 'x' each time, so the random suffix is what makes one
                     // press differ from the last. A round ends on an applied patch, and a press
                     // that changed nothing could leave it waiting.
                     rows.update([&](std::vector<Row>& v) { v[kRows / 2].label = e.key + std::to_string(rand()); });
                   })),
             ul(std::move(items)));
}

std::vector<Row> make_rows() {
  std::vector<Row> v;
  for (int i = 0; i < kRows; ++i) v.push_back({i, fmt::format("row {}", i)});
  return v;
}

// Takes a copy because it sorts the samples, and needs at least one. A quantile is the sorted
// value at index q * n, rounded down: for 200 samples the median is index 100 and p90 index 180.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  fmt::print("{:<44} median {:7.3f} ms   p90 {:7.3f} ms   max {:7.3f} ms   (n={})\n", what, at(0.5), at(0.9),
             ms.back(), ms.size());
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void headless_bench() {
  ui::Signal<std::vector<Row>> rows(make_rows());
  ui::Headless h([=] { return ui::component(List, ListProps{rows}); });
  std::vector<double> ms;
  size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    rows.update([&](std::vector<Row>& v) { v[kRows / 2].label = fmt::format("changed {}", i); });
    std::string patch = h.runtime().flush();
    ms.push_back(since(t0));
    bytes = patch.size();
    // Applied after the sample is taken, so updating the headless page is not part of the figure.
    h.apply(patch);
  }
  report("headless: write -> patch (1 of 1,000 rows)", ms);
  fmt::print("  patch: {} bytes, e.g. {}\n", bytes, h.last_patch());
}

// Runs the rounds as a loop through the GTK main loop: next() starts the clock and makes one
// change, applied() takes the sample and schedules next(). A round should yield one applied patch,
// as each one counts as its end. Timers hold a plain pointer to this object, so it must stay in
// place until the loop ends.
struct WindowBench {
  ui::Signal<std::vector<Row>> rows{make_rows()};
  std::unique_ptr<ui::WebWindow> win;
  std::vector<double> write_ms, key_ms;
  Clock::time_point t0;
  enum { Write, Key, Done } phase = Write;
  int round = 0;

  void next() {
    // After the last write round this falls through and starts key round 1 in the same call.
    if (phase == Write && round == kRounds) phase = Key, round = 0;
    if (phase == Key && round == kRounds) {
      phase = Done;
      gtk_main_quit();
      return;
    }
    ++round;
    t0 = Clock::now();
    if (phase == Write) {
      rows.update([&](std::vector<Row>& v) { v[kRows / 2].label = fmt::format("changed {}", round); });
    } else {
      win->run_script(
          "document.querySelector('input.k').dispatchEvent(new KeyboardEvent('keydown', {key: 'x', bubbles: true}))");
    }
  }

  void applied() {
    // Round 0 means next() has not run yet, so patches of the initial tree are ignored.
    if (phase == Done || round == 0) return;
    (phase == Write ? write_ms : key_ms).push_back(since(t0));
    // Let the loop breathe between rounds, as a person's edits would.
    g_timeout_add(5, [](gpointer self) {
      static_cast<WindowBench*>(self)->next();
      return G_SOURCE_REMOVE;
    }, this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  headless_bench();
  if (!gtk_init_check(&argc, &argv)) {
    fmt::print("no display: window measurements skipped (run under xvfb-run)\n");
    stage_bench(argc, argv);
    return 0;
  }
  WindowBench b;
  // The window's root captures this copy of the signal, not the bench object.
  auto rows = b.rows;
  b.win = std::make_unique<ui::WebWindow>(ui::WindowOptions{.title = "ui-bench", .scheme = "ui-bench"},
                                          [rows] { return ui::component(List, ListProps{rows}); });
  auto ready_at = Clock::now();
  b.win->on_ready([&] {
    fmt::print("page ready after {:.0f} ms\n", since(ready_at));
    g_timeout_add(500, [](gpointer self) {  // let the first full tree land
      static_cast<WindowBench*>(self)->next();
      return G_SOURCE_REMOVE;
    }, &b);
  });
  b.win->on_patch_applied([&] { b.applied(); });
  gtk_main();
  report("window: signal write -> patch applied in page", b.write_ms);
  report("window: key press in page -> DOM re-rendered", b.key_ms);
  // The list window is destroyed before stage_bench opens its own and enters a second main loop.
  b.win.reset();
  stage_bench(argc, argv);
  return 0;
}
