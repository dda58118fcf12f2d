// The Matroska walker: laces, track choice, malformed blocks, and files that end early.
#include <gtest/gtest.h>

#include "tests/serve/audio/helpers.hpp"
#include "core/serve/audio/ebml.hpp"
#include "core/serve/audio/ogg.hpp"
#include "core/serve/audio/opus.hpp"

namespace audio = vurn_core::serve::audio;
using audio_test::simple_block;
using audio_test::TrackFields;
using audio_test::webm;

namespace {

// Real Opus packets and header, from the Ogg recording.
const audio::OpusStream& recorded() {
  // The recording is read and parsed on the first call only; later calls share the same stream, so
  // it is const and the returned reference stays valid between tests.
  static const audio::OpusStream stream = [] {
    std::string file = audio_test::fixture("ogg-mono-16k.opus");
    auto s = audio::read_ogg_opus(audio::bytes_of(file));
    EXPECT_TRUE(s);
    return *s;
  }();
  return stream;
}

// Builds a 19-byte header: 8 bytes of magic, version, channels, 2 bytes of pre-skip, 6 fixed
// bytes, then the family. Tests that cut it or replace its start rely on these positions.
std::string opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t family = 0) {
  std::string h = "OpusHead";
  h += '\x01';
  h += static_cast<char>(channels);
  // Pre-skip is little-endian: 312 is 0x0138, so 0x38 is written before 0x01.
  h += static_cast<char>(pre_skip & 0xFF);
  h += static_cast<char>(pre_skip >> 8);
  // The explicit length keeps the zero bytes; a plain C string would end at the first one.
  h += std::string("\x80\x3e\x00\x00\x00\x00", 6);
  h += static_cast<char>(family);
  return h;
}

// The 0x40 bit marks a two-byte number and leaves 14 bits for the value, so `v` must stay below
// 0x4000. For example, 256 becomes 0x41 0x00.
std::string two_byte_vint(std::uint16_t v) {
  return {static_cast<char>(0x40 | (v >> 8)), static_cast<char>(v & 0xFF)};
}

// A SimpleBlock lacing `frames` the given way (1 Xiph, 2 fixed, 3 EBML).
std::string laced(int kind, const std::vector<std::string>& frames) {
  // The count byte holds the number of frames less one, so `frames` must hold 1 to 256 entries.
  // The last frame's size is never written: it is whatever remains of the block.
  std::string rest(1, static_cast<char>(frames.size() - 1));
  if (kind == 1) {
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      std::size_t n = frames[i].size();
      // A Xiph size is a run of 255s closed by a byte below 255: 300 gives 0xFF 0x2D, and 255
      // itself needs a closing zero.
      rest += std::string(n / 255, '\xFF') + static_cast<char>(n % 255);
    }
  } else if (kind == 3 && frames.size() > 1) {
    // Only the first EBML size is absolute; the later ones are differences from the frame before.
    rest += two_byte_vint(static_cast<std::uint16_t>(frames[0].size()));
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
      int diff = static_cast<int>(frames[i].size()) - static_cast<int>(frames[i - 1].size());
      // The bias of 8191 stores a signed difference as an unsigned number. Going from 2 bytes to 6
      // is +4, stored as 8195, which is 0x60 0x03 with the length marker.
      rest += two_byte_vint(static_cast<std::uint16_t>(diff + 8191));
    }
  }
  for (const auto& f : frames) rest += f;
  // The lacing kind sits in bits 1 and 2 of the flags, giving 0x82, 0x84 and 0x86 for kinds 1 to
  // 3. Kind 2 writes no sizes at all, so its frames must be equally long.
  return simple_block(1, static_cast<std::uint8_t>(0x80 | kind << 1), rest);
}

}  // namespace

