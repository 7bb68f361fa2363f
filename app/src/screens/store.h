// The shared UI state and the context values App provides to every screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "download_job.h"
#include "core/models.h"
#include "ui/file_dialog.h"
#include "ui/ui.h"

namespace fw {

// Progress of the download job while a request runs: the configuration being
// fetched and the amount done / total of its current step.
using DownloadProgress = DownloadTriple;
// The download job's request sender, provided by App for the settings screen.
using DownloadSender = async::Sender<DownloadRequest>;

// Six independent reactive values; copying a Store copies the handles.
struct Store {
  ui::Signal<std::vector<Character>> characters;
  ui::Signal<bool> sidebar_open{true};
  ui::Signal<uint32_t> scene_revision{0};
  ui::Signal<std::optional<std::string>> notice;
  ui::Signal<std::optional<DownloadProgress>> download_progress;
  ui::Signal<uint32_t> config_revision{0};
  bool operator==(const Store&) const = default;
};

// Creates the values in field order; the characters are read once from the
// store (an empty list when the read fails).
Store make_store(Backend& backend);

// Plain wrapping addition: only the change of a counter matters.
inline void bump(const ui::Signal<uint32_t>& counter) {
  counter.update([](uint32_t& v) { v += 1; });
}

// How a screen asks the person for a file: the native dialog in the window;
// tests provide their own answer as context.
using ChooseFile = std::function<async::Task<std::optional<std::string>>(ui::FileDialogOptions)>;
// The provided one, else the native dialog.
inline ChooseFile use_choose_file() {
  if (auto* provided = ui::try_context<ChooseFile>()) return *provided;
  return [](ui::FileDialogOptions opts) { return ui::choose_file(std::move(opts)); };
}

using BackendHandle = std::shared_ptr<Backend>;
inline BackendHandle use_backend() { return ui::use_context<BackendHandle>(); }
inline Store use_store() { return ui::use_context<Store>(); }

}  // namespace fw
