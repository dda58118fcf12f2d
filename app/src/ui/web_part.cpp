#include "app/src/ui/web_part.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/src/ui/shell.hpp"
#include "core/foundation/log.hpp"
#include "core/json/write.hpp"
#include "core/runtime/uuid.hpp"

namespace tessaryn::ui {

namespace {

constexpr const char* kTarget = "tessaryn::ui::windows";

std::string page_address(std::string_view page) {
  std::string uri(kPageOrigin);
  uri += '/';
  uri += page;
  return uri;
}

GVariant* string_arguments(const std::vector<std::pair<std::string, std::string>>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : args) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
  }
  return g_variant_builder_end(&builder);
}

class KitPart;

class KitView final : public WebView {
 public:
  KitView(KitPart& part, std::string label, bool clear, std::function<void()> loaded);
  ~KitView() override;
  KitView(const KitView&) = delete;
  KitView& operator=(const KitView&) = delete;

  void* widget() override { return view_; }
  void load(std::string_view page) override { webkit_web_view_load_uri(view_, page_address(page).c_str()); }
  std::string uri() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void emit(std::string_view event, std::string_view payload_json) override {
    const std::string body(event_delivery_body());
    const std::vector<std::pair<std::string, std::string>> args = {{"event", std::string(event)},
                                                                   {"payload", std::string(payload_json)}};
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, string_arguments(args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  void call(std::string_view body, const std::vector<std::pair<std::string, std::string>>& args,
            CallDone done) override;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<KitView*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) LOG_DEBUG(kTarget, "page committed", {"page", self->label_});
    if (event == WEBKIT_LOAD_FINISHED) LOG_DEBUG(kTarget, "page loaded", {"page", self->label_});
    if (event == WEBKIT_LOAD_FINISHED && self->loaded_) self->loaded_();
  }

  KitPart& part_;
  std::string label_;
  // Only the top frame's bridge holds it (every frame of the view has the script handler).
  std::string frame_key_ = vurn_core::runtime::new_uuid_v4();
  std::function<void()> loaded_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

class KitPart final : public WebPart {
 public:
  explicit KitPart(const WebPartOptions& o) : options_(o) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.data_dir.c_str(), "base-cache-directory", o.cache_dir.c_str(), nullptr);
    web_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_, scheme.c_str(), &KitPart::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    options_.context->assets.on_start();
    LOG_DEBUG(kTarget, "web context made");
  }
  ~KitPart() override {
    g_object_unref(web_);
    LOG_DEBUG(kTarget, "web views let go");
  }
  KitPart(const KitPart&) = delete;
  KitPart& operator=(const KitPart&) = delete;

  std::unique_ptr<WebView> make_view(std::string label, bool clear, std::function<void()> loaded) override {
    return std::make_unique<KitView>(*this, std::move(label), clear, std::move(loaded));
  }

  const WebPartOptions& options() const { return options_; }
  WebKitWebContext* web() const { return web_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<KitPart*>(data);
    PageAnswer answer =
        answer_page_request(self->options_.context->assets, webkit_uri_scheme_request_get_uri(request));
    const gsize size = answer.body.size();
    GBytes* bytes = g_bytes_new(answer.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  WebPartOptions options_;
  WebKitWebContext* web_ = nullptr;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && app_origin_path(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    LOG_INFO(kTarget, "navigation away from the app refused", {"uri", uri ? uri : ""});
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A page's command waiting for its answer; the WebKit objects are let go on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
};

void answer_on_main(const PendingReply& p, const Reply::Answer& answer) {
  if (!answer) {
    webkit_script_message_reply_return_error_message(p.reply, answer.error().text().c_str());
    return;
  }
  const std::string text = vurn_core::json::write_compact(*answer);
  JSCValue* value = jsc_value_new_string(p.js, text.c_str());
  webkit_script_message_reply_return_value(p.reply, value);
  g_object_unref(value);
}

KitView::KitView(KitPart& part, std::string label, bool clear, std::function<void()> loaded)
    : part_(part), label_(std::move(label)), loaded_(std::move(loaded)) {
  const WebPartOptions& o = part_.options();
  content_ = webkit_user_content_manager_new();
  const std::string allow = std::string(kPageOrigin) + "/*";
  const gchar* const allow_list[] = {allow.c_str(), nullptr};
  for (const std::string& script : {bridge_script(frame_key_), o.start_script}) {
    if (script.empty()) continue;
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);
  }
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&KitView::on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", part_.web(), "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  // Ours until this record goes; the window holds its own reference once it takes the view.
  g_object_ref_sink(view_);
  if (clear) {
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &transparent);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&KitView::on_load_changed), this);
  LOG_DEBUG(kTarget, "web view made", {"page", label_});
}

KitView::~KitView() {
  // The view may outlive this record for a while (its window lets it go): nothing of it reaches
  // this record any more.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kBridgeHandlerName).c_str());
  g_object_unref(content_);
  g_object_unref(view_);
}

gboolean KitView::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* self = static_cast<KitView*>(data);
  const WebPartOptions& o = self->part_.options();
  gchar* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  auto read = read_bridge_message(text ? text : "");
  g_free(text);
  if (!read) {
    webkit_script_message_reply_return_error_message(reply, read.error().text().c_str());
    return TRUE;
  }
  if (read->frame != self->frame_key_) {
    LOG_DEBUG("tessaryn::ui::commands", "a message not from the page's own frame refused", {"command", read->cmd},
              {"window", self->label_});
    webkit_script_message_reply_return_error_message(reply, std::string(kOtherFrameRefusal).c_str());
    return TRUE;
  }
  // The label is the window's, and the page must be the app's own: a window navigated away
  // (which the policy refuses anyway) holds no command.
  const char* uri = webkit_web_view_get_uri(self->view_);
  const bool app_page = uri && app_origin_path(uri);
  if (!o.context->access.allows(read->cmd, self->label_, app_page)) {
    LOG_DEBUG("tessaryn::ui::commands", "command refused", {"command", read->cmd}, {"window", self->label_});
    webkit_script_message_reply_return_error_message(reply, acl_refusal(read->cmd).c_str());
    return TRUE;
  }
  if (!o.dispatcher) {
    webkit_script_message_reply_return_error_message(reply, std::string(kDroppedReply).c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // The answer moves the only other reference to the main thread.
  Reply slot([pending = std::move(pending), poster = o.poster](Reply::Answer answer) mutable {
    poster->post([p = std::move(pending), a = std::move(answer)] { answer_on_main(*p, a); });
  });
  o.dispatcher->dispatch(Invocation{self->label_, std::move(read->cmd), std::move(read->args)}, std::move(slot));
  return TRUE;
}

void KitView::call(std::string_view body, const std::vector<std::pair<std::string, std::string>>& args,
                   CallDone done) {
  auto* boxed = new CallDone(std::move(done));
  const std::string text(body);
  webkit_web_view_call_async_javascript_function(
      view_, text.c_str(), -1, string_arguments(args), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string message = error ? error->message : "the call failed";
          if (error) g_error_free(error);
          (*done)(vurn_core::fail(vurn_core::CoreError::other(std::move(message))));
          return;
        }
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(out));
      },
      boxed);
}

}  // namespace

}  // namespace tessaryn::ui

extern "C" __attribute__((visibility("default"))) tessaryn::ui::WebPart* tessaryn_web_part_make(
    const tessaryn::ui::WebPartOptions* options) {
  return new tessaryn::ui::KitPart(*options);
}
