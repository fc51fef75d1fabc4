/*
 * Answers the page's query about the host system, combining fixed Linux values with what uname,
 * gethostname, GLib and the platform layer report at each call.
 */
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>

#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"

namespace kestrune::shell {

Plugin os_info_plugin() {
  Plugin p;
  p.name = "os";
  // {platform, family, type, arch, version, hostname, locale, platform_id}
  p.commands["info"] = [](Invocation& inv) {
    struct utsname u {};
    ::uname(&u);
    // The length passed is one short, so the zeroed last byte ends even a name that fills the
    // buffer.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const gchar* const* langs = g_get_language_names();
    commands::Value v;
    v["platform"] = "linux";
    v["family"] = "unix";
    v["type"] = "Linux";
    v["arch"] = u.machine;
    v["version"] = u.release;
    v["hostname"] = host;
    v["locale"] = langs && langs[0] ? langs[0] : "C";
    v["platform_id"] = platform::platform_id();
    answer(inv, std::move(v));
  };
  return p;
}

}  // namespace kestrune::shell
