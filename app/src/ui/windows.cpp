#include "app/src/ui/windows.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

#include "app/src/ui/acl.hpp"
#include "app/src/ui/notice.hpp"
#include "app/src/ui/theme.hpp"
#include "core/foundation/log.hpp"

namespace tessaryn::ui {

namespace {

constexpr const char* kTarget = "tessaryn::ui::windows";

// The desktop's sizes as last read on the main thread: GTK's display is the process's.
std::mutex g_sizes_mu;
WindowSizes g_sizes_cache;  // guarded by g_sizes_mu

}  // namespace

std::string page_for_window(std::string_view label, ThemeChoice theme) {
  std::string page = label == kPreferencesLabel ? std::string("app.html") : std::string(label) + ".html";
  if (theme == ThemeChoice::Dark) page += "?theme=dark";
  if (theme == ThemeChoice::Light) page += "?theme=light";
  return page;
}

OpeningSize opening_size(const WindowSizes& sizes, double h, bool resizable) {
  OpeningSize out;
  double min_w = 600;
  double min_h = 560;
  if (!sizes.read) {
    out.width = 860;
    out.height = h;
  } else {
    const double s = sizes.text_scale;
    out.width = 860 * s;
    out.height = h * s;
    min_w *= s;
    min_h *= s;
    if (sizes.room && sizes.room->first > 0 && sizes.room->second > 0) {
      const auto [room_w, room_h] = *sizes.room;
      const double usable = std::max(room_h - 96, room_h * 0.5);
      out.width = std::min(out.width, room_w);
      out.height = std::min(out.height, usable);
      min_w = std::min(min_w, room_w);
      min_h = std::min(min_h, usable);
    }
  }
  if (resizable) out.min_size = std::pair{std::min(min_w, out.width), std::min(min_h, out.height)};
  return out;
}

double text_scale_from(bool x11, int xft_dpi, int scale_factor) {
  if (!x11) return 1.0;
  const double dpi = xft_dpi / 1024.0;
  if (dpi <= 0 || scale_factor <= 0) return 1.0;
  return std::clamp((dpi / 96.0) / scale_factor, 1.0, 3.0);
}

WindowSizes read_window_sizes() {
  std::lock_guard lock(g_sizes_mu);
  if (!on_main_thread()) return g_sizes_cache;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return g_sizes_cache;
  std::vector<GdkMonitor*> monitors;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) monitors.push_back(m);
  }
  const std::string backend = G_OBJECT_TYPE_NAME(display);
  const bool x11 = backend.find("X11") != std::string::npos;
  WindowSizes sizes;
  sizes.read = true;
  if (x11 && !monitors.empty()) {
    gint dpi = 0;
    g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &dpi, nullptr);
    sizes.text_scale = text_scale_from(true, dpi, gdk_monitor_get_scale_factor(monitors.front()));
  }
  if (!monitors.empty()) {
    double w = 1e18;
    double h = 1e18;
    for (GdkMonitor* m : monitors) {
      GdkRectangle r;
      gdk_monitor_get_geometry(m, &r);
      w = std::min(w, static_cast<double>(r.width));
      h = std::min(h, static_cast<double>(r.height));
    }
    sizes.room = std::pair{w, h};
  }
  LOG_DEBUG(kTarget, "desktop read for window sizes", {"text_scale", std::to_string(sizes.text_scale)},
            {"room", sizes.room ? std::to_string(sizes.room->first) + "x" + std::to_string(sizes.room->second) : "none"},
            {"backend", backend});
  g_sizes_cache = sizes;
  return sizes;
}

Windows::Windows(Shell* shell, MainThreadPoster& poster, std::function<ThemeChoice()> theme)
    : shell_(shell), poster_(poster), theme_(std::move(theme)) {}

bool Windows::runs_here() const {
  // Without a shell nothing touches GTK: the request is only logged, from any thread.
  return on_main_thread() || !shell_;
}

