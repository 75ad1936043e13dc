// A misbehaving control endpoint on loopback, announced in broker.json, through the status
// command, the local summary and the daemon supervision: it stalls, answers byte by byte,
// closes or resets half way, sends a wrong status line, a bad chunk size or a body without
// end. Whatever it does, the read falls back to the runner's `status` subcommand (or takes the
// endpoint's answer when it is a good one), and the shell is left as it was.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "fault_checks.hpp"
#include "local_runner/cli.hpp"
#include "local_runner/summary.hpp"
#include "loopback_server.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// What the endpoint does once it has read a request: send `answer` (one byte per `gap` when
// the gap is not zero), then close, hold the connection until the client closes it, reset
// it, or send `unit` over and over (at the same pace) until the client goes away.
struct Behaviour {
  enum After { Close, Hold, Reset, Endless };
  Behaviour(std::string answer_in, After after_in = Close, std::chrono::milliseconds gap_in = {}, std::string unit_in = {})
      : answer(std::move(answer_in)), after(after_in), gap(gap_in), unit(std::move(unit_in)) {}
  std::string answer;
  After after = Close;
  std::chrono::milliseconds gap{0};
  std::string unit;
};

class MisbehavingEndpoint : public test::LoopbackPeer {
 public:
  explicit MisbehavingEndpoint(Behaviour behaviour) : LoopbackPeer(0), behaviour_(std::move(behaviour)) { start(); }
  ~MisbehavingEndpoint() override { finish(); }

 private:
  void serve_one(int fd) override {
    if (read_request(fd)) act(fd);
  }

  // The head and the 17 bytes of the body; false when the client went away first.
  bool read_request(int fd) {
    std::string got;
    char buffer[4096];
    while (!stop_) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.size() >= head_end + 4 + 17) return true;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  // False once the client is gone (or the test ends).
  bool send_paced(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stop_) {
      std::size_t size = behaviour_.gap.count() > 0 ? 1 : bytes.size();
      ssize_t n = ::send(fd, bytes.data(), size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (behaviour_.gap.count() > 0) std::this_thread::sleep_for(behaviour_.gap);
    }
    return !stop_;
  }

  void act(int fd) {
    if (!send_paced(fd, behaviour_.answer)) return;
    switch (behaviour_.after) {
      case Behaviour::Close:
        return;
      case Behaviour::Reset: {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      case Behaviour::Hold:
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          char byte;
          if (::recv(fd, &byte, 1, 0) <= 0) return;
        }
        return;
      case Behaviour::Endless: {
        std::string block = behaviour_.unit;
        if (behaviour_.gap.count() == 0) {
          while (block.size() < 65536) block += behaviour_.unit;
        }
        while (send_paced(fd, block)) {
        }
        return;
      }
    }
  }

  Behaviour behaviour_;
};

const std::string kToken(64, 'a');
const std::string kGood = R"({"result":{"activeTaskId":"t1","connected":true,"runnerId":"endpoint"}})";
const std::string kGoodSize = [] {
  char size[17];
  std::snprintf(size, sizeof size, "%zx", kGood.size());
  return std::string(size);
}();

std::string head(const std::string& status_line, const std::string& headers = "Content-Type: application/json\r\n") {
  return status_line + "\r\n" + headers + "Connection: close\r\n\r\n";
}
std::string chunked(const std::string& size_line, const std::string& data) {
  return head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + size_line + "\r\n" + data + "\r\n0\r\n\r\n";
}

struct EndpointFault {
  std::string name;
  Behaviour behaviour;
  // Whether the endpoint's answer is taken; otherwise the `status` subcommand's is.
  bool answered = false;
  // The control channel's limit for this case: short where the endpoint holds on, long where
  // an answer must get through or only the size cap is on trial.
  std::chrono::milliseconds limit{500};
};

