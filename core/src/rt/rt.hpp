// Task primitives on Boost.Asio coroutines: the runtime (worker threads, block_on, a pool for blocking work,
// shutdown that names what did not end), spawn/join/abort, task sets, blocking jobs, timeouts, watch channels,
// notification, semaphores, bounded/unbounded/one-shot queues and select over all of them (and over Asio
// operations started in place, and over an alarm kept set from one select to the next).
//
// Coroutines under g++ 12.2 (the compiler of this project): it miscompiles temporaries built inside a co_await
// expression (a lambda converted to std::function, a braced aggregate, a call nested in another call's
// arguments), and the frame slots of structured bindings declared around a co_await. So, everywhere:
// - build the awaitable and its arguments as named locals first, then co_await the name;
// - take a tuple result as one named value and std::get its parts, never `auto [a, b] = co_await ...`.
// Code written this way says nothing about it; the rule is stated here only.
#pragma once

#include "rt/alarm.hpp"
#include "rt/async_op.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
