// The reconcile queue's sending rule: which kinds take one of the 256 change permits, what a
// sender learns when none is free or the worker is gone, and that every permit comes back.

#include <gtest/gtest.h>

#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "vurn_core/daemon/channels.hpp"

namespace {

namespace dm = vurn_core::daemon;
namespace rt = vurn_core::runtime;
using R = dm::ReconcileRequest;

struct Kind {
  const char* what;
  decltype(R::value) request;
  bool needs_permit;
};

std::vector<Kind> kinds() {
  dm::DesiredState d;
  std::vector<Kind> out;
  out.push_back({"reconcile", R::Reconcile{d, std::nullopt, std::nullopt, "", std::nullopt}, false});
  out.push_back({"reconcile with an id", R::Reconcile{d, "c1", std::nullopt, "", std::nullopt}, true});
  out.push_back({"reconcile with an empty id", R::Reconcile{d, "", std::nullopt, "", std::nullopt}, true});
  out.push_back({"reconcile starting a pipeline", R::Reconcile{d, std::nullopt, "p1", "", std::nullopt}, true});
  out.push_back({"uninstall", R::Uninstall{d, "p1", "m.gguf", "", std::nullopt, std::nullopt}, true});
  out.push_back({"bring in line", R::BringInLine{d}, false});
  out.push_back({"restart", R::RestartEngine{d, "llm"}, false});
  out.push_back({"nudge", R::KindNudge{"language_model"}, false});
  out.push_back({"load ahead", R::LoadAhead{"chat"}, false});
  out.push_back({"update", R::Update{std::nullopt, nullptr, false}, true});
  out.push_back({"stop all", R::StopAll{nullptr}, false});
  return out;
}

TEST(ReconcileQueue, KindsThatMustBeAnsweredTakeAPermitAndAreDroppedWhenNoneIsFree) {
  for (auto& k : kinds()) {
    auto [tx, rx] = dm::reconcile_queue();
    ASSERT_EQ(dm::send_reconcile_request(tx, R{k.request, std::nullopt}), dm::ReconcileSend::Queued) << k.what;
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(got->permit.has_value(), k.needs_permit) << k.what;
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits - (k.needs_permit ? 1 : 0)) << k.what;
    got.reset();
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits) << k.what << ": back once the worker drops it";

    // 256 outstanding: a kind that needs a permit is dropped, the others still go.
    auto all = tx.limiter->try_acquire(dm::kChangePermits);
    ASSERT_TRUE(all);
    EXPECT_EQ(dm::send_reconcile_request(tx, R{k.request, std::nullopt}),
              k.needs_permit ? dm::ReconcileSend::NoPermit : dm::ReconcileSend::Queued)
        << k.what;
    EXPECT_EQ(rx.try_recv().has_value(), !k.needs_permit) << k.what;

    // A permit the caller holds goes with a kind that needs one and back at once otherwise.
    auto one = all->split(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(dm::send_reconcile_request_with_permit(tx, R{k.request, std::nullopt}, std::move(*one)), dm::ReconcileSend::Queued)
        << k.what;
    EXPECT_EQ(tx.limiter->available(), k.needs_permit ? 0u : 1u) << k.what;
    got = rx.try_recv();
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(got->permit.has_value(), k.needs_permit) << k.what;
    got.reset();
    all.reset();

    // The worker gone: dropped with its permit.
    rx.close();
    EXPECT_EQ(dm::send_reconcile_request(tx, R{k.request, std::nullopt}), dm::ReconcileSend::QueueClosed) << k.what;
    auto held = tx.limiter->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(dm::send_reconcile_request_with_permit(tx, R{k.request, std::nullopt}, std::move(*held)), dm::ReconcileSend::QueueClosed)
        << k.what;
    EXPECT_EQ(tx.limiter->available(), dm::kChangePermits) << k.what;
  }
}

}  // namespace
