#include "core/telemetry/device.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fstream>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vurn_core::telemetry::device;
using namespace std::chrono_literals;

class DeviceTest : public ::testing::Test {
 protected:
  void write(const fs::path& rel, const std::string& text) { vurn_test::put(root_ / rel, text); }
  vurn_test::TempDir tmp_;
  const fs::path& root_ = tmp_.path();
};

TEST_F(DeviceTest, PowerSourceFromPowerSupplyClass) {
  struct Supply {
    std::string name, type, status;
  };
  struct Case {
    std::vector<Supply> supplies;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {{}, "mains"},
      {{{"AC", "Mains", ""}}, "mains"},
      {{{"AC", "Mains", ""}, {"BAT0", "Battery", "Discharging\n"}}, "battery"},
      {{{"BAT0", "Battery", "Charging\n"}}, "mains"},
      {{{"BAT0", "Battery", "Full\n"}}, "mains"},
      {{{"BAT0", "Battery", "Not charging\n"}}, "mains"},
      {{{"BAT0", "Battery", "Empty\n"}}, "battery"},
      {{{"BAT0", "Battery", "Unknown\n"}}, std::nullopt},
      {{{"BAT1", "Battery", "Charging\n"}, {"BAT0", "Battery", "Discharging\n"}}, "battery"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::remove_all(root_ / "sys");
    fs::create_directories(root_ / "sys/class/power_supply");
    for (const auto& s : cases[i].supplies) {
      write("sys/class/power_supply/" + s.name + "/type", s.type + "\n");
      if (!s.status.empty()) write("sys/class/power_supply/" + s.name + "/status", s.status);
    }
    EXPECT_EQ(power_source(root_), cases[i].want) << i;
  }
  fs::remove_all(root_ / "sys");
  EXPECT_EQ(power_source(root_), std::nullopt);
}

constexpr std::string_view kMountinfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:22 / /sys rw shared:7 master:1 - sysfs sysfs rw\n"
    "30 22 8:3 / /home rw,relatime shared:2 - ext4 /dev/sda3 rw\n"
    "31 30 0:40 / /home/a\\040b rw - nfs4 srv:/x rw\n"
    "32 22 0:41 / /homework rw - xfs /dev/sdb1 rw\n"
    "garbage line\n"
    "33 22 0:42 / /mnt/nodash rw shared:3\n";

TEST(Mountinfo, DisksInOrderWithoutPseudoFileSystems) {
  const std::vector<Mount> want = {
      {"/", "ext4"}, {"/home", "ext4"}, {"/home/a b", "nfs4"}, {"/homework", "xfs"}};
  EXPECT_EQ(parse_mountinfo(kMountinfo), want);
  EXPECT_TRUE(parse_mountinfo("").empty());
}

TEST(Mountinfo, ChoiceByLeadingComponents) {
  const auto mounts = parse_mountinfo(kMountinfo);
  struct Case {
    fs::path target;
    std::optional<fs::path> fallback;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"/home/u/.local/share/tessaryn", std::nullopt, 1},
      {"/homework/data", std::nullopt, 3},  // not /home: compared by component
      {"/home/a b/data", std::nullopt, 2},
      {"/var/lib", std::nullopt, 0},
      {"relative/dir", fs::path("/home/u"), 1},
      {"relative/dir", std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_mount(mounts, c.target, c.fallback), c.want) << c.target;
  EXPECT_EQ(choose_mount({}, "/", std::nullopt), std::nullopt);
  // Equally long mount points: the later one (a mount over another at the same place).
  EXPECT_EQ(choose_mount({{"/home", "ext4"}, {"/home", "btrfs"}}, "/home/u", std::nullopt), 1u);
}

TEST_F(DeviceTest, StorageStatsOnlyTheChosenMountAndCachesForAMinute) {
  write("mountinfo", std::string(kMountinfo));
  vurn_core::runtime::ManualClock clock;
  std::vector<fs::path> asked;
  StorageReader reader(clock, root_ / "mountinfo", "/home/u/not-there-yet/tessaryn", [&](const fs::path& p) {
    asked.push_back(p);
    return std::optional<std::uint64_t>(asked.size() * 1000);
  });
  EXPECT_EQ(reader.available_bytes(), 1000u);
  clock.advance(10s);
  EXPECT_EQ(reader.available_bytes(), 1000u);
  clock.advance(51s);
  EXPECT_EQ(reader.available_bytes(), 2000u);
  EXPECT_EQ(asked, (std::vector<fs::path>{"/home", "/home"}));

  StorageReader none(clock, root_ / "missing", "/home/u", [&](const fs::path& p) {
    asked.push_back(p);
    return std::optional<std::uint64_t>(1);
  });
  EXPECT_EQ(none.available_bytes(), std::nullopt);
  EXPECT_EQ(asked.size(), 2u);
}

TEST(Storage, RealMountOfTheWorkingFolderHasFreeSpace) {
  vurn_core::runtime::ManualClock clock;
  StorageReader reader(clock, "/proc/self/mountinfo", fs::current_path());
  EXPECT_TRUE(reader.available_bytes().has_value());
}

}  // namespace

