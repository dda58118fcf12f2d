// The reconcile queue's sending rule: which kinds take one of the 256 change permits, what a
// sender learns when none is free or the worker is gone, and that every permit comes back.

#include <gtest/gtest.h>

#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "core/daemon/channels.hpp"

namespace {

namespace dm = vurn_core::daemon;
namespace rt = vurn_core::runtime;
using R = dm::ReconcileRequest;

struct Kind {
  const char* what;
  std::function<R()> request;  // a fresh request each time: a shutdown's reply slot cannot be copied
  bool needs_permit;
};

std::vector<Kind> kinds() {
  dm::DesiredState d;
  auto apply = [d](std::optional<std::string> cid, std::optional<std::string> start) {
    return [=] { return R{R::Reconcile{d, dm::ReconcileContext{"", cid, start}, std::nullopt}}; };
  };
  std::vector<Kind> out;
  out.push_back({"reconcile", apply(std::nullopt, std::nullopt), false});
  out.push_back({"reconcile with an id", apply("c1", std::nullopt), true});
  out.push_back({"reconcile with an empty id", apply("", std::nullopt), true});
  out.push_back({"reconcile starting a pipeline", apply(std::nullopt, "p1"), true});
  out.push_back({"uninstall",
                 [d] { return R{R::Uninstall{d, dm::ReportContext{"", "p1", "m.gguf", std::nullopt}, std::nullopt}}; },
                 true});
  out.push_back({"bring in line", [d] { return R{R::BringInLine{d}}; }, false});
  out.push_back({"restart", [d] { return R{R::RestartEngine{d, "llm"}}; }, false});
  out.push_back({"nudge", [] { return R{R::PipelineKindNudge{"language_model"}}; }, false});
  out.push_back({"load ahead", [] { return R{R::LoadAhead{"chat"}}; }, false});
  out.push_back({"update", [] { return R{R::StageUpdate{std::nullopt, nullptr, false, {}}}; }, true});
  out.push_back({"stop all", [] { return R{R::StopAll{}}; }, false});
  return out;
}

TEST(ReconcileQueue, KindsThatMustBeAnsweredTakeAPermitAndAreDroppedWhenNoneIsFree) {
  for (auto& k : kinds()) {
    auto [tx, rx] = dm::reconcile_queue();
    ASSERT_EQ(dm::send_reconcile_request(tx, k.request()), dm::ReconcileSend::Queued) << k.what;
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(got->permit.has_value(), k.needs_permit) << k.what;
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits - (k.needs_permit ? 1 : 0)) << k.what;
    got.reset();
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits) << k.what << ": back once the worker drops it";

    // 256 outstanding: a kind that needs a permit is dropped, the others still go.
    auto all = tx.limiter->try_acquire(dm::kChangePermits);
    ASSERT_TRUE(all);
    EXPECT_EQ(dm::send_reconcile_request(tx, k.request()),
              k.needs_permit ? dm::ReconcileSend::NoPermit : dm::ReconcileSend::Queued)
        << k.what;
    EXPECT_EQ(rx.try_recv().has_value(), !k.needs_permit) << k.what;

    // A permit the caller holds goes with a kind that needs one and back at once otherwise.
    auto one = all->split(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(dm::send_reconcile_request_with_permit(tx, k.request(), std::move(*one)), dm::ReconcileSend::Queued)
        << k.what;
    EXPECT_EQ(tx.limiter->available(), k.needs_permit ? 0u : 1u) << k.what;
    got = rx.try_recv();
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(got->permit.has_value(), k.needs_permit) << k.what;
    got.reset();
    all.reset();

    // The worker gone: dropped with its permit.
    rx.close();
    EXPECT_EQ(dm::send_reconcile_request(tx, k.request()), dm::ReconcileSend::QueueClosed) << k.what;
    auto held = tx.limiter->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(dm::send_reconcile_request_with_permit(tx, k.request(), std::move(*held)), dm::ReconcileSend::QueueClosed)
        << k.what;
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits) << k.what;
  }
}

}  // namespace
