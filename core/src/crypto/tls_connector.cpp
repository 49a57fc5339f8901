/*
 * Builds SSL_CTX configurations step by step and prepares single connections made from them. A
 * Builder owns the context until finish() hands it to a shared TlsConnector. Servers are judged
 * either by OpenSSL's chain check over a cached root store or by a ServerCertVerifier reached
 * through a callback, and one of the two must be chosen before finish(). A verifier's rejection
 * text travels from the callback to tls_handshake_error() in ex_data on the SSL object. The root
 * store cache is shared by the whole process under a mutex.
 */
#include "crypto/tls_connector.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/file_status.hpp"
#include "base/read_file.hpp"
#include "crypto/openssl_util.hpp"

namespace tovra {

namespace {

// ex_data slots: the verifier a configuration owns, and the rejection message of a connection.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // The slot holds a heap-allocated shared_ptr, so this drops the context's own reference. The
  // verifier thus lives as long as the SSL_CTX, even when connections outlast the TlsConnector.
  delete static_cast<std::shared_ptr<const ServerCertVerifier>*>(ptr);
}
void free_rejection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int verifier_slot() {
  // The index is allocated once, on the first call; setting and reading must use the same one, and
  // the static's initialization is thread-safe.
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_verifier);
  return slot;
}
int rejection_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, free_rejection);
  return slot;
}

void record_rejection(SSL* ssl, std::string message) {
  // SSL_set_ex_data overwrites the pointer without running the free callback, so an earlier
  // message is deleted first. On the first rejection the slot is null and the delete does nothing.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, rejection_slot()));
  SSL_set_ex_data(ssl, rejection_slot(), new std::string(std::move(message)));
}

// Takes the place of OpenSSL's chain verification: only the verifier's judgement of the leaf counts.
int verify_with_verifier(X509_STORE_CTX* store, void* arg) {
  // A raw pointer given by set_verifier(); the shared_ptr in the context's ex_data keeps its
  // target alive.
  const auto* verifier = static_cast<const ServerCertVerifier*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Status verdict;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
    // A null der makes i2d_X509 allocate the buffer. The verifier sees only a view of it, valid
    // until OPENSSL_free below.
    unsigned char* der = nullptr;
    int len = i2d_X509(leaf, &der);
    if (len > 0) {
      verdict = verifier->verify_server_cert({der, static_cast<size_t>(len)});
      OPENSSL_free(der);
    } else {
      verdict = fail("encode server certificate: {}", ossl::error_text());
    }
  } else {
    verdict = fail("server sent no certificate");
  }
  if (verdict) return 1;
  if (ssl != nullptr) record_rejection(ssl, verdict.error().message());
  // This code lets tls_handshake_error() tell a verifier's rejection from a chain error of
  // OpenSSL's own.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// A store of the certificates and CRLs of a PEM bundle, as OpenSSL's own file loading takes them.
Result<X509_STORE*> roots_from_pem(const std::string& pem) {
  // The BIO reads the string in place, so pem must outlive it.
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* roots = X509_STORE_new();
  if (bio == nullptr || roots == nullptr) {
    X509_STORE_free(roots);
    return fail(ossl::error_text());
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) {
    X509_STORE_free(roots);
    return fail(ossl::error_text());
  }
  int count = 0;
  bool added = true;
  // One entry can carry both a certificate and a CRL, so count can grow by two in a pass. The
  // first failed add ends the loop.
  for (int i = 0; added && i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      added = X509_STORE_add_cert(roots, info->x509) == 1;
      ++count;
    }
    if (added && info->crl != nullptr) {
      added = X509_STORE_add_crl(roots, info->crl) == 1;
      ++count;
    }
  }
  // The store holds its own references to what was added, so freeing the parsed entries leaves it
  // intact.
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!added || count == 0) {
    X509_STORE_free(roots);
    if (!added) return fail(ossl::error_text());
    ERR_clear_error();
    return fail("no certificate or crl found");
  }
  return roots;
}

