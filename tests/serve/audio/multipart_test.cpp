// The form reader, the kind of file told by its first bytes, and the rebuilt form.
#include <gtest/gtest.h>

#include "tests/serve/audio/helpers.hpp"
#include "core/serve/audio/decode.hpp"
#include "core/serve/audio/multipart.hpp"

namespace audio = vurn_core::serve::audio;

// Follows an uploaded form through its steps, first one at a time and then together. form_boundary
// takes the boundary out of the content type, read_form splits the body with it, and file_part
// picks the part that holds the audio. decode_uploaded_audio runs these steps and answers by the
// file's first bytes: pass on unchanged, or refuse with a text. build_audio_form writes the form
// again around a WAV, with a boundary that it draws and checks against the contents.
TEST(FormBoundary, ParameterAnyCaseQuotesAndSpaceRemoved) {
  struct Row {
    std::string_view content_type;
    std::optional<std::string> boundary;
  };
  // The first of two boundaries wins, an empty value counts as none, and the parameter's name must
  // match whole, so xboundary doesn't count.
  const Row rows[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; Boundary=\"a b\"", "a b"},
      {"multipart/form-data;BOUNDARY = \"xy\" ; charset=utf-8", "xy"},
      {"multipart/form-data; charset=utf-8; boundary=first; boundary=second", "first"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; xboundary=abc", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    EXPECT_EQ(audio::form_boundary(row.content_type), row.boundary);
  }
}

TEST(ReadForm, PartsInOrderAndIncompleteFormsRefused) {
  // Text before the first delimiter is skipped, spaces may follow a delimiter on its line, and the
  // closing one needs no line break after it.
  std::string ok = "preamble\r\n--b\r\nA: 1\r\n\r\none\r\n--b  \r\nB: 2\r\nC: 3\r\n\r\ntwo\r\n--b--";
  auto parts = audio::read_form(ok, "b");
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].headers, "A: 1");
  EXPECT_EQ((*parts)[0].content, "one");
  // Header lines stay as they came, joined by their line break but without the blank line that
  // ends them.
  EXPECT_EQ((*parts)[1].headers, "B: 2\r\nC: 3");
  EXPECT_EQ((*parts)[1].content, "two");
  // Content may hold the delimiter without its leading line break, and empty forms close.
  auto inner = audio::read_form("--b\r\nX: y\r\n\r\na--b c\r\n--b--\r\n", "b");
  ASSERT_TRUE(inner);
  EXPECT_EQ((*inner)[0].content, "a--b c");
  // A closing delimiter alone is a complete form of no parts, unlike the bare "--b" refused below.
  EXPECT_EQ(audio::read_form("--b--", "b")->size(), 0u);

  // What these share is a missing end: no delimiter, no closing one, no blank line after the
  // headers, or a delimiter followed by neither a line break nor "--". The last row has one whole
  // part before the cut and is still refused, so a cut upload never comes back as a shorter form.
  for (std::string_view bad : {"no delimiter at all", "--b\r\nX: y\r\n\r\nnever closed",
                               "--b\r\nX: y\r\n\r\nopen\r\n--b\r\n", "--b\r\nX: y no blank line",
                               "--b", "--b\r\nX: y\r\n\r\none\r\n--b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(audio::read_form(bad, "b"));
  }
}

TEST(FilePart, FirstPartNamedFileExactly) {
  // Gives the index of the part found, or -1 for none, so that a row fits on one line.
  auto index_of = [](std::vector<std::string> headers) {
    std::vector<audio::FormPart> parts;
    for (const auto& h : headers) parts.push_back({h, "x"});
    auto found = audio::file_part(parts);
    return found ? static_cast<int>(*found) : -1;
  };
  EXPECT_EQ(index_of({"Content-Disposition: form-data; name=\"model\"",
                      "Content-Type: audio/ogg\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ogg\""}),
            1);
  // Header and parameter names match in either case, with spaces around the colon and the equals
  // sign, and the value needs no quotes. The value itself is compared exactly, which is why "File"
  // fails in the next check.
  EXPECT_EQ(index_of({"content-DISPOSITION : form-data; NAME = file"}), 0);
  EXPECT_EQ(index_of({"Content-Disposition: form-data; name=\"File\""}), -1);
  // Neither a longer parameter name (filename) nor a longer header name (X-Content-Disposition)
  // may pass for the one looked for.
  EXPECT_EQ(index_of({"Content-Disposition: form-data; filename=\"file\""}), -1);
  EXPECT_EQ(index_of({"X-Content-Disposition: form-data; name=\"file\""}), -1);
  EXPECT_EQ(index_of({"Content-Disposition: form-data; name=\"file\"", "Content-Disposition: form-data; name=file"}), 0);
}

