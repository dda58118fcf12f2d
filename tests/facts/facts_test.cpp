#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/engines/gpu.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/log.hpp"
#include "tests/support/scoped_env.hpp"

namespace facts = vurn_core::facts;
namespace vlog = vurn_core::log;
using vurn_test::ScopedEnv;

TEST(Facts, EnvPort) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 8100, false},  {" 9000 ", 9000, false},      {"0", 0, false},
      {"65535", 65535, false},      {"+8080", 8080, false},       {"65536", 8100, true},
      {"-1", 8100, true},           {"+", 8100, true},            {"-", 8100, true},
      {"80a", 8100, true},          {"   ", 8100, false},         {"", 8100, false},
      {"99999999999999999999", 8100, true}, {"\xff\xfe", 8100, false},  // not UTF-8: silent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv e("TESSARYN_SERVE_PORT", c.value);
    vlog::Capture cap;
    EXPECT_EQ(facts::read_settings().serve_port, c.want);
    auto warns = cap.at(vlog::Level::Warn, "invalid port override, using default");
    ASSERT_EQ(warns.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warns[0].target, "vurn_core::facts");
      EXPECT_EQ(*warns[0].field("value"), *c.value);  // as read, untrimmed
      EXPECT_EQ(*warns[0].field("default"), "8100");
    }
    EXPECT_EQ(facts::read_settings().llm_backend_port_fixed, false);
  }
  ScopedEnv fixed("TESSARYN_LLM_BACKEND_PORT", " 8151 ");
  EXPECT_TRUE(facts::read_settings().llm_backend_port_fixed);
  EXPECT_EQ(facts::read_settings().llm_backend_port, 8151);
  ScopedEnv bad("TESSARYN_LLM_BACKEND_PORT", "x");
  EXPECT_FALSE(facts::read_settings().llm_backend_port_fixed);
}

TEST(Facts, UnsignedNumbersStayWithinTheirLimit) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> table = {
      {"0", 0, 0},        {"1", 0, std::nullopt}, {"+9", 8, std::nullopt}, {"8", 8, 8},
      {"10", 9, std::nullopt}, {"007", 7, 7},   {"65535", 65535, 65535},  {"65536", 65535, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      {"18446744073709551616", 18446744073709551615ull, std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(facts::parse_unsigned(c.text, c.max), c.value) << c.text << " max " << c.max;
}

TEST(Facts, MaxRequestBytes) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, 64ull << 20, false},
      {" ", 64ull << 20, false},
      {"0", 64ull << 20, true},
      {"1", 1048576, false},
      {" +2 ", 2ull << 20, false},
      {"17592186044415", 17592186044415ull << 20, false},
      {"17592186044416", UINT64_MAX, false},
      {"18446744073709551615", UINT64_MAX, false},
      {"18446744073709551616", 64ull << 20, true},
      {"12MB", 64ull << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv e("TESSARYN_MAX_REQUEST_MIB", c.value);
    // The text alone and as the program's start reads it with the others.
    for (const bool at_start : {false, true}) {
      vlog::Capture cap;
      EXPECT_EQ(at_start ? facts::read_settings().max_request_bytes : facts::max_request_bytes_of(c.value),
                c.want);
      auto warns = cap.at(vlog::Level::Warn, "invalid request size override, using default");
      ASSERT_EQ(warns.size(), c.warns ? 1u : 0u);
      if (c.warns) EXPECT_EQ(*warns[0].field("default"), "64");
    }
  }
}

// The request settings come from the variables of exactly these names; names that only begin or
// end alike are not taken for them.
TEST(Facts, RequestSettingsReadTogether) {
  ScopedEnv longer_name("TESSARYN_MAX_REQUEST_MIBS", "3");
  ScopedEnv shorter_name("TESSARYN_COMPACT_TOOL_OUTPU", "1");
  {
    ScopedEnv neither("TESSARYN_MAX_REQUEST_MIB", std::nullopt);
    ScopedEnv none("TESSARYN_COMPACT_TOOL_OUTPUT", std::nullopt);
    const auto s = facts::read_settings();
    EXPECT_EQ(s.max_request_bytes, 64ull << 20);
    EXPECT_FALSE(s.compact_tool_output);
  }
  ScopedEnv mib("TESSARYN_MAX_REQUEST_MIB", "5");
  ScopedEnv compact("TESSARYN_COMPACT_TOOL_OUTPUT", "yes");
  const auto s = facts::read_settings();
  EXPECT_EQ(s.max_request_bytes, 5ull << 20);
  EXPECT_TRUE(s.compact_tool_output);
}

