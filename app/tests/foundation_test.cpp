/*
 * Checks how command lines are sorted into worker mode, window mode or an error, how a render
 * request travels between JSON and its struct, and how the store opens or fails to. The parsers
 * are called directly with argument lists and JSON text, while run_exe starts the built executable
 * through the shell to check the exit status and text a caller sees. Tests that touch the store
 * first make a TempDataHome, since Backend::create takes its location from there and opens the
 * database right away.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "core/paths.h"
#include "render_subprocess.h"
#include "run_mode.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing::TempDataHome;

TEST(RunMode, OnlyTheExactSecondArgumentSelectsTheWorker) {
  struct Case {
    std::vector<std::string> args;
    // nullopt means window mode, while an empty string still means worker mode: a switch with no
    // value yields an empty request, which parse_request then rejects.
    std::optional<std::string> request;
  } cases[] = {
      {{"fablewick"}, std::nullopt},
      {{"fablewick", "--render-subprocess", "{}"}, "{}"},
      {{"fablewick", "--render-subprocess"}, ""},
      {{"fablewick", "--render-subprocess", "{}", "extra"}, "{}"},
      {{"fablewick", "x", "--render-subprocess", "{}"}, std::nullopt},
      {{"fablewick", "--render-subprocess={}"}, std::nullopt},
      {{"fablewick", "--RENDER-SUBPROCESS", "{}"}, std::nullopt},
      {{"fablewick", "--render-subprocesses"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(render_request_arg(c.args), c.request) << ::testing::PrintToString(c.args);
}

TEST(RunMode, CommandLineOfWindowMode) {
  using Action = CommandLine::Action;
  // Arguments are judged from left to right and the first decisive one wins: --version --help
  // gives Version, and --bogus --help gives the error. A bare -- ends the options, so the --help
  // behind it counts as a stray argument.
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string error;
  } cases[] = {
      {{"fablewick"}, Action::Window, ""},
      {{"fablewick", "--"}, Action::Window, ""},
      {{"fablewick", "--help"}, Action::Help, ""},
      {{"fablewick", "-h"}, Action::Help, ""},
      {{"fablewick", "--version"}, Action::Version, ""},
      {{"fablewick", "-V"}, Action::Version, ""},
      {{"fablewick", "--version", "--help"}, Action::Version, ""},
      {{"fablewick", "--verbose"}, Action::Error, "unrecognized option '--verbose'"},
      {{"fablewick", "--bogus", "--help"}, Action::Error, "unrecognized option '--bogus'"},
      {{"fablewick", "story.db"}, Action::Error, "unexpected argument 'story.db'"},
      {{"fablewick", "--", "--help"}, Action::Error, "unexpected argument '--help'"},
      {{"fablewick", "-"}, Action::Error, "unrecognized option '-'"},
  };
  for (const auto& c : cases) {
    const CommandLine cli = parse_command_line(c.args);
    EXPECT_EQ(cli.action, c.action) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(RenderRequest, ParsesAllSevenKeysAndIgnoresExtras) {
  auto r = render_subprocess::parse_request(
      R"({"model_id":"m","steps":4,"guidance":3.5,"prompt":"a cat","out":"/o.png","baselines":["/b.png"],"portrait":false,"x":1})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, (render_subprocess::RenderRequest{"m", 4, 3.5, "a cat", "/o.png", {"/b.png"}, false}));
  // The text is compared byte for byte, which pins the key order and shows that the extra x is
  // dropped on the way out.
  EXPECT_EQ(render_subprocess::to_json(*r),
            R"({"model_id":"m","steps":4,"guidance":3.5,"prompt":"a cat","out":"/o.png","baselines":["/b.png"],"portrait":false})");
  EXPECT_EQ(*render_subprocess::parse_request(render_subprocess::to_json(*r)), *r);
}

TEST(RenderRequest, RejectsMissingOrMistypedFields) {
  const std::string full =
      R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":true})";
  // Parsing full again in each round leaves exactly one key missing, so the message can name just
  // that field.
  for (const char* key : {"model_id", "steps", "guidance", "prompt", "out", "baselines", "portrait"}) {
    auto doc = nlohmann::json::parse(full);
    doc.erase(key);
    auto r = render_subprocess::parse_request(doc.dump());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("missing field `{}`", key));
  }
  EXPECT_FALSE(render_subprocess::parse_request(R"({"model_id":"m","steps":-1,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":true})").ok());
  EXPECT_FALSE(render_subprocess::parse_request(R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","baselines":[1],"portrait":true})").ok());
  EXPECT_FALSE(render_subprocess::parse_request("[]").ok());
  EXPECT_FALSE(render_subprocess::parse_request("").ok());
}

struct Run {
  int status;
  // Holds whichever stream run_exe captured, so it is standard output for the help and version
  // calls.
  std::string err;
};

// Runs the real executable, capturing standard error (or standard output).
Run run_exe(const std::vector<std::string>& args, bool capture_stdout = false) {
  std::string cmd = FABLEWICK_EXE;
  for (const auto& a : args) {
    std::string q = "'";
    // Within single quotes the shell takes everything literally except the quote itself, so it is
    // closed, escaped and reopened: it's becomes 'it'\''s'. The JSON requests reach the program
    // intact this way.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  // Redirections apply from left to right: standard error first joins the pipe, then standard
  // output is thrown away. In the reverse order both would go to /dev/null and nothing would be
  // captured.
  cmd += capture_stdout ? " 2>/dev/null" : " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // pclose waits for the command and returns a wait status, which has to be unpacked; -1 stands
  // for any end other than a normal exit.
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// What a command-line user sees; none of it needs a display.
TEST(RunMode, HelpVersionAndBadOptionsPrintAndExit) {
  auto help = run_exe({"--help"}, true);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err.rfind("Usage: fablewick [OPTION...]\n", 0), 0u) << help.err;
  auto ver = run_exe({"--version"}, true);
  EXPECT_EQ(ver.status, 0);
  EXPECT_EQ(ver.err, fmt::format("fablewick {}\n", version()));
  EXPECT_TRUE(std::regex_match(version(), std::regex(R"(\d+\.\d+\.\d+)"))) << version();
  auto bad = run_exe({"--bogus"});
  // Status 2 marks a bad command line, distinct from the 1 that a failed render worker returns.
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "fablewick: unrecognized option '--bogus'\nTry 'fablewick --help' for more information.\n");
  // GTK's own options are GTK's, even next to ours.
  auto gtk = run_exe({"--display=:99", "--version"}, true);
  EXPECT_EQ(gtk.status, 0);
  EXPECT_EQ(gtk.err, ver.err);
}

TEST(RenderWorker, ExitStatusContract) {
  auto missing = run_exe({"--render-subprocess", "{}"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "render-subprocess error: bad render request: missing field `model_id`\n");
  auto none = run_exe({"--render-subprocess"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("render-subprocess error: bad render request: ", 0), 0u) << none.err;
  auto no_baselines = run_exe({"--render-subprocess",
                               R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","portrait":true})"});
  EXPECT_EQ(no_baselines.status, 1);
  EXPECT_EQ(no_baselines.err, "render-subprocess error: bad render request: missing field `baselines`\n");
  // A number beyond the double range, even in a key nobody reads: an error line, not an abort.
  auto huge = run_exe({"--render-subprocess",
                       R"({"model_id":"m","steps":4,"guidance":0,"prompt":"p","out":"/o","baselines":[],"portrait":true,"x":1e999})"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_TRUE(huge.err.starts_with("render-subprocess error: bad render request: ")) << huge.err;
}

TEST(Backend, CreatesAndMigratesTheStore) {
  TempDataHome home;
  auto backend = Backend::create();
  ASSERT_TRUE(backend.ok()) << backend.error().full();
  EXPECT_EQ((*backend)->config().context_len, 8192u);
  EXPECT_TRUE(fs::exists(home.data_dir() / "fablewick.db"));
  // Listing characters needs the tables to exist, so an empty list shows that the schema was
  // created along with the file.
  EXPECT_TRUE((*backend)->db()->list_characters()->empty());
}

TEST(Backend, BadDataDirectoriesGiveErrorChains) {
  {
    TempDataHome home;
    fs::create_directories(home.data_dir());
    // 8192 bytes of z lack SQLite's file header, so SQLite opens the path but refuses the content.
    std::ofstream(home.data_dir() / "fablewick.db") << std::string(8192, 'z');
    auto backend = Backend::create();
    ASSERT_FALSE(backend.ok());
    EXPECT_NE(backend.error().full().find("not a database"), std::string::npos) << backend.error().full();
  }
  {
    TempDataHome home;
    fs::create_directories(home.data_dir() / "fablewick.db");  // a directory in the file's place
    auto backend = Backend::create();
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error().message(), "opening sqlite db at " + (home.data_dir() / "fablewick.db").string());
  }
  if (geteuid() != 0) {  // root ignores permission bits
    TempDataHome home;
    fs::create_directories(home.data_dir());
    // With 0500 the directory can be read and entered but no file can be created in it.
    chmod(home.data_dir().c_str(), 0500);
    auto backend = Backend::create();
    // The write bit returns before the ASSERT, which leaves the test on failure and would
    // otherwise leave a directory that cannot be emptied.
    chmod(home.data_dir().c_str(), 0700);
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error().message(), "opening sqlite db at " + (home.data_dir() / "fablewick.db").string());
  }
}

}  // namespace
}  // namespace fw
