// The lab's WARP registration API as a program (see reg_api.hpp for what it checks and answers): HTTPS on
// every listening address, one request per connection. Runs until SIGINT or SIGTERM.
//
//   reg_api --listen 198.18.2.1:443 [--listen /run/netns/tovra-warp@198.18.4.2:443] --cert api.pem --key api.key
//           --host api.lab.test [--host zt.lab.test] --edge-pub edge.pub [--edge-v4 198.18.1.2:0]
//           [--edge-v6 TEXT] [--client-v4 ADDR] [--client-v6 ADDR] [--faults FILE] [--keys FILE]
//
// --listen       ADDR:PORT, or NETNS-FILE@ADDR:PORT to listen inside another network namespace; repeatable
// --cert, --key  PEM certificate chain and key, for every host name
// --host         a host name the service answers to (TLS server name and Host); repeatable
// --edge-pub     PEM public key of the lab edges: the peer key of every enrolled device
// --faults       faults file, read again for every request (lines "HOST REQUEST FAULT", see reg_api.hpp);
//                no file, no faults
// --keys         enrolled device keys ("SPKI-BASE64 DEVICE-ID" lines): read at start, replaced (written to a
//                temporary name, then renamed) after every enrollment
//
// Prints "reg_api: listening on ADDR:PORT" for each listener once all are open, and one line per request.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "config/endpoints.hpp"
#include "reg_api.hpp"

namespace {

using namespace tovra;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

// Limits the whole buffer while the head is read, including body bytes that arrive along with it.
constexpr size_t kMaxHead = 16 * 1024;
// A larger Content-Length gets status 400 before the rest of the body is read.
constexpr size_t kMaxBody = 64 * 1024;
constexpr auto kShutdownLimit = 5s;

struct Listen {
  std::string netns;  // empty: this process's namespace
  Ipv4 ip;
  uint16_t port = 0;
};

struct Options {
  std::vector<Listen> listens;
  std::string cert_file;
  std::string key_file;
  // Empty: no faults are ever applied.
  std::string faults_file;
  // Empty: enrolled keys are kept in memory only.
  std::string keys_file;
  lab::ServiceOptions service;
};

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno).context("read " + path));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file in one step, so that a reader never sees it half-written.
Status write_file_atomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory, because rename replaces a file in one step only
  // within one file system.
  const std::string temporary = path + ".tmp";
  {
    // The inner block closes the stream before the rename. The explicit flush brings out a write
    // error, such as a full disk, while it can still be returned and the old file is untouched.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!(out << text) || !out.flush()) return fail(Error::from_errno(errno).context("write " + temporary));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(Error::from_errno(errno).context("rename " + path));
  return {};
}

Result<Listen> parse_listen(std::string_view text) {
  Listen listen;
  // The last `@` separates the two parts, so the namespace path may itself contain one:
  // `/run/a@b@ADDR:443` gives the path `/run/a@b`.
  if (const size_t at = text.rfind('@'); at != std::string_view::npos) {
    listen.netns = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  const auto split = split_host_port(text);
  const auto ip = split ? Ipv4::parse(split->host) : std::nullopt;
  // The colon is tested on its own so that an address without a port is refused here, however
  // split_host_port treats it. The message shows only the part after `@`.
  if (!ip || text.find(':') == std::string_view::npos) return fail("--listen {}: want [NETNS@]ADDR:PORT", text);
  listen.ip = *ip;
  listen.port = split->port;
  return listen;
}

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  // Options that hold one string, with the place each value goes to. A repeated option overwrites
  // the earlier value, and the address options keep their ServiceOptions defaults when not given.
  std::map<std::string, std::string*> single = {
      {"--cert", &o.cert_file},
      {"--key", &o.key_file},
      {"--faults", &o.faults_file},
      {"--keys", &o.keys_file},
      {"--edge-v4", &o.service.edge_v4},
      {"--edge-v6", &o.service.edge_v6},
      {"--client-v4", &o.service.client_v4},
      {"--client-v6", &o.service.client_v6},
  };
  std::string edge_pub;
  single["--edge-pub"] = &edge_pub;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each option takes exactly one value, and this is tested before the name is looked at, so an
    // unknown name in last place is reported as lacking a value.
    if (i + 1 >= argc) return fail("{} needs a value", arg);
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listens.push_back(TOVRA_TRY(parse_listen(value)));
    } else if (arg == "--host") {
      o.service.hosts.push_back(value);
    } else if (auto it = single.find(arg); it != single.end()) {
      *it->second = value;
    } else {
      return fail("unknown argument {}", arg);
    }
  }
  if (o.listens.empty() || o.cert_file.empty() || o.key_file.empty() || o.service.hosts.empty() || edge_pub.empty()) {
    return fail("--listen, --cert, --key, --host and --edge-pub are required");
  }
  // `edge_pub` held the file's path; the service gets the file's text, which goes into the answers
  // as it stands.
  o.service.edge_public_key = TOVRA_TRY(read_file(edge_pub));
  return o;
}

