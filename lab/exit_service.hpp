// The lab's exit server: what it answers to the control frames of a new stream, and the sessions, devices
// and client addresses it keeps, without I/O (exit_server.hpp serves it over TLS).
//
// A stream starts with one of three exchanges; the server mirrors what the client does:
// - Register: the registration key and a device label. A right key gets a fresh 32-byte device key (in a
//   Registered reply: the key, then one zero byte); the device is remembered with its label. The stream then
//   ends.
// - Auth: a known device key. The reply is an AuthChallenge (a random 32-byte challenge, a random 16-byte
//   session token, the client's address as text); the client answers with Auth holding HMAC-SHA256 of the
//   challenge under the device key. A right tag starts a session that owns the address, with this stream
//   as its first; data frames follow.
// - Join: a session token and HMAC-SHA256 of it under the session's device key. A right pair gets an empty
//   JoinAccepted and adds the stream to the session; data frames follow.
// Anything else (an unknown key or token, a wrong tag, an unexpected kind or length) ends the stream without
// an answer, as a server that refuses does.
//
// Every session has an address of its own from the client block (the block's first host address belongs to
// the server's TUN device); all its streams share it. A session without streams lingers for a while, so that
// its client can join again, and is then dropped with its address.
//
// Faults on request (ExitFaultRule), per exchange: refuse (end the stream instead of answering), stall (read
// the request, never answer), wrong-kind (answer under another reply's kind), short (a 32-byte Registered,
// a 48-byte AuthChallenge), close-after MS (accept, then end the stream MS later).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/ipv4.hpp"
#include "crypto/keys.hpp"
#include "tunnel/frames.hpp"

namespace tovra::lab {

enum class Exchange { registration, auth, join };

enum class ExitFault { none, refuse, stall, wrong_kind, short_reply, close_after };

// One line of the faults file: "EXCHANGE FAULT [MS]", EXCHANGE one of register, auth, join, any; FAULT one of
// refuse, stall, wrong-kind, short (register and auth only), close-after MS (auth, join or any). Empty lines
// and lines starting with "#" are skipped.
struct ExitFaultRule {
  std::optional<Exchange> exchange;  // none: any
  ExitFault fault = ExitFault::none;
  std::chrono::milliseconds delay{0};  // close-after
};

Result<std::vector<ExitFaultRule>> parse_exit_faults(std::string_view text);
// The first rule for the exchange; a rule with fault none when there is none.
ExitFaultRule exit_fault_for(const std::vector<ExitFaultRule>& rules, Exchange exchange);

struct ExitServiceOptions {
  Bytes registration_key;  // 32 bytes
  Ipv4Prefix clients = *Ipv4Prefix::parse("198.18.7.0/24");
  std::chrono::milliseconds linger{std::chrono::minutes(2)};  // how long a session without streams is kept
};

// A device the server knows: its key and the label it registered with.
struct ExitDevice {
  Bytes key;
  std::string label;
};

// The devices file: one line per device, "KEY-HEX LABEL" (the label may hold spaces, not line breaks).
Result<std::vector<ExitDevice>> read_exit_devices(std::string_view text);
std::string write_exit_devices(const std::vector<ExitDevice>& devices);

using SessionId = uint64_t;
using StreamId = uint32_t;

// What the server does after a control frame.
struct Step {
  enum class Then {
    read_next,  // read the next control frame
    close,      // end the stream (after the reply, if any)
    stall,      // never answer; keep the stream open until the client goes
    carry_data  // the stream belongs to `session` as `stream`: data frames from now on
  };
  std::optional<ControlFrame> reply;
  Then then = Then::close;
  SessionId session = 0;
  StreamId stream = 0;
  std::optional<std::chrono::milliseconds> close_after;
  std::string note;  // what happened, for the log
};

class ExitService {
 public:
  using Clock = std::chrono::steady_clock;

  ExitService(ExitServiceOptions options, EntropySource entropy = system_entropy());

  // The control exchange of one new stream: feed it the stream's control frames until a step says anything
  // but read_next. A handshake given up before it ends (the client went away) releases what it reserved.
  class Handshake {
   public:
    Handshake(Handshake&& other) noexcept;
    Handshake& operator=(Handshake&&) = delete;
    ~Handshake();

    Step on_frame(uint8_t kind, ByteView payload, Clock::time_point now);

   private:
    friend class ExitService;
    Handshake(ExitService& service, std::vector<ExitFaultRule> faults)
        : service_(&service), faults_(std::move(faults)) {}

    ExitService* service_;
    std::vector<ExitFaultRule> faults_;
    std::optional<SessionId> pending_;  // the session reserved by the challenge, until the tag proves the key
    Bytes challenge_;
    std::optional<std::chrono::milliseconds> close_after_;  // for the stream the tag admits
  };
  Handshake begin(std::vector<ExitFaultRule> faults) { return Handshake(*this, std::move(faults)); }

  // A stream that carried data has ended; the session lingers when it was the last.
  void end_stream(SessionId session, StreamId stream, Clock::time_point now);
  // Drops the sessions that have had no stream for longer than the linger time.
  void expire(Clock::time_point now);

  // Client to server: whether the session may send this packet (IPv4 from its own address). Counts it.
  bool accept_from_client(SessionId session, ByteView packet);
  // Server to client: the session that owns the packet's destination address, counting the packet.
  std::optional<SessionId> session_for_inbound(ByteView packet);

  void add_device(ExitDevice device);
  const std::vector<ExitDevice>& devices() const { return devices_; }

  struct Session {
    SessionId id = 0;
    std::string label;  // the device's
    Bytes device_key;
    Bytes token;
    Ipv4 address;
    bool live = false;              // the tag was right
    std::vector<StreamId> streams;  // live streams, in the order they came
    StreamId next_stream = 0;
    std::optional<Clock::time_point> idle_since;
    uint64_t packets_up = 0;    // from the client, written to the network
    uint64_t packets_down = 0;  // from the network, sent to the client
    uint64_t dropped_up = 0;    // from the client, not IPv4 from its address
  };
  const Session* session(SessionId id) const;
  const std::map<SessionId, Session>& sessions() const { return sessions_; }

  struct Counts {
    uint64_t registrations = 0;  // devices registered
    uint64_t auths = 0;          // sessions started
    uint64_t joins = 0;          // streams joined
    uint64_t refused = 0;        // exchanges ended without an answer (rule or fault)
  };
  const Counts& counts() const { return counts_; }

  // The state as one line of JSON: devices (label, SHA-256 of the key), sessions (id, label, address,
  // stream ids, packet counts) and the counts above.
  std::string status_json() const;

 private:
  Step registration(ByteView payload, const ExitFaultRule& fault);
  Step challenge(Handshake& h, ByteView payload, const ExitFaultRule& fault);
  Step proof(Handshake& h, ByteView payload);
  Step join(ByteView payload, const ExitFaultRule& fault);
  Step refuse(std::string note);
  StreamId add_stream(Session& session);
  std::optional<Ipv4> free_address() const;
  Result<Bytes> random(size_t n) const;
  Session* find_by_token(ByteView token);

  ExitServiceOptions options_;
  EntropySource entropy_;
  std::vector<ExitDevice> devices_;
  std::map<SessionId, Session> sessions_;
  std::map<uint32_t, SessionId> by_address_;  // host-order address -> session, live or pending
  SessionId next_session_ = 1;
  Counts counts_;
};

}  // namespace tovra::lab
