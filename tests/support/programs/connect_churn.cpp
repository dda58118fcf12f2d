// The connect engine's random-kill loop for longer runs by hand:
//   vurn_connect_churn [kills] [max delay in microseconds] [seed]
// A child runs app changes in a loop in a fresh folder and is killed at random; each time the
// recovery runs and the folder is checked. Prints each failure; exit code 1 when there was one.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/connect_churn.hpp"
#include "tests/support/scoped_env.hpp"

int main(int argc, char** argv) {
  const std::size_t kills = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const auto delay = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30000);
  const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
  vurn_test::TempDir tmp;
  vurn_test::ScopedEnv home("HOME", (tmp.path() / "churn" / "home").string());
  const auto failures = vurn_test::churn::random_kills(tmp.path() / "churn", kills, delay, seed);
  for (const auto& f : failures) std::printf("%s\n", f.c_str());
  std::printf("%zu kills, %zu failures\n", kills, failures.size());
  return failures.empty() ? 0 : 1;
}
