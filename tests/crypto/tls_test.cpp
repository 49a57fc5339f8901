/*
 * Runs real TLS handshakes between the program's connectors and a local test server, then compares
 * what each side recorded. A test typically builds a certificate, wraps it in server options,
 * starts the server and passes a connector to a shared helper that returns the client's result.
 * The connectors differ in how they judge the server: by no check of their own, by public roots
 * and name, or by one pinned key. Later tests drive the stream itself with application data, a
 * dropped connection and an empty name. Settings are global to the process, so tests that replace
 * them put the old ones back before asserting.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "config/config.hpp"
#include "crypto/der.hpp"
#include "crypto/keys.hpp"
#include "crypto/masque_tls.hpp"
#include "crypto/tls_stream.hpp"
#include "runtime/test_runtime.hpp"
#include "tls/test_pki.hpp"
#include "tls/tls_server.hpp"

namespace tovra {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tls_test::CertProfile;
using tls_test::TestCert;
using tls_test::TlsServerOptions;
using tls_test::TlsTestServer;

using rt::testing::run_async;

// Client-side result of one handshake. The fields after status are filled only on success, so on
// failure they stay empty and carry no information.
struct Outcome {
  Status status;
  std::string alpn;
  Bytes peer_certificate;
  std::string version;
};

// Connects over TCP, performs one handshake and reports it. Stream is the transport placed under
// TLS, which must be constructible from a connected tcp::socket. The coroutine captures the locals
// by reference, so run_async has to finish before out is returned. server_name affects only the
// handshake: the connection goes to the server's endpoint whatever name is passed.
template <class Stream = tcp::socket>
Outcome handshake_with(const TlsTestServer& server, const TlsConnectorPtr& connector,
                       std::string server_name = "localhost") {
  Outcome out;
  run_async([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server.endpoint(), asio::use_awaitable);
    TlsStream<Stream> tls(Stream(std::move(socket)), connector);
    out.status = co_await tls.handshake(server_name);
    // The negotiated values are read only after a successful handshake, and inside the coroutine
    // because tls is destroyed when it ends.
    if (out.status) {
      out.alpn = tls.alpn();
      out.peer_certificate = tls.peer_certificate_der();
      out.version = tls.protocol_version();
    }
  });
  return out;
}

// Makes options for a server that presents cert and signs with its own key. Tests that need a
// separate signing key, a version limit or a client certificate set those fields on the result.
TlsServerOptions serving(const TestCert& cert, std::vector<std::string> alpn = {"h2", "http/1.1"}) {
  TlsServerOptions options;
  options.cert = cert.cert_der;
  options.key = cert.key_der;
  options.alpn = std::move(alpn);
  return options;
}

// Takes the base profile by value and overrides a single property, as with_key does, so the two
// nest: with_key(key, named({"other.example"})) yields a certificate with both the chosen key and
// the chosen name.
CertProfile named(std::vector<std::string> dns_names, CertProfile profile = {}) {
  profile.dns_names = std::move(dns_names);
  return profile;
}

CertProfile with_key(Bytes key_der, CertProfile profile = {}) {
  profile.key_der = std::move(key_der);
  return profile;
}

// The bounds count seconds from now, so the certificate becomes valid in one day and ends in two.
// Read as Unix times they would fall in January 1970, and the tests would see an expired
// certificate instead.
CertProfile not_yet_valid_profile() {
  CertProfile profile;
  profile.valid_from = 86400;
  profile.valid_until = 2 * 86400;
  return profile;
}

// A device key and an edge key with the credentials' text forms of them.
struct MasqueKeys {
  // Declaration order matters here: the initializers below read device and edge, so both keys must
  // come before the fields derived from them.
  P256PrivateKey device = generate_p256_secret().value();
  P256PrivateKey edge = generate_p256_secret().value();
  std::string private_key = encode_warp_private_key_b64(device).value();
  std::string endpoint_pub_key = tls_test::to_pem("PUBLIC KEY", encode_p256_public_spki_der(edge).value());
  Bytes edge_key_der = tls_test::key_der_of(edge);

  // Builds a connector that holds the device's private key and only the public half of the edge
  // key. A server passes its pin when its certificate was made with edge_key_der.
  TlsConnectorPtr connector() const {
    WarpCredentials credentials;
    credentials.private_key = private_key;
    credentials.endpoint_pub_key = endpoint_pub_key;
    return build_masque_tls_connector(credentials).value();
  }
};

// Records the leaf it is shown and accepts it.
class RecordingVerifier final : public ServerCertVerifier {
 public:
  // The pointer is not owned. The Bytes it refers to must outlive every handshake made through a
  // connector holding this verifier.
  explicit RecordingVerifier(Bytes* seen) : seen_(seen) {}
  Status verify_server_cert(ByteView leaf_der) const override {
    // The method is const but may still write, because it changes the pointed-to buffer and not
    // the verifier. Each call replaces the earlier leaf, so only the last one is kept.
    seen_->assign(leaf_der.begin(), leaf_der.end());
    return {};
  }
  std::string debug_string() const override { return "RecordingVerifier"; }

 private:
  Bytes* seen_;
};

// This connector judges no property of the certificate, so each flawed one completes. What remains
// is the proof that the server holds the certificate's key, plus a fingerprint comparison that the
// caller makes afterwards on the returned leaf.
TEST(PinningTlsConnector, CompletesWithAnyCertificateWhoseKeySignsTheHandshake) {
  const TestCert other_ca = tls_test::make_self_signed(tls_test::ca_profile("Unknown CA"));
  const std::pair<std::string, TestCert> certs[] = {
      {"self-signed", tls_test::make_self_signed()},
      {"expired", tls_test::make_self_signed(tls_test::expired_profile())},
      {"not yet valid", tls_test::make_self_signed(not_yet_valid_profile())},
      {"wrong name", tls_test::make_self_signed(named({"other.example"}))},
      {"unknown authority", tls_test::make_signed_by(other_ca)},
  };
  const TlsConnectorPtr connector = build_pinning_tls_connector();
  EXPECT_EQ(connector->debug_string(),
            "TlsConnector { versions: [TLSv1.3, TLSv1.2], verifier: NoVerify, alpn: [\"h2\", \"http/1.1\"] }");
  for (const auto& [name, cert] : certs) {
    TlsTestServer server(serving(cert));
    Outcome out = handshake_with(server, connector);
    ASSERT_TRUE(out.status) << name << ": " << out.status.error().one_line();
    EXPECT_EQ(out.alpn, "h2") << name;
    EXPECT_EQ(out.version, "TLSv1.3") << name;
    EXPECT_EQ(out.peer_certificate, cert.cert_der) << name;
    // The caller's pin check: the configured fingerprint, however written, against the leaf.
    std::string configured;
    // A SHA-256 digest is 64 hex digits. Taking them in pairs and adding a colon after each gives
    // 32 groups, or 96 characters; the next statement drops the final colon and leaves 95, the
    // usual colon-separated form.
    for (size_t i = 0; i < 64; i += 2) configured += hex_encode(sha256(cert.cert_der)).substr(i, 2) + ":";
    EXPECT_EQ(normalize_fingerprint(configured.substr(0, configured.size() - 1)),
              cert_sha256_hex(out.peer_certificate));
  }
}

// The certificate carries the edge key, so the masque connector's pin matches and cannot be the
// cause of the failure. Only the handshake signature is wrong, and both connectors must notice it.
TEST(PinningTlsConnector, FailsWhenTheHandshakeSignatureDoesNotMatchTheCertificate) {
  const MasqueKeys keys;
  const TestCert cert = tls_test::make_self_signed(with_key(keys.edge_key_der));
  const std::pair<std::string, TlsConnectorPtr> connectors[] = {
      {"pinning", build_pinning_tls_connector()},
      {"masque", keys.connector()},
  };
  // The two versions carry the server's signature in different messages, CertificateVerify in TLS
  // 1.3 and ServerKeyExchange in TLS 1.2, so each path is exercised separately.
  for (int max_version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TlsServerOptions options = serving(cert);
    options.handshake_key = tls_test::make_key_der();
    options.max_version = max_version;
    TlsTestServer server(options);
    for (const auto& [name, connector] : connectors) {
      Outcome out = handshake_with(server, connector);
      ASSERT_FALSE(out.status) << name << " " << max_version;
      EXPECT_EQ(out.status.error().message(), "bad signature") << name << " " << max_version;
    }
  }
}

// Checks the premise of the previous test: setting handshake_key changes who signs but not which
// certificate is sent. The verifier accepts everything, so the failure cannot come from a rejected
// certificate.
TEST(TlsTestServer, ForeignHandshakeKeyStillPresentsTheOriginalCertificate) {
  const TestCert cert = tls_test::make_self_signed();
  TlsServerOptions options = serving(cert);
  options.handshake_key = tls_test::make_key_der();
  TlsTestServer server(options);
  Bytes seen;
  auto builder = TlsConnector::Builder::start().value();
  builder.set_verifier(std::make_shared<RecordingVerifier>(&seen));
  Outcome out = handshake_with(server, std::move(builder).finish());
  EXPECT_FALSE(out.status);
  EXPECT_EQ(seen, cert.cert_der);
}

// A single server certificate has to satisfy all four connectors: it is signed by the CA in the
// roots file, it carries the pinned edge key, and it is valid for localhost.
TEST(TlsConnectors, ClientHelloOffersTheConfiguredAlpnAndOnlyTls13And12) {
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const tls_test::ScopedCaRoots roots({ca});
  const MasqueKeys keys;
  const TestCert cert = tls_test::make_signed_by(ca, with_key(keys.edge_key_der));
  struct Case {
    std::string name;
    TlsConnectorPtr connector;
    std::vector<std::string> offered;
    std::string selected;
  };
  // The server supports both protocols, so the selected one shows the effect of the client's
  // offer: webpki offers only http/1.1 and gets it, although the server lists h2 first.
  const Case cases[] = {
      {"pinning", build_pinning_tls_connector(), {"h2", "http/1.1"}, "h2"},
      {"pinning with public roots",
       build_pinning_tls_connector_public_roots(roots.path()).value(),
       {"h2", "http/1.1"},
       "h2"},
      {"webpki", build_webpki_tls_connector(roots.path()).value(), {"http/1.1"}, "http/1.1"},
      {"masque", keys.connector(), {"h2"}, "h2"},
  };
  for (const auto& c : cases) {
    TlsTestServer server(serving(cert));
    Outcome out = handshake_with(server, c.connector);
    ASSERT_TRUE(out.status) << c.name << ": " << out.status.error().one_line();
    EXPECT_EQ(out.alpn, c.selected) << c.name;
    // Every case starts its own server, so index 0 is the connection just made. This is the
    // server's record, independent of what the client reported in out.
    auto seen = server.connection(0);
    ASSERT_TRUE(seen) << c.name;
    EXPECT_TRUE(seen->handshake_ok) << c.name << ": " << seen->error;
    EXPECT_EQ(seen->hello.alpn, c.offered) << c.name;
    // Order counts in this comparison: 0x0304 is TLS 1.3 and is offered ahead of 0x0303, TLS 1.2.
    // The legacy version field below stays at 0x0303, since TLS 1.3 announces itself only through
    // the supported-versions extension.
    EXPECT_EQ(seen->hello.versions, (std::vector<uint16_t>{0x0304, 0x0303})) << c.name;
    EXPECT_EQ(seen->hello.legacy_version, 0x0303) << c.name;
    EXPECT_EQ(seen->hello.server_name, "localhost") << c.name;
  }
}

TEST(TlsConnectors, FallBackToTls12WhenTheServerStopsThere) {
  const TestCert cert = tls_test::make_self_signed();
  TlsServerOptions options = serving(cert);
  options.max_version = TLS1_2_VERSION;
  TlsTestServer server(options);
  Outcome out = handshake_with(server, build_pinning_tls_connector());
  ASSERT_TRUE(out.status) << out.status.error().one_line();
  EXPECT_EQ(out.version, "TLSv1.2");
  EXPECT_EQ(out.alpn, "h2");
}

// The server speaks only TLS 1.0 and 1.1 while the client's lowest version is 1.2, so there is no
// common version. The test requires a failure with some message and leaves the wording open.
TEST(TlsConnectors, RefuseServersBelowTls12) {
  const TestCert cert = tls_test::make_self_signed();
  TlsServerOptions options = serving(cert);
  options.min_version = TLS1_VERSION;
  options.max_version = TLS1_1_VERSION;
  TlsTestServer server(options);
  Outcome out = handshake_with(server, build_pinning_tls_connector());
  ASSERT_FALSE(out.status);
  EXPECT_FALSE(out.status.error().message().empty());
}

// The two configurations that judge the server by the web PKI over the roots of `ca_file`.
std::vector<TlsConnectorPtr> public_roots_connectors(const std::string& ca_file) {
  // value() stops the test if the roots cannot be loaded, so callers may use both connectors
  // without checking them.
  return {build_webpki_tls_connector(ca_file).value(), build_pinning_tls_connector_public_roots(ca_file).value()};
}

// The requested name is the second of the certificate's two names, so success shows that the whole
// list is searched and not just its first entry.
TEST(PublicRootsTlsConnectors, AcceptAChainToAKnownRootForTheRightName) {
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const tls_test::ScopedCaRoots roots({ca});
  const TestCert cert = tls_test::make_signed_by(ca, named({"localhost", "api.example"}));
  TlsTestServer server(serving(cert));
  for (const TlsConnectorPtr& connector : public_roots_connectors(roots.path())) {
    Outcome out = handshake_with(server, connector, "api.example");
    EXPECT_TRUE(out.status) << out.status.error().one_line();
    EXPECT_EQ(out.peer_certificate, cert.cert_der);
  }
}

// Each certificate has one flaw, and the handshake asks for the default name localhost. Both
// connectors must report the same general message, with the particular reason as the sole cause
// beneath it.
TEST(PublicRootsTlsConnectors, RejectWrongNameExpiredAndUnknownAuthority) {
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const TestCert other_ca = tls_test::make_self_signed(tls_test::ca_profile("Other CA"));
  const tls_test::ScopedCaRoots roots({ca});
  struct Case {
    std::string name;
    TestCert cert;
    std::string cause;
  };
  const Case cases[] = {
      {"wrong name", tls_test::make_signed_by(ca, named({"other.example"})), "hostname mismatch"},
      {"expired", tls_test::make_signed_by(ca, tls_test::expired_profile()), "certificate has expired"},
      {"not yet valid", tls_test::make_signed_by(ca, not_yet_valid_profile()), "certificate is not yet valid"},
      {"unknown authority", tls_test::make_signed_by(other_ca), "unable to get local issuer certificate"},
      {"self-signed", tls_test::make_self_signed(), "self-signed certificate"},
  };
  for (const auto& c : cases) {
    TlsTestServer server(serving(c.cert));
    for (const TlsConnectorPtr& connector : public_roots_connectors(roots.path())) {
      Outcome out = handshake_with(server, connector);
      ASSERT_FALSE(out.status) << c.name;
      EXPECT_EQ(out.status.error().message(), "certificate verify failed") << c.name;
      EXPECT_EQ(out.status.error().causes(), std::vector<std::string>{c.cause}) << c.name;
    }
  }
}

// With an address in place of a name, the certificate's IP entries are compared instead of its DNS
// names, and the server name extension is left out because it can carry only host names.
TEST(PublicRootsTlsConnectors, CheckAnAddressWithoutSendingItAsServerName) {
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const tls_test::ScopedCaRoots roots({ca});
  CertProfile profile;
  profile.ip_addresses = {"127.0.0.1"};
  TlsTestServer server(serving(tls_test::make_signed_by(ca, profile)));
  Outcome ok = handshake_with(server, build_webpki_tls_connector(roots.path()).value(), "127.0.0.1");
  EXPECT_TRUE(ok.status) << ok.status.error().one_line();
  EXPECT_EQ(server.connection(0)->hello.server_name, "");
  Outcome wrong = handshake_with(server, build_webpki_tls_connector(roots.path()).value(), "127.0.0.2");
  ASSERT_FALSE(wrong.status);
  EXPECT_EQ(wrong.status.error().causes(), std::vector<std::string>{"IP address mismatch"});
}

// Connectors of two different kinds built from the same path must share one X509_STORE, which
// shows that the bundle is not parsed again. A path that cannot be opened must give an error
// naming it.
TEST(PublicRootsTlsConnectors, LoadTheRootsOncePerFile) {
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  {
    const tls_test::ScopedCaRoots roots({ca});
    auto a = build_webpki_tls_connector(roots.path()).value();
    auto b = build_pinning_tls_connector_public_roots(roots.path()).value();
    EXPECT_EQ(SSL_CTX_get_cert_store(a->native_handle()), SSL_CTX_get_cert_store(b->native_handle()));
    EXPECT_EQ(X509_STORE_get0_objects(SSL_CTX_get_cert_store(a->native_handle())) == nullptr, false);
  }
  // Settings are process-wide. The old value is kept and restored directly after the build, ahead
  // of ASSERT_FALSE, which returns from the test on failure and would otherwise leave the bad path
  // in place for later tests.
  Settings s = settings();
  const Settings previous = s;
  s.ca_file = "/nonexistent/tovra-ca.pem";
  replace_settings(s);
  auto missing = build_webpki_tls_connector(settings().ca_file);
  replace_settings(previous);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "load public CA roots from /nonexistent/tovra-ca.pem");
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// Only a regular file within kMaxCaBundleSize is read as a bundle, a link to one is followed (the path is a
// setting), and a bundle must hold a certificate: a device or a sparse file of 100 MB is refused unread.
TEST(PublicRootsTlsConnectors, ReadOnlyARegularBundleWithinTheSizeLimit) {
  namespace fs = std::filesystem;
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const tls_test::ScopedCaRoots roots({ca});
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovra-ca-bundles-{}", ::getpid());
  fs::create_directories(dir);
  fs::create_symlink(roots.path(), dir / "link.pem");
  std::ofstream(dir / "empty.pem") << "no certificate here\n";
  // Creates the file empty, since truncate does not create one. It then extends the file to 100 <<
  // 20 = 104857600 bytes without any data being written.
  std::ofstream{dir / "sparse.pem"};
  ASSERT_EQ(::truncate((dir / "sparse.pem").c_str(), off_t{100} << 20), 0);
  struct Case {
    std::string path;
    std::string cause;  // empty: loaded
  } cases[] = {
      {(dir / "link.pem").string(), ""},
      {(dir / "sparse.pem").string(), fmt::format("larger than {} bytes", kMaxCaBundleSize)},
      {"/dev/zero", "not a regular file"},
      {dir.string(), "not a regular file"},
      {(dir / "empty.pem").string(), "no certificate or crl found"},
  };
  for (const auto& c : cases) {
    auto connector = build_webpki_tls_connector(c.path);
    // An empty cause marks the one entry that must load, the symbolic link to a good bundle. The
    // others must fail with the path and the cause in a single line.
    if (c.cause.empty()) {
      ASSERT_TRUE(connector) << c.path << ": " << connector.error().one_line();
      continue;
    }
    ASSERT_FALSE(connector) << c.path;
    EXPECT_EQ(connector.error().one_line(), "load public CA roots from " + c.path + ": " + c.cause);
  }
  fs::remove_all(dir);
}

TEST(PublicRootsTlsConnectors, LoadTheSystemBundleByDefault) {
  const Settings previous = settings();
  replace_settings(Settings::defaults());
  auto connector = build_webpki_tls_connector(settings().ca_file);
  replace_settings(previous);
  ASSERT_TRUE(connector) << connector.error().one_line();
  X509_STORE* roots = SSL_CTX_get_cert_store((*connector)->native_handle());
  // The count includes every object in the store. A null list counts as -1 in OpenSSL, so this
  // check also fails if no list exists. It depends on the host having a system CA bundle at the
  // default path.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(roots)), 10);
}

// All five certificates contain the pinned edge key and differ in everything else. The handshake
// also asks for edge.example, a name the wrong-name certificate does not list, so the key alone
// decides.
TEST(MasqueTlsConnector, AcceptsExactlyThePinnedKeyWhateverTheCertificateSays) {
  const MasqueKeys keys;
  const TestCert other_ca = tls_test::make_self_signed(tls_test::ca_profile("Other CA"));
  const std::pair<std::string, TestCert> certs[] = {
      {"self-signed", tls_test::make_self_signed(with_key(keys.edge_key_der))},
      {"expired", tls_test::make_self_signed(with_key(keys.edge_key_der, tls_test::expired_profile()))},
      {"not yet valid", tls_test::make_self_signed(with_key(keys.edge_key_der, not_yet_valid_profile()))},
      {"wrong name", tls_test::make_self_signed(with_key(keys.edge_key_der, named({"other.example"})))},
      {"unknown authority", tls_test::make_signed_by(other_ca, with_key(keys.edge_key_der))},
  };
  const TlsConnectorPtr connector = keys.connector();
  for (const auto& [name, cert] : certs) {
    TlsServerOptions options = serving(cert, {"h2"});
    options.chain = {other_ca.cert_der};  // intermediates play no part
    TlsTestServer server(options);
    Outcome out = handshake_with(server, connector, "edge.example");
    ASSERT_TRUE(out.status) << name << ": " << out.status.error().one_line();
    EXPECT_EQ(out.alpn, "h2") << name;
  }
}

// The reverse of the previous test: the certificate has an issuer in a roots file but a key other
// than the pinned one. Being signed by an authority must not make up for a pin mismatch, and the
// server must see the handshake fail as well.
TEST(MasqueTlsConnector, RefusesAnAuthoritySignedCertificateWithAnotherKey) {
  const MasqueKeys keys;
  const TestCert ca = tls_test::make_self_signed(tls_test::ca_profile());
  const tls_test::ScopedCaRoots roots({ca});
  TlsTestServer server(serving(tls_test::make_signed_by(ca), {"h2"}));
  Outcome out = handshake_with(server, keys.connector());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "certificate verify failed");
  EXPECT_EQ(out.status.error().causes(),
            std::vector<std::string>{"MASQUE server public key mismatch against config pin"});
  auto seen = server.connection(0);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->handshake_ok);
}

// The server demands a client certificate and records it. Comparing its public key structure with
// the device key's shows that the certificate was made over the key in the credentials.
TEST(MasqueTlsConnector, PresentsAFreshCertificateOverTheDeviceKey) {
  const MasqueKeys keys;
  TlsServerOptions options = serving(tls_test::make_self_signed(with_key(keys.edge_key_der)), {"h2"});
  options.require_client_cert = true;
  TlsTestServer server(options);
  Outcome out = handshake_with(server, keys.connector());
  ASSERT_TRUE(out.status) << out.status.error().one_line();
  auto seen = server.connection(0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->handshake_ok) << seen->error;
  auto spki = extract_x509_spki(seen->client_cert_der);
  ASSERT_TRUE(spki);
  EXPECT_EQ(Bytes(spki->begin(), spki->end()), encode_p256_public_spki_der(keys.device).value());
}

// Each failing build has one bad argument and one good one, so the error is tied to its source.
// The last build passes both good values and succeeds, which rules out a fault in the shared
// inputs.
TEST(MasqueTlsConnector, BuildFailsOnCredentialsThatDoNotDecode) {
  const MasqueKeys keys;
  auto bad_private = build_masque_tls_connector("bm90IGEga2V5", keys.endpoint_pub_key);
  ASSERT_FALSE(bad_private);
  // The connector must hand on the decoder's error unchanged, so both calls with the same text
  // give equal errors.
  EXPECT_EQ(bad_private.error(), decode_warp_private_key_b64("bm90IGEga2V5").error());
  EXPECT_TRUE(bad_private.error().message().starts_with("parse private_key as SEC1 or PKCS#8 P-256: "));

  auto bad_pin = build_masque_tls_connector(keys.private_key, "-----BEGIN CERTIFICATE-----\n");
  ASSERT_FALSE(bad_pin);
  EXPECT_TRUE(bad_pin.error().message().starts_with("parse endpoint_pub_key PEM: "));

  auto built = build_masque_tls_connector(keys.private_key, keys.endpoint_pub_key);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->alpn(), std::vector<std::string>{"h2"});
}

// Calls the verifier directly, without a handshake, so malformed leaves that a TLS library would
// reject first can reach it.
TEST(PinnedSpkiVerifier, ComparesTheWholeSubjectPublicKeyInfo) {
  const MasqueKeys keys;
  const Bytes pin = encode_p256_public_spki_der(keys.edge).value();
  const PinnedSpkiVerifier verifier(pin);
  EXPECT_TRUE(verifier.verify_server_cert(tls_test::make_self_signed(with_key(keys.edge_key_der)).cert_der));
  struct Case {
    std::string name;
    Bytes leaf;
    std::string message;
  };
  // The truncated leaf starts a SEQUENCE that declares 3 content bytes, but only one follows. The
  // one before it begins with the INTEGER tag 0x02, so it fails at the outermost tag.
  const Case cases[] = {
      {"other key", tls_test::make_self_signed().cert_der, "MASQUE server public key mismatch against config pin"},
      {"not a certificate", {0x02, 0x01, 0x00}, "extract MASQUE server SPKI: X.509 cert is not a SEQUENCE"},
      {"truncated", {0x30, 0x03, 0x30}, "extract MASQUE server SPKI: truncated DER value"},
  };
  for (const auto& c : cases) {
    auto verdict = verifier.verify_server_cert(c.leaf);
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error().message(), c.message) << c.name;
    // Here the reason is the error's own message. Through a handshake the same text appears as a
    // cause under "certificate verify failed".
    EXPECT_TRUE(verdict.error().causes().empty()) << c.name;
  }
  // 3059 is the start of the DER in hex: a SEQUENCE with 0x59 = 89 content bytes, which makes the
  // usual 91-byte encoding of a P-256 public key.
  EXPECT_TRUE(verifier.debug_string().starts_with("PinnedSpkiVerifier { expected_spki_der: 3059"));
  EXPECT_NE(verifier.debug_string().find(", provider: "), std::string::npos);
}

// An async byte stream that is not a socket: only an executor and the two operations.
class BareStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit BareStream(tcp::socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() { return socket_.get_executor(); }
  // The token is forwarded unchanged and determines the return type, so with use_awaitable the
  // caller gets an awaitable. A read may deliver fewer bytes than the buffers hold, as with the
  // socket itself.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
};

// Sends random data to the server and expects the same bytes back, over the given transport.
// Running it with BareStream shows that TlsStream needs nothing from its transport beyond that
// class's interface.
template <class Stream>
void expect_echo_round_trip() {
  const TestCert cert = tls_test::make_self_signed();
  TlsTestServer server(serving(cert));
  run_async([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(server.endpoint(), asio::use_awaitable);
    TlsStream<Stream> tls(Stream(std::move(socket)), build_pinning_tls_connector());
    auto status = co_await tls.handshake("localhost");
    EXPECT_TRUE(status);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the failed
    // handshake is recorded with EXPECT and the coroutine is left by co_return.
    if (!status) co_return;
    // A TLS record holds at most 16384 bytes of data, so 100000 bytes need at least seven records
    // in each direction and cannot pass in a single read or write.
    Bytes sent = random_bytes(100000).value();
    // The size set here decides when the read ends: async_read continues until the buffer is full.
    Bytes received(sent.size());
    co_await asio::async_write(tls, asio::buffer(sent), asio::use_awaitable);
    co_await asio::async_read(tls, asio::buffer(received), asio::use_awaitable);
    EXPECT_EQ(received, sent);
  });
}

TEST(TlsStream, CarriesDataOverATcpSocket) { expect_echo_round_trip<tcp::socket>(); }
TEST(TlsStream, CarriesDataOverAnyAsyncByteStream) { expect_echo_round_trip<BareStream>(); }

TEST(TlsStream, ReportsTheServerClosingMidHandshakeAsAnIoError) {
  asio::io_context server_io;
  // Port 0 lets the system pick a free port, which the client obtains from local_endpoint. The
  // acceptor listens before the thread starts, so the client can connect even if accept has not
  // been called yet.
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread closer([&] {
    tcp::socket peer = acceptor.accept();
    std::array<char, 512> buf;
    peer.read_some(asio::buffer(buf));  // the ClientHello, then hang up
  });
  Status status;
  run_async([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    TlsStream<tcp::socket> tls(std::move(socket), build_pinning_tls_connector());
    status = co_await tls.handshake("localhost");
  });
  // Must come before the assertions: ASSERT_FALSE may return early, and destroying a thread that
  // is still joinable ends the program.
  closer.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), IoKind::unexpected_eof);
}

// The TCP connection is made as usual. The empty name is refused by the handshake call, with an
// error that says what is wrong with it.
TEST(TlsStream, RejectsAnEmptyServerName) {
  const TestCert cert = tls_test::make_self_signed();
  TlsTestServer server(serving(cert));
  Outcome out = handshake_with(server, build_pinning_tls_connector(), "");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "invalid TLS server name: empty");
}

}  // namespace
}  // namespace tovra
