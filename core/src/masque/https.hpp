// Plain HTTPS GET requests through a MASQUE session's userspace stack, and the trace page that tells
// which edge location carried them. The HTTP/1.1 steps are the http module's (http/exchange.hpp).
//
//   auto page = co_await https_get_over_masque(stack, Ipv4(198, 18, 4, 1), 443, "trace.lab.test",
//                                              "/cdn-cgi/trace", 5s, ca_file);
//   auto trace = co_await fetch_trace_over_masque(4s, stack, settings.trace, settings.ca_file);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/settings_values.hpp"
#include "http/http1.hpp"
#include "masque/trace.hpp"

namespace tovra {

class MasqueStack;

// Opens a TCP connection through the stack to ip:port, runs TLS with the public roots of `ca_file` (server
// name `host`), sends one GET for `path` with "Connection: close" and reads until the server ends the TLS
// session, all within `timeout` (a step that starts after the timeout has passed still gets 500 ms).
// Returns the parsed response, whatever its status; a response longer than 1 MiB fails with
// "HTTPS over MASQUE response larger than 1 MiB".
boost::asio::awaitable<Result<HttpResponse>> https_get_over_masque(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                                   uint16_t port, std::string host, std::string path,
                                                                   std::chrono::milliseconds timeout,
                                                                   std::string ca_file);

// GETs the trace page of `target` (the settings' trace target) and reads its record; a target address that
// is not IPv4 fails with "invalid trace address \"{}\" in the settings", a status other than 200 with
// "trace HTTP {status}".
boost::asio::awaitable<Result<TraceInfo>> fetch_trace_over_masque(std::chrono::milliseconds timeout,
                                                                  std::shared_ptr<MasqueStack> stack,
                                                                  TraceSettings target, std::string ca_file);

}  // namespace tovra
