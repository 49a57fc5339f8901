// The exit tunnel tests run on the one test runtime (runtime/test_runtime.hpp); this names its pieces in the
// tests' namespace.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "runtime/test_runtime.hpp"

namespace tovra::tunnel_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using rt::testing::eventually;
using rt::testing::run_async;

}  // namespace tovra::tunnel_test
