// The download job of the window.
#include "download_job.h"

#include <fmt/format.h>

#include "async/time.h"
#include "core/download.h"
#include "core/log.h"

namespace fw {

namespace {
constexpr std::chrono::milliseconds kFullBarHold{250};
}  // namespace

async::Task<void> run_download_request(std::shared_ptr<Backend> backend, DownloadRequest request,
                                       DownloadSink sink) {
  // Every report names the configuration and the step it is on.
  bool ended_full = false;
  download::Progress progress = [&sink, &ended_full, id = request.config_id](std::string label, uint64_t done,
                                                                             std::optional<uint64_t> total) {
    ended_full = total && done == *total;
    sink.set_progress(DownloadTriple{id, done, total, std::move(label)});
  };
  auto result = co_await backend->download_config(request.config_id, progress);
  if (result && ended_full) {
    // The last report and the end usually fall into one turn of the event
    // loop, and the window would never draw the full bar: it stays a moment.
    co_await async::sleep(kFullBarHold);
  }
  sink.set_progress(std::nullopt);
  if (!result) {
    log::app().warn("download of {} failed: {:#}", request.config_id, result.error());
    sink.set_notice(fmt::format("Download failed: {:#}", result.error()));
  }
  // Whatever happened, screens that list configurations read them again.
  uint32_t next = sink.get_revision() + 1u;  // wraps at 2^32
  sink.set_revision(next);
  co_return {};
}

async::Task<void> run_download_job(std::shared_ptr<Backend> backend, async::Receiver<DownloadRequest> requests,
                                   DownloadSink sink) {
  while (auto request = co_await requests.recv()) {
    auto handled = co_await run_download_request(backend, std::move(*request), sink);
    (void)handled;  // always succeeds: failures became the notice
  }
  co_return {};
}

async::Sender<DownloadRequest> start_download_job(async::Scope& scope, std::shared_ptr<Backend> backend,
                                                  DownloadSink sink) {
  auto [tx, rx] = async::channel<DownloadRequest>();
  // Detached handle: the job lives as long as the scope.
  (void)scope.spawn(run_download_job(std::move(backend), std::move(rx), std::move(sink)));
  return std::move(tx);
}

}  // namespace fw
