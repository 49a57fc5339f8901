// The namespace helper itself: isolation, cleanup and traffic across a veth pair.
#include "netns/netns.hpp"
#include "root/needs_root.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace tovra::netns {
namespace {

// A network namespace is told apart by the inode of its ns file. The path goes through thread-self
// because each thread has its own network namespace, so a switch made by one worker is seen only
// there.
ino_t current_netns_inode() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/thread-self/ns/net", &st), 0);
  return st.st_ino;
}

bool namespace_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetNs, DestructionRemovesTheNamespace) {
  TOVRA_NEEDS_ROOT("network namespaces");
  // Declared outside the block so that the name outlives the object and can still be looked up
  // after its destructor ran.
  std::string name;
  {
    auto ns = NetNs::create("gone");
    ASSERT_TRUE(ns) << ns.error().one_line();
    name = ns->name();
    EXPECT_TRUE(name.starts_with("tovra-gone-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(namespace_exists(name));
  }
  EXPECT_FALSE(namespace_exists(name));
}

TEST(NetNs, RunAndEnterUseTheNamespaceAndComeBack) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = NetNs::create("enter");
  ASSERT_TRUE(ns) << ns.error().one_line();
  ASSERT_TRUE(ns->add_dummy("tvdummy0")) << "dummy";
  const ino_t home = current_netns_inode();

  // if_nametoindex searches the calling thread's namespace and returns 0 for an unknown name, so a
  // non-zero index proves that the lambda ran inside.
  EXPECT_NE(ns->run([] { return ::if_nametoindex("tvdummy0"); }), 0u);
  EXPECT_NE(ns->run(current_netns_inode), home);
  EXPECT_EQ(::if_nametoindex("tvdummy0"), 0u);  // never visible outside
  {
    // The returned object holds the thread in the namespace. Its destruction at the end of the
    // block brings the thread back, which the check after the block relies on.
    auto inside = ns->enter();
    EXPECT_NE(current_netns_inode(), home);
    EXPECT_NE(::if_nametoindex("tvdummy0"), 0u);
  }
  EXPECT_EQ(current_netns_inode(), home);
  std::atomic<ino_t> spawned{0};
  {
    std::jthread worker = ns->spawn([&](std::stop_token stop) {
      // The store comes before the first look at the stop token, so the inode is recorded even
      // when the jthread's destructor asks for the stop at once.
      spawned = current_netns_inode();
      while (!stop.stop_requested()) std::this_thread::yield();
    });
  }  // stops and joins
  EXPECT_EQ(spawned.load(), ns->run(current_netns_inode));
  auto index = ns->if_index("tvdummy0");
  ASSERT_TRUE(index);
  EXPECT_NE(*index, 0u);
  EXPECT_FALSE(ns->if_index("nosuchdev0"));
}

TEST(NetNs, LinkedPairCarriesTcpOverTheVeth) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto pair = LinkedPair::create("pair");
  ASSERT_TRUE(pair) << pair.error().one_line();
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(4433);
  ::inet_pton(AF_INET, "198.18.0.2", &server.sin_addr);

  // A socket stays in the namespace it was created in, so only its creation has to happen inside
  // run. The descriptor then works from the test's own thread.
  int listener = pair->b.run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 || ::listen(fd, 4) != 0) return -1;
    return fd;
  });
  ASSERT_GE(listener, 0);
  // Taken before the connect, so that the handshake counts towards the difference.
  auto before = pair->a.link_stats("veth0");
  ASSERT_TRUE(before) << before.error().one_line();

  int client = pair->a.run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return -1;
    return fd;
  });
  ASSERT_GE(client, 0);
  // One thread can play both sides because the kernel completes the handshake from the listen
  // queue, without an accept already waiting.
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // sockets work from any thread
  ASSERT_GE(accepted, 0);
  ASSERT_EQ(::write(client, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(accepted, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  auto after = pair->a.link_stats("veth0");
  ASSERT_TRUE(after);
  // A lower bound: with 5 packets before, 7 or more pass, so extra traffic such as ARP does no
  // harm.
  EXPECT_GE(after->tx_packets, before->tx_packets + 2);  // SYN, ACK, data
  for (int fd : {client, accepted, listener}) ::close(fd);
}

TEST(NetNs, LeftoversOfDeadProcessesAreRemoved) {
  TOVRA_NEEDS_ROOT("network namespaces");
  // The child leaves through _exit so that it runs none of the test program's exit handlers. It
  // must also be reaped, since a zombie still holds its pid.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // Both names follow the pattern that create uses, with the owner's pid before the last number:
  // child 4321 gives tovra-left-4321-0. Only the pid decides which one is removed.
  std::string dead = "tovra-left-" + std::to_string(child) + "-0";
  std::string alive = "tovra-left-" + std::to_string(::getpid()) + "-99";
  ASSERT_TRUE(ip({"netns", "add", dead}));
  ASSERT_TRUE(ip({"netns", "add", alive}));

  remove_leftover_namespaces();
  EXPECT_FALSE(namespace_exists(dead));
  EXPECT_TRUE(namespace_exists(alive));
  (void)ip({"netns", "delete", dead});
  (void)ip({"netns", "delete", alive});
}

TEST(NetNs, FailingCommandReportsIpsError) {
  TOVRA_NEEDS_ROOT("network namespaces");
  auto ns = NetNs::create("err");
  ASSERT_TRUE(ns);
  // A fresh namespace has no such device, so ip itself fails and its error must come back with the
  // command that was run.
  auto r = ns->add_address("nosuchdev0", "198.18.0.1/24");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ip -n " + ns->name() + " addr add")) << r.error().one_line();
  EXPECT_NE(r.error().one_line().find("nosuchdev0"), std::string::npos) << r.error().one_line();
}

}  // namespace
}  // namespace tovra::netns
