#include "core/serve/translators.hpp"

#include <stdexcept>
#include <utility>

namespace vurn_core::serve {

namespace {

class PassThrough final : public DialectTranslator {
 public:
  json::Value request(const json::Value& body, const policy::CloudProvider&) const override { return body; }
  std::unique_ptr<ReplyFilter> reply(std::string, const json::Value*, bool) const override { return nullptr; }
};

}  // namespace

const DialectTranslator& pass_through_translator() {
  static const PassThrough kPassThrough;
  return kPassThrough;
}

DialectTranslators::DialectTranslators(std::shared_ptr<const DialectTranslator> messages_over_chat,
                                       std::shared_ptr<const DialectTranslator> responses_over_chat)
    : messages_over_chat_(std::move(messages_over_chat)), responses_over_chat_(std::move(responses_over_chat)) {
  if (!messages_over_chat_ || !responses_over_chat_)
    throw std::invalid_argument("a dialect translator is missing");
}

const DialectTranslator& DialectTranslators::of(Translation translation) const {
  switch (translation) {
    case Translation::MessagesOverChat: return *messages_over_chat_;
    case Translation::ResponsesOverChat: return *responses_over_chat_;
    case Translation::None: break;
  }
  return pass_through_translator();
}

}  // namespace vurn_core::serve
