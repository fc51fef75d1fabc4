/*
 * Looks a command up by name, runs its handler with checked JSON arguments and hands the outcome
 * to the caller's reply. One static list of handlers, built on first use, feeds both the name
 * index and the public table, so a command is added in a single place. The argument readers throw
 * on bad input, and dispatch turns such exceptions into failure answers. Sync handlers finish on
 * the calling thread; async ones read their arguments there and return a coroutine, which is then
 * spawned on the runtime and replies from it.
 */
#include "commands.hpp"

#include <exception>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ffmpeg_probe.hpp"
#include "ffmpeg_runner.hpp"
#include "frontend_log.hpp"
#include "json_args.hpp"
#include "main.hpp"
#include "request_util.hpp"
#include "runtime.hpp"
#include "support.hpp"
#include "text.hpp"
#include "updates.hpp"

namespace kestrune::commands {
namespace asio = boost::asio;

// ---- argument reading ----

const json* Args::find(std::string_view key) const {
  // Arguments that are null or an array hold no keys: optional reads then give none and required
  // ones report the key as missing.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // The pointer leads into the caller's json, so it is valid only while that json lives.
  return it == args_.end() ? nullptr : &*it;
}

// The text reaches the page through dispatch. A missing `url` gives: invalid args `url` for
// command `download_file`: command download_file missing required key url.
void Args::fail(std::string_view key, const std::string& reason) const {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" +
                     std::string(command_) + "`: " + reason);
}

