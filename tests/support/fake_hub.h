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
// closed. The fake-hub tool serves a folder with it for end-to-end runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_server.h"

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
fs::path hub_file_path(const fs::path& root, std::string_view repo, std::string_view file,
                       std::string_view revision = "main");

class FakeHub {
 public:
  // Throws std::runtime_error when it cannot listen on the port.
  explicit FakeHub(fs::path root, uint16_t port = 0);

  uint16_t port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }
  const fs::path& root() const { return root_; }

  // Where the file of `repo` at `revision` lives in the folder.
  fs::path file_path(std::string_view repo, std::string_view file, std::string_view revision = "main") const {
    return hub_file_path(root_, repo, file, revision);
  }
  // Writes a file into the folder (tests).
  fs::path place(std::string_view repo, std::string_view file, std::string_view bytes,
                 std::string_view revision = "main") const;

  // Behaviour for every file without a rule of its own.
  void set_default(Behavior b);
  // Behaviour for one file, named "{repo}/{path}" (any revision).
  void set_rule(const std::string& repo_file, Behavior b);
  void clear_rules();

  std::vector<Request> requests() const;
  // Requests that asked for "{repo}/{path}", any revision.
  size_t count(const std::string& repo_file) const;
  void clear_requests();

  // Stops accepting, wakes slow senders and waits for every connection.
  void stop() { server_.stop(); }

  // Called for every request once it is answered (the tool logs with it).
  void on_request(std::function<void(const Request&)> f);

  // "%2F" -> "/"; malformed escapes stay as they are.
  static std::string percent_decode(std::string_view s);
  // Splits "/{repo}/resolve/{revision}/{path}" into its decoded parts; false
  // for anything else, including "." and ".." parts (no escaping the folder).
  static bool parse_resolve(std::string_view target, std::string& repo, std::string& revision, std::string& file);

 private:
  void answer(const loopback::Request& http, loopback::Connection& conn);
  void record(const Request& req);

  fs::path root_;
  mutable std::mutex mu_;
  std::map<std::string, Behavior> rules_;
  Behavior default_;
  std::vector<Request> requests_;
  std::function<void(const Request&)> on_request_;
  loopback::Server server_;  // last: stops before the rules go
};

}  // namespace fw::fakehub
