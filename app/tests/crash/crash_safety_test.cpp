// Crash safety: the journey driver (crash_journey) is killed with SIGKILL at
// seeded moments (at a chosen event of a download, a quantization, a
// painting, a streamed reply, a row being written or reported stored, right
// after a picture is painted, or after a random delay), and
// after every kill the data directory must hold: a sound database with every
// row the driver saw reported as stored, model files that are whole whenever
// they carry their final name, pictures that are complete, no render worker,
// and, once the application has started again, no picture that no row names.
//
// FW_CRASH_SEED replays a run's kill decisions; FW_CRASH_ROUNDS changes the
// number of kills (110 by default); FW_CRASH_PHASE=NAME makes every kill a
// kill point of that phase (to chase one fault).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app_support.h"
#include "async/async.h"
#include "core/download.h"
#include "fake_hub.h"
#include "picture/picture.h"
#include "tiny_image.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhases[] = {"download", "quantize", "paint", "painted", "reply", "store", "write"};

// The highest event number a kill point picks per phase: about what one
// journey cycle produces, so that every point is reached within a cycle.
int max_events(const std::string& phase) {
  static const std::map<std::string, int> m = {
      {"download", 16}, {"quantize", 12}, {"paint", 8}, {"painted", 4}, {"reply", 24}, {"store", 10}, {"write", 16}};
  return m.at(phase);
}

// What the driver's log says must be in the store: every row reported as
// stored and not deleted since (ids are reused after a deletion).
struct Expected {
  std::map<int64_t, int64_t> scenes;    // scene -> character
  std::map<int64_t, int64_t> messages;  // message -> scene
  std::map<int64_t, int64_t> entries;   // entry -> scene
  std::set<int64_t> characters, portraits;
  bool downloaded = false;

  void drop_scene(int64_t s) {
    scenes.erase(s);
    std::erase_if(messages, [&](const auto& kv) { return kv.second == s; });
    std::erase_if(entries, [&](const auto& kv) { return kv.second == s; });
  }
  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string verb, kind;
    int64_t id = 0, parent = 0;
    in >> verb >> kind >> id >> parent;
    if (verb == "stored") {
      if (kind == "character") characters.insert(id);
      if (kind == "portrait") portraits.insert(id);
      if (kind == "scene") scenes[id] = parent;
      if (kind == "message") messages[id] = parent;
      if (kind == "entry") entries[id] = parent;
    } else if (verb == "deleting" && kind == "scene") {
      drop_scene(id);
    } else if (verb == "deleting" && kind == "character") {
      characters.erase(id);
      portraits.erase(id);
      std::vector<int64_t> gone;
      for (const auto& [s, c] : scenes)
        if (c == id) gone.push_back(s);
      for (auto s : gone) drop_scene(s);
    } else if (verb == "deleting" && kind == "all") {
      *this = Expected{};
    } else if (verb == "downloaded") {
      downloaded = true;
    }
  }
};

