// The story flows end to end without a window: a tiny chat model that writes
// what each test scripts, and the fake render worker in place of the painter.
#include <gtest/gtest.h>

#include "app_support.h"
#include "async/async.h"
#include "backend/backend.h"
#include "core/scene_gen.h"
#include "core/text.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives character creation, scene opening, chat turns, deletion and startup cleanup through the
// real backend and database, with only the chat model's weights and the painter replaced. A test
// first places a tiny model whose token successors spell out its answers, and may give the fake
// worker a script; it then runs a backend task and compares the result with database rows, files
// on disk, worker requests and recorded callbacks. Most tasks run to completion in one blocking
// call, while tests about overlapping work step a manual executor to fix the interleaving. An
// unknown token name throws here, so a misspelt script stops the test early.
uint32_t tid(const std::string& text) {
  auto id = tiny_llm::token_id(text);
  if (!id) throw std::runtime_error("no token " + text);
  return *id;
}

// A model that ends every answer at once, unless `script` makes it write:
// each pair says which token follows which, starting after the prompt's
// final "\n".
tiny_llm::Spec writes(const std::vector<std::string>& script = {}) {
  tiny_llm::Spec s;
  // The favoured token takes over where no successor is set, so an answer ends after its last
  // scripted token. For {" hello", " world"} the pairs are "\n" to " hello" and " hello" to "
  // world"; " world" has no pair, and the answer ends there. A token used twice in one script
  // would get two pairs, so the scripts here use each token once.
  s.favour_token = tid("<|eot_id|>");
  std::string prev = "\n";
  for (const auto& t : script) {
    s.successors.emplace_back(tid(prev), tid(t));
    prev = t;
  }
  return s;
}
// "* cat* cat* cat…" until the answer's token cap: a reply full of actions.
tiny_llm::Spec writes_actions() {
  tiny_llm::Spec s = writes({"*", " cat"});
  // This link closes the loop: "\n" leads to "*", "*" to " cat", and " cat" back to "*". The end
  // token is never reached, so only a limit or a stop request ends the answer.
  s.successors.emplace_back(tid(" cat"), tid("*"));
  return s;
}

// Flattens the stages into one comparable line: writing followed by painting at 0, 0.5 and 1 gives
// "W P0 P0.5 P1 ". The trailing space stays, so expected strings need it too.
std::string progress_text(const std::vector<GenProgress>& seen) {
  std::string out;
  for (const auto& p : seen) {
    if (std::holds_alternative<GenProgress::Writing>(p.stage)) out += "W ";
    else out += fmt::format("P{} ", std::get<GenProgress::Painting>(p.stage).fraction);
  }
  return out;
}

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    model_config::reload();
    // The step count set here is the value the portrait test later looks for in the worker's
    // request.
    testing::install_config(testing::ConfigDoc("cfg").set("image", "default_steps", "4"));
    // A small context keeps the scripted endless replies short.
    backend_ = Backend::create_at(paths::db_path().value(), Config{.context_len = 512}).value();
    // Must be set before a flow paints; otherwise the backend would not start the scripted worker.
    backend_->set_render_worker(testing::FakeWorker::exe());
  }
  void TearDown() override {
    // With an error code the removal does not throw when the folder is missing. The reload comes
    // after it, so that "cfg" is no longer found on disk when the list is read again.
    std::error_code ec;
    fs::remove_all(paths::configs_dir().value(), ec);
    model_config::reload();
  }

  // Stores the row directly, without the model or the painter, so tests of scenes and turns start
  // with no worker requests and no recorded progress.
  Character character(const std::string& appearance = "tall, red coat") {
    return db().create_character("Ada", "calm", appearance, "cfg").value();
  }
  Db& db() { return *backend_->db(); }
  // Appends to the fixture's list, which is not cleared between calls. A test that runs several
  // flows passes this sink to just one of them and nullptr to the others.
  GenProgressSink recorder() {
    return [this](GenProgress p) { progress_.push_back(p); };
  }
  // Plays one turn on the scene's stored history and returns the result. It throws on failure
  // because GoogleTest's ASSERT macros work only in functions returning void. Without an event
  // list the callbacks stay unset, which the backend accepts.
  TurnResult turn(const Character& c, int64_t scene_id, const std::string& text,
                  std::vector<std::string>* events = nullptr) {
    TurnEvents ev;
    if (events) {
      ev.on_player_message = [events](const StoredMessage& m) { events->push_back("player " + m.content); };
      ev.on_reply = [events](const StoredMessage&) { events->push_back("reply"); };
      ev.on_entry = [events](const Entry& e) { events->push_back("entry " + fs::path(e.image_path).filename().string()); };
      // An empty fraction means that no render is in progress and is logged as "render -"; a
      // number is logged as it stands.
      ev.on_render = [events](std::optional<float> f) { events->push_back(f ? fmt::format("render {}", *f) : "render -"); };
    }
    // The history is read before the turn starts, so it does not yet hold the new text, which is
    // passed separately.
    auto r = async::block_on(backend_->play_turn(c, scene_id, db().list_messages(scene_id).value(), text, ev));
    if (!r) throw std::runtime_error(r.error().full());
    return std::move(r).value();
  }

  testing::TempDataHome home_;
  // A download attempt goes to this local address instead of the public hub, so a test without
  // placed weights gets an error, not a real model.
  testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
  testing::FakeWorker worker_;
  // Declared after the data home, the environment override and the worker, so the backend is
  // destroyed before them.
  std::shared_ptr<Backend> backend_;
  std::vector<GenProgress> progress_;
};

