// Model acquisition: single files from the Hugging Face Hub, the readiness of
// a configuration's weights, and their preparation (downloads plus the local
// quantization of FLUX weights).
//
//   download::Progress progress = [](std::string label, uint64_t done, std::optional<uint64_t> total) {...};
//   CO_TRY(co_await download::download_hf_file("org/model", "unet/w.safetensors", dir / "unet.safetensors", progress));
//   fs::path dir = CO_TRY(co_await download::ensure_image_model(*image, progress));
//   bool ready = download::image_is_downloaded(*image);
//
// A file appears under its destination only when complete: it is written to
// a temporary file beside it (the destination's last extension replaced by
// "part") and renamed at the end. There is no retry and no resume; a failed
// or cancelled transfer leaves its temporary file, which the next attempt
// truncates. Dropping a download's task stops the transfer at its next chunk.
//
// The Hub's address is https://huggingface.co unless the environment variable
// HF_ENDPOINT names another (the convention of the Hub's own clients).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "core/catalog.h"
#include "core/error.h"

namespace fw::download {

namespace fs = std::filesystem;

// (label, bytes done, total bytes when known). Called on the task that runs
// the download, once per received chunk; keep it cheap. Conversions report
// (label "{} (quantizing)", tensors done, tensor count) through the same type.
using Progress = std::function<void(std::string label, uint64_t done, std::optional<uint64_t> total)>;

inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";
inline constexpr const char* kHubEndpointEnv = "HF_ENDPOINT";

// HF_ENDPOINT when set and not empty (trailing slashes dropped), else the default.
std::string hub_endpoint();
// "{endpoint}/{repo}/resolve/{revision}/{file}", each part between slashes of
// repo and file percent-escaped on its own, the revision as one part ('/' as %2F).
std::string hf_file_url(const std::string& repo, const std::string& file, const std::string& revision);
// The final component of `dest` as UTF-8 text (invalid bytes become U+FFFD),
// empty when there is none.
std::string label_for(const fs::path& dest);
// `dest` with its last extension replaced by "part" ("a.json" -> "a.part", "a" -> "a.part").
fs::path part_path(const fs::path& dest);
// Exists (links followed) and is not empty. Never fails.
bool file_present(const fs::path& path);

// ---- The transfer itself (blocking) ----------------------------------------

// Called before the first body byte with done = 0, then after every chunk has
// been written; returning false stops the transfer ("download cancelled").
using ChunkReport = std::function<bool(uint64_t done, std::optional<uint64_t> total)>;

// GET `url` into `dest` through its temporary file: creates the destination's
// directory, follows redirects (http and https only), checks the status before
// touching the temporary file, streams the body chunk by chunk, and renames at
// the end. `keep_going` is polled while the connection is idle (null: always).
// Errors come back without added context.
Result<void> fetch_to_file(const std::string& url, const fs::path& dest, const ChunkReport& report,
                           const std::function<bool()>& keep_going = {});

// ---- Hub downloads (asynchronous) ------------------------------------------
// `progress` must outlive the task. An existing non-empty destination is not
// fetched: it is reported once as (label, length, length).

async::Task<void> download_hf_file(std::string repo, std::string file, fs::path dest, Progress& progress);
async::Task<void> download_hf_file_rev(std::string repo, std::string file, std::string revision, fs::path dest,
                                       Progress& progress);
// The first candidate that can be fetched at "main"; all failing: the last
// error; none: "no candidate files configured for {dest}".
async::Task<void> download_hf_file_try(std::string repo, std::vector<std::string> candidates, fs::path dest,
                                       Progress& progress);

// Runs flux_prep::quantize_to_gguf on the blocking pool and relays its
// (done, total) pairs as ("{label} (quantizing)", done, total).
async::Task<void> quantize_with_progress(fs::path source, fs::path target, std::string quant,
                                         std::vector<std::string> strip_prefixes,
                                         std::vector<std::string> keep_prefixes, std::string label,
                                         Progress& progress);

// ---- Readiness and preparation ---------------------------------------------

// Repositories the image models always use, whatever the configuration says.
inline constexpr const char* kClipLRepo = "openai/clip-vit-large-patch14";
inline constexpr const char* kClipBigGRepo = "laion/CLIP-ViT-bigG-14-laion2B-39B-b160k";
inline constexpr const char* kT5Repo = "google/t5-v1_1-xxl";
inline constexpr const char* kT5Revision = "refs/pr/2";
// Holds "t5-v1_1-xxl.tokenizer.json" (the T5 tokenizer in tokenizer.json form).
inline constexpr const char* kT5TokenizerRepo = "lmz/mt5-tokenizers";
// An ungated mirror of FLUX.1-dev that holds "ae.safetensors".
inline constexpr const char* kFluxAeRepo = "camenduru/FLUX.1-dev";

// The files a prepared model directory holds, in the order they are checked.
const std::vector<std::string>& diffusers_files();  // six names
const std::vector<std::string>& flux_files();       // seven names

// Synchronous probes; any error reads as false.
bool llm_is_downloaded(const catalog::LlmModel& model);
bool image_is_downloaded(const catalog::ImageModel& model);

// Fetches what is missing (and converts FLUX weights) and returns the
// directory the model loads from. `progress` must outlive the task.
async::Task<fs::path> ensure_llm_model(catalog::LlmModel model, Progress& progress);
async::Task<fs::path> ensure_image_model(catalog::ImageModel model, Progress& progress);

}  // namespace fw::download
