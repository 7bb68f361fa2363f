// One file of one Hub repository at one revision, streamed to disk.
#include "core/download.h"
#include "core/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "async/blocking.h"
#include "async/channel.h"
#include "base/utf8.h"

namespace fw::download {

namespace {

// A file-system error as the operating system words it.
Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Longest stretch a connection may deliver nothing before it counts as dead.
constexpr long kStallSeconds = 120;

// One transfer: the temporary file, the counters and the first error seen by
// a callback (a callback can only tell libcurl "stop").
struct Transfer {
  const fs::path* dest = nullptr;
  fs::path part;
  const ChunkReport* report = nullptr;
  const std::function<bool()>* keep_going = nullptr;
  CURL* curl = nullptr;

  // Per response: status line and whether it carries a Location.
  long status = 0;
  std::string reason;
  std::string location;
  std::optional<std::string> content_length;  // as sent
  bool chunked = false;

  bool started = false;  // the final response's head was accepted, the file is open
  int fd = -1;
  uint64_t done = 0;
  std::optional<uint64_t> total;
  std::optional<Error> error;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  std::string effective_url() const {
    char* u = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &u);
    return u ? u : "";
  }

  // The head of the response that will deliver the body: check the status,
  // then open the temporary file and report (0, total).
  bool accept_head() {
    if (status < 200 || status > 299) {
      std::string what = reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
      error = Error(fmt::format("HTTP status {} for url ({})", what, effective_url()));
      return false;
    }
    if (content_length && !chunked) {
      // Read here rather than trusting libcurl, which treats a length it
      // cannot parse as no length at all.
      const std::string& v = *content_length;
      uint64_t n = 0;
      bool valid = !v.empty() && v.size() <= 19 && v.find_first_not_of("0123456789") == std::string::npos;
      if (valid) n = std::stoull(v);
      if (!valid) {
        error = Error(fmt::format("invalid Content-Length `{}` from {}", v, effective_url()));
        return false;
      }
      total = n;
    }
    if (total) {
      // Refuse at once what cannot fit, instead of filling the disk.
      struct statvfs vfs{};
      fs::path dir = part.has_parent_path() ? part.parent_path() : fs::path(".");
      if (::statvfs(dir.c_str(), &vfs) == 0) {
        uint64_t free_bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
        if (*total > free_bytes) {
          error = Error(fmt::format("not enough disk space for {}: the server announces {} bytes, {} bytes are free",
                                    dest->string(), *total, free_bytes));
          return false;
        }
      }
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = os_error(errno);
      return false;
    }
    started = true;
    return report_now();
  }

  bool report_now() {
    if (*report && !(*report)(done, total)) {
      error = Error("download cancelled");
      return false;
    }
    return true;
  }

  static std::string trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
      v.remove_suffix(1);
    return std::string(v);
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim 1xx answer).
      self.status = 0;
      self.reason.clear();
      self.location.clear();
      self.content_length.reset();
      self.chunked = false;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
        self.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
        if (rest.size() > 4) self.reason = std::string(rest.substr(4));
      }
      return size * n;
    }
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      self.location = trimmed(line.substr(9));
      return size * n;
    }
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      self.content_length = trimmed(line.substr(15));
      return size * n;
    }
    if (line.size() > 18 && strncasecmp(line.data(), "transfer-encoding:", 18) == 0) {
      self.chunked = trimmed(line.substr(18)).find("chunked") != std::string::npos;
      return size * n;
    }
    if (line == "\r\n" || line == "\n") {
      // End of one head. Interim answers and redirects that libcurl follows
      // are not the response whose body we store.
      bool interim = self.status >= 100 && self.status < 200;
      bool redirect = self.status >= 300 && self.status < 400 && !self.location.empty();
      if (!interim && !redirect && !self.started && !self.accept_head()) return 0;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    size_t len = size * n;
    if (!self.started) {
      // A body without a head we accepted (cannot happen with HTTP/1.x).
      self.error = Error(fmt::format("unexpected response body from {}", self.effective_url()));
      return 0;
    }
    size_t off = 0;
    while (off < len) {
      ssize_t w = ::write(self.fd, data + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        self.error = os_error(errno);
        return 0;
      }
      off += size_t(w);
    }
    self.done += len;
    return self.report_now() ? len : 0;
  }

  static int on_idle(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& self = *static_cast<Transfer*>(self_ptr);
    if (*self.keep_going && !(*self.keep_going)()) {
      if (!self.error) self.error = Error("download cancelled");
      return 1;
    }
    return 0;
  }
};

Result<void> create_parent(const fs::path& dest) {
  fs::path parent = dest.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);  // 0777 before the umask
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace

