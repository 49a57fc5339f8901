/*
 * Works out the exit's answer to each control frame and keeps the devices and sessions behind it;
 * it does no network input or output itself. A Handshake takes a connection's frames and hands
 * them to registration, challenge and proof, or join, and each returns a Step saying what to send
 * and whether to close, stall, read on or carry data. Sessions live in sessions_, while
 * by_address_ maps each taken client address to its session, so the two must change together. A
 * session is created with the challenge, becomes live with the proof, and is erased by expire once
 * it has had no stream for the linger time.
 */
#include "exit_service.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "config/text.hpp"
#include "crypto/encoding.hpp"

namespace tovra::lab {

namespace {

using Json = nlohmann::ordered_json;

constexpr uint8_t kAuth = static_cast<uint8_t>(ControlKind::Auth);
constexpr uint8_t kAuthChallenge = static_cast<uint8_t>(ControlKind::AuthChallenge);
constexpr uint8_t kJoin = static_cast<uint8_t>(ControlKind::Join);
constexpr uint8_t kJoinAccepted = static_cast<uint8_t>(ControlKind::JoinAccepted);
constexpr uint8_t kRegister = static_cast<uint8_t>(ControlKind::Register);
constexpr uint8_t kRegistered = static_cast<uint8_t>(ControlKind::Registered);

// A join payload is token and tag, 16 + 32 = 48 bytes. A challenge reply is 32 random bytes, the
// 16-byte token, then the address as text.
constexpr size_t kKeySize = 32;
constexpr size_t kTokenSize = 16;
constexpr size_t kTagSize = 32;

const std::map<std::string_view, ExitFault> kFaultNames = {
    {"refuse", ExitFault::refuse},           {"stall", ExitFault::stall},
    {"wrong-kind", ExitFault::wrong_kind},   {"short", ExitFault::short_reply},
    {"close-after", ExitFault::close_after},
};
const std::map<std::string_view, std::optional<Exchange>> kExchangeNames = {
    {"register", Exchange::registration},
    {"auth", Exchange::auth},
    {"join", Exchange::join},
    {"any", std::nullopt},
};

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a key or tag was right. The sizes must be compared first, because it reads a.size() bytes from
// both.
bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A reply under the fault's changes: another reply's kind, or the payload cut to one byte below the least the
// client takes.
ControlFrame faulty(ControlFrame reply, const ExitFaultRule& fault) {
  if (fault.fault == ExitFault::wrong_kind) {
    // A challenge turns into a registered reply and everything else into a challenge, so the kind
    // is wrong for each exchange.
    reply.kind = reply.kind == kAuthChallenge ? kRegistered : kAuthChallenge;
  } else if (fault.fault == ExitFault::short_reply) {
    // A registered reply goes from 33 bytes (key and reserved byte) to 32; a challenge is cut to
    // 48, which leaves no address text. A join's empty payload would grow here instead, which is
    // why parse_exit_faults refuses "short" for it.
    reply.payload.resize(reply.kind == kRegistered ? kKeySize : kKeySize + kTokenSize);
  }
  return reply;
}

Step next_step(Step::Then then, std::string note, std::optional<ControlFrame> reply = std::nullopt) {
  Step step;
  step.reply = std::move(reply);
  step.then = then;
  step.note = std::move(note);
  return step;
}

// The stream carries data for the session from now on.
Step carry(SessionId session, StreamId stream, std::string note, std::optional<ControlFrame> reply = std::nullopt) {
  Step step = next_step(Step::Then::carry_data, std::move(note), std::move(reply));
  step.session = session;
  step.stream = stream;
  return step;
}

}  // namespace

// The first bad line fails the whole text. Blank lines and lines starting with '#' are skipped but
// still counted, so the number in an error is the line's place in the file.
Result<std::vector<ExitFaultRule>> parse_exit_faults(std::string_view text) {
  std::vector<ExitFaultRule> rules;
  int number = 0;
  for (const std::string_view line : split_lines(text)) {
    ++number;
    const std::vector<std::string_view> words = split_white_space(line);
    if (words.empty() || words[0].starts_with('#')) continue;
    // A line of one word gets the end iterators and so the error below, without words[1] being
    // read.
    const auto exchange = words.size() >= 2 ? kExchangeNames.find(words[0]) : kExchangeNames.end();
    const auto fault = words.size() >= 2 ? kFaultNames.find(words[1]) : kFaultNames.end();
    if (exchange == kExchangeNames.end() || fault == kFaultNames.end()) {
      return fail("faults line {}: want \"EXCHANGE FAULT [MS]\", got \"{}\"", number, line);
    }
    ExitFaultRule rule{.exchange = exchange->second, .fault = fault->second};
    if (rule.fault == ExitFault::close_after) {
      uint64_t ms = 0;
      const auto parsed = words.size() == 3 ? std::from_chars(words[2].data(), words[2].data() + words[2].size(), ms)
                                            : std::from_chars_result{nullptr, std::errc::invalid_argument};
      // The number must fill the whole word: "1500" is taken, "1500ms" stops at the 'm' and fails.
      // Without exactly three words the error code is already set, so words[2] is not touched.
      if (parsed.ec != std::errc{} || parsed.ptr != words[2].data() + words[2].size()) {
        return fail("faults line {}: close-after needs MS", number);
      }
      // "any close-after 500" passes, as its exchange is empty; a registration that meets this
      // rule ignores it and closes after its reply as usual.
      if (rule.exchange == Exchange::registration)
        return fail("faults line {}: close-after is for auth and join", number);
      rule.delay = std::chrono::milliseconds(ms);
    } else if (words.size() != 2) {
      return fail("faults line {}: {} takes no value", number, words[1]);
    }
    // An empty exchange differs from both values, so "any short" is refused along with "join
    // short".
    if (rule.fault == ExitFault::short_reply && rule.exchange != Exchange::registration &&
        rule.exchange != Exchange::auth) {
      return fail("faults line {}: short is for register and auth", number);
    }
    rules.push_back(rule);
  }
  return rules;
}

// The first matching rule wins: with "any stall" above "auth refuse", an auth stalls. Specific
// rules therefore belong before "any".
ExitFaultRule exit_fault_for(const std::vector<ExitFaultRule>& rules, Exchange exchange) {
  for (const ExitFaultRule& rule : rules) {
    if (!rule.exchange || *rule.exchange == exchange) return rule;
  }
  return {};
}

Result<std::vector<ExitDevice>> read_exit_devices(std::string_view text) {
  std::vector<ExitDevice> devices;
  int number = 0;
  for (const std::string_view line : split_lines(text)) {
    ++number;
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    const size_t space = trimmed.find(' ');
    auto key = psk_from_hex(trimmed.substr(0, space));
    if (!key) return fail(key.error().context(fmt::format("devices line {}", number)));
    // The label is everything after the first space and may hold spaces itself. With no space,
    // substr(0, npos) above took the whole line as the key, and the label is empty.
    devices.push_back({.key = std::move(*key),
                       .label = space == std::string_view::npos ? "" : std::string(trimmed.substr(space + 1))});
  }
  return devices;
}

std::string write_exit_devices(const std::vector<ExitDevice>& devices) {
  std::string out;
  for (const ExitDevice& device : devices) out += fmt::format("{} {}\n", hex_encode(device.key), device.label);
  return out;
}

ExitService::ExitService(ExitServiceOptions options, EntropySource entropy)
    : options_(std::move(options)), entropy_(std::move(entropy)) {}

// pending_ must be emptied in the source: a moved-from optional still holds a value, and the
// source's destructor would then erase the session the new handshake is waiting on.
ExitService::Handshake::Handshake(Handshake&& other) noexcept
    : service_(other.service_),
      faults_(std::move(other.faults_)),
      pending_(std::exchange(other.pending_, std::nullopt)),
      challenge_(std::move(other.challenge_)),
      close_after_(other.close_after_) {}

// A connection that ends between challenge and proof takes its unproven session with it, which
// frees the address. The handshake reaches into the service here, so the service must outlive it.
ExitService::Handshake::~Handshake() {
  if (!pending_) return;
  if (auto it = service_->sessions_.find(*pending_); it != service_->sessions_.end()) {
    service_->by_address_.erase(it->second.address.value());
    service_->sessions_.erase(it);
  }
}

Step ExitService::Handshake::on_frame(uint8_t kind, ByteView payload, Clock::time_point now) {
  // Both frames a client sends in an auth have the kind kAuth; pending_ tells them apart. Unset,
  // the payload is a device key; set, it is the tag over the challenge.
  if (pending_) {
    if (kind != kAuth) return service_->refuse(fmt::format("auth: kind {} instead of the tag", kind));
    Step step = service_->proof(*this, payload);
    // The delay was fixed when the challenge was made, so a faults file changed in between does
    // not alter this auth.
    step.close_after = close_after_;
    return step;
  }
  // Runs before the exchange, so that a session past its linger time can no longer be joined and
  // its address is free for a new one.
  service_->expire(now);
  switch (kind) {
    case kRegister:
      return service_->registration(payload, exit_fault_for(faults_, Exchange::registration));
    case kAuth:
      return service_->challenge(*this, payload, exit_fault_for(faults_, Exchange::auth));
    case kJoin:
      return service_->join(payload, exit_fault_for(faults_, Exchange::join));
    default:
      return service_->refuse(fmt::format("kind {} opens no exchange", kind));
  }
}

// Refusals made by a fault rule are counted like real ones.
Step ExitService::refuse(std::string note) {
  ++counts_.refused;
  return next_step(Step::Then::close, std::move(note));
}

Step ExitService::registration(ByteView payload, const ExitFaultRule& fault) {
  // The size check must come first, as first() needs that many bytes. The key is checked before
  // the faults, so a fault shows only to a client that would have been accepted.
  if (payload.size() < kKeySize || !same_bytes(payload.first(kKeySize), options_.registration_key)) {
    return refuse("register: wrong registration key");
  }
  const std::string label(payload.begin() + kKeySize, payload.end());
  if (fault.fault == ExitFault::refuse) return refuse(fmt::format("register {}: refused (fault)", label));
  if (fault.fault == ExitFault::stall) return next_step(Step::Then::stall, "register: stalled (fault)");
  auto key = random(kKeySize);
  if (!key) return refuse("register: " + key.error().one_line());
  // The device is stored before the fault changes the reply, so after "wrong-kind" or "short" it
  // stays known although the client got a bad answer.
  add_device({.key = *key, .label = label});
  ++counts_.registrations;
  const uint8_t reserved = 0;
  const ControlFrame reply{kRegistered, concat(*key, ByteView(&reserved, 1))};
  return next_step(Step::Then::close, "register " + label, faulty(reply, fault));
}

Step ExitService::challenge(Handshake& h, ByteView payload, const ExitFaultRule& fault) {
  const auto device = std::ranges::find_if(devices_, [&](const ExitDevice& d) { return same_bytes(d.key, payload); });
  if (device == devices_.end()) return refuse("auth: unknown device key");
  if (fault.fault == ExitFault::refuse) return refuse(fmt::format("auth {}: refused (fault)", device->label));
  if (fault.fault == ExitFault::stall) return next_step(Step::Then::stall, "auth: stalled (fault)");
  // Address, challenge and token are all obtained before anything is stored, so a failure here
  // leaves no half-made session.
  const auto address = free_address();
  if (!address) return refuse("auth: no free client address");
  auto challenge = random(kKeySize);
  // A failed challenge passes its error on to token, so the one check below covers both draws.
  auto token = challenge ? random(kTokenSize) : fail(challenge.error());
  if (!token) return refuse("auth: " + token.error().one_line());

  // The session is not live yet: it holds its address, but joins, inbound packets and the status
  // pass over it until proof() succeeds.
  const SessionId id = next_session_++;
  Session& session = sessions_[id];
  session.id = id;
  session.label = device->label;
  session.device_key = device->key;
  session.token = *token;
  session.address = *address;
  by_address_[address->value()] = id;
  h.pending_ = id;
  h.challenge_ = *challenge;
  const ControlFrame reply{kAuthChallenge, concat(concat(*challenge, *token), as_bytes(address->to_string()))};
  Step step = next_step(Step::Then::read_next,
                        fmt::format("auth {}: challenge for session {} at {}", device->label, id, address->to_string()),
                        faulty(reply, fault));
  if (fault.fault == ExitFault::close_after) h.close_after_ = fault.delay;
  return step;
}

Step ExitService::proof(Handshake& h, ByteView payload) {
  // Clearing pending_ takes the session out of the handshake's hands, so its destructor will not
  // erase a session that has gone live. A wrong tag must therefore erase it here, the address
  // first, because s refers into the erased entry.
  const SessionId id = *std::exchange(h.pending_, std::nullopt);
  Session& s = sessions_.at(id);
  if (!same_bytes(payload, hmac_sign(s.device_key, h.challenge_))) {
    by_address_.erase(s.address.value());
    sessions_.erase(id);
    return refuse("auth: wrong tag");
  }
  s.live = true;
  ++counts_.auths;
  const StreamId stream = add_stream(s);
  return carry(id, stream, fmt::format("auth {}: session {} at {}", s.label, id, s.address.to_string()));
}

// The payload must be exactly 48 bytes, and the tag is the HMAC of the token under the device key,
// so knowing the token alone is not enough. A session that lingers without streams can be joined
// and is then kept.
Step ExitService::join(ByteView payload, const ExitFaultRule& fault) {
  Session* s = payload.size() == kTokenSize + kTagSize ? find_by_token(payload.first(kTokenSize)) : nullptr;
  if (s == nullptr) return refuse("join: unknown session token");
  if (!same_bytes(payload.subspan(kTokenSize), hmac_sign(s->device_key, payload.first(kTokenSize)))) {
    return refuse(fmt::format("join session {}: wrong tag", s->id));
  }
  if (fault.fault == ExitFault::refuse) return refuse(fmt::format("join session {}: refused (fault)", s->id));
  if (fault.fault == ExitFault::stall) return next_step(Step::Then::stall, "join: stalled (fault)");
  ++counts_.joins;
  const StreamId stream = add_stream(*s);
  const ControlFrame accepted{kJoinAccepted, {}};
  Step step = carry(s->id, stream, fmt::format("join session {}: stream {}", s->id, stream), faulty(accepted, fault));
  if (fault.fault == ExitFault::close_after) step.close_after = fault.delay;
  return step;
}

// Clearing idle_since stops the linger time. Numbers count up within a session and are not given
// out again when a stream ends, so an old number cannot mean a newer stream.
StreamId ExitService::add_stream(Session& session) {
  session.idle_since.reset();
  session.streams.push_back(session.next_stream);
  return session.next_stream++;
}

void ExitService::end_stream(SessionId session, StreamId stream, Clock::time_point now) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  std::erase(it->second.streams, stream);
  // The linger time starts when the last stream leaves; with others remaining, the session has no
  // end time.
  if (it->second.streams.empty()) it->second.idle_since = now;
}

