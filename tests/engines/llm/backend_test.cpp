#include <gtest/gtest.h>

#include "core/engines/llm/backend.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/port_hold.hpp"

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

class Ports : public ::testing::Test {
 protected:
  backend::BackendPort endpoint;
};

}  // namespace

TEST_F(Ports, ModelPortsCountUpFromTheBase) {
  const std::uint16_t b = free_run(6);
  const auto p = [&](int i) { return static_cast<std::uint16_t>(b + i); };
  struct Case {
    const char* name;
    std::vector<std::string> aliases;
    ModelPorts previous;
    std::vector<std::uint16_t> avoid;
    ModelPorts want;
  };
  const Case cases[] = {
      {"fresh", {"a", "b", "c"}, {}, {}, {{"a", p(0)}, {"b", p(1)}, {"c", p(2)}}},
      {"reload keeps ports, refills the gap", {"a", "c", "d"}, {{"a", p(0)}, {"b", p(1)}, {"c", p(2)}}, {},
       {{"a", p(0)}, {"c", p(2)}, {"d", p(1)}}},
      {"ports to avoid", {"a", "b"}, {}, {p(0), p(2)}, {{"a", p(1)}, {"b", p(3)}}},
      {"kept ports are not tested again", {"a"}, {{"a", 1}}, {}, {{"a", 1}}},
  };
  for (const auto& c : cases) {
    auto got = backend::assign_model_ports(c.aliases, c.previous, b, c.avoid);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  Hold taken(p(0));
  ASSERT_TRUE(taken.held());
  auto skipped = backend::assign_model_ports({"a"}, {}, b, {});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->at("a"), p(1)) << "a port another program holds is skipped";
}

TEST_F(Ports, CountingNeverWraps) {
  {
    Hold top(65535);
    if (!top.held()) GTEST_SKIP() << "port 65535 is in use here";
    auto r = backend::assign_model_ports({"m"}, {}, 65535, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no free port for model m counting up from TESSARYN_LLAMA_SERVER_BASE_PORT 65535");
  }
  auto two = backend::assign_model_ports({"m", "n"}, {}, 65535, {});
  ASSERT_FALSE(two) << "the last port went to m: none is left for n";
  EXPECT_EQ(two.error().text(), "no free port for model n counting up from TESSARYN_LLAMA_SERVER_BASE_PORT 65535");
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
    // Not fixed (the setting unset, or not a port): a taken 8150 moves to another port.
    Hold default_port(8150);
    endpoint.set_backend_port_note(std::string("old"));
    Capture capture;
    auto r = backend::choose_backend_port(endpoint);
    ASSERT_TRUE(r);
    EXPECT_NE(*r, 8150);
    EXPECT_EQ(endpoint.current_backend_port(), *r);
    EXPECT_EQ(endpoint.read_backend_port_note(), std::nullopt);
    auto warns = capture.at(Level::Warn, "another program is using the model engine's port; Vurn's runs on another");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("port"), "8150");
    EXPECT_EQ(*warns[0].field("using"), std::to_string(*r));
  }
}

TEST_F(Ports, DefaultsAvoidTheBackendPorts) {
  const std::uint16_t b = free_run(3);
  backend::BackendPort configured({.backend_port = b, .model_base_port = b});
  auto r = backend::assign_model_ports(configured, {"a"}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a"), b + 1) << "a base equal to the backend port skips it";
}
