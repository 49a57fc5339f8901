// Task primitives on Boost.Asio coroutines: spawn/join/abort, task sets, blocking jobs, timeouts, watch
// channels, notification, semaphores, bounded/unbounded/one-shot queues and select over all of them.
#pragma once

#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
