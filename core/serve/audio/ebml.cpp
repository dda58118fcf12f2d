#include "core/serve/audio/ebml.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::serve::audio {

namespace {

constexpr std::uint64_t kSegment = 0x18538067;
constexpr std::uint64_t kTracks = 0x1654AE6B;
constexpr std::uint64_t kTrackEntry = 0xAE;
constexpr std::uint64_t kAudio = 0xE1;
constexpr std::uint64_t kCluster = 0x1F43B675;
constexpr std::uint64_t kBlockGroup = 0xA0;
constexpr std::uint64_t kTrackNumber = 0xD7;
constexpr std::uint64_t kTrackType = 0x83;
constexpr std::uint64_t kCodecId = 0x86;
constexpr std::uint64_t kChannels = 0x9F;
constexpr std::uint64_t kCodecPrivate = 0x63A2;
constexpr std::uint64_t kBlock = 0xA1;
constexpr std::uint64_t kSimpleBlock = 0xA3;

struct VarInt {
  std::uint64_t value = 0;   // with or without the length marker, as asked
  std::size_t length = 0;
  bool all_ones = false;     // every value bit set: the reserved "unknown" size
};

// A variable-length number at the start of `b`: its length is one more than the leading zero
// bits of the first byte. Nothing when the first byte is zero or the number runs past the end.
std::optional<VarInt> read_varint(Bytes b, bool keep_marker) {
  if (b.empty() || b[0] == 0) return std::nullopt;
  std::size_t length = 1;
  while ((b[0] & (0x80 >> (length - 1))) == 0) ++length;
  if (b.size() < length) return std::nullopt;
  std::uint8_t marker = static_cast<std::uint8_t>(0x80 >> (length - 1));
  std::uint8_t first = keep_marker ? b[0] : static_cast<std::uint8_t>(b[0] & (marker - 1));
  VarInt v;
  v.length = length;
  v.value = first;
  bool ones = (b[0] & (marker - 1)) == marker - 1;
  for (std::size_t i = 1; i < length; ++i) {
    v.value = v.value << 8 | b[i];
    ones = ones && b[i] == 0xFF;
  }
  v.all_ones = ones;
  return v;
}

std::uint64_t read_unsigned(Bytes data) {
  std::uint64_t v = 0;
  for (std::uint8_t b : data) v = v << 8 | b;
  return v;
}

struct Track {
  std::uint64_t number = 0;
  bool is_audio = false;
  std::string codec_id;
  std::uint8_t channels = 1;
  std::string codec_private;
};

AudioUploadError malformed() { return AudioUploadError::unreadable("a block is malformed", "WebM"); }

// The frames of one Block or SimpleBlock, in order.
Result<void, AudioUploadError> read_block(Bytes block, std::vector<std::pair<std::uint64_t, Bytes>>& out) {
  auto track = read_varint(block, false);
  if (!track) return fail(malformed());
  std::size_t at = track->length;
  if (block.size() - at < 3) return fail(malformed());
  std::uint8_t flags = block[at + 2];
  at += 3;
  unsigned lacing = (flags >> 1) & 3;
  if (lacing == 0) {
    out.emplace_back(track->value, block.subspan(at));
    return {};
  }
  if (at >= block.size()) return fail(malformed());
  std::size_t count = static_cast<std::size_t>(block[at]) + 1;
  Bytes lace = block.subspan(at);  // from the frame-count byte
  std::size_t pos = at + 1;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count - 1);
  if (lacing == 1) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
      std::uint64_t size = 0;
      while (true) {
        if (pos >= block.size()) return fail(malformed());
        std::uint8_t b = block[pos++];
        size += b;
        if (b < 255) break;
      }
      sizes.push_back(size);
    }
  } else if (lacing == 2) {
    std::uint64_t each = (lace.size() - 1) / count;
    sizes.assign(count - 1, each);
  } else if (count > 1) {
    auto first = read_lace_size(lace);
    if (!first) return fail(malformed());
    pos += first->length;
    // A size beyond the block's length runs past it whatever follows; keeping every size within
    // it keeps the sums far from overflowing.
    auto within = static_cast<std::int64_t>(block.size());
    if (first->size > block.size()) return fail(malformed());
    auto previous = static_cast<std::int64_t>(first->size);
    sizes.push_back(first->size);
    for (std::size_t i = 0; i + 2 < count; ++i) {
      auto diff = read_varint(block.subspan(pos), false);
      if (!diff) return fail(malformed());
      pos += diff->length;
      // The bias of a signed difference of n bytes is 2^(7n-1) - 1.
      std::int64_t bias = (std::int64_t{1} << (7 * diff->length - 1)) - 1;
      std::int64_t size = previous + (static_cast<std::int64_t>(diff->value) - bias);
      if (size < 0 || size > within) return fail(malformed());
      sizes.push_back(static_cast<std::uint64_t>(size));
      previous = size;
    }
  }
  for (std::uint64_t size : sizes) {
    if (size > block.size() - pos) return fail(malformed());
    out.emplace_back(track->value, block.subspan(pos, static_cast<std::size_t>(size)));
    pos += static_cast<std::size_t>(size);
  }
  out.emplace_back(track->value, block.subspan(pos));
  return {};
}

}  // namespace

