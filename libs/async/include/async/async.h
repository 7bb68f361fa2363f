// An asynchronous runtime of coroutine tasks.
//
// A Task<T> is a C++20 coroutine whose result is a base::Result<T>; CO_TRY works
// inside. Tasks run on an Executor: glib_executor() for the window (GTK's loop),
// ManualExecutor for tests (run_until_idle) and block_on for plain threads.
// A task is spawned into a Scope, its owner; dropping the scope abandons the
// task at its next wait. Blocking work goes to spawn_blocking; results and
// streams come back over JoinHandles and channels, and the awaiting task
// resumes on its own executor.
//
// How a UI task, a blocking job and a channel fit together:
//
//   async::Task<void> stream_reply(Model& model, Signal<std::string>& line) {
//     auto [tx, rx] = async::channel<std::string>();
//     auto job = async::spawn_blocking([&model, tx = std::move(tx)] {
//       return model.generate([&](std::string piece) { return tx.send(std::move(piece)); });
//     });                                  // send() turns false once rx is gone
//     while (auto piece = co_await rx.recv()) line.set(line.get() + *piece);
//     auto done = co_await std::move(job); // Result<Result<...>>: outer = exception
//     if (!done) co_return base::Error(fmt::format("generation task panicked: {}", done.error()));
//     CO_TRY(std::move(*done));
//     co_return {};
//   }
//
//   // In a component, on the UI thread:
//   async::Scope scope_{async::glib_executor()};
//   scope_.spawn(stream_reply(model, line));   // dropped with the component:
//                                              // rx dies, the generation stops
//
// Two g++ 12 defects to keep in mind inside coroutines:
//  - A lambda or a brace-initialised aggregate created inside a co_await
//    expression is destroyed twice (heap corruption). Build it in its own
//    statement, then co_await:  auto job = [x] {...};  co_await f(std::move(job));
//    Temporaries of classes with constructors (strings, Tasks) are fine.
//  - CO_TRY(co_await ...) crashes the compiler. Await into a variable and
//    CO_TRY that, or write  co_await async::unwrap(co_await ...).
//
// Headers: task.h (Task, executors, Scope, JoinHandle, block_on), blocking.h,
// channel.h, sync.h (Mutex, Locked, Notify), race.h, time.h, process.h,
// glib.h (included here too).
#pragma once

#include "async/blocking.h"
#include "async/channel.h"
#include "async/glib.h"
#include "async/process.h"
#include "async/race.h"
#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
