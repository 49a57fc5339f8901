// Bulk TCP through the whole underlay as the engine runs it: MasqueTcpStream -> packet pump -> userspace
// stack -> DATAGRAM capsules -> HTTP/2 -> TLS -> kernel TCP -> the lab's fake edge -> its TUN bridge into
// warp -> the kernel's TCP on the lab's TCP peer (tcp_peer), each way, with 1, 8 and 64 streams at once.
// Before that it times session connects (TCP, TLS, HTTP/2, CONNECT-IP) and stream connects through the
// stack. Prints Gbit/s, the client's CPU seconds per gigabit (all of this process: the session's tasks,
// the pump and the streams' readers and writers), and the edge's CPU (all threads, and its busiest
// thread as a share of one core) when its pid is given.
//
// With --memory it measures resident memory instead (bench/memory): what idle streams add to this process,
// read from VmRSS in /proc/self/status after opening 1, 100, 1000 ... of them through one session: TCP
// streams to the TCP peer's echo service, fresh and after they each moved --used-kib both ways and then
// stayed idle; and exit streams (TLS to the lab's exit server, authenticated, with their writer and reader
// tasks running as the engine runs them) when --exit is given.
//
// Runs inside a lab's host namespace with the lab's settings in force; bench/underlay and bench/memory
// bring up a lab of their own and run it there:
//   TOVRA_SETTINGS=$LAB_RUN/settings.json ip netns exec tovra-host masque_underlay_throughput
//       [--edge 198.18.1.3] [--edge-pid PID] [--mib 256] [--rounds 3] [--streams 1,8,64] [--connects 20]
//       [--memory 1,100,1000 [--used-kib 256] [--exit IP:PORT --exit-key HEX --exit-fingerprint HEX]]
//       [--strand own|session]
// --strand session runs the streams' tasks on the session's strand (MasqueStack::strand), as the engine runs its
// exit streams; own (the default) gives each task a strand of its own.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/endpoints.hpp"
#include "config/settings.hpp"
#include "crypto/keys.hpp"
#include "crypto/masque_tls.hpp"
#include "crypto/tls_stream.hpp"
#include "masque/masque_stack.hpp"
#include "masque/session.hpp"
#include "masque/tcp_stream.hpp"
#include "rt/runtime.hpp"
#include "sockbind/sockbind.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel/exit_stream.hpp"
#include "rt/task.hpp"

namespace {

using namespace tovra;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The lab's TCP peer in warp (lab/tcp_peer.cpp).
constexpr Ipv4 kPeer(198, 18, 4, 1);
constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kSourcePort = 19;
constexpr uint16_t kUploadPort = 5009;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "masque_underlay_throughput: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user and system) of this process.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// utime + stime of a /proc stat file, in seconds; 0 when it cannot be read.
double stat_cpu_seconds(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 3 is the state; 14 and 15 are utime and stime
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of another process: in all, and per thread.
struct ProcessCpu {
  double total = 0;
  std::vector<std::pair<std::string, double>> threads;

  static ProcessCpu read(int pid) {
    ProcessCpu cpu;
    if (pid <= 0) return cpu;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    cpu.total = stat_cpu_seconds(proc / "stat");
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
      cpu.threads.emplace_back(task.path().filename().string(), stat_cpu_seconds(task.path() / "stat"));
    }
    return cpu;
  }

  // The largest CPU time any one thread spent between `before` and this reading.
  double busiest_since(const ProcessCpu& before) const {
    double most = 0;
    for (const auto& [tid, now] : threads) {
      double then = 0;
      for (const auto& [old_tid, old] : before.threads) {
        if (old_tid == tid) then = old;
      }
      most = std::max(most, now - then);
    }
    return most;
  }
};

// Resident memory of this process (VmRSS, VmHWM of /proc/self/status), in KiB.
struct Resident {
  uint64_t rss_kib = 0;
  uint64_t hwm_kib = 0;

  static Resident now() {
    Resident r;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) r.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
      if (line.starts_with("VmHWM:")) r.hwm_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return r;
  }
};