TEST(WebmLaces, EveryLacingKindGivesTheFramesInOrder) {
  const auto& p = recorded().packets;
  ASSERT_GE(p.size(), 3u);
  struct Row {
    const char* name;
    int kind;
    std::vector<std::string> frames;
  };
  // The 300-byte frame needs a Xiph size of more than one byte, and the one-frame rows have a
  // count byte but no sizes. The row of short strings has a size difference of each sign among its
  // frames, though the last size is left implicit.
  const Row rows[] = {
      {"EBML, one frame", 3, {p[0]}},
      {"EBML, two frames", 3, {p[0], p[1]}},
      {"EBML, three frames", 3, {p[0], p[1], p[2]}},
      {"EBML, a longer frame after a shorter", 3, {"ab", "abcdef", "x"}},
      {"Xiph, three frames", 1, {p[0], std::string(300, 'z'), p[2]}},
      {"Xiph, one frame", 1, {p[1]}},
      {"fixed, three frames", 2, {p[1], p[1], p[1]}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The unlaced block behind the laced one shows that the walk goes on at the right place after
    // a lace.
    std::string file = webm({TrackFields{}}, laced(row.kind, row.frames) + simple_block(1, 0x80, "tail"));
    auto s = audio::parse_webm_audio(audio::bytes_of(file));
    ASSERT_TRUE(s) << s.error().text;
    std::vector<std::string> want = row.frames;
    want.push_back("tail");
    EXPECT_EQ(s->packets, want);
  }
}

TEST(WebmLaces, LaceSizeIsTheNumberAfterTheCount) {
  // The first byte is the frame count and is skipped; 0x85 is a one-byte number with its marker
  // bit set, leaving 5.
  EXPECT_EQ(audio::read_lace_size(audio::bytes_of("\x02\x85"))->size, 5u);
  auto two = audio::read_lace_size(audio::bytes_of(std::string_view("\x02\x41\x00", 3)));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size, 256u);
  // The length covers the size's own bytes, without the count byte before them.
  EXPECT_EQ(two->length, 2u);
  // No size comes out when nothing follows the count, when a two-byte number has lost its second
  // byte, or when the first byte is zero and so carries no length marker.
  EXPECT_FALSE(audio::read_lace_size(audio::bytes_of("\x02")));
  EXPECT_FALSE(audio::read_lace_size(audio::bytes_of("\x02\x41")));
  EXPECT_FALSE(audio::read_lace_size(audio::bytes_of(std::string_view("\x02\x00", 2))));
}

TEST(WebmBlocks, MalformedBlocksRefused) {
  // Literals are split before "abc" because a hex escape would otherwise swallow those letters as
  // digits. In the negative row the first size is 2 and 0x5FFC holds 8188, a difference of -3, so
  // the second size would be -1.
  const std::string rows[] = {
      audio_test::element("\xA3", std::string("\x00\x00\x00\x80", 4)),  // zero track-number byte
      audio_test::element("\xA3", ""),                                  // no track number
      audio_test::element("\xA3", "\x81\x00"),                          // shorter than its header
      simple_block(1, 0x82, ""),                                        // Xiph lace without a count
      simple_block(1, 0x82, "\x01\xFF"),                                // Xiph size cut off
      simple_block(1, 0x82, "\x01\x09" "abc"),                          // Xiph size past the block
      simple_block(1, 0x86, "\x01\x8A" "abc"),                          // EBML size past the block
      simple_block(1, 0x86, "\x02\x82\x5F\xFC" "abcdef"),               // EBML size made negative
      simple_block(1, 0x86, std::string("\x01\x00", 2)),                // EBML size missing
  };
  for (const auto& block : rows) {
    SCOPED_TRACE(testing::PrintToString(block));
    std::string file = webm({TrackFields{}}, block);
    auto s = audio::parse_webm_audio(audio::bytes_of(file));
    ASSERT_FALSE(s);
    // One bad block refuses the whole file, with the same error whatever is wrong in it.
    EXPECT_EQ(s.error(), audio::AudioUploadError::unreadable("a block is malformed", "WebM"));
  }
}

TEST(WebmTracks, FirstOpusAudioTrackIsUsed) {
  const auto& head = opus_head(2, 312);
  // Blocks of the chosen track lie on both sides of the second Opus track's block, so packets must
  // be picked by track number and not by position.
  std::string cluster = simple_block(1, 0x80, "video") + simple_block(2, 0x80, "vorbis") +
                        simple_block(3, 0x80, "opus-a") + simple_block(4, 0x80, "opus-b") +
                        simple_block(3, 0x80, "opus-c");
  std::string file = webm({{1, 1, "V_VP8", "", -1},
                           {2, 2, "A_VORBIS", "", -1},
                           {3, 2, "A_OPUS", head, 2},
                           {4, 2, "A_OPUS", "", 1}},
                          cluster);
  auto s = audio::parse_webm_audio(audio::bytes_of(file));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->packets, (std::vector<std::string>{"opus-a", "opus-c"}));
  EXPECT_EQ(s->channels, 2);
  EXPECT_EQ(s->pre_skip, 312);

  // Without CodecPrivate: the Channels value (1 when absent) and no pre-skip.
  for (int channels : {-1, 2, 300}) {
    SCOPED_TRACE(channels);
    std::string plain = webm({{7, 2, "A_OPUS", "", channels}}, simple_block(7, 0x80, "x"));
    auto t = audio::parse_webm_audio(audio::bytes_of(plain));
    ASSERT_TRUE(t);
    // A count too big for a byte is clamped, not wrapped: 300 gives 255, where truncation would
    // give 44.
    EXPECT_EQ(t->channels, channels < 0 ? 1 : channels > 255 ? 255 : channels);
    EXPECT_EQ(t->pre_skip, 0);
  }
}

