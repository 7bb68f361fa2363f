#include <fmt/format.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "core/kernel_env.h"
#include "core/log.h"
#include "core/paths.h"
#include "render_subprocess.h"
#include "run_mode.h"
#include "window.h"

namespace {

std::string dir_or_error(const fw::Result<std::filesystem::path>& dir) {
  return dir ? dir->string() : fmt::format("unavailable ({})", dir.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  fw::apply_kernel_env();  // before the render worker too: it paints
  // The worker gets nothing from main: no logging, no window, no backend.
  if (auto request = fw::render_request_arg(args)) fw::render_subprocess::run(*request);

  // GTK takes its own options out first; it needs no display for that.
  gtk_parse_args(&argc, &argv);
  const fw::CommandLine cli = fw::parse_command_line(std::vector<std::string>(argv, argv + argc));
  switch (cli.action) {
    case fw::CommandLine::Action::Help:
      fmt::print("{}", fw::usage());
      return 0;
    case fw::CommandLine::Action::Version:
      fmt::print("fablewick {}\n", fw::version());
      return 0;
    case fw::CommandLine::Action::Error:
      fmt::print(stderr, "fablewick: {}\nTry 'fablewick --help' for more information.\n", cli.error);
      return 2;
    case fw::CommandLine::Action::Window:
      break;
  }

  if (auto installed = fw::log::install(); !installed) {
    fmt::print(stderr, "fatal: {:#}\n", installed.error());
    return 1;
  }
  fw::log::app().info("fablewick {} starting; data in {}, models in {}", fw::version(),
                      dir_or_error(fw::paths::data_dir()), dir_or_error(fw::paths::models_dir()));
  return fw::run_window(argc, argv);
}
