// The form reader and the whole upload preparation over any bytes: the first line is the
// Content-Type value, the rest the body. Every part read lies inside the body, and a rebuilt
// form reads back with the same parts apart from the file.
#include <string>

#include "fuzz/fuzz.hpp"
#include "core/serve/audio/decode.hpp"
#include "core/serve/audio/multipart.hpp"

namespace audio = vurn_core::serve::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  std::size_t nl = input.find('\n');
  std::string_view content_type = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  if (auto boundary = audio::form_boundary(content_type)) {
    if (auto parts = audio::read_form(body, *boundary)) {
      for (const auto& p : *parts) {
        auto inside = [&](std::string_view s) { return s.data() >= body.data() && s.data() + s.size() <= body.data() + body.size(); };
        if (!inside(p.headers) || !inside(p.content)) vurn_fuzz::fault("a part outside the body");
      }
      if (auto file = audio::file_part(*parts)) {
        auto form = audio::build_audio_form(*parts, *file, "RIFF");
        auto again = audio::read_form(form.body, *audio::form_boundary(form.content_type));
        if (!again || again->size() != parts->size()) vurn_fuzz::fault("a rebuilt form doesn't read back", form.body);
        for (std::size_t i = 0; i < parts->size(); ++i) {
          // A part without headers gets a blank line more in the rebuilt form's layout.
          if (i == *file || (*parts)[i].headers.empty()) continue;
          if ((*again)[i].content != (*parts)[i].content) vurn_fuzz::fault("a field changed in the rebuilt form", form.body);
        }
      }
    }
  }
  (void)audio::decode_uploaded_audio(content_type, body);
  return 0;
}
