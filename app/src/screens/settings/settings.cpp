/*
 * Draws the settings screen and runs the work its buttons start: importing a configuration from a
 * file or from the online list, removing one, and deleting all data. A click sets a busy signal
 * and spawns a coroutine, which awaits the backend or off-thread work, puts a failure into the
 * store's notice and clears the signal again. Changes come back to the screen through
 * config_revision, which keys the read of the installed configurations, so a bump makes the panel
 * read them again. Sizes, progress text and transfer speed are worked out by plain code without UI
 * state, which the rows call while they render.
 */
#include "screens/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/model_config.h"
#include "screens/components/components.h"
#include "screens/reads.h"
#include "screens/screens.h"
#include "screens/tasks.h"

namespace fw {

using namespace ui::html;

std::string format_size(uint64_t n) {
  if (n < 1024) return fmt::format("{:.1f} B", static_cast<double>(n));
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(n) / 1024.0;
  int unit = 0;
  // Stops at index 2, the last entry of kUnits, so a very large size stays in GB instead of
  // reading past the array. 1048576 bytes start as 1024.0 KB, take one turn and print as "1.0 MB".
  while (v >= 1024.0 && unit < 2) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

namespace {
constexpr std::string_view kQuantizing = " (quantizing)";

// The step must be longer than the suffix, so the file name left after cutting the suffix off is
// never empty.
bool is_conversion(const std::string& step) {
  return step.size() > kQuantizing.size() && step.ends_with(kQuantizing);
}
}  // namespace

std::string download_text(const DownloadProgress& d, std::optional<double> bytes_per_second) {
  if (is_conversion(d.step)) {
    std::string file = d.step.substr(0, d.step.size() - kQuantizing.size());
    if (d.total) return fmt::format("Quantizing {}: {} / {} tensors", file, d.done, *d.total);
    return fmt::format("Quantizing {}: {} tensors", file, d.done);
  }
  std::string amounts = d.total ? fmt::format("{} / {}", format_size(d.done), format_size(*d.total))
                                : format_size(d.done);
  std::string text = d.step.empty() ? amounts : fmt::format("{}: {}", d.step, amounts);
  if (bytes_per_second) {
    // The clamp comes before the cast because converting a negative double to an unsigned integer
    // is undefined.
    text += fmt::format(" · {}/s", format_size(static_cast<uint64_t>(std::max(0.0, *bytes_per_second))));
  }
  return text;
}

void RateMeter::add(const std::string& step, uint64_t done, Clock::time_point now) {
  // Clearing when the count falls keeps the byte counts in samples_ from ever decreasing, which
  // the unsigned subtraction in rate() relies on. An equal count is kept, so a stalled transfer
  // pulls the speed down instead of restarting the measurement.
  if (step != step_ || (!samples_.empty() && done < samples_.back().second)) {
    step_ = step;
    samples_.clear();
  }
  // The oldest sample goes only when the one after it is also more than five seconds old, and two
  // samples are kept in any case, so slow reports still give a rate. With reports at 0, 1, up to 7
  // seconds, the last one drops only the sample at 0, and the window then runs from 1 to 7.
  samples_.emplace_back(now, done);
  // A window of about five seconds: steady, yet quick to follow a change.
  while (samples_.size() > 2 && now - samples_[1].first > std::chrono::seconds(5)) samples_.pop_front();
}

// Averages between the oldest and the newest sample and ignores those between: 0 bytes at 0 s and
// 4096 bytes at 2 s give 2048 per second.
std::optional<double> RateMeter::rate() const {
  if (samples_.size() < 2) return std::nullopt;
  double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  // Also keeps the division below away from zero when two reports arrive at almost the same
  // moment.
  if (seconds < 1.0) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

namespace {

// Configurations are a few kilobytes; the registry refuses to load larger files.
constexpr uint64_t kMaxConfigBytes = uint64_t{16} << 20;

// Takes the error number as an argument, so a caller must read errno right after the failed call.
// On Linux, 2 gives "No such file or directory (os error 2)".
Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

// The chosen file's bytes. Non-blocking open: a FIFO reads as empty instead
// of hanging; size checked before reading.
Result<std::string> read_chosen_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno).context(fmt::format("reading {}", path));
  struct stat st {};
  std::string out;
  // The reading runs inside a lambda so that each early return still passes the one close below
  // and gets the same "reading ..." context.
  Result<std::string> result = [&]() -> Result<std::string> {
    if (::fstat(fd, &st) != 0) return os_error(errno);
    // Opening a directory read-only succeeds, so it has to be recognised here to get a clear
    // message.
    if (S_ISDIR(st.st_mode)) return Error("it is a directory");
    // st_size is only relied on for a regular file; for pipes and devices the running check in the
    // loop sets the limit.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigBytes)
      return Error(fmt::format("the file is {}; a configuration file is at most 16 MiB",
                               format_size(static_cast<uint64_t>(st.st_size))));
    char buf[1 << 16];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data came; it is simply tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Catches what the size check can't: a file that grows while it is read, or a source without
      // a known size. At most one buffer, 64 KiB, is held beyond the limit before the read is
      // given up.
      if (out.size() > kMaxConfigBytes) return Error("the file is larger than 16 MiB");
    }
    return std::move(out);
  }();
  ::close(fd);
  return std::move(result).context(fmt::format("reading {}", path));
}

// The caller sets importing before spawning this. It is cleared at a single place at the end, so a
// dialog without a chosen file, a failed import and a successful one all enable the button again.
async::Task<void> import_from_dialog(ChooseFile choose, Store store, ui::Signal<bool> importing) {
  ui::FileDialogOptions opts;
  opts.title = "Import model configuration";
  opts.filter_name = "fablewick configuration";
  opts.patterns = {"*.toml"};
  auto chosen = co_await choose(std::move(opts));
  // Two checks: the dialog call itself may have failed, or it may have returned no path. Both end
  // quietly, without a notice.
  if (chosen && *chosen) {
    // Reading and importing are done together off the UI thread. The closure owns its copy of the
    // path and touches no signals; the result is handled after the await.
    auto install = [path = **chosen]() -> Result<catalog::ConfigMeta> {
      auto bytes = read_chosen_file(path);
      if (!bytes) return std::move(bytes).error();
      return model_config::import_config(*bytes);
    };
    auto installed = co_await off_thread(std::move(install));
    if (installed) {
      bump(store.config_revision);
    } else {
      store.notice.set(fmt::format("Import failed: {:#}", installed.error()));
    }
  }
  importing.set(false);
  co_return {};
}

// The revision is bumped after a failure too, so the list shows what is really installed. removing
// belongs to the row and is cleared before the bump, since the new list may no longer contain that
// row.
async::Task<void> remove_configuration(BackendHandle backend, std::string id, Store store,
                                       ui::Signal<bool> removing) {
  auto removed = co_await backend->remove_config(id);
  removing.set(false);
  if (!removed) store.notice.set(fmt::format("Remove failed: {:#}", removed.error()));
  bump(store.config_revision);
  co_return {};
}

// busy holds the URL being added and is shared by the rows of the online list; clearing it, on
// success or failure, enables their buttons again.
async::Task<void> add_remote(BackendHandle backend, std::string url, Store store,
                             ui::Signal<std::optional<std::string>> busy) {
  auto added = co_await backend->import_remote_config(url);
  if (added) {
    bump(store.config_revision);
  } else {
    store.notice.set(fmt::format("Import failed: {:#}", added.error()));
  }
  busy.set(std::nullopt);
  co_return {};
}

// On failure it stops early and leaves the characters and revisions in the store as they were. On
// success the characters are read again and both revisions are bumped, so that the configurations
// and scenes on screen are read again as well.
async::Task<void> delete_everything(BackendHandle backend, Store store, ui::Signal<bool> deleting) {
  auto deleted = co_await backend->delete_all_data();
  deleting.set(false);
  if (!deleted) {
    store.notice.set(fmt::format("Delete all failed: {:#}", deleted.error()));
    co_return {};
  }
  auto characters = co_await read_characters(backend);
  // A failed read still empties the list, because the characters shown before have been deleted;
  // the notice then reports both facts.
  store.characters.set(characters ? std::move(*characters) : std::vector<Character>{});
  bump(store.config_revision);
  bump(store.scene_revision);
  store.notice.set(characters ? std::string("All data deleted.")
                              : fmt::format("All data deleted. Couldn't read the characters: {:#}", characters.error()));
  co_return {};
}

async::Task<std::vector<std::string>> read_load_errors() {
  auto read = [] { return Result<std::vector<std::string>>(model_config::load_errors()); };
  co_return co_await off_thread(std::move(read));
}

// The coroutine holds its own copy of the shared handle, which keeps the backend alive until the
// list has arrived.
async::Task<std::vector<remote_catalog::RemoteConfig>> read_catalogue(BackendHandle backend) {
  co_return co_await backend->list_remote_configs();
}

struct ConfigRowProps {
  ModelStatus status;
  bool operator==(const ConfigRowProps&) const = default;
};

// Each row watches the one shared download_progress and shows a bar only when the running download
// carries its own id. The confirm and removing states belong to the row.
ui::Element ConfigRow(const ConfigRowProps& p) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  DownloadSender downloads = ui::use_context<DownloadSender>();
  auto confirm_remove = ui::use_state(false);
  auto removing = ui::use_state(false);
  // Kept from one render to the next, so samples can gather; a meter made anew in each render
  // would never have the two it needs.
  RateMeter& meter = ui::use_value<RateMeter>({});
  const ModelStatus& s = p.status;

