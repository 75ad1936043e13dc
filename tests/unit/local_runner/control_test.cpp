/*
 * Tests how a client asks a local broker for its status and what follows when no usable answer
 * comes. The broker tests write a broker.json with port and token into a temporary directory, call
 * broker_status on it and compare the result with what a loopback server was told to answer. The
 * server's count of accepted connections tells a refusal before connecting from one after the
 * answer. The ReadStatus tests go one level up: read_status asks the daemon first and otherwise
 * runs the status subcommand of a fake runner, which is steered and watched through files in the
 * connection directory.
 */
#include "local_runner/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "local_runner/cli.hpp"
#include "loopback_server.hpp"
#include "test_support.hpp"

namespace quarn::local_runner {
namespace {

namespace fs = std::filesystem;
using test::LoopbackServer;
using test::TempDir;
using test::write_file;

// 64 hex digits in mixed case, a form that broker_status accepts; the refusal tests change its
// length or its last character.
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// The port is pasted in without quotes, so a caller can pass text that is no port number, such as
// 1e4 or null.
void write_broker(const TempDir& dir, const std::string& port_text, const std::string& token = kToken) {
  write_file(dir.path() / "broker.json", R"({"pid":1,"port":)" + port_text + R"(,"token":")" + token + R"("})");
}

// Far deeper than any value a thread's stack could copy or print recursively.
const std::string kDeep = std::string(300000, '[') + std::string(300000, ']');

// No Content-Length is sent, so the end of the body is marked by the server closing the
// connection.
std::string ok_answer(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body; }

TEST(Dechunk, DecodesAndRejectsTheseBodies) {
  struct Case {
    std::string input;
    // nullopt means the body was refused, unlike the empty string that a lone zero chunk yields.
    std::optional<std::string> expected;
  };
  // Sizes are hexadecimal. The two bytes after a chunk's data are skipped whatever they are: in
  // helloXY0 the size 5 takes hello, XY is passed over and 0 ends the body. Without a zero chunk
  // the body is refused even if its data is complete. The 17-digit size is 2^64 and does not fit
  // in 64 bits; sixteen Fs do fit, but adding them to an offset would wrap, so the bounds check
  // must allow for that.
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;x=1\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n0\r\n", "hello"},
      {"5\r\nhelloXY0\r\n", "hello"},
      {"5\r\nhello\r\n0\r\ntrailing junk", "hello"},
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n", "abcde"},
      {"A\r\n0123456789\r\n0\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\n", "0123456789"},
      {"+5\r\nhello\r\n0\r\n", "hello"},
      {" 5 \r\nhello\r\n0\r\n", "hello"},
      {"\xC2\xA0" "5\xE2\x80\x83\r\nhello\r\n0\r\n", "hello"},
      {"0\r\n", ""},
      {"5\r\nhello\r\n", std::nullopt},
      {"5\r\nhello", std::nullopt},
      {"5\r\nhel", std::nullopt},
      {"0x5\r\nhello\r\n0\r\n", std::nullopt},
      {"++5\r\nhello\r\n0\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"-\r\n", std::nullopt},
      {"-5\r\nhello\r\n0\r\n", std::nullopt},
      {"\r\nhello\r\n0\r\n", std::nullopt},
      {"5 5\r\nhello\r\n0\r\n", std::nullopt},
      {"\xFF\r\nhello\r\n0\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"FFFFFFFFFFFFFFFF\r\nshort\r\n", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dechunk(c.input), c.expected) << "input: " << testing::PrintToString(c.input);
  }
}

// The request is compared byte for byte, so a change in the order or spelling of the headers fails
// here. Content-Length 17 is the length of {"type":"status"}.
TEST(BrokerStatus, SendsExactlyTheControlRequest) {
  TempDir dir;
  LoopbackServer server(ok_answer(R"({"result":{"progress":4}})"));
  ASSERT_TRUE(server.ok());
  write_broker(dir, std::to_string(server.port()));

  auto status = broker_status(dir.path());

  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, base::Json::parse(R"({"progress":4})"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAuthorization: Bearer " + kToken +
                             "\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
                             R"({"type":"status"})");
}

TEST(BrokerStatus, JudgesTheseAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    // A null result is still an answer and comes back as JSON null; nullopt stands for no usable
    // answer.
    std::optional<base::Json> expected;
  };
  // In the mixed-case answer the 5 bytes {"res and the 7 bytes ult":5} join to {"result":5}, so
  // chunks must be joined before parsing. Size c is 12, the length of {"result":6}. The X-Note
  // case needs a lookup by header name: a search through the whole head would find chunked there
  // and fail on the plain body.
  const std::vector<Case> cases = {
      {"object result", ok_answer(R"({"result":{"connected":true}})"), base::Json::parse(R"({"connected":true})")},
      {"null result", ok_answer(R"({"result":null})"), base::Json(nullptr)},
      {"scalar result", ok_answer(R"({"result":7, "other":1})"), base::Json(7)},
      {"white space around the body", ok_answer(" \n{\"result\":1}\n "), base::Json(1)},
      {"status line in lower case", "http/1.1 200 ok\r\n\r\n{\"result\":2}", base::Json(2)},
      {"bare status line", "HTTP/1.1 200\r\n\r\n{\"result\":3}", base::Json(3)},
      {"chunked, mixed case",
       "HTTP/1.1 200 OK\r\nTRANSFER-Encoding: Chunked\r\n\r\n5\r\n{\"res\r\n7;ext\r\nult\":5}\r\n0\r\n\r\n", base::Json(5)},
      {"chunked among other codings", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\nc\r\n{\"result\":6}\r\n0\r\n",
       base::Json(6)},
      {"chunked named in another header only", "HTTP/1.1 200 OK\r\nX-Note: transfer-encoding: chunked\r\n\r\n{\"result\":8}",
       base::Json(8)},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n{\"result\":1}", std::nullopt},
      {"401 with a result", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"result\":1,\"error\":\"bad token\"}", std::nullopt},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n{\"error\":\"boom\"}", std::nullopt},
      {"no empty line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{\"result\":1}", std::nullopt},
      {"LF-only head end", "HTTP/1.1 200 OK\n\n{\"result\":1}", std::nullopt},
      {"no result", ok_answer(R"({"status":{}})"), std::nullopt},
      {"array body", ok_answer(R"([{"result":1}])"), std::nullopt},
      {"body not JSON", ok_answer("result"), std::nullopt},
      {"two JSON values", ok_answer(R"({"result":1}{"result":2})"), std::nullopt},
      {"broken chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"result\":6}\r\n", std::nullopt},
      {"chunked marker but plain body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{\"result\":6}", std::nullopt},
      {"empty answer", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LoopbackServer server(c.answer);
    ASSERT_TRUE(server.ok());
    write_broker(dir, std::to_string(server.port()));
    EXPECT_EQ(broker_status(dir.path()), c.expected) << c.name;
  }
}

TEST(BrokerStatus, AcceptsAnAnswerOfExactlyTheLimitAndNoMore) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string value = "{\"result\":9}";
  for (std::size_t total : {kLimit, kLimit + 1}) {
    std::string answer = head + value;
    // The limit covers the head too. Head and value take 19 and 12 bytes, so 16777185 spaces fill
    // the answer up to 16777216. Spaces after the JSON are allowed, which leaves size as the one
    // ground for refusing the longer answer.
    answer.append(total - answer.size(), ' ');
    ASSERT_EQ(answer.size(), total);
    TempDir dir;
    LoopbackServer server(answer);
    ASSERT_TRUE(server.ok());
    write_broker(dir, std::to_string(server.port()));
    auto status = broker_status(dir.path());
    if (total == kLimit) {
      EXPECT_EQ(status, base::Json(9)) << "answer of " << total << " bytes";
    } else {
      EXPECT_EQ(status, std::nullopt) << "answer of " << total << " bytes";
    }
  }
}

// The JSON arrives whole, but without a close its end stays unknown, so broker_status has to stop
// waiting by itself. The single accepted connection shows that it does not retry.
TEST(BrokerStatus, GivesUpOnAPeerThatKeepsTheConnectionOpen) {
  TempDir dir;
  LoopbackServer server(ok_answer(R"({"result":1})"), /*close_after_answer=*/false);
  ASSERT_TRUE(server.ok());
  write_broker(dir, std::to_string(server.port()));
  EXPECT_EQ(broker_status(dir.path()), std::nullopt);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(BrokerStatus, RefusesTheseRecordsWithoutConnecting) {
  TempDir dir;
  LoopbackServer server(ok_answer(R"({"result":1})"));
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  // Records with a port name the live one, so a check that is too lenient would connect and be
  // counted. A port ending in .0 or e0 has the same value but is refused, as it must be written as
  // a plain integer. The bad tokens have 63 digits, 65 digits, or the right length with a g or a
  // space at the end.
  const std::vector<std::string> records = {
      "",
      "not json",
      "[]",
      R"({"token":")" + kToken + R"("})",
      R"({"port":")" + port + R"(","token":")" + kToken + R"("})",
      R"({"port":)" + port + R"(.0,"token":")" + kToken + R"("})",
      R"({"port":)" + port + R"(e0,"token":")" + kToken + R"("})",
      R"({"port":)" + port + R"(})",
      R"({"port":)" + port + R"(,"token":")" + kToken.substr(1) + R"("})",
      R"({"port":)" + port + R"(,"token":")" + kToken + R"(0"})",
      R"({"port":)" + port + R"(,"token":")" + kToken.substr(1) + R"(g"})",
      R"({"port":)" + port + R"(,"token":")" + kToken.substr(1) + R"( "})",
      R"({"port":)" + port + R"(,"token":1})",
  };
  for (const auto& record : records) {
    write_file(dir.path() / "broker.json", record);
    EXPECT_EQ(broker_status(dir.path()), std::nullopt) << record;
  }
  // 1023 and 65536 lie one step outside the accepted range; 1e4 would be 10000, inside it, if
  // exponents were let through.
  for (const char* bad_port : {"1023", "65536", "-1", "8080.5", "1e4", "0", "\"8080\"", "null"}) {
    write_broker(dir, bad_port);
    EXPECT_EQ(broker_status(dir.path()), std::nullopt) << bad_port;
  }
  std::filesystem::remove(dir.path() / "broker.json");
  EXPECT_EQ(broker_status(dir.path()), std::nullopt);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(BrokerStatus, RefusesARecordNestedTooDeeplyWithoutConnecting) {
  TempDir dir;
  LoopbackServer server(ok_answer(R"({"result":1})"));
  ASSERT_TRUE(server.ok());
  // Port and token are valid, so the 300000 nested arrays are the one ground for refusal.
  write_file(dir.path() / "broker.json", R"({"deep":)" + kDeep + R"(,"port":)" + std::to_string(server.port()) +
                                             R"(,"token":")" + kToken + R"("})");
  EXPECT_EQ(broker_status(dir.path()), std::nullopt);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(BrokerStatus, AcceptsThePortsAtBothEndsOfTheRange) {
  for (std::uint16_t port : {std::uint16_t{1024}, std::uint16_t{65535}}) {
    // The test needs these exact ports, which another program may hold; the skip then ends the
    // whole test, not just this round of the loop.
    LoopbackServer server(ok_answer(R"({"result":"edge"})"), true, port);
    if (!server.ok()) GTEST_SKIP() << "port " << port << " is taken on this machine";
    TempDir dir;
    write_broker(dir, std::to_string(port));
    EXPECT_EQ(broker_status(dir.path()), base::Json("edge")) << "port " << port;
  }
}

TEST(BrokerStatus, FailsWhenNothingListens) {
  std::uint16_t port;
  {
    // Opening a server and destroying it yields a port on which nothing listens any more.
    LoopbackServer closed("");
    ASSERT_TRUE(closed.ok());
    port = closed.port();
  }
  TempDir dir;
  write_broker(dir, std::to_string(port));
  EXPECT_EQ(broker_status(dir.path()), std::nullopt);
}

// The fallback and the real daemon need the fake runner run by the machine's Node.js.
class ReadStatus : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so no test goes on with empty paths.
  void SetUp() override {
    if (test::machine_node().empty()) GTEST_SKIP() << "no node on PATH";
    runtime_ = test::make_resource_dir(root_.path() / "resources") / "local-runner";
    dir_ = root_.path() / "connection";
    fs::create_directories(dir_);
  }
  // The fake runner takes its behaviour from this file, so write it before the run it should
  // affect.
  void steer(const std::string& json) { write_file(dir_ / "fake-runner.json", json); }
  std::size_t runs() {
    auto log = test::read_file(dir_ / "fake-runner.log");
    // Each run adds a line to the log; a missing log means no run yet.
    return log ? static_cast<std::size_t>(std::count(log->begin(), log->end(), '\n')) : 0;
  }

  TempDir root_;
  fs::path runtime_;
  fs::path dir_;
};

TEST_F(ReadStatus, FallsBackToTheStatusSubcommandWithoutBroker) {
  // No broker.json exists here, so there is no daemon to ask. The line break after the JSON must
  // not upset the parsing.
  steer(R"({"status":{"stdout":"{\"from\":\"subcommand\"}\n"}})");
  auto status = read_status(runtime_, dir_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, base::Json::parse(R"({"from":"subcommand"})"));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(ReadStatus, ShowsOnlyTheFallbacksOutcomeWhenTheDaemonRefuses) {
  // The refusal carries both a result and an error, and neither may reach the caller. What does is
  // the subcommand's stderr with the white space around it cut off.
  LoopbackServer server("HTTP/1.1 401 Unauthorized\r\n\r\n{\"result\":{},\"error\":\"daemon says no\"}");
  ASSERT_TRUE(server.ok());
  write_file(dir_ / "broker.json", R"({"port":)" + std::to_string(server.port()) + R"(,"token":")" + kToken + R"("})");
  steer(R"({"status":{"exitCode":1,"stderr":"  fallback failed\n"}})");
  auto status = read_status(runtime_, dir_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "fallback failed");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ReadStatus, FallsBackWhenTheDaemonsResultIsNestedTooDeeply) {
  // The status is 200 and a result is present, so depth alone spoils this answer; read_status then
  // goes on as if the daemon had given none.
  LoopbackServer server(ok_answer(R"({"result":)" + kDeep + "}"));
  ASSERT_TRUE(server.ok());
  write_file(dir_ / "broker.json", R"({"port":)" + std::to_string(server.port()) + R"(,"token":")" + kToken + R"("})");
  steer(R"({"status":{"stdout":"{\"from\":\"subcommand\"}"}})");
  auto status = read_status(runtime_, dir_);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, base::Json::parse(R"({"from":"subcommand"})"));
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ReadStatus, RunsNoSubcommandWhenTheDaemonAnswers) {
  // The fake daemon answers through node's own HTTP server, chunked bodies included.
  steer(R"({"daemon":{"status":{"connected":true,"activeTaskId":null}}})");
  base::SpawnOptions options = command(runtime_, dir_, "daemon");
  options.argv.emplace_back("--desktop-managed");
  options.stdin_mode = base::Stdio::Pipe;
  auto daemon = base::spawn(options);
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  // The daemon starts in its own time, and broker.json is the sign that its port and token can be
  // read.
  test::eventually([&] { return fs::exists(dir_ / "broker.json"); }, std::chrono::seconds(20));
  ASSERT_TRUE(fs::exists(dir_ / "broker.json")) << "the fake daemon never wrote broker.json";
  // The daemon's own start may already be in the log, so the later check compares with this count
  // and not with zero.
  std::size_t runs_before = runs();

  auto status = read_status(runtime_, dir_);

  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, base::Json::parse(R"({"connected":true,"activeTaskId":null,"progress":0})"));
  EXPECT_EQ(runs(), runs_before);
  auto control = test::read_file(dir_ / "fake-runner.control.log");
  ASSERT_TRUE(control.has_value());
  // One logged line means one request, and authorized shows that the token from broker.json was
  // sent along.
  EXPECT_EQ(*control, "{\"authorized\":true,\"method\":\"POST\",\"url\":\"/control\",\"body\":\"{\\\"type\\\":\\\"status\\\"}\"}\n");
  (void)daemon->kill();
  (void)daemon->wait();
}

}  // namespace
}  // namespace quarn::local_runner