TEST(DecodeUpload, FormsThatCannotBeReadGoOnUnchanged) {
  struct Row {
    std::string content_type;
    std::string body;
    std::string format;
  };
  // In turn: a content type without a boundary, a body cut before its closing delimiter, and a
  // whole form whose one part is named "File" instead of "file".
  const Row rows[] = {
      {"multipart/form-data", audio_test::form_with("RIFF0000WAVEfmt "), "no form"},
      {audio_test::kFormType, "--xYzBoundary\r\nX: y\r\n\r\ncut", "no form"},
      {audio_test::kFormType, "--xYzBoundary\r\nContent-Disposition: form-data; name=\"File\"\r\n\r\nOggS\r\n--xYzBoundary--",
       "no file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    auto r = audio::decode_uploaded_audio(row.content_type, row.body);
    // These count as success, not as an error: rebuilt is false and body is empty, which tells the
    // caller that there is no new body to use in place of the one it received.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->format, row.format);
    EXPECT_FALSE(r->rebuilt);
    EXPECT_EQ(r->content_type, row.content_type);
    EXPECT_TRUE(r->body.empty());
  }
}

TEST(DecodeUpload, KindToldByTheFirstBytes) {
  struct Row {
    std::string file;
    std::string outcome;  // the format passed on, or the unsupported text
  };
  // After FF, the two layer bits (mask 0x06) of the next byte decide: FB and E2 have 01 there and
  // are MP3, while F1 and F9 have 00 and are AAC. E0 also has 00 but lacks the twelfth sync bit,
  // so it is neither. "ftyp" counts after a 4-byte size, not at the very start.
  const Row rows[] = {
      {std::string("RIFF\x24\x00\x00\x00WAVE", 12), "wav"},
      {"RIFF\x24\x00\x00\x00WAV", "a format Vurn doesn't recognise"},
      {"fLaC", "flac"},
      {"ID3", "mp3"},
      {"\xFF\xFB\x90\x00", "mp3"},
      {"\xFF\xE2", "mp3"},
      {"\xFF\xF1", "AAC"},
      {"\xFF\xF9", "AAC"},
      {"\xFF\xE0", "a format Vurn doesn't recognise"},
      {std::string("\x00\x00\x00\x20" "ftypisom", 12), "MP4"},
      {"ftyp", "a format Vurn doesn't recognise"},
      {"", "a format Vurn doesn't recognise"},
      {"hello, world", "a format Vurn doesn't recognise"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.outcome);
    std::string body = audio_test::form_with(row.file);
    auto r = audio::decode_uploaded_audio(audio_test::kFormType, body);
    // Formats passed on come back in r->format and refused ones in the error's text, so one
    // outcome column serves both.
    if (r) {
      EXPECT_EQ(r->format, row.outcome);
      EXPECT_FALSE(r->rebuilt);
      EXPECT_EQ(r->content_type, audio_test::kFormType);
    } else {
      EXPECT_EQ(r.error().kind, audio::AudioUploadError::Kind::Unsupported);
      EXPECT_EQ(r.error().text, row.outcome);
    }
  }
}

TEST(BuildAudioForm, OtherFieldsKeptInOrderAndTheFileReplaced) {
  std::string upload = audio_test::form_with(audio_test::fixture("ogg-mono-16k.opus"));
  auto parts = audio::read_form(upload, audio_test::kBoundary);
  ASSERT_TRUE(parts);
  // A fixed boundary source makes the whole body predictable. Index 1 is the file, whose headers
  // are written anew: clip.bin and its type give way to audio.wav and audio/wav.
  auto form = audio::build_audio_form(*parts, 1, "WAVDATA", [] { return std::string("vurn-audio-0123"); });
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=vurn-audio-0123");
  EXPECT_EQ(form.body,
            "--vurn-audio-0123\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
            "--vurn-audio-0123\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nWAVDATA\r\n"
            "--vurn-audio-0123\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n"
            "--vurn-audio-0123--\r\n");
  // The body's size is worked out before it is filled; growing it by appends would usually leave
  // spare capacity, and with a long WAV would copy it several times over.
  EXPECT_EQ(form.body.capacity(), form.body.size());
}

TEST(BuildAudioForm, BoundaryDrawnAgainWhileItCollides) {
  std::vector<audio::FormPart> parts = {{"X: a", "holds vurn-audio-1 inside"}, {"Y: b", "file"}};
  // The count doubles as the suffix, so the number of draws also names the boundary that was kept.
  int drawn = 0;
  auto source = [&] { return "vurn-audio-" + std::to_string(++drawn); };
  auto form = audio::build_audio_form(parts, 1, "wav vurn-audio-2", source);
  EXPECT_EQ(drawn, 3);  // 1 is in a part, 2 in the WAV
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=vurn-audio-3");

  // Eight collisions: the ninth is used unchecked.
  drawn = 0;
  auto always = [&] {
    ++drawn;
    return std::string("vurn-audio-x");
  };
  parts[0].content = "vurn-audio-x";
  // A source that always collides must not loop for ever: eight draws are checked and one more is
  // taken, nine in all.
  audio::build_audio_form(parts, 1, "", always);
  EXPECT_EQ(drawn, 9);
}

TEST(BuildAudioForm, FreshBoundariesAreRandomHex) {
  std::string a = audio::new_audio_boundary();
  std::string b = audio::new_audio_boundary();
  EXPECT_NE(a, b);
  // 11 characters of prefix, then 32 hex digits, which is 16 bytes of randomness.
  ASSERT_EQ(a.size(), 11u + 32u);
  EXPECT_TRUE(a.starts_with("vurn-audio-"));
  // The search starts past the prefix, whose letters aren't hex digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 11), std::string::npos);
}
