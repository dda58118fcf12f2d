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
  // A finished Anthropic reply reads and drops what the provider still sends, to its end.
  bool reads_rest_when_finished() const override { return true; }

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
  // A finished Responses reply ends at once, without reading the rest of the provider's.
  bool finished() const override { return t_.finished(); }

 private:
  translate::openai_responses::ResponsesReplyTranslator t_;
};

class MessagesOverChat final : public DialectTranslator {
 public:
  explicit MessagesOverChat(translate::openai_chat::ToolCallExtras& extras) : extras_(&extras) {}
  json::Value request(const json::Value& body, const policy::CloudProvider& provider) const override {
    return translate::anthropic::anthropic_to_chat_request(body, provider, *extras_);
  }
  std::unique_ptr<ReplyFilter> reply(std::string model, const json::Value*, bool streaming) const override {
    return std::make_unique<AnthropicReply>(std::move(model), streaming, *extras_);
  }

 private:
  translate::openai_chat::ToolCallExtras* extras_;
};

class ResponsesOverChat final : public DialectTranslator {
 public:
  ResponsesOverChat(runtime::Clock& clock, translate::openai_responses::UuidSource uuid)
      : clock_(&clock), uuid_(std::move(uuid)) {}
  json::Value request(const json::Value& body, const policy::CloudProvider& provider) const override {
    return translate::openai_responses::responses_to_chat_request(body, provider);
  }
  std::unique_ptr<ReplyFilter> reply(std::string, const json::Value* body, bool streaming) const override {
    return std::make_unique<ResponsesReply>(body != nullptr
                                                ? translate::openai_responses::inspect_responses_request(*body)
                                                : translate::openai_responses::ResponsesRequestInfo{},
                                            streaming, uuid_, *clock_);
  }

 private:
  runtime::Clock* clock_;
  translate::openai_responses::UuidSource uuid_;
};

}  // namespace

DialectTranslators dialect_translators(runtime::Clock& clock, translate::openai_chat::ToolCallExtras& extras,
                                       translate::openai_responses::UuidSource uuid) {
  return DialectTranslators(std::make_shared<const MessagesOverChat>(extras),
                            std::make_shared<const ResponsesOverChat>(clock, std::move(uuid)));
}

}  // namespace vurn_core::serve
