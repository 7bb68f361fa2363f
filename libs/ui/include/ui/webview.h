// The window: a GTK 3 window holding a WebKitGTK view whose page is served
// from a custom URI scheme and built from our patches.
//
//   gtk_init(&argc, &argv);
//   return ui::run_window({.title = "Photos", .scheme = "photos"}, [] { return ui::component(App); });
//
// The page loads nothing from outside (content security policy), every
// navigation to another address is refused, and messages from the page that
// are malformed or name unknown handlers are ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/element.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace ui {

struct WindowOptions {
  std::string title = "ui";
  std::string scheme = "ui-app";  // the page is "{scheme}://app/"
  int width = 1200;
  int height = 800;
  // The colour of the window, the view and the empty document ("#0B0B0D"),
  // so that no light frame shows before the page's own style arrives.
  std::string background;
  // Directories whose pictures the page may show through file addresses
  // (ui/files.h); none: every file address is refused.
  std::vector<std::filesystem::path> file_roots;
  // The keys people expect of a desktop window: Ctrl+Q and Ctrl+W close it,
  // Alt+Left and Alt+Right go back and forward in the page's history.
  bool desktop_keys = true;
  // Lets WebKitWebDriver drive the window: the view is created when the
  // driver's session asks for it. Only for an explicit test mode.
  bool allow_automation = false;
};

class WebWindow {
 public:
  // Creates the window and its view and starts loading the page.
  WebWindow(WindowOptions opts, std::function<Element()> root);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  GtkWindow* window() const;
  WebKitWebView* view() const;
  // Called once the page has its first full tree.
  void on_ready(std::function<void()> fn);
  // Called with each patch as it is sent to the page, and after the page has
  // applied one; patches are applied in the order they are sent (benchmarks).
  void on_patch_sent(std::function<void(const std::string& patch)> fn);
  void on_patch_applied(std::function<void()> fn);
  // Called when the window is closed.
  void on_closed(std::function<void()> fn);
  // Runs script text in the page (benchmarks; never with page-derived text).
  void run_script(const std::string& js);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the window and runs the GTK main loop until it closes. Call
// gtk_init first.
int run_window(WindowOptions opts, std::function<Element()> root);

// The application's main window, for dialogs (null before one is open).
GtkWindow* main_window();

}  // namespace ui