// A listening socket, opened inside the listener's namespace (a socket stays in the namespace it was made in).
Result<int> open_listener(const Listen& listen) {
  int fd = -1;
  Error error;
  // setns changes the namespace of the calling thread only, so a short-lived thread enters it and
  // the main thread stays in its own.
  std::thread opener([&] {
    if (!listen.netns.empty()) {
      const int ns = ::open(listen.netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        // errno is saved before close, which could overwrite it.
        error = Error::from_errno(errno).context("enter " + listen.netns);
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(listen.port);
    addr.sin_addr.s_addr = htonl(listen.ip.value());
    // The calls run in order and stop at the first failure, so errno belongs to the one that
    // failed. SO_REUSEADDR lets a restarted program bind while connections of the previous run
    // linger in TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      error = Error::from_errno(errno).context(fmt::format("listen on {}:{}", listen.ip.to_string(), listen.port));
      if (fd >= 0) ::close(fd);
      // A negative fd is the sign of failure for the code after the join.
      fd = -1;
    }
  });
  // The thread writes `fd` and `error` by reference, so they may be read only after the join.
  opener.join();
  if (fd < 0) return fail(std::move(error));
  return fd;
}

// Accepts connections and serves each in a coroutine of its own, all on the one thread that runs
// the io_context; service_ therefore needs no lock. The coroutines hold `this`, so the object must
// stay in place while they run, and the TLS context must outlive it.
class Server {
 public:
  // service_ is built from options_, not from the moved-from parameter, which works because
  // options_ is declared before it.
  Server(Options options, asio::ssl::context& tls)
      : options_(std::move(options)), tls_(tls), service_(options_.service) {
    if (!options_.keys_file.empty()) {
      // A file that cannot be read, such as one not yet written, leaves the list empty. Only keys
      // come back, not devices, so after a restart a device has to register again before it can
      // update its key.
      if (auto text = read_file(options_.keys_file)) {
        for (auto& key : lab::read_enrolled_keys(*text)) service_.add_enrolled(std::move(key));
      }
    }
  }

  asio::awaitable<void> accept(tcp::acceptor acceptor) {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) continue;
      // Detached, so a slow or silent client does not hold up the next accept.
      asio::co_spawn(acceptor.get_executor(), serve(TlsSocket(std::move(std::get<1>(accepted)), tls_)), asio::detached);
    }
  }

 private:
  asio::awaitable<void> serve(TlsSocket tls) {
    // as_tuple delivers errors as values instead of exceptions, here and in the reads and writes
    // below, so a broken connection just ends its coroutine.
    const auto handshake =
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(handshake)) {
      std::fprintf(stderr, "reg_api: TLS handshake failed: %s\n", std::get<0>(handshake).message().c_str());
      co_return;
    }
    // Null when the client sent no server name; it becomes an empty string, as handle() expects.
    const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string server_name = sni ? sni : "";

    std::string data;
    // The read may go past the empty line, so `data` can already hold some or all of the body. The
    // returned length ends with the delimiter.
    const auto head_read = co_await asio::async_read_until(tls, asio::dynamic_buffer(data, kMaxHead), "\r\n\r\n",
                                                           asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(head_read)) co_return;  // closed early, or a head that never ends
    const size_t head_len = std::get<1>(head_read);
    // A copy, since reading the body may reallocate `data`.
    const std::string head = data.substr(0, head_len);
    const std::string request_line = head.substr(0, head.find("\r\n"));

    lab::Reply reply;
    if (const auto body_len = lab::content_length(head, kMaxBody)) {
      // Only the missing part is read: with a head of 300 bytes, a body of 50 and 320 bytes in
      // `data`, 20 are there and 30 are awaited. The comparison also keeps the subtraction from
      // wrapping.
      if (data.size() - head_len < *body_len) {
        const auto body_read = co_await asio::async_read(tls, asio::dynamic_buffer(data),
                                                         asio::transfer_exactly(*body_len - (data.size() - head_len)),
                                                         asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(body_read)) co_return;
      }
      reply = answer(head, std::string_view(data).substr(head_len, *body_len), server_name);
    } else {
      // Without a usable length the end of the body is unknown, so the request is answered here
      // and never reaches the service.
      reply = {.kind = lab::Reply::Kind::answer,
               .bytes = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
               .status = 400};
    }
    std::fprintf(stderr, "reg_api: %s %s -> %u\n", server_name.c_str(), request_line.c_str(), reply.status);

    // For a silent reply `bytes` is empty, so no response data goes out here.
    const auto written =
        co_await asio::async_write(tls, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(written)) co_return;
    if (reply.kind == lab::Reply::Kind::answer) {
      co_await shutdown(tls);
    } else if (reply.kind == lab::Reply::Kind::silence) {
      // Reading and discarding keeps the connection open and notices when the client closes it,
      // which ends the loop with an error.
      std::array<char, 512> sink;
      for (;;) {
        const auto read = co_await tls.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(read)) break;
      }
    } else {
      // The filler continues the JSON string that the endless reply left open. A failed write,
      // once the client is gone, is the only way out of the loop.
      const std::string filler(16 * 1024, 'x');
      for (;;) {
        const auto more = co_await asio::async_write(tls, asio::buffer(filler), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(more)) break;
      }
    }
  }

  // Runs without a suspension point, so no other connection can change service_ between the two
  // size readings below.
  lab::Reply answer(std::string_view head, std::string_view body, const std::string& server_name) {
    std::vector<lab::FaultRule> faults;
    // Looked for again at each request, so edits take effect without a restart, and deleting the
    // file ends all faults.
    if (!options_.faults_file.empty() && std::filesystem::exists(options_.faults_file)) {
      const auto text = read_file(options_.faults_file);
      auto rules = text ? lab::parse_fault_rules(*text) : fail(text.error());
      if (!rules) {
        std::fprintf(stderr, "reg_api: %s\n", rules.error().one_line().c_str());
        // A faults file that cannot be read or parsed is answered before the service sees the
        // request, so no device or key is recorded.
        return {.kind = lab::Reply::Kind::answer,
                .bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                .status = 500};
      }
      faults = std::move(*rules);
    }
    const size_t enrolled = service_.enrolled().size();
    lab::Reply reply = service_.handle(head, body, server_name, faults);
    // handle() only ever appends keys, so a changed size means a new enrollment. The whole list is
    // written each time; if that fails the client still gets its answer, and the next enrollment
    // writes the missed key too.
    if (service_.enrolled().size() != enrolled && !options_.keys_file.empty()) {
      if (auto st = write_file_atomically(options_.keys_file, lab::write_enrolled_keys(service_.enrolled())); !st) {
        std::fprintf(stderr, "reg_api: %s\n", st.error().one_line().c_str());
      }
    }
    return reply;
  }

  // Sends close_notify and waits (a while) for the client to close: the client reads the answer to its end.
  static asio::awaitable<void> shutdown(TlsSocket& tls) {
    // The handler shares ownership of the timer, which keeps it alive until the handler has run,
    // even if this coroutine has ended by then.
    auto limit = std::make_shared<asio::steady_timer>(tls.get_executor(), kShutdownLimit);
    limit->async_wait([limit, &socket = tls.next_layer()](boost::system::error_code ec) {
      // No error means that the time ran out; closing the socket then makes the pending
      // async_shutdown finish. A wait that was cancelled arrives with an error and closes nothing.
      if (!ec) socket.close();
    });
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
    limit->cancel();
  }

  Options options_;
  asio::ssl::context& tls_;
  lab::RegistrationService service_;
};

}  // namespace

