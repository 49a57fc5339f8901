// The lab exit server's answers, fed with the control frames a client sends.
#include "lab/exit_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/encoding.hpp"

namespace tovra::lab {
namespace {

using namespace std::chrono_literals;
using Then = Step::Then;

// These are the kind bytes as they travel on the wire, written out as numbers, so the tests feed
// on_frame what a client would send and do not lean on the ControlKind names.
constexpr uint8_t kAuth = 1, kAuthChallenge = 2, kJoin = 5, kJoinAccepted = 6, kRegister = 7, kRegistered = 8;

const Bytes kRegistrationKey(32, 0x5a);
// The service is handed the time with each call that needs it, so a test moves time by adding to
// this fixed point and never has to sleep.
const ExitService::Clock::time_point kStart{};

Bytes cat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Randomness that never repeats: a running byte counter.
EntropySource counting_entropy() {
  // The counter belongs to the lambda and is raised before each byte is stored, so every new
  // source starts at 1: two fixtures that make the same calls see the same bytes.
  return [n = uint8_t{0}](void* buffer, size_t length) mutable {
    for (size_t i = 0; i < length; ++i) static_cast<uint8_t*>(buffer)[i] = ++n;
    return 0;
  };
}

// One service with 253 or so addresses to spare is shared by the helpers. Each helper opens its
// own exchange with begin, as a new connection would, and drops it on return; what a finished
// exchange created stays in the service.
struct Fixture {
  ExitService service{
      {.registration_key = kRegistrationKey, .clients = *Ipv4Prefix::parse("198.18.7.0/24"), .linger = 10s},
      counting_entropy()};

  // The payload is the 32-byte registration key with the label right behind it. There is no
  // separator, so the fixed key length alone tells where the label starts.
  Step register_device(std::string_view label, std::vector<ExitFaultRule> faults = {}) {
    auto h = service.begin(std::move(faults));
    return h.on_frame(kRegister, cat(kRegistrationKey, as_bytes(label)), kStart);
  }
  // The reply to a registration carries 33 bytes, of which the first 32 are the new device key.
  // The tests sign with that key from then on.
  Bytes new_device(std::string_view label) {
    const Step step = register_device(label);
    EXPECT_TRUE(step.reply.has_value()) << step.note;
    return Bytes(step.reply->payload.begin(), step.reply->payload.begin() + 32);
  }

