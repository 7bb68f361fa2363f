// The screens that start story flows (create, new scene, stage), driven on the
// headless renderer against the real backend: a tiny chat model that writes
// what the test scripts, and the fake render worker in place of the painter.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "app_support.h"
#include "screens/chat/stage.h"
#include "screens_fixture.h"
#include "ui/files.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script has to be spelled in texts that the tiny model knows as tokens, such as " cat" with its
// leading space.
uint32_t token(const std::string& text) { return tiny_llm::token_id(text).value(); }

// A model that ends every answer at once, or writes `script` token by token.
tiny_llm::Spec writes(const std::vector<std::string>& script = {}) {
  tiny_llm::Spec s;
  // The favoured token is what the model picks where no successor is set, so an answer stops as
  // soon as the script has run out.
  s.favour_token = token("<|eot_id|>");
  // The script becomes a chain that starts from the line break before the answer: "\n" leads to
  // "N", "N" to "A", and so on. The next token depends on the previous one alone, so a script
  // can't use the same token twice with different followers.
  std::string prev = "\n";
  for (const auto& t : script) {
    s.successors.emplace_back(token(prev), token(t));
    prev = t;
  }
  return s;
}

class StoryScreens : public ScreensTest {
 protected:
  // Replaces the backend that the base fixture made, and then the store, which would otherwise
  // still belong to the old backend. The worker is set before any page opens, so no test starts
  // the real painter.
  void SetUp() override {
    ScreensTest::SetUp();
    // A small context keeps scripted endless replies short.
    backend_ = Backend::create_at(paths::db_path().value(), Config{.context_len = 256}).value();
    backend_->set_render_worker(testing::FakeWorker::exe());
    store_ = make_store(*backend_);
    install(testing::ConfigDoc().set("image", "default_steps", "4"));
  }
  // Runs the page until `done`, failing the test when it never happens.
  void until(const std::function<bool()>& done, const char* what) {
    // The limit turns a state that never comes into a failure with a name instead of a hang. As in
    // any helper, the ASSERT ends this function and not the test.
    ASSERT_TRUE(page_->run_until(done, 30s)) << what;
  }
  // Gives false while the node does not exist, so it can be polled before the page has got that
  // far.
  bool shows(const char* selector, std::string_view text) {
    auto* n = page_->find(selector);
    return n && n->text_content() == text;
  }

  // As a member it is set before SetUp runs and holds for the whole test. It points the model hub
  // at a local port where no server is expected, so a missing model ends in an error and not in a
  // download.
  testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};
};

// The id of the configuration that the fixture installs. The tiny model is placed under it, so a
// test that leaves this out has no chat model.
constexpr const char* kConfig = "test-config";

