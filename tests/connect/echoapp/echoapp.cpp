#include "tests/connect/echoapp/echoapp.hpp"

#include "core/connect/app_text.hpp"
#include "core/connect/apply.hpp"
#include "core/connect/change.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/offered.hpp"
#include "core/foundation/host.hpp"

namespace echoapp {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;
using vurn_core::CoreError;
using vurn_core::Result;
using vurn_core::fail;

namespace {

class EchoApp final : public cn::Integration {
 public:
  EchoApp(vurn_core::UserDirs dirs, vurn_core::runtime::Clock& clock, cn::ApiBase api_base)
      : Integration(echoapp::descriptor(), clock), dirs_(std::move(dirs)), api_base_(std::move(api_base)) {}

  bool is_installed() const override { return true; }

  Result<cn::ChangeReport, CoreError> connect_integration(const vurn_core::connect::JobContext& job,
                                                          const fs::path& connect_dir,
                                                          const std::vector<cn::OfferedModel>& served,
                                                          const cn::ConnectOptions& options) const override {
    auto model = cn::resolve_app_model(served, options.model);
    if (!model) return fail(std::move(model).error());
    if (auto applied =
            cn::apply_app_config_change(job, connect_dir, "echoapp", path(), edits(api_base_.text(), *model),
                                        *model, std::nullopt, descriptor().schema);
        !applied)
      return fail(std::move(applied).error());
    cn::ChangeReport report;
    report.lines.push_back(
        cn::app_text("Connected EchoApp in {}.", {vurn_core::display_path(path(), dirs_.home)}));
    return report;
  }
  Result<cn::ChangeReport, CoreError> disconnect_integration(const vurn_core::connect::JobContext& job,
                                                             const fs::path& connect_dir, const cn::Projects&,
                                                             bool) const override {
    return cn::put_back_app_config(job, connect_dir, *this, path(), dirs_.home);
  }
  std::string config_location(const std::optional<std::string>&) const override {
    return vurn_core::display_path(path(), dirs_.home);
  }
  Result<cn::Preview, CoreError> preview_config(const cn::PreviewTarget& target,
                                                const cn::ConnectOptions& options) const override {
    auto model = cn::resolve_app_model(target.served, options.model);
    if (!model) return fail(std::move(model).error());
    auto text = cn::render_app_config(edits(target.base_url, *model), path(), descriptor().schema);
    if (!text) return fail(std::move(text).error());
    cn::Preview preview;
    preview.files.push_back({path().string(), std::move(*text)});
    return preview;
  }
  std::optional<std::string> configured_model(const vurn_core::json::Value& document) const override {
    return cn::string_at(document, {"provider", "model"});
  }
  Result<std::optional<std::vector<cn::KeyEdit>>, CoreError> rewrite_for_models(
      const vurn_core::connect::JobContext& job, const fs::path&, const vurn_core::json::Value&,
      const vurn_core::json::Value&, const std::vector<cn::OfferedModel>&, std::optional<std::uint32_t>,
      const std::optional<std::string>&) const override {
    return std::optional<std::vector<cn::KeyEdit>>{};
  }

 private:
  fs::path path() const { return dirs_.home.value_or(fs::path("/nonexistent")) / ".echoapp" / "config.json"; }
  static std::vector<cn::KeyEdit> edits(std::string_view base, const std::string& model) {
    return {{{"provider", "base_url"}, vurn_core::json::Value(std::string(base) + "/v1")},
            {{"provider", "model"}, vurn_core::json::Value(model)}};
  }

  vurn_core::UserDirs dirs_;
  cn::ApiBase api_base_;
};

}  // namespace

const cn::AppDescriptor& descriptor() {
  static const cn::AppDescriptor d{
      .id = "echoapp",
      .display_name = "EchoApp",
      .download_page = "echoapp.example",
      .monogram = "Ea",
      .takes_model = true,
      .takes_print = true,
  };
  return d;
}

std::shared_ptr<const cn::Integration> integration(const cn::AppEnv& env) {
  return std::make_shared<EchoApp>(env.setup.dirs, env.clock, env.setup.api_base);
}

}  // namespace echoapp
