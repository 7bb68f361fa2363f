// libFuzzer target: any text given as a render request must give a request
// or an error, never an exception or a crash; an accepted request must come
// back unchanged through its JSON form. Progress lines are read from the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)fw::render_subprocess::parse_progress_line(text);
  auto request = fw::render_subprocess::parse_request(text);
  if (!request) return 0;
  auto again = fw::render_subprocess::parse_request(fw::render_subprocess::to_json(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
