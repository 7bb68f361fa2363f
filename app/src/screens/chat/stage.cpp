// The scene stage: the backdrop of the shown turn fills the main area, the
// name sits at the top left, the dialogue and the composer float at the
// bottom over a scrim, and a counter steps through the turns.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stop_token>

#include "core/log.h"
#include "core/scene_gen.h"
#include "core/text.h"
#include "screens/chat/chat.h"
#include "screens/chat/stage.h"
#include "screens/components/components.h"
#include "screens/screens.h"
#include "screens/tasks.h"

namespace fw {

using namespace ui::html;

// Limits a turn index to the messages that exist: index 5 of 3 messages gives 2. With no messages
// it returns 0, which is not a valid index then, so callers check for an empty list before using
// it.
size_t shown_turn(size_t turn_index, size_t message_count) {
  return message_count == 0 ? 0 : std::min(turn_index, message_count - 1);
}

// Picks the picture that was current at the shown turn. The fallback is the first entry without a
// message id, the opening picture; an entry tied to a message replaces it once that message has
// been reached. With message ids 3, 4, 7, 8 and entries for none, 4 and 8, turn index 2 shows
// message 7 and so picture 4, while index 0 shows message 3 and so the opening picture.
std::optional<std::string> backdrop_for(const std::vector<Entry>& entries, const std::vector<StoredMessage>& messages,
                                        size_t turn_index) {
  const Entry* chosen = nullptr;
  for (const auto& e : entries) {
    if (!e.message_id) {
      chosen = &e;
      break;
    }
  }
  if (!messages.empty()) {
    int64_t shown_id = messages[shown_turn(turn_index, messages.size())].id;
    const Entry* best = nullptr;
    for (const auto& e : entries) {
      // Keeps the largest message id that does not exceed the shown one, so the order of `entries`
      // does not matter here. This relies on message ids growing along the conversation. Of two
      // entries with the same id the earlier in the list stays, because the comparison is strict.
      if (e.message_id && *e.message_id <= shown_id && (!best || *e.message_id > *best->message_id)) best = &e;
    }
    if (best) chosen = best;
  }
  if (!chosen) return std::nullopt;
  return chosen->image_path;
}

std::string render_fill_width(float p) {
  // The lower limit keeps a sliver of the bar visible at the very start: 0 gives 2 percent, 0.5
  // gives 50, and anything above 1 gives 100.
  float pct = std::clamp(p * 100.0f, 2.0f, 100.0f);
  // clamp lets NaN through, since both of its comparisons are false for it, so it is caught
  // afterwards.
  if (std::isnan(pct)) pct = 2.0f;
  return fmt::format("width: {}%", pct);
}

namespace {

// Everything the stage holds; copies share the values.
struct StageState {
  ui::Signal<std::vector<StoredMessage>> messages;
  ui::Signal<std::vector<Entry>> entries;
  ui::Signal<size_t> turn_index{0};
  ui::Signal<std::string> input_text;
  ui::Signal<std::string> streaming;
  // True from sending until the reply is stored or the turn has ended without one; the composer is
  // locked meanwhile.
  ui::Signal<bool> replying{false};
  // A count and not a flag, because the opening picture and a turn's picture can be in progress at
  // the same time.
  ui::Signal<uint32_t> renders_in_flight{0};
  // None while no fraction is known; the top bar then shows the indeterminate form.
  ui::Signal<std::optional<float>> render_progress;
  ui::Signal<std::optional<std::stop_source>> stop;  // while a reply streams
  bool operator==(const StageState&) const = default;
};

void step_back(const StageState& s) {
  // The index is unsigned, so stepping below 0 would wrap to a huge number.
  s.turn_index.update([](size_t& i) { i = i > 0 ? i - 1 : 0; });
}
// Stops at the last message: with 3 messages, index 2 stays 2. An empty list gives 0.
void step_forward(const StageState& s) {
  size_t n = s.messages.peek().size();
  s.turn_index.update([n](size_t& i) { i = std::min(i + 1, n > 0 ? n - 1 : 0); });
}
void show_last(const StageState& s) { s.turn_index.set(s.messages.peek().empty() ? 0 : s.messages.peek().size() - 1); }
// Ends the streaming reply at its next token; the text so far is the reply.
void stop_reply(const StageState& s) {
  if (s.stop.peek()) s.stop.peek()->request_stop();
}

// The painted backdrop: a render counts from its start to its end, so the bar
// shows exactly while one runs.
struct RenderCount {
  // A copy of the state shares its signals, so a RenderCount captured in a callback and the one
  // left in the task change the same counter. Each begin() needs exactly one end(), or the bar
  // stays up.
  StageState s;
  void begin() const {
    s.renders_in_flight.update([](uint32_t& n) { ++n; });
    s.render_progress.set(std::nullopt);
  }
  void end() const {
    s.render_progress.set(std::nullopt);
    s.renders_in_flight.update([](uint32_t& n) { n = n > 0 ? n - 1 : 0; });
  }
};

// Paints the picture a scene opens with. A failure is only logged and the stage stays usable
// without a backdrop; a result without an entry adds nothing. All three outcomes reach end().
async::Task<void> paint_opening(BackendHandle backend, int64_t scene_id, StageState s) {
  RenderCount count{s};
  count.begin();
  RenderProgress report = [s](float f) { s.render_progress.set(f); };
  auto entry = co_await backend->generate_initial_entry(scene_id, std::move(report));
  if (!entry) {
    log::app().warn("initial backdrop render failed: {:#}", entry.error());
  } else if (*entry) {
    s.entries.update([&](std::vector<Entry>& v) { v.push_back(**entry); });
  }
  count.end();
  co_return {};
}

// The result of the one database read in mount_stage. Without a character it stands for a scene,
// or a character, that no longer can be found, and the lists stay empty.
struct StageData {
  std::optional<Character> character;
  std::vector<StoredMessage> messages;
  std::vector<Entry> entries;
};

enum class Phase { Loading, Ready, Failed };

// Loads a scene into the stage's signals and paints its opening picture if it has none. The
// database is read in one closure handed to off_thread; the signals are set only after that has
// come back, so the closure touches nothing but its own captures.
async::Task<void> mount_stage(BackendHandle backend, int64_t scene_id, StageState s, Store store,
                              ui::Signal<std::optional<Character>> character, ui::Signal<Phase> phase) {
  auto read = [db = backend->db(), scene_id]() -> Result<StageData> {
    StageData d;
    auto scene = db->get_scene(scene_id);
    if (!scene) return std::move(scene).error().context("reading the scene");
    // A success without a character, which ChatPanel shows as "Scene not found."; only real read
    // errors become Phase::Failed.
    if (!*scene) return d;
    auto c = db->get_character((*scene)->character_id);
    if (!c) return std::move(c).error().context("reading its character");
    if (!*c) return d;
    d.character = std::move(**c);
    auto messages = db->list_messages(scene_id);
    if (!messages) return std::move(messages).error().context("reading its messages");
    auto entries = db->list_entries(scene_id);
    if (!entries) return std::move(entries).error().context("reading its pictures");
    d.messages = std::move(*messages);
    d.entries = std::move(*entries);
    return d;
  };
  auto data = co_await off_thread(std::move(read));
  if (!data) {
    store.notice.set(fmt::format("Couldn't open the scene: {:#}", data.error()));
    phase.set(Phase::Failed);
    co_return {};
  }
  // Decided before the moves below, which empty both `entries` and `character`.
  bool paint = data->character && data->entries.empty();
  s.messages.set(std::move(data->messages));
  s.entries.set(std::move(data->entries));
  show_last(s);
  character.set(std::move(data->character));
  // Set after the data, so the stage does not leave its loading view before messages, pictures and
  // character are in place.
  phase.set(Phase::Ready);
  // Comes after Ready, so the conversation can be read and continued while the first picture is
  // being painted.
  if (paint) co_await paint_opening(backend, scene_id, s);
  co_return {};
}

// Plays one turn from the sent text to the painted backdrop. The composer has set `replying` and
// `stop` before spawning it. The backend then reports through the events: the person's message,
// the pieces of the reply, the stored reply, the render's fractions and the new picture. Whichever
// way the turn ends, the code after the await settles what is still open.
async::Task<void> turn_task(BackendHandle backend, Character character, int64_t scene_id, std::string text,
                            StageState s, std::stop_token stop) {
  // Shared, because the callback that sets it is moved into the backend while this task reads it
  // after the await.
  auto reply_seen = std::make_shared<bool>(false);
  RenderCount count{s};
  TurnEvents events;
  events.on_player_message = [s](const StoredMessage& m) {
    s.messages.update([&](std::vector<StoredMessage>& v) { v.push_back(m); });
    show_last(s);
  };
  // Pieces are appended to a text of their own; they join `messages` only as the finished message
  // in on_reply.
  events.on_piece = [s](const std::string& piece) { s.streaming.update([&](std::string& t) { t += piece; }); };
  // The turn passes from writing to painting here. The streamed text gives way to the stored
  // message, the composer is freed, and the render starts to count, so the person can answer while
  // the backdrop is still being painted.
  events.on_reply = [s, count, reply_seen](const StoredMessage& m) {
    *reply_seen = true;
    s.streaming.set(std::string());
    s.stop.set(std::nullopt);
    s.messages.update([&](std::vector<StoredMessage>& v) { v.push_back(m); });
    show_last(s);
    s.replying.set(false);
    count.begin();
  };
  events.on_render = [s](std::optional<float> f) { s.render_progress.set(f); };
  events.on_entry = [s](const Entry& e) { s.entries.update([&](std::vector<Entry>& v) { v.push_back(e); }); };
  // The history passed on does not yet hold the new text; on_player_message adds that message to
  // the stage once the backend reports it.
  auto played = co_await backend->play_turn(std::move(character), scene_id, s.messages.peek(), std::move(text),
                                            std::move(events), std::move(stop));
  if (!played) log::app().warn("turn failed: {:#}", played.error());
  // After a reply only the render count is open. The other signals must be left alone in that
  // case: the composer was freed in on_reply, so a next turn may already be using them, and
  // clearing them would wipe its streamed text and its stop button. Without a reply no render was
  // counted, and the composer has to be unlocked here.
  if (*reply_seen) {
    count.end();
  } else {
    s.streaming.set(std::string());
    s.stop.set(std::nullopt);
    s.replying.set(false);
  }
  co_return {};
}

// ---- Top bar ----------------------------------------------------------------

struct TopBarProps {
  // The two render signals are handed over unread; VnTopBar reads them itself.
  Character character;
  ui::Signal<uint32_t> renders_in_flight;
  ui::Signal<std::optional<float>> render_progress;
  bool operator==(const TopBarProps&) const = default;
};

ui::Element VnTopBar(const TopBarProps& props) {
  auto profile_open = ui::use_state(false);
  ui::Element bar = ui::none();
  if (props.renders_in_flight.get() != 0) {
    const auto& f = props.render_progress.get();
    // The slim bar alone is easy to miss on a bright backdrop: say what runs.
    std::string label = "Painting the scene…";
    // Cut down, not rounded: 0.426 shows 42%, and 100% appears only for a full fraction. The
    // finite check comes first because converting NaN to int is undefined.
    if (f && std::isfinite(*f)) label += fmt::format(" {}%", static_cast<int>(std::clamp(*f, 0.0f, 1.0f) * 100.0f));
    bar = div(cls("vn-progress-wrap"), span(cls("vn-progress-label"), std::move(label)),
              div(cls("vn-progress"), attr("title", "Rendering the scene…"), attr("role", "progressbar"),
                  f ? div(cls("vn-progress-fill"), style(render_fill_width(*f)))
                    : div(cls("vn-progress-fill indeterminate"))));
  }
  return ui::fragment(
      {div(cls("vn-topbar"),
           button(cls("vn-name"), attr("title", "View profile"), on_click([profile_open] { profile_open.set(true); }),
                  span(cls("vn-name-text"), display_name(props.character.name, "Unnamed")),
                  icon(IconName::ChevronRight, 16)),
           std::move(bar)),
       profile_open.get() ? ui::component(ProfileModal, ProfileModalProps{props.character, profile_open}) : ui::none()});
}

// ---- Dialogue ---------------------------------------------------------------

}  // namespace

// Shows one turn: the reply being streamed when the person is at the last turn, otherwise the
// stored message at the index.
ui::Element DialogueBox(const DialogueProps& props) {
  const auto& messages = props.messages.get();
  const std::string& streaming = props.streaming.get();
  size_t shown = shown_turn(props.turn_index.get(), messages.size());
  // Someone who has stepped back keeps reading the old turn while a reply streams in; the streamed
  // text appears only at the end of the conversation.
  bool at_last = messages.empty() || shown + 1 == messages.size();
  bool is_streaming = at_last && !streaming.empty();

  std::vector<scene_gen::ActionSegment> segments;
  bool user = false;
  if (is_streaming) {
    // The whole text so far is split again for each drawing, so an action that began in an earlier
    // piece is seen together with its later ones.
    segments = scene_gen::action_segments(streaming);
  } else if (!messages.empty()) {
    const StoredMessage& m = messages[shown];
    if (m.role == Role::Assistant) {
      segments = scene_gen::action_segments(m.content);
    } else {
      user = true;
      // The person's own words stay one plain segment and are not searched for actions.
      segments.push_back({m.content, false});
    }
  }
  // Segments made of blanks alone count as nothing to show, so the line becomes "…" instead of an
  // empty paragraph. This has to run before the loop below moves the texts out.
  bool visible = std::any_of(segments.begin(), segments.end(), [](const scene_gen::ActionSegment& s) {
    return !text::trim(s.text).empty();
  });
  ui::Element line;
  if (visible) {
    std::vector<ui::Element> parts;
    for (auto& s : segments) parts.push_back(s.is_action ? em(std::move(s.text)) : ui::text(std::move(s.text)));
    line = p(cls(is_streaming ? "vn-line streaming" : "vn-line"), std::move(parts));
  } else {
    line = p(cls("vn-line empty"), "…");
  }
  // While the character has not said a word yet, show that it is on its way.
  bool waiting = at_last && props.replying.get() && streaming.empty();
  return ui::fragment(
      {span(cls(user ? "vn-speaker you" : "vn-speaker"), user ? ui::text("You") : display_name(props.character.name, "Unnamed")),
       std::move(line),
       waiting ? div(cls("vn-waiting"), attr("role", "status"), span(cls("dots"), span(), span(), span()),
                     fmt::format("{} is thinking…", text::trim(props.character.name).empty() ? std::string("The character")
                                                                                         : props.character.name))
               : ui::none()});
}

namespace {

// ---- Composer ---------------------------------------------------------------

struct ComposerProps {
  Character character;
  int64_t scene_id = 0;
  StageState state;
  bool operator==(const ComposerProps&) const = default;
};

ui::Element Composer(const ComposerProps& props) {
  BackendHandle backend = use_backend();
  StageState s = props.state;
  bool replying = s.replying.get();
  // Needs both: `stop` holds a source only while a reply can still be ended, and without it the
  // disabled send button is shown.
  bool can_stop = replying && s.stop.get().has_value();
  Character character = props.character;
  int64_t scene_id = props.scene_id;
  // Shared by the Enter key and the button. It looks at the current values again, since both can
  // fire after the state has changed but before the composer is redrawn.
  auto send = [=] {
    std::string text(text::trim(s.input_text.peek()));
    if (text.empty() || s.replying.peek()) return;
    s.input_text.set(std::string());
    // Set before the spawn, so a second Enter is refused although the task may not have started.
    s.replying.set(true);
    std::stop_source stop;
    // Copies of a stop_source share one stop state, so a request made through this stored copy
    // reaches the token given to the task.
    s.stop.set(stop);
    ui::spawn(turn_task(backend, character, scene_id, text, s, stop.get_token()));
  };
  return div(cls("vn-composer"),
             div(cls("input-wrap"), icon(IconName::MessageCircle, 18),
                 input(cls("msg-input"), attr("aria-label", "Message"),
                       placeholder(fmt::format("Say something to {}…", props.character.name)), value(s.input_text.get()),
                       disabled(replying), on_input([s](ui::Event& e) { s.input_text.set(e.value); }),
                       on_keydown([s, send](ui::Event& e) {
                         if (e.key == "Enter") {
                           if (!s.replying.peek()) send();
                           return;
                         }
                         // Arrows move the caret through typed text; they step
                         // through the turns only from an empty field.
                         if ((e.key == "ArrowLeft" || e.key == "ArrowRight") && !e.value.empty()) e.stop_propagation();
                       }))),
             can_stop ? button(cls("btn-send stop"), attr("title", "Stop"), on_click([s] { stop_reply(s); }),
                               icon(IconName::Stop, 18))
                      : button(cls("btn-send"), attr("title", "Send"), disabled(replying), on_click(send),
                               icon(IconName::ArrowUp, 20)));
}

// The backdrop and, under it, the one it replaces, so a new picture fades in
// over the old instead of over the ground.
struct BackdropProps {
  std::optional<std::string> path;
  bool operator==(const BackdropProps&) const = default;
};

// Remembers the last two different paths across redraws. Going from A to B to C leaves C on top
// and B below; A is dropped.
ui::Element Backdrop(const BackdropProps& props) {
  struct Layers {
    std::optional<std::string> current, previous;
  };
  auto& layers = ui::use_value<Layers>({props.path, std::nullopt});
  // Only a real change moves the layers. Without this test any redraw with the same path would put
  // the current picture underneath itself and lose the older one.
  if (layers.current != props.path) {
    layers.previous = layers.current;
    layers.current = props.path;
  }
  // Keyed by path, so a new picture is a new element and not the old one with another source.
  return ui::fragment({layers.previous ? portrait(layers.previous, "vn-bg-under").with_key(*layers.previous)
                                       : ui::none(),
                       portrait(props.path, "vn-bg").with_key(props.path.value_or(""))});
}

}  // namespace

// Owns the state of one scene and starts its loading. Chat keys this component by the scene, so
// the scene id stays the same for its whole life and no state of another scene has to be cleared.
ui::Element ChatPanel(const ChatPanelProps& props) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  StageState s = ui::use_value<StageState>({});
  auto character = ui::use_state<std::optional<Character>>(std::nullopt);
  auto phase = ui::use_state(Phase::Loading);
  int64_t scene_id = props.scene_id;
  ui::use_effect([=] { ui::spawn(mount_stage(backend, scene_id, s, store, character, phase)); });

