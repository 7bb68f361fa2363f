#include "window.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "core/paths.h"
#include "screens/app.h"
#include "ui/webview.h"

namespace fw {

int run_window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // Found in the icon theme once installed; without it the window keeps GTK's default.
  gtk_window_set_default_icon_name("fablewick");
  const char* automation = std::getenv(kAutomationEnv);
  ui::WindowOptions opts;
  opts.title = "fablewick";
  opts.scheme = "fablewick";
  opts.background = kGround;
  // Every picture lives in the scenes folder (portraits included).
  if (auto data = paths::data_dir()) opts.file_roots.push_back(*data / "scenes");
  opts.allow_automation = automation && std::strcmp(automation, "1") == 0;
  return ui::run_window(opts, [] { return ui::component(App); });
}

GtkWidget* start_failure_dialog(const std::string& message) {
  GtkWidget* dlg = gtk_message_dialog_new(ui::main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                          "fablewick could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), "fablewick");
  return dlg;
}

void report_start_failure(const std::string& message) {
  if (!ui::main_window()) std::exit(1);
  // Not inside the render that found the failure: the dialog runs a loop of its own.
  g_idle_add(
      [](gpointer text) {
        auto* msg = static_cast<std::string*>(text);
        GtkWidget* dlg = start_failure_dialog(*msg);
        gtk_dialog_run(GTK_DIALOG(dlg));
        std::exit(1);
        return G_SOURCE_REMOVE;
      },
      new std::string(message));
}

}  // namespace fw
