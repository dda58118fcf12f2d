#pragma once

// Checks the Zenoh targets share: a message the decoder accepts is encoded again and decodes back
// as the same message (for the kinds the client writes).

#include <string>

#include "fuzz/fuzz.hpp"
#include "core/transport/zenoh/codec.hpp"

namespace vurn_fuzz::zenoh {

namespace codec = vurn_core::transport::zenoh::codec;

template <class M>
std::string encoded(const M& m) {
  std::string out;
  codec::encode(out, m);
  return out;
}

inline void check_network(const codec::NetworkMessage& m) {
  if (std::holds_alternative<codec::Stepped>(m)) return;
  const std::string bytes = std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, codec::Stepped>) {
          return {};
        } else {
          return encoded(v);
        }
      },
      m);
  auto back = codec::decode_network_message(bytes);
  if (!back) fault("an encoded network message does not decode", back.error().text());
  if (back->index() != m.index()) fault("an encoded network message decodes as another kind");
  bool same = true;
  if (const auto* p = std::get_if<codec::Push>(&m)) {
    const auto& q = std::get<codec::Push>(*back);
    same = p->key == q.key && p->del == q.del && (p->del || p->payload == q.payload) &&
           p->timestamp == q.timestamp && p->encoding == q.encoding && p->attachment == q.attachment;
  } else if (const auto* k = std::get_if<codec::DeclareKeyExpr>(&m)) {
    const auto& q = std::get<codec::DeclareKeyExpr>(*back);
    same = k->id == q.id && k->expr.scope == q.expr.scope && k->expr.suffix == q.expr.suffix;
  } else if (const auto* s = std::get_if<codec::DeclareSubscriber>(&m)) {
    const auto& q = std::get<codec::DeclareSubscriber>(*back);
    same = s->id == q.id && s->expr == q.expr;
  } else if (const auto* u = std::get_if<codec::UndeclareKeyExpr>(&m)) {
    same = u->id == std::get<codec::UndeclareKeyExpr>(*back).id;
  } else if (const auto* v = std::get_if<codec::UndeclareSubscriber>(&m)) {
    same = v->id == std::get<codec::UndeclareSubscriber>(*back).id;
  }
  if (!same) fault("an encoded network message decodes with other fields");
}

}  // namespace vurn_fuzz::zenoh
