// The render worker's protocol: the request handed over on the command line
// and the progress lines sent back on standard output. Pure text handling, so
// that it can be fuzzed without the rest of the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fw::render_subprocess {

struct RenderRequest {
  std::string model_id;
  uint64_t steps = 0;
  double guidance = 0;
  std::string prompt;
  std::string out;
  std::vector<std::string> baselines;
  bool portrait = false;
  bool operator==(const RenderRequest&) const = default;
};

// All seven keys are required; other keys are ignored. Any input gives a
// request or an error (the JSON reader's message, or the field at fault).
base::Result<RenderRequest> parse_request(std::string_view json_text);
// Compact JSON, keys in protocol order; text that is not UTF-8 gets U+FFFD.
std::string to_json(const RenderRequest& request);

// "PROGRESS {fraction}" with the shortest decimal form that reads back to the
// same float (0.05, 0.33333334, 1).
std::string progress_line(float fraction);
// The fraction of a line that starts with exactly "PROGRESS " and whose rest,
// trimmed of white space, reads as a float; none for any other line.
std::optional<float> parse_progress_line(std::string_view line);

}  // namespace fw::render_subprocess
