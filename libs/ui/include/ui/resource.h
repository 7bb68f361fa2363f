// Data a component shows but must not fetch while rendering (database reads,
// files, anything that may wait): loaded by a UI task of the component when
// it mounts, and again whenever the key it is given changes.
//
//   ui::Element Photos(const PhotosProps& p) {
//     uint32_t rev = store.photo_revision.get();          // a key part: reload on change
//     auto photos = ui::use_resource(std::pair(p.album_id, rev), [db](auto key) {
//       return read_photos(db, key.first);                 // async::Task<std::vector<Photo>>
//     });
//     const auto& r = photos.get();
//     if (!r.ready()) return ui::none();                   // first load still running
//     if (!r.ok()) return p(cls("error"), r.error().message());
//     ... r.value() ...
//   }
//
// While a newer load runs, the last result stays (no flicker); a result that
// arrives after a newer load was started is dropped. When the component
// leaves the page, its load is abandoned with its other tasks. Tests wait for
// loads with Headless::run_until_settled.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/task.h"
#include "base/error.h"
#include "ui/component.h"
#include "ui/signal.h"
#include "ui/task.h"

namespace ui {

template <class T>
struct Resource {
  std::optional<base::Result<T>> result;  // none until the first load has ended

  bool ready() const { return result.has_value(); }
  bool ok() const { return result && result->ok(); }
  const T& value() const { return result->value(); }
  const base::Error& error() const { return result->error(); }
};

namespace detail {
template <class F, class K>
using resource_value_t = typename std::invoke_result_t<F&, const K&>::value_type;

template <class T, class K>
struct ResourceSlot {
  Signal<Resource<T>> state;
  std::optional<K> key;
  std::shared_ptr<uint64_t> generation = std::make_shared<uint64_t>(0);
};

template <class T>
async::Task<void> settle_resource(Signal<Resource<T>> state, std::shared_ptr<uint64_t> generation, uint64_t mine,
                                  async::Task<T> load) {
  auto result = co_await std::move(load);
  if (*generation == mine) state.set(Resource<T>{std::move(result)});
  co_return {};
}
}  // namespace detail

// `load(key)` returns an async::Task<T>; it starts on the first render and
// whenever `key` differs from the last one (K needs operator==).
template <class K, class F>
Signal<Resource<detail::resource_value_t<F, K>>> use_resource(K key, F load) {
  using T = detail::resource_value_t<F, K>;
  auto& slot = use_value_with<detail::ResourceSlot<T, K>>([] { return detail::ResourceSlot<T, K>{}; });
  if (!slot.key || !(*slot.key == key)) {
    uint64_t mine = ++*slot.generation;
    async::Task<T> task = load(key);
    slot.key = std::move(key);
    spawn(detail::settle_resource<T>(slot.state, slot.generation, mine, std::move(task)));
  }
  return slot.state;
}

}  // namespace ui
