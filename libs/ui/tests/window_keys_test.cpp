// The desktop keys of the window: Alt+Left goes back in the page's history,
// Ctrl+W closes the window. Key presses go to the window as GTK delivers them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "ui/ui.h"
#include "ui/webview.h"

namespace {

using namespace ui::html;

class WindowKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  // Runs the loop until `done`; false after a generous while.
  static bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }
  static void press(GtkWindow* w, guint keyval, GdkModifierType mods) {
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
    e->key.send_event = TRUE;
    e->key.keyval = keyval;
    e->key.state = mods;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
};

TEST_F(WindowKeys, AltLeftGoesBackAndCtrlWCloses) {
  auto location = std::make_shared<std::string>();
  ui::WebWindow win({.title = "keys", .scheme = "ui-keys"}, [location] {
    return ui::component(+[](const std::shared_ptr<std::string>& loc) {
      *loc = ui::use_location().get();
      return p(*loc);
    }, location);
  });
  bool ready = false, closed = false;
  win.on_ready([&] { ready = true; });
  win.on_closed([&] { closed = true; });
  ASSERT_TRUE(run_until([&] { return ready; }));
  win.run_script("history.pushState(null, '', '/second'); dispatchEvent(new PopStateEvent('popstate'));");
  ASSERT_TRUE(run_until([&] { return *location == "/second"; }));

  press(win.window(), GDK_KEY_Left, GDK_MOD1_MASK);
  ASSERT_TRUE(run_until([&] { return *location == "/"; })) << *location;

  press(win.window(), GDK_KEY_w, GDK_CONTROL_MASK);
  ASSERT_TRUE(run_until([&] { return closed; }));
  EXPECT_EQ(win.window(), nullptr);
}

}  // namespace
