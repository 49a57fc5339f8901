/*
 * Accepts TLS connections, runs each through a control exchange with the service and, if the
 * service says so, turns it into a carrier of data frames for one session. Client packets go from
 * a carrier's read loop through the service to the network callback; packets from the network are
 * matched to a session, spread over its streams by flow and queued for that carrier's write loop.
 * Nothing is locked, so the handlers and the public calls must not run at the same time.
 */
#include "exit_server.hpp"

#include <array>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/frame_io.hpp"

namespace tovra::lab {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

// A batch stops growing once it reaches this size, so it can exceed it by part of one frame.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr auto kCloseLimit = 2s;

void log(const std::string& line) { std::fprintf(stderr, "exit_server: %s\n", line.c_str()); }

// Closes the TCP connection: with a reset when asked, else as it comes (a FIN, or a reset when unread data waits).
void close_socket(TlsSocket& tls, bool reset) {
  boost::system::error_code ignored;
  // Linger with a zero timeout makes the close send a reset and discard unsent data.
  if (reset) tls.lowest_layer().set_option(tcp::socket::linger(true, 0), ignored);
  tls.lowest_layer().close(ignored);
}

// Sends close_notify and gives the client a moment to answer it, then closes.
asio::awaitable<void> close_gracefully(std::shared_ptr<TlsSocket> tls) {
  asio::steady_timer limit(tls->get_executor(), kCloseLimit);
  // Closing the socket makes the pending async_shutdown() complete with an error, so a client that
  // does not answer holds the coroutine for about two seconds. Cancelling the timer runs this
  // handler with an error code, and it then does nothing.
  limit.async_wait([tls](boost::system::error_code ec) {
    if (!ec) close_socket(*tls, false);
  });
  co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  close_socket(*tls, false);
}

// Reads until the client goes away.
asio::awaitable<void> drain(std::shared_ptr<TlsSocket> tls) {
  std::array<uint8_t, 4096> sink;
  for (;;) {
    const auto read = co_await tls->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) break;
  }
  close_socket(*tls, false);
}

}  // namespace

uint64_t exit_flow_key(ByteView packet) {
  // An FNV-1a hash, so packets with the same addresses and ports get the same key. A packet
  // shorter than an IPv4 header gets the bare starting value.
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&](ByteView bytes) {
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  };
  if (packet.size() < 20) return hash;
  mix(packet.subspan(12, 8));  // source and destination addresses
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5, a 20-byte header, with the
  // ports in bytes 20 to 23. Protocols other than TCP (6) and UDP (17) are told apart by addresses
  // alone.
  const size_t header = static_cast<size_t>(packet[0] & 0x0f) * 4;
  const uint8_t protocol = packet[9];
  if ((protocol == 6 || protocol == 17) && packet.size() >= header + 4) mix(packet.subspan(header, 4));
  return hash;
}

