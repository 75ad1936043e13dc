// The runner commands against floors measured in the same run, alternating so that both see the
// same machine; each figure is the median of neighbouring pairs.
//   1. local_runner_status for a connected workspace whose daemon answers on its control
//      channel, against one raw loopback request to that daemon (goal: within 2 ms of it).
//   2. local_runner_status when no daemon announces an endpoint, so the runner's `status`
//      subcommand answers, against one bare `node main.js status` start of the same script.
//   3. local_summary over 10 and then 100 connections with answering daemons, each against as
//      many raw loopback requests, one to each daemon (what the summary cannot avoid asking);
//      the cost a connection at 100 against that at 10 (1.0 is linear), and the most threads
//      the process has while summaries of 100 connections run.
// Each case ends with its ratio line; the last line is the worst ratio.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "local_runner/commands.hpp"
#include "local_runner/summary.hpp"
#include "test_support.hpp"

namespace {

using namespace quarn;
using namespace quarn::local_runner;
using namespace quarn::local_runner::test;
using base::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kBase[] = "https://app.example.test";
constexpr char kRootName[] = "https___app.example.test";
constexpr int kPairs = 200;
constexpr int kStartPairs = 20;
constexpr int kSummaryPairs = 50;
constexpr int kThreadPasses = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double ms_of(const std::function<bool()>& work) {
  auto start = SteadyClock::now();
  if (!work()) {
    std::fprintf(stderr, "local_runner_bench: a measured call failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

struct Pairs {
  std::vector<double> subject, floor, ratios;
  void add(double s, double f) {
    subject.push_back(s);
    floor.push_back(f);
    ratios.push_back(s / f);
  }
};

Pairs alternate(int pairs, const std::function<bool()>& subject, const std::function<bool()>& floor) {
  Pairs out;
  for (int i = 0; i < pairs; ++i) {
    double f = ms_of(floor);
    double s = ms_of(subject);
    out.add(s, f);
  }
  return out;
}

// The endpoint a daemon announced; read the way any client of it would.
struct Endpoint {
  int port = 0;
  std::string token;
};

std::optional<Endpoint> endpoint_of(const fs::path& dir) {
  auto text = read_file(dir / "broker.json");
  if (!text) return std::nullopt;
  auto broker = Json::parse(*text, nullptr, false);
  if (broker.is_discarded() || !broker.contains("port") || !broker.contains("token")) return std::nullopt;
  return Endpoint{broker["port"].get<int>(), broker["token"].get<std::string>()};
}

// One POST /control over a fresh loopback connection, read to its close.
bool raw_request(const Endpoint& endpoint) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(endpoint.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string body = R"({"type":"status"})";
  std::string request = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port) +
                        "\r\nAuthorization: Bearer " + endpoint.token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200");
}

bool wait_for(const std::function<bool()>& done) {
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string workspace(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "0a1b2c3d-0000-4000-8000-%012d", n);
  return id;
}

// The runner's `status` subcommand fails unless told otherwise, as a runner without its daemon
// would, so the shell's supervision starts one.
const Json kDaemonOnly = Json{{"status", {{"exitCode", 1}, {"stderr", "no daemon"}}}};

fs::path connected(const fs::path& root, const std::string& ws, const Json& steering = kDaemonOnly) {
  fs::path dir = root / ws;
  write_file(dir / "connection.json", Json{{"runnerId", "bench"}, {"workspaceId", ws}}.dump());
  write_file(dir / "fake-runner.json", steering.dump());
  return dir;
}

// Threads of this process now, as /proc/self/task lists them.
std::size_t thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

// The most threads the process had while work ran, leaving out the sampler itself.
std::size_t peak_threads(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    do {
      peak = std::max(peak.load(), thread_count());
    } while (!done.load());
  });
  work();
  done = true;
  sampler.join();
  return peak.load() - 1;
}

// CPU time of the calling thread: what the work itself costs, apart from waiting on daemons.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct SummarySize {
  std::size_t count;
  double per_connection;
  double floor_per_connection;
  double cpu_per_connection;
  double floor_cpu_per_connection;
};