  // Both steps of one authentication and what the client reads out of the challenge. If the
  // challenge is refused or stalled, `done`, `token` and `address` keep their defaults.
  struct Auth {
    Step challenge;
    Step done;
    Bytes token;
    std::string address;
  };
  // The whole primary authentication; `tag` replaces the right tag when given.
  Auth auth(ByteView key, std::vector<ExitFaultRule> faults = {}, std::optional<Bytes> tag = std::nullopt) {
    // Both frames must go through this one handle, because it holds the pending challenge;
    // dropping it between them would abandon the session.
    auto h = service.begin(std::move(faults));
    Auth a;
    a.challenge = h.on_frame(kAuth, key, kStart);
    if (!a.challenge.reply || a.challenge.reply->payload.size() < 48) return a;
    const Bytes& p = a.challenge.reply->payload;
    a.token.assign(p.begin() + 32, p.begin() + 48);
    a.address.assign(p.begin() + 48, p.end());
    // The tag covers only the first 32 bytes of the challenge, not the token or the address behind
    // them.
    a.done = h.on_frame(kAuth, tag.value_or(hmac_sign(key, ByteView(p).first(32))), kStart);
    return a;
  }
  // A join is a single frame: the 16-byte token and the 32-byte HMAC of that token under the
  // device key, 48 bytes in all. `now` matters only to tests that let a session linger.
  Step join(ByteView key, ByteView token, std::vector<ExitFaultRule> faults = {},
            ExitService::Clock::time_point now = kStart) {
    auto h = service.begin(std::move(faults));
    return h.on_frame(kJoin, cat(token, hmac_sign(key, token)), now);
  }
};

TEST(LabExitService, RegisterGivesAFreshDeviceKeyAndRemembersTheLabel) {
  Fixture f;
  const Step step = f.register_device("phone one");
  ASSERT_TRUE(step.reply.has_value()) << step.note;
  EXPECT_EQ(step.reply->kind, kRegistered);
  ASSERT_EQ(step.reply->payload.size(), 33u);
  EXPECT_EQ(step.then, Then::close);
  ASSERT_EQ(f.service.devices().size(), 1u);
  EXPECT_EQ(f.service.devices()[0].label, "phone one");
  EXPECT_EQ(f.service.devices()[0].key, Bytes(step.reply->payload.begin(), step.reply->payload.begin() + 32));

  const Bytes second = f.new_device("");
  EXPECT_NE(second, f.service.devices()[0].key);
  EXPECT_EQ(f.service.counts().registrations, 2u);
}

TEST(LabExitService, RefusesWithoutAnswerWhatItCannotAccept) {
  Fixture f;
  const Bytes key = f.new_device("d");
  const Fixture::Auth session = f.auth(key);
  Bytes wrong_key = key;
  // One flipped bit keeps the length right, so a refusal can only come from the key's value. The
  // registration key below is changed in its last byte, which also shows that the whole key is
  // compared.
  wrong_key[0] ^= 1;
  Bytes wrong_registration = kRegistrationKey;
  wrong_registration[31] ^= 1;
  struct Case {
    const char* name;
    uint8_t kind;
    Bytes payload;
  };
  // Most cases spoil one thing and leave the rest right. The unknown token, for example, comes
  // with a correct tag for itself, and the join cut short has 16 + 31 = 47 bytes, one less than
  // needed.
  const std::vector<Case> cases = {
      {"wrong registration key", kRegister, cat(wrong_registration, as_bytes("x"))},
      {"registration key cut short", kRegister, Bytes(kRegistrationKey.begin(), kRegistrationKey.begin() + 31)},
      {"unknown device key", kAuth, wrong_key},
      {"device key with a byte more", kAuth, cat(key, Bytes{0})},
      {"join with an unknown token", kJoin, cat(Bytes(16, 1), hmac_sign(key, Bytes(16, 1)))},
      {"join with a wrong tag", kJoin, cat(session.token, hmac_sign(wrong_key, session.token))},
      {"join cut short", kJoin, cat(session.token, Bytes(31, 0))},
      {"a server's kind", kAuthChallenge, Bytes(49, 0)},
      {"kind 3", 3, {}},
  };
  for (const Case& c : cases) {
    auto h = f.service.begin({});
    // The service is shared by all the cases, so the count is read before each one and compared as
    // a difference.
    const uint64_t refused = f.service.counts().refused;
    const Step step = h.on_frame(c.kind, c.payload, kStart);
    EXPECT_FALSE(step.reply.has_value()) << c.name;
    EXPECT_EQ(step.then, Then::close) << c.name;
    EXPECT_EQ(f.service.counts().refused, refused + 1) << c.name;
  }
  // The refusals leave nothing behind: there is still the one device, and session 1 still has only
  // the stream its authentication opened.
  EXPECT_EQ(f.service.devices().size(), 1u);
  EXPECT_EQ(f.service.session(1)->streams, std::vector<StreamId>{0});
}

TEST(LabExitService, AuthChallengesThenStartsASessionAtAnAddressOfItsOwn) {
  Fixture f;
  const Bytes key = f.new_device("laptop");
  const Fixture::Auth a = f.auth(key);
  ASSERT_TRUE(a.challenge.reply.has_value()) << a.challenge.note;
  EXPECT_EQ(a.challenge.reply->kind, kAuthChallenge);
  EXPECT_EQ(a.challenge.then, Then::read_next);
  EXPECT_EQ(a.address, "198.18.7.2");
  // A right tag gets no reply frame. The step only turns the connection over to data, as stream 0
  // of the session.
  EXPECT_FALSE(a.done.reply.has_value());
  EXPECT_EQ(a.done.then, Then::carry_data) << a.done.note;
  EXPECT_EQ(a.done.stream, 0u);
  const ExitService::Session* s = f.service.session(a.done.session);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->label, "laptop");
  EXPECT_EQ(s->address.to_string(), "198.18.7.2");
  EXPECT_EQ(s->token, a.token);