bool Windows::defer(void (Windows::*op)()) {
  if (runs_here()) return false;
  poster_.post([weak = weak_from_this(), op] {
    if (auto self = weak.lock()) ((*self).*op)();
  });
  return true;
}

void Windows::open_window(std::string_view label, std::string_view title, bool resizable, double content_height,
                          bool minimised) {
  if (!shell_) {
    LOG_INFO("tessaryn::ui", "no display; window not shown", {"page", std::string(label)});
    return;
  }
  if (shell_->has_window(label)) {
    shell_->present(label);
    return;
  }
  const OpeningSize size = opening_size(read_window_sizes(), content_height, resizable);
  WindowOptions o;
  o.label = std::string(label);
  o.title = std::string(title);
  o.page = page_for_window(label, theme_ ? theme_() : ThemeChoice::System);
  o.width = static_cast<int>(std::lround(size.width));
  o.height = static_cast<int>(std::lround(size.height));
  if (size.min_size) {
    o.min_size = std::pair{static_cast<int>(std::lround(size.min_size->first)),
                           static_cast<int>(std::lround(size.min_size->second))};
  }
  o.resizable = resizable;
  o.hide_on_close = label == kPreferencesLabel;
  o.minimised = minimised;
  if (label == kSetupLabel) {
    o.on_destroyed = [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->update_tray();
        if (self->setup_destroyed_hook_) self->setup_destroyed_hook_();
      }
    };
  }
  if (auto opened = shell_->open_window(std::move(o)); !opened) {
    LOG_WARN(kTarget, "window didn't open", {"page", std::string(label)}, {"error", opened.error()});
  }
}

void Windows::bring_back_from_tray() {
  if (defer(&Windows::bring_back_from_tray)) return;
  if (!shell_ || !shell_->hidden_to_tray()) return;
  LOG_INFO("tessaryn::ui", "the panel that showed Vurn's tray icon went away; its window comes back minimised");
  if (shell_->show_minimised(kPreferencesLabel)) return;
  open_window(kPreferencesLabel, kPreferencesTitle, true, kPreferencesHeight, true);
}

void Windows::present_preferences_window() {
  if (defer(&Windows::present_preferences_window)) return;
  open_window(kPreferencesLabel, kPreferencesTitle, true, kPreferencesHeight);
}

void Windows::show_preferences_window() {
  if (defer(&Windows::show_preferences_window)) return;
  if (shell_ && shell_->has_window(kSetupLabel)) {
    present_setup_window();
    return;
  }
  present_preferences_window();
}

void Windows::present_setup_window() {
  if (defer(&Windows::present_setup_window)) return;
  if (shell_ && shell_->has_window(kPreferencesLabel)) shell_->hide(kPreferencesLabel);
  open_window(kSetupLabel, kSetupTitle, false, kSetupHeight);
}

void Windows::show_setup_window() {
  if (defer(&Windows::show_setup_window)) return;
  present_setup_window();
  update_tray();
}

void Windows::close_setup_window() {
  if (defer(&Windows::close_setup_window)) return;
  if (shell_) shell_->close(kSetupLabel);
  update_tray();
}

void Windows::finish_setup_windows(bool setup_only) {
  if (!runs_here()) {
    poster_.post([weak = weak_from_this(), setup_only] {
      if (auto self = weak.lock()) self->finish_setup_windows(setup_only);
    });
    return;
  }
  if (!setup_only) present_preferences_window();
  close_setup_window();
}

void Windows::show_main_window(bool needs_setup) {
  if (!runs_here()) {
    poster_.post([weak = weak_from_this(), needs_setup] {
      if (auto self = weak.lock()) self->show_main_window(needs_setup);
    });
    return;
  }
  if (needs_setup) {
    show_setup_window();
  } else {
    show_preferences_window();
  }
}

void Windows::open_connect_prompt_window() {
  if (defer(&Windows::open_connect_prompt_window)) return;
  (void)open_connect_prompt_window_here();
}