TEST_F(StoryScreens, CreateShowsWritingThenPaintingThenOpensTheNewProfile) {
  // The model answers "NAME: cat", from which the new character gets the name "cat".
  testing::place_tiny_llm(kConfig, writes({"N", "A", "M", "E", ":", " cat"}));
  // The pauses hold each state long enough to be seen: the first keeps the bar without a fraction,
  // the second keeps it at one half before the end.
  worker_.set_script("sleep 0.4;say PROGRESS 0.5;sleep 0.4;say PROGRESS 1;write;exit 0");
  auto& page = open("/create");
  EXPECT_EQ(page.markup("select"), "<select class=\"config-select\" value=\"test-config\"><option "
                                    "value=\"test-config\">Test configuration</option></select>");
  // A brief of spaces does nothing.
  page.input("textarea.brief", "   \n ");
  page.click("main .btn-primary");
  // No progress panel means that the flow was never started.
  EXPECT_EQ(page.find(".gen-progress"), nullptr);

  page.input("textarea.brief", "  a brave knight  ");
  page.click("main .btn-primary");
  // Checked straight after the click, without running the page, because this first label gives way
  // as soon as the flow moves on.
  EXPECT_EQ(text_of(".gen-progress p"), "Starting…");
  until([&] { return shows(".gen-progress p", "Writing the character…"); }, "writing");
  EXPECT_NE(page.find(".gen-progress .progress-bar.indeterminate"), nullptr);
  EXPECT_EQ(text_of("main .btn-primary"), "Generating…");
  EXPECT_NE(page.find("main .btn-primary")->attr("disabled"), nullptr);
  EXPECT_NE(page.find("select")->attr("disabled"), nullptr);
  EXPECT_EQ(page.find("textarea")->attr("disabled"), nullptr) << "the brief stays editable";

  until([&] { return shows(".gen-progress p", "Painting the portrait…"); }, "painting");
  EXPECT_NE(page.find(".gen-progress .progress-bar.indeterminate"), nullptr) << "slides until a fraction above 0";
  // The bar has a style attribute only once a fraction is known, so its presence marks the change
  // from sliding to filling.
  until([&] { auto* b = page.find(".gen-progress .progress-bar"); return b && b->attr("style"); }, "a fraction");
  // This bar prints one decimal even for a whole number, unlike the one on the stage, where a full
  // bar reads 100%.
  EXPECT_EQ(*page.find(".gen-progress .progress-bar")->attr("style"), "width: 50.0%");

  until([&] { return page.location().starts_with("/character/"); }, "the profile");
  settle();
  EXPECT_EQ(text_of(".profile-meta h2"), "cat");
  EXPECT_NE(page.find(".profile-hero img.portrait-full"), nullptr);
  EXPECT_EQ(text_of(".char-row.selected .char-name"), "cat");
  EXPECT_EQ(store_.notice.peek(), std::nullopt);
  // The request that reached the worker shows that the picture was asked for as a portrait.
  EXPECT_NE(worker_.raw_requests().find("\"portrait\":true"), std::string::npos);
}

TEST_F(StoryScreens, CreateFailuresKeepTheFormOrSayThePortraitFailed) {
  // No chat model and no Hub: the error with its causes, the brief kept.
  auto& page = open("/create");
  page.input("textarea.brief", "a brave knight");
  page.click("main .btn-primary");
  settle();
  ASSERT_NE(page.find("main p.error"), nullptr);
  // The address of the hub in the message shows that the cause came through to the page and not
  // just a general failure.
  EXPECT_NE(text_of("main p.error").find("127.0.0.1:9"), std::string::npos)
      << text_of("main p.error");
  EXPECT_EQ(*page.find("textarea.brief")->attr("value"), "a brave knight");
  EXPECT_EQ(text_of("main .btn-primary"), "Generate character");
  EXPECT_EQ(page.location(), "/create");

  // The portrait fails: the profile opens, the notice says why.
  testing::place_tiny_llm(kConfig, writes({"N", "A", "M", "E", ":", " cat"}));
  // The worker gets halfway and then exits with an error before writing a picture, so the text
  // part succeeds and the portrait does not.
  worker_.set_script("say PROGRESS 0.5;exit 1");
  // The brief is still in the form from the failed attempt, so one click starts it again.
  page.click("main .btn-primary");
  settle();
  EXPECT_TRUE(page.location().starts_with("/character/"));
  ASSERT_TRUE(store_.notice.peek());
  // A character without a portrait is kept, so the failure goes to the notice and the profile
  // opens all the same.
  EXPECT_EQ(store_.notice.peek()->rfind("Character created, but the portrait couldn't be generated: ", 0), 0u)
      << *store_.notice.peek();
  EXPECT_NE(page.find(".profile-hero .portrait-full.placeholder"), nullptr);
}