TEST(Facts, EnvOrDefault) {
  {
    ScopedEnv e("TESSARYN_API_BASE", "https://x.test/api//");
    EXPECT_EQ(facts::read_settings().api_base, "https://x.test/api");
  }
  {
    ScopedEnv e("TESSARYN_API_BASE", "");
    EXPECT_EQ(facts::read_settings().api_base, "https://api.brennix.com/api/v1");
  }
  {
    ScopedEnv e("TESSARYN_RELEASE_BASE", std::nullopt);
    EXPECT_EQ(facts::read_settings().release_base, "https://downloads.brennix.com/releases");
  }
  {
    ScopedEnv e("TESSARYN_API_BASE", " kept ");
    EXPECT_EQ(facts::read_settings().api_base, " kept ");
  }
}

TEST(Facts, FlagsAndPins) {
  struct FlagCase {
    std::optional<std::string> value;
    bool want;
  };
  for (const FlagCase& c : {FlagCase{std::nullopt, false}, FlagCase{" TRUE ", true}, FlagCase{"1", true},
                            FlagCase{"On", true}, FlagCase{"yes", true}, FlagCase{"2", false},
                            FlagCase{"enabled", false}, FlagCase{"y", false}, FlagCase{"", false}}) {
    ScopedEnv e("TESSARYN_COMPACT_TOOL_OUTPUT", c.value);
    EXPECT_EQ(facts::read_settings().compact_tool_output, c.want) << c.value.value_or("<unset>");
  }
  struct PinCase {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  for (const PinCase& c : {PinCase{std::nullopt, std::nullopt}, PinCase{" Linux-X64-Vulkan ", "linux-x64-vulkan"},
                           PinCase{"b4600.1", "b4600.1"}, PinCase{"linux_x64", std::nullopt},
                           PinCase{"  ", std::nullopt}, PinCase{"a b", std::nullopt}}) {
    ScopedEnv e("TESSARYN_ENGINE_BUILD", c.value);
    EXPECT_EQ(facts::read_settings().engine_build, c.want) << c.value.value_or("<unset>");
  }
  {
    ScopedEnv e("TESSARYN_SERVE_HOST", " 0.0.0.0");
    EXPECT_EQ(facts::read_settings().serve_host, " 0.0.0.0");
  }
  ScopedEnv e("TESSARYN_SERVE_HOST", "");
  EXPECT_EQ(facts::read_settings().serve_host, "127.0.0.1");
}

TEST(Facts, AdvertiseAddressAndInterfaces) {
  {
    ScopedEnv e("TESSARYN_SERVE_ADVERTISE", "10.1.2.3");
    EXPECT_EQ(facts::advertise_address(facts::read_settings().serve_advertise), "10.1.2.3");
  }
  for (const char* v : {"lo", "lo0", "docker0", "br-1234", "veth9", "virbr0", "cni0", "tun0", "tap1", "vmnet8", "utun3"})
    EXPECT_TRUE(facts::is_virtual_interface(v)) << v;
  for (const char* v : {"tailscale0", "eth0", "wlan0", "l", "br", "enp3s0"})
    EXPECT_FALSE(facts::is_virtual_interface(v)) << v;
  auto ip = [](const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
  };
  EXPECT_EQ(facts::lowest_private_address({{"eth0", ip("192.168.1.20")},
                                           {"docker0", ip("10.0.0.1")},
                                           {"wlan0", ip("172.20.0.5")},
                                           {"eth1", ip("8.8.8.8")},
                                           {"tailscale0", ip("172.31.255.1")},
                                           {"eth2", ip("172.32.0.1")}}),
            "172.20.0.5");
  EXPECT_EQ(facts::lowest_private_address({{"lo", ip("127.0.0.1")}, {"eth0", ip("8.8.8.8")}}), std::nullopt);
}

TEST(Facts, CheckPortFree) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  auto busy = facts::check_port_free("llama-swap", port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "llama-swap port " + std::to_string(port) + " is already in use by another process");
  ::close(fd);
  EXPECT_TRUE(facts::check_port_free("llama-swap", port));
}