  // A second session of the same device gets the next address.
  const Fixture::Auth b = f.auth(key);
  EXPECT_EQ(b.address, "198.18.7.3");
  EXPECT_NE(b.token, a.token);
  EXPECT_EQ(f.service.counts().auths, 2u);
}

TEST(LabExitService, AWrongTagOrAnAbandonedChallengeFreesTheAddress) {
  Fixture f;
  const Bytes key = f.new_device("d");
  // The address is taken when the challenge is sent, before the client has proved anything. A
  // wrong tag therefore has to remove the waiting session again.
  const Fixture::Auth wrong = f.auth(key, {}, Bytes(32, 0));
  EXPECT_EQ(wrong.address, "198.18.7.2");
  EXPECT_EQ(wrong.done.then, Then::close);
  EXPECT_TRUE(f.service.sessions().empty());

  {
    // The braces matter: the session that waits for its tag is counted while the handle lives and
    // goes when the handle is destroyed at the end of the block.
    auto h = f.service.begin({});
    EXPECT_EQ(h.on_frame(kAuth, key, kStart).then, Then::read_next);
    EXPECT_EQ(f.service.sessions().size(), 1u);
    // The client goes away before its tag.
  }
  EXPECT_TRUE(f.service.sessions().empty());
  {
    auto h = f.service.begin({});
    h.on_frame(kAuth, key, kStart);
    EXPECT_EQ(h.on_frame(kJoin, Bytes(48, 0), kStart).then, Then::close);  // anything but the tag
  }
  // Had any of the three failed attempts kept its address, this one would get a later address than
  // 198.18.7.2.
  EXPECT_EQ(f.auth(key).address, "198.18.7.2");
}

TEST(LabExitService, JoinAddsStreamsThatShareTheSession) {
  Fixture f;
  const Bytes key = f.new_device("d");
  const Fixture::Auth a = f.auth(key);
  const Step joined = f.join(key, a.token);
  ASSERT_TRUE(joined.reply.has_value()) << joined.note;
  EXPECT_EQ(joined.reply->kind, kJoinAccepted);
  EXPECT_TRUE(joined.reply->payload.empty());
  EXPECT_EQ(joined.then, Then::carry_data);
  EXPECT_EQ(joined.session, a.done.session);
  EXPECT_EQ(joined.stream, 1u);
  // Stream numbers count up from the primary's 0. The joined streams outlive the handles that
  // opened them, since a stream leaves its session through end_stream.
  EXPECT_EQ(f.join(key, a.token).stream, 2u);
  EXPECT_EQ(f.service.session(a.done.session)->streams, (std::vector<StreamId>{0, 1, 2}));
  EXPECT_EQ(f.service.counts().joins, 2u);

  // Another device's key does not open this session.
  const Bytes other = f.new_device("e");
  // The token is right and the tag is correctly made, but with the key of a device that does not
  // own the session.
  EXPECT_EQ(f.join(other, a.token).then, Then::close);
}

TEST(LabExitService, ASessionWithoutStreamsLingersThenGoesWithItsAddress) {
  Fixture f;
  const Bytes key = f.new_device("d");
  const Fixture::Auth a = f.auth(key);
  const SessionId id = a.done.session;
  // Without a rejoin the linger time would run out at 11 s. The join at 5 s cancels that, and its
  // stream is number 1 because the ended stream's 0 is not given out again.
  f.service.end_stream(id, 0, kStart + 1s);
  // Within the linger time the client joins again.
  const Step rejoined = f.join(key, a.token, {}, kStart + 5s);
  EXPECT_EQ(rejoined.then, Then::carry_data);
  EXPECT_EQ(rejoined.stream, 1u);
  f.service.end_stream(id, 1, kStart + 6s);
  // The last stream ended at 6 s and the linger time is 10 s, so the session is still there after
  // 9 s and goes at exactly 10 s, at 16 s on this clock.
  f.service.expire(kStart + 15s);
  EXPECT_NE(f.service.session(id), nullptr);
  f.service.expire(kStart + 16s);
  EXPECT_EQ(f.service.session(id), nullptr);
  // The token goes with its session, so a late join is refused although its tag is right.
  EXPECT_EQ(f.join(key, a.token, {}, kStart + 17s).then, Then::close);
  EXPECT_EQ(f.auth(key).address, "198.18.7.2");
}

TEST(LabExitService, TheAddressBlockRunsOut) {
  // A /30 block spans four addresses, .0 to .3, and leaves room for a single client, at .2.
  ExitService service(
      {.registration_key = kRegistrationKey, .clients = *Ipv4Prefix::parse("198.18.7.0/30"), .linger = 10s},
      counting_entropy());
  auto r = service.begin({});
  const Step reg = r.on_frame(kRegister, kRegistrationKey, kStart);
  const Bytes key(reg.reply->payload.begin(), reg.reply->payload.begin() + 32);
  // This handle has to stay alive until the second attempt. Its unanswered challenge is what holds
  // the only free address.
  auto first = service.begin({});
  const Step challenge = first.on_frame(kAuth, key, kStart);
  EXPECT_EQ(std::string(challenge.reply->payload.begin() + 48, challenge.reply->payload.end()), "198.18.7.2");
  auto second = service.begin({});
  const Step none = second.on_frame(kAuth, key, kStart);
  EXPECT_EQ(none.then, Then::close);
  EXPECT_EQ(none.note, "auth: no free client address");
}

// An IPv4 header from `source` to `destination` (20 bytes, no checksum: nothing here checks it).
Bytes packet(std::string_view source, std::string_view destination) {
  // 0x45 means version 4 and a header of five 32-bit words, 20 bytes. Byte 9 is the protocol, 17
  // for UDP; the source address is in bytes 12 to 15 and the destination in 16 to 19.
  Bytes p(20, 0);
  p[0] = 0x45;
  p[9] = 17;
  const auto s = Ipv4::parse(source)->octets();
  const auto d = Ipv4::parse(destination)->octets();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

TEST(LabExitService, PacketsPassOnlyFromAndToTheSessionsAddress) {
  Fixture f;
  const Bytes key = f.new_device("d");
  const SessionId id = f.auth(key).done.session;
  EXPECT_TRUE(f.service.accept_from_client(id, packet("198.18.7.2", "198.18.6.80")));
  EXPECT_FALSE(f.service.accept_from_client(id, packet("198.18.7.3", "198.18.6.80")));
  Bytes v6 = packet("198.18.7.2", "198.18.6.80");
  // Only the version nibble changes, to 6. The address bytes still match the session, so the
  // version alone causes the drop.
  v6[0] = 0x60;
  EXPECT_FALSE(f.service.accept_from_client(id, v6));
  EXPECT_FALSE(f.service.accept_from_client(id, Bytes(19, 0x45)));
  EXPECT_FALSE(f.service.accept_from_client(id + 1, packet("198.18.7.2", "198.18.6.80")));

  EXPECT_EQ(f.service.session_for_inbound(packet("198.18.6.80", "198.18.7.2")), id);
  EXPECT_EQ(f.service.session_for_inbound(packet("198.18.6.80", "198.18.7.3")), std::nullopt);
  // The session itself stays, as nothing calls expire, so its counters can still be read below.
  f.service.end_stream(id, 0, kStart);
  EXPECT_EQ(f.service.session_for_inbound(packet("198.18.6.80", "198.18.7.2")), std::nullopt);  // no stream to send on

  const ExitService::Session& s = *f.service.session(id);
  EXPECT_EQ(s.packets_up, 1u);
  // The three drops are the foreign source, the version 6 packet and the 19-byte one. The packet
  // for id + 1 had no session to be counted in. Downwards, session_for_inbound does the counting
  // itself, and only when it finds a session.
  EXPECT_EQ(s.dropped_up, 3u);
  EXPECT_EQ(s.packets_down, 1u);
}

std::vector<ExitFaultRule> faults(std::string_view text) {
  auto rules = parse_exit_faults(text);
  EXPECT_TRUE(rules.has_value()) << rules.error().one_line();
  // A parse error is reported above and then yields no rules, so the calling test goes on with an
  // unfaulted exchange.
  return rules.value_or(std::vector<ExitFaultRule>{});
}

TEST(LabExitService, FaultsChangeTheAnswerOfTheirExchange) {
  struct Case {
    std::string rules;
    Exchange exchange;
    Then then;
    std::optional<uint8_t> kind;  // of the reply; none: no reply
    size_t payload = 0;
    std::optional<std::chrono::milliseconds> close_after;
  };
  // Sizes follow from the normal replies: a registration of 33 bytes is cut to 32, and a challenge
  // of 58 loses its address and keeps 48. A wrong kind changes only the kind byte, so the payload
  // size and the next step stay as usual.
  const std::vector<Case> cases = {
      {"register refuse", Exchange::registration, Then::close, std::nullopt, 0, std::nullopt},
      {"register stall", Exchange::registration, Then::stall, std::nullopt, 0, std::nullopt},
      {"register wrong-kind", Exchange::registration, Then::close, kAuthChallenge, 33, std::nullopt},
      {"register short", Exchange::registration, Then::close, kRegistered, 32, std::nullopt},
      {"auth refuse", Exchange::auth, Then::close, std::nullopt, 0, std::nullopt},
      {"auth stall", Exchange::auth, Then::stall, std::nullopt, 0, std::nullopt},
      {"auth wrong-kind", Exchange::auth, Then::read_next, kRegistered, 58, std::nullopt},
      {"auth short", Exchange::auth, Then::read_next, kAuthChallenge, 48, std::nullopt},
      {"auth close-after 250", Exchange::auth, Then::read_next, kAuthChallenge, 58, 250ms},
      {"join refuse", Exchange::join, Then::close, std::nullopt, 0, std::nullopt},
      {"join stall", Exchange::join, Then::stall, std::nullopt, 0, std::nullopt},
      {"join wrong-kind", Exchange::join, Then::carry_data, kAuthChallenge, 0, std::nullopt},
      {"join close-after 40", Exchange::join, Then::carry_data, kJoinAccepted, 0, 40ms},
      // The first rule for the exchange counts; "any" stands for every exchange.
      {"join refuse\nany stall", Exchange::auth, Then::stall, std::nullopt, 0, std::nullopt},
      {"# comment\n\nany refuse\njoin stall", Exchange::join, Then::close, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a new service. Its first authentication, without faults, supplies the token
    // for the join cases and takes .2, so a faulted one is offered .3, whose text is just as long.
    Fixture f;
    const Bytes key = f.new_device("d");
    const Bytes token = f.auth(key).token;
    const std::vector<ExitFaultRule> rules = faults(c.rules);
    Step step;
    std::optional<std::chrono::milliseconds> close_after;
    if (c.exchange == Exchange::registration) {
      step = f.register_device("e", rules);
      close_after = step.close_after;
    } else if (c.exchange == Exchange::auth) {
      const Fixture::Auth a = f.auth(key, rules);
      step = a.challenge;
      // For auth the delay comes with the second step, because it starts to count for a stream and
      // the challenge does not open one yet.
      close_after = a.done.close_after;  // for the stream the tag admits
    } else {
      step = f.join(key, token, rules);
      close_after = step.close_after;
    }
    EXPECT_EQ(step.then, c.then) << c.rules;
    EXPECT_EQ(step.reply.has_value(), c.kind.has_value()) << c.rules;
    if (step.reply && c.kind) {
      EXPECT_EQ(step.reply->kind, *c.kind) << c.rules;
      EXPECT_EQ(step.reply->payload.size(), c.payload) << c.rules;
    }
    EXPECT_EQ(close_after, c.close_after) << c.rules;
  }
}

TEST(LabExitService, ABadFaultsLineIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auth", "faults line 1: want \"EXCHANGE FAULT [MS]\", got \"auth\""},
      {"\nauth explode", "faults line 2: want \"EXCHANGE FAULT [MS]\", got \"auth explode\""},
      {"everything refuse", "faults line 1: want \"EXCHANGE FAULT [MS]\", got \"everything refuse\""},
      {"join close-after", "faults line 1: close-after needs MS"},
      {"join close-after 5x", "faults line 1: close-after needs MS"},
      {"register close-after 5", "faults line 1: close-after is for auth and join"},
      {"join short", "faults line 1: short is for register and auth"},
      {"any short", "faults line 1: short is for register and auth"},
      {"auth refuse 5", "faults line 1: refuse takes no value"},
  };
  for (const auto& [text, message] : cases) {
    const auto rules = parse_exit_faults(text);
    ASSERT_FALSE(rules.has_value()) << text;
    EXPECT_EQ(rules.error().message(), message) << text;
  }
}

TEST(LabExitService, TheDevicesFileKeepsKeysAndLabels) {
  const std::vector<ExitDevice> devices = {{.key = Bytes(32, 0xab), .label = "lab device"},
                                           {.key = Bytes(32, 1), .label = ""}};
  const std::string text = write_exit_devices(devices);
  // Each line is the key in hex, one space, then the label up to the end of the line, so a label
  // may itself contain spaces, as "lab device" does.
  EXPECT_EQ(text, hex_encode(devices[0].key) + " lab device\n" + hex_encode(devices[1].key) + " \n");
  const auto back = read_exit_devices(text);
  ASSERT_TRUE(back.has_value()) << back.error().one_line();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].key, devices[0].key);
  EXPECT_EQ((*back)[0].label, "lab device");
  EXPECT_EQ((*back)[1].label, "");
  const auto bad = read_exit_devices("\nabcd label\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().one_line().starts_with("devices line 2: ")) << bad.error().one_line();
}

