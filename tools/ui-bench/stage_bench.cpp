// The scene stage with a long story: how fast it mounts, how fast a streamed
// piece of a reply reaches the page, and how fast a step through the turns
// repaints. Targets: mount < 100 ms, piece < 4 ms, step < one 60 Hz frame.
#include "stage_bench.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "screens/app.h"
#include "screens/chat/stage.h"
#include "screens/screens.h"
#include "ui/headless.h"
#include "ui/webview.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTurns = 500;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The target is only printed beside the figures; missing it fails nothing. The samples are copied
// for sorting and there must be at least one: with 20 of them the median is index 10 and p90 index
// 18.
void report(const char* what, std::vector<double> ms, double target) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  fmt::print("{:<52} median {:7.3f} ms   p90 {:7.3f} ms   max {:7.3f} ms   (n={}, target < {} ms)\n", what, at(0.5),
             at(0.9), ms.back(), ms.size(), target);
}

// A data directory with one character and a scene of kTurns messages, a
// backdrop every ten turns.
struct Story {
  fs::path home;
  std::shared_ptr<fw::Backend> backend;
  fw::Store store;
  int64_t character = 0, scene = 0;

  // Fills the database through the real backend, so the stage later reads a scene as it would any
  // stored one. The process id in the directory name keeps parallel runs apart, and clearing it
  // first removes what an earlier run with the same id left.
  Story() {
    home = fs::temp_directory_path() / fmt::format("fw-stage-bench-{}", ::getpid());
    fs::remove_all(home);
    fs::create_directories(home);
    // Set before the backend is created, so that its data lands in the temporary directory and not
    // in the user's. The variable stays set for the rest of the process.
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    backend = fw::Backend::create().value();
    auto& db = *backend->db();
    character = db.create_character("Mira", "core", "looks", "bench").value().id;
    scene = db.create_scene(character, "Rust Dock 9", "a dock").value().id;
    fs::path pics = home / "fablewick" / "scenes" / std::to_string(character);
    fs::create_directories(pics);
    auto picture = [&](const std::string& name) {
      fs::path p = pics / name;
      // Just the eight-byte PNG signature: the file exists and starts like a PNG but holds no
      // picture data.
      std::ofstream(p, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
      return p.string();
    };
    (void)db.add_entry(scene, std::nullopt, "", "", "p", picture("scene_initial.png"));
    (void)db.exec("BEGIN");
    // One transaction around the loop spares a commit per insert. Even turns are the user's and
    // odd ones replies; replies 1, 11, 21 up to 491 get a picture, 50 in all.
    for (int i = 0; i < kTurns; ++i) {
      bool reply = i % 2 == 1;
      std::string text = reply ? fmt::format("*turns to the console* Turn {} of the story, said aloud.", i)
                               : fmt::format("What happens at turn {}?", i);
      auto m = db.add_message(scene, reply ? fw::Role::Assistant : fw::Role::User, text).value();
      if (reply && i % 10 == 1) (void)db.add_entry(scene, m.id, "", "", "p", picture(fmt::format("m{}.png", m.id)));
    }
    (void)db.exec("COMMIT");
    store = fw::make_store(*backend);
  }
  ~Story() {
    // Gives up this reference before the files are deleted. Closures from root() hold their own,
    // so they and their pages have to be gone before the story is.
    backend.reset();
    fs::remove_all(home);
  }

  // The stage as the shell shows it, with the contexts App provides.
  std::function<ui::Element()> root(ui::Signal<bool> shown) const {
    // Local copies, so the returned closure does not depend on this object's address. Setting
    // `shown` to false renders nothing in place of the panel, which is how a mounted stage is
    // taken down again.
    auto b = backend;
    auto s = store;
    int64_t id = scene;
    return [=] {
      ui::provide_context(b);
      ui::provide_context(s);
      return shown.get() ? ui::component(fw::ChatPanel, fw::ChatPanelProps{id}) : ui::none();
    };
  }
};

void headless_bench(Story& story) {
  // Mount: from the first render to the filled stage (the store is read off the UI thread).
  std::vector<double> mount;
  // A new page per round makes each mount start from nothing. The turn counter's appearance is
  // taken as the sign that the scene has been loaded, and the page is torn down after its sample
  // is stored.
  for (int i = 0; i < 20; ++i) {
    ui::Signal<bool> shown(true);
    auto t0 = Clock::now();
    ui::Headless page(story.root(shown));
    page.run_until([&] { return page.find(".vn-nav-count") != nullptr; });
    mount.push_back(since(t0));
  }
  report("headless: mount a 500-turn scene", mount, 100);

  // Step: a key press to the patch of the repainted turn.
  ui::Signal<bool> shown(true);
  ui::Headless page(story.root(shown));
  page.run_until([&] { return page.find(".vn-nav-count") != nullptr; });
  // Looked up once and used for all 200 presses, so the stage's node has to survive the repaints.
  ui::HNode* stage = page.find(".vn-stage");
  std::vector<double> step;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    // Left and right alternate, starting with left, so the presses go back and forth between turns
    // and do not run to an end of the story.
    page.dispatch(stage, ui::EventType::KeyDown, "", i % 2 ? "ArrowRight" : "ArrowLeft");
    page.flush();
    step.push_back(since(t0));
  }
  report("headless: arrow key -> patch of the shown turn", step, 16.7);

