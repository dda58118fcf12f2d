// The one-pass look for several texts against a search for each: for the texts a reply stream's
// meter looks for, in any input, the same texts are found.
#include <string_view>

#include "core/foundation/marker_set.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr vurn_core::MarkerSet kTexts{{"\"message_start\"", '_'},
                                               {"\"response.created\"", '.'},
                                               {"\"content_block_delta\"", '_'},
                                               {".delta\"", '.'},
                                               {"\"usage\"", 'g'},
                                               {"[DONE]", 'D'}};
  static constexpr std::string_view kSearched[] = {
      "\"message_start\"", "\"response.created\"", "\"content_block_delta\"", ".delta\"", "\"usage\"", "[DONE]"};
  const std::string_view input = vurn_fuzz::text(data, size);
  unsigned want = 0;
  for (std::size_t i = 0; i < std::size(kSearched); ++i) {
    if (input.find(kSearched[i]) != std::string_view::npos) want |= 1u << i;
  }
  if (kTexts.in(input) != want) vurn_fuzz::fault("the one-pass look found other texts", input);
  if (kTexts.any_in(input) != (want != 0)) vurn_fuzz::fault("the look for any text disagrees", input);
  return 0;
}