// characters

TEST_F(Flows, CreatesACharacterFromTheSheetAndPaintsItsPortrait) {
  testing::place_tiny_llm("cfg", writes({"N", "A", "M", "E", ":", " cat"}));  // "NAME: cat"
  auto made = async::block_on(backend_->create_character("a brave knight", "cfg", recorder()));
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_FALSE(made->portrait_error);
  const Character& c = made->character;
  EXPECT_EQ(c.name, "cat");
  EXPECT_EQ(c.core, "");
  EXPECT_EQ(c.config_id, "cfg");
  EXPECT_EQ(c.portrait_path, paths::portrait_path(c.id).value().string());
  EXPECT_TRUE(fs::exists(*c.portrait_path));
  EXPECT_EQ(db().get_character(c.id).value(), c);
  // The worker's default script reports just 0.5 and 1. The leading P0 comes from the backend,
  // which announces painting before the worker's first report.
  EXPECT_EQ(progress_text(progress_), "W P0 P0.5 P1 ");

  auto request = worker_.requests().at(0);
  // The sheet held only a name, so no appearance stands between the configured prefix and suffix.
  EXPECT_EQ(request["prompt"], "prompt portrait_prefix, prompt portrait_suffix");
  EXPECT_EQ(request["steps"], 4);
  EXPECT_EQ(request["portrait"], true);
  EXPECT_EQ(request["baselines"], nlohmann::json::array());
  // The chat model made room for the worker.
  EXPECT_FALSE(async::block_on(backend_->cached_llm_key()).value());
}

TEST_F(Flows, AFailedPortraitKeepsTheCharacterAndSaysWhy) {
  testing::place_tiny_llm("cfg", writes());
  worker_.set_script("say PROGRESS 0.5;exit 1");
  testing::LogCapture logs;
  // Any brief is stored as written when the model gives no name.
  const std::string brief = "<b>Zoë</b> \x01 木村 \"quoted\"";
  // A failed portrait does not fail the creation: the result is ok, the reason sits in
  // portrait_error, and the row stays without a picture path. Progress stops at P0.5 because the
  // worker exits before reporting 1.
  auto made = async::block_on(backend_->create_character(brief, "cfg", recorder()));
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(made->character.name, brief);
  EXPECT_FALSE(made->character.portrait_path);
  EXPECT_EQ(made->portrait_error, "render subprocess exited with exit status: 1");
  EXPECT_EQ(logs.lines_with("portrait generation failed: render subprocess exited with exit status: 1").size(), 1u);
  EXPECT_EQ(db().list_characters().value().size(), 1u);
  EXPECT_EQ(progress_text(progress_), "W P0 P0.5 ");
}

