// crash_journey: plays a user's journey headless through the window's backend,
// over and over, so that a test can kill it anywhere and check what survives.
//
//   crash_journey --config FILE --log FILE [--start-only]
//
// The data directory and the Hub come from the environment (XDG_DATA_HOME,
// XDG_CACHE_HOME, HF_ENDPOINT), as for the application. Each cycle: install
// the configuration in FILE and download it (the FLUX preparation included),
// create a character with its portrait, open a scene with its backdrop, play
// two turns that paint, delete the scene, open another, play a turn, delete
// the character, delete all data. Every step works from what the store and
// the disk hold, so a restarted driver continues where the killed one was.
//
// The log (appended line by line, never rewritten) says what the backend
// reported as done, before the next thing starts:
//   up                                  the backend opened the store
//   phase NAME                          a step starts
//   stored character|scene|message|entry ID [PARENT]
//   stored portrait CHARACTER           the portrait's path is stored
//   downloaded                          both models reported ready (or found so)
//   deleting scene|character ID | deleting all    (before the deletion)
//   cycle N                             a cycle ended
//   kill PHASE N                        the driver kills itself now
//
// A kill point: with FW_KILL_PHASE and FW_KILL_AFTER=N the driver sends
// SIGKILL at the Nth event of that phase since its start: to its process
// group (the render worker dies with it), or to itself alone when
// FW_KILL_ALONE=1 (as the out-of-memory killer would). The phases: a
// download's or a quantization's progress report, a painting's fraction, a
// picture just painted (its worker has exited, its row is not stored yet), a
// piece of a streamed reply, a row the store reports stored, and a row that
// SQLite is writing (inside its transaction).
//
// The driver is its backend's render worker too: with "--render-subprocess"
// it runs the application's worker and waits for it, which is where the
// "painted" kill point sits.
// --start-only opens the backend, logs "up" and exits.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "async/async.h"
#include "backend/backend.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace {

using namespace fw;

class Journal {
 public:
  explicit Journal(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      std::perror("opening the journey log");
      std::exit(2);
    }
  }
  // One write per line: a kill never leaves half a line before a whole one.
  void line(const std::string& text) {
    std::string l = text + "\n";
    if (::write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(2);
  }

 private:
  int fd_;
};

class KillPoints {
 public:
  KillPoints(Journal& journal) : journal_(journal) {
    if (const char* p = std::getenv("FW_KILL_PHASE")) phase_ = p;
    if (const char* n = std::getenv("FW_KILL_AFTER")) after_ = std::atoi(n);
    if (const char* a = std::getenv("FW_KILL_ALONE")) alone_ = std::string(a) == "1";
  }
  const std::string& phase() const { return phase_; }
  void at(const std::string& phase) {
    if (phase == phase_ && ++counts_[phase] == after_) kill(::getpid());
  }
  // The Nth event counted elsewhere (by `count`, the events so far).
  void at_count(const std::string& phase, int count, pid_t driver) {
    if (phase == phase_ && count == after_) kill(driver);
  }

 private:
  [[noreturn]] void kill(pid_t driver) {
    journal_.line(fmt::format("kill {} {}", phase_, after_));
    ::kill(alone_ ? driver : 0, SIGKILL);
    if (driver != ::getpid()) ::_exit(0);  // the worker's wrapper, whose driver is gone
    for (;;) ::pause();
  }

  Journal& journal_;
  std::string phase_;
  int after_ = 0;
  bool alone_ = false;
  std::map<std::string, int> counts_;
};

[[noreturn]] void fail(Journal& journal, const std::string& what) {
  journal.line("error " + what);
  fmt::print(stderr, "crash_journey: {}\n", what);
  std::exit(1);
}

