// Plain HTTPS GET requests through a MASQUE session's userspace stack, and the trace page that tells
// which edge location carried them. The HTTP/1.1 steps are the http module's (http/exchange.hpp).
//
//   auto page = co_await https_get_over_masque(stack, Ipv4(198, 18, 4, 1), 443, "trace.lab.test",
//                                              "/cdn-cgi/trace", 5s);
//   auto trace = co_await fetch_trace_over_masque(4s, stack);   // the trace target of the settings
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "http/http1.hpp"
#include "masque/trace.hpp"

namespace tovra {

class MasqueStack;

// Opens a TCP connection through the stack to ip:port, runs TLS with the public roots (server name
// `host`), sends one GET for `path` with "Connection: close" and reads until the server ends the TLS
// session, all within `timeout` (a step that starts after the timeout has passed still gets 500 ms).
// Returns the parsed response, whatever its status; a response longer than 1 MiB fails with
// "HTTPS over MASQUE response larger than 1 MiB".
boost::asio::awaitable<Result<HttpResponse>> https_get_over_masque(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                                   uint16_t port, std::string host, std::string path,
                                                                   std::chrono::milliseconds timeout);

// GETs the trace page of the settings' trace target (settings().trace) and reads its record; a status
// other than 200 fails with "trace HTTP {status}".
boost::asio::awaitable<Result<TraceInfo>> fetch_trace_over_masque(std::chrono::milliseconds timeout,
                                                                  std::shared_ptr<MasqueStack> stack);

}  // namespace tovra
