#include "core/serve/audio/stream.hpp"

#include <cstring>

namespace vurn_core::serve::audio {

Result<OpusStream, AudioUploadError> parse_opus_head(Bytes head, PacketList packets, std::string_view format) {
  if (head.size() < 19 || std::memcmp(head.data(), "OpusHead", 8) != 0)
    return fail(AudioUploadError::unreadable("its Opus header is missing or short", std::string(format)));
  if (head[18] != 0) return fail(AudioUploadError::unsupported("Opus with more than two channels"));
  OpusStream stream;
  stream.packets = std::move(packets.packets);
  stream.overflow = packets.overflow;
  stream.channels = head[9];
  stream.pre_skip = static_cast<std::uint16_t>(head[10] | (head[11] << 8));
  return stream;
}

}  // namespace vurn_core::serve::audio
