#include "app/src/ui/tray_menu.hpp"

#include "core/foundation/root.hpp"
#include "core/status/labels.hpp"

namespace tessaryn::ui {

namespace status = vurn_core::status;
using status::ModelState;
using status::Phase;

namespace {

TrayItem action(std::string label, TrayAction a) { return TrayItem{TrayItem::Action{std::move(label), std::move(a)}}; }
TrayItem status_item(std::string text) { return TrayItem{TrayItem::Status{std::move(text)}}; }
TrayItem separator() { return TrayItem{TrayItem::Separator{}}; }

// The label's suffix word of a ready model, or empty.
std::string model_suffix(const ModelView& m) {
  if (m.state == ModelState::Failed) return "failed to load";
  if (m.state == ModelState::Loaded && m.layers_on_gpu && m.layers && *m.layers_on_gpu < *m.layers) {
    return "partly on the CPU";
  }
  return "";
}

}  // namespace

std::size_t scalar_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string first_scalars(const std::string& text, std::size_t max, bool* cut) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (n == max) {
      if (cut) *cut = true;
      return text.substr(0, i);
    }
    ++n;
  }
  if (cut) *cut = false;
  return text;
}

std::string tray_menu_id(const TrayAction& a) {
  if (const auto* serve = std::get_if<TrayAction::Serve>(&a.value)) return "serve:" + serve->pipeline_id;
  if (std::holds_alternative<TrayAction::Setup>(a.value)) return "setup";
  if (std::holds_alternative<TrayAction::Preferences>(a.value)) return "preferences";
  if (std::holds_alternative<TrayAction::Update>(a.value)) return "update";
  if (std::holds_alternative<TrayAction::OpenBrennix>(a.value)) return "control";
  if (std::holds_alternative<TrayAction::Workspace>(a.value)) return "workspace";
  return "quit";
}

std::string tray_header_line(const StatusSnapshot& s) {
  std::string name = "unknown";
  if (s.device) name = s.device->name ? *s.device->name : s.device->device_id;
  if (scalar_count(name) > 32) {
    if (const auto at = name.find('@'); at != std::string::npos) name = name.substr(at + 1);
  }
  if (scalar_count(name) > 32) name = first_scalars(name, 31) + "…";
  return name + " — " + (s.transport_connected ? "online" : "offline");
}

std::string tray_status_line(const StatusSnapshot& s) {
  if (s.phase == Phase::NeedsSetup) return "Needs setup";
  std::vector<const ModelView*> serving;
  for (const auto& m : s.models) {
    if (m.installed && m.serving) serving.push_back(&m);
  }
  std::string text;
  for (const auto* m : serving) {
    if (m->state == ModelState::Starting || m->state == ModelState::Loading) {
      text = "Loading " + status::model_label(*m) + "…";
      break;
    }
  }
  if (text.empty()) {
    for (const auto* m : serving) {
      if (m->state == ModelState::Failed) {
        text = status::model_label(*m) + " failed to load";
        break;
      }
    }
  }
  if (text.empty()) {
    if (serving.size() == 1) {
      text = "Serving " + status::model_label(*serving[0]);
    } else if (serving.size() == 2) {
      text = "Serving " + status::model_label(*serving[0]) + " and " + status::model_label(*serving[1]);
    } else if (serving.size() > 2) {
      text = "Serving " + std::to_string(serving.size()) + " models";
    } else if (s.serving_via) {
      text = "Serving via " + *s.serving_via;
    } else {
      for (const auto& m : s.models) {
        if (m.progress) {
          text = "Downloading " + status::model_label(m) + ", " + std::to_string(m.progress->pct) + "%";
          break;
        }
      }
      if (text.empty()) text = "No model serving";
    }
  }
  if (!s.transport_connected) text += " · offline";
  if (scalar_count(text) > 100) text = first_scalars(text, 99) + "…";
  return text;
}