  switch (phase.get()) {
    case Phase::Loading: return div(cls("vn-stage loading"), div(cls("vn-bg placeholder")), div(cls("vn-scrim")));
    case Phase::Failed: return div(cls("welcome"), p(cls("error"), "Couldn't open this scene."));
    case Phase::Ready: break;
  }
  // Ready without a character means that the read worked but the scene or its character was not
  // there.
  if (!character.get()) return div(cls("welcome"), p("Scene not found."));
  const Character& c = *character.get();

  const auto& messages = s.messages.get();
  // The limited index serves the counter and the buttons; backdrop_for gets the raw one and limits
  // it itself, so both refer to the same message.
  size_t shown = shown_turn(s.turn_index.get(), messages.size());
  std::optional<std::string> backdrop = backdrop_for(s.entries.get(), messages, s.turn_index.get());

  ui::Element nav = ui::none();
  // With fewer than two messages there is nowhere to step to, so the counter is left out. Index 0
  // of 4 messages reads "1 / 4" with the back button disabled.
  if (messages.size() >= 2) {
    nav = div(cls("vn-nav-bar"),
              button(cls("vn-nav-btn"), attr("title", "Previous turn"), disabled(shown == 0),
                     on_click([s] { step_back(s); }), icon(IconName::ChevronLeft, 16)),
              span(cls("vn-nav-count"), fmt::format("{} / {}", shown + 1, messages.size())),
              button(cls("vn-nav-btn"), attr("title", "Next turn"), disabled(shown + 1 >= messages.size()),
                     on_click([s] { step_forward(s); }), icon(IconName::ChevronRight, 16)));
  }
  // Key presses in the message field rise to this handler too. The field holds back arrows while
  // it contains text, but Escape comes through, so a reply can be stopped from either place; with
  // no reply running stop_reply does nothing.
  return div(cls("vn-stage"), attr("tabindex", "0"), on_keydown([s](ui::Event& e) {
               if (e.key == "ArrowLeft") step_back(s);
               if (e.key == "ArrowRight") step_forward(s);
               if (e.key == "Escape") stop_reply(s);
             }),
             ui::component(Backdrop, BackdropProps{backdrop}), div(cls("vn-scrim")),
             ui::component(VnTopBar, TopBarProps{c, s.renders_in_flight, s.render_progress}), std::move(nav),
             ui::none(),
             div(cls("vn-bottom"),
                 div(cls("vn-dialogue"),
                     ui::component(DialogueBox, DialogueProps{c, s.messages, s.turn_index, s.streaming, s.replying})),
                 ui::component(Composer, ComposerProps{c, scene_id, s})));
}

}  // namespace fw