TEST_F(StoryScreens, NewScenePanelSetsTheSceneThenOpensItsStage) {
  // With an empty script each answer ends at once. The model offers no name for the scene, and the
  // fallback has to step in.
  testing::place_tiny_llm(kConfig, writes());
  worker_.set_script("sleep 0.4;say PROGRESS 0.5;sleep 0.4;write;exit 0");
  Character ada = add_character("Ada");
  auto& page = open(fmt::format("/character/{}/new-scene", ada.id));
  EXPECT_EQ(text_of("main h2"), "New scene with Ada");
  EXPECT_EQ(text_of("main p.muted"),
            "Each scene is its own conversation in its own setting. Describe where this one opens; the backdrop "
            "then shifts as Ada acts.");
  // Looks the button up at each use, since its text and state change with every render.
  auto start = [&] { return page.find(".scene-new-actions .btn-primary"); };
  EXPECT_NE(start()->attr("disabled"), nullptr);
  page.input("textarea.brief", " \n\t ");
  EXPECT_NE(start()->attr("disabled"), nullptr) << "only white space";

  page.input("textarea.brief", "  a rooftop\nat midnight  ");
  EXPECT_EQ(start()->attr("disabled"), nullptr);
  page.click(start());
  EXPECT_EQ(text_of(".gen-progress p"), "Setting the scene…");
  EXPECT_EQ(start()->text_content(), "Generating…");
  // Cancel is there before the start and again after a failure, but not while the scene is being
  // made.
  EXPECT_EQ(page.find_text("button", "Cancel"), nullptr) << "no Cancel while creating";
  until([&] { return shows(".gen-progress p", "Painting the backdrop…"); }, "painting");
  until([&] { return page.location().find("/scene/") != std::string::npos; }, "the stage");
  settle();
  // Opening the stage hides the sidebar, which is why it has to be expanded below before its rows
  // can be checked.
  EXPECT_FALSE(store_.sidebar_open.peek());
  auto scenes = *backend_->db()->list_scenes(ada.id);
  ASSERT_EQ(scenes.size(), 1u);
  // The blanks at both ends are dropped and the line break inside becomes a space.
  EXPECT_EQ(scenes[0].name, "a rooftop at midnight") << "the fallback name: the trimmed setting's words";
  EXPECT_NE(page.find("img.vn-bg"), nullptr) << "the opening backdrop";
  page.click("button.sidebar-expand");
  settle();
  EXPECT_EQ(text_of(".scene-row.selected span"), "a rooftop at midnight");
}

TEST_F(StoryScreens, NewScenePanelFailuresAndMissingCharacters) {
  Character ada = add_character("Ada");
  auto& page = open(fmt::format("/character/{}/new-scene", ada.id));
  page.input("textarea.brief", "a rooftop");
  page.click(".scene-new-actions .btn-primary");
  settle();  // no chat model: create_scene fails
  EXPECT_EQ(text_of(".scene-new-actions .btn-primary"), "Start scene");
  // A failure leaves the user where they were: same form, same text, and the button back to its
  // first label.
  EXPECT_EQ(*page.find("textarea.brief")->attr("value"), "a rooftop");
  ASSERT_NE(page.find(".scene-new p.error"), nullptr);
  EXPECT_EQ(text_of(".scene-new p.error").rfind("The scene could not be created: ", 0), 0u);
  page.click(page.find_text("button", "Cancel"));
  EXPECT_EQ(page.location(), fmt::format("/character/{}", ada.id));

  // The comma operator opens the page first and reads the text after. The inner parentheses keep
  // the macro from taking the comma as its own.
  EXPECT_EQ((open("/character/999/new-scene"), text_of("main p")), "Character not found.");
}