double print_case(const char* name, const char* floor_name, const Pairs& pairs) {
  double ratio = median(pairs.ratios);
  std::printf("%s: median %.3f ms; floor (%s): median %.3f ms\n", name, median(pairs.subject), floor_name,
              median(pairs.floor));
  return ratio;
}

}  // namespace

int main() {
  if (machine_node().empty()) {
    std::fprintf(stderr, "local_runner_bench: no node on PATH\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  TempDir temp;
  ScopedEnv base_url("QUARN_DESKTOP_URL", kBase);
  ManualClock clock;
  auto platform = std::make_shared<FakePlatform>();
  platform->data_dir = temp.path() / "data";
  platform->resources = make_resource_dir(temp.path() / "resources");
  shell::App app(platform);
  auto state = std::make_shared<LocalRunnerState>(clock);
  app.manage(state);
  auto main_window = std::make_shared<FakeWindow>("main", std::string(kBase) + "/desktop");
  const fs::path root = temp.path() / "data" / "local-execution" / kRootName;
  const fs::path runtime = temp.path() / "resources" / "local-runner";
  std::vector<double> ratios;
  int failed = 0;

  auto status_of = [&](const std::string& ws, bool want_connected) {
    return [&, ws, want_connected] {
      auto answer = local_runner_status(app, main_window, *state, ws, std::nullopt);
      return answer && (*answer)["connected"] == want_connected;
    };
  };

  // 1. The control channel. The first status starts the daemon.
  {
    const std::string ws = workspace(1);
    fs::path dir = connected(root, ws);
    (void)local_runner_status(app, main_window, *state, ws, std::nullopt);
    std::optional<Endpoint> endpoint;
    if (!wait_for([&] { return (endpoint = endpoint_of(dir)).has_value(); })) {
      std::fprintf(stderr, "local_runner_bench: the daemon announced no endpoint\n");
      return 1;
    }
    auto pairs = alternate(kPairs, status_of(ws, true), [&] { return raw_request(*endpoint); });
    double ratio = print_case("local_runner_status over the control channel", "one raw loopback request", pairs);
    std::vector<double> differences;
    for (std::size_t i = 0; i < pairs.subject.size(); ++i) differences.push_back(pairs.subject[i] - pairs.floor[i]);
    double difference = median(differences);
    std::printf("difference %.3f ms (goal at most 2 ms)%s\n", difference, difference <= 2.0 ? "" : ": MISSED");
    failed += difference > 2.0;
    std::printf("ratio %.2f\n", ratio);
    ratios.push_back(ratio);
  }

  // 2. The `status` subcommand: it answers, so no daemon is started and none announces an
  // endpoint.
  {
    const std::string ws = workspace(2);
    fs::path dir = connected(root, ws, Json::object());
    (void)local_runner_status(app, main_window, *state, ws, std::nullopt);
    base::SpawnOptions bare;
    bare.argv = {(runtime / "node").string(), (runtime / "main.js").string(), "status", "--data-dir", dir.string()};
    bare.env = std::vector<std::string>{};
    auto bare_start = [&] {
      auto child = base::spawn(bare);
      if (!child) return false;
      auto done = child->wait();
      return done && done->success();
    };
    auto pairs = alternate(kStartPairs, status_of(ws, true), bare_start);
    double ratio = print_case("local_runner_status through the status subcommand", "one bare node start of the runner",
                              pairs);
    std::printf("ratio %.2f\n", ratio);
    ratios.push_back(ratio);
  }

  // 3. The summary over 10, then 100 connections; each first pass starts the new daemons and
  // runs each new workspace's sync, which the manual clock then keeps from running again.
  {
    fs::remove_all(root / workspace(1));
    fs::remove_all(root / workspace(2));
    std::vector<Endpoint> endpoints;
    std::vector<SummarySize> sizes;
    for (std::size_t count : {std::size_t{10}, std::size_t{100}}) {
      std::vector<fs::path> added;
      for (std::size_t n = 10 + endpoints.size(); n < 10 + count; ++n) added.push_back(connected(root, workspace(n)));
      // Threads that earlier cases left in the runtime's pools retire on their own meanwhile.
      const std::size_t at_first = thread_count();
      const std::size_t first_pass = peak_threads([&] { (void)local_summary(app); });
      for (const auto& dir : added) {
        std::optional<Endpoint> endpoint;
        if (!wait_for([&] { return (endpoint = endpoint_of(dir)).has_value(); })) {
          std::fprintf(stderr, "local_runner_bench: a summary daemon announced no endpoint\n");
          return 1;
        }
        endpoints.push_back(*endpoint);
      }
      auto summary = [&] {
        auto seen = local_summary(app);
        return seen && seen->connections == count && seen->connected == count;
      };
      if (!summary()) {
        std::fprintf(stderr, "local_runner_bench: a summary of %zu connections did not count them all\n", count);
        return 1;
      }
      // Apart from the timed pairs: the sampler would take its share of their time.
      const std::size_t before = thread_count();
      const std::size_t peak = peak_threads([&] {
        for (int i = 0; i < kThreadPasses; ++i) (void)summary();
      });
      double summary_cpu = 0;
      double floor_cpu = 0;
      auto with_cpu = [](double& total, const std::function<bool()>& work) {
        const double start = thread_cpu_ms();
        const bool ok = work();
        total += thread_cpu_ms() - start;
        return ok;
      };
      auto pairs = alternate(
          kSummaryPairs, [&] { return with_cpu(summary_cpu, summary); },
          [&] {
            return with_cpu(floor_cpu, [&] {
              bool ok = true;
              for (const auto& endpoint : endpoints) ok = raw_request(endpoint) && ok;
              return ok;
            });
          });
      const std::string name = "local_summary with " + std::to_string(count) + " connections";
      const std::string floor = std::to_string(count) + " raw loopback requests, one to each daemon";
      double ratio = print_case(name.c_str(), floor.c_str(), pairs);
      std::printf("threads of the process: %zu before the first summary, at most %zu during it; %zu before later "
                  "ones, at most %zu during them\n",
                  at_first, first_pass, before, peak);
      std::printf("ratio %.2f\n", ratio);
      ratios.push_back(ratio);
      const double visits = static_cast<double>(count) * kSummaryPairs;
      sizes.push_back({count, median(pairs.subject) / static_cast<double>(count),
                       median(pairs.floor) / static_cast<double>(count), summary_cpu / visits, floor_cpu / visits});
    }
    const SummarySize& small = sizes.front();
    const SummarySize& large = sizes.back();
    std::printf("cost a connection: %.4f ms at %zu, %.4f ms at %zu; floor %.4f ms, %.4f ms\n", small.per_connection,
                small.count, large.per_connection, large.count, small.floor_per_connection,
                large.floor_per_connection);
    const double growth = large.per_connection / small.per_connection;
    const double floor_growth = large.floor_per_connection / small.floor_per_connection;
    std::printf("growth a connection from %zu to %zu (1.0 is linear): %.2f; floor %.2f; against the floor's %.2f\n",
                small.count, large.count, growth, floor_growth, growth / floor_growth);
    std::printf("CPU a connection: %.4f ms at %zu, %.4f ms at %zu (growth %.2f); floor %.4f ms, %.4f ms (growth %.2f)\n",
                small.cpu_per_connection, small.count, large.cpu_per_connection, large.count,
                large.cpu_per_connection / small.cpu_per_connection, small.floor_cpu_per_connection,
                large.floor_cpu_per_connection, large.floor_cpu_per_connection / small.floor_cpu_per_connection);
  }

  end_children(*state->processes);
  std::printf("ratio %.2f\n", *std::max_element(ratios.begin(), ratios.end()));
  return failed ? 1 : 0;
}
