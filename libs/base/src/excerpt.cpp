#include "base/excerpt.h"

#include "base/utf8.h"

namespace base {

std::string excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, utf8_floor(text, max_bytes))) + "\u2026";
}

}  // namespace base