TEST_F(Flows, CharacterCreationErrorsStoreNothing) {
  // A null progress sink is allowed. The unknown id is refused by name, and neither this call nor
  // the next leaves a row or a worker request.
  auto unknown = async::block_on(backend_->create_character("x", "nope", nullptr));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), "unknown config id: nope");
  // No weights and no Hub: the download error comes back.
  auto unfetchable = async::block_on(backend_->create_character("x", "cfg", nullptr));
  ASSERT_FALSE(unfetchable.ok());
  EXPECT_TRUE(db().list_characters().value().empty());
  EXPECT_TRUE(worker_.requests().empty());
}

TEST_F(Flows, TextsOfAnyLengthGiveAResultOrAClearError) {
  testing::place_tiny_llm("cfg", writes());
  // Markup, a control character and other scripts, far beyond what the
  // model's positions hold.
  std::string huge;
  while (huge.size() < 100000) huge += "a stormy sea \x02 <i>木村</i> ";

  // A brief the model cannot read: its error, and nothing stored.
  auto made = async::block_on(backend_->create_character(huge, "cfg", nullptr));
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().full().starts_with("reading a prompt of ")) << made.error().full();
  EXPECT_TRUE(db().list_characters().value().empty());

  // A setting the model cannot read: the fallbacks, and the backdrop.
  Character c = character();
  auto scene = async::block_on(backend_->create_scene(c.id, huge, nullptr));
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  // The limit counts characters, not bytes: 44 of the text plus the ellipsis make 45, even though
  // each Japanese character takes three bytes in UTF-8. Only the name is shortened; the stored
  // prompt is the whole trimmed setting.
  EXPECT_EQ(text::char_count(scene->name), 45u);
  EXPECT_EQ(scene->prompt, text::trim(huge));
  EXPECT_TRUE(db().latest_entry(scene->id).value());

  // A turn the model cannot read: its error is the reply, and no backdrop.
  TurnResult t = turn(c, scene->id, huge);
  EXPECT_TRUE(t.reply.content.starts_with("[error: reading a prompt of ")) << t.reply.content;
  // The player's message and the error reply are both stored, so the failure stays visible in the
  // history.
  EXPECT_EQ(db().list_messages(scene->id).value().size(), 2u);
  EXPECT_FALSE(t.entry);
}

// scenes

