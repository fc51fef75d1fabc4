// The public part of the service, reached without a machine session: the package list,
// the application update feed and the files both of them point at.
//
// What is offered is read from two JSON files in the files folder at each request, so a
// new package or release goes live by copying files, without a restart:
//   libs.json      {"<platform>": [{"name": "ffmpeg", "version": "...", "file": "<name in
//   files>"}]} releases.json  {"<app>": {"version": "1.2.0", "pub_date": "2025-03-01T08:05:00Z",
//   "notes": "...",
//                             "platforms": {"<platform>": {"file": "<name in files>"}}}}
// A release package is offered only together with its minisign signature "<file>.minisig".
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "app.hpp"

namespace kestrune::service {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The files folder as a path without links, taken once at start: every request compares
// against it.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(root, ec);
  return ec ? fs::path() : real;
}

// A name below the files folder (`real_root`, from resolved_root) that cannot leave it:
// plain components only.
std::optional<fs::path> file_below(const fs::path& real_root, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return std::nullopt;
  fs::path rel(name);
  if (rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
  }
  if (real_root.empty()) return std::nullopt;
  std::error_code ec;
  fs::path full = real_root / rel;
  // A link inside the folder must not lead out of it either.
  fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return std::nullopt;
  auto r = real_root.begin();
  auto t = real.begin();
  for (; r != real_root.end(); ++r, ++t)
    if (t == real.end() || *r != *t) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// The JSON document in the files folder, or null when the file is absent.
json read_json_file(const fs::path& root, const char* name) {
  std::ifstream in(root / name, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());  // a broken file is the operator's fault: 500
}

std::string percent_encode_path(std::string_view s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string file_url(const Config& config, std::string_view file) {
  return config.public_url + "/files/" + percent_encode_path(file);
}

Response serve_file(const fs::path& real_root, const Request& request) {
  auto found = file_below(
      real_root, std::string_view(request.path).substr(std::string_view("/files/").size()));
  if (!found) return not_found();
  Response r;
  r.content_type = "application/octet-stream";
  r.file = *found;
  return r;
}

Response check_libs(const Config& config, const Request& request) {
  // The client names its platform in User-Agent and identifies itself in X-Client-Id.
  auto platform = request.header("user-agent");
  auto client = request.header("x-client-id");
  if (!platform || platform->empty() || !client || client->empty())
    return reply(kBadClient, "Missing client headers", nullptr);
  json libs = json::array();
  json list = read_json_file(config.files_dir, "libs.json");
  if (list.is_object() && list.contains(*platform)) {
    for (const auto& entry : list.at(*platform)) {
      const std::string file = entry.at("file").get<std::string>();
      libs.push_back({{"name", entry.at("name").get<std::string>()},
                      {"version", entry.at("version").get<std::string>()},
                      {"downloadUrl", file_url(config, file)}});
    }
  }
  return ok({{"platform", *platform}, {"libs", std::move(libs)}});
}

Response no_update() {
  Response r;
  r.status = 204;
  r.content_type = "text/plain";
  return r;
}

Response check_update(const Config& config, const fs::path& real_root, const Request& request) {
  auto app = request.param("app");
  if (!app || app->empty()) return reply(kBadRequest, "Missing app", nullptr, 400);
  // The client compares versions itself; the feed always names the latest release.
  auto target = request.param("target").value_or("");
  json releases = read_json_file(config.files_dir, "releases.json");
  if (!releases.is_object() || !releases.contains(*app)) return no_update();
  const json& release = releases.at(*app);
  const json& platforms = release.at("platforms");
  if (!platforms.contains(target)) return no_update();
  const std::string file = platforms.at(target).at("file").get<std::string>();
  auto package = file_below(real_root, file);
  auto signature_file = file_below(real_root, file + ".minisig");
  if (!package || !signature_file) {
    std::cerr << "release " << *app << " for " << target << " lacks its package or signature"
              << std::endl;
    return no_update();  // never offer a package that cannot be verified
  }
  std::ifstream in(*signature_file, std::ios::binary);
  std::stringstream signature;
  signature << in.rdbuf();
  json answer = {{"version", release.at("version").get<std::string>()},
                 {"url", file_url(config, file)},
                 {"signature", signature.str()}};
  if (release.contains("pub_date")) answer["pub_date"] = release.at("pub_date");
  if (release.contains("notes")) answer["notes"] = release.at("notes");
  return Response::json(answer);
}

}  // namespace

void install_front_api(Context& ctx) {
  const Config& config = ctx.config;
  const fs::path root = resolved_root(config.files_dir);
  ctx.router.add_prefix("GET", "/files/", [root](const Request& r) { return serve_file(root, r); },
                        {.runs_inline = true});
  ctx.router.add_inline("GET", "/front-api/check_libs_v2",
                        [&config](const Request& r) { return check_libs(config, r); });
  ctx.router.add_inline("GET", "/front-api/check_update", [&config, root](const Request& r) {
    return check_update(config, root, r);
  });
}

}  // namespace kestrune::service
