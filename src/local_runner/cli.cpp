#include "local_runner/cli.hpp"

#include <cstdlib>
#include <mutex>

#include "base/run_child.hpp"
#include "base/utf8.hpp"
#include "local_runner/supervise.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr char kStatusSubcommand[] = "status";
constexpr std::size_t kFailureTextScalars = 1500;

// Bytes of standard error that can make up the failure text: no scalar value takes more than
// four, and each byte of an invalid sequence becomes at most one.
constexpr std::size_t kFailureTextBytes = kFailureTextScalars * 4;

std::mutex limits_mutex;
TimeLimits limits;

}  // namespace

TimeLimits time_limits() {
  std::lock_guard<std::mutex> hold(limits_mutex);
  return limits;
}

void set_time_limits(const TimeLimits& changed) {
  std::lock_guard<std::mutex> hold(limits_mutex);
  limits = changed;
}

std::optional<SteadyClock::duration> run_limit(std::string_view subcommand) {
  if (subcommand == "halt" || subcommand == "sync-workspace") return time_limits().upkeep;
  if (subcommand == "configure") return time_limits().configure;
  return std::nullopt;
}

base::SpawnOptions command(const fs::path& runtime_dir, const fs::path& connection_dir, std::string_view subcommand) {
  base::SpawnOptions options;
  options.argv = {(runtime_dir / "node").native(), (runtime_dir / "main.js").native(), std::string(subcommand),
                  "--data-dir", connection_dir.native()};
  std::vector<std::string> env;
  for (std::string_view name : kPassThroughEnvironment) {
    std::string key(name);
    // Values pass as the OS holds them: empty or not UTF-8, unchanged.
    if (const char* value = std::getenv(key.c_str())) env.push_back(key + "=" + value);
  }
  env.push_back("NODE_ENV=production");
  options.env = std::move(env);
  return options;
}

base::ChildSet& runner_runs() {
  // Never destroyed: runs may still end while the process exits.
  static auto* const runs = new base::ChildSet();
  return *runs;
}

std::size_t end_runner_runs() { return runner_runs().end_all(kRunEndGrace); }

std::string failure_text(std::string_view stderr_bytes) {
  std::string decoded = base::decode_utf8_lossy(stderr_bytes);
  return std::string(base::trim_white_space(base::truncate_scalars(decoded, kFailureTextScalars)));
}

base::Result<base::Json> run_cli(const fs::path& runtime_dir, const fs::path& connection_dir, std::string_view subcommand,
                                 const std::optional<base::Json>& input) {
  return run_cli_with_limit(runtime_dir, connection_dir, subcommand, input, run_limit(subcommand));
}

base::Result<base::Json> run_cli_with_limit(const fs::path& runtime_dir, const fs::path& connection_dir,
                                            std::string_view subcommand, const std::optional<base::Json>& input,
                                            std::optional<SteadyClock::duration> limit) {
  const bool is_status = subcommand == kStatusSubcommand;
  base::RunOptions run;
  run.spawn = command(runtime_dir, connection_dir, subcommand);
  run.spawn.stdout_mode = base::Stdio::Pipe;
  run.spawn.stderr_mode = base::Stdio::Pipe;
  run.spawn.own_process_group = true;
  run.children = &runner_runs();
  if (input) run.input = base::to_json_text(*input);
  run.out.cap = run.err.cap = is_status ? kStatusReadCap : kRunReadCap;
  if (!is_status) run.err.keep = kFailureTextBytes;
  run.time_limit = is_status ? std::optional(time_limits().status) : limit;
  // Only `status` waits for the exit to give its verdict on size; any other run that floods
  // is ended at once, since it may never end by itself.
  run.end_on_cap = !is_status;
  run.grace_after_exit = kOutputGraceAfterExit;
  run.exit_poll = kExitPollInterval;

  auto ran = base::run_child(std::move(run));
  // A run that the quit ended while its input was still being written fails on the broken pipe.
  if (!ran && ran.error().kind == base::ChildError::Kind::io && runner_runs().closed()) return base::fail(kQuitting);
  if (!ran) {
    switch (ran.error().kind) {
      case base::ChildError::Kind::timed_out: return base::fail(is_status ? kStatusTimedOut : kRunTimedOut);
      case base::ChildError::Kind::capped: return base::fail(kInvalidRunnerResponse);
      // The bare OS text, as the page shows it; no words of ours around it.
      default: return base::fail(ran.error().bare_text());
    }
  }
  // Ended by the quit, the run has said nothing the page could show.
  if (ran->status.signal() && runner_runs().closed()) return base::fail(kQuitting);
  // A stream's verdict counts only once the runner has exited.
  if (ran->out.capped || ran->err.capped) return base::fail(kStatusTooLarge);

  if (ran->status.success()) {
    auto value = base::parse_large_json(ran->out.bytes);
    ran->out.bytes = std::string();  // before the value travels on
    if (!value) return base::fail(kInvalidRunnerResponse);
    return std::move(*value);
  }
  return base::fail(failure_text(ran->err.bytes));
}

}  // namespace quarn::local_runner
