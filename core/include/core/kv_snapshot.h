// Snapshots of conversation caches: when the chat model is unloaded (before
// every picture), each conversation's keys and values are written to a file,
// and when a later prompt continues that conversation they are read back
// instead of running the whole history through the model again.
//
//   kv_snapshot::Store store(TRY(paths::llm_snapshot_dir(key)), key);
//   TRY(store.save(tag, session));                 // on unload
//   size_t n = store.restore(tag, prompt, session);  // after the next load
//
// Files: paths::llm_snapshot_dir(storage key) / "c{character}-s{scene}.kv",
// one per conversation, written under a temporary name and renamed. At most
// kMaxPerModel files per model and kMaxTotalBytes in all; the least recently
// used go first (a file's time is its last write or read). Every read checks
// the model key, the cache's shape and a checksum over the whole file; a
// file that fails is removed and ignored.
//
// Reuse goes by exact token prefix, so a snapshot can spare work but never
// change an answer. Not safe to use one Store from two threads at once (the
// chat model uses it under its lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.h"
#include "core/quantized_llm.h"

namespace fw::kv_snapshot {

// The conversation a cache belongs to: a scene of a character. Its snapshot
// goes when the scene, the character or all data are deleted.
struct ConversationTag {
  int64_t character_id = 0;
  int64_t scene_id = 0;
  bool operator==(const ConversationTag&) const = default;
};

// Which conversations a removal covers.
class Scope {
 public:
  static Scope scene(int64_t scene_id) { return Scope(Kind::Scene, scene_id); }
  static Scope character(int64_t character_id) { return Scope(Kind::Character, character_id); }
  static Scope all() { return Scope(Kind::All, 0); }
  bool covers(const ConversationTag& tag) const;
  bool covers_everything() const { return kind_ == Kind::All; }

 private:
  enum class Kind { Scene, Character, All };
  Scope(Kind kind, int64_t id) : kind_(kind), id_(id) {}
  Kind kind_;
  int64_t id_;
};

inline constexpr size_t kMaxPerModel = 4;
inline constexpr uint64_t kMaxTotalBytes = uint64_t{4} << 30;

// The snapshots of one model, in its directory.
class Store {
 public:
  Store(std::filesystem::path dir, std::string model_key) : dir_(std::move(dir)), key_(std::move(model_key)) {}

  // Writes the session's cached positions as the conversation's snapshot
  // (replacing an older one), then trims the snapshots of every model to
  // the bounds, never the one just written.
  Result<void> save(const ConversationTag& tag, const quantized_llm::Session& session) const;
  // Fills the session's first positions from the conversation's snapshot, as
  // many as it shares with `prompt` (what the session held is replaced), and
  // returns that count: 0 when there is no snapshot or nothing in common. A
  // snapshot that is damaged or was written for another model or shape is
  // removed (logged at WARN) and 0 returned.
  size_t restore(const ConversationTag& tag, std::span<const uint32_t> prompt, quantized_llm::Session& session) const;

  std::filesystem::path path(const ConversationTag& tag) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string key_;
};

// Removes the snapshots the scope covers, of every model, from the
// snapshot directory `root` (paths::llm_snapshots_dir()), half-written ones
// included. A missing directory is not an error.
Result<void> remove(const std::filesystem::path& root, const Scope& scope);

// Keeps at most kMaxPerModel snapshots per model and kMaxTotalBytes in all
// under `root`, removing the least recently used first; `keep` is never
// removed. Temporary files older than an hour (a write that died) go too.
void trim(const std::filesystem::path& root, const std::filesystem::path& keep = {});

}  // namespace fw::kv_snapshot