const json& Args::required(std::string_view key) const {
  // Only an absent key counts as missing. A key holding JSON null passes here and is left to the
  // reader that follows.
  const json* v = find(key);
  if (!v)
    fail(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  return *v;
}

// Runs one reader and rewords its ReadError so that the message names the key and the command.
// Other exceptions pass through unchanged. No return is needed after the catch because fail never
// returns.
template <class F>
auto Args::read(std::string_view key, const json& v, F f) const -> decltype(f(v)) {
  try {
    return f(v);
  } catch (const json_args::ReadError& e) {
    fail(key, e.what());
  }
}

std::string Args::string(std::string_view key) const {
  return read(key, required(key), json_args::read_string);
}
std::string Args::path(std::string_view key) const {
  return read(key, required(key), json_args::read_path);
}
bool Args::boolean(std::string_view key) const {
  return read(key, required(key), json_args::read_bool);
}
// Gives a reference into the arguments, not a copy, so a task that keeps the value past dispatch
// must copy it first.
const json& Args::value(std::string_view key) const {
  return required(key);
}

// An absent key and an explicit null both mean "not given". A value of the wrong type is still
// rejected, not treated as absent.
std::optional<std::uint64_t> Args::optional_u64(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read(key, *v, json_args::read_u64);
}
std::optional<std::uint32_t> Args::optional_u32(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read(key, *v, json_args::read_u32);
}
std::optional<std::string> Args::optional_string(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return read(key, *v, json_args::read_string);
}

// ---- the table ----

namespace {

// A sync handler answers directly. An async handler reads its arguments on the calling
// thread (so a bad argument never starts a task) and returns the task to run.
using SyncHandler = std::function<Value(const ContextPtr&, const Args&)>;
using AsyncHandler = std::function<asio::awaitable<Value>(const ContextPtr&, const Args&)>;

// One command: its name, how it runs and its handler.
struct Handler {
  // A view, not a copy: the names are string literals, so the views kept in the index and in the
  // table stay valid.
  std::string_view name;
  // Tells which of the two functions is set. The other is empty, and calling it would throw
  // std::bad_function_call.
  Mode mode;
  SyncHandler sync;
  AsyncHandler async;
};

// Sets mode and handler together, so that dispatch can pick the function by mode without testing
// for an empty one.
Handler sync(std::string_view name, SyncHandler h) {
  return {name, Mode::Sync, std::move(h), {}};
}
Handler async(std::string_view name, AsyncHandler h) {
  return {name, Mode::Async, {}, std::move(h)};
}

// Takes its strings by value: the body first runs after dispatch has spawned it, when references
// into the arguments could already dangle.
asio::awaitable<Value> probe_video_command(std::string file_path, std::string file_name) {
  co_return to_json(co_await probe_video(std::move(file_path), std::move(file_name)));
}

// Service replies are generic values: their keys stay in ascending order.
asio::awaitable<Value> as_value(asio::awaitable<json> task) {
  // Converting json to Value here lets services that return plain json fit the AsyncHandler
  // signature. The awaitable is owned by this coroutine's frame until it completes.
  co_return Value(co_await std::move(task));
}

// Being a coroutine, it calls server_url only when the task runs, not on the thread that
// dispatched the command.
asio::awaitable<Value> server_url_command() {
  co_return Value(request_util::server_url());
}

// Every command once, in table order.
const std::vector<Handler>& handlers() {
  // Built once, on the first lookup or table request, and never changed, so pointers and views
  // into it stay good. The job hooks are set during that build, hence before dispatch can reach an
  // update command.
  static const std::vector<Handler> list = [] {
    // The table owns the job runner: an update's relaunch stops its jobs first.
    updates::set_job_hooks(
        {[] { ffmpeg_runner::end_jobs_for_exit(); }, ffmpeg_runner::resume_jobs});
    return std::vector<Handler>{
        sync("grant_permission",
             [](const ContextPtr&, const Args& a) {
               // Commands with nothing to return answer JSON null on success; a failure is
               // reported by throwing, here and in the other sync handlers.
               grant_permission(a.path("path"));
               return Value(nullptr);
             }),
        sync("open_dir",
             [](const ContextPtr&, const Args& a) {
               open_dir(a.path("path"));
               return Value(nullptr);
             }),
        async("download_file",
              [](const ContextPtr& ctx, const Args& a) {
                std::string url = a.string("url");
                std::string path = a.path("path");
                return updates::download_file(ctx, std::move(url), std::move(path));
              }),
        sync("get_uid", [](const ContextPtr&, const Args&) { return Value(get_uid()); }),
        sync("unzip_file",
             [](const ContextPtr&, const Args& a) {
               std::string zip = a.path("zipPath");
               std::string dest = a.path("destDir");
               unzip_file(zip, dest);
               return Value(nullptr);
             }),
        async("get_server_url",
              [](const ContextPtr&, const Args&) { return server_url_command(); }),
        async("probe_video",
              [](const ContextPtr&, const Args& a) {
                // One statement each: arguments are read, and their errors named, in table order.
                std::string path = a.path("filePath");
                std::string name = a.string("fileName");
                return probe_video_command(std::move(path), std::move(name));
              }),
        sync("read_directory",
             [](const ContextPtr&, const Args& a) { return read_directory(a.path("path")); }),
        sync("check_file_exists",
             [](const ContextPtr&, const Args& a) {
               return Value(check_file_exists(a.path("path")));
             }),
        async("check_app_update",
              [](const ContextPtr&, const Args&) { return updates::check_app_update(); }),
        async("check_libs_update",
              [](const ContextPtr&, const Args&) { return updates::check_libs_update(); }),
        async(
            "install_and_relaunch_update",
            [](const ContextPtr&, const Args&) { return updates::install_and_relaunch_update(); }),
        async("detect_encoders",
              [](const ContextPtr&, const Args&) { return ffmpeg_runner::detect_encoders(); }),
        async("write_frontend_logs",
              [](const ContextPtr& ctx, const Args& a) {
                return frontend_log::command(ctx, a.value("records"));
              }),
        // Answered by the dispatcher itself.
        sync("ffmpeg_batch_token",
             [](const ContextPtr&, const Args&) {
               return Value(ffmpeg_runner::BATCH_TOKEN.load());
             }),
        async("execute_ffmpeg",
              [](const ContextPtr& ctx, const Args& a) {
                // The task outlives the arguments; json's own copy would recurse once per level.
                json request = json_args::copy_flat(a.value("requestData"));
                auto job_id = a.optional_string("jobId");
                // A job without a token belongs to the batch current when the command arrived.
                std::uint64_t token =
                    a.optional_u64("batchToken").value_or(ffmpeg_runner::BATCH_TOKEN.load());
                // The task receives its own request and job id plus a token fixed on the calling
                // thread. A given batchToken of 7 is passed as 7; when it is absent or null, a
                // later change of BATCH_TOKEN does not move the job to another batch.
                return ffmpeg_runner::execute_ffmpeg(ctx, std::move(request), std::move(job_id),
                                                     token);
              }),
        async("support_summary",
              [](const ContextPtr&, const Args&) { return as_value(support::summary()); }),
        async("support_close_ticket",
              [](const ContextPtr&, const Args& a) {
                return as_value(support::close_ticket(a.string("ticketId")));
              }),
        async("support_reply",
              [](const ContextPtr&, const Args& a) {
                std::string id = a.string("ticketId");
                return as_value(support::reply(id, a.string("message")));
              }),
        async("support_ticket_detail",
              [](const ContextPtr&, const Args& a) {
                return as_value(support::ticket_detail(a.string("ticketId")));
              }),
        async("support_tickets",
              [](const ContextPtr&, const Args& a) {
                return as_value(support::tickets(a.optional_u32("page")));
              }),
        async("support_create_ticket",
              [](const ContextPtr&, const Args& a) {
                // With subject and language both missing, the page hears about subject. Read
                // inside the call instead, the order would be unspecified in C++.
                std::string subject = a.string("subject");
                std::string message = a.string("message");
                std::string email = a.string("contactEmail");
                std::string language = a.string("language");
                bool attach = a.boolean("attachLog");
                return as_value(support::create_ticket(subject, message, email, language, attach));
              }),
        sync("stop_ffmpeg",
             [](const ContextPtr&, const Args&) {
               ffmpeg_runner::stop_ffmpeg();
               return Value(nullptr);
             }),
    };
  }();
  return list;
}

// Index from name to handler. It stores pointers into the static list, which works because that
// vector never grows after it was built.
const std::unordered_map<std::string_view, const Handler*>& by_name() {
  static const std::unordered_map<std::string_view, const Handler*> map = [] {
    std::unordered_map<std::string_view, const Handler*> m;
    // emplace keeps the first entry of a name: a second handler with the same name would be listed
    // by table() but never run.
    for (const Handler& h : handlers()) m.emplace(h.name, &h);
    return m;
  }();
  return map;
}

}  // namespace

// Copies just name and mode, in the same order, so the handlers themselves stay private to this
// file.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> e;
    for (const Handler& h : handlers()) e.push_back({h.name, h.mode});
    return e;
  }();
  return entries;
}