// A scene of four turns, its opening backdrop and one painted at the second.
class Stage : public StoryScreens {
 protected:
  // Builds the history that the stage tests count on: user, character, user, character. Their ids
  // go into ids_ in that order, so ids_[1] is the second turn. The last reply is blank on purpose,
  // to see how a turn without words is shown.
  void SetUp() override {
    StoryScreens::SetUp();
    ada_ = add_character("Ada");
    scene_ = add_scene(ada_.id, "Harbour");
    auto& db = *backend_->db();
    opening_ = picture(ada_.id, "scene_initial.png");
    // An entry without a message id is the opening backdrop, current from the first turn on.
    ASSERT_TRUE(db.add_entry(scene_.id, std::nullopt, "", "", "p", opening_).ok());
    ids_.push_back(db.add_message(scene_.id, Role::User, "I wave. *waves*")->id);
    ids_.push_back(db.add_message(scene_.id, Role::Assistant, "*lights a lamp* Welcome.")->id);
    later_ = picture(ada_.id, "scene_msg.png");
    // Tied to the second message, so it replaces the opening backdrop from the second turn on.
    ASSERT_TRUE(db.add_entry(scene_.id, ids_[1], "Welcome.", "", "p", later_).ok());
    ids_.push_back(db.add_message(scene_.id, Role::User, "<b>Thanks</b>")->id);
    ids_.push_back(db.add_message(scene_.id, Role::Assistant, "   ")->id);
  }
  std::string path() const { return fmt::format("/character/{}/scene/{}", ada_.id, scene_.id); }
  // Returns a word instead of failing when there is no picture, so it can be polled and printed in
  // a message.
  std::string backdrop() {
    auto* img = page_->find("img.vn-bg");
    return img ? *img->attr("src") : "placeholder";
  }
  // The page holds the address of a picture and the database its path, so paths are converted
  // before they are compared.
  std::string address(const std::string& file) { return *ui::file_address(file); }

  Character ada_;
  Scene scene_;
  std::string opening_, later_;
  std::vector<int64_t> ids_;
};

TEST_F(Stage, EachTurnShowsItsLineAndTheBackdropItHad) {
  auto& page = open(path());
  // Asterisks turn into emphasis in the character's lines but stay as typed in the user's. The
  // third and fourth turns have no picture of their own and keep that of the second.
  struct Case {
    const char* count;
    const char* speaker;
    const char* line_markup;
    std::string backdrop;
  } cases[] = {
      {"1 / 4", "vn-speaker you", "<p class=\"vn-line\">I wave. *waves*</p>", address(opening_)},
      {"2 / 4", "vn-speaker", "<p class=\"vn-line\"><em>lights a lamp</em> Welcome.</p>", address(later_)},
      {"3 / 4", "vn-speaker you", "<p class=\"vn-line\">&lt;b&gt;Thanks&lt;/b&gt;</p>", address(later_)},
      {"4 / 4", "vn-speaker", "<p class=\"vn-line empty\">…</p>", address(later_)},
  };
  // Opens on the last turn; steps back with the button to the first.
  for (int i = 3; i >= 0; --i) {
    // The index runs from 3 down to 0 and the page is on turn i + 1, so the two must move in step.
    const auto& c = cases[i];
    SCOPED_TRACE(c.count);
    EXPECT_EQ(text_of(".vn-nav-count"), c.count);
    EXPECT_EQ(*page.find(".vn-bottom span")->attr("class"), c.speaker);
    EXPECT_EQ(page.markup(".vn-line"), c.line_markup);
    // The new picture may arrive a little after the turn has changed, so it is waited for and not
    // checked at once.
    ASSERT_TRUE(page.run_until([&] { return backdrop() == c.backdrop; }, 5s)) << backdrop();
    EXPECT_EQ(page.find("button[title=\"Previous turn\"]")->attr("disabled") != nullptr, i == 0);
    EXPECT_EQ(page.find("button[title=\"Next turn\"]")->attr("disabled") != nullptr, i == 3);
    // On the last round this button is disabled. The click must do nothing, which the count after
    // the loop confirms.
    page.click("button[title=\"Previous turn\"]");
  }
  EXPECT_EQ(text_of(".vn-nav-count"), "1 / 4") << "not below the first";
  EXPECT_EQ(text_of(".vn-speaker"), "You");
}