TEST_F(Flows, OpensScenesWithFallbackNamesAndAnOpeningBackdrop) {
  testing::place_tiny_llm("cfg", writes());  // the namer and tagger answer nothing
  Character c = character();
  // One scene already exists, so the fallback name for the next one counts up to "Scene 2".
  ASSERT_TRUE(db().create_scene(c.id, "earlier", "").ok());

  auto empty = async::block_on(backend_->create_scene(c.id, "  \n ", recorder()));
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  EXPECT_EQ(empty->name, "Scene 2");
  EXPECT_EQ(empty->prompt, "");
  EXPECT_EQ(progress_text(progress_), "W P0 P0.5 P1 ");
  auto opening = db().latest_entry(empty->id).value();
  ASSERT_TRUE(opening);
  // An opening backdrop belongs to no message. The empty message id marks it in the row and also
  // selects its file name.
  EXPECT_FALSE(opening->message_id);
  EXPECT_EQ(opening->image_path, paths::entry_image_path(c.id, empty->id, std::nullopt).value().string());
  // With no answer from the tagger, the prompt is the one built from the appearance, the setting
  // and the configured prefix alone.
  EXPECT_EQ(opening->prompt, scene_gen::initial_scene_prompt(c.appearance, "", ImageArch::Sdxl, "prompt scene_prefix"));
  EXPECT_EQ(worker_.requests().at(0)["portrait"], false);

  const std::string setting = "  a  rainy\tharbour at night, lanterns swaying over the black water  ";
  auto named = async::block_on(backend_->create_scene(c.id, setting, nullptr));
  ASSERT_TRUE(named.ok()) << named.error().full();
  // The name collapses runs of whitespace before it is cut, so the double space and the tab become
  // single spaces. The prompt below is only trimmed at its ends and keeps both.
  EXPECT_EQ(named->name, "a rainy harbour at night, lanterns swaying o…");
  EXPECT_EQ(named->prompt, "a  rainy\tharbour at night, lanterns swaying over the black water");

  // The backdrop exists: a second call paints nothing.
  auto again = async::block_on(backend_->generate_initial_entry(named->id, nullptr));
  ASSERT_TRUE(again.ok());
  // False means that nothing needed painting, which is a success and not an error. The two worker
  // requests are the openings of the two scenes created above.
  EXPECT_FALSE(*again);
  EXPECT_EQ(worker_.requests().size(), 2u);

  auto missing = async::block_on(backend_->create_scene(999, "x", nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "character 999 not found");
}

TEST_F(Flows, AFailedOpeningBackdropKeepsTheScene) {
  testing::place_tiny_llm("cfg", writes());
  worker_.set_script("exit 1");
  testing::LogCapture logs;
  Character c = character();
  auto scene = async::block_on(backend_->create_scene(c.id, "", nullptr));
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  EXPECT_TRUE(db().get_scene(scene->id).value());
  EXPECT_FALSE(db().latest_entry(scene->id).value());
  EXPECT_EQ(logs.lines_with("initial backdrop render failed: render subprocess exited with exit status: 1").size(), 1u);
}

TEST_F(Flows, ASceneDeletedWhileItsBackdropPaintsLeavesNoPicture) {
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  // The pause after the first report leaves time to delete the scene before the script reaches its
  // write step.
  worker_.set_script("say PROGRESS 0.1;sleep 1;write;exit 0");
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  bool painting = false;
  auto job = scope.spawn(backend_->generate_initial_entry(s.id, [&](float) { painting = true; }));
  ASSERT_TRUE(ex.run_until([&] { return painting; }, 10s));
  auto deleted = scope.spawn(backend_->delete_scene(s.id));
  // Both tasks must end before the file is checked. A look right after the deletion could come
  // before the worker's write and would prove nothing about a picture arriving late.
  ASSERT_TRUE(ex.run_until([&] { return job.done() && deleted.done(); }, 10s));
  ASSERT_TRUE(deleted.try_take()->ok());
  EXPECT_FALSE(job.try_take()->ok());
  EXPECT_FALSE(fs::exists(paths::entry_image_path(c.id, s.id, std::nullopt).value()));
}

TEST_F(Flows, AnswersOfMaximalLengthWithoutSectionsStillMakeCharactersAndScenes) {
  testing::place_tiny_llm("cfg", writes_actions());  // every answer runs to the token cap
  auto made = async::block_on(backend_->create_character("a brave knight", "cfg", nullptr));
  ASSERT_TRUE(made.ok()) << made.error().full();
  // The endless reply has no NAME section, so the brief becomes the name and the appearance stays
  // empty.
  EXPECT_EQ(made->character.name, "a brave knight");
  EXPECT_EQ(made->character.appearance, "");

  auto scene = async::block_on(backend_->create_scene(made->character.id, "a harbour", nullptr));
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  // The reply begins "* cat* cat*"; the scene's name drops the leading asterisk and space but
  // keeps the later asterisks.
  EXPECT_TRUE(scene->name.starts_with("cat* cat*")) << scene->name;
  EXPECT_EQ(text::char_count(scene->name), 45u);
  EXPECT_TRUE(scene->name.ends_with("…"));
  EXPECT_TRUE(db().latest_entry(scene->id).value());
}

// turns

TEST_F(Flows, ATurnWithoutActionsStoresTwoMessagesAndNoEntry) {
  testing::place_tiny_llm("cfg", writes({" hello", " world"}));
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  std::vector<std::string> events;
  TurnResult t = turn(c, s.id, "Hi there", &events);
  // The reply is stored as the model wrote it, including the space that belongs to its first
  // token.
  EXPECT_EQ(t.reply.content, " hello world");
  EXPECT_FALSE(t.entry);
  auto messages = db().list_messages(s.id).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], t.player);
  EXPECT_EQ(messages[0].role, Role::User);
  EXPECT_EQ(messages[1], t.reply);
  EXPECT_EQ(messages[1].role, Role::Assistant);
  // The render state is cleared twice even though nothing is painted, so a listener must accept
  // repeated empty reports.
  EXPECT_EQ(events, (std::vector<std::string>{"player Hi there", "reply", "render -", "render -"}));
  EXPECT_TRUE(worker_.requests().empty());
}