TEST(Facts, MemoryFitClass) {
  constexpr std::uint64_t GiB = 1ull << 30;
  using M = facts::ModelFit;
  const std::uint64_t S = 5ull * GiB;
  struct Case {
    const char* name;
    std::uint64_t total, budget;
    std::vector<M> models;
    int want;
  };
  const Case cases[] = {
      {"below 16 GiB", 16 * GiB - 1, 0, {}, 1},
      {"exactly 16 GiB", 16 * GiB, 0, {}, 2},
      {"exactly 32 GiB", 32 * GiB, 0, {}, 3},
      {"need equals budget", 32 * GiB, S + S * 4096 / 20480, {M{false, 0, std::nullopt, S}}, 3},
      {"need one byte over", 32 * GiB, S + S * 4096 / 20480 - 1, {M{false, 0, std::nullopt, S}}, 0},
      {"context given", 16 * GiB, S + S * 8192 / 20480, {M{false, 0, 8192u, S}}, 2},
      {"worked-out need", 16 * GiB, S + 100, {M{true, 100, 65536u, S}}, 2},
      {"sum of models", 16 * GiB, 2 * S + 200 - 1, {M{true, 100, {}, S}, M{true, 100, {}, S}}, 0},
      {"saturating", 64 * GiB, UINT64_MAX, {M{true, UINT64_MAX, {}, UINT64_MAX}, M{false, 0, {}, UINT64_MAX}}, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(facts::memory_fit_class_for(c.total, c.budget, c.models), c.want) << c.name;
  }
}

TEST(Facts, MemoryBudgetUsesTheGpuCache) {
  namespace gpu = vurn_core::engines::gpu;
  constexpr std::uint64_t GiB = 1ull << 30;
  vurn_core::runtime::ManualClock clock;
  gpu::GpuProbe probe(clock);
  EXPECT_FALSE(probe.cached_gpu_memory());
  EXPECT_EQ(probe.memory_budget_bytes(), facts::total_memory_bytes() / 3 * 2);
  probe.store_probed_gpus({});
  EXPECT_FALSE(probe.cached_gpu_memory());
  probe.store_probed_gpus({{"Vulkan0", "a", 8 * GiB, GiB / 2}});
  EXPECT_FALSE(probe.cached_gpu_memory());  // a sum of 0 is no answer
  probe.store_probed_gpus({{"CUDA0", "a", 24 * GiB, 10 * GiB}, {"CUDA1", "b", 8 * GiB, GiB / 2}, {"CUDA2", "c", 8 * GiB, 3 * GiB}});
  auto m = probe.cached_gpu_memory();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, 11 * GiB);
  EXPECT_EQ(m->second.size(), 3u);
  EXPECT_EQ(probe.memory_budget_bytes(), 11 * GiB);
}