// Writes the whole buffer, or returns the failure.
asio::awaitable<boost::system::error_code> write_all(MasqueTcpStream& s, asio::const_buffer bytes) {
  auto op = asio::async_write(s, bytes, kTuple);
  auto written = co_await std::move(op);
  co_return std::get<0>(written);
}

// Connects to a service of the TCP peer and sends it the count "N\n".
asio::awaitable<Result<MasqueTcpStream>> open_service(std::shared_ptr<MasqueStack> stack, uint16_t port, uint64_t len) {
  auto connect = stack->connect_tcp(kPeer, port, 10s);
  auto stream = co_await std::move(connect);
  if (!stream) co_return fail(std::move(stream).error());
  const std::string head = std::to_string(len) + "\n";
  if (auto ec = co_await write_all(*stream, asio::buffer(head))) co_return fail(Error::from_error_code(ec));
  co_return std::move(*stream);
}

// Sends "N\n" and N bytes to the upload service; done when it answers the count.
asio::awaitable<Result<uint64_t>> upload(std::shared_ptr<MasqueStack> stack, uint64_t len) {
  auto opening = open_service(std::move(stack), kUploadPort, len);
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(std::move(stream).error());
  static const std::vector<uint8_t> chunk(1 << 18, 0x5a);
  for (uint64_t sent = 0; sent < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - sent));
    if (auto ec = co_await write_all(*stream, asio::buffer(chunk.data(), n))) {
      co_return fail(Error::from_error_code(ec).context("upload"));
    }
    sent += n;
  }
  std::string answer;
  char buf[32];
  while (answer.find('\n') == std::string::npos && answer.size() < 32) {
    auto op = stream->async_read_some(asio::buffer(buf), kTuple);
    auto got = co_await std::move(op);
    if (std::get<0>(got)) co_return fail(Error::from_error_code(std::get<0>(got)).context("upload answer"));
    answer.append(buf, std::get<1>(got));
  }
  co_return std::strtoull(answer.c_str(), nullptr, 10);
}

// Asks the source service for N bytes and reads them until it closes.
asio::awaitable<Result<uint64_t>> download(std::shared_ptr<MasqueStack> stack, uint64_t len) {
  auto opening = open_service(std::move(stack), kSourcePort, len);
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(std::move(stream).error());
  std::vector<uint8_t> buf(1 << 18);
  uint64_t got = 0;
  for (;;) {
    auto op = stream->async_read_some(asio::buffer(buf), kTuple);
    auto read = co_await std::move(op);
    if (std::get<0>(read) == asio::error::eof) break;
    if (std::get<0>(read)) co_return fail(Error::from_error_code(std::get<0>(read)).context("download"));
    got += std::get<1>(read);
  }
  co_return got;
}

// Sends len bytes to the echo service and reads them back.
asio::awaitable<Status> echo(MasqueTcpStream& stream, uint64_t len) {
  static const std::vector<uint8_t> chunk(1 << 16, 0x5a);
  for (uint64_t sent = 0; sent < len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - sent));
    if (auto ec = co_await write_all(stream, asio::buffer(chunk.data(), n))) co_return fail(Error::from_error_code(ec));
    sent += n;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (uint64_t got = 0; got < len;) {
    auto op = stream.async_read_some(asio::buffer(buf), kTuple);
    auto read = co_await std::move(op);
    if (std::get<0>(read)) co_return fail(Error::from_error_code(std::get<0>(read)).context("echo"));
    got += std::get<1>(read);
  }
  co_return Status{};
}

// One authenticated exit stream: the session's primary stream when `grant` is empty (it is filled then),
// else a stream that joins it.
asio::awaitable<Result<ExitStream>> open_exit(std::shared_ptr<MasqueStack> stack, ExitServer exit, Bytes device_key,
                                              std::optional<SessionGrant>* grant) {
  auto opening = connect_exit_tls(std::move(stack), exit);
  auto conn = co_await std::move(opening);
  if (!conn) co_return fail(std::move(conn).error());
  if (!grant->has_value()) {
    auto auth = primary_auth(conn->stream, device_key);
    auto granted = co_await std::move(auth);
    if (!granted) co_return fail(std::move(granted).error());
    grant->emplace(std::move(*granted));
  } else {
    auto join = join_auth(conn->stream, device_key, (*grant)->session_token);
    auto joined = co_await std::move(join);
    if (!joined) co_return fail(std::move(joined).error());
  }
  co_return std::move(conn->stream);
}

