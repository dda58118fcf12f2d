// KDE Plasma's applets file as the bubble placement reads it: any text gives an edge or none, and
// an edge only for a tray containment with a location of one character.
#include "fuzz/fuzz.hpp"
#include "app/src/ui/bubble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vurn_fuzz::text(data, size);
  auto edge = tessaryn::ui::kde_tray_edge(text);
  if (edge && text.find("org.kde.plasma.systemtray") == std::string_view::npos) {
    vurn_fuzz::fault("an edge without a system tray", text);
  }
  if (edge && edge->top && edge->left) vurn_fuzz::fault("a panel both at the top and at the left", text);
  return 0;
}
