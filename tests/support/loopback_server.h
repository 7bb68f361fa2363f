// The part every loopback test server shares: listens on 127.0.0.1, reads one
// request a connection and hands it to a function that writes the answer.
//
//   fw::loopback::Server server([](const Request& req, Connection& conn) {
//     conn.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
//   });
//
// Each connection runs on a thread of its own; stop() (or the destructor)
// stops accepting, wakes handlers that wait in Connection::pause and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fw::loopback {

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;    // as much as Content-Length announced and arrived

  std::string header(std::string_view name) const;  // "" when absent
  bool has_header(std::string_view name) const;
};

class Server;

class Connection {
 public:
  // False once the peer is gone.
  bool send(std::string_view data);
  // Waits `d`, or less when the server stops; false once it is stopping.
  bool pause(std::chrono::milliseconds d);
  // After the answer, read until the client closes (or a second of quiet), so
  // that it sees every byte before the socket closes.
  void drain_after_answer() { drain_ = true; }

 private:
  friend class Server;
  Connection(Server& server, int fd) : server_(server), fd_(fd) {}
  Server& server_;
  int fd_;
  bool drain_ = false;
};

// "OK", "Not Found", ...; "Status" for codes without a name here.
std::string reason_phrase(int status);

class Server {
 public:
  using Handler = std::function<void(const Request&, Connection&)>;

  // Port 0 takes any free port. Throws std::runtime_error when it cannot listen.
  explicit Server(Handler handler, uint16_t port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void stop();

 private:
  friend class Connection;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conn_threads_;
};

}  // namespace fw::loopback