TEST(WebmTracks, WithoutOpusTheFirstAudioTrackNamesTheFile) {
  struct Row {
    std::vector<TrackFields> tracks;
    audio::AudioUploadError error;
  };
  // The error follows the first audio track, even with another codec behind it. AAC is recognised
  // with a profile suffix, "A_Opus" shows that the codec ID is case-sensitive, and an Opus codec
  // ID on a track of type 1 does not make it an audio track.
  const Row rows[] = {
      {{{1, 1, "V_VP9", "", -1}, {2, 2, "A_VORBIS", "", -1}, {3, 2, "A_AAC", "", -1}},
       audio::AudioUploadError::unsupported("Vorbis in WebM")},
      {{{3, 2, "A_AAC/MPEG4/LC", "", -1}}, audio::AudioUploadError::unsupported("AAC in WebM")},
      {{{3, 2, "A_FLAC", "", -1}, {4, 1, "A_OPUS", "", -1}}, audio::AudioUploadError::unsupported("a WebM file without Opus audio")},
      {{{3, 2, "A_Opus", "", -1}}, audio::AudioUploadError::unsupported("a WebM file without Opus audio")},
      {{{1, 1, "A_OPUS", "", -1}}, audio::AudioUploadError::unreadable("it holds no audio track", "WebM")},
      {{}, audio::AudioUploadError::unreadable("it holds no audio track", "WebM")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text);
    std::string file = webm(row.tracks, simple_block(3, 0x80, "x"));
    auto s = audio::parse_webm_audio(audio::bytes_of(file));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST(WebmTracks, OpusHeaderInCodecPrivateIsChecked) {
  struct Row {
    std::string head;
    audio::AudioUploadError error;
  };
  // The first header is one byte short, and the second has the full length but the wrong magic. A
  // nonzero family is refused with the channel-count error even when the header says two channels.
  const Row rows[] = {
      {opus_head(2, 0).substr(0, 18), audio::AudioUploadError::unreadable("its Opus header is missing or short", "WebM")},
      {"OpusTags" + opus_head(2, 0).substr(8), audio::AudioUploadError::unreadable("its Opus header is missing or short", "WebM")},
      {opus_head(2, 0, 1), audio::AudioUploadError::unsupported("Opus with more than two channels")},
      {opus_head(6, 0, 255), audio::AudioUploadError::unsupported("Opus with more than two channels")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text);
    std::string file = webm({{1, 2, "A_OPUS", row.head, -1}}, simple_block(1, 0x80, "x"));
    auto s = audio::parse_webm_audio(audio::bytes_of(file));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST(WebmWalk, EndsQuietlyWhereTheFileOrItsNumbersEnd) {
  std::string file = webm({TrackFields{}}, simple_block(1, 0x80, "one") + simple_block(1, 0x80, "two"));
  // Cut anywhere inside the second block: the first is kept.
  std::size_t second = file.rfind('\xA3');
  // The first cut falls just before the second block's ID, the last one leaves out only its final
  // byte.
  for (std::size_t cut = second; cut < file.size(); ++cut) {
    auto s = audio::parse_webm_audio(audio::bytes_of(std::string_view(file).substr(0, cut)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->packets, std::vector<std::string>{"one"});
  }
  // A zero byte where the next ID begins stops the walk.
  std::string stopped = webm({TrackFields{}}, simple_block(1, 0x80, "one") + std::string(1, '\0') +
                                                 simple_block(1, 0x80, "two"));
  EXPECT_EQ(audio::parse_webm_audio(audio::bytes_of(stopped))->packets, std::vector<std::string>{"one"});
  // Entered elements of unknown size are read on.
  std::string live = audio_test::kEbmlHead + "\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" +
                     audio_test::element("\x16\x54\xAE\x6B", audio_test::track_entry({})) +
                     "\x1F\x43\xB6\x75\xFF" + simple_block(1, 0x80, "live");
  // The two unknown sizes have different widths, eight bytes and one byte, both with all value
  // bits set.
  EXPECT_EQ(audio::parse_webm_audio(audio::bytes_of(live))->packets, std::vector<std::string>{"live"});
}

// A small file of countless empty frames can't take the memory of the frames it would decode
// to: past the packet limit only the count goes on, and the audio is more than an hour long.
TEST(WebmWalk, CountlessEmptyFramesAreTooLong) {
  std::string cluster;
  std::string block = simple_block(1, 0x84, "\xFF");  // 256 empty frames, fixed lacing
  // Rounding down and adding one passes the limit whether or not it is a multiple of 256: a limit
  // of 1000 would give 4 blocks, or 1024 frames.
  std::size_t blocks = audio::kMaxOpusPackets / 256 + 1;
  cluster.reserve(block.size() * blocks);
  for (std::size_t i = 0; i < blocks; ++i) cluster += block;
  std::string file = webm({TrackFields{}}, cluster);
  auto s = audio::parse_webm_audio(audio::bytes_of(file));
  // Parsing still succeeds here; it only sets the overflow mark and stops storing packets at the
  // limit. The refusal comes from the decoder below.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->overflow);
  EXPECT_EQ(s->packets.size(), audio::kMaxOpusPackets);
  auto wav = audio::decode_opus_to_wav(*s, "webm-opus");
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error(), audio::AudioUploadError::too_long());
}
