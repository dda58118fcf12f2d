// Decoding Opus packets to WAV: pre-skip, stereo mixing, lost packets and the hour limit; and
// the Ogg walker's own cases.
#include <gtest/gtest.h>

#include "tests/serve/audio/helpers.hpp"
#include "core/serve/audio/ogg.hpp"
#include "core/serve/audio/opus.hpp"

namespace audio = vurn_core::serve::audio;

namespace {

// Drives the two halves of Ogg decoding separately. decode_opus_to_wav gets a stream read from a
// recording, or one that of puts together from a few packets without a container; read_ogg_opus
// gets files that ogg_page builds byte by byte. Expected sizes follow from the output, 16 kHz mono
// with 2 bytes per sample after a 44-byte header, while pre-skip is counted at 48 kHz.
audio::OpusStream recorded() {
  std::string file = audio_test::fixture("ogg-mono-16k.opus");
  auto s = audio::read_ogg_opus(audio::bytes_of(file));
  EXPECT_TRUE(s);
  return *s;
}

// A valid 120 ms packet: SILK 60 ms frames (config 3), code 3, two empty frames.
const std::string kSilent120ms("\x1B\x02", 2);
// Not a valid packet: code 3 with no frames.
const std::string kBroken("\x1B\x00", 2);

// The defaults, mono without pre-skip, let a row's sample count follow from its packets alone.
audio::OpusStream of(std::vector<std::string> packets, std::uint8_t channels = 1, std::uint16_t pre_skip = 0) {
  audio::OpusStream s;
  s.packets = std::move(packets);
  s.channels = channels;
  s.pre_skip = pre_skip;
  return s;
}

}  // namespace

TEST(OpusDecode, StereoPairsMixedHalfAndHalf) {
  struct Row {
    std::int16_t left, right, mono;
  };
  // Each side is halved toward zero before the two are added, so the sum can't leave 16 bits.
  // 32767 twice gives 16383 + 16383 = 32766, and -3 twice gives -1 + -1 = -2; adding first would
  // give 32767 and -3.
  const Row rows[] = {{32767, 32767, 32766}, {-3, -3, -2}, {-32768, -32768, -32768}, {3, 0, 1},
                      {1, -1, 0},           {-1, 0, 0},   {32767, -32768, -1}};
  for (const auto& r : rows) EXPECT_EQ(audio::mix_to_mono(r.left, r.right), r.mono) << r.left << " " << r.right;
}

TEST(OpusDecode, PreSkipDropsAThirdOfItsSamplesFromTheStart) {
  audio::OpusStream s = recorded();
  ASSERT_EQ(s.pre_skip, 312);
  auto with = audio::decode_opus_to_wav(s, "ogg-opus");
  s.pre_skip = 0;
  auto without = audio::decode_opus_to_wav(s, "ogg-opus");
  ASSERT_TRUE(with && without);
  // 312 samples at 48 kHz are 104 at 16 kHz, or 208 bytes.
  ASSERT_EQ(without->size() - with->size(), 104u * 2);
  // What remains is identical byte for byte, so the start has to be decoded and then dropped;
  // leaving out packets would change the decoder's state for the ones that follow.
  EXPECT_EQ(with->substr(44), without->substr(44 + 208));
  // More pre-skip than audio leaves an empty WAV.
  auto all = audio::decode_opus_to_wav(of({kSilent120ms}, 1, 65535), "ogg-opus");
  ASSERT_TRUE(all);
  // 65535 / 3 = 21845 samples to drop, but the packet holds 1920. The drop has to stop at the end
  // of the audio, leaving the header alone.
  EXPECT_EQ(all->size(), 44u);
  EXPECT_EQ(*all, audio::wav_header(0));
}

