// Exit streams end to end in the lab: the client (in "host") opens TLS to the lab exit server through a
// MASQUE session and its userspace stack, registers, authenticates, joins a second stream, and reaches dest
// through the exit server; the exchanges fail as the exit server's faults make them; the per-stream tasks
// carry packets over two streams, one of which the server closes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lab/packets.hpp"
#include "crypto/encoding.hpp"
#include "lab/exit_control.hpp"
#include "lab/exit_server.hpp"
#include "lab_fixture.hpp"
#include "rt/rt.hpp"
#include "tunnel/conn_tasks.hpp"
#include "tunnel/distribution.hpp"
#include "tunnel/exit_stream.hpp"
#include "tunnel/frame_io.hpp"

namespace tovra::lab_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace packets = lab::packets;
using Json = nlohmann::json;

// ASSERT_* returns; inside a coroutine the test ends with co_return instead.
#define CO_ASSERT_MSG(cond, what)                               \
  do {                                                          \
    if (!(cond)) {                                              \
      ADD_FAILURE() << "assertion failed: " #cond ": " << what; \
      co_return;                                                \
    }                                                           \
  } while (0)

const Ipv4 kExitIp(198, 18, 5, 1);
const Ipv4 kDestWeb(198, 18, 6, 80);
const std::string kExitHost = "exit.lab.test";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LabExit : public LabTest {
 protected:
  void SetUp() override {
    LabTest::SetUp();
    if (lab_) set_faults("");
  }
  void TearDown() override {
    LabTest::TearDown();
    if (lab_) set_faults("");
  }

  void set_faults(std::string_view text) { std::ofstream(lab_->env("LAB_EXIT_FAULTS"), std::ios::trunc) << text; }

  // The exit server as the client sees it: the pinned port with the lab fingerprint, or the lab-CA port
  // without one.
  static ExitServer pinned_exit(std::optional<std::string> fingerprint = std::nullopt) {
    return *make_exit_server(kExitIp, 8443, kExitHost, fingerprint.value_or(lab_->env("LAB_EXIT_FINGERPRINT")),
                             lab_->settings().ca_file);
  }
  static ExitServer public_exit() {
    return *make_exit_server(kExitIp, 8444, kExitHost, std::nullopt, lab_->settings().ca_file);
  }

  // Runs body with a stack over a session to the first healthy edge.
  template <class F>
  void with_stack(F body) {
    LabTest::with_stack(std::move(body), {lab_->settings().edge_addresses.front()});
  }

  // The exit server's state, once `done` holds for it (10 s at most).
  template <class F>
  Json exit_status(F done) {
    Json status;
    for (int i = 0; i < 200; ++i) {
      status = Json::parse(read_text(lab_->env("LAB_EXIT_STATUS")), nullptr, false);
      if (!status.is_discarded() && done(status)) break;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  }
};

// The next data frame's packet; an error when the stream ends first.
asio::awaitable<Result<Bytes>> next_packet(ExitStream& stream) { return read_data_frame(stream); }

asio::awaitable<Status> send_packet(ExitStream& stream, ByteView packet) {
  Bytes frame;
  append_data_frame(frame, packet);
  auto writing = write_all(stream, frame);
  co_return co_await std::move(writing);
}

TEST_F(LabExit, RegistersAuthenticatesJoinsAndReachesDestThroughTheExitServer) {
  const std::string label = fmt::format("e2e-{}", ::getpid());
  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    const ExitServer exit = pinned_exit();
    auto registering = register_device(stack, exit, lab_->env("LAB_EXIT_REGISTRATION_KEY"), label);
    const Result<Bytes> key = co_await std::move(registering);
    if (!key) {
      ADD_FAILURE() << "register: " << key.error().one_line();
      co_return;
    }
    EXPECT_EQ(key->size(), 32u);

    auto opening = connect_exit_tls(stack, exit);
    auto primary = co_await std::move(opening);
    if (!primary) {
      ADD_FAILURE() << "connect: " << primary.error().one_line();
      co_return;
    }
    EXPECT_GE(primary->exit_rtt_ms, 1u);
    auto authenticating = primary_auth(primary->stream, *key);
    const Result<SessionGrant> grant = co_await std::move(authenticating);
    if (!grant) {
      ADD_FAILURE() << "primary auth: " << grant.error().one_line();
      co_return;
    }
    const auto assigned = Ipv4::parse(grant->assigned_ip);
    EXPECT_TRUE(assigned && Ipv4Prefix::parse("198.18.7.0/24")->contains(*assigned)) << grant->assigned_ip;
    if (!assigned) co_return;

    auto opening_second = connect_exit_tls(stack, exit);
    auto second = co_await std::move(opening_second);
    if (!second) {
      ADD_FAILURE() << "connect: " << second.error().one_line();
      co_return;
    }
    auto joining = join_auth(second->stream, *key, grant->session_token);
    const Status joined = co_await std::move(joining);
    if (!joined) {
      ADD_FAILURE() << "join: " << joined.error().one_line();
      co_return;
    }

    // An ICMP echo and a TCP SYN to the web server in dest: each answer comes back through the exit server,
    // on the stream that its flow picks there.
    const std::vector<std::pair<std::string, Bytes>> probes = {
        {"echo",
         packets::ipv4_packet(*assigned, kDestWeb, packets::kIcmp, packets::icmp_echo(0x77, 1, Bytes(56, 0xab)))},
        {"syn", packets::ipv4_packet(*assigned, kDestWeb, packets::kTcp, packets::tcp_segment(40000, 80, 1000, 0x02))},
    };
    ExitStream* streams[] = {&primary->stream, &second->stream};
    for (size_t i = 0; i < probes.size(); ++i) {
      const std::string& name = probes[i].first;
      const Bytes& probe = probes[i].second;
      auto sending = send_packet(*streams[i % 2], probe);
      EXPECT_TRUE(co_await std::move(sending)) << name;
      Bytes answer = probe;  // the answer's addresses and ports are the probe's, swapped
      std::copy(probe.begin() + 12, probe.begin() + 16, answer.begin() + 16);
      std::copy(probe.begin() + 16, probe.begin() + 20, answer.begin() + 12);
      std::copy(probe.begin() + 20, probe.begin() + 22, answer.begin() + 22);
      std::copy(probe.begin() + 22, probe.begin() + 24, answer.begin() + 20);
      ExitStream& carrier = *streams[lab::exit_flow_key(answer) % 2];
      auto reading = next_packet(carrier);
      const Result<Bytes> reply = co_await std::move(reading);
      if (!reply) {
        ADD_FAILURE() << name << ": " << reply.error().one_line();
        continue;
      }
      EXPECT_TRUE(packets::checksums_valid(*reply)) << name;
      EXPECT_EQ(packets::get_ip(*reply, 12), kDestWeb) << name;
      EXPECT_EQ(packets::get_ip(*reply, 16), *assigned) << name;
      if (name == "echo") {
        EXPECT_EQ((*reply)[9], packets::kIcmp);
        EXPECT_EQ((*reply)[20], 0) << "an echo reply";
        EXPECT_EQ(Bytes(reply->begin() + 28, reply->end()), Bytes(56, 0xab));
      } else {
        EXPECT_EQ((*reply)[9], packets::kTcp);
        EXPECT_EQ((*reply)[33] & 0x12, 0x12) << "SYN and ACK";
        EXPECT_EQ(packets::get16(*reply, 22), 40000);
        // A reset ends the half-open connection, so that no repeated SYN-ACK follows.
        const Bytes reset =
            packets::ipv4_packet(*assigned, kDestWeb, packets::kTcp, packets::tcp_segment(40000, 80, 1001, 0x04));
        auto resetting = send_packet(*streams[i % 2], reset);
        EXPECT_TRUE(co_await std::move(resetting));
      }
    }

    // The exit server knows the device and the session with its two streams.
    const Json status = exit_status(
        [&](const Json& s) { return !s["sessions"].empty() && s["sessions"].back()["address"] == grant->assigned_ip; });
    const Json& session = status["sessions"].back();
    EXPECT_EQ(session["streams"], Json::array({0, 1})) << status.dump();
    EXPECT_EQ(session["label"], label);
    EXPECT_EQ(status["devices"].back()["key_sha256"], hex_encode(sha256(*key)));

    // Killing one stream at the exit server resets it at the client; the other goes on.
    const std::string kill = fmt::format("kill {} 1", session["id"].get<uint64_t>());
    EXPECT_EQ(lab::exit_control(lab_->env("LAB_EXIT_CONTROL"), kill).value_or("no answer"), "ok");
    auto reading = next_packet(second->stream);
    const Result<Bytes> killed = co_await std::move(reading);
    EXPECT_FALSE(killed.has_value());
    const Bytes echo = packets::ipv4_packet(*assigned, kDestWeb, packets::kIcmp, packets::icmp_echo(0x78, 1, {}));
    auto sending = send_packet(primary->stream, echo);
    EXPECT_TRUE(co_await std::move(sending));
    auto answering = next_packet(primary->stream);
    const Result<Bytes> answer = co_await std::move(answering);
    EXPECT_TRUE(answer.has_value() && (*answer)[9] == packets::kIcmp) << (answer ? "" : answer.error().one_line());
  });
}

