// Who holds a loopback port, read from the kernel's listening sockets: this program (also while a
// socket of its own is still open after it stopped using it), another program of this account, or
// another account, on each address that loopback connections reach.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/squatter.hpp"

namespace {

namespace facts = vurn_core::facts;
namespace fs = std::filesystem;
using vurn_test::Squatter;
using vurn_test::SquatterOptions;

// A socket connected to `address`:port, or -1.
int connect_to(const char* address, std::uint16_t port) {
  sockaddr_storage to{};
  socklen_t len = 0;
  if (std::string_view(address).find(':') != std::string_view::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST(PortHolder, ThisProgramsOwnListenerHoldsNothingForIt) {
  vurn_test::PortHold hold;
  ASSERT_TRUE(hold.held());
  const auto holders = facts::loopback_port_holders(hold.port());
  EXPECT_FALSE(holders.free());
  EXPECT_FALSE(holders.by_another_program());
  EXPECT_FALSE(holders.by_another_account());
  ASSERT_EQ(holders.listeners().size(), 1u);
  EXPECT_EQ(holders.listeners()[0].uid, ::geteuid());
  // A test bind fails on it all the same: that is no way to tell who holds a port.
  EXPECT_FALSE(facts::check_port_free("test", hold.port()));
  const int fd = connect_to("127.0.0.1", hold.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(facts::far_end_of_own_account(fd));
  ::close(fd);
}

TEST(PortHolder, APortNobodyListensOnIsFree) {
  const std::uint16_t port = vurn_test::free_port_run(1);
  ASSERT_NE(port, 0);
  const auto holders = facts::loopback_port_holders(port);
  EXPECT_TRUE(holders.free());
  EXPECT_FALSE(holders.by_another_program());
  EXPECT_FALSE(holders.by_another_account());
}

// Other programs' listeners, of this account and of another, on each loopback address; a listener
// on another 127.x address takes no connection to 127.0.0.1 and holds nothing.
TEST(PortHolder, AnotherProgramsListenerIsTold) {
  struct Case {
    const char* address;
    bool another_account;
    bool holds;
  };
  const Case cases[] = {
      {"127.0.0.1", false, true}, {"127.0.0.1", true, true}, {"::1", true, true},
      {"0.0.0.0", true, true},    {"::", false, true},       {"127.0.0.2", true, false},
  };
  vurn_test::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.another_account ? " another account" : " this account"));
    if (c.another_account && !vurn_test::can_play_another_account()) continue;
    const std::uint16_t port = vurn_test::free_port_run(1);
    ASSERT_NE(port, 0);
    Squatter squatter(port, dir.path() / ("squatter" + std::to_string(n++) + ".log"),
                      SquatterOptions{c.address, c.another_account});
    ASSERT_TRUE(squatter.listening());
    const auto holders = facts::loopback_port_holders(port);
    EXPECT_EQ(holders.free(), !c.holds);
    EXPECT_EQ(holders.by_another_program(), c.holds);
    EXPECT_EQ(holders.by_another_account(), c.holds && c.another_account);
    if (c.holds && c.another_account) EXPECT_EQ(holders.other_uid(), 65534u);
    // A connection that reached the listener is told whose it is before anything is sent.
    const bool ipv6 = std::string_view(c.address).find(':') != std::string_view::npos;
    if (c.holds) {
      const int fd = connect_to(ipv6 ? "::1" : "127.0.0.1", port);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(facts::far_end_of_own_account(fd), !c.another_account);
      ::close(fd);
    }
  }
}

// One netlink reply as the kernel writes it: the listeners at the port on addresses loopback
// reaches are read (on any address when asked), the rest are left, and a reply cut short or an
// error reads as none.
std::vector<std::uint8_t> diag_message(std::uint8_t family, const char* address, std::uint16_t port,
                                       std::uint32_t uid, std::uint64_t inode, std::uint8_t state = 10) {
  nlmsghdr head{};
  head.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_msg));
  head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(port);
  ::inet_pton(family, address, m.id.idiag_src);
  m.idiag_uid = uid;
  m.idiag_inode = static_cast<std::uint32_t>(inode);
  std::vector<std::uint8_t> out(NLMSG_ALIGN(head.nlmsg_len));
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
  return out;
}