  // A streamed piece: the growing reply to its patch.
  fw::DialogueProps props{fw::Character{.name = "Mira"}, ui::Signal(std::vector<fw::StoredMessage>{}),
                          ui::Signal<size_t>(0), ui::Signal(std::string()), ui::Signal(true)};
  // The dialogue box is rendered alone, without the stage around it. The text is never reset, so
  // later pieces patch a longer reply: 16 times " *nods*" and 384 times " word" make 2,032
  // characters by the end.
  ui::Headless box([=] { return ui::component(fw::DialogueBox, props); });
  std::vector<double> piece;
  for (int i = 0; i < 400; ++i) {
    auto t0 = Clock::now();
    props.streaming.update([&](std::string& t) { t += i % 25 == 0 ? " *nods*" : " word"; });
    box.flush();
    piece.push_back(since(t0));
  }
  report("headless: streamed piece -> patch", piece, 4);
}

// Chains asynchronous rounds: start() makes a change, patch_sent() picks the patch that ends the
// round, patch_applied() notices when the page has it and schedules the continuation, which calls
// start() again. The order is mounts, then steps, then pieces. Only one round may be open at a
// time, since they share these fields.
struct WindowBench {
  Story& story;
  ui::Signal<bool> shown{false};
  fw::DialogueProps dialogue{fw::Character{.name = "Mira"}, ui::Signal(std::vector<fw::StoredMessage>{}),
                             ui::Signal<size_t>(0), ui::Signal(std::string()), ui::Signal(true)};
  ui::Signal<bool> streaming_view{false};
  std::unique_ptr<ui::WebWindow> win;
  std::vector<double> mount_ms, step_ms, piece_ms;
  Clock::time_point t0;
  // Patches sent and applied, in order; the round ends when patch `waiting_for` is applied.
  size_t sent = 0, applied = 0, waiting_for = 0;
  bool waiting = false;
  std::function<bool(const std::string&)> marks_end;  // which sent patch ends the round
  std::function<void()> on_end;

  // The round's state is set before act() runs, so a patch sent from inside act() is already
  // considered.
  void start(std::function<void()> act, std::function<bool(const std::string&)> ends, std::function<void()> then) {
    marks_end = std::move(ends);
    on_end = std::move(then);
    waiting = true;
    waiting_for = 0;
    t0 = Clock::now();
    act();
  }
  void patch_sent(const std::string& patch) {
    ++sent;
    // Zero means no ending patch has been seen; `sent` is raised first, so real numbers begin at
    // 1. Say 7 patches are through and a mount sends 8 without the counter and 9 with it:
    // waiting_for becomes 9, and applying 8 does not end the round.
    if (waiting && !waiting_for && marks_end(patch)) waiting_for = sent;
  }
  void patch_applied() {
    ++applied;
    if (waiting && waiting_for && applied >= waiting_for) {
      waiting = false;
      // Moved out because the continuation usually calls start(), which assigns a new on_end; the
      // function must not be replaced while it runs. The timer owns the heap copy and deletes it
      // after the call.
      auto next = std::move(on_end);
      // Let the loop breathe between rounds, as a person's actions would.
      g_timeout_add(20, [](gpointer f) {
        auto* fn = static_cast<std::function<void()>*>(f);
        (*fn)();
        delete fn;
        return G_SOURCE_REMOVE;
      }, new std::function<void()>(std::move(next)));
    }
  }

