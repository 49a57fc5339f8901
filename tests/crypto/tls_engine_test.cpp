// The TLS engine driven over bytes, without I/O: when it frees OpenSSL's record buffers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "crypto/tls_connector.hpp"
#include "crypto/tls_engine.hpp"
#include "tls/byte_server.hpp"
#include "tls/test_pki.hpp"

namespace {

std::atomic<const SSL*> g_watched{nullptr};
std::atomic<int> g_frees{0};

}  // namespace

// Every SSL_free_buffers call of this test binary passes here: the engine's calls for the connection a test
// watches are counted, then OpenSSL's own function runs. An OpenSSL without the fix for CVE-2024-4741 frees the
// read buffer under a record of which it has read a part; so a call there is the fault, whatever this machine's
// OpenSSL then does with it.
int SSL_free_buffers(SSL* ssl) {
  using Free = int (*)(SSL*);
  static const Free openssl_free = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "SSL_free_buffers"));
  if (ssl == g_watched.load()) g_frees.fetch_add(1);
  return openssl_free(ssl);
}

namespace tovra {
namespace {

using detail::TlsEngine;
using detail::TlsStep;
using detail::TlsWant;

// Hands ciphertext to the engine as the next layer would.
void give(TlsEngine& engine, ByteView bytes) {
  while (!bytes.empty()) {
    const std::span<uint8_t> space = engine.input_space();
    const size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), n, space.begin());
    engine.commit_input(n);
    bytes = bytes.subspan(n);
  }
}

void send_to(TlsEngine& engine, tls_test::ByteServer& server) {
  server.receive(engine.output());
  engine.consume_output(engine.output().size());
}

std::string text(const std::span<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// A client engine past its handshake with the server, with nothing buffered on either side.
std::unique_ptr<TlsEngine> connected(tls_test::ByteServer& server) {
  const TlsConnectorPtr connector = build_pinning_tls_connector();
  auto engine = std::make_unique<TlsEngine>(connector->new_ssl());
  EXPECT_TRUE(connector->configure_connection(engine->ssl(), "localhost"));
  for (int round = 0; round < 10; ++round) {
    const TlsStep step = engine->handshake();
    send_to(*engine, server);
    const bool server_done = server.handshake();
    give(*engine, server.take_output());
    if (step.want == TlsWant::nothing && server_done) {
      EXPECT_FALSE(step.ec) << step.ec.message();
      return engine;
    }
  }
  ADD_FAILURE() << "the handshake did not end";
  return engine;
}

TEST(TlsEngine, NeverFreesOpenSslsReadBufferUnderAPartlyReadRecord) {
  const tls_test::TestCert cert = tls_test::make_self_signed();
  struct Case {
    const char* name;
    bool record_before;  // a whole record comes first, which a read takes before it starts on the cut one
    size_t cut;          // bytes of the cut record that come before the step
    bool step_is_write;  // the step after them: a write (a read that waits for input ran first), or the read
  };
  const Case cases[] = {
      {"part of a header, then a write", false, 3, true},
      {"a header alone, then a write", false, 5, true},
      {"a header and part of the body, then a write", false, 9, true},
      {"a record and part of a header, read", true, 3, false},
      {"a record and a header alone, read", true, 5, false},
      {"a record, a header and part of the body, read", true, 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_test::ByteServer server(cert);
    const std::unique_ptr<TlsEngine> engine = connected(server);
    if (c.record_before) server.write("first");
    server.write("second");
    const std::vector<Bytes> records = server.take_records();
    ASSERT_EQ(records.size(), c.record_before ? 2u : 1u);
    const Bytes& cut = records.back();
    if (c.record_before) give(*engine, records.front());
    give(*engine, ByteView(cut).first(c.cut));

    g_watched = engine->ssl();
    g_frees = 0;
    std::array<uint8_t, 64> buf{};
    const TlsStep read = engine->read(buf);
    if (c.record_before) {
      EXPECT_EQ(read.want, TlsWant::nothing);
      EXPECT_EQ(text(std::span(buf).first(read.bytes)), "first");
    } else {
      EXPECT_EQ(read.want, TlsWant::input);
    }
    if (c.step_is_write) {
      const std::string_view ping = "ping";
      const TlsStep wrote = engine->write(ByteView(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
      EXPECT_EQ(wrote.want, TlsWant::nothing);
      EXPECT_EQ(wrote.bytes, ping.size());
    }
    EXPECT_EQ(g_frees.load(), 0) << "OpenSSL was asked to free its buffers in the middle of a record";

    // The rest of the record: read whole, after which the buffers do go.
    give(*engine, ByteView(cut).subspan(c.cut));
    const TlsStep rest = engine->read(buf);
    EXPECT_EQ(rest.want, TlsWant::nothing);
    EXPECT_EQ(text(std::span(buf).first(rest.bytes)), "second");
    EXPECT_GT(g_frees.load(), 0) << "no free between records: the count above proves nothing";
    g_watched = nullptr;
    if (c.step_is_write) {
      send_to(*engine, server);
      const Bytes got = server.read();
      EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    }
  }
}

}  // namespace
}  // namespace tovra
