// The two schemes of the web view: kestrune://app/ serves the embedded page, and
// kestrune-media://localhost/<path> serves local media files with Range support.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/app.hpp"

namespace kestrune::shell {

void register_schemes(App& app, WebKitWebContext* ctx);

// Requests below kestrune://app/__bridge/ (webview.cpp): the page's calls, its event
// request and, with the start-up trace on, its stamps.
void serve_bridge(App& app, WebKitURISchemeRequest* req);
// Answers a bridge request with JSON text.
void finish_bridge_request(WebKitURISchemeRequest* req, int status, const std::string& json);

}  // namespace kestrune::shell
