// The lab's exit server as a program (exit_service.hpp says what it answers, exit_server.hpp how it carries
// packets): TLS on every listener, the clients' packets to and from a TUN device. Runs until SIGINT or SIGTERM.
//
//   exit_server --listen 198.18.5.1:8443 --cert pinned.pem --key pinned.key
//               [--listen 198.18.5.1:8444 --cert public.pem --key public.key] --tun clients
//               --registration-key FILE [--clients 198.18.7.0/24] [--devices FILE] [--faults FILE]
//               [--status FILE] [--control SOCKET] [--linger-ms N]
//   exit_server control SOCKET COMMAND...
//
// --listen            ADDR:PORT; the --cert and --key after it (PEM chain and key) are its identity; repeatable
// --tun               an existing TUN device (no packet information) of this namespace, routed to the clients
// --registration-key  file with the registration key in hex (64 digits)
// --clients           the block the clients' addresses come from; its first host address is the TUN device's
// --devices           known devices ("KEY-HEX LABEL" lines): read at start, replaced (written to a temporary
//                     name, then renamed) after every registration
// --faults            read again for every stream (lines "EXCHANGE FAULT [MS]", see exit_service.hpp)
// --status            the state as JSON (see ExitService::status_json), replaced after changes (ExitServer's
//                     on_change: at once, or at most every 100 ms while changes keep coming)
// --control           a Unix socket taking one command per connection: "status" (the state with live packet
//                     counts) or "kill SESSION STREAM" (end that stream with a TCP reset); the answer is "ok",
//                     the state, or "error: ...". `exit_server control SOCKET COMMAND...` sends one and prints it.
//
// Prints "exit_server: listening on ADDR:PORT" for each listener once all are open, and one line per event.
// One thread runs the connections (TLS, the exchanges, frames); the TUN device is written and read on a thread
// each (tun_threads.hpp).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "config/endpoints.hpp"
#include "config/text.hpp"
#include "exit_control.hpp"
#include "exit_server.hpp"
#include "tun/files.hpp"
#include "tun/tun_linux.hpp"
#include "tun_threads.hpp"

namespace {

using namespace tovra;
namespace asio = boost::asio;
using asio::ip::tcp;
using Local = asio::local::stream_protocol;

struct Listener {
  tcp::endpoint endpoint;
  std::string cert_file;
  std::string key_file;
};

struct Options {
  std::vector<Listener> listeners;
  std::string tun;
  std::string registration_key_file;
  std::string clients = "198.18.7.0/24";
  std::string devices_file;
  std::string faults_file;
  std::string status_file;
  std::string control_socket;
  std::string linger_ms;
};

Result<std::string> read_file(const std::string& path) {
  auto text = TOVRA_TRY(with_context(cli::read_file_if_present(path, size_t{1} << 24), "read " + path));
  if (!text) return fail("read {}: no such file", path);
  return std::move(*text);
}

// Replaces the file in one step, so that a reader never sees it half-written.
void write_file(const std::string& path, const std::string& text) {
  if (auto st =
          cli::replace_file(path, text, {.temp = path + ".tmp", .mode = 0600, .sync = false, .owner = std::nullopt});
      !st) {
    std::fprintf(stderr, "exit_server: write %s: %s\n", path.c_str(), st.error().one_line().c_str());
  }
}

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> single = {
      {"--tun", &o.tun},
      {"--registration-key", &o.registration_key_file},
      {"--clients", &o.clients},
      {"--devices", &o.devices_file},
      {"--faults", &o.faults_file},
      {"--status", &o.status_file},
      {"--control", &o.control_socket},
      {"--linger-ms", &o.linger_ms},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return fail("{} needs a value", arg);
    const std::string value = argv[++i];
    if (arg == "--listen") {
      const auto split = split_host_port(value);
      const auto ip = split ? Ipv4::parse(split->host) : std::nullopt;
      if (!ip || value.find(':') == std::string::npos) return fail("--listen {}: want ADDR:PORT", value);
      o.listeners.push_back({tcp::endpoint(asio::ip::address_v4(ip->value()), split->port), "", ""});
    } else if (arg == "--cert" || arg == "--key") {
      if (o.listeners.empty()) return fail("{} belongs after a --listen", arg);
      (arg == "--cert" ? o.listeners.back().cert_file : o.listeners.back().key_file) = value;
    } else if (auto it = single.find(arg); it != single.end()) {
      *it->second = value;
    } else {
      return fail("unknown argument {}", arg);
    }
  }
  if (o.listeners.empty() || o.tun.empty() || o.registration_key_file.empty()) {
    return fail("--listen (with --cert and --key), --tun and --registration-key are required");
  }
  for (const Listener& l : o.listeners) {
    if (l.cert_file.empty() || l.key_file.empty()) return fail("--listen {} needs --cert and --key", l.endpoint.port());
  }
  return o;
}