  const auto& dl = store.download_progress.get();
  ui::Element progress = ui::none();
  if (dl && dl->config_id == s.id) {
    // Reports are recorded while rendering. A render for another reason, such as a click on the
    // trash button, adds a sample with the same count, which does not restart the measurement.
    meter.add(dl->step, dl->done, RateMeter::Clock::now());
    std::optional<double> value;
    // An unknown or zero total leaves the value empty, which also avoids dividing by zero; 256 of
    // 1024 gives 0.25.
    if (dl->total && *dl->total != 0) value = static_cast<double>(dl->done) / static_cast<double>(*dl->total);
    progress = ui::fragment({progress_bar(value), ui::html::p(cls("muted small"), download_text(*dl, meter.rate()))});
  }

  ui::Element status;
  // The order matters: a configuration that is already downloaded shows as such even if it is also
  // marked for manual conversion.
  if (s.downloaded) {
    status = span(cls("muted small"), "Downloaded");
  } else if (s.needs_manual_conversion) {
    status = span(cls("muted small"), "Needs manual conversion (see README)");
  } else {
    status = btn({.variant = Variant::Secondary,
                  .disabled = dl.has_value(),
                  .class_ = "small",
                  .onclick = [store, downloads, id = s.id](ui::Event&) {
                    // The disabled flag dates from the last render, so the click looks at the
                    // current progress again. A download of any configuration blocks the request,
                    // not just one for this row.
                    if (store.download_progress.peek()) return;
                    downloads.send(DownloadRequest{id});
                  },
                  .children = "Download"});
  }

