/*
 * Runs both sides of painting a picture in a process of its own. In the parent, spawn_render
 * starts the executable with the request as a JSON argument, hands the fractions it prints to a
 * callback and turns its exit status into a result. In the worker, run parses the request, render
 * checks the paths and gets the model files, and paint loads the model and paints. Fractions
 * travel from paint through a channel to a relay task that prints them. The order matters in the
 * worker: path checks come before the costly model work, and the relay starts before the painting.
 */
#include "render_subprocess.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "async/process.h"
#include "core/download.h"
#include "core/image_gen.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "run_mode.h"

namespace fw::render_subprocess {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) { return Error(fmt::format("{} (os error {})", strerrordesc_np(err), err)); }

// The directory holding `path`, resolved through links, when it exists.
std::optional<fs::path> existing_parent(const fs::path& path) {
  // Only the parent is resolved, since canonical fails for a path that does not exist and the
  // picture is usually still to be written.
  std::error_code ec;
  fs::path dir = fs::canonical(path.parent_path(), ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Compares whole path components, not characters: /data/scenes/7 is below /data/scenes, but
// /data/scenes2 is not. The root itself does not count as below, because `dir` must have a
// component left over.
bool is_below(const fs::path& dir, const fs::path& root) {
  auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  return r == root.end() && d != dir.end();
}

Result<void> check_output(const std::string& out) {
  // System calls take a path only up to its first NUL, so the checks and the write could otherwise
  // concern different files.
  if (out.find('\0') != std::string::npos) return Error("output path contains a NUL character");
  fs::path path(out);
  if (!path.is_absolute()) return Error(fmt::format("output path {} is not absolute", out));
  if (path.extension() != ".png") return Error(fmt::format("output path {} does not end in .png", out));
  auto dir = existing_parent(path);
  if (!dir) return Error(fmt::format("output directory {} does not exist", path.parent_path().string()));
  fs::path root = TRY(paths::data_dir()) / "scenes";
  std::error_code ec;
  // Both sides of the comparison are resolved, so links and ".." cannot make a directory look as
  // if it were inside or outside the root.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec || !is_below(*dir, canonical_root))
    return Error(fmt::format("output path {} is outside the picture directories ({})", out, root.string()));
  if (fs::is_directory(path, ec)) return Error(fmt::format("output path {} is a directory", out));
  // Creating a file takes write and search permission on its directory.
  if (::access(dir->c_str(), W_OK | X_OK) != 0)
    return os_error(errno).context(fmt::format("output directory {} is not writable", dir->string()));
  return ok();
}

Result<void> check_baseline(const std::string& baseline) {
  auto context = fmt::format("opening baseline image {}", baseline);
  if (baseline.find('\0') != std::string::npos) return Error("path contains a NUL character").context(context);
  std::error_code ec;
  // status follows links, so a link to a regular file is accepted; a directory, a pipe or a
  // missing file is not.
  auto status = fs::status(baseline, ec);
  if (ec) return Error(ec.message()).context(context);
  if (!fs::is_regular_file(status)) return Error("not a regular file").context(context);
  return ok();
}

// Writes one progress line and flushes it; a parent that stopped reading
// must not stop the painting, so failures are ignored.
void emit_progress(float fraction) {
  // The flush is needed because standard output is block-buffered when it is a pipe: short lines
  // would otherwise wait there, and the parent would see them late and in bursts.
  std::string line = progress_line(fraction) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

async::Task<void> relay_progress(async::Receiver<float> fractions) {
  while (auto f = co_await fractions.recv()) emit_progress(*f);
  co_return {};
}

}  // namespace

// Parent

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("locating current exe: {}", ec.message()));
  fs::path canonical = fs::canonical(exe, ec);
  // When the link's target can no longer be resolved, the path as the link gave it is returned
  // instead of an error.
  return ec ? exe : canonical;
}

// Without `worker` this program starts itself again, with the switch that main looks for before it
// sets up logging or a window.
async::Task<void> spawn_render(RenderRequest request, OnProgress on_progress, std::optional<fs::path> worker) {
  fs::path exe;
  if (worker) {
    exe = *worker;
  } else {
    auto found = current_exe();
    exe = CO_TRY(std::move(found));
  }
  std::string json = to_json(request);
  log::app().info("render subprocess: {}", exe.string());
  auto spawned = async::Child::spawn({.program = exe.string(),
                                      .args = {kRenderSwitch, std::move(json)},
                                      .working_dir = exe.parent_path()});
  if (!spawned)
    co_return std::move(spawned).error().context(fmt::format("spawning render subprocess {}", exe.string()));
  // Owned by this task: dropping the task kills and reaps the worker.
  async::Child child = std::move(spawned).value();
  // Reads to the end of the output before waiting for the exit. A worker whose pipe is full would
  // block on its next write and never exit. Lines that are not progress are skipped.
  for (;;) {
    auto line = co_await async::unwrap(co_await child.next_line());
    if (!line) break;
    if (auto fraction = parse_progress_line(*line); fraction && on_progress) on_progress(*fraction);
  }
  async::ExitStatus status = co_await async::unwrap(co_await child.wait());
  if (!status.success()) co_return Error(fmt::format("render subprocess exited with {}", status));
  co_return {};
}