void ExitService::expire(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    const Session& s = entry.second;
    // Sessions with a stream have no idle_since, nor do those awaiting proof, which the handshake
    // removes itself. A session idle for exactly the linger time goes.
    if (!s.idle_since || now - *s.idle_since < options_.linger) return false;
    by_address_.erase(s.address.value());
    return true;
  });
}

bool ExitService::accept_from_client(SessionId session, ByteView packet) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  // 20 bytes is the shortest IPv4 header; the version is the high half of the first byte (0x45 >>
  // 4 is 4) and bytes 12 to 15 are the source address. A packet that fails is counted in
  // dropped_up.
  const bool ok = packet.size() >= 20 && packet[0] >> 4 == 4 &&
                  Ipv4(packet[12], packet[13], packet[14], packet[15]) == it->second.address;
  ++(ok ? it->second.packets_up : it->second.dropped_up);
  return ok;
}

std::optional<SessionId> ExitService::session_for_inbound(ByteView packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  const auto owner = by_address_.find(Ipv4(packet[16], packet[17], packet[18], packet[19]).value());
  if (owner == by_address_.end()) return std::nullopt;
  // at() relies on every entry of by_address_ having its session; erasing a session without its
  // address would make this throw.
  Session& s = sessions_.at(owner->second);
  if (!s.live || s.streams.empty()) return std::nullopt;
  // Counted once the session is chosen, before the caller has sent anything, so a packet dropped
  // later is included.
  ++s.packets_down;
  return s.id;
}

