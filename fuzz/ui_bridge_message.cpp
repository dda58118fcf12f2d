// A page's bridge message: anything is read or refused with one of the reader's texts, and what
// is read names a command and carries an object that writes back to JSON the parser reads again.
#include "fuzz/fuzz.hpp"
#include "app/src/ui/bridge.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vurn_fuzz::text(data, size);
  auto read = tessaryn::ui::read_bridge_message(text);
  if (!read) {
    if (read.error().text().empty()) vurn_fuzz::fault("a refusal without a text", text);
    return 0;
  }
  if (read->cmd.empty()) vurn_fuzz::fault("a message read without a command", text);
  if (!read->args.is_object()) vurn_fuzz::fault("arguments that are not an object", text);
  if (!vurn_core::json::parse(vurn_core::json::write_compact(read->args))) {
    vurn_fuzz::fault("arguments that don't write back as JSON", text);
  }
  return 0;
}