  void mount_round(int i) {
    if (i == 20) return step_round(0);
    start([this] { shown.set(true); }, [](const std::string& p) { return p.find("vn-nav-count") != std::string::npos; },
          [this, i] {
            mount_ms.push_back(since(t0));
            // Hiding the stage is a round of its own, without a sample. The next mount waits for
            // it, as setting `shown` to true again would otherwise mount nothing new.
            start([this] { shown.set(false); }, [](const std::string&) { return true; },
                  [this, i] { mount_round(i + 1); });
          });
  }
  void step_round(int i) {
    // The last mount round left the stage hidden, so it is shown once more here, unsampled, before
    // rounds 1 to 200.
    if (i == 0) {
      // The stage stays mounted for the steps.
      return start([this] { shown.set(true); },
                   [](const std::string& p) { return p.find("vn-nav-count") != std::string::npos; },
                   [this] { step_round(1); });
    }
    if (i > 200) return piece_round(0);
    start([this, i] {
            win->run_script(fmt::format("document.querySelector('.vn-stage').dispatchEvent(new KeyboardEvent("
                                        "'keydown', {{key: '{}', bubbles: true}}))",
                                        i % 2 ? "ArrowLeft" : "ArrowRight"));
          },
          [](const std::string&) { return true; },
          [this, i] {
            step_ms.push_back(since(t0));
            step_round(i + 1);
          });
  }
  void piece_round(int i) {
    if (i == 0) {
      // Swaps the root from the stage to the lone dialogue box. That patch is a round without a
      // sample, so the 300 pieces after it start from a settled page.
      return start([this] { streaming_view.set(true); }, [](const std::string&) { return true; },
                   [this] { piece_round(1); });
    }
    if (i > 300) {
      gtk_main_quit();
      return;
    }
    start([this, i] { dialogue.streaming.update([&](std::string& t) { t += i % 25 == 0 ? " *nods*" : " word"; }); },
          [](const std::string&) { return true; },
          [this, i] {
            piece_ms.push_back(since(t0));
            piece_round(i + 1);
          });
  }
};

}  // namespace

// The headless part comes first and needs no display. The arguments are references because
// gtk_init_check may take out the ones it handles.
void stage_bench(int& argc, char**& argv) {
  // Declared before the window bench and the root closure, so it is destroyed after them and its
  // directory outlives their use of it.
  Story story;
  headless_bench(story);
  if (!gtk_init_check(&argc, &argv)) {
    fmt::print("no display: window measurements of the stage skipped (run under xvfb-run)\n");
    return;
  }
  WindowBench b{story};
  auto stage_root = story.root(b.shown);
  auto props = b.dialogue;
  auto view = b.streaming_view;
  b.win = std::make_unique<ui::WebWindow>(
      ui::WindowOptions{.title = "stage-bench", .scheme = "stage-bench", .file_roots = {story.home}},
      [stage_root, props, view] {
        // While the dialogue box is shown, stage_root() is not called, so the stage is not
        // rendered beneath it.
        return view.get() ? ui::component(fw::DialogueBox, props) : stage_root();
      });
  // The sent and applied counts must cover the same patches to match up, so both callbacks are
  // registered before the main loop runs.
  b.win->on_patch_sent([&](const std::string& p) { b.patch_sent(p); });
  b.win->on_patch_applied([&] { b.patch_applied(); });
  b.win->on_ready([&] {
    g_timeout_add(500, [](gpointer self) {
      static_cast<WindowBench*>(self)->mount_round(0);
      return G_SOURCE_REMOVE;
    }, &b);
  });
  gtk_main();
  report("window: mount a 500-turn scene -> page painted", b.mount_ms, 100);
  report("window: arrow key in page -> turn repainted", b.step_ms, 16.7);
  report("window: streamed piece -> page", b.piece_ms, 4);
  b.win.reset();
}