// Attaches to the existing TUN device (made persistent by the lab script, which routes the clients to it).
Result<cli::LinuxTun> attach_tun(const std::string& name) {
  auto tun = TOVRA_TRY(cli::LinuxTun::open({.name = name, .packet_info = false, .nonblocking = true}));
  const auto persistent = tun.persistent();
  if (!persistent || !*persistent) return fail("no TUN device {} (the lab creates it)", name);
  return tun;
}

// Packets read from the TUN device go to the server in the batches they were read in; while kMaxBatchesWaiting
// batches wait for the server's thread, what the device gives is dropped, as a full queue drops.
class FromNetwork {
 public:
  static constexpr int kMaxBatchesWaiting = 64;

  FromNetwork(asio::io_context& io, lab::ExitServer& server) : io_(io), server_(server) {}

  void operator()(lab::PacketBatch& batch) {
    if (waiting_->load() >= kMaxBatchesWaiting) return;
    waiting_->fetch_add(1);
    asio::post(io_, [&server = server_, waiting = waiting_, batch = std::move(batch)]() mutable {
      waiting->fetch_sub(1);
      for (size_t i = 0; i < batch.size(); ++i) server.from_network(batch[i]);
    });
  }

 private:
  asio::io_context& io_;
  lab::ExitServer& server_;
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
};

std::string control_answer(lab::ExitServer& server, std::string_view command) {
  const std::vector<std::string_view> words = split_white_space(command);
  if (words.size() == 1 && words[0] == "status") return server.service().status_json();
  unsigned long long session = 0, stream = 0;
  if (words.size() == 3 && words[0] == "kill" && std::sscanf(std::string(words[1]).c_str(), "%llu", &session) == 1 &&
      std::sscanf(std::string(words[2]).c_str(), "%llu", &stream) == 1) {
    const Status killed = server.kill_stream(session, static_cast<lab::StreamId>(stream));
    return killed ? "ok" : "error: " + killed.error().one_line();
  }
  return "error: commands are \"status\" and \"kill SESSION STREAM\"";
}

asio::awaitable<void> serve_control(Local::acceptor& acceptor, lab::ExitServer& server) {
  for (;;) {
    auto accepted = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(accepted)) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    Local::socket socket = std::move(std::get<1>(accepted));
    std::string line;
    const auto read = co_await asio::async_read_until(socket, asio::dynamic_buffer(line, 4096), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(read)) continue;
    const std::string answer = control_answer(server, line.substr(0, std::get<1>(read) - 1)) + "\n";
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  }
}