TEST_F(Stage, ArrowKeysStepThroughTurnsExceptWhileTypedTextIsEdited) {
  auto& page = open(path());
  // Each step starts from the turn where the one before it ended, so the order of the rows
  // matters.
  struct Step {
    const char* target;
    const char* key;
    const char* count;
  } steps[] = {
      {".vn-stage", "ArrowRight", "4 / 4"},    // not past the last
      {".vn-stage", "ArrowLeft", "3 / 4"},     //
      {".vn-stage", "ArrowLeft", "2 / 4"},     //
      {"input.msg-input", "ArrowLeft", "1 / 4"},  // from an empty field too
      {".vn-stage", "ArrowLeft", "1 / 4"},     // not before the first
      {".vn-stage", "a", "1 / 4"},             // other keys do nothing
      {".vn-stage", "ArrowRight", "2 / 4"},
  };
  for (const auto& s : steps) {
    page.keydown(s.target, s.key);
    EXPECT_EQ(text_of(".vn-nav-count"), s.count) << s.target << " " << s.key;
  }
  page.input("input.msg-input", "half a word");
  // The event carries the field's text together with the key, since the text decides whether an
  // arrow belongs to the caret or to the turns.
  page.dispatch(page.find("input.msg-input"), ui::EventType::KeyDown, "half a word", "ArrowLeft");
  EXPECT_EQ(text_of(".vn-nav-count"), "2 / 4") << "the caret moves, not the turn";
}

TEST_F(Stage, SendingStreamsTheReplyThenPaintsTheTurnsBackdrop) {
  // "*" then " cat*" again and again: a reply of actions, up to the token cap.
  tiny_llm::Spec spec = writes({"*", " cat"});
  // Closes the circle: "*" leads to " cat" and " cat" back to "*". The model never reaches its end
  // token, so only the cap on tokens ends the reply.
  spec.successors.emplace_back(token(" cat"), token("*"));
  testing::place_tiny_llm(kConfig, spec);
  // The pauses leave time to see the page with the reply stored and the backdrop still being
  // painted.
  worker_.set_script("sleep 0.3;say PROGRESS 0.5;sleep 0.3;write;exit 0");
  auto& page = open(path());

  // Only white space: nothing is sent and the field keeps it.
  page.input("input.msg-input", "   ");
  page.keydown("input.msg-input", "Enter");
  EXPECT_EQ(*page.find("input.msg-input")->attr("value"), "   ");
  EXPECT_EQ(text_of(".vn-nav-count"), "4 / 4");

  page.input("input.msg-input", "  Look!  ");
  page.keydown("input.msg-input", "Enter");
  EXPECT_NE(page.find("input.msg-input")->attr("disabled"), nullptr);
  EXPECT_EQ(page.find("button[title=\"Send\"]"), nullptr) << "Stop takes its place";
  // The four turns of the fixture, the new message and its reply make six, and the page moves
  // along to the last.
  until([&] { return shows(".vn-nav-count", "6 / 6"); }, "the stored reply");
  EXPECT_EQ(text_of(".vn-speaker"), "Ada");
  EXPECT_EQ(text_of(".vn-line em"), " cat");
  // The next message need not wait for the picture: the field is released once the reply is
  // stored.
  EXPECT_EQ(page.find("input.msg-input")->attr("disabled"), nullptr) << "free again while the backdrop paints";
  EXPECT_NE(page.find(".vn-progress"), nullptr);
  EXPECT_EQ(page.find(".vn-line.streaming"), nullptr);
  until([&] { return page.find(".vn-progress") == nullptr; }, "the render to end");
  settle();
  auto entries = *backend_->db()->list_entries(scene_.id);
  // The opening backdrop, the one of the second turn and the new one.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(backdrop(), address(entries.back().image_path));
  auto messages = *backend_->db()->list_messages(scene_.id);
  // The sent message is the fifth, at index 4, and was stored without the blanks around it.
  EXPECT_EQ(messages[4].content, "Look!");
  // Stepping back shows the backdrop that was current then.
  page.click("button[title=\"Previous turn\"]");
  page.click("button[title=\"Previous turn\"]");
  // Two steps back from the sixth turn is the fourth, which comes before the new picture.
  ASSERT_TRUE(page.run_until([&] { return backdrop() == address(later_); }, 5s));
}