  ui::Element remove;
  if (!confirm_remove.get()) {
    remove = btn({.variant = Variant::Icon,
                  .class_ = "model-del",
                  .title = "Remove configuration",
                  .icon = IconName::Trash,
                  .onclick = [confirm_remove](ui::Event&) { confirm_remove.set(true); }});
  } else {
    remove = ui::fragment(
        {btn({.variant = Variant::Icon,
              .disabled = removing.get(),
              .class_ = "model-del confirm",
              .title = "Confirm remove",
              .icon = IconName::Check,
              .onclick =
                  [=, id = s.id](ui::Event&) {
                    if (removing.peek()) return;
                    // Set before the task is spawned, so a second click finds it. The row then
                    // goes back to the trash button; if it is opened again meanwhile, the check
                    // stays disabled until the removal has ended.
                    removing.set(true);
                    confirm_remove.set(false);
                    ui::spawn(remove_configuration(backend, id, store, removing));
                  }}),
         btn({.variant = Variant::Icon,
              .class_ = "model-del",
              .title = "Cancel",
              .icon = IconName::Close,
              .onclick = [confirm_remove](ui::Event&) { confirm_remove.set(false); }})});
  }

  return div(cls("model-row"),
             div(cls("model-info"),
                 div(cls("model-name-line"), icon(IconName::MessageText, 16), span(cls("model-name"), s.name),
                     s.author.empty() ? ui::none() : span(cls("muted small"), fmt::format("by {}", s.author)),
                     s.downloaded ? span(cls("badge"), "ready") : ui::none()),
                 s.description.empty() ? ui::none() : ui::html::p(cls("muted small"), s.description),
                 std::move(progress)),
             div(cls("model-actions"), std::move(status), std::move(remove)));
}