TEST_F(LabExit, TheServersCertificateIsCheckedByPinOrByRoots) {
  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    // The lab CA stands for the public roots: the second port's certificate verifies without a pin.
    auto by_roots = connect_exit_tls(stack, public_exit());
    const auto verified = co_await std::move(by_roots);
    EXPECT_TRUE(verified.has_value()) << verified.error().one_line();

    // A fingerprint written in lower case with colons is the same pin.
    std::string loose;
    const std::string pin = lab_->env("LAB_EXIT_FINGERPRINT");
    for (size_t i = 0; i < pin.size(); i += 2) loose += (i ? ":" : "") + pin.substr(i, 2);
    std::ranges::transform(loose, loose.begin(), [](unsigned char c) { return std::tolower(c); });
    auto loosely = connect_exit_tls(stack, pinned_exit(loose));
    const auto pinned = co_await std::move(loosely);
    EXPECT_TRUE(pinned.has_value()) << pinned.error().one_line();

    auto other_pin = connect_exit_tls(stack, pinned_exit(std::string(64, 'A')));
    const auto mismatch = co_await std::move(other_pin);
    EXPECT_EQ(mismatch ? "connected" : mismatch.error().message(), "exit server TLS fingerprint mismatch");

    // The self-signed certificate of the pinned port does not verify against the roots.
    ExitServer unpinned_self_signed = public_exit();
    unpinned_self_signed.port = 8443;
    auto unverified = connect_exit_tls(stack, unpinned_self_signed);
    const auto refused = co_await std::move(unverified);
    EXPECT_EQ(refused ? "connected" : refused.error().message(), "exit TLS handshake failed");
  });
}