// Worker

Result<void> check_paths(const RenderRequest& request) {
  // Stops at the first path that fails, the output before the baselines.
  TRY(check_output(request.out));
  for (const auto& b : request.baselines) TRY(check_baseline(b));
  return ok();
}

// The model is loaded anew for each request, with its steps and guidance. A portrait is painted
// without the baselines; only a scene gets them.
async::Task<void> paint(catalog::ImageModel model, fs::path dir, RenderRequest request,
                        async::Sender<float> progress) {
  auto loaded = co_await ImageGen::load(std::move(model), std::move(dir), request.steps, request.guidance);
  ImageGen gen = CO_TRY(std::move(loaded));
  if (request.portrait) co_return co_await gen.generate_portrait(request.prompt, request.out, std::move(progress));
  std::vector<fs::path> baselines(request.baselines.begin(), request.baselines.end());
  co_return co_await gen.generate_scene(request.prompt, request.out, std::move(baselines), std::move(progress));
}

async::Task<void> render(RenderRequest request, catalog::ImageModel model) {
  // Cheap checks first: a bad path must not cost a model load.
  CO_TRY(check_paths(request));
  download::Progress quiet = [](std::string, uint64_t, std::optional<uint64_t>) {};
  fs::path dir = co_await async::unwrap(co_await download::ensure_image_model(model, quiet));

  auto [tx, rx] = async::channel<float>();
  // The relay runs on the same executor as the painting, so it prints fractions while paint is
  // suspended.
  async::Scope relay_scope(co_await async::current_executor());
  auto relay = relay_scope.spawn(relay_progress(std::move(rx)));
  // The sender lives in paint's frame, which is gone at the end of this
  // statement: the relay then drains what is left and ends.
  auto painted = co_await paint(std::move(model), std::move(dir), request, std::move(tx));
  // Awaited before the painting's result is looked at, so the last fractions are printed even when
  // the painting failed.
  auto relayed = co_await relay;
  CO_TRY(std::move(painted));
  CO_TRY(std::move(relayed));

  struct stat meta;
  if (::stat(request.out.c_str(), &meta) != 0)
    co_return Error(fmt::format("image pipeline did not write {}", request.out));
  co_return {};
}

// The lambda gathers every failure into one Result, which becomes status 0 or 1. The message goes
// to standard error because standard output carries the progress lines.
int run_to_status(std::string_view request_text) {
  auto outcome = [&]() -> Result<void> {
    auto request = parse_request(request_text);
    if (!request) return Error(fmt::format("bad render request: {}", request.error().full()));
    auto model = model_config::image_by_id(request->model_id);
    if (!model) return Error(fmt::format("unknown image model id: {}", request->model_id));
    return async::block_on(render(std::move(request).value(), *model));
  }();
  if (outcome) return 0;
  fmt::print(stderr, "render-subprocess error: {:#}\n", outcome.error());
  std::fflush(stderr);
  return 1;
}

namespace {
// A worker paints for the window that reads its standard output. When that
// reader is gone (the window was killed), the pipe reports an error: the
// worker ends at once instead of painting a picture nobody will store.
void stop_when_parent_is_gone() {
  struct stat meta;
  // Only a pipe has a reader that can go away. With a terminal or a file as output no watcher is
  // started.
  if (::fstat(STDOUT_FILENO, &meta) != 0 || !S_ISFIFO(meta.st_mode)) return;
  std::thread([] {
    // No events are requested because poll reports POLLERR and POLLHUP regardless. The thread
    // sleeps without a timeout until the pipe breaks; an interrupted call is repeated.
    pollfd out{.fd = STDOUT_FILENO, .events = 0, .revents = 0};
    while (::poll(&out, 1, -1) < 0 && errno == EINTR) {
    }
    // _Exit skips destructors and exit handlers, which must not run from this thread while another
    // is still painting.
    if (out.revents & (POLLERR | POLLHUP)) std::_Exit(1);
  }).detach();
}
}  // namespace

// Does not return: main relies on std::exit here to keep a worker from going on to open a window.
// The watcher starts first so that it also covers the model load.
void run(std::string_view request_text) {
  stop_when_parent_is_gone();
  int status = run_to_status(request_text);
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace fw::render_subprocess
