/*
 * Turns the arguments left after the toolkit's own into one action, and holds the version and help
 * texts. Parsing settles on the first argument: help, version or an error each return at once, so
 * the default, Window, remains only for an empty list or a single closing "--".
 */
#include "run_mode.h"

#include <fmt/format.h>

namespace fw {

const char* version() { return FABLEWICK_VERSION; }

CommandLine parse_command_line(const std::vector<std::string>& args) {
  using Action = CommandLine::Action;
  CommandLine cli;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // "fablewick -- x" ends here with "unexpected argument 'x'", since window mode takes no
      // operands; "fablewick --" alone opens the window.
      if (i + 1 < args.size()) return {Action::Error, fmt::format("unexpected argument '{}'", args[i + 1])};
      break;
    }
    // Left to right: the first argument that decides wins.
    if (a == "-h" || a == "--help") return {Action::Help, {}};
    if (a == "-V" || a == "--version") return {Action::Version, {}};
    // Known options are matched above, so whatever still starts with a dash is unknown. An empty
    // argument falls through to the next line.
    if (!a.empty() && a[0] == '-') return {Action::Error, fmt::format("unrecognized option '{}'", a)};
    return {Action::Error, fmt::format("unexpected argument '{}'", a)};
  }
  return cli;
}

std::string usage() {
  return R"(Usage: fablewick [OPTION...]
Play illustrated stories with AI characters. Every word and picture is made by
models that run on this computer.

Options:
  -h, --help       print this help and exit
  -V, --version    print the version and exit
GTK's own options (such as --display=DISPLAY) are accepted too.

Files:
  $XDG_DATA_HOME/fablewick (default ~/.local/share/fablewick)
                   stories, pictures, settings, configurations and models
  $XDG_CACHE_HOME/fablewick (default ~/.cache/fablewick)
                   files that can be rebuilt

Environment:
  FABLEWICK_MODELS_DIR   an existing directory to keep model weights in
  FABLEWICK_THREADS      threads the models use (default: one per hardware thread)
  HF_ENDPOINT            the model hub's address
  SPDLOG_LEVEL           log filter, e.g. info,fablewick=trace
)";
}

}  // namespace fw
