// The web view of a window: the bridge's requests, the bootstrap script, the
// navigation policy, and the shared web context with our scheme and automation.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "init_log.hpp"
#include "json_args.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_route.hpp"
#include "shell/gtk/schemes.hpp"
#include "shell/gtk/window.hpp"
#include "startup_trace.hpp"

namespace kestrune::shell {

namespace {

// Answers one call; called at most once, on any thread. WebKit's request object is only
// touched (answered and released) on the main thread. The answer takes along the events
// waiting for the same page, so that none of them arrives after it.
commands::Reply make_reply(App& app, WebKitURISchemeRequest* req, unsigned long page) {
  struct Holder {
    WebKitURISchemeRequest* r = nullptr;
    ~Holder() {
      if (!r) return;
      // Never answered (a handler dropped its reply): the page's promise stays pending,
      // but the request is still released where it lives.
      g_idle_add(
          [](gpointer p) -> gboolean {
            g_object_unref(p);
            return G_SOURCE_REMOVE;
          },
          std::exchange(r, nullptr));
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->r = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req));
  return [holder, app = &app, page](commands::Answer a) {
    App::run_on_main([holder, app, page, a = std::move(a)] {
      if (!holder->r) return;
      std::string events;
      for (Window* w : app->windows())
        if (w->page_generation() == page) events = w->take_events();
      finish_bridge_request(holder->r, 200, answer_text(a.ok, a.value, a.error, events));
      g_object_unref(std::exchange(holder->r, nullptr));
    });
  };
}

// The whole body of a request (the page's messages are strings, held in memory).
std::optional<std::string> request_body(WebKitURISchemeRequest* req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return std::string();
  std::string out;
  char buf[65536];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  if (!ok) return std::nullopt;
  return out;
}

void refuse(WebKitURISchemeRequest* req, const BridgeAction& a) {
  KLOG_WARN("bridge: refused a message: {}", a.why);
  finish_bridge_request(req, a.status, a.text);
}

// The routes of one call from `w`: the plugin commands registered with the app, and its
// command table.
CallRoutes routes_for(App& app, Window& w) {
  return CallRoutes{
      [&app, &w](std::string_view plugin, std::string_view name) -> BoundCommand {
        const PluginCommand* cmd = app.find_plugin_command(plugin, name);
        if (!cmd) return {};
        return [&app, &w, cmd](const nlohmann::json& args, commands::Reply& reply) {
          Invocation inv{app, &w, args, std::move(reply)};
          try {
            (*cmd)(inv);
          } catch (...) {
            // Whatever the command still holds is answered with the error.
            reply = std::move(inv.reply);
            throw;
          }
        };
      },
      [&app](std::string_view name, const nlohmann::json& args, commands::Reply reply) {
        app.command_table()(app.command_context(), name, args, std::move(reply));
      }};
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (is_page_uri(uri)) return FALSE;
  // Frames and scripted loads go on (the bridge only answers our own top-frame page); a link
  // the user follows and every new window open in the browser instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto kind = webkit_navigation_action_get_navigation_type(action);
    if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED)
      return FALSE;
  }
  if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      KLOG_WARN("cannot open {}: {}", uri, err ? err->message : "unknown error");
      g_clear_error(&err);
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer app_ptr) {
  auto* app = static_cast<App*>(app_ptr);
  auto ws = app->windows();
  return ws.empty() ? nullptr : ws.front()->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer app_ptr) {
  auto* app = static_cast<App*>(app_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->config().product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app_ptr);
}

// With the start-up trace on: the load's steps (the page posts its own stamps to the bridge).
void trace_page(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_COMMITTED) startup_trace::stamp("page committed");
                     if (e == WEBKIT_LOAD_FINISHED) startup_trace::stamp("page loaded");
                   }),
                   nullptr);
}

}  // namespace

void serve_bridge(App& app, WebKitURISchemeRequest* req) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  Window* w = nullptr;
  for (Window* c : app.windows())
    if (c->view() == view) w = c;
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  BridgeRequest r{path ? path : "", method ? method : "", w != nullptr, page ? page : "",
                  [req] { return request_body(req); }};
  BridgeAction a = route_request(r, app.bridge_secret(), startup_trace::enabled());
  switch (a.kind) {
    case BridgeAction::Kind::Refuse:
      refuse(req, a);
      break;
    case BridgeAction::Kind::Call:
      route_call(routes_for(app, *w), a.call, make_reply(app, req, w->page_generation()));
      break;
    case BridgeAction::Kind::Events:
      w->hold_event_request(req);
      break;
    case BridgeAction::Kind::Trace:
      startup_trace::stamp("page: " + a.text);
      finish_bridge_request(req, 200, "{}");
      break;
  }
}

void setup_web_context(App& app) {
  WebKitWebContext* ctx = webkit_web_context_get_default();
  register_schemes(app, ctx);
  if (app.automation()) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

WebKitWebView* create_web_view(App& app, Window& window) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();

  nlohmann::json config = app.page_config();
  config["label"] = window.label();
  std::string script = bootstrap_script(app.bridge_secret(), config);
  // Only the top frame of our own page gets the bootstrap, and with it the secret.
  std::string allow = std::string(kPageOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings,
                                              std::getenv("KESTRUNE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "settings", settings,
                   "web-context", webkit_web_context_get_default(), "is-controlled-by-automation",
                   app.automation() ? TRUE : FALSE, nullptr));
  if (startup_trace::enabled()) trace_page(view);
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

}  // namespace kestrune::shell
