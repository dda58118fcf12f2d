#pragma once

// The multipart/form-data reader of audio uploads, and the writer of the form that carries the
// decoded audio on. Reading never fails loudly: a form that can't be read is simply not a form.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::serve::audio {

// One part of a form: both views point into the upload.
struct FormPart {
  std::string_view headers;  // between the delimiter line and the blank line
  std::string_view content;  // between the blank line and the next delimiter
};

// The boundary parameter of a Content-Type value (its key in any case; white space, then double
// quotes around the value removed). Nothing when there is none or it is empty.
std::optional<std::string> form_boundary(std::string_view content_type);

// The parts of `body`, a form with `boundary`, in order. Nothing when the form is cut short or
// not closed with the final delimiter.
std::optional<std::vector<FormPart>> read_form(std::string_view body, std::string_view boundary);

// The index of the first part whose Content-Disposition header has the parameter name "file"
// (exactly, after white space and quotes are removed).
std::optional<std::size_t> file_part(const std::vector<FormPart>& parts);

struct BuiltForm {
  std::string body;
  std::string content_type;
};

// A fresh boundary: "vurn-audio-" and 32 random lower-case hexadecimal digits.
std::string new_audio_boundary();

// The form again, part by part in order, with the file part's headers replaced by those of
// "audio.wav" and its content by `wav`. A boundary found in any part or in the WAV is drawn
// again (at most 8 tries; the boundary after the eighth is used as it is).
BuiltForm build_audio_form(const std::vector<FormPart>& parts, std::size_t file_index, std::string_view wav,
                           const std::function<std::string()>& boundary_source = new_audio_boundary);

}  // namespace vurn_core::serve::audio