TEST_F(Stage, StopEndsTheReplyAndKeepsWhatItWrote) {
  tiny_llm::Spec spec = writes({"*", " cat"});  // would write to the token cap
  spec.successors.emplace_back(token(" cat"), token("*"));
  testing::place_tiny_llm(kConfig, spec);
  auto& page = open(path());
  // Counts the stored messages. Each round adds the user's line and the stopped reply, so it goes
  // from 4 to 6 and then to 8. The two ways to stop are wrapped in std::function because two
  // lambdas have different types and could not share one list.
  size_t turns = 4;
  // The Stop button, then Escape on the stage.
  for (auto stop : {std::function<void()>([&] { page.click("button[title=\"Stop\"]"); }),
                    std::function<void()>([&] { page.keydown(".vn-stage", "Escape"); })}) {
    page.input("input.msg-input", "Go on");
    page.keydown("input.msg-input", "Enter");
    ASSERT_NE(page.find("button[title=\"Stop\"]"), nullptr) << "Stop replaces Send while the reply runs";
    // Called right after the key press, with no waiting in between, so the reply has hardly begun.
    stop();
    turns += 2;
    until([&] { return shows(".vn-nav-count", fmt::format("{} / {}", turns, turns)); }, "the stopped reply");
    // The next round needs Send to be back, since a running reply keeps the field disabled.
    until([&] { return page.find("button[title=\"Send\"]") != nullptr; }, "Send again");
    auto messages = *backend_->db()->list_messages(scene_.id);
    ASSERT_EQ(messages.size(), turns);
    // The first token "*" is a single character, while "* cat" would be five, so one character at
    // most means one token at most.
    EXPECT_LE(messages.back().content.size(), 1u) << "stopped within one token: " << messages.back().content;
  }
  settle();
}