TEST(LabExitService, StatusShowsDevicesSessionsAndCounts) {
  Fixture f;
  const Bytes key = f.new_device("d");
  const Fixture::Auth a = f.auth(key);
  f.join(key, a.token);
  f.service.accept_from_client(a.done.session, packet("198.18.7.2", "198.18.6.5"));
  const auto status = nlohmann::json::parse(f.service.status_json());
  EXPECT_EQ(status["devices"][0]["label"], "d");
  // The status identifies a device by the SHA-256 digest of its key.
  EXPECT_EQ(status["devices"][0]["key_sha256"], hex_encode(sha256(key)));
  ASSERT_EQ(status["sessions"].size(), 1u);
  EXPECT_EQ(status["sessions"][0]["id"], a.done.session);
  EXPECT_EQ(status["sessions"][0]["address"], "198.18.7.2");
  // Stream 0 comes from the authentication and 1 from the join. The totals below count these
  // separately, one each.
  EXPECT_EQ(status["sessions"][0]["streams"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(status["sessions"][0]["packets_up"], 1);
  EXPECT_EQ(status["registrations"], 1);
  EXPECT_EQ(status["auths"], 1);
  EXPECT_EQ(status["joins"], 1);
  EXPECT_EQ(status["refused"], 0);
}

}  // namespace
}  // namespace tovra::lab