TEST(Facts, RoutingPageUrlAndHints) {
  ScopedEnv e("TESSARYN_CONTROL_URL", "https://control.test/");
  auto settings = facts::read_settings();
  EXPECT_EQ(facts::control_routing_page_url(settings, "dev_1-A", true),
            "https://control.test/devices/dev_1-A/routing?intent=manage");
  EXPECT_EQ(facts::control_routing_page_url(settings, "dev", false),
            "https://control.test/devices/dev/routing?intent=setup");
  EXPECT_EQ(facts::control_routing_page_url(settings, "dev.1", true), std::nullopt);
  EXPECT_EQ(facts::control_routing_page_url(settings, "", true), std::nullopt);
  EXPECT_EQ(facts::control_routing_page_url(settings, "a/b", true), std::nullopt);
  {
    ScopedEnv d("TESSARYN_DEV_RUN", std::nullopt);
    EXPECT_EQ(facts::cli_command_hint(facts::read_settings(), "connect claude-code"),
              "tessaryn connect claude-code");
  }
  ScopedEnv d("TESSARYN_DEV_RUN", "");
  EXPECT_EQ(facts::cli_command_hint(facts::read_settings(), "status"), "scripts/run status");
  EXPECT_EQ(facts::platform_key(), "linux-x64");
  EXPECT_GT(facts::unix_now_secs(vurn_core::runtime::Clock::system()), 1.7e9);
}