template <class T>
T need(Journal& journal, base::Result<T> r, const char* what) {
  if (!r) fail(journal, fmt::format("{}: {:#}", what, r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

class Journey {
 public:
  Journey(Journal& journal, KillPoints& kills, std::shared_ptr<Backend> backend, std::string config_text)
      : log_(journal), kills_(kills), backend_(std::move(backend)), config_text_(std::move(config_text)) {}

  void run() {
    for (int cycle = 0;; ++cycle) {
      download();
      Character c = character();
      Scene first = scene(c);
      turns(c, first, 2);
      delete_scenes(c);
      Scene second = scene(c);
      turns(c, second, 1);
      delete_characters();
      delete_all();
      log_.line(fmt::format("cycle {}", cycle));
    }
  }

 private:
  Db& db() { return *backend_->db(); }
  void stored(const std::string& what) {
    log_.line("stored " + what);
    kills_.at("store");
  }
  GenProgressSink painting() {
    return [this](GenProgress p) {
      if (std::holds_alternative<GenProgress::Painting>(p.stage)) kills_.at("paint");
    };
  }

  void download() {
    std::string id = model_config::parse_and_validate(config_text_).value().id;
    if (!model_config::llm_by_id(id)) need(log_, model_config::import_config(config_text_), "importing");
    config_id_ = id;
    auto status = backend_->configs();
    if (!status.empty() && status.front().downloaded) {
      log_.line("downloaded");
      return;
    }
    log_.line("phase download");
    bool quantizing = false;
    download::Progress progress = [this, &quantizing](const std::string& label, uint64_t, std::optional<uint64_t>) {
      if (!label.ends_with("(quantizing)")) return kills_.at("download");
      if (!std::exchange(quantizing, true)) log_.line("phase quantize");
      kills_.at("quantize");
    };
    need(log_, async::block_on(backend_->download_config(id, progress)), "downloading");
    log_.line("downloaded");
  }

  Character character() {
    auto all = need(log_, db().list_characters(), "listing characters");
    if (all.empty()) {
      log_.line("phase character");
      auto made = need(log_, async::block_on(backend_->create_character("a lighthouse keeper", config_id_, painting())),
                       "creating a character");
      stored(fmt::format("character {}", made.character.id));
      if (made.character.portrait_path) stored(fmt::format("portrait {}", made.character.id));
      return made.character;
    }
    Character c = all.front();
    if (!c.portrait_path) {
      log_.line("phase portrait");
      need(log_, async::block_on(backend_->generate_portrait(c, painting())), "painting a portrait");
      stored(fmt::format("portrait {}", c.id));
      c = need(log_, db().get_character(c.id), "reading a character").value();
    }
    return c;
  }

  Scene scene(const Character& c) {
    auto scenes = need(log_, db().list_scenes(c.id), "listing scenes");
    if (scenes.empty()) {
      log_.line("phase scene");
      Scene s = need(log_, async::block_on(backend_->create_scene(c.id, "a harbour at night", painting())),
                     "opening a scene");
      stored(fmt::format("scene {} {}", s.id, c.id));
      if (auto e = need(log_, db().latest_entry(s.id), "reading entries")) stored(fmt::format("entry {} {}", e->id, s.id));
      return s;
    }
    Scene s = scenes.back();
    if (!need(log_, db().latest_entry(s.id), "reading entries")) {
      log_.line("phase backdrop");
      RenderProgress fraction = [this](float) { kills_.at("paint"); };
      auto e = need(log_, async::block_on(backend_->generate_initial_entry(s.id, fraction)), "painting a backdrop");
      if (e) stored(fmt::format("entry {} {}", e->id, s.id));
    }
    return s;
  }

  void turns(const Character& c, const Scene& s, int wanted) {
    for (;;) {
      auto messages = need(log_, db().list_messages(s.id), "listing messages");
      int replies = 0;
      for (const auto& m : messages) replies += m.role == Role::Assistant;
      if (replies >= wanted) return;
      log_.line("phase turn");
      TurnEvents events;
      events.on_player_message = [this, &s](const StoredMessage& m) {
        if (m.id) stored(fmt::format("message {} {}", m.id, s.id));
      };
      events.on_piece = [this](const std::string&) { kills_.at("reply"); };
      events.on_reply = [this, &s](const StoredMessage& m) {
        if (m.id) stored(fmt::format("message {} {}", m.id, s.id));
      };
      events.on_render = [this](std::optional<float> f) {
        if (f) kills_.at("paint");
      };
      events.on_entry = [this, &s](const Entry& e) { stored(fmt::format("entry {} {}", e.id, s.id)); };
      need(log_, async::block_on(backend_->play_turn(c, s.id, messages, "*waves* Hello!", events)), "playing a turn");
    }
  }

  void delete_scenes(const Character& c) {
    for (const auto& s : need(log_, db().list_scenes(c.id), "listing scenes")) {
      log_.line(fmt::format("deleting scene {}", s.id));
      need(log_, async::block_on(backend_->delete_scene(s.id)), "deleting a scene");
    }
  }

  void delete_characters() {
    for (const auto& c : need(log_, db().list_characters(), "listing characters")) {
      log_.line(fmt::format("deleting character {}", c.id));
      need(log_, async::block_on(backend_->delete_character(c.id)), "deleting a character");
    }
  }

  void delete_all() {
    log_.line("deleting all");
    need(log_, async::block_on(backend_->delete_all_data()), "deleting all data");
  }

  Journal& log_;
  KillPoints& kills_;
  std::shared_ptr<Backend> backend_;
  std::string config_text_;
  std::string config_id_;
};

KillPoints* g_kill_points = nullptr;

// Installed on every connection SQLite opens in this process.
int watch_writes(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_update_hook(
      db, [](void*, int, const char*, const char*, sqlite3_int64) { g_kill_points->at("write"); }, nullptr);
  return SQLITE_OK;
}

constexpr const char* kLogEnv = "FW_JOURNEY_LOG";
constexpr const char* kPaintedEnv = "FW_JOURNEY_PAINTED";

// The render worker as the backend starts it: the application's worker,
// then the "painted" kill point once it has written its picture. Renders
// run one at a time, so a file counts the pictures since the driver started.
int run_worker(char** argv) {
  pid_t worker = ::fork();
  if (worker == 0) {
    argv[0] = const_cast<char*>(FABLEWICK_EXE);
    ::execv(FABLEWICK_EXE, argv);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  const char* log = std::getenv(kLogEnv);
  const char* counter = std::getenv(kPaintedEnv);
  if (WEXITSTATUS(status) == 0 && log && counter) {
    std::ifstream in(counter);
    int count = 0;
    in >> count;
    std::ofstream(counter) << ++count;
    Journal journal(log);
    KillPoints kills(journal);
    kills.at_count("painted", count, ::getppid());
  }
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--render-subprocess") return run_worker(argv);
  std::string config_path, log_path;
  bool start_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) config_path = argv[++i];
    else if (a == "--log" && i + 1 < argc) log_path = argv[++i];
    else if (a == "--start-only") start_only = true;
    else {
      fmt::print(stderr, "usage: crash_journey --config FILE --log FILE [--start-only]\n");
      return 2;
    }
  }
  if (config_path.empty() || log_path.empty()) {
    fmt::print(stderr, "usage: crash_journey --config FILE --log FILE [--start-only]\n");
    return 2;
  }
  Journal journal(log_path);
  KillPoints kills(journal);
  g_kill_points = &kills;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(watch_writes));
  const std::string painted = log_path + ".painted";
  std::ofstream(painted) << 0;
  ::setenv(kLogEnv, log_path.c_str(), 1);
  ::setenv(kPaintedEnv, painted.c_str(), 1);
  std::ifstream in(config_path);
  std::stringstream text;
  text << in.rdbuf();

  auto backend = need(journal, Backend::create_at(paths::db_path().value(), Config{.context_len = 512}),
                      "opening the backend");
  backend->set_render_worker(std::filesystem::read_symlink("/proc/self/exe"));
  journal.line("up");
  if (start_only) return 0;
  Journey(journal, kills, std::move(backend), text.str()).run();
}