// busy is the same signal in every row, owned by PublicConfigs, so that only one configuration is
// added at a time.
struct RemoteConfigRowProps {
  remote_catalog::RemoteConfig remote;
  ui::Signal<std::optional<std::string>> busy;
  bool operator==(const RemoteConfigRowProps&) const = default;
};

ui::Element RemoteConfigRow(const RemoteConfigRowProps& p) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  const auto& busy = p.busy.get();
  // The URL in busy tells which row reads "Adding…"; the other rows are merely disabled.
  bool adding = busy && *busy == p.remote.download_url;
  return div(cls("model-row"),
             div(cls("model-info"),
                 div(cls("model-name-line"), icon(IconName::ArrowUp, 16), span(cls("model-name"), p.remote.name))),
             div(cls("model-actions"),
                 btn({.variant = Variant::Secondary,
                      .disabled = busy.has_value(),
                      .class_ = "small",
                      .onclick =
                          [store, backend, busy = p.busy, url = p.remote.download_url](ui::Event&) {
                            if (busy.peek()) return;
                            busy.set(url);
                            ui::spawn(add_remote(backend, url, store, busy));
                          },
                      .children = adding ? "Adding…" : "Add"})));
}

ui::Element PublicConfigs() {
  BackendHandle backend = use_backend();
  // The key is constant, so the online list is not fetched again when config_revision changes.
  auto listing = ui::use_resource(0, [backend](int) { return read_catalogue(backend); });
  auto busy = ui::use_state<std::optional<std::string>>(std::nullopt);
  const auto& l = listing.get();
  ui::Element body;
  // Loading is tested first because a resource that isn't ready has no value yet, and that must
  // not be shown as an error.
  if (!l.ready()) {
    body = p(cls("muted small"), "Loading available configurations…");
  } else if (!l.ok()) {
    body = p(cls("error small"), fmt::format("Couldn't load online configurations: {:#}", l.error()));
  } else if (l.value().empty()) {
    body = p(cls("muted small"), "No published configurations found.");
  } else {
    std::vector<ui::Element> rows;
    for (const auto& r : l.value()) {
      rows.push_back(ui::component(RemoteConfigRow, RemoteConfigRowProps{r, busy}).with_key(r.download_url));
    }
    body = div(cls("model-list"), std::move(rows));
  }
  return div(cls("public-configs"), h3("Available from GitHub"),
             p(cls("muted small"),
               "Import a published configuration straight from the fablewick repository, no file download needed. "
               "Add one, then download its weights below."),
             std::move(body));
}

