#include "async/process.h"

#include "async/blocking.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace async {

namespace {

base::Error os_error(int err) { return base::Error(fmt::format("{} (os error {})", strerrordesc_np(err), err)); }

}  // namespace

// Exit status

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string out = fmt::format("signal: {}", *s);
    if (const char* abbrev = sigabbrev_np(*s)) out += fmt::format(" (SIG{})", abbrev);
    if (core_dumped()) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognized wait status: {} {:#x}", raw, raw);
}

// Shared state of a child, reachable from blocking jobs that may outlive it.

namespace detail {

struct ProcState {
  pid_t pid = -1;
  std::mutex m;
  std::optional<int> status;  // set once reaped; the pid is free from then on

  // Blocks until the child has exited, then reaps it (once).
  base::Result<int> wait_blocking() {
    for (;;) {
      {
        std::lock_guard lk(m);
        if (status) return *status;
      }
      // Wait without reaping, so that kill() can never hit a recycled pid.
      siginfo_t info{};
      if (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1) {
        if (errno == EINTR) continue;
        int err = errno;
        std::lock_guard lk(m);
        if (status) return *status;  // another waiter reaped it meanwhile
        return os_error(err);
      }
      std::lock_guard lk(m);
      if (!status) {
        int st = 0;
        pid_t r;
        do {
          r = waitpid(pid, &st, 0);
        } while (r == -1 && errno == EINTR);
        if (r == -1) return os_error(errno);
        status = st;
      }
      return *status;
    }
  }
};

struct PipeState {
  int fd = -1;
  std::mutex read_mutex;  // held across one blocking read
  std::mutex m;           // guards the fields below, never held across a read
  std::string buffer;
  bool eof = false;
  std::optional<int> error;

  ~PipeState() {
    if (fd >= 0) close(fd);
  }

  // One blocking read into the buffer.
  void fill() {
    std::lock_guard rl(read_mutex);
    {
      std::lock_guard lk(m);
      if (eof || error || buffer.find('\n') != std::string::npos) return;
    }
    char chunk[65536];
    ssize_t n;
    do {
      n = read(fd, chunk, sizeof chunk);
    } while (n == -1 && errno == EINTR);
    int err = errno;
    std::lock_guard lk(m);
    if (n > 0)
      buffer.append(chunk, size_t(n));
    else if (n == 0)
      eof = true;
    else
      error = err;
  }

  // A complete line, the unterminated rest at the end, or nothing yet.
  // `finished` tells that nothing more will come.
  std::optional<std::string> take_line(bool& finished, std::optional<int>& err) {
    std::lock_guard lk(m);
    finished = false;
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (error) {
      err = error;
      finished = true;
      return std::nullopt;
    }
    if (eof) {
      finished = true;
      if (buffer.empty()) return std::nullopt;
      std::string line = std::move(buffer);
      buffer.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    return std::nullopt;
  }
};

}  // namespace detail

// Child

base::Result<Child> Child::spawn(const Command& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == -1) return os_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string dir;
  if (command.working_dir) {
    dir = command.working_dir->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int err = command.program.find('/') == std::string::npos
                ? posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ)
                : posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return os_error(err);
  }

  Child child;
  child.proc_ = std::make_shared<detail::ProcState>();
  child.proc_->pid = pid;
  child.out_ = std::make_shared<detail::PipeState>();
  child.out_->fd = fds[0];
  return child;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    proc_ = std::move(o.proc_);
    out_ = std::move(o.out_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (!proc_) return;
  {
    std::lock_guard lk(proc_->m);
    if (proc_->status) return;
    ::kill(proc_->pid, SIGKILL);
  }
  detail::submit_blocking([p = proc_] { (void)p->wait_blocking(); });
  proc_.reset();
  out_.reset();
}

int Child::pid() const { return proc_->pid; }

Task<std::optional<std::string>> Child::next_line() {
  auto out = out_;
  for (;;) {
    bool finished = false;
    std::optional<int> err;
    auto line = out->take_line(finished, err);
    if (err) co_return os_error(*err);
    if (line || finished) co_return line;
    // Named first: g++ 12 destroys a lambda built inside a co_await twice.
    auto fill = [out] { out->fill(); };
    auto filled = co_await spawn_blocking(std::move(fill));
    if (!filled) co_return std::move(filled).error();
  }
}

Task<ExitStatus> Child::wait() {
  auto proc = proc_;
  auto reap = [proc] { return proc->wait_blocking(); };
  auto joined = co_await spawn_blocking(std::move(reap));
  if (!joined) co_return std::move(joined).error();
  int raw = CO_TRY(std::move(*joined));
  co_return ExitStatus{raw};
}

base::Result<void> Child::kill(int signal) {
  std::lock_guard lk(proc_->m);
  if (proc_->status) return {};
  if (::kill(proc_->pid, signal) == -1) return os_error(errno);
  return {};
}

}  // namespace async