TEST_F(Flows, ATurnWithActionsPaintsAndStoresItsBackdrop) {
  testing::place_tiny_llm("cfg", writes_actions());
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "a quiet harbour").value();
  std::vector<std::string> events;
  TurnResult t = turn(c, s.id, "*waves* Hello!", &events);
  ASSERT_TRUE(t.entry);
  EXPECT_TRUE(t.reply.content.starts_with("* cat* cat*"));
  EXPECT_EQ(t.entry->message_id, t.reply.id);
  EXPECT_EQ(t.entry->image_path, paths::entry_image_path(c.id, s.id, t.reply.id).value().string());
  // Every other " cat" stands outside a pair of asterisks: the spoken part.
  EXPECT_TRUE(t.entry->action.starts_with("cat cat cat")) << t.entry->action;
  EXPECT_EQ(t.entry->action.find('*'), std::string::npos);
  EXPECT_EQ(t.entry->user_input, "*waves* Hello!");
  EXPECT_EQ(db().list_entries(s.id).value(), std::vector<Entry>{*t.entry});
  EXPECT_TRUE(t.entry->prompt.starts_with("prompt scene_prefix")) << t.entry->prompt;
  EXPECT_TRUE(t.entry->prompt.ends_with(", a quiet harbour")) << t.entry->prompt;
  EXPECT_EQ(events.back(), "render -");
  // The entry is announced before the last "render -", so the finished picture is known by the
  // time the render state clears.
  EXPECT_EQ(events[events.size() - 2], fmt::format("entry scene{}_msg{}.png", s.id, t.reply.id));
  EXPECT_FALSE(async::block_on(backend_->cached_llm_key()).value());
}

TEST_F(Flows, AFailedReplyIsStoredAsAnErrorAndPaintsNothing) {
  // No weights to load: the reply fails.
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  TurnResult t = turn(c, s.id, "Hello");
  EXPECT_TRUE(t.reply.content.starts_with("[error: ")) << t.reply.content;
  EXPECT_EQ(db().list_messages(s.id).value().at(1).content, t.reply.content);
  EXPECT_FALSE(t.entry);

  // A character whose configuration was removed hears why.
  Character orphan = db().create_character("Bo", "", "", "gone").value();
  TurnResult o = turn(orphan, s.id, "Hello");
  EXPECT_EQ(o.reply.content, "[error: " + unknown_config("gone").full() + "]");
}

TEST_F(Flows, AnUnsavedReplyPaintsUnderItsOwnNameNotTheOpeningPicture) {
  testing::place_tiny_llm("cfg", writes_actions());
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  fs::path opening = paths::entry_image_path(c.id, s.id, std::nullopt).value();
  // The known content shows afterwards whether the new picture was written over the opening one.
  testing::write_file(opening, "opening");
  // The trigger rejects only assistant rows. The player's message is still stored, and the turn
  // fails just at saving the reply.
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_replies BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;")
                  .ok());
  testing::LogCapture logs;
  TurnResult t = turn(c, s.id, "Hello");
  // An id of 0 marks a reply that has no row. The entry then carries no message id, as an opening
  // does, so the file needs a name of its own ("scene…_at…") to keep the two pictures apart.
  EXPECT_EQ(t.reply.id, 0);
  EXPECT_EQ(logs.lines_with("persisting assistant message failed: ").size(), 1u);
  ASSERT_TRUE(t.entry);
  EXPECT_FALSE(t.entry->message_id);
  EXPECT_NE(t.entry->image_path, opening.string());
  EXPECT_TRUE(fs::path(t.entry->image_path).filename().string().starts_with(fmt::format("scene{}_at", s.id)));
  EXPECT_TRUE(fs::exists(t.entry->image_path));
  EXPECT_EQ(testing::slurp(opening), "opening");
}

