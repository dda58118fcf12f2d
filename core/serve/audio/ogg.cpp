/*
 * Walks an Ogg file page by page and joins the segments of one Opus stream back into packets. The
 * first page of each logical stream is examined until an Opus one is found; its serial number then
 * filters the pages that follow. The first packet is kept as the header and handed with the audio
 * packets to the header parser, which makes the result.
 */
#include "core/serve/audio/ogg.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace vurn_core::serve::audio {

namespace {

// The fixed part of a page header, whose last byte, at offset 26, is the number of segments.
constexpr std::size_t kPageHeader = 27;
constexpr std::uint8_t kFirstPageFlag = 0x02;

bool starts_with(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view what_stream_holds(Bytes body) {
  if (body.size() >= 7 && starts_with(body, "\x01vorbis")) return "Vorbis in Ogg";
  if (starts_with(body, "\x7f" "FLAC")) return "FLAC in Ogg";
  if (starts_with(body, "Speex")) return "Speex in Ogg";
  return "an Ogg file without Opus audio";
}

// Reads the little-endian serial number at bytes 14 to 17, so the caller must have checked that a
// whole fixed header is there.
std::uint32_t serial_of(Bytes header) {
  return static_cast<std::uint32_t>(header[14]) | static_cast<std::uint32_t>(header[15]) << 8 |
         static_cast<std::uint32_t>(header[16]) << 16 | static_cast<std::uint32_t>(header[17]) << 24;
}

}  // namespace

Result<OpusStream, AudioUploadError> read_ogg_opus(Bytes file) {
  std::optional<std::uint32_t> chosen;
  std::optional<std::string_view> other_stream;
  std::optional<std::string> head;
  std::size_t packets_seen = 0;
  PacketList audio;
  std::string packet;  // the packet being put together, possibly across pages

  std::size_t at = 0;
  while (at < file.size()) {
    Bytes rest = file.subspan(at);
    if (rest.size() < kPageHeader) break;
    if (!starts_with(rest, "OggS"))
      return fail(AudioUploadError::unreadable("a page doesn't start where the last one ended", "Ogg"));
    std::size_t segments = rest[26];
    if (rest.size() - kPageHeader < segments) break;
    Bytes lacing = rest.subspan(kPageHeader, segments);
    std::size_t body_size = 0;
    for (std::uint8_t v : lacing) body_size += v;
    if (rest.size() - kPageHeader - segments < body_size) break;
    Bytes body = rest.subspan(kPageHeader + segments, body_size);
    // Advanced before the stream is filtered, so that skipping a foreign page still moves on to
    // the next one.
    at += kPageHeader + segments + body_size;

    std::uint32_t serial = serial_of(rest);
    if (!chosen && (rest[5] & kFirstPageFlag) != 0) {
      if (body.size() >= 8 && starts_with(body, "OpusHead")) {
        chosen = serial;
      } else if (!other_stream) {
        other_stream = what_stream_holds(body);
      }
    }
    if (!chosen || serial != *chosen) continue;

    std::size_t offset = 0;
    for (std::uint8_t v : lacing) {
      packet.append(reinterpret_cast<const char*>(body.data() + offset), v);
      offset += v;
      // A segment of 255 bytes means the packet goes on, into the next page if need be. Sizes 255,
      // 45 make one packet of 300 bytes, and 255, 0 one of exactly 255. A packet still open when
      // the file ends is never added.
      if (v == 255) continue;
      ++packets_seen;
      if (packets_seen == 1) head = std::move(packet);
      else if (packets_seen > 2) audio.add(packet);
      // Also brings the string back to a known empty state after the header packet was moved out
      // of it.
      packet.clear();
    }
  }

  if (!chosen) {
    if (other_stream) return fail(AudioUploadError::unsupported(std::string(*other_stream)));
    return fail(AudioUploadError::unreadable("it holds no audio", "Ogg"));
  }
  // The header is missing when the file ends before the first packet is complete; the parser then
  // gets empty bytes.
  std::string_view head_bytes = head ? std::string_view(*head) : std::string_view();
  return parse_opus_head(bytes_of(head_bytes), std::move(audio), "Ogg");
}

}  // namespace vurn_core::serve::audio