bool Windows::open_connect_prompt_window_here(std::string_view title) {
  if (shell_ && shell_->has_window(kConnectPromptLabel)) return true;
  open_bubble(kConnectPromptLabel, title, 203, false);
  return shell_ && shell_->has_window(kConnectPromptLabel);
}

void Windows::close_connect_prompt_window() {
  if (defer(&Windows::close_connect_prompt_window)) return;
  if (shell_) shell_->close(kConnectPromptLabel);
}

namespace {

// gtk-layer-shell, loaded at the first pin; absent (said once) when it can't be.
const LayerShellApi* layer_shell() {
  static const std::optional<LayerShellApi> api = [] {
    std::string error;
    auto loaded = load_layer_shell(kLayerShellLibrary, &error);
    if (!loaded) {
      LOG_INFO("tessaryn::ui::layer_shell", "gtk-layer-shell isn't available; the desktop places Vurn's bubbles",
               {"error", error});
    }
    return loaded;
  }();
  return api ? &*api : nullptr;
}

}  // namespace

std::optional<BubblePlacement> Windows::compute_bubble_placement() const {
  // An indicator reports no icon rectangle: the bubble goes to the panel's edge.
  const auto monitor = placement_monitor();
  if (!monitor) return std::nullopt;
  const Rect area{monitor->x, monitor->y, monitor->width, monitor->height};
  const Rect work{monitor->work_x, monitor->work_y, monitor->work_width, monitor->work_height};
  return place_at_panel_edge(work, detect_panel_edge(area, work, desktop_facts_from_environment()));
}

void Windows::open_bubble(std::string_view label, std::string_view title, double content_height, bool focus) {
  if (!shell_) {
    LOG_INFO("tessaryn::ui", "no display; window not shown", {"page", std::string(label)});
    return;
  }
  const std::string name(label);
  if (focus) {
    bubbles_to_focus_.insert(name);
  } else {
    bubbles_to_focus_.erase(name);
  }
  const auto placement = compute_bubble_placement();
  WindowOptions o;
  o.label = name;
  o.title = std::string(title);
  o.page = bubble_page(page_for_window(label, theme_ ? theme_() : ThemeChoice::System), placement);
  o.width = static_cast<int>(kBubbleWidth);
  o.height = static_cast<int>(kBubbleHeight);
  o.resizable = false;
  o.bubble = true;
  o.show_on_load = false;
  o.show_after = std::nullopt;
  if (placement) o.position = std::pair{static_cast<int>(std::lround(placement->x)), static_cast<int>(std::lround(placement->y))};
  o.on_destroyed = [weak = weak_from_this(), name] {
    auto self = weak.lock();
    if (!self) return;
    self->bubbles_.erase(name);
    // A bubble made anew under this label is pinned or not by its own attempt; where it makes
    // none (no monitor known), an edge kept from this one would cut its card at that edge while
    // its page lays the card out from the top.
    self->pinned_bubbles_.erase(name);
    if (name == kConnectPromptLabel && self->prompt_destroyed_hook_) self->prompt_destroyed_hook_();
  };
  if (auto opened = shell_->open_window(std::move(o)); !opened) {
    LOG_WARN("tessaryn::ui::bubble", "a bubble didn't open", {"window", name}, {"error", opened.error()});
    return;
  }
  bubbles_.insert(name);
  if (const auto monitor = placement_monitor()) {
    const Rect area{monitor->x, monitor->y, monitor->width, monitor->height};
    const Rect work{monitor->work_x, monitor->work_y, monitor->work_width, monitor->work_height};
    const PanelEdge edge = detect_panel_edge(area, work, desktop_facts_from_environment());
    poster_.post([weak = weak_from_this(), name, edge] {
      if (auto self = weak.lock()) self->pin(name, edge);
    });
  }
  // A page that never reports its height is shown all the same.
  run_after(std::chrono::seconds(2), [weak = weak_from_this(), name, content_height] {
    auto self = weak.lock();
    if (!self || !self->shell_ || !self->shell_->has_window(name) || self->shell_->is_visible(name)) return;
    self->place_bubble(name, card_height(content_height) + 8 + 16);
    self->show_bubble(name);
  });
}

