// A page without a window: the same runtime and patches, applied to a small
// in-memory DOM. Tests render a component, dispatch events like a person
// would and read the resulting markup.
//
//   ui::Headless page([] { return ui::component(App); }, "/");
//   page.click("button[title=Dismiss]");
//   EXPECT_EQ(page.markup(".notice"), "");
//
// Selectors: space-separated steps (descendants), each a tag and/or any
// number of ".class" and "[name=value]" / "[name]" parts. Reads and queries
// flush pending updates first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/task.h"
#include "ui/element.h"

namespace ui {

class Runtime;

struct HNode {
  uint32_t id = 0;
  std::string tag;  // "#t" text, "#c" comment
  int ns = 0;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;   // text nodes
  std::string inner;  // trusted inner markup
  uint32_t mask = 0;
  HNode* parent = nullptr;
  std::vector<HNode*> children;

  const std::string* attr(std::string_view name) const;
  bool has_class(std::string_view c) const;
  // Text content (inner markup excluded).
  std::string text_content() const;
};

class Headless {
 public:
  explicit Headless(std::function<Element()> root, std::string path = "/");
  ~Headless();

  // Renders pending updates and applies their patch.
  void flush();
  // The body's markup, or the outer markup of the first match ("" if none).
  std::string markup();
  std::string markup(std::string_view selector);
  HNode* find(std::string_view selector);
  std::vector<HNode*> find_all(std::string_view selector);
  // The first element whose tag matches and whose text content equals `text`.
  HNode* find_text(std::string_view tag, std::string_view text);

  // Events as the page sends them; false when the target is missing or, for
  // clicks, disabled (a browser does not deliver those).
  bool click(std::string_view selector);
  bool click(HNode* n);
  bool input(std::string_view selector, std::string value);
  bool change(std::string_view selector, std::string value);
  bool keydown(std::string_view selector, std::string key);
  bool dispatch(HNode* n, EventType type, std::string value, std::string key);
  // A raw message, as if the page had posted it.
  void post(std::string_view message);
  // Back/forward to a path.
  void navigate(std::string path);

  std::string location();
  // UI tasks run on a manual executor: run what is ready, then flush.
  void run_tasks();
  // Runs tasks (waiting for other threads) until `done` holds; false on timeout.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Runs tasks until no UI task of this thread is left (resource loads
  // included) and nothing is ready to run; false on timeout. Tasks of another
  // page alive on the thread count too, and a task that never ends (a job
  // that lives as long as the page) keeps it from settling.
  bool run_until_settled(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  async::ManualExecutor& executor() { return *ex_; }
  // Patches applied so far, and the text of the last one (benchmarks, tests).
  size_t patch_count() const { return patches_; }
  const std::string& last_patch() const { return last_patch_; }
  Runtime& runtime() { return *rt_; }

  // Applies one patch text to the DOM (exposed for tests of the format).
  void apply(std::string_view patch);

 private:
  HNode* node(uint32_t id);
  void forget(HNode* n);
  HNode* make(const void* spec);

  std::unique_ptr<async::ManualExecutor> ex_;
  std::unique_ptr<Runtime> rt_;
  std::unordered_map<uint32_t, std::unique_ptr<HNode>> nodes_;
  HNode* body_ = nullptr;
  size_t patches_ = 0;
  std::string last_patch_;
};

// Markup of a node and its subtree, with texts and attribute values escaped.
std::string outer_markup(const HNode& n);
std::string inner_markup(const HNode& n);

}  // namespace ui