TrayItem model_tray_item(const ModelView& m) {
  const std::string& name = status::model_label(m);
  if (m.progress) {
    std::string left;
    if (m.progress->eta_secs) left = " · " + status::format_duration(*m.progress->eta_secs) + " left";
    return status_item(name + " · " + m.progress->stage + " " + std::to_string(m.progress->pct) + "%" + left);
  }
  if (m.installed) {
    std::string label;
    if (m.serving) {
      label = "● " + name + " · serving" + (m.port ? " on :" + std::to_string(*m.port) : std::string());
    } else {
      label = "○ " + name + " · ready, click to serve";
    }
    if (const std::string suffix = model_suffix(m); !suffix.empty()) label += " · " + suffix;
    return action(std::move(label), TrayAction{TrayAction::Serve{m.pipeline_id}});
  }
  // The state the windows show for the model: a failed download first, as the Models tab says it.
  const char* state = "not downloaded";
  if (m.download_error) {
    state = "download failed";
  } else if (m.retry_at) {
    state = "download waiting to retry";
  }
  return status_item(name + " · " + state);
}

std::vector<TrayItem> build_tray_items(const StatusSnapshot& s, bool setup_in_progress) {
  if (s.phase == Phase::NeedsSetup || setup_in_progress) {
    return {action(setup_in_progress ? "Setup in progress…" : "Set Up Vurn…", TrayAction{TrayAction::Setup{}}),
            action("Quit", TrayAction{TrayAction::Quit{}})};
  }
  std::vector<TrayItem> models;
  if (s.serving_via) models.push_back(status_item("Serving via " + *s.serving_via));
  for (const auto& m : s.models) models.push_back(model_tray_item(m));
  if (models.empty()) models.push_back(status_item("No models deployed"));

  std::vector<TrayItem> items;
  items.push_back(status_item(tray_header_line(s)));
  items.push_back(separator());
  items.push_back(TrayItem{TrayItem::Submenu{"Models", std::move(models)}});
  if (s.update_available) items.push_back(action("Update to v" + *s.update_available, TrayAction{TrayAction::Update{}}));
  items.push_back(separator());
  items.push_back(action("Open Vurn", TrayAction{TrayAction::Preferences{}}));
  items.push_back(action("Open Brennix", TrayAction{TrayAction::OpenBrennix{}}));
  items.push_back(action("Open a Workspace", TrayAction{TrayAction::Workspace{}}));
  items.push_back(separator());
  items.push_back(action("Quit", TrayAction{TrayAction::Quit{}}));
  return items;
}

namespace {

void shape_into(const std::vector<TrayItem>& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    if (const auto* a = std::get_if<TrayItem::Action>(&item.value)) {
      out.push_back("item:" + tray_menu_id(a->action));
    } else if (const auto* m = std::get_if<TrayItem::Submenu>(&item.value)) {
      out.push_back("submenu:" + m->label);
      shape_into(m->items, out);
      out.push_back("end");
    } else {
      out.push_back(std::holds_alternative<TrayItem::Status>(item.value) ? "status" : "-");
    }
  }
}

void texts_into(const std::vector<TrayItem>& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    if (const auto* s = std::get_if<TrayItem::Status>(&item.value)) {
      out.push_back(s->text);
    } else if (const auto* a = std::get_if<TrayItem::Action>(&item.value)) {
      out.push_back(a->label);
    } else if (const auto* m = std::get_if<TrayItem::Submenu>(&item.value)) {
      texts_into(m->items, out);
    }
  }
}

}  // namespace

std::vector<std::string> tray_menu_shape(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  shape_into(items, out);
  return out;
}

std::vector<std::string> tray_item_texts(const std::vector<TrayItem>& items) {
  std::vector<std::string> out;
  texts_into(items, out);
  return out;
}

std::string tray_fingerprint(const StatusSnapshot& s) {
  // Everything the tray shows, from the same functions that make it: a state the windows show (a
  // download failed, or waiting to retry) can't be left out of it.
  const auto items = build_tray_items(s, false);
  std::string out = std::string(status::phase_word(s.phase)) + "\n" + tray_tooltip(s);
  for (const auto& part : tray_menu_shape(items)) out += "\n" + part;
  for (const auto& text : tray_item_texts(items)) out += "\n" + text;
  return out;
}

std::optional<std::pair<std::string, bool>> serve_toggle_for(const StatusSnapshot& s, std::string_view id) {
  constexpr std::string_view kServe = "serve:";
  if (!id.starts_with(kServe)) return std::nullopt;
  const std::string_view pipeline = id.substr(kServe.size());
  for (const auto& m : s.models) {
    if (m.pipeline_id == pipeline) return std::pair{m.pipeline_id, !m.serving};
  }
  return std::nullopt;
}

std::string tray_tooltip(const StatusSnapshot& s) {
  return std::string(vurn_core::kProductName) + "\n" + tray_status_line(s);
}

}  // namespace tessaryn::ui
