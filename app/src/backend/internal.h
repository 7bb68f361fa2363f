// Small pieces shared by the backend's sources; not part of its interface.
#pragma once

#include <chrono>
#include <string>

#include "async/task.h"
#include "backend/backend.h"

namespace fw::backend_internal {

inline void report(const GenProgressSink& sink, GenProgress progress) {
  if (sink) sink(std::move(progress));
}

// log_rss on the blocking pool: it starts `ps` and waits for it, which must
// not hold up the UI thread.
async::Task<void> log_rss_off_thread(std::string label);

// The pause after each piece of a reply that an end-to-end run asked for
// (see kPiecePauseEnv); zero unless the window runs under WebDriver.
std::chrono::milliseconds automation_piece_pause();

}  // namespace fw::backend_internal
