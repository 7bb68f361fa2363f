// The window's download job: one long-lived task that takes DownloadRequests
// from a channel, one at a time in arrival order, makes both models of the
// requested configuration ready, and publishes what it does through a sink.
//
//   DownloadSink sink{
//       .set_progress = [store](std::optional<DownloadTriple> t) { store.download_progress.set(...); },
//       .set_notice = [store](std::string text) { store.notice.set(std::move(text)); },
//       .get_revision = [store] { return store.config_revision.peek(); },
//       .set_revision = [store](uint32_t v) { store.config_revision.set(v); },
//   };
//   async::Sender<DownloadRequest> downloads = start_download_job(scope, backend, sink);
//   downloads.send({.config_id = "llama3.1-8b-sdxl"});     // from the settings screen
//
// The sink is called only from the job's task (the scope's executor: the UI
// thread in the window). The job ends when every sender is gone, or when its
// scope is dropped (the transfer then stops at its next chunk).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/channel.h"
#include "async/task.h"
#include "backend/backend.h"

namespace fw {

struct DownloadRequest {
  std::string config_id;
  bool operator==(const DownloadRequest&) const = default;
};

// The configuration of the running request and the bytes (or, while FLUX
// weights are converted, the tensors) done of its current step, with the
// step's name: the file being fetched, or "{file} (quantizing)".
struct DownloadTriple {
  std::string config_id;
  uint64_t done = 0;
  std::optional<uint64_t> total;
  std::string step;
  bool operator==(const DownloadTriple&) const = default;
};

// Where the job writes the three shared UI fields. Every member is required.
struct DownloadSink {
  // The triple while a request runs; nullopt once it has ended.
  std::function<void(std::optional<DownloadTriple>)> set_progress;
  // "Download failed: {:#}" after a failed request.
  std::function<void(std::string)> set_notice;
  // The configuration revision, raised by one (wrapping) after every request.
  std::function<uint32_t()> get_revision;
  std::function<void(uint32_t)> set_revision;
};

// Handles one request to its end: progress, notice on failure, revision.
async::Task<void> run_download_request(std::shared_ptr<Backend> backend, DownloadRequest request,
                                       DownloadSink sink);

// The job: handles requests until the channel closes. Always succeeds.
async::Task<void> run_download_job(std::shared_ptr<Backend> backend, async::Receiver<DownloadRequest> requests,
                                   DownloadSink sink);

// Creates the request channel, spawns the job into `scope` and returns the
// sending side (copy it freely; the job ends when the last copy is gone).
async::Sender<DownloadRequest> start_download_job(async::Scope& scope, std::shared_ptr<Backend> backend,
                                                  DownloadSink sink);

}  // namespace fw