// The public roots, read once per CA file (a changed file is read again) and then shared,
// up-referenced, by every configuration. The path is a setting, so a link to the bundle is followed.
Result<X509_STORE*> shared_public_roots(const std::string& path) {
  // The cache has a single entry: asking for bundle A, then B, then A again reads a file three
  // times.
  struct Loaded {
    std::string path;
    struct stat info {};
    X509_STORE* roots = nullptr;
  };
  static std::mutex mutex;
  static Loaded loaded;

  auto load_error = [&](Error e) {
    return fail(std::move(e).context(fmt::format("load public CA roots from {}", path)));
  };
  // A file replaced by a rename normally shows in the inode, an edit in place in the size or
  // modification time. A null store, as before the first load, never matches.
  auto same_file = [&](const struct stat& info) {
    return loaded.roots != nullptr && loaded.path == path && loaded.info.st_ino == info.st_ino &&
           loaded.info.st_dev == info.st_dev && loaded.info.st_size == info.st_size &&
           modified_ns(loaded.info) == modified_ns(info);
  };
  // Held through the load and the up-reference: concurrent callers wait for one read, and no other
  // thread can free the store before this caller has its reference.
  std::lock_guard lock(mutex);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return load_error(Error::from_errno(errno));
  if (!same_file(info)) {
    // The status of the file read, to know it again.
    FileLimits limits{.max_size = kMaxCaBundleSize};
    limits.accept = [&info](const struct stat& st) -> Status {
      info = st;
      return {};
    };
    auto pem = read_regular_file(path, limits);
    if (!pem) return load_error(std::move(pem.error()));
    if (!*pem) return load_error(Error::from_errno(ENOENT));
    auto fresh = roots_from_pem(**pem);
    if (!fresh) return load_error(std::move(fresh.error()));
    // Reached only after a successful load, so a failed one leaves the old entry in place.
    // Configurations using the old store hold their own references and are unaffected.
    X509_STORE_free(loaded.roots);
    loaded = Loaded{.path = path, .info = info, .roots = *fresh};
  }
  // This reference belongs to the caller; the cache keeps its own.
  X509_STORE_up_ref(loaded.roots);
  return loaded.roots;
}

// Sixteen bytes hold an IPv6 address, the larger of the two. "::1" counts as a literal, while
// "[::1]" with brackets does not.
bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

// The context is reference-counted: SSL objects made from it keep it alive after the connector is
// gone.
TlsConnector::~TlsConnector() { SSL_CTX_free(ctx_); }

std::string TlsConnector::debug_string() const {
  std::string alpn;
  for (const auto& p : alpn_) alpn += (alpn.empty() ? "\"" : ", \"") + p + "\"";
  return fmt::format("TlsConnector {{ versions: [TLSv1.3, TLSv1.2], verifier: {}, alpn: [{}] }}",
                     verifier_ ? verifier_->debug_string() : "WebPkiVerifier", alpn);
}

SSL* TlsConnector::new_ssl() const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) throw std::bad_alloc();
  return ssl;
}

Status TlsConnector::configure_connection(SSL* ssl, std::string_view server_name) const {
  if (server_name.empty()) return fail("invalid TLS server name: empty");
  const std::string name(server_name);
  const bool ip = is_ip_literal(name);
  // Server name indication carries host names only (RFC 6066), never address literals.
  if (!ip && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return fail("invalid TLS server name \"{}\": {}", name, ossl::error_text());
  }
  // With a verifier set, the name serves only for server name indication and is not compared with
  // the certificate.
  if (verifies_web_pki()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill its whole label: "*" still matches, "f*" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) return fail("set TLS host name check for \"{}\": {}", name, ossl::error_text());
  }
  return {};
}

Result<TlsConnector::Builder> TlsConnector::Builder::start() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(ossl::error_text());
  // The builder takes ownership before the version calls, so a failure there frees the context on
  // return.
  Builder builder(ctx);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(ossl::error_text());
  }
  return builder;
}

// The source is left with a null context, which its destructor can free harmlessly; its
// configuration steps must not be called any more.
TlsConnector::Builder::Builder(Builder&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      alpn_(std::move(other.alpn_)),
      verifier_(std::move(other.verifier_)),
      public_roots_(other.public_roots_) {}

TlsConnector::Builder& TlsConnector::Builder::operator=(Builder&& other) noexcept {
  if (this != &other) {
    SSL_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    alpn_ = std::move(other.alpn_);
    verifier_ = std::move(other.verifier_);
    public_roots_ = other.public_roots_;
  }
  return *this;
}

TlsConnector::Builder::~Builder() { SSL_CTX_free(ctx_); }

Status TlsConnector::Builder::use_public_roots(const std::string& ca_file) {
  // A load error returns here, before anything in the configuration has changed.
  X509_STORE* roots = TOVRA_TRY(shared_public_roots(ca_file));
  SSL_CTX_set_cert_store(ctx_, roots);  // takes our reference
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Removes a callback left by an earlier set_verifier(), so that OpenSSL's chain check runs. Of
  // the two ways to judge servers, the one chosen last applies.
  SSL_CTX_set_cert_verify_callback(ctx_, nullptr, nullptr);
  verifier_.reset();
  public_roots_ = true;
  return {};
}

void TlsConnector::Builder::set_verifier(std::shared_ptr<const ServerCertVerifier> verifier) {
  // SSL_VERIFY_PEER makes OpenSSL run the callback and fail the handshake on its rejection; the
  // handshake signature is checked against the leaf's key either way.
  auto* owned = new std::shared_ptr<const ServerCertVerifier>(verifier);
  delete static_cast<std::shared_ptr<const ServerCertVerifier>*>(SSL_CTX_get_ex_data(ctx_, verifier_slot()));
  SSL_CTX_set_ex_data(ctx_, verifier_slot(), owned);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // The cast is needed only because OpenSSL takes a plain void pointer; the callback turns it back
  // into a const verifier.
  SSL_CTX_set_cert_verify_callback(ctx_, verify_with_verifier, const_cast<ServerCertVerifier*>(verifier.get()));
  verifier_ = std::move(verifier);
  public_roots_ = false;
}

Status TlsConnector::Builder::use_client_identity(ByteView cert_der, ByteView pkcs8_key_der) {
  // The certificate goes in first, so that OpenSSL checks the private key against it and refuses
  // one that does not match.
  if (SSL_CTX_use_certificate_ASN1(ctx_, static_cast<int>(cert_der.size()), cert_der.data()) != 1) {
    return fail(ossl::error_text());
  }
  // d2i_AutoPrivateKey advances the pointer it is given, hence the separate variable.
  const unsigned char* p = pkcs8_key_der.data();
  ossl::Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_key_der.size())));
  if (!key || SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1) return fail(ossl::error_text());
  return {};
}

