// A plain TCP peer for the lab's tests and benchmarks, on one address:
//   echo   (default port 7):  sends back everything it receives; closes after the client's FIN.
//   sink   (default port 9):  reads until the client's FIN, then answers the byte count as "N\n".
//   source (default port 19): reads one line "N\n", sends N bytes where byte i is i % 251, then closes.
//   upload (default port 5009): reads one line "N\n", then N bytes, answers "N\n" (a sink that needs no FIN).
// Usage: tcp_peer ADDRESS [--echo PORT] [--sink PORT] [--source PORT] [--upload PORT]   (port 0: off)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void echo(int fd) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !write_all(fd, buf.data(), static_cast<size_t>(n))) return;
  }
}

void sink(int fd) {
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) total += static_cast<uint64_t>(n);
  if (n < 0) return;
  const std::string answer = std::to_string(total) + "\n";
  write_all(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

// The count announced on the first line "N\n"; nullopt when the line is not a number.
std::optional<uint64_t> read_count(int fd) {
  std::string line;
  char c;
  while (line.size() < 32 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(line.c_str(), &end, 10);
  if (line.empty() || *end != '\0') return std::nullopt;
  return n;
}

void upload(int fd) {
  const auto want = read_count(fd);
  if (!want) return;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  while (total < *want) {
    const ssize_t n = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), *want - total)), 0);
    if (n <= 0) return;
    total += static_cast<uint64_t>(n);
  }
  const std::string answer = std::to_string(total) + "\n";
  write_all(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
}

void source(int fd) {
  const auto count = read_count(fd);
  if (!count) return;
  const uint64_t want = *count;
  // 251 is prime, so the pattern never lines up with buffer or segment sizes.
  std::vector<uint8_t> block(251 * 256);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i % 251);
  for (uint64_t sent = 0; sent < want;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), want - sent));
    if (!write_all(fd, block.data(), n)) return;
    sent += n;
  }
}

int listen_on(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
    std::fprintf(stderr, "tcp_peer: bad address %s\n", address);
    std::exit(2);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "tcp_peer: listen on %s:%u: %s\n", address, port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

void serve(int listener, void (*service)(int)) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("tcp_peer: accept");
      std::exit(1);
    }
    std::thread([fd, service] {
      service(fd);
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::fprintf(stderr, "usage: tcp_peer ADDRESS [--echo PORT] [--sink PORT] [--source PORT] [--upload PORT]\n");
    return 2;
  }
  struct Service {
    std::string_view flag;
    void (*run)(int);
    unsigned long port;
  } services[] = {{"--echo", echo, 7}, {"--sink", sink, 9}, {"--source", source, 19}, {"--upload", upload, 5009}};
  for (int i = 2; i < argc; i += 2) {
    bool known = false;
    for (auto& s : services) {
      if (s.flag == argv[i]) {
        s.port = std::strtoul(argv[i + 1], nullptr, 10);
        known = s.port <= 65535;
      }
    }
    if (!known) {
      std::fprintf(stderr, "tcp_peer: bad option %s %s\n", argv[i], argv[i + 1]);
      return 2;
    }
  }
  std::vector<std::thread> threads;
  for (const auto& s : services) {
    if (s.port == 0) continue;
    const int listener = listen_on(argv[1], static_cast<uint16_t>(s.port));
    threads.emplace_back(serve, listener, s.run);
  }
  for (auto& t : threads) t.join();
}