void Windows::pin(const std::string& label, PanelEdge edge) {
  if (!shell_ || !shell_->has_window(label)) return;
  const LayerShellApi* api = layer_shell();
  const bool pinned =
      api && pin_bubble(*api, shell_->native_window(label), shell_->is_realized(label), edge, 0, 8);
  if (pinned) {
    pinned_bubbles_[label] = edge;
  } else {
    pinned_bubbles_.erase(label);
  }
}

void Windows::place_bubble(const std::string& label, double total_height) {
  if (!shell_) return;
  bool top = true;
  if (auto pinned = pinned_bubbles_.find(label); pinned != pinned_bubbles_.end()) {
    top = pinned->second.top;
  } else if (const auto placement = compute_bubble_placement()) {
    shell_->move(label, static_cast<int>(std::lround(placement->x)), static_cast<int>(std::lround(placement->y)));
    top = placement->arrow_up;
  }
  const CardRegion card = card_region(total_height, top);
  shell_->set_card_region(label, rounded_card(card, kCardRadius));
}

void Windows::show_bubble(const std::string& label) {
  if (!shell_) return;
  // A bubble shown while a window of ours has the focus takes it: the person is in Vurn, and the
  // keyboard reaches the card at once. Shown while another program has it, it takes no typing away.
  const bool asked = bubbles_to_focus_.erase(label) > 0;
  shell_->show(label, asked || shell_->window_of_ours_focused());
}

void Windows::fit_bubble(std::string label, double content_height) {
  if (!runs_here()) {
    poster_.post([weak = weak_from_this(), label = std::move(label), content_height] {
      if (auto self = weak.lock()) self->fit_bubble(label, content_height);
    });
    return;
  }
  if (!shell_ || !bubbles_.contains(label) || !shell_->has_window(label)) return;
  place_bubble(label, card_height(content_height) + 8 + 16);
  if (!shell_->is_visible(label)) show_bubble(label);
}

void Windows::emit(std::string event, std::string payload, std::optional<std::string> label) {
  poster_.post([weak = weak_from_this(), event = std::move(event), payload = std::move(payload),
                label = std::move(label)] {
    auto self = weak.lock();
    if (!self || !self->shell_) return;
    self->shell_->emit(event, payload, label ? std::optional<std::string_view>(*label) : std::nullopt);
  });
}

void Windows::apply_theme(ThemeChoice requested, ThemeChoice resolved) {
  poster_.post([weak = weak_from_this(), requested, resolved] {
    auto self = weak.lock();
    if (!self || !self->shell_) return;
    const std::string word(theme_word(requested));
    for (const auto& label : self->shell_->labels()) {
      self->shell_->call(label,
                         "if (theme === 'system') document.documentElement.removeAttribute('data-theme');"
                         " else document.documentElement.dataset.theme = theme;",
                         {{"theme", word}}, [](auto) {});
    }
    // GTK's preference is the process's: set once, and also when no window is open.
    if (requested == ThemeChoice::System) {
      apply_system_color_scheme();
    } else {
      apply_native_theme(resolved);
    }
  });
}

void Windows::tell(commands::Notice notice) {
  LOG_INFO("tessaryn::ui", "told the person", {"title", notice.title}, {"said", notice.sentence},
           {"details", notice.details});
  poster_.post([weak = weak_from_this(), notice = std::move(notice)] {
    auto self = weak.lock();
    if (!self || !self->shell_) return;
    show_notice(notice);
  });
}

void Windows::update_tray() {
  // Posted, as the tray's own update runs on a later turn.
  poster_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->tray_hook_) return;
    self->tray_hook_(self->shell_ && self->shell_->has_window(kSetupLabel));
  });
}

}  // namespace tessaryn::ui
