#include "http_server.h"

#include <algorithm>

namespace fw::testing {

void HttpServer::route(const std::string& path, HttpResponse response) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(response);
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::answer(const HttpRequest& req, loopback::Connection& conn) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  std::optional<HttpResponse> r;
  if (handler) r = handler(req);  // outside the lock: it may call back into the server
  if (!r) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(req.path);
    r = it != routes_.end() ? it->second : HttpResponse{.status = 404, .body = "not found"};
  }
  const HttpResponse& resp = *r;

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + loopback::reason_phrase(resp.status) + "\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  if (resp.send_content_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!conn.send(out) || req.method == "HEAD") return;
  size_t n = std::min(resp.body.size(), resp.cut_body_after.value_or(resp.body.size()));
  conn.send(std::string_view(resp.body).substr(0, n));
}

}  // namespace fw::testing
