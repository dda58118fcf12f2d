#pragma once

// The shell's WebKit half: the one web context (its website data under the user's data folder,
// the pages' URI scheme), and per window a web view with its user content manager carrying the
// page bridge, the ACL check before any command reaches the dispatcher and navigation locked to
// the app's origin. It is a module of its own in the program (the desktop shell's module loads it
// at the first window), so that a desktop in the tray alone maps no WebKit library and runs no
// web process; dropping the part ends WebKit's processes. Its objects are reached only through
// these interfaces, whose calls need no symbol of the module. Main thread only, as all of GTK.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/ui/bridge.hpp"
#include "app/src/ui/context.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace tessaryn::ui {

class MainThreadPoster;

class WebView {
 public:
  using CallDone = std::function<void(vurn_core::Result<std::string, vurn_core::CoreError>)>;

  // Lets the view go: nothing of it calls back any more. The widget itself is its window's.
  virtual ~WebView() = default;
  // The GtkWidget to put into the window.
  virtual void* widget() = 0;
  // Loads a page: its path below the app origin, with its query.
  virtual void load(std::string_view page) = 0;
  // The address the page was loaded from.
  virtual std::string uri() const = 0;
  // Hands an event to the page's listeners.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Calls a fixed function body in the page with string arguments; `done` gets the JSON text of
  // its (awaited) result, or the error's text.
  virtual void call(std::string_view body, const std::vector<std::pair<std::string, std::string>>& args,
                    CallDone done) = 0;
};

struct WebPartOptions {
  const AppContext* context = nullptr;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  CommandDispatcher* dispatcher = nullptr;  // none: every command is answered unanswered
  std::string start_script;
  MainThreadPoster* poster = nullptr;  // carries the commands' answers back to the main thread
};

class WebPart {
 public:
  // The web context goes, and with it (once its views have gone too) WebKit's processes.
  virtual ~WebPart() = default;
  // A view whose bridge speaks for window `label`; `clear` gives it a see-through background;
  // `loaded` is called on each finished page load.
  virtual std::unique_ptr<WebView> make_view(std::string label, bool clear, std::function<void()> loaded) = 0;
};

// The module's entry: a new part (owned by the caller), or null when WebKit could not start.
using WebPartMake = WebPart* (*)(const WebPartOptions*);
inline constexpr const char* kWebPartEntryName = "tessaryn_web_part_make";

// The part, from the WebKit module this program carries (loaded once, at the first call) or, in
// a program that links the part in, from there; the reason when it can't be had.
vurn_core::Result<std::unique_ptr<WebPart>, vurn_core::CoreError> open_web_part(const WebPartOptions& options);

}  // namespace tessaryn::ui
