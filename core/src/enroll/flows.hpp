// The two enrollment flows, each ending in credentials_from_enrollment:
//
// - enroll_direct asks the registration API over the physical network: the zero-trust API host first, then
//   the registration API host, each host's whole sequence bounded by kEnrollHostTimeout (an attempt that
//   runs out is abandoned with its connection: "enroll via {host} timed out"). The first success wins;
//   when both fail, the later host's error is returned.
// - enroll_via_masque races MASQUE sessions to the bootstrap endpoints with the seed credentials (stagger
//   120 ms, budget 4 s), starts the userspace stack on the winner and runs the sequence through it to the
//   registration API's tunnel address. The session is closed when the flow returns, success or not.
//
// Both run inside the caller's task, one request at a time, and store nothing: the caller decides what
// to do with the credentials or the error.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "enroll/enrollment.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra {

// The registration sequence against one host over the physical network.
boost::asio::awaitable<Result<WarpCredentials>> enroll_direct_attempt(std::string host, std::string device_name,
                                                                      SocketOptions opts, EnrollSettings settings);

boost::asio::awaitable<Result<WarpCredentials>> enroll_direct(std::string device_name, SocketOptions opts,
                                                              EnrollSettings settings);

// `seed` must open a MASQUE session (a device key and a pinned edge key): as a rule the bootstrap
// credentials. A failed race is "bootstrap MASQUE connect for enrollment failed" over the race's error.
boost::asio::awaitable<Result<WarpCredentials>> enroll_via_masque(WarpCredentials seed, std::string device_name,
                                                                  SocketOptions opts, EnrollSettings settings);

}  // namespace tovra
