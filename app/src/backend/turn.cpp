// One turn of a scene, as the stage's composer plays it.
#include <fmt/format.h>

#include "backend/backend.h"
#include "backend/internal.h"
#include "core/log.h"

namespace fw {

namespace {

// Calling an empty std::function throws, so this check lets a caller leave callbacks of TurnEvents
// unset.
template <class F, class... Args>
void emit(const F& callback, Args&&... args) {
  if (callback) callback(std::forward<Args>(args)...);
}

// Stores a message; a failure is logged and the turn goes on with an unsaved
// one (id 0, time 0).
StoredMessage store_message(Db& db, int64_t scene_id, Role role, const std::string& content, const char* what) {
  auto stored = db.add_message(scene_id, role, content);
  if (stored) return std::move(stored).value();
  log::app().warn("persisting {} message failed: {:#}", what, stored.error());
  return StoredMessage{.id = 0, .scene_id = scene_id, .role = role, .content = content, .created_at = 0};
}

}  // namespace

// Keeps the newest messages in their order. The size is compared before subtracting because size_t
// would wrap below zero: with a limit of 20, 25 messages start at index 5 and 8 messages at index
// 0.
std::vector<ChatTurn> conversation_window(const std::vector<StoredMessage>& messages) {
  size_t first = messages.size() > kConversationWindow ? messages.size() - kConversationWindow : 0;
  std::vector<ChatTurn> turns;
  for (size_t i = first; i < messages.size(); ++i)
    turns.push_back(ChatTurn{.content = messages[i].content, .role = messages[i].role});
  return turns;
}

// Plays the turn in a fixed order: store the player's message, stream and store the reply, then
// paint. Storage, reply and render failures are all absorbed, so the caller gets a TurnResult in
// each of these cases.
async::Task<TurnResult> Backend::play_turn(Character character, int64_t scene_id, std::vector<StoredMessage> history,
                                           std::string text, TurnEvents events, std::stop_token stop) {
  TurnResult turn;
  turn.player = store_message(*db_, scene_id, Role::User, text, "user");
  emit(events.on_player_message, turn.player);
  // Added before the window is cut, so the model sees the new text as the last message even if
  // storing it failed.
  history.push_back(turn.player);

  Llm::ChatOptions options;
  options.conversation = ConversationTag{.character_id = character.id, .scene_id = scene_id};
  options.stop = std::move(stop);
  options.piece_pause = backend_internal::automation_piece_pause();
  auto answered = co_await reply(character, conversation_window(history), events.on_piece, std::move(options));
  // A failed generation becomes the text of the reply, and is stored and shown like one.
  std::string answer = answered ? std::move(answered).value() : fmt::format("[error: {:#}]", answered.error());
  turn.reply = store_message(*db_, scene_id, Role::Assistant, answer, "assistant");
  emit(events.on_reply, turn.reply);
  emit(events.on_render, std::nullopt);

  std::optional<int64_t> message_id;
  // Id 0 marks a message that was not stored. It must not pass for a real id, so advance_scene
  // gets nullopt instead.
  if (turn.reply.id != 0) message_id = turn.reply.id;
  RenderProgress on_fraction = [on_render = events.on_render](float f) { emit(on_render, std::optional<float>(f)); };
  auto advanced =
      co_await advance_scene(std::move(character), scene_id, message_id, text, answer, std::move(on_fraction));
  if (!advanced) {
    log::app().warn("advance_scene failed: {:#}", advanced.error());
  } else if (*advanced) {
    turn.entry = **advanced;
    emit(events.on_entry, *turn.entry);
  }
  // Sent after a picture, a turn without actions and a failure alike, so that no old fraction
  // stays with the listener.
  emit(events.on_render, std::nullopt);
  co_return turn;
}

}  // namespace fw
