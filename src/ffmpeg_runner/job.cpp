// The job command: the encoder choice, the CPU retry and the outcome records.
#include <algorithm>

#include "ffmpeg_runner/internal.hpp"
#include "init_log.hpp"
#include "telemetry.hpp"
#include "work_dir.hpp"

namespace kestrune::ffmpeg_runner {

using ffmpeg_builder::PrepareFFmpegRequest;

// Carries a job from its JSON request to its JSON result. execute_ffmpeg parses the request, picks
// an encoder, claims the output path, runs the attempts and then ends the claim, which removes a
// failed job's new file. The failures map, guarded by failures_mutex, links jobs to each other:
// run_attempts updates it after a hardware run, and choose_encoder passes over encoders that have
// reached kRetireAfter.
std::mutex failures_mutex;
std::map<std::string, std::uint32_t> failures;

std::uint32_t encoder_failures(const std::string& name) {
  std::lock_guard lock(failures_mutex);
  auto it = failures.find(name);
  return it == failures.end() ? 0 : it->second;
}

// Counts failures in a row: one success erases the entry, and the next failure starts again at 1.
void record_encoder_result(const std::string& name, bool ok) {
  std::lock_guard lock(failures_mutex);
  if (ok) {
    failures.erase(name);
    return;
  }
  std::uint32_t count = ++failures[name];
  // Equality logs the warning once, on reaching the limit; jobs already running with this encoder
  // may still push the count higher.
  if (count == kRetireAfter)
    KLOG_WARN("Encoder {} failed {} times in a row; using the CPU encoder instead", name, count);
}

void record_outcome(const PrepareFFmpegRequest& request, std::string_view mode,
                    std::string_view encoder, bool ok) {
  auto outcome = ok ? telemetry::Outcome::Success : telemetry::Outcome::Failure;
  std::vector<telemetry::UsageEvent> events = {{"video", mode, outcome},
                                               {"encoder", encoder, outcome}};
  std::vector<std::string_view> tags;
  if (!request.isPreview) tags = request.used_features();
  for (std::string_view tag : tags) events.push_back({"option", tag, telemetry::Outcome::None});
  telemetry::record_usages(events);
}

// Does not refuse a request: an encoder that is unknown, unusable or retired becomes libx264. The
// plain CPU choices return before any detection is awaited.
asio::awaitable<std::string> choose_encoder(std::string requested) {
  if (requested.empty() || requested == "cpu" || requested == "libx264") co_return "libx264";
  std::vector<std::string> usable = co_await usable_hardware_encoders();
  if (requested == "auto") {
    for (const auto& name : usable)
      if (encoder_failures(name) < kRetireAfter) co_return name;
    co_return "libx264";
  }
  if (std::find(usable.begin(), usable.end(), requested) != usable.end() &&
      encoder_failures(requested) < kRetireAfter)
    co_return requested;
  co_return "libx264";
}

namespace {

// The attempts of one job: the chosen encoder, then at most one retry on the CPU encoder.
asio::awaitable<FFmpegResult> run_attempts(commands::ContextPtr ctx, PrepareFFmpegRequest request,
                                           std::string chosen, std::optional<std::string> job_id,
                                           std::uint64_t token, std::string mode) {
  // A RunError thrown here leaves at once, with no retry and no failure counted against the
  // encoder.
  FFmpegResult first = co_await run_checked(ctx, request, chosen, job_id, token, mode, false);
  const bool hardware = chosen != "libx264";
  // A stopped run says nothing about the encoder, so its count stays as it was.
  if (hardware && !first.stopped) record_encoder_result(chosen, first.code == 0);
  if (first.stopped) co_return first;
  if (first.code == 0) {
    record_outcome(request, mode, chosen, true);
    co_return first;
  }
  if (!hardware) {
    record_outcome(request, mode, "libx264", false);
    co_return first;
  }
  // Only the encoder's failure is recorded now; the video outcome waits for the retry, so the job
  // is not counted twice.
  telemetry::record_usage("encoder", chosen, telemetry::Outcome::Failure);
  KLOG_WARN("Encoder {} failed; retrying on the CPU encoder", chosen);
  std::string cpu = "libx264";
  FFmpegResult second;
  try {
    // The same token is passed on, so a stop between the two attempts keeps the second child from
    // starting.
    second = co_await run_checked(ctx, request, std::move(cpu), job_id, token, mode, true);
  } catch (const RunError& e) {
    // The failed first attempt wrote to the same path.
    throw RunError(e.what(), true);
  }
  // Set even if the retry was stopped before its child: the first attempt did run, and what it
  // left must be removed.
  second.started = true;
  if (!second.stopped) record_outcome(request, mode, "libx264", second.code == 0);
  co_return second;
}

}  // namespace

asio::awaitable<commands::Value> execute_ffmpeg(commands::ContextPtr ctx,
                                                nlohmann::json request_data,
                                                std::optional<std::string> job_id,
                                                std::optional<std::uint64_t> batch_token) {
  // Taken before the first co_await, so a stop during encoder detection still cancels this job.
  const std::uint64_t token = batch_token ? *batch_token : BATCH_TOKEN.load();
  PrepareFFmpegRequest request;
  try {
    request = ffmpeg_builder::read_request(request_data);
  } catch (const std::exception& e) {
    throw commands::CommandError("Failed to parse request: " + std::string(e.what()));
  }
  check_ffmpeg_binary("ffmpeg");
  const std::string mode = request.isPreview ? "preview" : "generate";
  std::string requested = request.encoder.value_or("");
  const std::string chosen = co_await choose_encoder(std::move(requested));

  JobOutput output;
  // The claim is refused once the program is ending; the job then answers as stopped without
  // running anything.
  if (!output.claim(request.outputPath)) co_return to_json(FFmpegResult{-1, "", "", chosen, true});
  FFmpegResult result;
  try {
    result = co_await run_attempts(ctx, request, chosen, job_id, token, mode);
  } catch (const RunError& e) {
    // The error's own flag decides about the file: if no child ran, whatever is at the path now is
    // not this job's.
    output.end(e.started, false);
    throw;
  }
  output.end(result.started, result.code == 0);
  co_return to_json(result);
}

}  // namespace kestrune::ffmpeg_runner
