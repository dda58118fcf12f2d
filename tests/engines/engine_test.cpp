#include <gtest/gtest.h>

#include "core/engines/engine_set.hpp"

namespace engines = vurn_core::engines;

TEST(EngineKinds, EachEngineServesItsOwnKindOnly) {
  struct Case {
    const char* kind;
    bool llm;
    bool stt;
  };
  const Case cases[] = {
      {"language_model", true, false},   {"Language_model", false, false}, {"language_model ", false, false},
      {"audio_transcriber", false, true}, {"AUDIO_TRANSCRIBER", false, false}, {"image_classifier", false, false},
      {"audio_classifier", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engines::language_model_engine_serves(c.kind), c.llm) << c.kind;
    EXPECT_EQ(engines::speech_engine_serves(c.kind), c.stt) << c.kind;
  }
  // The kinds are the desired state's own texts.
  using vurn_core::state::desired::PipelineKind;
  EXPECT_EQ(vurn_core::state::desired::kind_text(PipelineKind::LanguageModel), engines::kLanguageModelKind);
  EXPECT_EQ(vurn_core::state::desired::kind_text(PipelineKind::AudioTranscriber), engines::kAudioTranscriberKind);
}
