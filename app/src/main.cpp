#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/kernel_env.h"
#include "core/log.h"
#include "render_subprocess.h"
#include "run_mode.h"
#include "window.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  fw::apply_kernel_env();  // before the render worker too: it paints
  // The worker gets nothing from main: no logging, no window, no backend.
  if (auto request = fw::render_request_arg(args)) fw::render_subprocess::run(*request);

  if (auto installed = fw::log::install(); !installed) {
    fmt::print(stderr, "fatal: {:#}\n", installed.error());
    return 1;
  }
  return fw::run_window(argc, argv);
}
