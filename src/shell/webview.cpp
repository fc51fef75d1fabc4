// The web view of a window: the bridge's message handler, the bootstrap script, the
// navigation policy, and the shared web context with our schemes and automation.
#include <cstdlib>
#include <utility>

#include "init_log.hpp"
#include "json_args.hpp"
#include "shell/bridge.hpp"
#include "shell/schemes.hpp"
#include "shell/window.hpp"
#include "startup_trace.hpp"

namespace kestrune::shell {

namespace {

// Answers one message; called at most once, on any thread. The reply object is WebKit's and
// is only touched (answered and released) on the main thread. The answer is built in the
// message's own script context (kept until then): a context of our own would be a second
// script engine in this process, for nothing.
commands::Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  struct Holder {
    WebKitScriptMessageReply* r = nullptr;
    JSCContext* ctx = nullptr;
    ~Holder() {
      if (!r) return;
      // Never answered (a handler dropped its reply): the page's promise stays pending,
      // but the objects are still released where they live.
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* h = static_cast<Holder*>(p);
            webkit_script_message_reply_unref(h->r);
            g_clear_object(&h->ctx);
            delete h;
            return G_SOURCE_REMOVE;
          },
          new Holder{std::exchange(r, nullptr), std::exchange(ctx, nullptr)});
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->r = reply;
  holder->ctx = JSC_CONTEXT(g_object_ref(context));
  return [holder](commands::Answer a) {
    App::run_on_main([holder, a = std::move(a)] {
      if (!holder->r) return;
      if (a.ok) {
        std::string text = a.value.dump(-1, ' ', false, commands::Value::error_handler_t::replace);
        JSCValue* v = jsc_value_new_string(holder->ctx, text.c_str());
        webkit_script_message_reply_return_value(holder->r, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(holder->r, a.error.c_str());
      }
      webkit_script_message_reply_unref(holder->r);
      holder->r = nullptr;
      g_clear_object(&holder->ctx);
    });
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer self) {
  auto* w = static_cast<Window*>(self);
  App& app = w->app();
  const char* uri = webkit_web_view_get_uri(w->view());
  gchar* text = jsc_value_to_json(value, 0);
  std::string why;
  std::optional<BridgeCall> call;
  if (!uri || !is_page_uri(uri)) {
    why = "the message does not come from the application page";
  } else if (text) {
    call = read_call(text, app.bridge_secret(), why);
  } else {
    why = "the message is not JSON";
  }
  g_free(text);
  commands::Reply answer = make_reply(reply, jsc_value_get_context(value));
  if (!call) {
    KLOG_WARN("bridge: refused a message: {}", why);
    answer(commands::Answer::failure("refused: " + why));
    return TRUE;
  }
  if (auto plugin = split_plugin_command(call->cmd)) {
    const PluginCommand* cmd = app.find_plugin_command(plugin->first, plugin->second);
    if (!cmd) {
      answer(commands::Answer::failure("Command " + call->cmd + " not found"));
      return TRUE;
    }
    Invocation inv{app, w, call->args, std::move(answer)};
    try {
      (*cmd)(inv);
    } catch (const std::exception& e) {
      if (inv.reply) inv.reply(commands::Answer::failure(e.what()));
    }
    return TRUE;
  }
  if (call->cmd.rfind("plugin:", 0) == 0) {
    answer(commands::Answer::failure("Command " + call->cmd + " not found"));
    return TRUE;
  }
  app.command_table()(app.command_context(), call->cmd, call->args, std::move(answer));
  return TRUE;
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

// With the start-up trace on: the load's steps, and the page's own stamps (the page posts
// their names on a handler of their own, which exists only then).
void trace_page(WebKitUserContentManager* ucm, WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_COMMITTED) startup_trace::stamp("page committed");
                     if (e == WEBKIT_LOAD_FINISHED) startup_trace::stamp("page loaded");
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "kestruneTrace");
  g_signal_connect(ucm, "script-message-received::kestruneTrace",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
                     gchar* s = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
                     startup_trace::stamp(std::string("page: ") + (s ? s : ""));
                     g_free(s);
                   }),
                   nullptr);
}

}  // namespace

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
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                         nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received", G_CALLBACK(on_message), &window);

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
  if (startup_trace::enabled()) trace_page(ucm, view);
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  return view;
}

}  // namespace kestrune::shell