class Sqlite {
 public:
  explicit Sqlite(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("opening " + path.string() + ": " + sqlite3_errmsg(db_));
  }
  ~Sqlite() { sqlite3_close(db_); }
  // Every row of a query, its columns joined by "|" (NULL as "<null>").
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("<null>"));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return out;
  }
  std::set<int64_t> ids(const std::string& table) {
    std::set<int64_t> out;
    for (const auto& r : rows("SELECT id FROM " + table)) out.insert(std::stoll(r));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

bool decodes(const fs::path& p) { return picture::read_png(p).ok(); }

// Files under `dir`, relative, sorted.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    // Render workers left by a killed driver become our children, so that
    // we can wait for them and see how they ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    hub_dir_ = root_.path() / "hub";
    home_ = root_.path() / "home";
    log_ = root_.path() / "journey.log";
    config_ = root_.path() / "tiny.toml";

    testing::ConfigDoc doc("tiny");
    doc.set("image", "arch", "\"flux\"")
        .set("image", "width", "32")
        .set("image", "height", "32")
        .set("image", "default_steps", "2")
        .set("image", "guidance_scale", "0")
        .source({{"kind", "\"flux_convert\""},
                 {"transformer_repo", "\"tiny/flux\""},
                 {"transformer_file", "\"flux1-dev.sft\""},
                 {"quant", "\"q4_0\""}});
    testing::write_file(config_, doc.text());

    // The chat model answers "* cat* cat…": every reply holds actions, so
    // every turn paints.
    auto id = [](const std::string& t) { return tiny_llm::token_id(t).value(); };
    tiny_llm::Spec spec;
    spec.favour_token = id("<|eot_id|>");
    spec.successors = {{id("\n"), id("*")}, {id("*"), id(" cat")}, {id(" cat"), id("*")}};
    for (const char* repo : {"org/llm-GGUF", "org/llm"}) fs::create_directories(hub_dir_ / repo);
    auto model = tiny_llm::write_model(fakehub::hub_file_path(hub_dir_, "org/llm-GGUF", "llm-Q4_K_M.gguf"), spec);
    ASSERT_TRUE(model) << model.error().full();
    ASSERT_TRUE(tiny_llm::write_tokenizer(fakehub::hub_file_path(hub_dir_, "org/llm", "tokenizer.json")));
    ASSERT_TRUE(tiny_image::write_flux_hub(hub_dir_, "tiny/flux", "flux1-dev.sft", {}));
    hub_ = std::make_unique<fakehub::FakeHub>(hub_dir_);

    // What an uninterrupted download and preparation leave: the reference
    // for every model file that carries its final name.
    testing::TempDataHome ref;
    testing::ScopedEnv endpoint("HF_ENDPOINT", hub_->base_url());
    model_config::reload();
    auto meta = model_config::import_config(testing::slurp(config_));
    ASSERT_TRUE(meta) << meta.error().full();
    download::Progress quiet = [](const std::string&, uint64_t, std::optional<uint64_t>) {};
    auto llm_dir = async::block_on(download::ensure_llm_model(*model_config::llm_by_id("tiny"), quiet));
    ASSERT_TRUE(llm_dir) << llm_dir.error().full();
    auto image_dir = async::block_on(download::ensure_image_model(*model_config::image_by_id("tiny"), quiet));
    ASSERT_TRUE(image_dir) << image_dir.error().full();
    models_ref_ = root_.path() / "reference";
    fs::create_directories(models_ref_);
    fs::copy(ref.data_dir() / "models", models_ref_, fs::copy_options::recursive);
    model_config::reload();
  }

  fs::path data() const { return home_ / "fablewick"; }

  // Starts the driver in a process group of its own.
  pid_t start(const std::map<std::string, std::string>& env, bool start_only = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
      ::unsetenv("FABLEWICK_MODELS_DIR");
      ::setenv("HF_ENDPOINT", hub_->base_url().c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int err = ::open((root_.path() / "driver.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 1), ::dup2(err, 2);
      std::vector<std::string> args = {CRASH_JOURNEY, "--config", config_.string(), "--log", log_.string()};
      if (start_only) args.push_back("--start-only");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
  }

  // Waits for the driver; nullopt when it is still running at `until`.
  std::optional<int> wait_until(pid_t pid, Clock::time_point until) {
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return status;
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }

  // Waits until no process of the group is left (reaping the render worker,
  // which came to us when the driver died). A generous bound: a worker that
  // outlives its window by this much is one that does not stop.
  bool group_gone(pid_t pgid) {
    auto until = Clock::now() + 30s;
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(-pgid, &status, WNOHANG);
      if (got < 0 && errno == ECHILD) return true;
      if (Clock::now() > until) return false;
      if (got == 0) std::this_thread::sleep_for(5ms);
    }
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(testing::slurp(log_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string tail() const {
    auto lines = log_lines();
    std::string out = "journey log tail:\n";
    for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
    std::string err = testing::slurp(root_.path() / "driver.err");
    if (err.size() > 2000) err = err.substr(err.size() - 2000);
    return out + "driver stderr tail:\n" + err;
  }

  // Right after a kill: the store, the models and the pictures.
  void check_after_kill(const std::string& where) {
    SCOPED_TRACE(where);
    Expected expected;
    for (const auto& l : log_lines()) expected.apply(l);

    fs::path db_path = data() / "fablewick.db";
    if (fs::exists(db_path)) {
      Sqlite db(db_path);
      EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
      auto have_chars = db.ids("characters"), have_scenes = db.ids("scenes"), have_msgs = db.ids("messages"),
           have_entries = db.ids("entries");
      for (auto c : expected.characters) EXPECT_TRUE(have_chars.count(c)) << "character " << c << " lost";
      for (auto [s, c] : expected.scenes) EXPECT_TRUE(have_scenes.count(s)) << "scene " << s << " lost";
      for (auto [m, s] : expected.messages) EXPECT_TRUE(have_msgs.count(m)) << "message " << m << " lost";
      for (auto [e, s] : expected.entries) EXPECT_TRUE(have_entries.count(e)) << "entry " << e << " lost";
      auto with_portrait =
          db.rows("SELECT id FROM characters WHERE portrait_path IS NOT NULL");
      for (auto c : expected.portraits)
        EXPECT_NE(std::find(with_portrait.begin(), with_portrait.end(), std::to_string(c)), with_portrait.end())
            << "portrait of character " << c << " lost";
      // Every picture a row names is there, whole.
      for (const auto& p : db.rows("SELECT portrait_path FROM characters WHERE portrait_path IS NOT NULL "
                                   "UNION ALL SELECT image_path FROM entries"))
        EXPECT_TRUE(decodes(p)) << "the picture of a row is missing or broken: " << p;
    } else {
      EXPECT_TRUE(expected.characters.empty()) << "the store is gone";
    }
    // A picture under its final name is complete.
    for (const auto& f : files_under(data() / "scenes")) {
      if (fs::path(f).extension() != ".png") continue;
      EXPECT_TRUE(decodes(data() / "scenes" / f)) << "incomplete picture " << f;
    }

    // A model file under its final name is whole; a model reported ready has them all.
    for (const auto& f : files_under(models_ref_)) {
      fs::path have = data() / "models" / f;
      if (fs::exists(have)) {
        EXPECT_TRUE(testing::slurp(have) == testing::slurp(models_ref_ / f)) << "incomplete model file " << f;
      } else {
        EXPECT_FALSE(expected.downloaded) << "model file " << f << " missing after the download was reported";
      }
    }
    if (expected.downloaded) {
      for (const auto& f : files_under(data() / "models"))
        EXPECT_TRUE(fs::exists(models_ref_ / f)) << "left over beside a ready model: " << f;
    }
  }

  // After the application started again: no picture that no row names.
  void check_after_start(const std::string& where) {
    SCOPED_TRACE(where);
    std::set<std::string> named;
    if (fs::exists(data() / "fablewick.db")) {
      Sqlite db(data() / "fablewick.db");
      for (const auto& p : db.rows("SELECT portrait_path FROM characters WHERE portrait_path IS NOT NULL "
                                   "UNION ALL SELECT image_path FROM entries"))
        named.insert(fs::path(p).lexically_normal().string());
    }
    for (const auto& f : files_under(data() / "scenes")) {
      fs::path p = (data() / "scenes" / f).lexically_normal();
      EXPECT_TRUE(named.count(p.string())) << "orphan picture file " << f;
    }
  }

  testing::TempDir root_;
  fs::path hub_dir_, home_, log_, config_, models_ref_;
  std::unique_ptr<fakehub::FakeHub> hub_;
};

TEST_F(CrashSafety, KillsAnywhereLoseNothing) {
  uint64_t seed = std::random_device()();
  if (const char* s = std::getenv("FW_CRASH_SEED")) seed = std::stoull(s);
  int rounds = 110;
  if (const char* r = std::getenv("FW_CRASH_ROUNDS")) rounds = std::stoi(r);
  std::cout << "crash safety seed: " << seed << " (FW_CRASH_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  std::map<std::string, int> fell;  // kill points per phase
  int cycles = 0, kills = 0;
  for (int round = 0; round < rounds; ++round) {
    std::map<std::string, std::string> env;
    std::chrono::milliseconds delay{0};
    std::string plan;
    const char* only = std::getenv("FW_CRASH_PHASE");
    if (std::uniform_int_distribution<int>(0, 99)(rng) < 60 || only) {
      std::string phase = kPhases[std::uniform_int_distribution<size_t>(0, std::size(kPhases) - 1)(rng)];
      if (only) phase = only;
      int n = std::uniform_int_distribution<int>(1, max_events(phase))(rng);
      env = {{"FW_KILL_PHASE", phase}, {"FW_KILL_AFTER", std::to_string(n)}};
      // Now and then the window alone dies, as under the out-of-memory killer.
      if ((phase == "paint" || phase == "painted") && std::uniform_int_distribution<int>(0, 2)(rng) == 0)
        env["FW_KILL_ALONE"] = "1";
      plan = fmt::format("{} event {}{}", phase, n, env.count("FW_KILL_ALONE") ? " (window alone)" : "");
    } else {
      delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 3000)(rng));
      plan = fmt::format("after {} ms", delay.count());
    }
    const std::string where = fmt::format("round {} (seed {}), kill {}", round, seed, plan);
    size_t before = log_lines().size();

    pid_t pid = start(env);
    std::optional<int> status;
    if (delay.count()) {
      status = wait_until(pid, Clock::now() + delay);
      if (!status) {
        ::kill(-pid, SIGKILL);
        status = wait_until(pid, Clock::now() + 60s);
      }
    } else {
      // Every kill point comes round within a cycle or two.
      status = wait_until(pid, Clock::now() + 300s);
      if (!status) {
        ::kill(-pid, SIGKILL);
        wait_until(pid, Clock::now() + 60s);
        FAIL() << where << ": the kill point was never reached\n" << tail();
      }
    }
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << where << ": the journey stopped by itself (" << (status ? *status : -1) << ")\n" << tail();
    ASSERT_TRUE(group_gone(pid)) << where << ": a render worker is still running\n" << tail();

    // Where the kill fell: the kill point, or the step the log shows last.
    auto lines = log_lines();
    std::string phase = "startup";
    for (size_t i = before; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.starts_with("kill ")) phase = l.substr(5, l.find(' ', 5) - 5);
      else if (l.starts_with("phase ")) phase = l.substr(6);
      else if (l.starts_with("deleting")) phase = "delete";
      else if (l.starts_with("cycle")) ++cycles, phase = "between steps";
      else if (l == "up") phase = "between steps";
      else if (l.starts_with("stored")) phase = "after a stored row";
    }
    ++fell[delay.count() ? "timed, " + phase : phase];
    ++kills;

    check_after_kill(where);
    pid_t again = start({}, true);
    auto started = wait_until(again, Clock::now() + 120s);
    ASSERT_TRUE(started && WIFEXITED(*started) && WEXITSTATUS(*started) == 0)
        << where << ": the application did not start again\n" << tail();
    ASSERT_TRUE(group_gone(again));
    check_after_start(where);
    if (HasFailure()) {
      ADD_FAILURE() << tail();
      break;
    }
  }

  std::string report = fmt::format("{} kill points over {} whole cycles:", kills, cycles);
  for (const auto& [p, n] : fell) report += fmt::format(" {} {},", p, n);
  std::cout << report << "\n";
  RecordProperty("kill_points", report);
  // The journey went on between the kills.
  EXPECT_GT(cycles, 0);
}

}  // namespace
}  // namespace fw
