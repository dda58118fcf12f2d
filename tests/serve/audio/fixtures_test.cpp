// Every recorded and damaged fixture of tests/fixtures/audio, uploaded in a form, against the
// outcome its list records.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/serve/audio/decode.hpp"
#include "core/serve/audio/multipart.hpp"
#include "tests/serve/audio/helpers.hpp"
#include "tests/support/built.hpp"

namespace audio = vurn_core::serve::audio;
using audio_test::fixture;

namespace {

// Reads the list of fixtures, sends each one through decode_uploaded_audio inside a small form,
// and compares the result with the list. outcome_of turns a success or an error back into the
// list's own wording, so one string comparison covers both. On success it also hands back the WAV
// taken from the rebuilt form, whose header the first test then checks field by field. The second
// test compares loudness across recordings instead of exact samples.
struct Case {
  std::string file;
  std::string outcome;  // "samples N", "unsupported TEXT", "unreadable FORMAT: TEXT"
};

// A row is a file name, spaces, then the outcome, so both columns must be there. A list that can't
// be opened gives no cases, which the count check in the test catches.
std::vector<Case> fixture_list() {
  std::ifstream in(std::string(vurn_test::built::test_source_dir()) + "/fixtures/audio/fixtures.txt");
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.find(' ');
    // Starting at the first space skips the whole run of them: in "a.opus  samples 5" space is 6
    // and start is 8, so the outcome begins at "samples".
    std::size_t start = line.find_first_not_of(' ', space);
    cases.push_back({line.substr(0, space), line.substr(start)});
  }
  return cases;
}

// wav is filled on the success path alone; after an error or a form that doesn't read back, it
// keeps what the caller put in.
std::string outcome_of(const vurn_core::Result<audio::DecodedUpload, audio::AudioUploadError>& r,
                       std::string& wav) {
  if (!r) {
    const auto& e = r.error();
    switch (e.kind) {
      case audio::AudioUploadError::Kind::Unsupported: return "unsupported " + e.text;
      case audio::AudioUploadError::Kind::Unreadable: return "unreadable " + e.format + ": " + e.text;
      case audio::AudioUploadError::Kind::TooLong: return "too long";
    }
  }
  auto boundary = audio::form_boundary(r->content_type);
  if (!boundary) return "no boundary in " + r->content_type;
  auto parts = audio::read_form(r->body, *boundary);
  // form_with sends model, file and language, so the rebuilt form must have three parts too, with
  // the audio still at index 1.
  if (!parts || parts->size() != 3) return "the rebuilt form doesn't read back";
  wav = std::string((*parts)[1].content);
  return "samples " + std::to_string(audio_test::wav_samples(wav));
}

}  // namespace

TEST(AudioFixtures, EachDecodesToItsListedOutcome) {
  auto cases = fixture_list();
  // Without a fixed count, a missing or shortened list would let the loop pass with little or
  // nothing checked.
  ASSERT_EQ(cases.size(), 17u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string file = fixture(c.file);
    ASSERT_FALSE(file.empty());
    std::string body = audio_test::form_with(file);
    auto r = audio::decode_uploaded_audio(audio_test::kFormType, body);
    std::string wav;
    EXPECT_EQ(outcome_of(r, wav), c.outcome);
    // A listed failure ends here: there is no result to look into.
    if (!r) continue;
    bool webm = c.file.starts_with("webm");
    EXPECT_EQ(r->format, webm ? "webm-opus" : "ogg-opus");
    EXPECT_TRUE(r->rebuilt);
    EXPECT_TRUE(r->content_type.starts_with("multipart/form-data; boundary=vurn-audio-"));
    // The header's sizes, format and rate.
    ASSERT_GE(wav.size(), 44u);
    // Joins four bytes, lowest first: 80 3E 00 00 gives 0x3E80, 16000. The casts to unsigned stop
    // bytes from 0x80 up from spreading their sign bit over the others.
    auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at]) | static_cast<std::uint8_t>(wav[at + 1]) << 8 |
                                        static_cast<std::uint8_t>(wav[at + 2]) << 16 |
                                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(wav[at + 3])) << 24);
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // A RIFF size leaves out the tag and the size field itself, 8 bytes.
    EXPECT_EQ(u32(4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes on one channel.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(40), wav.size() - 44);
  }
}

// The same speech recorded four ways decodes to nearly the same signal: the stereo files carry
// it at full and half level on the two sides, which mixes to three quarters of the mono level.
TEST(AudioFixtures, StereoIsMixedToMono) {
  auto decode = [](std::string_view name) {
    auto r = audio::decode_uploaded_audio(audio_test::kFormType, audio_test::form_with(fixture(name)));
    EXPECT_TRUE(r);
    auto parts = audio::read_form(r->body, *audio::form_boundary(r->content_type));
    std::string_view wav = (*parts)[1].content;
    double energy = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
      auto s = static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | static_cast<std::uint8_t>(wav[i + 1]) << 8);
      energy += static_cast<double>(s) * s;
    }
    // The root mean square of the samples, a measure of loudness that doesn't need the recordings
    // to line up sample by sample.
    return std::sqrt(energy / static_cast<double>((wav.size() - 44) / 2));
  };
  double mono = decode("ogg-mono-16k.opus");
  // Later values are divided by this one, so a silent decode has to stop the test here.
  ASSERT_GT(mono, 100.0);
  for (std::string_view stereo : {"ogg-stereo-48k.opus", "webm-stereo-16k.webm"}) {
    SCOPED_TRACE(stereo);
    // The margin is narrow enough to catch a missing mix: taking one side alone would give about
    // 1.0 or 0.5, both outside 0.65 to 0.85.
    EXPECT_NEAR(decode(stereo) / mono, 0.75, 0.1);
  }
  EXPECT_NEAR(decode("webm-mono-48k.webm") / mono, 1.0, 0.1);
}