TEST_F(Flows, AStoppedReplyIsStoredAsTheReply) {
  testing::place_tiny_llm("cfg", writes_actions());  // would write to the token cap
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  std::stop_source stop;
  stop.request_stop();  // the player pressed stop before the first word
  std::string shown;
  TurnEvents events;
  events.on_piece = [&](const std::string& piece) { shown += piece; };
  auto played = async::block_on(backend_->play_turn(c, s.id, {}, "Hello", events, stop.get_token()));
  ASSERT_TRUE(played.ok()) << played.error().full();
  // The first scripted token is "*", a single byte, so the bound allows at most that one token
  // after the early stop. What was shown piece by piece must equal what is stored.
  EXPECT_LE(played->reply.content.size(), 1u) << played->reply.content;
  EXPECT_EQ(played->reply.content, shown);
  EXPECT_NE(played->reply.id, 0);
  EXPECT_EQ(db().list_messages(s.id).value().at(1).content, played->reply.content);
  // The next turn goes on as usual.
  TurnResult next = turn(c, s.id, "Go on");
  // The stop token belonged to the earlier call alone; this turn passes none and writes at length
  // again.
  EXPECT_TRUE(next.reply.content.starts_with("* cat* cat")) << next.reply.content;
}

TEST_F(Flows, DeletionsTakeTheConversationSnapshotsWithThem) {
  testing::place_tiny_llm("cfg", writes_actions());
  Character c = character();
  Scene s1 = db().create_scene(c.id, "one", "").value();
  Scene s2 = db().create_scene(c.id, "two", "").value();
  // Each turn paints, and the unload before painting keeps the conversation.
  turn(c, s1.id, "Hello");
  turn(c, s2.id, "Hello");
  fs::path dir = home_.cache_dir() / "llm-sessions" / model_config::llm_by_id("cfg")->storage_key();
  // A snapshot is named after the character and scene ids and lies in a folder for the chat
  // model's storage key.
  auto snapshot = [&](const Scene& s) { return dir / fmt::format("c{}-s{}.kv", c.id, s.id); };
  ASSERT_TRUE(fs::exists(snapshot(s1)));
  ASSERT_TRUE(fs::exists(snapshot(s2)));

  ASSERT_TRUE(async::block_on(backend_->delete_scene(s1.id)).ok());
  EXPECT_FALSE(fs::exists(snapshot(s1)));
  EXPECT_TRUE(fs::exists(snapshot(s2)));
  ASSERT_TRUE(async::block_on(backend_->delete_character(c.id)).ok());
  EXPECT_FALSE(fs::exists(snapshot(s2)));

  // A conversation cached in memory goes too: a later unload writes nothing back.
  Character d = character();
  Scene s3 = db().create_scene(d.id, "three", "").value();
  Scene s4 = db().create_scene(d.id, "four", "").value();
  // Calling reply directly leaves the tagged conversation in the loaded model, because no painting
  // follows to unload it. Only then does the later unload have something it could write back for
  // the deleted scene.
  ASSERT_TRUE(async::block_on(backend_->reply(d, {{.content = "Hi", .role = Role::User}}, nullptr,
                                              {.conversation = ConversationTag{d.id, s3.id}}))
                  .ok());
  ASSERT_TRUE(async::block_on(backend_->delete_scene(s3.id)).ok());
  ASSERT_TRUE(async::block_on(backend_->unload_llm()).ok());
  EXPECT_FALSE(fs::exists(dir / fmt::format("c{}-s{}.kv", d.id, s3.id)));

  turn(d, s4.id, "Hello");
  ASSERT_TRUE(fs::exists(dir / fmt::format("c{}-s{}.kv", d.id, s4.id)));
  ASSERT_TRUE(async::block_on(backend_->delete_all_data()).ok());
  // The existence check must come first, since is_empty throws on a missing path. Both a removed
  // folder and an emptied one are accepted.
  EXPECT_TRUE(!fs::exists(dir) || fs::is_empty(dir));
}

