#pragma once

// What the audio tests share: the fixtures, a form around a file, and a small Matroska writer
// for hand-made files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/built.hpp"
#include "tests/support/files.hpp"

namespace audio_test {

inline std::string fixture(std::string_view name) {
  return vurn_test::slurp(std::string(vurn_test::built::test_source_dir()) + "/fixtures/audio/" +
                          std::string(name));
}

inline constexpr std::string_view kBoundary = "xYzBoundary";
inline const std::string kFormType = "multipart/form-data; boundary=" + std::string(kBoundary);

// A form of a "model" field, the file (named "file") and a "language" field, in that order.
inline std::string form_with(std::string_view file, std::string_view filename = "clip.bin") {
  std::string b(kBoundary);
  std::string f;
  f += "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n";
  f += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(filename) +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  f += file;
  f += "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n";
  f += "--" + b + "--\r\n";
  return f;
}

// Matroska pieces: an element with an 8-byte size, and the usual IDs.
inline std::string element(std::string_view id, std::string_view payload) {
  std::string e(id);
  e += '\x01';
  for (int i = 6; i >= 0; --i) e += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  e += payload;
  return e;
}

inline std::string uint_element(std::string_view id, std::uint64_t v) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v != 0);
  return element(id, bytes);
}

inline const std::string kEbmlHead = element("\x1A\x45\xDF\xA3", element("\x42\x82", "webm"));

struct TrackFields {
  std::uint64_t number = 1;
  std::uint64_t type = 2;  // audio
  std::string codec = "A_OPUS";
  std::string codec_private;  // none when empty
  int channels = -1;          // none when negative
};

inline std::string track_entry(const TrackFields& t) {
  std::string body = uint_element("\xD7", t.number) + uint_element("\x83", t.type) + element("\x86", t.codec);
  if (!t.codec_private.empty()) body += element("\x63\xA2", t.codec_private);
  if (t.channels >= 0) body += element("\xE1", uint_element("\x9F", static_cast<std::uint64_t>(t.channels)));
  return element("\xAE", body);
}

// A SimpleBlock of track `track` (one byte, below 127) with `flags` and the bytes after them.
inline std::string simple_block(std::uint64_t track, std::uint8_t flags, std::string_view rest) {
  std::string b;
  b += static_cast<char>(0x80 | track);
  b += std::string("\x00\x00", 2);
  b += static_cast<char>(flags);
  b += rest;
  return element("\xA3", b);
}

inline std::string webm(const std::vector<TrackFields>& tracks, std::string_view cluster_body) {
  std::string entries;
  for (const auto& t : tracks) entries += track_entry(t);
  std::string segment = element("\x16\x54\xAE\x6B", entries) + element("\x1F\x43\xB6\x75", cluster_body);
  return kEbmlHead + element("\x18\x53\x80\x67", segment);
}

// Samples in a 16-bit mono WAV.
inline std::size_t wav_samples(std::string_view wav) { return wav.size() < 44 ? 0 : (wav.size() - 44) / 2; }

}  // namespace audio_test
