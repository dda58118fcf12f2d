#pragma once

// Brennix's messages leave the main loop through one queue, and a task of their own puts them on
// the session in the order the loop queued them: a put that stalls holds up only the messages
// behind it, never the loop's other sources. A message goes out on the session that was open when
// it was queued; once the loop drops that session, what still waits for it is given up and a put
// in flight for it is cancelled.
//
// Analytics batches go the same way, and the publisher tells the loop, which owns the analytics
// state, what became of each (taken, or not sent: a failed put, which also gives up the rest of
// the round's batches, or a session given up), in queue order, then the end of the round's
// batches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/lifecycle/outbox.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/telemetry/analytics.hpp"
#include "core/transport/messages.hpp"
#include "core/transport/publish.hpp"

namespace vurn_core::daemon {

// Messages waiting for their put; while the queue is full a new one is dropped (the session then
// takes nothing at all, and the bound keeps the memory of a stalled session small).
inline constexpr std::size_t kPublishQueueCapacity = 256;

struct Publication {
  struct CommandResult {
    std::string cid;
    transport::messages::CommandResult result;
  };
  // The lifecycle's messages as its handlers make them; a model result is put on `key` + "/" +
  // the wall-clock time of the put.
  using ModelStatus = lifecycle::Outbox::ModelStatus;
  using DeployProgress = lifecycle::Outbox::DeployProgress;
  using ModelResult = lifecycle::Outbox::ModelResult;
  // Put on the metrics key with the wall-clock time of the put.
  struct Metrics {
    transport::messages::MetricsSample sample;
  };
  struct Log {
    transport::messages::LogRecord record;
  };
  struct Lifecycle {
    transport::messages::LifecycleMessage message;
  };
  // One analytics batch on the analytics key, reported back as taken or not sent.
  struct Analytics {
    telemetry::analytics::BatchToSend batch;
  };
  // The end of one round's analytics batches, reported back whatever the session.
  struct AnalyticsEnd {};
  // Answered once everything queued before it has been put or given up.
  struct Flush {
    runtime::OneshotSender<bool> done;
  };
  using Message = std::variant<CommandResult, ModelStatus, DeployProgress, ModelResult, Metrics, Log, Lifecycle,
                               Analytics, AnalyticsEnd, Flush>;

  transport::MaybeTransport transport;
  std::uint64_t session = 0;  // the session's number among the ones this publisher served
  Message message;
};

class Publisher {
 public:
  explicit Publisher(runtime::Clock& clock, std::size_t capacity = kPublishQueueCapacity);

  // Starts the task that puts the queued messages (the queue keeps them until then).
  void start(const boost::asio::any_io_executor& ex);
  // Queues `message` for the session of `transport` (nothing without one). Never waits; false
  // when the message was not queued (no session, or the queue is full).
  bool publish(const transport::MaybeTransport& transport, Publication::Message message);
  // Waits until everything queued so far has been put or given up, at most `limit`; true when it
  // was within it.
  boost::asio::awaitable<bool> flush(runtime::Duration limit);
  // The loop dropped its session: the messages still queued for it are given up and a put in
  // flight for it is cancelled.
  boost::asio::awaitable<void> session_dropped();
  // Stops the task; what is still queued is dropped.
  boost::asio::awaitable<void> stop();

  // Messages queued and not yet taken by the task.
  std::size_t queued() const;
  // What became of the analytics batches, in queue order: one report per batch queued, then one
  // per end marker. The loop reads it as one of its sources.
  runtime::Receiver<telemetry::analytics::BatchReport>& batch_reports();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vurn_core::daemon