// The wire form puts a length byte before each name: {"h2", "http/1.1"} becomes 2, "h2", 8,
// "http/1.1", twelve bytes in all. A length must fit one byte and not be zero, hence the limits of
// 1 to 255.
Status TlsConnector::Builder::set_alpn(std::vector<std::string> protocols) {
  Bytes wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) return fail("invalid ALPN protocol \"{}\"", p);
    wire.push_back(static_cast<uint8_t>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  // Unlike most OpenSSL setters, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(ctx_, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
    return fail(ossl::error_text());
  }
  alpn_ = std::move(protocols);
  return {};
}

TlsConnectorPtr TlsConnector::Builder::finish() && {
  if (verifier_ == nullptr && !public_roots_) std::abort();  // a configuration must judge its servers somehow
  // Ownership of the context passes to the connector. Under public roots verifier_ is null, which
  // is what verifies_web_pki() tests.
  return TlsConnectorPtr(new TlsConnector(std::exchange(ctx_, nullptr), std::move(alpn_), std::move(verifier_)));
}

namespace {

// The steps shared by the exit-server configurations; the versions are fixed, so a failure there
// is a broken installation.
TlsConnector::Builder start_or_abort() {
  auto builder = TlsConnector::Builder::start();
  if (!builder) {
    fmt::print(stderr, "valid TLS versions: {}\n", builder.error().one_line());
    std::abort();
  }
  return std::move(*builder);
}

void set_alpn_or_abort(TlsConnector::Builder& builder, std::vector<std::string> protocols) {
  if (auto s = builder.set_alpn(std::move(protocols)); !s) {
    fmt::print(stderr, "set ALPN protocols: {}\n", s.error().one_line());
    std::abort();
  }
}

}  // namespace

TlsConnectorPtr build_pinning_tls_connector() {
  TlsConnector::Builder builder = start_or_abort();
  builder.set_verifier(std::make_shared<NoVerify>());
  set_alpn_or_abort(builder, {"h2", "http/1.1"});
  return std::move(builder).finish();
}

Result<TlsConnectorPtr> build_pinning_tls_connector_public_roots(const std::string& ca_file) {
  TlsConnector::Builder builder = start_or_abort();
  // The bundle's path comes from the caller, so a load failure is returned; only the fixed steps
  // around it abort.
  TOVRA_TRY(builder.use_public_roots(ca_file));
  set_alpn_or_abort(builder, {"h2", "http/1.1"});
  return std::move(builder).finish();
}

Result<TlsConnectorPtr> build_webpki_tls_connector(const std::string& ca_file) {
  TlsConnector::Builder builder = start_or_abort();
  TOVRA_TRY(builder.use_public_roots(ca_file));
  set_alpn_or_abort(builder, {"http/1.1"});
  return std::move(builder).finish();
}

std::optional<std::string> tls_verifier_rejection(const SSL* ssl) {
  // The message is copied, so the result stays valid after the SSL object is freed.
  if (const auto* message = static_cast<const std::string*>(SSL_get_ex_data(ssl, rejection_slot()))) return *message;
  return std::nullopt;
}

Error tls_handshake_error(const SSL* ssl, std::string reason) {
  // The verifier's own message comes first because it is more specific than the generic code
  // stored with it. Under the web PKI, an expired leaf instead gives OpenSSL's expiry text as the
  // cause and reason as the context.
  if (auto rejection = tls_verifier_rejection(ssl)) return Error(std::move(*rejection)).context(std::move(reason));
  const long result = SSL_get_verify_result(ssl);
  // Neither code adds a cause: X509_V_OK means no verification error was recorded, as when the
  // connection drops early, and the application code carries no detail without a recorded message.
  if (result != X509_V_OK && result != X509_V_ERR_APPLICATION_VERIFICATION) {
    return Error(X509_verify_cert_error_string(result)).context(std::move(reason));
  }
  return Error(std::move(reason));
}

}  // namespace tovra
