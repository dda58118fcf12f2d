#pragma once

// What the container readers of an audio upload hand to the Opus decoder, and why an upload is
// refused. The readers walk outside input: every length they read is checked against what is
// left before it is used.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/result.hpp"

namespace vurn_core::serve::audio {

using Bytes = std::span<const std::uint8_t>;

inline Bytes bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Why an upload is not taken.
struct AudioUploadError {
  enum class Kind {
    Unsupported,  // audio of a kind that is not taken; `text` names it ("Vorbis in Ogg")
    Unreadable,   // audio of a taken kind that can't be read; `text` says why, `format` what it is
    TooLong,      // the decoded audio is longer than an hour
  };
  Kind kind = Kind::Unreadable;
  std::string text;
  std::string format;  // "Ogg", "WebM", "ogg-opus" or "webm-opus" (Unreadable only)

  static AudioUploadError unsupported(std::string what) { return {Kind::Unsupported, std::move(what), {}}; }
  static AudioUploadError unreadable(std::string detail, std::string format) {
    return {Kind::Unreadable, std::move(detail), std::move(format)};
  }
  static AudioUploadError too_long() { return {Kind::TooLong, {}, {}}; }

  friend bool operator==(const AudioUploadError&, const AudioUploadError&) = default;
};

// The most packets a stream keeps. Every packet decodes to at least 2.5 ms of audio (a packet
// that fails is concealed with audio of the last good length), so a stream of more packets than
// an hour of the shortest frames, plus the longest pre-skip, decodes to more than an hour. The
// readers keep counting past it without keeping the packets, so that a small file of countless
// empty frames can't take the memory of copies it never needs.
inline constexpr std::size_t kMaxOpusPackets = (57'600'000 + 65535 / 3) / 40 + 1;

// Opus packets in order, with the samples (at 48 kHz) to drop at the start.
struct OpusStream {
  std::vector<std::string> packets;
  std::uint16_t pre_skip = 0;
  std::uint8_t channels = 0;
  // More than kMaxOpusPackets packets were found (only the first ones are kept): the audio is
  // longer than an hour.
  bool overflow = false;
};

// Collects packets up to kMaxOpusPackets, then only notes that there were more.
struct PacketList {
  std::vector<std::string> packets;
  bool overflow = false;

  void add(std::string_view packet) {
    if (packets.size() < kMaxOpusPackets) packets.emplace_back(packet);
    else overflow = true;
  }
};

// Reads an Opus identification header ("OpusHead", at least 19 bytes; channel mapping family 0
// only) and puts its channel count and pre-skip beside `packets`. `format` names the container
// in the refusal ("Ogg" or "WebM").
Result<OpusStream, AudioUploadError> parse_opus_head(Bytes head, PacketList packets, std::string_view format);

}  // namespace vurn_core::serve::audio
