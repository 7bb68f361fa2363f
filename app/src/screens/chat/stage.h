// The pure parts of the scene stage, for tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"

namespace fw {

// The message position the stage shows: turn_index within the messages, 0
// when there are none.
size_t shown_turn(size_t turn_index, size_t message_count);

// The picture behind the shown turn: the newest entry whose message is not
// after the shown message (the first in list order among equals), else the
// opening entry; none when no entry qualifies.
std::optional<std::string> backdrop_for(const std::vector<Entry>& entries, const std::vector<StoredMessage>& messages,
                                        size_t turn_index);

// "width: {}%" for the top bar's render fill: the fraction × 100 within
// 2..100, in the shortest form of a 32-bit float ("width: 37.5%").
std::string render_fill_width(float fraction);

}  // namespace fw
