// The pure parts of the scene stage, for tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/models.h"
#include "ui/ui.h"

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

// The speaker and the line of the shown turn: the reply in progress (with a
// caret) while the last turn is shown, an assistant line split into actions
// (em) and speech, or the player's line as typed; "…" when there is nothing
// visible; and, while the character has not said a word yet, that it thinks.
struct DialogueProps {
  Character character;
  ui::Signal<std::vector<StoredMessage>> messages;
  ui::Signal<size_t> turn_index;
  ui::Signal<std::string> streaming;
  ui::Signal<bool> replying;
  bool operator==(const DialogueProps&) const = default;
};
ui::Element DialogueBox(const DialogueProps& props);

}  // namespace fw
