// The two ways one registration request travels: directly over the physical network (a kernel socket,
// bound as the socket options say), or through a running MASQUE session's userspace stack. Both do the
// same HTTP/1.1 exchange (http/exchange.hpp) on a fresh TLS connection (the public roots of `ca_file`, a
// setting; ALPN "http/1.1"): write the
// head of format_api_request_head and the body, read until the server ends the stream, parse the response. No
// connection is reused and nothing is retried; the connection is closed when the call returns.
//
// - Both return whatever status the server sent, with the de-chunked body; callers judge the status.
// - A response longer than kMaxApiResponseBytes fails with "registration API response larger than 1 MiB"
//   as soon as that much has arrived, so an oversized or endless answer cannot grow memory.
// - Direct: dial 8 s, TLS 8 s ("enroll TLS timeout", "enroll TLS handshake failed"); the read has no limit
//   of its own (enroll_direct bounds each host's whole attempt).
// - Tunnelled: connect 6 s, TLS 6 s ("tunneled enroll TLS timeout", "tunneled enroll TLS failed"), read
//   8 s ("tunneled enroll read timeout"). The TCP destination is `ip`; TLS server name and Host are `host`.
// - A host that is not a valid TLS server name fails with "invalid API host SNI". Dial, stack connect,
//   write and read errors come unchanged; a response that is not HTTP/1.1 gives the parser's error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "enroll/enrollment.hpp"
#include "http/http1.hpp"
#include "sockbind/sockbind.hpp"

namespace tovra {

class MasqueStack;

// The most bytes a registration response may take: a 1 MiB body plus room for the head and chunk framing.
inline constexpr size_t kMaxApiResponseBytes = (size_t{1} << 20) + 64 * 1024;

inline constexpr std::chrono::seconds kDirectApiDialTimeout{8};
inline constexpr std::chrono::seconds kDirectApiTlsTimeout{8};
inline constexpr std::chrono::seconds kTunneledApiConnectTimeout{6};
inline constexpr std::chrono::seconds kTunneledApiTlsTimeout{6};
inline constexpr std::chrono::seconds kTunneledApiReadTimeout{8};

// One request to `host` over the physical network; a name is resolved by the system resolver and its first
// IPv4 address dialled. `port` is 443 but for tests.
boost::asio::awaitable<Result<HttpResponse>> api_request_direct(std::string host, ApiRequest request,
                                                                SocketOptions opts, std::string ca_file,
                                                                uint16_t port = 443);

// One request through the stack to ip:443, presenting `host`.
boost::asio::awaitable<Result<HttpResponse>> api_request_tunneled(std::shared_ptr<MasqueStack> stack, Ipv4 ip,
                                                                  std::string host, ApiRequest request,
                                                                  std::string ca_file);

// The two as the registration sequence's transport.
ApiSender direct_api_sender(std::string host, SocketOptions opts, std::string ca_file, uint16_t port = 443);
ApiSender tunneled_api_sender(std::shared_ptr<MasqueStack> stack, Ipv4 ip, std::string host, std::string ca_file);

}  // namespace tovra