const std::vector<EndpointFault>& endpoint_faults() {
  static const std::vector<EndpointFault> faults = {
      {"answers at once", {head("HTTP/1.1 200 OK") + kGood}, true, 60000ms},
      {"answers byte by byte", {head("HTTP/1.1 200 OK") + kGood, Behaviour::Close, 1ms}, true, 60000ms},
      {"answers chunked", {chunked(kGoodSize, kGood)}, true, 60000ms},
      {"stalls after the request", {"", Behaviour::Hold}},
      {"stalls after the head", {head("HTTP/1.1 200 OK"), Behaviour::Hold}},
      {"answers and keeps the connection open", {head("HTTP/1.1 200 OK") + kGood, Behaviour::Hold}},
      {"dribbles a byte at a time without end",
       {head("HTTP/1.1 200 OK") + "{\"result\":", Behaviour::Endless, 10ms, " "}},
      {"closes half way through the head", {"HTTP/1.1 200 OK\r\nContent-Ty"}},
      {"closes half way through the body", {head("HTTP/1.1 200 OK") + kGood.substr(0, 30)}},
      {"closes half way through a chunk", {head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n") + kGoodSize + "\r\n" + kGood.substr(0, 30)}},
      {"resets half way through the body", {head("HTTP/1.1 200 OK") + kGood.substr(0, 30), Behaviour::Reset}},
      {"resets before answering", {"", Behaviour::Reset}},
      {"sends HTTP/1.0", {head("HTTP/1.0 200 OK") + kGood}},
      {"sends 500", {head("HTTP/1.1 500 Internal Server Error") + kGood}},
      {"sends 401", {head("HTTP/1.1 401 Unauthorized") + kGood}},
      {"sends HTTP/2", {head("HTTP/2 200") + kGood}},
      {"sends no status line", {"\r\n\r\n" + kGood}},
      {"sends a status line alone", {"HTTP/1.1 200 OK\r\n" + kGood}},
      {"sends a body nested 100,000 deep",
       {head("HTTP/1.1 200 OK") + "{\"result\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}},
      {"sends something else than HTTP", {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}},
      {"sends a chunk size that is not hexadecimal", {chunked("zz", kGood)}},
      {"sends a negative chunk size", {chunked("-" + kGoodSize, kGood)}},
      {"sends a chunk size with 0x", {chunked("0x" + kGoodSize, kGood)}},
      {"sends a chunk size past 64 bits", {chunked("10000000000000000", kGood)}},
      {"sends a chunk size larger than the data", {chunked("ffffff", kGood)}},
      {"sends an empty chunk size", {chunked("", kGood)}},
      {"sends a body without end", {head("HTTP/1.1 200 OK"), Behaviour::Endless, 0ms, "          "}, false, 60000ms},
      {"sends chunks without end",
       {head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n"), Behaviour::Endless, 0ms, "1\r\n \r\n"}, false, 60000ms},
  };
  return faults;
}

class ControlFaults : public test::RunnerCommand {
 protected:
  void TearDown() override {
    RunnerCommand::TearDown();
    set_time_limits(TimeLimits{});
  }
  static std::string workspace(int n) {
    char tail[13];
    std::snprintf(tail, sizeof tail, "%012d", n);
    return std::string("0a1b2c3d-0000-4000-8000-") + tail;
  }
  // A personal connection (no workspace sync) whose `status` subcommand answers `status`, whose
  // daemon never announces itself, and whose broker.json names `port`.
  fs::path connection(int n, const Json& status, std::uint16_t port) {
    Json steering = {{"status", {{"stdout", status.dump()}}}, {"daemon", {{"control", "silent"}}}};
    if (status.is_null()) steering["status"] = {{"exitCode", 1}, {"stderr", "no status"}};
    fs::path dir = connect(workspace(n), Json{{"personalWorkspace", true}, {"runnerId", "record"}, {"workspaceId", workspace(n)}},
                           steering);
    test::write_file(dir / "broker.json", Json{{"port", port}, {"token", kToken}}.dump());
    return dir;
  }
  base::Result<Json> status(int n) { return local_runner_status(app_, main_, *state_, workspace(n), std::nullopt); }
  // Runs `during` with the endpoint up and the case's limit in force, on a connection whose
  // `status` subcommand answers `status` (null: fails). Answers the connection directory, or
  // an empty path when no endpoint could be had.
  fs::path with_endpoint(const EndpointFault& fault, int n, const Json& status,
                         const std::function<void(const fs::path&)>& during) {
    MisbehavingEndpoint endpoint(fault.behaviour);
    if (!endpoint.ok()) {
      ADD_FAILURE() << fault.name << ": no loopback port";
      return {};
    }
    TimeLimits limits;
    limits.control_answer = fault.limit;
    set_time_limits(limits);
    fs::path dir = connection(n, status, endpoint.port());
    during(dir);
    set_time_limits(TimeLimits{});
    return dir;
  }
  void finish(const test::Leftovers& leftovers, const fs::path& dir) {
    leftovers.expect_none(processes());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const Json kFallback = {{"connected", true}, {"runnerId", "fallback"}};

// The status command and the local summary each read the status once through the endpoint.
class EndpointFaults : public ControlFaults, public testing::WithParamInterface<bool> {};

TEST_P(EndpointFaults, FallBackOrTakeTheAnswerWhateverTheEndpointDoes) {
  const bool summary = GetParam();
  int n = 0;
  for (const EndpointFault& fault : endpoint_faults()) {
    test::Leftovers leftovers(fault.name);
    fs::path dir = with_endpoint(fault, ++n, kFallback, [&](const fs::path& connection_dir) {
      if (summary) {
        // Only the endpoint's answer names an active task.
        EXPECT_EQ(local_summary(app_), (LocalSummary{1, fault.answered ? 1u : 0u, 1})) << fault.name;
      } else {
        auto answer = status(n);
        ASSERT_TRUE(answer) << fault.name << ": " << answer.error();
        const std::string from = fault.answered ? "endpoint" : "fallback";
        EXPECT_EQ(*answer, (Json{{"available", true}, {"capabilities", Json::array()}, {"connected", true}, {"error", nullptr},
                                 {"recovering", false}, {"revoked", false}, {"runnerId", from}}))
            << fault.name;
      }
      EXPECT_FALSE(has_child(connection_dir)) << fault.name << ": a readable status starts no daemon";
      EXPECT_EQ(test::runner_runs(connection_dir, "status").size(), fault.answered ? 0u : 1u) << fault.name;
    });
    // The endpoint is gone: its port refuses, and the next status still answers.
    auto next = status(n);
    ASSERT_TRUE(next) << fault.name << ": " << next.error();
    EXPECT_EQ((*next)["runnerId"], "fallback") << fault.name;
    finish(leftovers, dir);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, EndpointFaults, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "summary" : "status"; });

TEST_F(ControlFaults, SupervisionStartsADaemonWhenNeitherTheEndpointNorTheStatusRunAnswers) {
  const char* names[] = {"stalls after the request", "dribbles a byte at a time without end", "sends a body without end",
                         "sends a chunk size past 64 bits"};
  int n = 100;
  for (const char* name : names) {
    const EndpointFault& fault =
        *std::find_if(endpoint_faults().begin(), endpoint_faults().end(), [&](const EndpointFault& f) { return f.name == name; });
    test::Leftovers leftovers(fault.name);
    fs::path dir = with_endpoint(fault, ++n, Json(), [&](const fs::path& connection_dir) {
      auto answer = status(n);
      ASSERT_TRUE(answer) << fault.name << ": " << answer.error();
      EXPECT_EQ(*answer, (Json{{"available", true}, {"capabilities", Json::array()}, {"connected", true}, {"error", nullptr},
                               {"recovering", true}, {"revoked", false}, {"runnerId", "record"}}))
          << fault.name;
      EXPECT_TRUE(has_child(connection_dir)) << fault.name;
      EXPECT_TRUE(in_background(connection_dir.string())) << fault.name;
    });
    // The next status, with the daemon of the shell's own still silent, answers "recovering".
    auto next = status(n);
    ASSERT_TRUE(next) << fault.name << ": " << next.error();
    EXPECT_EQ((*next)["recovering"], true) << fault.name;
    EXPECT_EQ(test::runner_runs(dir, "daemon").size(), 1u) << fault.name << ": a running daemon was started again";
    finish(leftovers, dir);
  }
}

}  // namespace
}  // namespace quarn::local_runner