TEST(OpusDecode, LostPacketsConcealedUnlessMostAreLost) {
  // A packet of 320 samples, 20 ms at 16 kHz, on which the counts below rest.
  const std::string good = recorded().packets[10];
  struct Row {
    std::vector<std::string> packets;
    bool decodes;
    std::size_t samples;
  };
  // Two lost of three is more than half and refused; two of four is exactly half and still
  // decoded. In the third row the lost packets come first, with no earlier size to take, so the
  // total is 640 + 3840 = 4480 samples.
  const Row rows[] = {
      {{good, kBroken, kBroken}, false, 0},
      {{good, kBroken, good, kBroken}, true, 4 * 320},   // each lost packet takes the last good size
      {{kBroken, kBroken, kSilent120ms, kSilent120ms}, true, 2 * 320 + 2 * 1920},  // 320 before any good one
      {{kBroken}, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.packets.size());
    auto wav = audio::decode_opus_to_wav(of(row.packets), "webm-opus");
    if (!row.decodes) {
      ASSERT_FALSE(wav);
      // The format in the error is the one the caller passed in, here webm-opus.
      EXPECT_EQ(wav.error(), audio::AudioUploadError::unreadable("most of its audio couldn't be decoded", "webm-opus"));
      continue;
    }
    ASSERT_TRUE(wav);
    EXPECT_EQ(audio_test::wav_samples(*wav), row.samples);
  }
}

TEST(OpusDecode, StreamsThatCannotBeDecodedRefused) {
  struct Row {
    audio::OpusStream stream;
    audio::AudioUploadError error;
  };
  // The first two rows hold a good packet, so the channel count alone gets them refused, and zero
  // channels share the text for too many. The last has an allowed count and fails for its lack of
  // packets.
  const Row rows[] = {
      {of({kSilent120ms}, 0), audio::AudioUploadError::unsupported("Opus with more than two channels")},
      {of({kSilent120ms}, 3), audio::AudioUploadError::unsupported("Opus with more than two channels")},
      {of({}, 2), audio::AudioUploadError::unreadable("it holds no audio", "ogg-opus")},
  };
  for (const auto& row : rows) {
    auto wav = audio::decode_opus_to_wav(row.stream, "ogg-opus");
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), row.error);
  }
}

TEST(OpusDecode, MoreThanAnHourIsTooLong) {
  // 30,000 packets of 120 ms are exactly an hour; one more is too long.
  std::vector<std::string> hour(30000, kSilent120ms);
  auto exact = audio::decode_opus_to_wav(of(hour), "ogg-opus");
  ASSERT_TRUE(exact);
  // 30,000 packets of 1920 samples are 57,600,000 samples, so the limit is 115,200,044 bytes with
  // the header. It is inclusive: a WAV of exactly this size passes.
  EXPECT_EQ(exact->size(), audio::kMaxWavBytes);
  hour.push_back(kSilent120ms);
  auto over = audio::decode_opus_to_wav(of(hour), "ogg-opus");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), audio::AudioUploadError::too_long());
}

namespace {

// One Ogg page of one stream: `packets` laced whole (the last, of a multiple of 255 bytes, may
// be left open with `open`).
std::string ogg_page(std::uint32_t serial, std::uint8_t flags, const std::vector<std::string>& packets, bool open = false) {
  std::string lacing, body;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::size_t n = packets[i].size();
    // Ogg gives a packet's length as a run of 255s and one smaller value: 600 bytes are 255, 255,
    // 90, and 255 bytes are 255, 0.
    lacing += std::string(n / 255, '\xFF');
    // The smaller value is what ends a packet. Leaving it out makes the packet run on into the
    // stream's next page.
    if (!(open && i + 1 == packets.size())) lacing += static_cast<char>(n % 255);
    body += packets[i];
  }
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(flags);
  page += std::string(8, '\0');  // granule position
  for (int i = 0; i < 4; ++i) page += static_cast<char>((serial >> (8 * i)) & 0xFF);
  // Both stay zero in pages that the tests below expect to be read, so the reader can't insist on
  // a matching checksum.
  page += std::string(8, '\0');  // sequence number and checksum
  // The count is a single byte, so a page built here can have at most 255 lacing values.
  page += static_cast<char>(lacing.size());
  return page + lacing + body;
}

