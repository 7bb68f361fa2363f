#include "fake_hub.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

namespace fw::fakehub {

fs::path hub_file_path(const fs::path& root, std::string_view repo, std::string_view file,
                       std::string_view revision) {
  std::string dir(repo);
  if (revision != "main") dir += "@" + std::string(revision);
  return root / dir / fs::path(std::string(file));
}

FakeHub::FakeHub(fs::path root, uint16_t port)
    : root_(std::move(root)),
      server_([this](const loopback::Request& req, loopback::Connection& conn) { answer(req, conn); }, port) {}

fs::path FakeHub::place(std::string_view repo, std::string_view file, std::string_view bytes,
                        std::string_view revision) const {
  fs::path p = file_path(repo, file, revision);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  return p;
}

void FakeHub::set_default(Behavior b) {
  std::lock_guard lk(mu_);
  default_ = std::move(b);
}

void FakeHub::set_rule(const std::string& repo_file, Behavior b) {
  std::lock_guard lk(mu_);
  rules_[repo_file] = std::move(b);
}

void FakeHub::clear_rules() {
  std::lock_guard lk(mu_);
  rules_.clear();
  default_ = {};
}

std::vector<Request> FakeHub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeHub::count(const std::string& repo_file) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& r : requests_) n += (r.repo + "/" + r.file) == repo_file;
  return n;
}

void FakeHub::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void FakeHub::on_request(std::function<void(const Request&)> f) {
  std::lock_guard lk(mu_);
  on_request_ = std::move(f);
}

std::string FakeHub::percent_decode(std::string_view s) {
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

bool FakeHub::parse_resolve(std::string_view target, std::string& repo, std::string& revision, std::string& file) {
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

void FakeHub::record(const Request& req) {
  std::function<void(const Request&)> f;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    f = on_request_;
  }
  if (f) f(req);
}

void FakeHub::answer(const loopback::Request& http, loopback::Connection& conn) {
  Request req;
  req.method = http.method;
  req.target = http.target;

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

  std::string out = "HTTP/1.1 " + std::to_string(req.status) + " " + loopback::reason_phrase(req.status) + "\r\n";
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
  if (!conn.send(out) || req.method == "HEAD") return;

  uint64_t limit = b.cut_after ? std::min<uint64_t>(*b.cut_after, size) : size;
  std::ifstream in;
  if (req.status == 200) in.open(path, std::ios::binary);
  uint64_t sent = 0;
  std::string chunk;
  while (sent < limit) {
    if (!conn.pause(b.delay)) return;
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
    if (!conn.send(piece)) return;
    sent += chunk.size();
  }
  if (b.chunked && !b.cut_after) conn.send("0\r\n\r\n");
  conn.drain_after_answer();
}

}  // namespace fw::fakehub