std::vector<std::uint8_t> done_message(std::uint16_t type = NLMSG_DONE) {
  nlmsghdr head{};
  head.nlmsg_len = NLMSG_LENGTH(4);
  head.nlmsg_type = type;
  std::vector<std::uint8_t> out(NLMSG_ALIGN(head.nlmsg_len));
  std::memcpy(out.data(), &head, sizeof head);
  return out;
}

TEST(PortHolder, ReadsTheKernelsReply) {
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const auto v4 = diag_message(AF_INET, "127.0.0.1", 8200, 65534, 11);
  const auto any6 = diag_message(AF_INET6, "::", 8200, 0, 12);
  const auto mapped = diag_message(AF_INET6, "::ffff:127.0.0.1", 8200, 7, 13);
  const auto lan = diag_message(AF_INET, "192.168.1.5", 8200, 65534, 14);
  const auto other_port = diag_message(AF_INET, "127.0.0.1", 8201, 65534, 15);
  const auto loop6 = diag_message(AF_INET6, "::1", 8200, 0, 17);
  const auto not_listening = diag_message(AF_INET, "127.0.0.1", 8200, 65534, 16, 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::optional<bool> done;
    std::vector<facts::PortListener> want;
    bool any_address = false;
  };
  const std::vector<Case> cases = {
      {"listeners, then the end", join({v4, any6, mapped, done_message()}), true, {{65534, 11}, {0, 12}, {7, 13}}},
      {"::1", join({loop6}), false, {{0, 17, true}}},
      {"more to come", join({v4}), false, {{65534, 11}}},
      {"other addresses, ports and states", join({lan, other_port, not_listening}), false, {}},
      {"any address asked for",
       join({lan, other_port, not_listening, v4}),
       false,
       {{65534, 14}, {65534, 11}},
       true},
      {"an error", join({done_message(NLMSG_ERROR)}), std::nullopt, {}},
      {"cut short", std::vector<std::uint8_t>(v4.begin(), v4.begin() + 20), std::nullopt, {}},
      {"empty", {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<facts::PortListener> got;
    EXPECT_EQ(facts::read_listener_dump(c.reply, 8200, got, c.any_address), c.done);
    EXPECT_EQ(got, c.want);
  }
}

// The tests' stand-in for another program holds its port or says loudly that it doesn't: one that
// can't bind its port (another listener has it) ends without listening anywhere, and a test that
// asks whether it listens, or holds the port now, fails there saying who holds it; one that got
// its port holds it by the kernel's table.
TEST(PortHolder, TheStandInOtherProgramFailsLoudlyWhenItDoesntHoldItsPort) {
  vurn_test::TempDir dir;
  vurn_test::PortHold ours;
  ASSERT_TRUE(ours.held());
  struct Case {
    const char* name;
    std::uint16_t port;
    bool holds;
  };
  const std::uint16_t free = vurn_test::free_port_run(1);
  ASSERT_NE(free, 0);
  int n = 0;
  for (const Case c : {Case{"a port this program holds", ours.port(), false}, Case{"a free port", free, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir.path() / ("squatter" + std::to_string(n++) + ".log");
    Squatter squatter(c.port, log, SquatterOptions{.another_account = false, .tries = 20});
    ::testing::TestPartResultArray failures;
    bool listening = false, holds = false;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      listening = squatter.listening();
      holds = squatter.holds();
    }
    EXPECT_EQ(listening, c.holds);
    EXPECT_EQ(holds, c.holds);
    ASSERT_EQ(failures.size(), c.holds ? 0 : 2);
    if (!c.holds) {
      const std::string said = failures.GetTestPartResult(0).message();
      EXPECT_NE(said.find("never held port " + std::to_string(c.port)), std::string::npos) << said;
      EXPECT_NE(said.find("listening there: uid " + std::to_string(::geteuid())), std::string::npos) << said;
      EXPECT_EQ(vurn_test::slurp(log).find("listening"), std::string::npos) << "it listened somewhere else";
      EXPECT_FALSE(facts::loopback_port_holders(c.port).by_another_program());
    }
  }
}

}  // namespace