// Exits with 2 for bad options or certificate files, 1 when a listener cannot be opened, and 0
// after a signal.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "reg_api: %s\n", options.error().one_line().c_str());
    return 2;
  }
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(options->cert_file, ec);
  if (!ec) tls.use_private_key_file(options->key_file, asio::ssl::context::pem, ec);
  if (ec) {
    std::fprintf(stderr, "reg_api: certificate or key: %s\n", ec.message().c_str());
    return 2;
  }

  // All listeners are opened before the first is announced, so a failure on any of them ends the
  // program without a `listening` line.
  std::vector<tcp::acceptor> acceptors;
  for (const Listen& listen : options->listens) {
    auto fd = open_listener(listen);
    if (!fd) {
      std::fprintf(stderr, "reg_api: %s\n", fd.error().one_line().c_str());
      return 1;
    }
    // From here the acceptor owns the descriptor and closes it.
    acceptors.emplace_back(io, tcp::v4(), *fd);
  }
  // Moves the options away, so this has to come after the loop over their listeners.
  Server server(std::move(*options), tls);
  for (tcp::acceptor& acceptor : acceptors) {
    // Read before the acceptor is moved into its coroutine, which leaves the vector's element
    // without a socket.
    const tcp::endpoint local = acceptor.local_endpoint();
    std::printf("reg_api: listening on %s:%u\n", local.address().to_string().c_str(), local.port());
    asio::co_spawn(io, server.accept(std::move(acceptor)), asio::detached);
  }
  // Output to a pipe or file is buffered, and run() blocks, so without the flush a waiting script
  // would not see the lines.
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Ends run() at once; connections still open are dropped, not finished.
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
