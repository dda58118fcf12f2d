// The product's mark as the tray draws it: two rings side by side, the right one over the left at
// their upper crossing and under it at the lower one, in white on a clear square.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/src/ui/first_run.hpp"
#include "app/src/ui/tray.hpp"

namespace tessaryn::ui {
namespace {

TEST(TrayMark, TwoRingsCrossingOverAndUnder) {
  const auto px = tray_mark_pixels();
  ASSERT_EQ(px.size(), 48u * 48u * 4u);
  const auto alpha = [&](int x, int y) { return px[(y * 48 + x) * 4 + 3]; };
  struct Case {
    const char* where;
    int x, y;
    bool drawn;
  } cases[] = {
      {"the left ring's outer edge", 1, 23, true},
      {"the right ring's outer edge", 46, 23, true},
      {"inside the left ring", 15, 24, false},
      {"inside the right ring", 32, 24, false},
      {"between the rings, where both holes meet", 24, 24, false},
      {"the upper crossing: one ring over the other", 23, 13, true},
      {"the lower crossing: the same ring passes under", 23, 34, false},
      {"a corner", 0, 0, false},
      {"above the mark", 24, 2, false},
  };
  for (const auto& c : cases) {
    if (c.drawn) {
      EXPECT_GE(alpha(c.x, c.y), 240) << c.where;
    } else {
      EXPECT_LE(alpha(c.x, c.y), 15) << c.where;
    }
  }
  for (std::size_t i = 0; i < px.size(); i += 4) ASSERT_EQ(px[i] & px[i + 1] & px[i + 2], 255) << "white only";
  // Mirrored left to right it is the same two rings: only the crossings swap.
  int differing = 0;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) differing += std::abs(alpha(x, y) - alpha(47 - x, y)) > 128;
  }
  EXPECT_LT(differing, 48 * 48 / 20);
}

}  // namespace
}  // namespace tessaryn::ui
