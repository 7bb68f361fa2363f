// A tiny HTTP/1.1 server on 127.0.0.1 for tests: canned responses by path,
// or a handler function, and a log of the requests it received.
//
//   fw::testing::HttpServer server;
//   server.route("/configs", {.status = 200, .body = "[]"});
//   auto url = server.url("/configs");          // "http://127.0.0.1:PORT/configs"
//   ... server.requests()[0].header("user-agent") ...
//
// Every connection gets one response and is closed ("Connection: close").
// Switches for download tests: leave out Content-Length, or cut the body short.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_server.h"

namespace fw::testing {

using HttpRequest = loopback::Request;

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool send_content_length = true;
  // Send only this many body bytes, then close (a transfer cut short).
  std::optional<size_t> cut_body_after;
};

class HttpServer {
 public:
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  HttpServer() : server_([this](const HttpRequest& req, loopback::Connection& conn) { answer(req, conn); }) {}

  int port() const { return server_.port(); }
  std::string base_url() const { return server_.base_url(); }
  std::string url(const std::string& path) const { return base_url() + path; }

  // Serves `response` for requests whose path (without query) is `path`.
  void route(const std::string& path, HttpResponse response);
  // Asked before the routes; returning nothing falls through to them.
  void set_handler(Handler handler);
  std::vector<HttpRequest> requests() const;

 private:
  void answer(const HttpRequest& req, loopback::Connection& conn);

  mutable std::mutex mu_;
  std::map<std::string, HttpResponse> routes_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  loopback::Server server_;  // last: stops before the routes go
};

}  // namespace fw::testing