// A run killed between painting a picture and storing its row, or while a
// picture was written, leaves files no row names: the next start removes
// them and keeps every picture a row names.
TEST_F(Flows, StartingRemovesPicturesNoRowNames) {
  Character c = character();
  Scene s = db().create_scene(c.id, "one", "").value();
  fs::path portrait = paths::portrait_path(c.id).value();
  fs::path opening = paths::entry_image_path(c.id, s.id, std::nullopt).value();
  // Only these two rows name pictures. The paths go in directly, so the test needs neither a model
  // nor a render.
  ASSERT_TRUE(db().set_portrait_path(c.id, portrait.string()).ok());
  ASSERT_TRUE(db().add_entry(s.id, std::nullopt, "", "", "p", opening.string()).ok());
  const fs::path scenes = home_.data_dir() / "scenes";
  const std::vector<fs::path> orphans = {
      paths::entry_image_path(c.id, s.id, 7).value(),  // painted, row never stored
      opening.string() + ".tmp",                       // a picture cut short
      scenes / "99" / "portrait.png",                  // a deleted character's folder
  };
  for (const auto& p : orphans) testing::write_file(p, "png");
  // The last file lies outside the scenes folder and no row names it; it must survive because the
  // cleanup stays inside that folder.
  for (const auto& p : {portrait, opening, home_.data_dir() / "elsewhere.png"}) testing::write_file(p, "png");

  // Creating a second backend on the same database stands for the next start of the program, when
  // the cleanup runs.
  ASSERT_TRUE(Backend::create_at(paths::db_path().value(), Config{.context_len = 512}).ok());
  for (const auto& p : orphans) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(scenes / "99"));
  for (const auto& p : {portrait, opening, home_.data_dir() / "elsewhere.png"}) EXPECT_TRUE(fs::exists(p)) << p;

  // Rows written before the data folder moved still name its pictures.
  ASSERT_TRUE(db().set_portrait_path(c.id, "/old/home/fablewick/scenes/" + std::to_string(c.id) + "/portrait.png").ok());
  ASSERT_TRUE(Backend::create_at(paths::db_path().value(), Config{.context_len = 512}).ok());
  EXPECT_TRUE(fs::exists(portrait));
}

TEST(Turns, TheModelSeesTheLastFortyMessagesOldestFirst) {
  std::vector<StoredMessage> stage;
  for (int i = 0; i < 100; ++i)
    stage.push_back({.id = i + 1, .role = i % 2 ? Role::Assistant : Role::User, .content = fmt::format("m{}", i)});
  auto window = conversation_window(stage);
  ASSERT_EQ(window.size(), kConversationWindow);
  // With 100 messages and a window of 40, the first one kept is number 100 - 40 = 60. It is even
  // and so from the player; the last is m99, from the character.
  EXPECT_EQ(window.front(), (ChatTurn{.content = "m60", .role = Role::User}));
  EXPECT_EQ(window.back(), (ChatTurn{.content = "m99", .role = Role::Assistant}));
  stage.resize(3);
  EXPECT_EQ(conversation_window(stage).size(), 3u);
}

