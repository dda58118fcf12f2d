#include "core/serve/audio/opus.hpp"
#include "core/serve/audio/opus_library.hpp"

#include <opus.h>

#include <array>
#include <cstdint>
#include <memory>

namespace vurn_core::serve::audio {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kMaxFrame = 1920;  // samples per channel: 120 ms at 16 kHz, the longest Opus frame
constexpr std::size_t kInitialWav = 320'044;  // the header and ten seconds

void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

std::string wav_header(std::uint32_t data_bytes) {
  std::string h(44, '\0');
  h.replace(0, 4, "RIFF");
  put_u32(h, 4, data_bytes + 36);
  h.replace(8, 4, "WAVE");
  h.replace(12, 4, "fmt ");
  put_u32(h, 16, 16);
  put_u16(h, 20, 1);
  put_u16(h, 22, 1);
  put_u32(h, 24, kSampleRate);
  put_u32(h, 28, kSampleRate * 2);
  put_u16(h, 32, 2);
  put_u16(h, 34, 16);
  h.replace(36, 4, "data");
  put_u32(h, 40, data_bytes);
  return h;
}

Result<std::string, AudioUploadError> decode_opus_to_wav(const OpusStream& stream, std::string_view label) {
  if (stream.channels != 1 && stream.channels != 2)
    return fail(AudioUploadError::unsupported("Opus with more than two channels"));
  if (stream.packets.empty()) return fail(AudioUploadError::unreadable("it holds no audio", std::string(label)));
  // More packets than the limit decode to more than an hour whatever they hold.
  if (stream.overflow) return fail(AudioUploadError::too_long());

  if (const auto& opened = open_opus_library(); !opened)
    return fail(AudioUploadError::unreadable(opened.error().text(), std::string(label)));
  int channels = stream.channels;
  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder(opus_decoder_create(kSampleRate, channels, &error));
  if (!decoder || error != OPUS_OK)
    return fail(AudioUploadError::unreadable(opus_strerror(error), std::string(label)));

  std::string wav = wav_header(0);
  wav.reserve(kInitialWav);
  std::size_t to_drop = stream.pre_skip / 3;
  int last_good = 320;
  std::size_t failed = 0;
  std::array<opus_int16, 2 * kMaxFrame> pcm{};

  auto write = [&](opus_int16 sample) {
    if (to_drop > 0) {
      --to_drop;
      return;
    }
    auto u = static_cast<std::uint16_t>(sample);
    wav.push_back(static_cast<char>(u & 0xFF));
    wav.push_back(static_cast<char>(u >> 8));
  };

  for (const std::string& packet : stream.packets) {
    int got = opus_decode(decoder.get(), reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), pcm.data(), kMaxFrame, 0);
    if (got >= 0) {
      if (got != 0) last_good = got;
    } else {
      ++failed;
      got = opus_decode(decoder.get(), nullptr, 0, pcm.data(), last_good, 0);
      if (got < 0) got = 0;
    }
    for (int i = 0; i < got; ++i) {
      if (channels == 1) {
        write(pcm[i]);
      } else {
        write(mix_to_mono(pcm[2 * i], pcm[2 * i + 1]));
      }
    }
    if (wav.size() > kMaxWavBytes) return fail(AudioUploadError::too_long());
  }
  if (2 * failed > stream.packets.size())
    return fail(AudioUploadError::unreadable("most of its audio couldn't be decoded", std::string(label)));
  auto data_bytes = static_cast<std::uint32_t>(wav.size() - 44);
  put_u32(wav, 4, data_bytes + 36);
  put_u32(wav, 40, data_bytes);
  return wav;
}

}  // namespace vurn_core::serve::audio