void dispatch(const ContextPtr& ctx, std::string_view name, const json& args, Reply reply) {
  const auto& map = by_name();
  auto it = map.find(name);
  if (it == map.end()) {
    reply(Answer::failure("Command " + text::clip(name) + " not found"));
    return;
  }
  const Handler& cmd = *it->second;
  // Holds references to name and args, which need to live only until dispatch returns. Async
  // handlers must therefore take what they need before they hand back their task.
  Args a(name, args);
  if (cmd.mode == Mode::Sync) {
    Answer answer;
    try {
      answer = Answer::success(cmd.sync(ctx, a));
    } catch (const std::exception& e) {
      answer = Answer::failure(e.what());
    }
    // Replying outside the try block keeps an exception thrown by the reply itself from being
    // caught above and answered a second time.
    reply(std::move(answer));
    return;
  }
  asio::awaitable<Value> task;
  try {
    // Argument errors surface here, before anything is spawned. A coroutine made by this call
    // stays suspended until co_spawn starts it.
    task = cmd.async(ctx, a);
  } catch (const std::exception& e) {
    reply(Answer::failure(e.what()));
    return;
  }
  // The completion handler owns the reply, since dispatch has returned by the time it runs.
  asio::co_spawn(runtime::io(), std::move(task),
                 [reply = std::move(reply)](const std::exception_ptr& ep, Value value) {
                   if (!ep) return reply(Answer::success(std::move(value)));
                   try {
                     // An exception_ptr cannot be inspected directly; rethrowing it is the way to
                     // reach the message.
                     std::rethrow_exception(ep);
                   } catch (const std::exception& e) {
                     reply(Answer::failure(e.what()));
                   } catch (...) {
                     // Even an exception outside std::exception gets an answer, so the page is not
                     // left waiting.
                     reply(Answer::failure("unknown error"));
                   }
                 });
}

}  // namespace kestrune::commands
