// The render worker: one child process per picture, so an image model's memory
// goes back to the system when the picture is done.
//
// Parent side: spawn_render starts the worker with the request as its one
// argument, relays every "PROGRESS {fraction}" line to a callback and reports
// how the worker ended. Dropping its task kills and reaps the worker.
// Worker side: run() parses the request, paints with the image pipeline and
// exits 0 after the picture is written, 1 otherwise ("render-subprocess error:
// {:#}" on standard error).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/channel.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/error.h"
#include "render_request.h"

namespace fw::render_subprocess {

using OnProgress = std::function<void(float)>;

// ---- Parent ------------------------------------------------------------------

// The running executable, canonical when it can be resolved.
// Failure: "locating current exe: {}".
Result<std::filesystem::path> current_exe();

// Starts `worker` (our own executable when none) with "--render-subprocess"
// and the request, in the worker's directory, and passes each progress
// fraction to `on_progress` as it arrives. Fails with "spawning render
// subprocess {exe}: {}" or "render subprocess exited with {status}"; does not
// check the output file. `on_progress` runs on the awaiting task.
async::Task<void> spawn_render(RenderRequest request, OnProgress on_progress,
                               std::optional<std::filesystem::path> worker = std::nullopt);

// ---- Worker ------------------------------------------------------------------

// Refuses what the worker must not paint: an output path that is not an
// absolute ".png" path in an existing, writable picture directory (a
// character's folder under the data directory's "scenes"), and baselines
// that are not regular files.
Result<void> check_paths(const RenderRequest& request);

// Paints one picture: makes the model's files present (without progress),
// paints on a blocking thread, writes a progress line per fraction and
// checks that the picture exists.
async::Task<void> render(RenderRequest request, catalog::ImageModel model);

// The one call into the image pipeline: loads `model` from `dir` and paints
// request.out, sending the fraction of denoising steps done after each step.
async::Task<void> paint(catalog::ImageModel model, std::filesystem::path dir, RenderRequest request,
                        async::Sender<float> progress);

// Worker entry: never returns; exits 0 after the picture is written, 1 otherwise
// (at once when its standard output is a pipe that nobody reads any more).
[[noreturn]] void run(std::string_view request_text);

// Same as run() but returns the exit status instead of exiting; for tests.
int run_to_status(std::string_view request_text);

}  // namespace fw::render_subprocess