asio::awaitable<Result<MasqueSession>> connect_session(MasqueAttempt attempt, TlsConnectorPtr connector, Ipv4 local) {
  const SocketOptions options;
  auto op = connect_masque(std::move(attempt), std::move(connector), options, 5s, local);
  co_return co_await std::move(op);
}

// How long one session takes to stand; the session is dropped again.
asio::awaitable<Result<Clock::duration>> time_session(MasqueAttempt attempt, TlsConnectorPtr connector, Ipv4 local) {
  const auto start = Clock::now();
  auto op = connect_session(std::move(attempt), std::move(connector), local);
  auto session = co_await std::move(op);
  const auto took = Clock::now() - start;
  if (!session) co_return fail(std::move(session).error());
  co_return took;
}

// The first stages of a session alone: how long the TCP connect to the edge takes, and the TLS handshake after
// it (the connection is dropped then).
struct EarlyStages {
  Clock::duration tcp{};
  Clock::duration tcp_and_tls{};
};

asio::awaitable<Result<EarlyStages>> time_tcp_and_tls(MasqueAttempt attempt, TlsConnectorPtr connector) {
  const auto start = Clock::now();
  auto dial = dial_tcp(SocketAddrV4{attempt.ip, attempt.port}, 5s, SocketOptions{});
  auto socket = co_await std::move(dial);
  if (!socket) co_return fail(std::move(socket).error());
  EarlyStages took{.tcp = Clock::now() - start};
  TlsStream<asio::ip::tcp::socket> tls(std::move(*socket), std::move(connector));
  auto handshake = tls.handshake(attempt.sni);
  auto shook = co_await std::move(handshake);
  if (!shook) co_return fail(std::move(shook).error());
  took.tcp_and_tls = Clock::now() - start;
  co_return took;
}

// How long one TCP connect through the stack takes; the stream is dropped again.
asio::awaitable<Result<Clock::duration>> time_stream(std::shared_ptr<MasqueStack> stack) {
  const auto start = Clock::now();
  auto op = stack->connect_tcp(kPeer, kEchoPort, 10s);
  auto stream = co_await std::move(op);
  const auto took = Clock::now() - start;
  if (!stream) co_return fail(std::move(stream).error());
  co_return took;
}

asio::awaitable<Result<std::shared_ptr<MasqueStack>>> start_stack(MasqueAttempt attempt, TlsConnectorPtr connector,
                                                                  Ipv4 local) {
  auto op = connect_session(std::move(attempt), std::move(connector), local);
  auto session = co_await std::move(op);
  if (!session) co_return fail(std::move(session).error());
  const rt::Executor ex = co_await asio::this_coro::executor;
  co_return MasqueStack::start(ex, std::move(*session));
}

struct Run {
  double gbit_per_s = 0;
  double cpu_per_gbit = 0;       // client
  double edge_cpu_per_gbit = 0;  // edge, all threads
  double edge_busiest = 0;       // the edge's busiest thread, as a share of one core
};