void ExitService::add_device(ExitDevice device) { devices_.push_back(std::move(device)); }

const ExitService::Session* ExitService::session(SessionId id) const {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

ExitService::Session* ExitService::find_by_token(ByteView token) {
  for (auto& [id, s] : sessions_) {
    // Unproven sessions are skipped, so a token handed out with a challenge opens no stream before
    // the auth is complete.
    if (s.live && same_bytes(s.token, token)) return &s;
  }
  return nullptr;
}

std::optional<Ipv4> ExitService::free_address() const {
  // A /24 gives size 256 and offsets 2 to 254, a /30 only offset 2. For /31 and /32 the size is 0,
  // the loop does not run and no address is found. The lowest free offset is taken, so a freed
  // address is soon used again.
  const uint32_t size = options_.clients.length() >= 31 ? 0 : uint32_t{1} << (32 - options_.clients.length());
  // The network address, the TUN device's own (the first host address) and the broadcast address are not given out.
  for (uint32_t offset = 2; offset + 1 < size; ++offset) {
    const Ipv4 candidate = options_.clients.at(offset);
    if (!by_address_.contains(candidate.value())) return candidate;
  }
  return std::nullopt;
}

Result<Bytes> ExitService::random(size_t n) const { return random_bytes(n, entropy_); }

std::string ExitService::status_json() const {
  Json devices = Json::array();
  for (const ExitDevice& d : devices_)
    devices.push_back({{"label", d.label}, {"key_sha256", hex_encode(sha256(d.key))}});
  Json sessions = Json::array();
  for (const auto& [id, s] : sessions_) {
    if (!s.live) continue;
    sessions.push_back({{"id", id},
                        {"label", s.label},
                        {"address", s.address.to_string()},
                        {"streams", s.streams},
                        {"packets_up", s.packets_up},
                        {"packets_down", s.packets_down},
                        {"dropped_up", s.dropped_up}});
  }
  const Json status = {
      {"devices", std::move(devices)}, {"sessions", std::move(sessions)}, {"registrations", counts_.registrations},
      {"auths", counts_.auths},        {"joins", counts_.joins},          {"refused", counts_.refused}};
  // Labels are bytes sent by clients and need not be valid UTF-8, on which dump() throws by
  // default; replace writes a substitute character instead. The indent of -1 keeps the state on
  // one line.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tovra::lab