TEST_F(Stage, DeletingWhileTheReplyStreamsLeavesNothingBehind) {
  tiny_llm::Spec spec = writes({"*", " cat"});  // an action at every turn: each would paint
  spec.successors.emplace_back(token(" cat"), token("*"));
  testing::place_tiny_llm(kConfig, spec);
  worker_.set_script("sleep 0.3;write;exit 0");
  fs::path pictures = *paths::scenes_dir(ada_.id);
  // The names in the picture folder, or none if the folder does not exist. They are sorted because
  // the order in which a directory is listed is not defined.
  auto files = [&] {
    std::vector<std::string> names;
    if (fs::exists(pictures))
      for (auto& e : fs::directory_iterator(pictures)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken before any reply runs, so whatever is new later can only come from an abandoned turn.
  auto before = files();
  // The scene comes first and the character second, because deleting the character also ends the
  // use of ada_ for further rounds.
  struct Case {
    const char* what;
    const char* trash;
    const char* confirm;
    std::string lands_on;
  } cases[] = {
      {"the open scene", ".scene-row.selected button[title=\"Delete scene\"]",
       ".scene-row.selected button[title=\"Confirm delete\"]", fmt::format("/character/{}", ada_.id)},
      {"its character", ".char-row.selected button[title=\"Delete character\"]",
       ".char-row.selected button[title=\"Confirm delete\"]", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round works on a scene of its own, so the fixture's scene is not touched by the first
    // deletion.
    Scene scene = add_scene(ada_.id, "Doomed");
    auto& page = open(fmt::format("/character/{}/scene/{}", ada_.id, scene.id));
    page.input("input.msg-input", "Go on");
    page.keydown("input.msg-input", "Enter");
    // Stop on the page proves that the reply is still running when the deletion begins.
    ASSERT_NE(page.find("button[title=\"Stop\"]"), nullptr);
    ASSERT_TRUE(page.click(c.trash));
    ASSERT_TRUE(page.click(c.confirm));
    until([&] { return page.location() == c.lands_on; }, "the page after the deletion");
    settle();
    // Whatever the abandoned turn had in flight stores nothing and paints nothing.
    std::this_thread::sleep_for(500ms);
    // The pause before this is longer than the worker's own delay of 0.3 seconds, so a render that
    // had slipped through would have written its file by now.
    settle();
    EXPECT_FALSE(backend_->db()->get_scene(scene.id)->has_value());
    EXPECT_TRUE(backend_->db()->list_messages(scene.id)->empty());
    EXPECT_TRUE(backend_->db()->list_entries(scene.id)->empty());
    auto now = files();
    // Checks one direction only: no file may be new, but old ones may be gone, since deleting the
    // character can take its pictures along.
    for (const auto& f : now) EXPECT_TRUE(std::find(before.begin(), before.end(), f) != before.end()) << f;
  }
  EXPECT_FALSE(backend_->db()->get_character(ada_.id)->has_value());
}

TEST_F(Stage, AnUnpaintedSceneGetsItsOpeningBackdropAndAMissingOneSaysSo) {
  testing::place_tiny_llm(kConfig, writes());
  // The first pause keeps the bar sliding, and the one after the tiny fraction keeps that fraction
  // on screen.
  worker_.set_script("sleep 0.4;say PROGRESS 0.01;sleep 0.4;write;exit 0");
  // Has no entries at all, and that is what makes the stage paint an opening backdrop on its own.
  Scene bare = add_scene(ada_.id, "Bare");
  auto& page = open(fmt::format("/character/{}/scene/{}", ada_.id, bare.id), false);
  until([&] { return page.find(".vn-progress-fill.indeterminate") != nullptr; }, "the sliding bar");
  EXPECT_EQ(text_of(".vn-progress-label"), "Painting the scene…");
  EXPECT_EQ(page.find(".vn-nav-bar"), nullptr) << "no turns yet";
  EXPECT_EQ(page.markup(".vn-line"), "<p class=\"vn-line empty\">…</p>");
  until([&] { auto* f = page.find(".vn-progress-fill"); return f && f->attr("style"); }, "a fraction");
  // One per cent would hardly be visible, so the bar is drawn at no less than 2%, while the label
  // keeps the true figure.
  EXPECT_EQ(*page.find(".vn-progress-fill")->attr("style"), "width: 2%");
  EXPECT_EQ(text_of(".vn-progress-label"), "Painting the scene… 1%");
  until([&] { return page.find(".vn-progress") == nullptr; }, "the end of the render");
  settle();
  EXPECT_NE(page.find("img.vn-bg"), nullptr);

  EXPECT_EQ((open("/character/1/scene/999"), text_of("main p")), "Scene not found.");
}

TEST(StageParts, DialogueShowsTheGrowingReplyOnlyOnTheLastTurn) {
  auto msg = [](Role role, std::string text) { return StoredMessage{.id = 1, .role = role, .content = text}; };
  StoredMessage you = msg(Role::User, "Hi *waves*"), ada = msg(Role::Assistant, "*nods* Hello.");
  // The growing text appears when a reply is running and the last turn is shown, and it then takes
  // the character's name even though the last stored message is the user's. On an earlier turn the
  // stored line stays. White space, an empty history and a bare "**" all leave nothing to show and
  // become the ellipsis.
  struct Case {
    std::vector<StoredMessage> messages;
    size_t turn;
    std::string streaming;
    bool replying;
    const char* markup;
  } cases[] = {
      {{you}, 0, "*smiles* Wel", true,
       "<span class=\"vn-speaker\">Ada</span><p class=\"vn-line streaming\"><em>smiles</em> Wel</p>"},
      {{you, ada, you}, 0, "*smiles* Wel", true,
       "<span class=\"vn-speaker you\">You</span><p class=\"vn-line\">Hi *waves*</p>"},
      {{you, ada}, 1, "", false, "<span class=\"vn-speaker\">Ada</span><p class=\"vn-line\"><em>nods</em> Hello.</p>"},
      {{you}, 0, " \n ", true, "<span class=\"vn-speaker\">Ada</span><p class=\"vn-line empty\">…</p>"},
      {{}, 0, "", false, "<span class=\"vn-speaker\">Ada</span><p class=\"vn-line empty\">…</p>"},
      {{msg(Role::Assistant, "**")}, 0, "", false,
       "<span class=\"vn-speaker\">Ada</span><p class=\"vn-line empty\">…</p>"},
  };
  for (const auto& c : cases) {
    // The signals are made anew for each row, so no state passes from one case to the next.
    DialogueProps props{Character{.name = "Ada"}, ui::Signal(c.messages), ui::Signal(c.turn), ui::Signal(c.streaming),
                        ui::Signal(c.replying)};
    ui::Headless h([=] { return ui::component(DialogueBox, props); });
    EXPECT_EQ(h.markup(), c.markup) << c.streaming;
  }
  // Before the first word: the character is thinking.
  DialogueProps waiting{Character{.name = "Ada"}, ui::Signal(std::vector<StoredMessage>{you}), ui::Signal<size_t>(0),
                        ui::Signal(std::string()), ui::Signal(true)};
  ui::Headless h([=] { return ui::component(DialogueBox, waiting); });
  EXPECT_EQ(h.find(".vn-waiting")->text_content(), "Ada is thinking…");
  // The component was given a copy of these props, but copies of a signal share their value, so
  // setting it here updates the page.
  waiting.streaming.set("W");
  EXPECT_EQ(h.find(".vn-waiting"), nullptr);
}

TEST(StageParts, RenderFillAndBackdropChoice) {
  // The width has a floor of 2% and a ceiling of 100%, so 0.01 gives 2% and 7.0 gives 100%.
  // Between them the fraction is used as it is: 0.375 gives 37.5%.
  struct Fill {
    float p;
    const char* style;
  } fills[] = {{0.01f, "width: 2%"}, {0.375f, "width: 37.5%"}, {1.0f, "width: 100%"}, {7.0f, "width: 100%"}};
  for (const auto& f : fills) EXPECT_EQ(render_fill_width(f.p), f.style) << f.p;

  auto msg = [](int64_t id) { return StoredMessage{.id = id}; };
  auto entry = [](std::optional<int64_t> m, std::string path) { return Entry{.message_id = m, .image_path = path}; };
  // The third argument of backdrop_for is a position in this list and not an id: position 1 stands
  // for message 11.
  std::vector<StoredMessage> messages = {msg(10), msg(11), msg(12), msg(13)};
  // Equal message ids: the first in list order; ids after the shown message never count.
  std::vector<Entry> entries = {entry(11, "a"), entry(std::nullopt, "open"), entry(11, "b"), entry(13, "c")};
  // Position 0 is message 10, and the pictures tied to messages are all later, which leaves the
  // opening one.
  EXPECT_EQ(backdrop_for(entries, messages, 0), "open");
  EXPECT_EQ(backdrop_for(entries, messages, 1), "a");
  // Message 12 has no picture, so that of message 11 still holds.
  EXPECT_EQ(backdrop_for(entries, messages, 2), "a");
  EXPECT_EQ(backdrop_for(entries, messages, 3), "c");
  // A position past the end is treated as the last message.
  EXPECT_EQ(backdrop_for(entries, messages, 99), "c");
  // Without an opening entry there is nothing to fall back on, and a later picture must not be
  // shown early.
  EXPECT_EQ(backdrop_for({entry(11, "a")}, messages, 0), std::nullopt);
  EXPECT_EQ(backdrop_for(entries, {}, 0), "open");
}

}  // namespace
}  // namespace fw