std::optional<LaceSize> read_lace_size(Bytes lacing) {
  if (lacing.empty()) return std::nullopt;
  auto v = read_varint(lacing.subspan(1), false);
  if (!v) return std::nullopt;
  return LaceSize{v->value, v->length};
}

namespace {

// One pass over the elements of `file`: the track entries go to `tracks`, the frames of every
// block to `on_frame` (track number, frame).
// The track entries that decide: only the first audio track and the first Opus audio track are
// kept, once the entry after them has begun (only the most recent entry takes values).
struct TrackPick {
  std::optional<Track> current;
  std::optional<Track> first_audio;
  std::optional<Track> opus;

  void finish_current() {
    if (!current) return;
    if (current->is_audio && !first_audio) first_audio = *current;
    if (current->is_audio && !opus && current->codec_id == "A_OPUS") opus = std::move(*current);
    current.reset();
  }
};

template <class OnFrame>
Result<void, AudioUploadError> walk(Bytes file, TrackPick& tracks, OnFrame on_frame) {
  std::vector<std::pair<std::uint64_t, Bytes>> block_frames;
  std::size_t at = 0;
  while (at < file.size()) {
    auto id = read_varint(file.subspan(at), true);
    if (!id) break;
    auto size = read_varint(file.subspan(at + id->length), false);
    if (!size) break;
    std::size_t data_at = at + id->length + size->length;
    std::uint64_t element = id->value;
    if (element == kSegment || element == kTracks || element == kTrackEntry || element == kAudio ||
        element == kCluster || element == kBlockGroup) {
      if (element == kTrackEntry) {
        tracks.finish_current();
        tracks.current.emplace();
      }
      at = data_at;
      continue;
    }
    if (size->all_ones)
      return fail(AudioUploadError::unreadable("an element other than a segment or cluster has no size", "WebM"));
    if (size->value > file.size() - data_at) break;
    Bytes data = file.subspan(data_at, static_cast<std::size_t>(size->value));
    at = data_at + data.size();

    if (element == kBlock || element == kSimpleBlock) {
      block_frames.clear();
      auto read = read_block(data, block_frames);
      if (!read) return fail(std::move(read).error());
      for (const auto& [number, frame] : block_frames) on_frame(number, frame);
      continue;
    }
    if (!tracks.current) continue;
    Track& track = *tracks.current;
    switch (element) {
      case kTrackNumber: track.number = read_unsigned(data); break;
      case kTrackType: track.is_audio = read_unsigned(data) == 2; break;
      case kCodecId: track.codec_id.assign(reinterpret_cast<const char*>(data.data()), data.size()); break;
      case kChannels: {
        std::uint64_t channels = data.size() > 8 ? 255 : read_unsigned(data);
        track.channels = static_cast<std::uint8_t>(channels > 255 ? 255 : channels);
        break;
      }
      case kCodecPrivate: track.codec_private.assign(reinterpret_cast<const char*>(data.data()), data.size()); break;
      default: break;
    }
  }
  tracks.finish_current();
  return {};
}

}  // namespace

Result<OpusStream, AudioUploadError> parse_webm_audio(Bytes file) {
  // The Opus track is known only once every track entry is read, so the frames are taken on a
  // second pass: nothing of the other tracks is kept.
  TrackPick tracks;
  auto walked = walk(file, tracks, [](std::uint64_t, Bytes) {});
  if (!walked) return fail(std::move(walked).error());

  const std::optional<Track>& opus = tracks.opus;
  const std::optional<Track>& first_audio = tracks.first_audio;
  if (!opus) {
    if (!first_audio) return fail(AudioUploadError::unreadable("it holds no audio track", "WebM"));
    if (first_audio->codec_id == "A_VORBIS") return fail(AudioUploadError::unsupported("Vorbis in WebM"));
    if (first_audio->codec_id.starts_with("A_AAC")) return fail(AudioUploadError::unsupported("AAC in WebM"));
    return fail(AudioUploadError::unsupported("a WebM file without Opus audio"));
  }

  PacketList packets;
  TrackPick again;
  std::uint64_t number = opus->number;
  (void)walk(file, again, [&](std::uint64_t track, Bytes frame) {
    if (track == number) packets.add({reinterpret_cast<const char*>(frame.data()), frame.size()});
  });
  if (!opus->codec_private.empty())
    return parse_opus_head(bytes_of(opus->codec_private), std::move(packets), "WebM");
  OpusStream stream;
  stream.packets = std::move(packets.packets);
  stream.overflow = packets.overflow;
  stream.channels = opus->channels;
  return stream;
}

}  // namespace vurn_core::serve::audio
