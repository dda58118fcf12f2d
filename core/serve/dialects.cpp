#include "core/serve/dialects.hpp"

#include <utility>

#include "core/translate/anthropic.hpp"

namespace vurn_core::serve {

namespace {

class AnthropicReply final : public ReplyFilter {
 public:
  AnthropicReply(std::string model, bool streaming, translate::openai_chat::ToolCallExtras& extras)
      : t_(std::move(model), streaming, extras) {}
  void feed(std::string_view chunk, std::string& out) override { t_.feed(chunk, out); }
  void finish(std::string& out) override { t_.finish(out); }
  bool finished() const override { return t_.finished(); }

 private:
  translate::anthropic::AnthropicReplyTranslator t_;
};

class ResponsesReply final : public ReplyFilter {
 public:
  ResponsesReply(translate::openai_responses::ResponsesRequestInfo info, bool streaming, translate::openai_responses::UuidSource uuid,
                 const runtime::Clock& clock)
      : t_(std::move(info), streaming, std::move(uuid), clock) {}
  void feed(std::string_view chunk, std::string& out) override { t_.feed(chunk, out); }
  void finish(std::string& out) override { t_.finish(out); }
  bool upstream_failed(std::string& out) override { return t_.upstream_failed(out); }
  bool finished() const override { return t_.finished(); }

 private:
  translate::openai_responses::ResponsesReplyTranslator t_;
};

}  // namespace

DialectTranslators dialect_translators(runtime::Clock& clock, translate::openai_chat::ToolCallExtras& extras,
                                       translate::openai_responses::UuidSource uuid) {
  DialectTranslators d;
  d.anthropic_to_chat = [&extras](const json::Value& body, const policy::CloudProvider& provider) {
    return translate::anthropic::anthropic_to_chat_request(body, provider, extras);
  };
  d.responses_to_chat = [](const json::Value& body, const policy::CloudProvider& provider) {
    return translate::openai_responses::responses_to_chat_request(body, provider);
  };
  d.anthropic_reply = [&extras](std::string model, bool streaming) -> std::unique_ptr<ReplyFilter> {
    return std::make_unique<AnthropicReply>(std::move(model), streaming, extras);
  };
  d.responses_reply = [&clock, uuid = std::move(uuid)](const json::Value* body,
                                                      bool streaming) -> std::unique_ptr<ReplyFilter> {
    return std::make_unique<ResponsesReply>(
        body != nullptr ? translate::openai_responses::inspect_responses_request(*body) : translate::openai_responses::ResponsesRequestInfo{},
        streaming, uuid, clock);
  };
  return d;
}

}  // namespace vurn_core::serve
