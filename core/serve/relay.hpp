#pragma once

// The reply relay: the destination's body read chunk by chunk, through the reply's stages
// (`stages.hpp`), onto the client's connection, with the keep-alive ping and the stall watchdog
// timed beside it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/runtime/clock.hpp"
#include "core/serve/bodies.hpp"

namespace vurn_core::serve {

// The largest whole (not streamed) reply passed on in one write with its length.
inline constexpr std::uint64_t kWholeReplyLimit = 1024 * 1024;

// Writes the reply head (the destination's status, with the fields the caller set in `response`:
// its Content-Type first) and passes the body through the reply's stages (`ReplyChain`): a reply
// that is no event stream (`parts.streaming`) and declares a length within `kWholeReplyLimit` in
// one write with its length, any other streamed until it ends, breaks off, stalls or the client
// goes away.
boost::asio::awaitable<void> stream_client_reply(http::ServerRequest& request, http::ServerResponse& response,
                                                 http::ClientResponse upstream, ReplyParts parts,
                                                 runtime::Clock& clock);

}  // namespace vurn_core::serve