struct Options {
  std::string edge;
  int edge_pid = 0;
  uint64_t mib = 256;
  int rounds = 3;
  std::vector<int> streams = {1, 8, 64};
  int connects = 20;
  std::vector<int> memory;  // stream counts of the memory measurement; empty: measure throughput
  uint64_t used_kib = 256;
  std::string exit;  // IP:PORT of the exit server; empty: no exit streams
  std::string exit_key;
  std::string exit_fingerprint;
  bool session_strand = false;  // --strand session
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}
  ~Bench() {
    stack_.reset();
    // The dropped stack's aborted tasks wind down on their own; what is still there after a while is not
    // waited for.
    runtime_.shutdown(5s);
  }

  template <class T>
  T block_on(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void connect() {
    const auto credentials = WarpCredentials::bootstrap_seed(settings());
    auto connector = build_masque_tls_connector(credentials);
    if (!connector) die(connector.error().one_line());
    connector_ = *connector;
    local_ = credentials.local_ipv4();
    auto ip = Ipv4::parse(o_.edge);
    if (!ip) die("bad edge address " + o_.edge);
    attempt_ = MasqueAttempt{.sni = credentials.effective_snis({}, settings().masque_snis).front(),
                             .ip = *ip,
                             .port = 443,
                             .connect_ip_host = settings().connect_ip_host};
  }

  // Median session connect time, and the fastest, in ms; this process's CPU time per connect.
  std::pair<double, double> session_connects() {
    std::vector<double> ms;
    const double cpu_before = own_cpu_seconds();
    for (int i = 0; i < o_.connects; ++i) {
      auto took = block_on(time_session(attempt_, connector_, local_));
      if (!took) die("session connect: " + took.error().one_line());
      ms.push_back(seconds(*took) * 1e3);
    }
    session_cpu_ms_ = (own_cpu_seconds() - cpu_before) * 1e3 / o_.connects;
    return median_and_min(ms);
  }
  double session_cpu_ms() const { return session_cpu_ms_; }

  // Median times of the TCP connect alone and of TCP with the TLS handshake, in ms.
  std::pair<double, double> early_stages() {
    std::vector<double> tcp, tls;
    for (int i = 0; i < o_.connects; ++i) {
      auto took = block_on(time_tcp_and_tls(attempt_, connector_));
      if (!took) die("TCP and TLS to the edge: " + took.error().one_line());
      tcp.push_back(seconds(took->tcp) * 1e3);
      tls.push_back(seconds(took->tcp_and_tls) * 1e3);
    }
    return {median_and_min(tcp).first, median_and_min(tls).first};
  }

  void start_stack() {
    auto stack = block_on(::start_stack(attempt_, connector_, local_));
    if (!stack) die("stack: " + stack.error().one_line());
    stack_ = *stack;
  }

  std::pair<double, double> stream_connects() {
    std::vector<double> ms;
    for (int i = 0; i < o_.connects; ++i) {
      auto took = block_on(time_stream(stack_));
      if (!took) die("stream connect: " + took.error().one_line());
      ms.push_back(seconds(*took) * 1e3);
    }
    return median_and_min(ms);
  }

  // One transfer of o_.mib MiB in all, split over `streams` streams.
  Run transfer(int streams, bool up) {
    const uint64_t total = o_.mib << 20;
    const uint64_t each = total / static_cast<uint64_t>(streams);
    const ProcessCpu edge_before = ProcessCpu::read(o_.edge_pid);
    const double cpu_before = own_cpu_seconds();
    const auto start = Clock::now();
    std::vector<rt::JoinHandle<Result<uint64_t>>> done;
    for (int i = 0; i < streams; ++i) {
      auto task = up ? upload(stack_, each) : download(stack_, each);
      done.push_back(o_.session_strand && stack_->strand() ? rt::spawn_on(*stack_->strand(), std::move(task))
                                                           : runtime_.spawn(std::move(task)));
    }
    uint64_t moved = 0;
    for (auto& task : done) {
      auto joined = runtime_.block_on(task.join());
      if (!joined) die("a transfer task was aborted");
      auto& n = *joined;
      if (!n) die(std::string(up ? "up: " : "down: ") + n.error().one_line());
      if (*n != each) die(fmt::format("{} moved {} of {} bytes", up ? "up" : "down", *n, each));
      moved += *n;
    }
    const double took = seconds(Clock::now() - start);
    const double cpu = own_cpu_seconds() - cpu_before;
    const ProcessCpu edge_after = ProcessCpu::read(o_.edge_pid);
    const double gbit = static_cast<double>(moved) * 8 / 1e9;
    return Run{.gbit_per_s = gbit / took,
               .cpu_per_gbit = cpu / gbit,
               .edge_cpu_per_gbit = (edge_after.total - edge_before.total) / gbit,
               .edge_busiest = edge_after.busiest_since(edge_before) / took};
  }

  // The median round by throughput.
  Run median_run(int streams, bool up) {
    std::vector<Run> runs;
    for (int i = 0; i < o_.rounds; ++i) runs.push_back(transfer(streams, up));
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.gbit_per_s < b.gbit_per_s; });
    return runs[runs.size() / 2];
  }

  // Resident memory of idle TCP streams: fresh ones, counted up to each of --memory, then --used-kib through
  // each of up to 100 streams both ways and an idle pause.
  void tcp_memory() {
    std::printf("session and stack up: VmRSS %.1f MiB\n", mib(settled().rss_kib));
    print_memory_header("TCP streams to the echo service");
    std::vector<MasqueTcpStream> streams;
    Resident base = settled();
    for (const int count : o_.memory) {
      while (streams.size() < static_cast<size_t>(count)) {
        auto stream = block_on(stack_->connect_tcp(kPeer, kEchoPort, 10s));
        if (!stream) die("stream connect: " + stream.error().one_line());
        streams.push_back(std::move(*stream));
      }
      print_memory_row("idle, fresh", streams.size(), base, settled());
    }
    streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(streams.size(), 100)), streams.end());
    base = settled();
    std::vector<rt::JoinHandle<Status>> echoes;
    for (auto& stream : streams) echoes.push_back(runtime_.spawn(echo(stream, o_.used_kib << 10)));
    for (auto& task : echoes) {
      auto joined = runtime_.block_on(task.join());
      if (!joined || !*joined) die("echo failed");
    }
    const std::string used = fmt::format("{} KiB each way", o_.used_kib);
    print_memory_row(("just moved " + used).c_str(), streams.size(), base, Resident::now());
    print_memory_row(("moved " + used + ", then idle").c_str(), streams.size(), base, settled());
  }

  // Resident memory of idle exit streams, each authenticated and run by its writer and reader tasks.
  void exit_memory() {
    auto address = split_host_port(o_.exit);
    auto ip = address ? Ipv4::parse(address->host) : std::nullopt;
    if (!ip) die("bad --exit " + o_.exit);
    auto exit = make_exit_server(*ip, address->port, default_inner_sni(), o_.exit_fingerprint, settings().ca_file);
    if (!exit) die(exit.error().one_line());
    auto key = psk_from_hex(o_.exit_key);
    if (!key) die("--exit-key: " + key.error().one_line());

    auto [stop_tx, stop_rx] = rt::watch_channel<bool>(false);
    auto [inbound_tx, inbound_rx] = rt::channel<Packet>(kInboundQueueCapacity);
    auto [closed_tx, closed_rx] = rt::unbounded_channel<uint32_t>();
    auto registry = std::make_shared<ConnRegistry>();
    std::optional<SessionGrant> grant;
    std::vector<rt::JoinHandle<void>> tasks;
    print_memory_header("exit streams (TLS, authenticated, writer and reader running)");
    const Resident base = settled();
    uint32_t opened = 0;
    for (const int count : o_.memory) {
      while (opened < static_cast<uint32_t>(count)) {
        auto stream = block_on(open_exit(stack_, *exit, *key, &grant));
        if (!stream) die("exit stream " + std::to_string(opened) + ": " + stream.error().one_line());
        auto both = spawn_connection(runtime_.executor(), opened++, std::make_shared<ExitStream>(std::move(*stream)),
                                     inbound_tx, registry, stop_rx, closed_tx);
        for (auto& task : both) tasks.push_back(std::move(task));
      }
      print_memory_row("idle", opened, base, settled());
    }
    stop_tx.send(true);
    for (auto& task : tasks) (void)runtime_.block_on(task.join());
  }

 private:
  static std::pair<double, double> median_and_min(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front()};
  }

  // How long streams stay idle before their memory is read (the stack gives back the buffers of a stream idle
  // for one to two seconds).
  static constexpr auto kIdlePause = 3s;

  static double mib(uint64_t kib) { return static_cast<double>(kib) / 1024; }

  // Resident memory once the streams have been idle for kIdlePause, after freed memory went back to the system
  // (malloc_trim), so that what is counted is what is held.
  static Resident settled() {
    std::this_thread::sleep_for(kIdlePause);
    ::malloc_trim(0);
    return Resident::now();
  }

  static void print_memory_header(const char* what) {
    std::printf("%s\n  %-36s %6s %12s %16s\n", what, "", "count", "VmRSS MiB", "added KiB each");
  }

  static void print_memory_row(const char* what, size_t count, Resident base, Resident now) {
    const double added = (static_cast<double>(now.rss_kib) - static_cast<double>(base.rss_kib)) / count;
    std::printf("  %-36s %6zu %12.1f %16.1f\n", what, count, mib(now.rss_kib), added);
    std::fflush(stdout);
  }

  Options o_;
  rt::Runtime runtime_{3};
  TlsConnectorPtr connector_;
  Ipv4 local_;
  MasqueAttempt attempt_;
  std::shared_ptr<MasqueStack> stack_;
  double session_cpu_ms_ = 0;
};

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::istringstream list(text);
  for (std::string n; std::getline(list, n, ',');) counts.push_back(std::atoi(n.c_str()));
  return counts;
}