// Held by shared pointer because the accept, serve and carrier coroutines each keep a reference
// and may outlive the ExitServer that started them.
class ExitServer::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor executor, ExitServerOptions options)
      : executor_(std::move(executor)),
        options_(std::move(options)),
        service_(options_.service),
        change_timer_(executor_) {
    for (ExitDevice& device : options_.devices) service_.add_device(std::move(device));
    options_.devices.clear();
  }

  // One stream that carries data frames for its session.
  class Carrier : public std::enable_shared_from_this<Carrier> {
   public:
    Carrier(std::shared_ptr<TlsSocket> tls, SessionId session, StreamId stream)
        : tls_(std::move(tls)),
          session_(session),
          stream_(stream),
          wake_(tls_->get_executor()),
          close_timer_(tls_->get_executor()),
          idle_timer_(tls_->get_executor()) {}

    SessionId session() const { return session_; }
    StreamId stream() const { return stream_; }

    void start(std::shared_ptr<Core> core, std::optional<std::chrono::milliseconds> close_after) {
      if (close_after) {
        close_timer_.expires_after(*close_after);
        close_timer_.async_wait([weak = weak_from_this(), core](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!ec && self) {
            log(fmt::format("session {} stream {}: closed (fault)", self->session_, self->stream_));
            self->end(*core, false);
          }
        });
      }
      // Set before the first idle check, which would otherwise compare against the clock's epoch.
      heard_ = Clock::now();
      watch_idle(core);
      // Each loop owns a reference to the carrier, which therefore lives until both have returned,
      // even after it has left carriers_.
      asio::co_spawn(tls_->get_executor(), read_loop(core, shared_from_this()), asio::detached);
      asio::co_spawn(tls_->get_executor(), write_loop(core, shared_from_this()), asio::detached);
    }

    void send(ByteView packet) {
      // A packet that would take the queue over its limit is dropped, as on a congested network;
      // the sender is not made to wait.
      if (ended_ || queued_ + packet.size() > kMaxQueuedBytes) return;
      queued_ += packet.size();
      out_.emplace_back(packet.begin(), packet.end());
      // Wakes write_loop() if it is waiting. In the middle of a write this does nothing, and the
      // loop finds the packet when it looks at out_ again.
      wake_.cancel();
    }

    void end(Core& core, bool reset) {
      // The loops, the timers, kill_stream() and stop() all come here, so only the first call
      // counts, and its choice of reset holds.
      if (ended_) return;
      ended_ = true;
      close_socket(*tls_, reset);
      wake_.cancel();
      close_timer_.cancel();
      idle_timer_.cancel();
      core.ended(*this);
    }

   private:
    using Clock = asio::steady_timer::clock_type;

    // Looks every quarter of the idle limit whether the client was heard within it.
    void watch_idle(std::shared_ptr<Core> core) {
      const auto limit = core->options_.idle_limit;
      // With a limit of 8000 ms the check runs every 2000 ms, so a silent client is closed roughly
      // 8000 to 10000 ms after its last bytes.
      idle_timer_.expires_after(limit / 4);
      idle_timer_.async_wait([weak = weak_from_this(), core = std::move(core), limit](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended_) return;
        if (Clock::now() - self->heard_ < limit) {
          self->watch_idle(core);
          return;
        }
        log(fmt::format("session {} stream {}: nothing heard for {} ms, closed", self->session_, self->stream_,
                        limit.count()));
        self->end(*core, false);
      });
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Core> core, std::shared_ptr<Carrier> self) {
      DataFrameReader frames;
      while (!self->ended_) {
        const std::span<uint8_t> space = frames.free_space();
        const auto read = co_await self->tls_->async_read_some(asio::buffer(space.data(), space.size()),
                                                               asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(read)) break;
        // Any bytes count, including keepalives and parts of a frame.
        self->heard_ = Clock::now();
        frames.commit(std::get<1>(read));
        while (auto packet = frames.next()) {
          if (packet->empty()) continue;  // a keepalive
          if (core->service_.accept_from_client(self->session_, *packet)) core->options_.to_network(*packet);
        }
      }
      self->end(*core, false);
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Core> core, std::shared_ptr<Carrier> self) {
      Bytes batch;
      for (;;) {
        while (self->out_.empty() && !self->ended_) {
          // The wait has no end of its own: send() and end() finish it by cancelling. The
          // surrounding loop then checks again which of the two it was.
          self->wake_.expires_at(asio::steady_timer::time_point::max());
          co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (self->ended_) break;
        batch.clear();
        while (!self->out_.empty() && batch.size() < kBatchBytes) {
          // Frames are copied into the batch, so send() can go on changing out_ while
          // async_write() reads from the batch. queued_ covers only what still waits in out_.
          append_data_frame(batch, self->out_.front());
          self->queued_ -= self->out_.front().size();
          self->out_.pop_front();
        }
        const auto wrote =
            co_await asio::async_write(*self->tls_, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(wrote)) break;
      }
      self->end(*core, false);
    }

    // Must stay ahead of the timers, which the constructor builds from this stream's executor.
    std::shared_ptr<TlsSocket> tls_;
    SessionId session_;
    StreamId stream_;
    asio::steady_timer wake_;
    asio::steady_timer close_timer_;
    asio::steady_timer idle_timer_;
    Clock::time_point heard_;  // when the client's last bytes came
    std::deque<Bytes> out_;
    size_t queued_ = 0;
    bool ended_ = false;
  };

  void listen(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls) {
    acceptors_.push_back(std::make_shared<tcp::acceptor>(std::move(acceptor)));
    asio::co_spawn(executor_, accept(shared_from_this(), acceptors_.back(), std::move(tls)), asio::detached);
  }

  void from_network(ByteView packet) {
    const auto session = service_.session_for_inbound(packet);
    if (!session) return;
    // The list must not be empty, as its size is the divisor. A key of 10 with 4 streams picks
    // index 2, and a flow stays on one stream, hence in order, while the list is unchanged.
    const std::vector<StreamId>& streams = service_.session(*session)->streams;
    const StreamId stream = streams[exit_flow_key(packet) % streams.size()];
    if (auto it = carriers_.find({*session, stream}); it != carriers_.end()) it->second->send(packet);
  }

  Status kill_stream(SessionId session, StreamId stream) {
    const auto it = carriers_.find({session, stream});
    if (it == carriers_.end()) return fail("no live stream {} in session {}", stream, session);
    log(fmt::format("session {} stream {}: killed", session, stream));
    // The copy keeps the carrier alive while end() erases its map entry, which also invalidates
    // the iterator.
    const std::shared_ptr<Carrier> carrier = it->second;
    carrier->end(*this, true);
    return {};
  }

  void stop() {
    // Set first, so that the ended() calls below do not reach on_change.
    stopped_ = true;
    change_timer_.cancel();
    for (auto& acceptor : acceptors_) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    }
    // Each end() erases its own entry through ended(), so the loop takes the first entry anew
    // instead of iterating.
    while (!carriers_.empty()) {
      const std::shared_ptr<Carrier> carrier = carriers_.begin()->second;
      carrier->end(*this, false);
    }
  }

  const ExitService& service() const { return service_; }

 private:
  static asio::awaitable<void> accept(std::shared_ptr<Core> self, std::shared_ptr<tcp::acceptor> acceptor,
                                      std::shared_ptr<asio::ssl::context> tls) {
    while (!self->stopped_) {
      auto accepted = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      // A failed accept skips that one connection; only a closed acceptor, which is what stop()
      // leaves behind, ends the loop.
      if (std::get<0>(accepted)) {
        if (!acceptor->is_open()) break;
        continue;
      }
      tcp::socket& socket = std::get<1>(accepted);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // small frames go at once, not after a delayed ACK
      auto stream = std::make_shared<TlsSocket>(std::move(socket), *tls);
      asio::co_spawn(self->executor_, serve(self, std::move(stream), tls), asio::detached);
    }
  }

  // One connection: the TLS handshake, the control exchange, then data frames or the end the exchange chose.
  // The context lives as long as the streams made with it.
  static asio::awaitable<void> serve(std::shared_ptr<Core> self, std::shared_ptr<TlsSocket> tls,
                                     [[maybe_unused]] std::shared_ptr<asio::ssl::context> context) {
    // Limits the handshake alone: when it fires, the closed socket makes async_handshake() fail.
    asio::steady_timer limit(tls->get_executor(), kTlsHandshakeLimit);
    limit.async_wait([tls](boost::system::error_code ec) {
      if (!ec) close_socket(*tls, false);
    });
    const auto handshake =
        co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    if (std::get<0>(handshake)) {
      log("TLS handshake failed: " + std::get<0>(handshake).message());
      co_return;
    }
    // Read anew for each connection, so an edited faults file applies to the next one without a
    // restart. A file that cannot be read or parsed closes the connection.
    auto faults = self->read_faults();
    if (!faults) {
      log(faults.error().one_line());
      co_await close_gracefully(tls);
      co_return;
    }
    ExitService::Handshake exchange = self->service_.begin(std::move(*faults));
    for (;;) {
      auto reading = read_control_frame(*tls);
      Result<ControlFrame> frame = co_await std::move(reading);
      // stop() may have run during the wait, and no carrier may be registered after it.
      if (self->stopped_) co_return;
      if (!frame) {
        log("stream ended during its exchange: " + frame.error().one_line());
        co_return;
      }
      Step step = exchange.on_frame(frame->kind, frame->payload, ExitService::Clock::now());
      log(step.note);
      std::shared_ptr<Carrier> carrier;
      if (step.then == Step::Then::carry_data) {
        // Registered before the reply goes out: the client may send data right after reading it.
        carrier = std::make_shared<Carrier>(tls, step.session, step.stream);
        self->carriers_[{step.session, step.stream}] = carrier;
      }
      self->changed();
      if (step.reply) {
        auto writing = write_control_frame(*tls, step.reply->kind, step.reply->payload);
        const Status wrote = co_await std::move(writing);
        if (!wrote) {
          log("reply not sent: " + wrote.error().one_line());
          if (carrier) carrier->end(*self, false);
          close_socket(*tls, false);
          co_return;
        }
      }
      switch (step.then) {
        case Step::Then::read_next:
          continue;
        case Step::Then::close:
          co_await close_gracefully(tls);
          co_return;
        case Step::Then::stall:
          co_await drain(tls);
          co_return;
        case Step::Then::carry_data:
          // Started only after the reply is written, so that the reply comes first and
          // write_loop() is from then on the stream's only data writer. Packets that send() queued
          // meanwhile go out once the loop runs.
          carrier->start(self, step.close_after);
          co_return;
      }
    }
  }

  Result<std::vector<ExitFaultRule>> read_faults() const {
    if (options_.faults_file.empty() || !std::filesystem::exists(options_.faults_file))
      return std::vector<ExitFaultRule>{};
    std::ifstream in(options_.faults_file, std::ios::binary);
    if (!in) return fail("cannot read {}", options_.faults_file);
    std::stringstream text;
    text << in.rdbuf();
    return with_context(parse_exit_faults(text.str()), options_.faults_file);
  }

  void ended(const Carrier& carrier) {
    service_.end_stream(carrier.session(), carrier.stream(), ExitService::Clock::now());
    // The carrier is used again after this, so whoever calls end() must hold a reference besides
    // the one in the map.
    carriers_.erase({carrier.session(), carrier.stream()});
    log(fmt::format("session {} stream {}: ended", carrier.session(), carrier.stream()));
    changed();
  }

  // Calls on_change now, or when the interval since the last call is over (once for every change till then).
  void changed() {
    if (!options_.on_change || stopped_) return;
    if (change_waiting_) return;
    const auto now = asio::steady_timer::clock_type::now();
    // With an interval of 100 ms, changes at 0, 30 and 60 ms give a call at 0 and one at 100 that
    // covers the other two.
    if (now - last_change_call_ >= options_.change_interval) {
      last_change_call_ = now;
      options_.on_change();
      return;
    }
    change_waiting_ = true;
    change_timer_.expires_at(last_change_call_ + options_.change_interval);
    change_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || self->stopped_) return;
      self->change_waiting_ = false;
      self->last_change_call_ = asio::steady_timer::clock_type::now();
      self->options_.on_change();
    });
  }

  asio::any_io_executor executor_;
  ExitServerOptions options_;
  ExitService service_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::map<std::pair<SessionId, StreamId>, std::shared_ptr<Carrier>> carriers_;
  asio::steady_timer change_timer_;
  asio::steady_timer::time_point last_change_call_{};
  bool change_waiting_ = false;
  bool stopped_ = false;
};

ExitServer::ExitServer(asio::any_io_executor executor, ExitServerOptions options)
    : core_(std::make_shared<Core>(std::move(executor), std::move(options))) {}

// The Core may live on until its last coroutine returns; stop() makes the pending operations of
// acceptors and carriers fail, so that their coroutines can finish.
ExitServer::~ExitServer() { core_->stop(); }

void ExitServer::listen(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls) {
  core_->listen(std::move(acceptor), std::move(tls));
}

void ExitServer::from_network(ByteView packet) { core_->from_network(packet); }

Status ExitServer::kill_stream(SessionId session, StreamId stream) { return core_->kill_stream(session, stream); }

void ExitServer::stop() { core_->stop(); }

const ExitService& ExitServer::service() const { return core_->service(); }

}  // namespace tovra::lab
