#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>

#include "core/engines/llm/backend.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace backend = vurn_core::engines::llm::backend;
using backend::ModelPorts;
using vurn_core::log::Capture;
using vurn_core::log::Level;

namespace {

using Hold = vurn_test::PortHold;

// A base port with the next `n` ports free at the moment. Taken outside the ephemeral range: in
// it, the TIME-WAIT ports that other programs' connections leave behind come and go under the
// test (they are rightly not free, as no engine could bind them).
std::uint16_t free_run(int n) {
  const std::uint16_t base = vurn_test::free_port_run(static_cast<std::uint16_t>(n));
  if (base == 0) ADD_FAILURE() << "no run of free ports";
  return base;
}

class Ports : public ::testing::Test {};

}  // namespace

TEST_F(Ports, NewModelsTakeFreePortsAtRandomWithinTheRange) {
  const std::uint16_t b = free_run(6);
  const auto p = [&](int i) { return static_cast<std::uint16_t>(b + i); };
  const backend::PortRange range{b, p(5)};
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    ModelPorts previous;
    std::vector<std::uint16_t> avoid;
    ModelPorts kept;  // the ports that must stay as they were
  };
  const Case cases[] = {
      {"fresh", {"a", "b", "c"}, {}, {}, {}},
      {"reload keeps ports",
       {"a", "c", "d"},
       {{"a", p(0)}, {"b", p(1)}, {"c", p(2)}},
       {},
       {{"a", p(0)}, {"c", p(2)}}},
      {"ports to avoid", {"a", "b", "c", "d"}, {}, {p(0), p(2)}, {}},
      {"kept ports are not tested again", {"a"}, {{"a", 1}}, {}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = backend::assign_model_ports(c.aliases, c.previous, range, c.avoid);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.aliases.size());
    std::set<std::uint16_t> distinct;
    for (const auto& [alias, port] : *got) {
      distinct.insert(port);
      if (auto k = c.kept.find(alias); k != c.kept.end()) {
        EXPECT_EQ(port, k->second);
        continue;
      }
      EXPECT_GE(port, range.first);
      EXPECT_LE(port, range.last);
      EXPECT_EQ(std::count(c.avoid.begin(), c.avoid.end(), port), 0) << port;
    }
    EXPECT_EQ(distinct.size(), got->size()) << "no two models share a port";
  }
  {
    // The last free port of the range is found when every other one is held.
    std::vector<std::unique_ptr<Hold>> held;
    for (int i = 0; i < 5; ++i) {
      held.push_back(std::make_unique<Hold>(p(i)));
      ASSERT_TRUE(held.back()->held());
    }
    auto last = backend::assign_model_ports({"a"}, {}, range, {});
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(last->at("a"), p(5)) << "ports another program holds are skipped";
  }
  // Not in order from the base: a model's first port differs from call to call.
  const auto wide = backend::model_port_range(b);
  std::set<std::uint16_t> firsts;
  for (int i = 0; i < 8; ++i) firsts.insert(backend::assign_model_ports({"a"}, {}, wide, {})->at("a"));
  EXPECT_GT(firsts.size(), 1u) << "eight starts gave the same port";
}

TEST_F(Ports, TheRangeStopsBeforeTheSystemsOutgoingPorts) {
  std::uint32_t low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const auto below = backend::model_port_range(static_cast<std::uint16_t>(low - 10));
  EXPECT_EQ(below.first, low - 10);
  EXPECT_EQ(below.last, low - 1);
  const auto top = backend::model_port_range(65000);
  EXPECT_EQ(top.last, 65535);
  const auto base = backend::model_port_range(8200);
  EXPECT_EQ(base.last, std::min<std::uint32_t>(8200 + backend::kModelPortSpan - 1, low - 1));
}

TEST_F(Ports, CountingNeverWraps) {
  {
    Hold top(65535);
    if (!top.held()) GTEST_SKIP() << "port 65535 is in use here";
    auto r = backend::assign_model_ports({"m"}, {}, backend::model_port_range(65535), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        "no free port for model m: port 65535, the only one of its range, is held; set "
        "TESSARYN_LLAMA_SERVER_BASE_PORT and TESSARYN_LLAMA_SERVER_MAX_PORT to a range of ports that are free");
  }
  auto two = backend::assign_model_ports({"m", "n"}, {}, backend::model_port_range(65535), {});
  ASSERT_FALSE(two) << "the last port went to m: none is left for n";
  EXPECT_EQ(
      two.error().text(),
      "no free port for model n: port 65535, the only one of its range, is held; set "
      "TESSARYN_LLAMA_SERVER_BASE_PORT and TESSARYN_LLAMA_SERVER_MAX_PORT to a range of ports that are free");
}