// The person's login name, for a new device's default name: USER, else LOGNAME, else USERNAME; an
// empty one is passed over.
TEST(Facts, TheLoginNameIsTheFirstOneSet) {
  struct Case {
    std::optional<std::string> user, logname, username;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ann", "jo", "win", "ann"},
      {std::nullopt, "jo", "win", "jo"},
      {"", std::nullopt, "win", "win"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv user("USER", c.user);
    ScopedEnv logname("LOGNAME", c.logname);
    ScopedEnv username("USERNAME", c.username);
    EXPECT_EQ(facts::read_settings().login_name, c.want) << c.want.value_or("<none>");
  }
}

// Every setting is read at once, each as its own reader takes it; a value that can't be taken
// gives the default and one line saying so, and a blank or unset one gives the default quietly.
TEST(Facts, SettingsAreReadAtOnceAndSayWhatTheyCantTake) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    std::function<bool(const facts::Settings&)> holds;
    std::optional<std::string> problem;
  };
  const std::vector<Case> table = {
      {"TESSARYN_SERVE_PORT", "9000", [](const facts::Settings& s) { return s.serve_port == 9000; }, std::nullopt},
      {"TESSARYN_SERVE_PORT", "abc", [](const facts::Settings& s) { return s.serve_port == 8100; },
       "TESSARYN_SERVE_PORT=abc isn't a port (0 to 65535); 8100 is used"},
      {"TESSARYN_SERVE_PORT", "0", [](const facts::Settings& s) { return s.serve_port == 0; }, std::nullopt},
      {"TESSARYN_SERVE_PORT", "70000", [](const facts::Settings& s) { return s.serve_port == 8100; },
       "TESSARYN_SERVE_PORT=70000 isn't a port (0 to 65535); 8100 is used"},
      {"TESSARYN_SERVE_PORT", "  ", [](const facts::Settings& s) { return s.serve_port == 8100; }, std::nullopt},
      {"TESSARYN_CLAUDE_GATEWAY_PORT", "x1",
       [](const facts::Settings& s) { return s.claude_gateway_port == 8120; },
       "TESSARYN_CLAUDE_GATEWAY_PORT=x1 isn't a port (0 to 65535); 8120 is used"},
      {"TESSARYN_LLM_BACKEND_PORT", " 8151 ",
       [](const facts::Settings& s) { return s.llm_backend_port == 8151 && s.llm_backend_port_fixed; },
       std::nullopt},
      {"TESSARYN_LLM_BACKEND_PORT", "-5",
       [](const facts::Settings& s) { return s.llm_backend_port == 8150 && !s.llm_backend_port_fixed; },
       "TESSARYN_LLM_BACKEND_PORT=-5 isn't a port (0 to 65535); 8150 is used"},
      {"TESSARYN_STT_BACKEND_PORT", "8004", [](const facts::Settings& s) { return s.stt_backend_port == 8004; },
       std::nullopt},
      {"TESSARYN_LLAMA_SERVER_MAX_PORT", " 8203 ",
       [](const facts::Settings& s) { return s.llama_server_max_port == 8203; }, std::nullopt},
      {"TESSARYN_LLAMA_SERVER_MAX_PORT", "8200",
       [](const facts::Settings& s) { return s.llama_server_max_port == 8200; }, std::nullopt},
      {"TESSARYN_LLAMA_SERVER_MAX_PORT", "8199", [](const facts::Settings& s) { return !s.llama_server_max_port; },
       "TESSARYN_LLAMA_SERVER_MAX_PORT=8199 is below TESSARYN_LLAMA_SERVER_BASE_PORT 8200; model servers take "
       "ports from 8200 up as when it is unset"},
      {"TESSARYN_LLAMA_SERVER_MAX_PORT", "top", [](const facts::Settings& s) { return !s.llama_server_max_port; },
       "TESSARYN_LLAMA_SERVER_MAX_PORT=top isn't a port (0 to 65535); model servers take ports from 8200 up as "
       "when it is unset"},
      {"TESSARYN_LLAMA_SERVER_MAX_PORT", std::nullopt,
       [](const facts::Settings& s) { return !s.llama_server_max_port; }, std::nullopt},
      {"TESSARYN_MAX_REQUEST_MIB", "0",
       [](const facts::Settings& s) { return s.max_request_bytes == 64ull << 20; },
       "TESSARYN_MAX_REQUEST_MIB=0 isn't a size in MiB (1 or more); 64 is used"},
      {"TESSARYN_MAX_REQUEST_MIB", "2", [](const facts::Settings& s) { return s.max_request_bytes == 2ull << 20; },
       std::nullopt},
      {"TESSARYN_SERVE_HOST", "0.0.0.0", [](const facts::Settings& s) { return s.serve_host == "0.0.0.0"; },
       std::nullopt},
      {"TESSARYN_API_BASE", "http://api.test/v1/",
       [](const facts::Settings& s) { return s.api_base == "http://api.test/v1"; }, std::nullopt},
      {"TESSARYN_ENGINE_BUILD", "CUDA", [](const facts::Settings& s) { return s.engine_build == "cuda"; },
       std::nullopt},
      {"TESSARYN_THEME", "light", [](const facts::Settings& s) { return s.theme == "light"; }, std::nullopt},
      {"TESSARYN_THEME", "system", [](const facts::Settings& s) { return !s.theme; }, std::nullopt},
      {"TESSARYN_THEME", "blue", [](const facts::Settings& s) { return !s.theme; },
       "TESSARYN_THEME=blue isn't a theme (dark, light or system); the saved one is used"},
      {"TESSARYN_PEER_ROUTE", "10.0.0.3:8100",
       [](const facts::Settings& s) { return s.peer_route == "10.0.0.3:8100"; }, std::nullopt},
      {"TESSARYN_SERVE_ADVERTISE", "10.1.2.3",
       [](const facts::Settings& s) { return s.serve_advertise == "10.1.2.3"; }, std::nullopt},
      {"TESSARYN_SERVE_ADVERTISE", "", [](const facts::Settings& s) { return !s.serve_advertise; }, std::nullopt},
      {"TESSARYN_RELEASE_BASE", "http://127.0.0.1:9/r//",
       [](const facts::Settings& s) { return s.release_base == "http://127.0.0.1:9/r"; }, std::nullopt},
      {"TESSARYN_VERSION_CHECK_URL", "https://v.test/latest",
       [](const facts::Settings& s) { return s.version_check_url == "https://v.test/latest"; }, std::nullopt},
      {"TESSARYN_VERSION_CHECK_URL", "", [](const facts::Settings& s) { return !s.version_check_url; },
       std::nullopt},
      {"TESSARYN_VERSION_CHECK_URL", "https://v.test/latest//",
       [](const facts::Settings& s) { return s.version_check_url == "https://v.test/latest"; }, std::nullopt},
      {"TESSARYN_VERSION_CHECK_URL", "/", [](const facts::Settings& s) { return !s.version_check_url; },
       std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>"));
    ScopedEnv e(c.variable, c.value);
    vlog::Capture cap;
    const auto s = facts::read_settings();
    EXPECT_TRUE(c.holds(s));
    if (c.problem) {
      ASSERT_EQ(s.problems.size(), 1u);
      EXPECT_EQ(s.problems[0], *c.problem);
    } else {
      EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    }
  }
}
