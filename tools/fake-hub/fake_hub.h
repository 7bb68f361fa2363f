// A stand-in for the Hugging Face Hub on 127.0.0.1: serves a folder as
// /{repo}/resolve/{revision}/{path}, with switches that make it misbehave.
//
//   fw::fakehub::FakeHub hub(dir);                       // any free port
//   hub.place("org/model", "unet/w.safetensors", bytes); // revision "main"
//   setenv("HF_ENDPOINT", hub.base_url().c_str(), 1);
//   hub.set_rule("org/model/unet/w.safetensors", {.cut_after = 10});
//   ... hub.requests()[0].target ...
//
// Layout of the folder: the file {path} of {repo} at revision "main" is
// {root}/{repo}/{path}; at any other revision R (sent with its slashes written
// as %2F, as the Hub clients do) it is {root}/{repo}@{R}/{path}. A file that is
// not there is answered with 404. Every connection gets one response and is
// closed. Header-only, so tests include it without linking anything; the
// fake-hub binary next to it serves a folder for end-to-end runs.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fw::fakehub {

namespace fs = std::filesystem;

// How a file is served. The default serves it plainly with Content-Length.
struct Behavior {
  // Answer with this status instead (404, 500, 302, ...), body "forced".
  std::optional<int> status;
  // With a forced status: the Location header (redirect tests).
  std::optional<std::string> location;
  // Transfer-Encoding: chunked, no Content-Length.
  bool chunked = false;
  // Announce this Content-Length verbatim instead of the real one
  // (a body longer or shorter than announced, absurd lengths).
  std::optional<std::string> content_length;
  // Send only this many body bytes, then close the connection.
  std::optional<uint64_t> cut_after;
  // The body goes out in pieces of this size...
  size_t chunk_size = 64 * 1024;
  // ...each one after this pause (slow delivery).
  std::chrono::milliseconds delay{0};
};

struct Request {
  std::string method;
  std::string target;    // exactly as sent
  std::string repo;      // decoded; empty when the target is not a resolve URL
  std::string revision;  // decoded ("refs/pr/2")
  std::string file;      // decoded
  int status = 0;        // what was answered
};

// Where a hub folder rooted at `root` keeps the file of `repo` at `revision`.
inline fs::path hub_file_path(const fs::path& root, std::string_view repo, std::string_view file,
                              std::string_view revision = "main") {
  std::string dir(repo);
  if (revision != "main") dir += "@" + std::string(revision);
  return root / dir / fs::path(std::string(file));
}

class FakeHub {
 public:
  explicit FakeHub(fs::path root, uint16_t port = 0) : root_(std::move(root)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake-hub: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("fake-hub: cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake-hub: pipe failed");
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHub() { stop(); }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& root() const { return root_; }

  // Where the file of `repo` at `revision` lives in the folder.
  fs::path file_path(std::string_view repo, std::string_view file, std::string_view revision = "main") const {
    return hub_file_path(root_, repo, file, revision);
  }
  // Writes a file into the folder (tests).
  fs::path place(std::string_view repo, std::string_view file, std::string_view bytes,
                 std::string_view revision = "main") const {
    fs::path p = file_path(repo, file, revision);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }

  // Behaviour for every file without a rule of its own.
  void set_default(Behavior b) {
    std::lock_guard lk(mu_);
    default_ = std::move(b);
  }
  // Behaviour for one file, named "{repo}/{path}" (any revision).
  void set_rule(const std::string& repo_file, Behavior b) {
    std::lock_guard lk(mu_);
    rules_[repo_file] = std::move(b);
  }
  void clear_rules() {
    std::lock_guard lk(mu_);
    rules_.clear();
    default_ = {};
  }

  std::vector<Request> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Requests that asked for "{repo}/{path}", any revision.
  size_t count(const std::string& repo_file) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += (r.repo + "/" + r.file) == repo_file;
    return n;
  }
  void clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

