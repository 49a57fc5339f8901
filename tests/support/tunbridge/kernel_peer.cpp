/*
 * Opens and drives blocking TCP sockets for tests and checks the bytes they carry. The pattern
 * depends only on seed and offset, so send_pattern and pattern_sha256 produce the same stream
 * chunk by chunk, and the digest from drain can be compared with it without storing the data.
 */
#include "tunbridge/kernel_peer.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace tovra::tunbridge {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, moving an Fd onto itself would close its descriptor.
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd tcp_listen(const netns::NetNs& ns, Ipv4 address, uint16_t port, int rcvbuf) {
  // A socket stays in the network namespace it was created in, so the descriptor can be used
  // outside ns afterwards. Failure leaves the lambda as -1 and is thrown only after run has
  // returned.
  int fd = ns.run([&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that accepted connections inherit the size and it counts when the
    // window scale is negotiated.
    if (rcvbuf > 0) ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address.value());
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(s, 128) < 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  if (fd < 0) throw std::runtime_error(fmt::format("listen on {}:{} failed", address.to_string(), port));
  return Fd(fd);
}

uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

Fd tcp_accept(int listener, std::chrono::milliseconds timeout) {
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  // A timeout and a poll error both give an invalid Fd, as does a failing accept4 below.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool send_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void set_linger_zero(int fd) {
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int unsent_bytes(int fd) {
  int n = 0;
  ::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

void fill_pattern(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  // Mixes seed and word index into 8 pattern bytes, so any position can be computed without the
  // bytes before it.
  auto word = [seed](uint64_t index) {
    uint64_t z = seed * 0x9e3779b97f4a7c15ull + index * 0xbf58476d1ce4e5b9ull + 1;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  std::size_t i = 0;
  while (i < out.size()) {
    uint64_t pos = offset + i;
    uint64_t w = word(pos / 8);
    // Only the first word can start in the middle. For offset 6 and 4 bytes, b runs over 6 and 7
    // of word 0, then 0 and 1 of word 1, so splitting a range differently gives the same bytes.
    for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && i < out.size(); ++b, ++i)
      out[i] = static_cast<uint8_t>(w >> (8 * b));
  }
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string pattern_sha256(uint64_t seed, std::size_t len) {
  Sha256 h;
  std::vector<uint8_t> chunk(1 << 16);
  for (std::size_t done = 0; done < len;) {
    // The last chunk may be short: a len of 100000 is hashed as 65536 and then 34464 bytes.
    std::size_t n = std::min(chunk.size(), len - done);
    fill_pattern(seed, done, std::span(chunk).first(n));
    h.update(std::span(chunk).first(n));
    done += n;
  }
  return h.hex();
}

// Reaching the limit also leaves error at 0, with later data unread. After an error, the count and
// digest still cover what arrived before it.
Drained drain(int fd, std::size_t limit) {
  Drained d;
  Sha256 h;
  std::vector<uint8_t> buffer(1 << 16);
  while (d.bytes < limit) {
    ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), limit - d.bytes), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      d.error = errno;
      break;
    }
    if (n == 0) break;
    h.update(std::span(buffer).first(static_cast<std::size_t>(n)));
    d.bytes += static_cast<std::size_t>(n);
  }
  d.sha256 = h.hex();
  return d;
}

bool send_pattern(int fd, uint64_t seed, std::size_t len) {
  std::vector<uint8_t> chunk(1 << 16);
  for (std::size_t done = 0; done < len;) {
    std::size_t n = std::min(chunk.size(), len - done);
    fill_pattern(seed, done, std::span(chunk).first(n));
    if (!send_all(fd, std::span(chunk).first(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace tovra::tunbridge
