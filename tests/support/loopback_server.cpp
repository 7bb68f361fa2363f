#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fw::loopback {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Reads with a time limit so that a silent client cannot hang the test.
bool read_some(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char tmp[8192];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

constexpr size_t kMaxHead = 64 * 1024;

// Reads and parses one request; false when the client sent nothing usable.
bool read_request(int fd, Request& req) {
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (buf.size() > kMaxHead || !read_some(fd, buf)) return false;

  std::string_view head(buf.data(), head_end);
  size_t line_end = std::min(head.find("\r\n"), head.size());
  std::string_view request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t end = std::min(head.find("\r\n", pos), head.size());
    std::string_view line = head.substr(pos, end - pos);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      size_t v = line.find_first_not_of(" \t", colon + 1);
      req.headers[lower(line.substr(0, colon))] = v == std::string_view::npos ? "" : std::string(line.substr(v));
    }
    pos = end + 2;
  }
  req.body = buf.substr(head_end + 4);
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
    size_t want = 0;
    try {
      want = std::stoul(it->second);
    } catch (const std::exception&) {
    }
    while (req.body.size() < want)
      if (!read_some(fd, req.body)) break;
  }
  return true;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(std::string_view name) const { return headers.count(lower(name)) != 0; }

bool Connection::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool Connection::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(server_.mu_);
  if (d.count() > 0) server_.cv_.wait_for(lk, d, [&] { return server_.stopping_; });
  return !server_.stopping_;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

Server::Server(Handler handler, uint16_t port) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("loopback server: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server: pipe failed");
  }
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Server::~Server() { stop(); }

void Server::stop() {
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

void Server::accept_loop() {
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

void Server::serve(int fd) {
  Request req;
  if (!read_request(fd, req)) return;
  Connection conn(*this, fd);
  handler_(req, conn);
  ::shutdown(fd, SHUT_WR);
  if (conn.drain_) {
    char sink[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
}

}  // namespace fw::loopback