  // Stops accepting, wakes slow senders and waits for every connection.
  void stop() {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    accept_thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conn_threads_);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Called for every request once it is answered (the binary logs with it).
  void on_request(std::function<void(const Request&)> f) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(f);
  }

  // "%2F" -> "/"; malformed escapes stay as they are.
  static std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // Splits "/{repo}/resolve/{revision}/{path}" into its decoded parts; false
  // for anything else, including "." and ".." parts (no escaping the folder).
  static bool parse_resolve(std::string_view target, std::string& repo, std::string& revision, std::string& file) {
    target = target.substr(0, target.find('?'));
    if (target.empty() || target[0] != '/') return false;
    std::vector<std::string> parts;
    size_t pos = 1;
    while (pos <= target.size()) {
      size_t end = target.find('/', pos);
      if (end == std::string_view::npos) end = target.size();
      parts.push_back(percent_decode(target.substr(pos, end - pos)));
      pos = end + 1;
    }
    size_t r = 0;
    if (parts.size() >= 4 && parts[1] == "resolve") r = 1;
    else if (parts.size() >= 5 && parts[2] == "resolve") r = 2;
    else return false;
    repo.clear();
    file.clear();
    for (size_t i = 0; i < r; ++i) repo += (i ? "/" : "") + parts[i];
    revision = parts[r + 1];
    for (size_t i = r + 2; i < parts.size(); ++i) file += (i > r + 2 ? "/" : "") + parts[i];
    auto bad = [](const std::string& p) {
      if (p.empty()) return true;
      size_t s = 0;
      while (s <= p.size()) {
        size_t e = p.find('/', s);
        if (e == std::string::npos) e = p.size();
        std::string_view part(p.data() + s, e - s);
        if (part.empty() || part == "." || part == "..") return true;
        s = e + 1;
      }
      return false;
    };
    return !bad(repo) && !bad(revision) && !bad(file);
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      conn_threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Pauses `d`, or less when the hub stops; false once it is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (d.count() > 0) cv_.wait_for(lk, d, [&] { return stopping_; });
    return !stopping_;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  static std::string reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 307: return "Temporary Redirect";
      case 401: return "Unauthorized";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Status";
    }
  }

  void serve(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, size_t(n));
      if (head.size() > 64 * 1024) return;
    }
    Request req;
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    Behavior b;
    bool found = parse_resolve(req.target, req.repo, req.revision, req.file);
    {
      std::lock_guard lk(mu_);
      auto it = rules_.find(req.repo + "/" + req.file);
      b = it != rules_.end() ? it->second : default_;
    }
    fs::path path;
    if (found) {
      path = file_path(req.repo, req.file, req.revision);
      std::error_code ec;
      found = fs::is_regular_file(path, ec);
    }
    req.status = b.status ? *b.status : found ? 200 : 404;
    record(req);

    std::string out = "HTTP/1.1 " + std::to_string(req.status) + " " + reason(req.status) + "\r\n";
    std::string small_body;
    uint64_t size = 0;
    if (req.status != 200) {
      small_body = b.status ? "forced" : "Entry not found";
      size = small_body.size();
      if (b.location) out += "Location: " + *b.location + "\r\n";
    } else {
      std::error_code ec;
      size = fs::file_size(path, ec);
      if (ec) size = 0;
    }
    if (b.chunked) out += "Transfer-Encoding: chunked\r\n";
    else if (b.content_length) out += "Content-Length: " + *b.content_length + "\r\n";
    else out += "Content-Length: " + std::to_string(size) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(fd, out) || req.method == "HEAD") return;

    uint64_t limit = b.cut_after ? std::min<uint64_t>(*b.cut_after, size) : size;
    std::ifstream in;
    if (req.status == 200) in.open(path, std::ios::binary);
    uint64_t sent = 0;
    std::string chunk;
    while (sent < limit) {
      if (!pause(b.delay)) return;
      size_t n = size_t(std::min<uint64_t>(std::max<size_t>(b.chunk_size, 1), limit - sent));
      if (req.status == 200) {
        chunk.resize(n);
        in.read(chunk.data(), std::streamsize(n));
        chunk.resize(size_t(in.gcount()));
        if (chunk.empty()) return;
      } else {
        chunk = small_body.substr(size_t(sent), n);
      }
      std::string piece = chunk;
      if (b.chunked) {
        char len[32];
        snprintf(len, sizeof len, "%zx\r\n", chunk.size());
        piece = len + chunk + "\r\n";
      }
      if (!send_all(fd, piece)) return;
      sent += chunk.size();
    }
    if (b.chunked && !b.cut_after) send_all(fd, "0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket closes.
    char sink[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  void record(const Request& req) {
    std::function<void(const Request&)> f;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      f = on_request_;
    }
    if (f) f(req);
  }

  fs::path root_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conn_threads_;
  std::map<std::string, Behavior> rules_;
  Behavior default_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> on_request_;
};

}  // namespace fw::fakehub
