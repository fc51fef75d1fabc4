// The web view's one scheme: kestrune://app/ serves the embedded page and the bridge. Local
// media reach the page over HTTP instead (shell/media_server.hpp): WebKitGTK's media player
// cannot read from a custom scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/app.hpp"

namespace kestrune::shell {

void register_schemes(App& app, WebKitWebContext* ctx);

// Requests below kestrune://app/__bridge/ (webview.cpp, routed by shell/bridge_route.hpp):
// the page's calls, its event request and, with the start-up trace on, its stamps.
void serve_bridge(App& app, WebKitURISchemeRequest* req);
// Answers a bridge request with JSON text.
void finish_bridge_request(WebKitURISchemeRequest* req, int status, const std::string& json);

}  // namespace kestrune::shell
