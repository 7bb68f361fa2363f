// The native file-open dialog (GtkFileChooserNative).
//
//   ui::open_file({.title = "Open settings file",
//                  .filter_name = "Settings files", .patterns = {"*.toml"}},
//                 [](std::optional<std::string> path) { ... });
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"

namespace ui {

struct FileDialogOptions {
  std::string title;
  std::string filter_name;
  std::vector<std::string> patterns;  // glob patterns, such as "*.toml"
};

// Shows the dialog over the main window; `done` gets the chosen file's path,
// or nothing when the dialog was cancelled. Runs on the UI thread.
void open_file(FileDialogOptions opts, std::function<void(std::optional<std::string>)> done);

// The same for a UI task: resumes with the chosen path or nothing.
//   auto path = co_await ui::choose_file({...});
async::Task<std::optional<std::string>> choose_file(FileDialogOptions opts);

}  // namespace ui