TEST_F(Flows, ATurnSendsTheModelOnlyTheLastFortyMessages) {
  testing::place_tiny_llm("cfg", writes());
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  std::vector<StoredMessage> stage;
  for (int i = 0; i < 140; ++i)
    stage.push_back({.id = i + 1, .role = i % 2 ? Role::Assistant : Role::User, .content = fmt::format("line {}", i)});
  // The prompt's length in tokens, for a turn after the last `n` messages.
  auto prompt_tokens = [&](size_t n) {
    std::vector<StoredMessage> history(stage.end() - static_cast<ptrdiff_t>(n), stage.end());
    auto played = async::block_on(backend_->play_turn(c, s.id, history, "now", {}));
    EXPECT_TRUE(played.ok());
    std::shared_ptr<Llm> llm = async::block_on(backend_->llm_for("cfg")).value();
    // The lock guards the figures against a thread still using the model. They describe the latest
    // prompt only, so the model here answers nothing: without actions no description is asked for,
    // and the last prompt is the turn's own.
    std::lock_guard lock(llm->model()->mutex);
    return llm->model()->last_reuse.prompt_tokens;
  };
  const size_t all = prompt_tokens(140);
  // The new message takes one place in the window, so 39 older ones fit beside it. A history of
  // 140 gives the same prompt as its last 39, while 38 gives a shorter one.
  EXPECT_EQ(all, prompt_tokens(kConversationWindow - 1));
  EXPECT_GT(all, prompt_tokens(kConversationWindow - 2));
}

TEST_F(Flows, ASecondMessageWhileTheFirstBackdropWaitsPaintsItFromTheRawActions) {
  testing::place_tiny_llm("cfg", writes_actions());
  Character c = character();
  Scene s = db().create_scene(c.id, "s", "").value();
  std::shared_ptr<Llm> llm = async::block_on(backend_->llm_for("cfg")).value();

  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  std::optional<async::MutexGuard> held;
  // The model pointer is a by-value parameter, so the coroutine's frame keeps it alive while it
  // waits. The guard goes out through the pointer, so the gate stays taken after this task has
  // ended.
  auto hold_gate = [](std::shared_ptr<Llm> llm, std::optional<async::MutexGuard>* held) -> async::Task<void> {
    *held = co_await async::unwrap(co_await llm->gate().enter_priority());
    co_return {};
  };
  uint64_t entries_before_tagging = 0;
  TurnEvents first_events;
  // Once the first reply is in, something else takes the model, so that the
  // first turn's description has to wait.
  first_events.on_reply = [&](const StoredMessage&) {
    // Read before the holder is spawned, so the holder's own entry is not yet counted. The wait
    // below can then expect exactly two more: the holder and the first turn's tagger.
    entries_before_tagging = llm->gate().latest();
    (void)scope.spawn(hold_gate(llm, &held));
  };
  auto first = scope.spawn(backend_->play_turn(c, s.id, {}, "one", first_events));
  // The description is waiting at the gate: the holder and the tagger entered.
  ASSERT_TRUE(ex.run_until([&] { return held && llm->gate().latest() == entries_before_tagging + 2; }, 30s));

  // A long history leaves the second reply short, so that its description
  // has room in the context.
  std::string long_line;
  // The 150 repetitions fill a good part of the 512-token context, and the endless reply stops
  // sooner.
  for (int i = 0; i < 150; ++i) long_line += "cat ";
  std::vector<StoredMessage> history{{.role = Role::User, .content = long_line}};
  auto second = scope.spawn(backend_->play_turn(c, s.id, history, "two", {}));
  // The gate is still held here, so the first turn can finish only by giving up its place in the
  // queue once the newer message has arrived, and painting from its raw actions.
  ASSERT_TRUE(ex.run_until([&] { return first.done(); }, 30s));
  // Releasing the gate lets the second turn reach the model. No newer message waits behind it, so
  // its description is written by the tagger.
  held.reset();
  ASSERT_TRUE(ex.run_until([&] { return second.done(); }, 30s));
  auto one = first.try_take()->value();
  auto two = second.try_take()->value();
  ASSERT_TRUE(one.entry) << one.reply.content;
  ASSERT_TRUE(two.entry) << two.reply.content;
  // Raw actions are "cat, cat, …"; the tagger's line keeps the asterisks.
  EXPECT_TRUE(one.entry->prompt.starts_with("prompt scene_prefixcat, cat")) << one.entry->prompt;
  EXPECT_NE(two.entry->prompt.find('*'), std::string::npos) << two.entry->prompt;
  EXPECT_EQ(db().list_messages(s.id).value().size(), 4u);
}

}  // namespace
}  // namespace fw
