// The two refused-settings documents: the learned refusals ("refused-settings.json") and the
// store's published list (fetched, and kept in "refused-settings-list.json"). The first byte
// picks the document; whatever a reader takes is written and read back as the same record, and
// written again as the same text.
#include "core/serve/refusals.hpp"
#include "fuzz/fuzz.hpp"

namespace serve = vurn_core::serve;

namespace {

template <class Read, class Render>
void check(std::string_view input, Read read, Render render) {
  auto first = read(input);
  if (!first) return;
  std::string written = render(*first);
  auto second = read(written);
  if (!second) vurn_fuzz::fault("the written form is not read back", written);
  if (!(*second == *first)) vurn_fuzz::fault("the written form reads back as another record", written);
  if (render(*second) != written) vurn_fuzz::fault("writing the record read back gives other text", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = vurn_fuzz::text(data + 1, size - 1);
  if (data[0] & 1) {
    check(input, serve::read_refused_settings_list, serve::render_refused_settings_list);
    if (auto list = serve::read_refused_settings_list(input); list && (list->fetched.empty() || list->providers.empty())) {
      vurn_fuzz::fault("an empty list was read", input);
    }
  } else {
    check(input, serve::RefusalStore::read_learned, serve::RefusalStore::render_learned);
  }
  return 0;
}
