// The cost of checking one peer's membership credential, as the serving proxy does on every
// request from another device: one key lookup and one ES256 verification.
#include <benchmark/benchmark.h>

#include "tests/support/es256_signer.hpp"
#include "core/control/credential/verify.hpp"
#include "core/runtime/clock.hpp"

namespace {

using namespace vurn_core;

void BM_VerifyMembershipCredential(benchmark::State& state) {
  vurn_test::Es256Signer signer;
  auto creds = control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                     {{"k1", "ES256", signer.public_pem()}});
  const std::int64_t now = static_cast<std::int64_t>(runtime::unix_seconds(runtime::Clock::system().wall_now()));
  const std::string token = signer.token(
      R"({"alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k1"})",
      R"({"iss":"brennix","aud":"peers","sub":"dev-2","iat":1,"jti":"j1","owner":"org-1","exp":)" +
          std::to_string(now + 3600) + "}");
  for (auto _ : state) {
    const bool ok = control::credential::verify_membership_credential(creds, token, runtime::Clock::system());
    if (!ok) state.SkipWithError("credential refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyMembershipCredential)->Unit(benchmark::kMicrosecond);

// A refused credential (unknown kid) for comparison: what a check costs without the ECDSA step.
void BM_RefuseUnknownKid(benchmark::State& state) {
  vurn_test::Es256Signer signer;
  auto creds = control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                     {{"k1", "ES256", signer.public_pem()}});
  const std::string token =
      signer.token(R"({"alg":"ES256","typ":"tavro-device-membership+jwt","kid":"k9"})", R"({"sub":"x"})");
  for (auto _ : state) benchmark::DoNotOptimize(control::credential::verify_membership_credential(creds, token, runtime::Clock::system()));
}
BENCHMARK(BM_RefuseUnknownKid)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
