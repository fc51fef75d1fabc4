/*
 * Answers the web view's requests for its two custom schemes, one from assets embedded in the
 * program and one from local files. Each handler picks a status, a body stream and headers, and
 * passes them to finish, directly or through finish_text. A partial file answer wraps the file's
 * stream in a limited stream, so that reading stops at the end of the range. The header object is
 * handed over on the way, so a handler must pass it on exactly once and not touch it afterwards.
 */
#include "shell/schemes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <cerrno>
#include <string>

#include "init_log.hpp"
#include "shell/bridge.hpp"
#include "shell/mime.hpp"
#include "shell/range.hpp"
#include "text.hpp"

// A stream that ends after `remaining` bytes of its base stream: the body of a 206 answer.
typedef struct {
  // Must stay first: GObject casts between the parent and this struct by address.
  GInputStream parent;
  // An owned reference, dropped in limited_dispose.
  GInputStream* base;
  // Counts down with each successful read; at 0 the stream reports its end.
  guint64 remaining;
} KestruneLimitedStream;
typedef struct {
  GInputStreamClass parent_class;
} KestruneLimitedStreamClass;

// Defines the type's registration function and kestrune_limited_stream_parent_class, and expects
// the class_init and init functions below under exactly these names.
G_DEFINE_TYPE(KestruneLimitedStream, kestrune_limited_stream, G_TYPE_INPUT_STREAM)

static gssize limited_read(GInputStream* s, void* buf, gsize count, GCancellable* c, GError** err) {
  auto* self = reinterpret_cast<KestruneLimitedStream*>(s);
  // Zero means end of stream to the reader, although the base may hold more bytes.
  if (self->remaining == 0) return 0;
  // With 100 bytes remaining and a buffer of 8192, only 100 are asked for.
  gsize n = count < self->remaining ? count : static_cast<gsize>(self->remaining);
  gssize r = g_input_stream_read(self->base, buf, n, c, err);
  // An error (-1) or an early end of the base (0) leaves the count alone.
  if (r > 0) self->remaining -= static_cast<guint64>(r);
  return r;
}
static gboolean limited_close(GInputStream* s, GCancellable* c, GError** err) {
  return g_input_stream_close(reinterpret_cast<KestruneLimitedStream*>(s)->base, c, err);
}
static void limited_dispose(GObject* o) {
  // Also sets the pointer to null, because GObject may run dispose more than once.
  g_clear_object(&reinterpret_cast<KestruneLimitedStream*>(o)->base);
  G_OBJECT_CLASS(kestrune_limited_stream_parent_class)->dispose(o);
}
// Only read, close and dispose are replaced; the asynchronous calls keep GInputStream's defaults,
// which build on these.
static void kestrune_limited_stream_class_init(KestruneLimitedStreamClass* k) {
  G_INPUT_STREAM_CLASS(k)->read_fn = limited_read;
  G_INPUT_STREAM_CLASS(k)->close_fn = limited_close;
  G_OBJECT_CLASS(k)->dispose = limited_dispose;
}
// Nothing to set: GObject hands out zeroed memory, and serve_media fills in both fields after
// creation.
static void kestrune_limited_stream_init(KestruneLimitedStream*) {}

namespace kestrune::shell {

namespace {

// Sends one answer. It takes over headers, which may be null, but not body: the response holds its
// own reference, and the caller still drops the one it has.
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
  // Copies the text, because the body may be read after this function and its caller's string are
  // gone.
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
  // A URI that is not the page's is answered like a missing asset. A null path counts as the root.
  const Asset* a = is_page_uri(uri) ? find_asset(app->assets(), path ? path : "/") : nullptr;
  if (!a) {
    finish_text(req, 404, "not found", nullptr);
    return;
  }
  GInputStream* body =
      g_memory_input_stream_new_from_data(a->data, static_cast<gssize>(a->size), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  std::string type(mime_type(a->path));
  finish(req, body, static_cast<gint64>(a->size), 200, type.c_str(), headers);
  g_object_unref(body);
}

void serve_media(WebKitURISchemeRequest* req, gpointer app_ptr) {
  auto* app = static_cast<App*>(app_ptr);
  // Made before anything can fail, so that error answers carry the CORS headers too and the page
  // can read their text.
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's origin is a custom scheme; allow it to read these answers with fetch.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");

  const char* raw = webkit_uri_scheme_request_get_path(req);
  // Gives null for a malformed escape; the path is then empty and still goes through the scope
  // check.
  gchar* decoded = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  std::filesystem::path resolved;
  try {
    resolved = app->fs_scope().check(path, Access::Read);
  } catch (const std::exception& e) {
    finish_text(req, 403, e.what(), headers);
    return;
  }
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    // A failed open reports its own errno. Something that opened but is not a regular file has no
    // error to show, so it is reported as not found.
    finish_text(req, 404, "cannot open " + path + ": " + text::os_error(fd < 0 ? e : ENOENT),
                headers);
    return;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::string type(mime_type(path));

  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* range_header =
      req_headers ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
  ByteRange r = range_header ? parse_range(range_header, size) : ByteRange{};

  if (r.kind == ByteRange::Unsatisfiable) {
    ::close(fd);
    soup_message_headers_append(headers, "Content-Range", content_range(r, size).c_str());
    finish_text(req, 416, "range not satisfiable", headers);
    return;
  }
  // TRUE gives the descriptor to the stream: from here on, dropping the stream closes it.
  GInputStream* file = g_unix_input_stream_new(fd, TRUE);
  if (r.kind == ByteRange::Whole) {
    finish(req, file, static_cast<gint64>(size), 200, type.c_str(), headers);
    g_object_unref(file);
    return;
  }
  // The stream reads from the descriptor's current position, so moving that position makes it
  // begin at the range's first byte.
  if (::lseek(fd, static_cast<off_t>(r.start), SEEK_SET) < 0) {
    g_object_unref(file);
    finish_text(req, 500, "cannot seek in " + path, headers);
    return;
  }
  auto* limited = static_cast<KestruneLimitedStream*>(
      g_object_new(kestrune_limited_stream_get_type(), nullptr));
  // Takes over the reference from g_input_stream creation, which is why file is not unreferenced
  // on this path.
  limited->base = file;  // owned now
  // For "bytes=900-999" this is 100, the same number that finish sends as Content-Length.
  limited->remaining = r.length();
  soup_message_headers_append(headers, "Content-Range", content_range(r, size).c_str());
  finish(req, G_INPUT_STREAM(limited), static_cast<gint64>(r.length()), 206, type.c_str(), headers);
  g_object_unref(limited);
}

}  // namespace

void register_schemes(App& app, WebKitWebContext* ctx) {
  // The handlers get a bare pointer to app with no destroy function, so app must outlive the
  // context's use of them.
  webkit_web_context_register_uri_scheme(ctx, kAssetScheme, serve_asset, &app, nullptr);
  webkit_web_context_register_uri_scheme(ctx, kMediaScheme, serve_media, &app, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  for (const char* s : {kAssetScheme, kMediaScheme}) {
    // Secure keeps these schemes from being treated as insecure content; CORS-enabled lets the
    // page make cross-origin requests to them.
    webkit_security_manager_register_uri_scheme_as_secure(sm, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
  }
}

}  // namespace kestrune::shell
