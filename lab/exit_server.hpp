// The lab's exit server over TLS (exit_service.hpp says what it answers): it serves the control exchange of
// every new stream, then carries each session's data frames between its streams and a packet port (in the
// lab, the TUN device of the "exit" namespace; in a test, whatever the test gives it).
//
//   ExitServer server(executor, {.service = ..., .devices = ..., .to_network = write_to_tun});
//   server.listen(std::move(acceptor), tls_context);    // as many listeners as wanted, each its certificate
//   server.from_network(packet);                        // for each packet read from the TUN device
//
// Guarantees:
// - Everything runs on the executor, which must run on one thread (an io_context run by one thread, a runtime of
//   one worker); call every member there (post to it from elsewhere).
// - The faults file is read again for every new stream, so a test switches faults without a restart; a file
//   that cannot be read or parsed refuses the stream (and says so on stderr).
// - From a client, only IPv4 packets from its session's address reach the network; keepalives (empty frames)
//   are taken and dropped. To a client, a packet goes to one live stream of the session that owns its
//   destination, the same stream for the same flow while the streams stay; a stream with more than
//   kMaxQueuedBytes waiting drops what comes (as a router does).
// - kill_stream() ends one stream at once with a TCP reset (no TLS close); a close-after fault closes the
//   connection; a stream from which nothing came for idle_limit has lost its client (one that goes away with
//   its tunnel sends no FIN) and is closed. Each way the stream leaves its session, which lingers when it was
//   the last.
// - on_change is called after a change of devices, sessions or streams (not of packet counts): at once for a
//   change after a quiet spell, and at most once per change_interval while changes keep coming, the last call
//   after the last change. A thousand streams that come and go make a few calls, not a thousand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "exit_service.hpp"

namespace tovra::lab {

struct ExitServerOptions {
  ExitServiceOptions service;
  std::vector<ExitDevice> devices;  // known from the start
  std::string faults_file;          // empty or missing: no faults
  std::function<void(ByteView packet)> to_network;
  std::function<void()> on_change;
  std::chrono::milliseconds change_interval{100};
  // A client sends a keepalive on a stream that sent nothing for 18 s, so a live one is heard at least every
  // 40 s.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
};

class ExitServer {
 public:
  static constexpr size_t kMaxQueuedBytes = 4 << 20;
  static constexpr std::chrono::seconds kTlsHandshakeLimit{10};

  ExitServer(boost::asio::any_io_executor executor, ExitServerOptions options);
  // Stops (see stop()). Tasks still under way end on the executor by themselves, with the state they share.
  ~ExitServer();
  ExitServer(const ExitServer&) = delete;
  ExitServer& operator=(const ExitServer&) = delete;

  // Accepts TLS connections on the acceptor with the context's certificate until stop().
  void listen(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<boost::asio::ssl::context> tls);
  // A packet for one of the clients.
  void from_network(ByteView packet);
  // Ends the stream with a TCP reset; an error when the session has no such live stream.
  Status kill_stream(SessionId session, StreamId stream);
  // Closes the listeners and every stream.
  void stop();

  const ExitService& service() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

// Flow hash over the packet's addresses and, for TCP and UDP, its ports: the same flow picks the same stream.
uint64_t exit_flow_key(ByteView packet);

}  // namespace tovra::lab
