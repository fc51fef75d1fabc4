/*
 * Answers requests on the app's custom scheme. WebKit calls serve_asset, which passes page URIs
 * under the bridge path to serve_bridge, looks up other page paths among the app's assets, and
 * answers 404 when nothing matches. Assets, plain text and the bridge's JSON become memory streams
 * and go through finish, which builds the response. Callers keep their own reference to the
 * request throughout.
 */
#include "shell/gtk/schemes.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "init_log.hpp"
#include "shell/bridge.hpp"
#include "shell/mime.hpp"
#include "startup_trace.hpp"

namespace kestrune::shell {

namespace {

// The response takes its own reference to `body`, so callers drop theirs afterwards. `headers` may
// be null; otherwise it is used up here and must not be freed by the caller.
void finish(WebKitURISchemeRequest* req, GInputStream* body, gint64 length, int status,
            const char* type, SoupMessageHeaders* headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type);
  if (headers) {
    // With own headers set, the page reads these and not the type above.
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

void finish_text(WebKitURISchemeRequest* req, int status, const std::string& text,
                 SoupMessageHeaders* headers) {
  // The bytes are copied, so `text` may go away before WebKit has read the stream.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(req, body, static_cast<gint64>(text.size()), status, "text/plain", headers);
  g_object_unref(body);
}

void serve_asset(WebKitURISchemeRequest* req, gpointer app_ptr) {
  auto* app = static_cast<App*>(app_ptr);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (path && is_page_uri(uri) && std::string_view(path).rfind(kBridgePath, 0) == 0) {
    serve_bridge(*app, req);
    return;
  }
  const Asset* a = is_page_uri(uri) ? find_asset(app->assets(), path ? path : "/") : nullptr;
  if (!a) {
    finish_text(req, 404, "not found", nullptr);
    return;
  }
  // No copy and no free function: the stream reads the asset in place, so its data must outlive
  // the response.
  GInputStream* body =
      g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  std::string type(mime_type(a->path));
  finish(req, body, static_cast<gint64>(a->size), 200, type.c_str(), headers);
  g_object_unref(body);
  if (startup_trace::enabled()) startup_trace::stamp("served " + std::string(a->path));
}

}  // namespace

// Copies `json`; a caller that took a reference to `req` still has to release it.
void finish_bridge_request(WebKitURISchemeRequest* req, int status, const std::string& json) {
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(req, body, static_cast<gint64>(json.size()), status, "application/json", nullptr);
  g_object_unref(body);
}

void register_schemes(App& app, WebKitWebContext* ctx) {
  // `app` is passed as a bare pointer and must outlive the context's use of the scheme.
  webkit_web_context_register_uri_scheme(ctx, kAssetScheme, serve_asset, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAssetScheme);
}

}  // namespace kestrune::shell