// After the magic come version 1, one channel, a pre-skip of 0x0138 = 312 and a rate of 0x3E80 =
// 16000, lowest byte first. The length is given because a plain literal would end at the first
// zero byte.
const std::string kHead = std::string("OpusHead\x01\x01\x38\x01\x80\x3e\x00\x00\x00\x00\x00", 19);

}  // namespace

TEST(OggWalk, StreamChoiceAndPackets) {
  std::string a(600, 'a');  // over two pages
  // Flag 2 marks a stream's first page. Stream 7 opens the file but isn't Opus, so stream 9 is
  // chosen and the pages of 7 in between are passed over. The long packet is laced as 255 on one
  // page and 255, 90 on the next, which has no continued flag: the open lacing alone joins them.
  std::string file = ogg_page(7, 2, {"\x01vorbis-header"}) + ogg_page(9, 2, {kHead}) + ogg_page(9, 0, {"OpusTags"}) +
                     ogg_page(7, 0, {"vorbis data"}) + ogg_page(9, 0, {"p1", a.substr(0, 255)}, true) +
                     ogg_page(9, 0, {a.substr(255)}) + ogg_page(9, 4, {"p3", std::string(255, 'u')}, true);
  auto s = audio::read_ogg_opus(audio::bytes_of(file));
  ASSERT_TRUE(s);
  // OpusTags isn't audio and is left out, and so is the run of 'u', which the file ends without
  // closing.
  EXPECT_EQ(s->packets, (std::vector<std::string>{"p1", a, "p3"}));
  EXPECT_EQ(s->channels, 1);
  EXPECT_EQ(s->pre_skip, 312);
}

TEST(OggWalk, WhatAFileWithoutOpusHolds) {
  struct Row {
    std::string file;
    audio::AudioUploadError error;
  };
  // Magic cut short ("\x01vorbi", "Opus") names no codec, while a whole OpusHead without its
  // fields is a broken Opus file. With two foreign streams the first is named. kHead on a page
  // without flag 2 starts no stream. The bad page in the last row has 4 + 23 = 27 bytes, a full
  // page header, so its magic is what is refused.
  const Row rows[] = {
      {ogg_page(1, 2, {"\x7F" "FLAC..."}) + ogg_page(2, 2, {"\x01vorbis"}), audio::AudioUploadError::unsupported("FLAC in Ogg")},
      {ogg_page(1, 2, {"Speex   "}), audio::AudioUploadError::unsupported("Speex in Ogg")},
      {ogg_page(1, 2, {"\x01vorbi"}), audio::AudioUploadError::unsupported("an Ogg file without Opus audio")},
      {ogg_page(1, 2, {"Opus"}), audio::AudioUploadError::unsupported("an Ogg file without Opus audio")},
      {ogg_page(1, 0, {kHead}), audio::AudioUploadError::unreadable("it holds no audio", "Ogg")},
      {"", audio::AudioUploadError::unreadable("it holds no audio", "Ogg")},
      {ogg_page(1, 2, {"OpusHead"}), audio::AudioUploadError::unreadable("its Opus header is missing or short", "Ogg")},
      {ogg_page(1, 2, {kHead}) + "OggX" + std::string(23, '\0'),
       audio::AudioUploadError::unreadable("a page doesn't start where the last one ended", "Ogg")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.text);
    auto s = audio::read_ogg_opus(audio::bytes_of(row.file));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
  }
}

TEST(OggWalk, CutAnywhereKeepsTheWholePackets) {
  std::string file = ogg_page(5, 2, {kHead}) + ogg_page(5, 0, {"tags"}) + ogg_page(5, 0, {"one"});
  std::string full = file + ogg_page(5, 0, {"two"});
  // The last page is 27 + 1 + 3 = 31 bytes, so the cuts run from none of it to all but its final
  // byte. None of them may cause an error or let part of "two" through.
  for (std::size_t cut = file.size(); cut < full.size(); ++cut) {
    auto s = audio::read_ogg_opus(audio::bytes_of(std::string_view(full).substr(0, cut)));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->packets, std::vector<std::string>{"one"});
  }
}