TEST_F(LabExit, ExchangesFailAsTheServersFaultsMakeThem) {
  enum class Step { registration, auth, join };
  struct Case {
    std::string faults;
    Step step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"register wrong-kind", Step::registration, "device registration failed: invalid response"},
      {"register short", Step::registration, "device registration failed: invalid response"},
      {"auth wrong-kind", Step::auth, "invalid primary auth response"},
      {"auth short", Step::auth, "invalid primary auth response"},
      {"auth stall", Step::auth, "exit primary auth timeout"},
      {"register stall", Step::registration, "device registration timeout"},
      {"join wrong-kind", Step::join, "unexpected join response"},
      {"join refuse", Step::join, "unexpected end of file"},
  };
  const Bytes device_key = *hex_decode(lab_->env("LAB_EXIT_DEVICE_KEY"));
  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    // The stalls run into shorter limits than the usual 6 s.
    ExitServer exit = pinned_exit();
    exit.step_limit = 2s;
    // A session to join, made before any fault is set.
    auto opening = connect_exit_tls(stack, exit);
    auto primary = co_await std::move(opening);
    if (!primary) {
      ADD_FAILURE() << "connect: " << primary.error().one_line();
      co_return;
    }
    auto authenticating = primary_auth(primary->stream, device_key);
    const Result<SessionGrant> grant = co_await std::move(authenticating);
    if (!grant) {
      ADD_FAILURE() << "primary auth: " << grant.error().one_line();
      co_return;
    }

    for (const Case& c : cases) {
      set_faults(c.faults + "\n");
      Error error;
      if (c.step == Step::registration) {
        auto registering = register_device(stack, exit, lab_->env("LAB_EXIT_REGISTRATION_KEY"), "faulty");
        const Result<Bytes> key = co_await std::move(registering);
        error = key ? Error("registered") : key.error();
      } else {
        auto connecting = connect_exit_tls(stack, exit);
        auto conn = co_await std::move(connecting);
        if (!conn) {
          ADD_FAILURE() << c.faults << ": connect: " << conn.error().one_line();
          continue;
        }
        if (c.step == Step::auth) {
          auto authenticating_again = primary_auth(conn->stream, device_key, 2s);
          const Result<SessionGrant> again = co_await std::move(authenticating_again);
          error = again ? Error("authenticated") : again.error();
        } else {
          auto joining = join_auth(conn->stream, device_key, grant->session_token);
          const Status joined = co_await std::move(joining);
          error = joined ? Error("joined") : joined.error();
        }
      }
      EXPECT_EQ(error.message(), c.message) << c.faults << ": " << error.one_line();
    }

    // Nothing listens on this port of the exit server: the stack's connect error comes back unchanged.
    set_faults("");
    ExitServer closed = exit;
    closed.port = 9;
    auto connecting = connect_exit_tls(stack, closed);
    auto refused = co_await std::move(connecting);
    CO_ASSERT_MSG(!refused.has_value(), "connected");
    EXPECT_EQ(refused.error().message().find("exit"), std::string::npos) << refused.error().one_line();
  });
}