Options parse(int argc, char** argv) {
  Options o;
  o.edge = settings().edge_addresses.empty() ? "" : settings().edge_addresses.front();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("usage: see the head of bench/masque_underlay_throughput.cpp");
    const std::string value = argv[++i];
    if (arg == "--edge") {
      o.edge = value;
    } else if (arg == "--edge-pid") {
      o.edge_pid = std::atoi(value.c_str());
    } else if (arg == "--mib") {
      o.mib = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (arg == "--connects") {
      o.connects = std::atoi(value.c_str());
    } else if (arg == "--strand") {
      if (value != "own" && value != "session") die("--strand takes own or session");
      o.session_strand = value == "session";
    } else if (arg == "--streams") {
      o.streams = parse_counts(value);
    } else if (arg == "--memory") {
      o.memory = parse_counts(value);
    } else if (arg == "--used-kib") {
      o.used_kib = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--exit") {
      o.exit = value;
    } else if (arg == "--exit-key") {
      o.exit_key = value;
    } else if (arg == "--exit-fingerprint") {
      o.exit_fingerprint = value;
    } else {
      die("unknown argument " + arg);
    }
  }
  if (o.edge.empty() || o.mib == 0 || o.rounds <= 0 || o.connects <= 0 || o.streams.empty() ||
      std::ranges::any_of(o.streams, [](int n) { return n <= 0; }) ||
      std::ranges::any_of(o.memory, [](int n) { return n <= 0; }) || !std::ranges::is_sorted(o.memory)) {
    die("bad arguments");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto st = init_settings(); !st) die(st.error().report());
  const Options o = parse(argc, argv);
  Bench bench(o);
  bench.connect();
  if (!o.memory.empty()) {
    bench.start_stack();
    bench.tcp_memory();
    if (!o.exit.empty()) bench.exit_memory();
    return 0;
  }
  const auto [session_median, session_min] = bench.session_connects();
  const auto [tcp_median, tls_median] = bench.early_stages();
  bench.start_stack();
  const auto [stream_median, stream_min] = bench.stream_connects();

  std::printf("edge %s, %llu MiB per run, median of %d runs, streams on %s; client CPU is this whole process\n",
              o.edge.c_str(), static_cast<unsigned long long>(o.mib), o.rounds,
              o.session_strand ? "the session's strand" : "strands of their own");
  std::printf("session connect (TCP, TLS, HTTP/2, CONNECT-IP): median %.2f ms, fastest %.2f ms (%d connects)\n",
              session_median, session_min, o.connects);
  std::printf("  of which: TCP connect median %.3f ms, TCP and TLS median %.3f ms; client CPU %.2f ms per connect\n",
              tcp_median, tls_median, bench.session_cpu_ms());
  std::printf("stream connect through the stack:               median %.3f ms, fastest %.3f ms\n", stream_median,
              stream_min);
  std::printf("%-8s %-5s %8s %16s %16s %14s\n", "streams", "dir", "Gbit/s", "client CPU-s/Gb", "edge CPU-s/Gb",
              "edge busiest");
  for (int n : o.streams) {
    for (bool up : {true, false}) {
      const Run r = bench.median_run(n, up);
      std::printf("%-8d %-5s %8.2f %16.3f %16.3f %13.0f%%\n", n, up ? "up" : "down", r.gbit_per_s, r.cpu_per_gbit,
                  r.edge_cpu_per_gbit, r.edge_busiest * 100);
      std::fflush(stdout);
    }
  }
  return 0;
}