// The highest model port ends the range where it is set (at or above the base), and a range whose
// every port is held says which ports, and that another account holds them when the socket table
// says so.
TEST_F(Ports, TheHighestPortEndsTheRangeAndAHeldRangeIsNamed) {
  const std::uint16_t b = free_run(4);
  const auto p = [&](int i) { return static_cast<std::uint16_t>(b + i); };
  const auto set = backend::model_port_range(b, p(2));
  EXPECT_EQ(set.first, b);
  EXPECT_EQ(set.last, p(2));
  const auto below = backend::model_port_range(b, static_cast<std::uint16_t>(b - 1));
  EXPECT_EQ(below.last, backend::model_port_range(b).last) << "a highest port below the base is as none";
  for (int i = 0; i < 16; ++i) {
    auto got = backend::assign_model_ports({"a", "b"}, {}, set, {});
    ASSERT_TRUE(got) << got.error().text();
    for (const auto& [alias, port] : *got) {
      EXPECT_GE(port, b);
      EXPECT_LE(port, p(2));
    }
  }
  const std::string range = "every port from " + std::to_string(b) + " to " + std::to_string(p(2));
  const std::string advice =
      "; set TESSARYN_LLAMA_SERVER_BASE_PORT and TESSARYN_LLAMA_SERVER_MAX_PORT to a range of ports that are free";
  {
    // One port held by this program, one by a model of the agent's own, one avoided.
    Hold held(p(1));
    ASSERT_TRUE(held.held());
    auto r = backend::assign_model_ports({"a", "tiny"}, {{"a", b}}, set, {p(2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no free port for model tiny: " + range + " is held" + advice);
  }
  if (!vurn_test::can_play_another_account()) return;
  const vurn_test::TempDir dir;
  vurn_test::OtherAccountBinder other({"127.0.0.1:" + std::to_string(p(1)), "127.0.0.1:" + std::to_string(p(2))},
                                      dir.path() / "other.log",
                                      vurn_test::OtherAccountBinder::Mode::until_dropped);
  ASSERT_TRUE(vurn_test::eventually([&] {
    const std::string got = other.got();
    return got.find("bound 127.0.0.1 " + std::to_string(p(1))) != std::string::npos &&
           got.find("bound 127.0.0.1 " + std::to_string(p(2))) != std::string::npos;
  })) << other.said();
  auto r = backend::assign_model_ports({"a", "tiny"}, {{"a", b}}, set, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "no free port for model tiny: " + range + " is held by another account's programs" + advice);
}

TEST_F(Ports, BackendPort) {
  Hold held;
  const std::string port = std::to_string(held.port());
  {
    backend::BackendPort fixed({.backend_port = held.port(), .backend_port_fixed = true});
    EXPECT_EQ(fixed.current_backend_port(), held.port()) << "before any choice: the configured port";
    auto r = backend::choose_backend_port(fixed);
    ASSERT_FALSE(r);
    const std::string text =
        "another program is using port " + port + ", which TESSARYN_LLM_BACKEND_PORT sets for Vurn's model engine";
    EXPECT_EQ(r.error().text(), text);
    EXPECT_EQ(fixed.read_backend_port_note(), text);
  }
  {
    backend::BackendPort free({.backend_port = free_run(1), .backend_port_fixed = true});
    free.set_backend_port_note(std::string("another program is using port 1"));
    auto r = backend::choose_backend_port(free);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, free.settings().backend_port);
    EXPECT_EQ(free.current_backend_port(), *r);
    EXPECT_EQ(free.read_backend_port_note(), std::nullopt) << "a free port clears the note";
  }
  {
    // Not fixed (the setting unset, or not a port): a taken default moves to another port. The
    // taken port is one this test holds rather than 8150 itself: another test's engine may take
    // 8150 and let it go again while this one runs.
    Hold taken;
    ASSERT_TRUE(taken.held());
    backend::BackendPort unfixed({.backend_port = taken.port(), .backend_port_fixed = false});
    unfixed.set_backend_port_note(std::string("old"));
    Capture capture;
    auto r = backend::choose_backend_port(unfixed);
    ASSERT_TRUE(r);
    EXPECT_NE(*r, taken.port());
    EXPECT_EQ(unfixed.current_backend_port(), *r);
    EXPECT_EQ(unfixed.read_backend_port_note(), std::nullopt);
    auto warns = capture.at(Level::Warn, "another program is using the model engine's port; Vurn's runs on another");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("port"), std::to_string(taken.port()));
    EXPECT_EQ(*warns[0].field("using"), std::to_string(*r));
  }
}

TEST_F(Ports, DefaultsAvoidTheBackendPorts) {
  const std::uint16_t b = free_run(3);
  backend::BackendPort configured({.backend_port = b, .model_base_port = b});
  for (int i = 0; i < 16; ++i) {
    auto r = backend::assign_model_ports(configured, {"a"}, {});
    ASSERT_TRUE(r);
    EXPECT_NE(r->at("a"), b) << "a base equal to the backend port skips it";
  }
}