// The per-stream tasks over two real exit streams: packets go out through the registry and their answers
// come back on the inbound queue; the exit server closing one stream ends that stream alone, reports its slot
// once, and the other goes on carrying packets.
TEST_F(LabExit, StreamTasksCarryPacketsAndAStreamClosedByTheServerEndsAlone) {
  const Bytes device_key = *hex_decode(lab_->env("LAB_EXIT_DEVICE_KEY"));
  with_stack([&](std::shared_ptr<MasqueStack> stack) -> asio::awaitable<void> {
    const rt::Executor ex = co_await asio::this_coro::executor;
    const ExitServer exit = pinned_exit();
    auto opening = connect_exit_tls(stack, exit);
    auto primary = co_await std::move(opening);
    CO_ASSERT_MSG(primary.has_value(), primary.error().one_line());
    auto authenticating = primary_auth(primary->stream, device_key);
    const Result<SessionGrant> grant = co_await std::move(authenticating);
    CO_ASSERT_MSG(grant.has_value(), grant.error().one_line());
    const auto assigned = Ipv4::parse(grant->assigned_ip);
    CO_ASSERT_MSG(assigned.has_value(), grant->assigned_ip);

    // The joined stream is closed by the exit server a while after the join.
    set_faults("join close-after 1500\n");
    auto opening_second = connect_exit_tls(stack, exit);
    auto second = co_await std::move(opening_second);
    CO_ASSERT_MSG(second.has_value(), second.error().one_line());
    auto joining = join_auth(second->stream, device_key, grant->session_token);
    const Status joined = co_await std::move(joining);
    CO_ASSERT_MSG(joined, joined.error().one_line());
    set_faults("");

    auto registry = std::make_shared<ConnRegistry>();
    auto stop = rt::watch_channel<bool>(false);
    auto inbound = rt::channel<Packet>(kInboundQueueCapacity);
    auto closed = rt::unbounded_channel<uint32_t>();
    auto first_tasks = spawn_connection(ex, 0, std::make_shared<ExitStream>(std::move(primary->stream)), inbound.first,
                                        registry, stop.second, closed.first);
    auto second_tasks = spawn_connection(ex, 1, std::make_shared<ExitStream>(std::move(second->stream)), inbound.first,
                                         registry, stop.second, closed.first);
    ClientCounters counters;

    // Echo requests of several flows (their ids) spread over both streams; every answer comes back.
    auto ping = [&](uint16_t first_id, uint16_t count) -> asio::awaitable<size_t> {
      std::vector<Bytes> requests;
      for (uint16_t id = first_id; id < first_id + count; ++id) {
        requests.push_back(
            packets::ipv4_packet(*assigned, kDestWeb, packets::kIcmp, packets::icmp_echo(id, 1, Bytes(32, 0xcd))));
      }
      const std::vector<ByteView> views(requests.begin(), requests.end());
      submit_packets(*registry, views, counters);
      size_t answers = 0;
      while (answers < count) {
        auto receiving = rt::timeout(5s, inbound.second.recv());
        auto got = co_await std::move(receiving);
        if (!got || !*got) break;
        const Bytes& answer = **got;
        if (answer.size() > 28 && answer[9] == packets::kIcmp && answer[20] == 0 &&
            packets::get_ip(answer, 16) == *assigned) {
          ++answers;
        }
      }
      co_return answers;
    };
    auto pinging = ping(100, 16);
    const size_t answered = co_await std::move(pinging);
    EXPECT_EQ(answered, 16u);
    EXPECT_EQ(counters.tx_packets.load(), 16u);

    // The server closes the joined stream: its tasks end, the slot is reported once, the entry is gone.
    auto waiting = rt::timeout(10s, closed.second.recv());
    auto slot = co_await std::move(waiting);
    CO_ASSERT_MSG(slot && *slot, "no stream ended");
    EXPECT_EQ(**slot, 1u);
    for (auto& task : second_tasks) {
      auto joining_task = task.join();
      (void)co_await std::move(joining_task);
    }
    std::vector<uint32_t> live;
    for (const ConnPtr& conn : registry->snapshot()) live.push_back(conn->slot);
    EXPECT_EQ(live, std::vector<uint32_t>{0});

    auto pinging_again = ping(200, 16);
    const size_t answered_again = co_await std::move(pinging_again);
    EXPECT_EQ(answered_again, 16u);

    // The session stops: the primary stream's tasks end without reporting a slot.
    stop.first.send(true);
    for (auto& task : first_tasks) {
      auto joining_task = task.join();
      (void)co_await std::move(joining_task);
    }
    EXPECT_FALSE(closed.second.try_recv().has_value());
    EXPECT_EQ(registry->size(), 0u);
  });
}

}  // namespace
}  // namespace tovra::lab_test