int serve(Options options) {
  auto key_text = read_file(options.registration_key_file);
  auto key = key_text ? psk_from_hex(*key_text) : fail(key_text.error());
  const auto clients = Ipv4Prefix::parse(options.clients);
  if (!key || !clients) {
    std::fprintf(stderr, "exit_server: %s\n", !key ? key.error().one_line().c_str() : "bad --clients");
    return 2;
  }
  lab::ExitServerOptions server_options;
  server_options.service.registration_key = std::move(*key);
  server_options.service.clients = *clients;
  server_options.faults_file = options.faults_file;
  if (!options.linger_ms.empty())
    server_options.service.linger = std::chrono::milliseconds(std::stoll(options.linger_ms));
  if (!options.devices_file.empty()) {
    auto text = read_file(options.devices_file);
    auto devices = text ? lab::read_exit_devices(*text) : fail(text.error());
    if (!devices) {
      std::fprintf(stderr, "exit_server: %s\n", devices.error().one_line().c_str());
      return 2;
    }
    server_options.devices = std::move(*devices);
  }

  asio::io_context io;
  auto tun = attach_tun(options.tun);
  if (!tun) {
    std::fprintf(stderr, "exit_server: %s\n", tun.error().one_line().c_str());
    return 1;
  }
  // The clients' packets go to the device on a thread of their own (the kernel forwards each on the writing
  // thread), so that the server's thread only takes them out of their frames.
  lab::TunWriter to_tun(*tun);
  server_options.to_network = [&to_tun](ByteView packet) { to_tun.push(packet); };

  std::unique_ptr<lab::ExitServer> server;
  size_t devices_written = server_options.devices.size();
  server_options.on_change = [&] {
    const lab::ExitService& service = server->service();
    if (!options.status_file.empty()) write_file(options.status_file, service.status_json() + "\n");
    if (!options.devices_file.empty() && service.devices().size() != devices_written) {
      devices_written = service.devices().size();
      write_file(options.devices_file, lab::write_exit_devices(service.devices()));
    }
  };
  server = std::make_unique<lab::ExitServer>(io.get_executor(), std::move(server_options));
  server_options.on_change = {};

  for (const Listener& l : options.listeners) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(l.cert_file, ec);
    if (!ec) tls->use_private_key_file(l.key_file, asio::ssl::context::pem, ec);
    tcp::acceptor acceptor(io);
    if (!ec) acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(l.endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
      std::fprintf(stderr, "exit_server: %s:%u: %s\n", l.endpoint.address().to_string().c_str(), l.endpoint.port(),
                   ec.message().c_str());
      return 1;
    }
    server->listen(std::move(acceptor), std::move(tls));
  }

  std::optional<Local::acceptor> control;
  if (!options.control_socket.empty()) {
    ::unlink(options.control_socket.c_str());
    boost::system::error_code ec;
    control.emplace(io);
    control->open(Local(), ec);
    if (!ec) control->bind(Local::endpoint(options.control_socket), ec);
    if (!ec) control->listen(16, ec);
    if (ec) {
      std::fprintf(stderr, "exit_server: control socket %s: %s\n", options.control_socket.c_str(),
                   ec.message().c_str());
      return 1;
    }
    asio::co_spawn(io, serve_control(*control, *server), asio::detached);
  }
  auto from_tun = lab::TunReader::start(*tun, FromNetwork(io, *server));
  if (!from_tun) {
    std::fprintf(stderr, "exit_server: %s\n", from_tun.error().one_line().c_str());
    return 1;
  }
  if (!options.status_file.empty()) write_file(options.status_file, server->service().status_json() + "\n");
  for (const Listener& l : options.listeners) {
    std::printf("exit_server: listening on %s:%u\n", l.endpoint.address().to_string().c_str(), l.endpoint.port());
  }
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    server->stop();
    io.stop();
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "control") {
    if (argc < 4) {
      std::fprintf(stderr, "usage: exit_server control SOCKET COMMAND...\n");
      return 2;
    }
    std::string command;
    for (int i = 3; i < argc; ++i) command += (i > 3 ? " " : "") + std::string(argv[i]);
    const auto answer = lab::exit_control(argv[2], command);
    if (!answer) {
      std::fprintf(stderr, "exit_server: %s\n", answer.error().one_line().c_str());
      return 1;
    }
    std::printf("%s\n", answer->c_str());
    return answer->starts_with("error:") ? 1 : 0;
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "exit_server: %s\n", options.error().one_line().c_str());
    return 2;
  }
  return serve(std::move(*options));
}