namespace {

class SamplerTest : public DeviceTest {
 protected:
  void meminfo(std::uint64_t total_kib, std::uint64_t avail_kib) {
    write("proc/meminfo", "MemTotal:       " + std::to_string(total_kib) + " kB\nMemFree:          1 kB\nMemAvailable:   " +
                              std::to_string(avail_kib) + " kB\n");
  }
  void cpu(std::uint64_t user, std::uint64_t idle) {
    write("proc/stat", "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  }
  void sensor(const std::string& mon, const std::string& name, const std::string& label, const std::string& milli) {
    write("sys/class/hwmon/" + mon + "/name", name + "\n");
    write("sys/class/hwmon/" + mon + "/temp1_input", milli + "\n");
    if (!label.empty()) write("sys/class/hwmon/" + mon + "/temp1_label", label + "\n");
  }
  SamplerSources sources(std::optional<std::uint64_t> storage) {
    SamplerSources s;
    s.root = root_;
    s.storage = [storage] { return storage; };
    return s;
  }
  vurn_core::runtime::ManualClock clock_;
};

TEST_F(SamplerTest, FiguresFromFixtures) {
  constexpr std::uint64_t GiBk = 1048576;  // kB in a GiB
  cpu(100, 900);
  meminfo(16 * GiBk, 4 * GiBk);
  sensor("hwmon0", "coretemp", "Package id 0", "55000");
  sensor("hwmon1", "nvme", "Composite", "70000");
  sensor("hwmon2", "spd5118", "", "80000");
  write("sys/class/power_supply/BAT0/type", "Battery\n");
  write("sys/class/power_supply/BAT0/status", "Discharging\n");
  write("sys/class/power_supply/BAT0/capacity", "42\n");
  auto src = sources(1536ull * 1048576 + 10ull * 1048576);
  src.gpu = [] { return 37.5f; };
  DeviceSampler sampler(clock_, src);
  cpu(400, 1600);  // 300 busy of 1000 since the sampler was made
  const auto d = sampler.collect();
  EXPECT_FLOAT_EQ(d.cpu_usage, 30.0f);
  EXPECT_FLOAT_EQ(d.ram_usage, 75.0f);
  EXPECT_DOUBLE_EQ(d.ram_headroom_gb, 4.0);
  EXPECT_DOUBLE_EQ(d.storage_available_gb, 1.51);
  EXPECT_FLOAT_EQ(d.temperature_celsius, 55.0f);
  EXPECT_FLOAT_EQ(d.gpu_usage, 37.5f);
  EXPECT_NEAR(d.battery_percent, 42.0f, 1e-4);
  EXPECT_EQ(d.power, std::optional<std::string>("battery"));
  EXPECT_NEAR(d.timestamp, vurn_core::runtime::unix_seconds_with_fraction(clock_.wall_now()), 1e-6);

  meminfo(16 * GiBk, 1536 * 1024);
  EXPECT_DOUBLE_EQ(sampler.collect().ram_headroom_gb, 1.5);
}

TEST_F(SamplerTest, NothingMeasurableGivesMinusOne) {
  cpu(1, 1);
  meminfo(0, 0);
  DeviceSampler sampler(clock_, sources(std::nullopt));
  const auto d = sampler.collect();
  EXPECT_EQ(d.ram_usage, 0.0f);
  EXPECT_EQ(d.storage_available_gb, -1.0);
  EXPECT_EQ(d.temperature_celsius, -1.0f);
  EXPECT_EQ(d.gpu_usage, -1.0f);
  EXPECT_EQ(d.battery_percent, -1.0f);
  EXPECT_EQ(d.power, std::nullopt);  // no power-supply folder at all
}

TEST_F(SamplerTest, SensorListIsRebuiltAfterTenMinutes) {
  cpu(1, 1);
  meminfo(1024, 512);
  sensor("hwmon0", "k10temp", "Tctl", "40000");
  DeviceSampler sampler(clock_, sources(std::nullopt));
  sensor("hwmon1", "acpitz", "", "65000");  // appears after the list was built
  clock_.advance(599s);
  EXPECT_FLOAT_EQ(sampler.collect().temperature_celsius, 40.0f);
  write("sys/class/hwmon/hwmon0/temp1_input", "not a number\n");
  clock_.advance(1s);
  EXPECT_FLOAT_EQ(sampler.collect().temperature_celsius, 65.0f);
}

TEST_F(SamplerTest, BatteriesAreListedWithTheSensorsAndReadAtEachSample) {
  cpu(1, 1);
  meminfo(1024, 512);
  write("sys/class/power_supply/AC/type", "Mains\n");
  DeviceSampler sampler(clock_, sources(std::nullopt));
  struct Step {
    const char* what;
    std::function<void()> change;
    std::chrono::seconds advance;
    float percent;
    std::optional<std::string> power;
  };
  const Step steps[] = {
      {"mains only", [] {}, 0s, -1.0f, "mains"},
      {"a battery plugged in is not listed again before 600 s",
       [&] {
         write("sys/class/power_supply/BAT1/type", "Battery\n");
         write("sys/class/power_supply/BAT1/status", "Discharging\n");
         write("sys/class/power_supply/BAT1/capacity", "80\n");
       },
       599s, -1.0f, "mains"},
      {"listed with the sensors", [] {}, 1s, 80.0f, "battery"},
      {"its charge and state are read at each sample",
       [&] {
         write("sys/class/power_supply/BAT1/status", "Charging\n");
         write("sys/class/power_supply/BAT1/capacity", "81\n");
       },
       5s, 81.0f, "mains"},
      {"a state it can't name gives no power value",
       [&] { write("sys/class/power_supply/BAT1/status", "Unknown\n"); }, 5s, 81.0f, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    clock_.advance(step.advance);
    const auto d = sampler.collect();
    EXPECT_NEAR(d.battery_percent, step.percent, 1e-4);
    EXPECT_EQ(d.power, step.power);
  }
}

TEST_F(SamplerTest, TheProcessorAndMemoryFiguresFollowEachSample) {
  constexpr std::uint64_t GiBk = 1048576;
  cpu(100, 900);
  meminfo(16 * GiBk, 8 * GiBk);
  DeviceSampler sampler(clock_, sources(std::nullopt));
  // The files are read again at each sample, however long their text.
  struct Step {
    std::uint64_t user, idle, avail_kib;
    float cpu_usage;
    double headroom;
  };
  const Step steps[] = {
      {200, 1800, 4 * GiBk, 10.0f, 4.0}, {1200, 1800, 2 * GiBk, 100.0f, 2.0}, {1200, 2800, 12 * GiBk, 0.0f, 12.0}};
  for (const auto& step : steps) {
    std::string more;
    for (int i = 0; i < 2000; ++i) more += "cpu" + std::to_string(i) + " 1 2 3 4 5 6 7 8 9 10\n";
    write("proc/stat",
          "cpu  " + std::to_string(step.user) + " 0 0 " + std::to_string(step.idle) + " 0 0 0 0 0 0\n" + more);
    meminfo(16 * GiBk, step.avail_kib);
    const auto d = sampler.collect();
    EXPECT_FLOAT_EQ(d.cpu_usage, step.cpu_usage) << step.user;
    EXPECT_DOUBLE_EQ(d.ram_headroom_gb, step.headroom) << step.user;
  }
}

TEST(Rounding, HalfAwayFromZero) {
  EXPECT_DOUBLE_EQ(round2(1.005 + 1e-9), 1.01);
  EXPECT_DOUBLE_EQ(round2(2.345), 2.35);
  EXPECT_DOUBLE_EQ(round2(-1.235), -1.24);
  EXPECT_DOUBLE_EQ(round2(4.0), 4.0);
}

}  // namespace