std::string hub_endpoint() {
  const char* env = std::getenv(kHubEndpointEnv);
  std::string base = env && *env ? env : kDefaultHubEndpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// Every byte but the unreserved ones of RFC 3986 as %XX, slashes included.
std::string percent_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Each part between slashes escaped on its own; the slashes stay.
std::string escape_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out += percent_escape(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

}  // namespace

std::string hf_file_url(const std::string& repo, const std::string& file, const std::string& revision) {
  // The values come from configuration files: whatever they hold stays a
  // name inside its part of the address. A revision is one part ("/" as %2F).
  return fmt::format("{}/{}/resolve/{}/{}", hub_endpoint(), escape_path(repo), percent_escape(revision),
                     escape_path(file));
}

std::string label_for(const fs::path& dest) {
  // "a/b/" names b, as "a/b" does; "a/.." and "/" name nothing.
  std::string s = dest.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  fs::path name = fs::path(s).filename();
  if (name == "." || name == "..") return "";
  return base::utf8_lossy(name.string());
}

fs::path part_path(const fs::path& dest) {
  fs::path p = dest;
  p.replace_extension("part");
  return p;
}

bool file_present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

Result<void> fetch_to_file(const std::string& url, const fs::path& dest, const ChunkReport& report,
                           const std::function<bool()>& keep_going) {
  TRY(create_parent(dest));
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("could not create an HTTP client");

  Transfer t;
  t.dest = &dest;
  t.part = part_path(dest);
  t.report = &report;
  t.keep_going = &keep_going;
  t.curl = curl.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  http::prepare_get(c, url);
  // Larger pieces mean fewer progress reports for multi-gigabyte files.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // No overall time limit (weights take hours), but a connection that
  // delivers nothing for this long is dead.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_idle);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (t.error) return std::move(*t.error);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.location.empty())
      return Error(fmt::format("refusing to follow the redirect from {} to {}: only http and https are allowed",
                               t.effective_url(), t.location));
    if (!t.started) return Error(fmt::format("request for {} failed: {}", url, why));
    return Error(fmt::format("error reading the body of {}: {}", t.effective_url(), why));
  }
  if (!t.started) {
    // A redirect without a follow-up, or no head at all.
    if (!t.error && t.status) {
      if (!t.accept_head()) return std::move(*t.error);
    } else {
      return Error(fmt::format("no response from {}", url));
    }
  }
  if (t.total && t.done != *t.total)
    return Error(fmt::format("error reading the body of {}: {} of {} bytes received", t.effective_url(), t.done,
                             *t.total));

  // Durable before it becomes visible under its final name.
  if (::fsync(t.fd) != 0) return os_error(errno);
  int fd = std::exchange(t.fd, -1);
  if (::close(fd) != 0) return os_error(errno);
  if (::rename(t.part.c_str(), dest.c_str()) != 0) return os_error(errno);
  return {};
}

async::Task<void> download_hf_file(std::string repo, std::string file, fs::path dest, Progress& progress) {
  co_return co_await download_hf_file_rev(std::move(repo), std::move(file), "main", std::move(dest), progress);
}

namespace {
struct ChunkEvent {
  uint64_t done;
  std::optional<uint64_t> total;
};

// The one report for a destination that is already there.
void report_present(const fs::path& dest, const std::string& label, Progress& progress) {
  std::error_code ec;
  uint64_t len = fs::file_size(dest, ec);
  if (ec) len = 0;
  progress(label, len, len);
}
}  // namespace

async::Task<void> download_hf_file_rev(std::string repo, std::string file, std::string revision, fs::path dest,
                                       Progress& progress) {
  std::string label = label_for(dest);
  if (file_present(dest)) {
    report_present(dest, label, progress);
    co_return {};
  }
  std::string url = hf_file_url(repo, file, revision);
  auto [tx, rx] = async::channel<ChunkEvent>();
  // The transfer runs on the blocking pool and hands each chunk's counters to
  // this task, which reports them on its own thread. When this task is
  // dropped, `rx` goes with it, the next send fails and the transfer stops.
  auto job = async::spawn_blocking([url, dest, tx = std::move(tx)]() mutable -> Result<void> {
    struct CloseOnExit {  // however the transfer ends, the relay loop below finishes
      async::Sender<ChunkEvent>& tx;
      ~CloseOnExit() { tx.close(); }
    } close_on_exit{tx};
    return fetch_to_file(
        url, dest, [&](uint64_t done, std::optional<uint64_t> total) { return tx.send({done, total}); },
        [&] { return !tx.is_closed(); });
  });
  while (auto ev = co_await rx.recv()) progress(label, ev->done, ev->total);
  auto joined = co_await job;
  if (!joined) co_return Error(fmt::format("download task panicked: {}", joined.error()));
  co_return std::move(*joined);
}

async::Task<void> download_hf_file_try(std::string repo, std::vector<std::string> candidates, fs::path dest,
                                       Progress& progress) {
  if (file_present(dest)) {
    report_present(dest, label_for(dest), progress);
    co_return {};
  }
  std::optional<Error> last;
  for (auto& candidate : candidates) {
    auto r = co_await download_hf_file_rev(repo, candidate, "main", dest, progress);
    if (r) co_return {};
    last = std::move(r).error();
  }
  if (!last) co_return Error(fmt::format("no candidate files configured for {}", dest.string()));
  co_return std::move(*last);
}

}  // namespace fw::download