// Deletion takes two clicks. The second closes the confirmation at once, so the first view returns
// with its button disabled and reading "Deleting…" until the task clears the flag.
ui::Element DangerZone() {
  Store store = use_store();
  BackendHandle backend = use_backend();
  auto confirm = ui::use_state(false);
  auto deleting = ui::use_state(false);
  // A download would write its files again into the emptied folders.
  bool downloading = store.download_progress.get().has_value();
  ui::Element controls;
  if (!confirm.get()) {
    controls = ui::fragment(
        {p(cls("muted small"),
           "Remove all characters, scenes, configurations and downloaded models, resetting the app to a fresh "
           "install."),
         downloading ? p(cls("muted small"), "A download is running; delete once it has finished.") : ui::none(),
         btn({.variant = Variant::Secondary,
              .disabled = deleting.get() || downloading,
              .class_ = "small danger",
              .onclick = [confirm](ui::Event&) { confirm.set(true); },
              .children = deleting.get() ? "Deleting…" : "Delete all data"})});
  } else {
    controls = ui::fragment(
        {p(cls("muted small"),
           "Delete every character, scene, configuration and downloaded model? This cannot be undone."),
         div(cls("danger-actions"),
             btn({.variant = Variant::Secondary,
                  .disabled = deleting.get() || downloading,
                  .class_ = "small danger",
                  .onclick =
                      [=](ui::Event&) {
                        // Checked again at the click, since a download may have started after the
                        // confirmation was drawn.
                        if (deleting.peek() || store.download_progress.peek()) return;
                        deleting.set(true);
                        confirm.set(false);
                        ui::spawn(delete_everything(backend, store, deleting));
                      },
                  .children = "Yes, delete everything"}),
             btn({.variant = Variant::Ghost,
                  .class_ = "small",
                  .onclick = [confirm](ui::Event&) { confirm.set(false); },
                  .children = "Cancel"}))});
  }
  return div(cls("danger-zone"), h3("Danger zone"), std::move(controls));
}

}  // namespace

ui::Element SettingsPanel() {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ChooseFile choose = use_choose_file();
  auto importing = ui::use_state(false);
  // The revision is the resource's key: going from 3 to 4 after an import starts a new read of the
  // statuses.
  auto statuses = ui::use_resource(store.config_revision.get(), [=](uint32_t) {
    return reported(read_statuses(backend), store, "the configurations");
  });
  auto load_errors = ui::use_resource(0, [](int) { return read_load_errors(); });

  std::vector<ui::Element> errors;
  // These messages stand above the list and don't replace it, so configurations that did load stay
  // usable.
  if (load_errors.get().ok()) {
    for (const auto& e : load_errors.get().value()) errors.push_back(p(cls("error small"), e));
  }

  ui::Element list = ui::none();  // nothing until the registry has been read
  if (statuses.get().ok()) {
    const auto& all = statuses.get().value();
    // Only a finished read with no entries shows the hint to import; while loading or after a
    // failure the list area stays blank.
    if (!all.empty()) {
      std::vector<ui::Element> rows;
      // Keyed by id, so a row's confirmation and rate meter stay with their configuration when
      // others are added or removed.
      for (const auto& s : all) rows.push_back(ui::component(ConfigRow, ConfigRowProps{s}).with_key(s.id));
      list = div(cls("model-list"), std::move(rows));
    } else {
      list = div(cls("settings-empty"), p(cls("muted"), "No configurations yet."),
                 p(cls("muted small"),
                   "Import a \u201c.toml\u201d configuration file to add a chat + image model, then choose it when "
                   "creating a character."));
    }
  }

  bool busy = importing.get();
  return div(cls("settings"),
             div(cls("settings-head"), h2("Model configurations"),
                 btn({.variant = Variant::Primary,
                      .disabled = busy,
                      .class_ = "small",
                      .icon = IconName::ArrowUp,
                      .onclick =
                          [=](ui::Event&) {
                            if (importing.peek()) return;
                            importing.set(true);
                            ui::spawn(import_from_dialog(choose, store, importing));
                          },
                      .children = busy ? "Importing…" : "Import configuration…"})),
             p(cls("muted"),
               "A configuration bundles a chat model, an image model, and every prompt into one shareable file. "
               "Import one, download its weights, then pick it when you create a character, each character is "
               "bound to its configuration."),
             std::move(errors), std::move(list), ui::component(PublicConfigs), ui::component(DangerZone));
}

}  // namespace fw
