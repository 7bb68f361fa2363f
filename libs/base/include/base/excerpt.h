// Outside text quoted in a message: whole when short, else its first
// max_bytes (cut at a UTF-8 character boundary) followed by "…". A hostile
// file can hold a 50 MB pattern or name; the error line that quotes it stays
// readable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

std::string excerpt(std::string_view text, size_t max_bytes = 80);

}  // namespace base
