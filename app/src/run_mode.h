// The command line: the render-worker switch, and what a person can type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fw {

inline constexpr const char* kRenderSwitch = "--render-subprocess";

// When the first argument after the program name is exactly the render switch,
// the request text (the next argument, or empty); otherwise none: window mode.
inline std::optional<std::string> render_request_arg(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != kRenderSwitch) return std::nullopt;
  return args.size() > 2 ? args[2] : std::string();
}

// The version the build was made from, e.g. "0.1.0".
const char* version();

struct CommandLine {
  enum class Action { Window, Help, Version, Error } action = Action::Window;
  std::string error;  // for Error: what was wrong, e.g. "unrecognized option '--x'"
};

// Reads the arguments of window mode (program name first), after GTK has taken
// its own options (--display and the like) out of them.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help.
std::string usage();

}  // namespace fw
