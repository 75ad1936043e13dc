/*
 * Checks how command arguments are read from a payload and how a refusal is worded. A table drives
 * read_arg directly over the combinations of kind, need and payload form, and a separate test
 * gives it a value nested very deeply. The last tests go one level up: read_through_row builds a
 * command row for a struct with various member types, lets read_args fill it, and returns either
 * the struct its body received or the error sent to the responder.
 */
#include "command_interface/args.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "command_interface/row.hpp"

namespace quarn::command_interface {
namespace {

using base::Json;

// One read_arg call and its outcome. `name` serves only to identify the case in a failure message;
// `command` and `key` matter beyond the lookup because both are quoted in the error text.
struct Case {
  const char* name;
  const char* command;
  shell::Payload payload;
  const char* key;
  ArgKind kind;
  Need need;
  // Either the value read (nullopt: not given) or the whole page-facing error.
  std::optional<Json> value;
  // Null means the read has to succeed and `value` is compared; otherwise the full message is
  // compared and `value` is ignored.
  const char* error;
};

Json parse(const char* text) { return Json::parse(text); }
// The payload form that has no keys at all. Reading from it is an error even for an optional
// argument, unlike a JSON payload that merely lacks the key.
shell::Payload bytes() { return shell::Bytes{"\x01\x02"}; }

constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kFlag = ArgKind::Flag;
constexpr ArgKind kIndexes = ArgKind::Indexes;
constexpr ArgKind kAny = ArgKind::Any;
// Need decides what absence and null mean. When optional, both read as not given. When required, a
// missing key is an error, and null is a type error except for kAny, which takes null as a value.
constexpr Need kReq = Need::Required;
constexpr Need kOpt = Need::Optional;

// The table is built on the first call and then kept, so callers can hold the returned reference
// for the rest of the run.
const std::vector<Case>& cases() {
  // A JSON payload that is not an object acts like one without keys: 3 gives "not given" for an
  // optional argument, while ["u"] gives the missing-key error for a required one. Type errors
  // quote numbers, booleans and strings, with strings escaped, but name objects and arrays only as
  // "map" and "sequence". The index 18446744073709551615 is the largest u64; one more no longer
  // fits an integer, is parsed as a floating-point number, and is refused under that name.
  static const std::vector<Case> all = {
      // text
      {"text", "open_external", parse(R"({"url":"https://a.test"})"), "url", kText, kReq, Json("https://a.test"), nullptr},
      {"text unchanged", "open_external", parse(R"({"url":"  HTTPS://A  "})"), "url", kText, kReq, Json("  HTTPS://A  "), nullptr},
      {"empty text", "open_child_window", parse(R"({"path":""})"), "path", kText, kReq, Json(""), nullptr},
      {"missing", "open_external", parse("{}"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"integer for text", "open_external", parse(R"({"url":5})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"negative integer", "open_external", parse(R"({"url":-7})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: integer `-7`, expected a string"},
      {"float for text", "open_external", parse(R"({"url":2.5})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: floating point `2.5`, expected a string"},
      {"null for required text", "open_child_window", parse(R"({"path":null})"), "path", kText, kReq, std::nullopt,
       "invalid args `path` for command `open_child_window`: invalid type: null, expected a string"},
      {"bool for text", "open_external", parse(R"({"url":false})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: boolean `false`, expected a string"},
      {"object for text", "open_external", parse(R"({"url":{"a":1}})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: map, expected a string"},
      {"array for text", "open_external", parse(R"({"url":["a"]})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: invalid type: sequence, expected a string"},
      {"extra member ignored", "open_external", parse(R"({"url":"u","other":5})"), "url", kText, kReq, Json("u"), nullptr},
      {"keys are case-sensitive", "open_external", parse(R"({"URL":"u"})"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"payload not an object", "open_external", parse(R"(["u"])"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"null payload", "open_external", parse("null"), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"bytes for required", "open_external", bytes(), "url", kText, kReq, std::nullopt,
       "invalid args `url` for command `open_external`: command open_external expected a value for key url but the "
       "IPC call used a bytes payload"},
      // optional text
      {"optional absent", "desktop_window_ready", parse("{}"), "background", kText, kOpt, std::nullopt, nullptr},
      {"optional null", "desktop_window_ready", parse(R"({"background":null})"), "background", kText, kOpt, std::nullopt,
       nullptr},
      {"optional given", "desktop_window_ready", parse(R"({"background":"#1e1e1e"})"), "background", kText, kOpt,
       Json("#1e1e1e"), nullptr},
      {"optional wrong type", "desktop_window_ready", parse(R"({"background":7})"), "background", kText, kOpt,
       std::nullopt,
       "invalid args `background` for command `desktop_window_ready`: invalid type: integer `7`, expected a string"},
      {"optional from non-object", "desktop_window_ready", parse("3"), "background", kText, kOpt, std::nullopt, nullptr},
      {"bytes for optional", "desktop_window_ready", bytes(), "background", kText, kOpt, std::nullopt,
       "invalid args `background` for command `desktop_window_ready`: command desktop_window_ready expected a value for "
       "key background but the IPC call used a bytes payload"},
      // flag
      {"flag true", "desktop_notification_permission", parse(R"({"request":true})"), "request", kFlag, kReq, Json(true),
       nullptr},
      {"flag false", "desktop_notification_permission", parse(R"({"request":false})"), "request", kFlag, kReq,
       Json(false), nullptr},
      {"string for flag", "desktop_notification_permission", parse(R"({"request":"tr\"ue"})"), "request", kFlag, kReq,
       std::nullopt,
       "invalid args `request` for command `desktop_notification_permission`: invalid type: string \"tr\\\"ue\", "
       "expected a boolean"},
      {"number for flag", "desktop_notification_permission", parse(R"({"request":1})"), "request", kFlag, kReq,
       std::nullopt,
       "invalid args `request` for command `desktop_notification_permission`: invalid type: integer `1`, expected a "
       "boolean"},
      {"null for required flag", "desktop_notification_permission", parse(R"({"request":null})"), "request", kFlag, kReq,
       std::nullopt,
       "invalid args `request` for command `desktop_notification_permission`: invalid type: null, expected a boolean"},
      {"optional flag null", "local_runner_choose_project", parse(R"({"scratch":null})"), "scratch", kFlag, kOpt,
       std::nullopt, nullptr},
      // indexes
      {"indexes", "local_runner_choose_project", parse(R"({"folderIndexes":[0,3,18446744073709551615]})"),
       "folderIndexes", kIndexes, kOpt, parse("[0,3,18446744073709551615]"), nullptr},
      {"empty indexes", "local_runner_choose_project", parse(R"({"folderIndexes":[]})"), "folderIndexes", kIndexes, kOpt,
       parse("[]"), nullptr},
      {"negative index", "local_runner_choose_project", parse(R"({"folderIndexes":[1,-1]})"), "folderIndexes", kIndexes,
       kOpt, std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: integer `-1`, expected u64"},
      {"fractional index", "local_runner_choose_project", parse(R"({"folderIndexes":[1.5]})"), "folderIndexes", kIndexes,
       kOpt, std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"index past u64", "local_runner_choose_project", parse(R"({"folderIndexes":[18446744073709551616]})"),
       "folderIndexes", kIndexes, kOpt, std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: floating point "
       "`1.8446744073709552e+19`, expected u64"},
      {"text index", "local_runner_choose_project", parse(R"({"folderIndexes":["1"]})"), "folderIndexes", kIndexes, kOpt,
       std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: string \"1\", expected u64"},
      {"null index", "local_runner_choose_project", parse(R"({"folderIndexes":[null]})"), "folderIndexes", kIndexes, kOpt,
       std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: null, expected u64"},
      {"number for indexes", "local_runner_choose_project", parse(R"({"folderIndexes":5})"), "folderIndexes", kIndexes,
       kOpt, std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: integer `5`, expected a "
       "sequence"},
      {"object for indexes", "local_runner_choose_project", parse(R"({"folderIndexes":{}})"), "folderIndexes", kIndexes,
       kOpt, std::nullopt,
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid type: map, expected a sequence"},
      {"required indexes null", "cmd", parse(R"({"i":null})"), "i", kIndexes, kReq, std::nullopt,
       "invalid args `i` for command `cmd`: invalid type: null, expected a sequence"},
      // any
      {"any object", "local_runner_usage", parse(R"({"request":{"b":[1,"x"]}})"), "request", kAny, kReq,
       parse(R"({"b":[1,"x"]})"), nullptr},
      {"any null required", "local_runner_usage", parse(R"({"request":null})"), "request", kAny, kReq, Json(nullptr),
       nullptr},
      {"any missing", "local_runner_usage", parse("{}"), "request", kAny, kReq, std::nullopt,
       "invalid args `request` for command `local_runner_usage`: command local_runner_usage missing required key request"},
      {"any optional null", "cmd", parse(R"({"a":null})"), "a", kAny, kOpt, std::nullopt, nullptr},
      {"any bytes", "local_runner_usage", bytes(), "request", kAny, kReq, std::nullopt,
       "invalid args `request` for command `local_runner_usage`: command local_runner_usage expected a value for key "
       "request but the IPC call used a bytes payload"},
  };
  return all;
}

TEST(ReadArg, EveryKindNeedAndFailure) {
  for (const auto& c : cases()) {
    // Adds the case name to failures inside this pass of the loop. It matters because an ASSERT
    // that fails leaves the whole test, so the later cases do not run.
    SCOPED_TRACE(c.name);
    // The table is const and shared, so the read works on its own copy and cannot alter the stored
    // case.
    shell::Payload payload = c.payload;
    auto read = read_arg(c.command, payload, c.key, c.kind, c.need);
    if (c.error) {
      // The result has two layers: an error or a success, and within a success a value or nothing.
      // The message looks at the inner layer only when the read unexpectedly succeeded.
      ASSERT_FALSE(read.has_value()) << "read " << (read->has_value() ? read->value().dump() : "nothing");
      EXPECT_EQ(read.error(), c.error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      // Both sides are optionals, so "not given" stays distinct from a given null. The required
      // null of kind kAny must equal Json(nullptr), and the optional null must equal an empty
      // optional.
      EXPECT_EQ(*read, c.value);
    }
  }
}

TEST(ReadArg, ValueNestedTooDeeplyIsRefused) {
  // Opens 300000 arrays and closes them again, so the text is well formed and depth is the only
  // thing wrong with it.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  // For kText an array would be a type error anyway, yet the message wanted is the one about
  // depth. The depth check therefore has to come before the type check, and being optional does
  // not excuse the value.
  for (ArgKind kind : {kAny, kText, kIndexes}) {
    shell::Payload payload = parse(("{\"request\":" + deep + "}").c_str());
    auto read = read_arg("local_runner_usage", payload, "request", kind, kOpt);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "invalid args `request` for command `local_runner_usage`: " + std::string(base::kJsonTooDeep));
  }
}

// Every kind a member can have, in an order unlike the members'.
struct AllKinds {
  std::string text;
  // A field is given as just a key and a member pointer, so the member's type has to settle how it
  // is read: an optional member may be absent or null, while a plain one such as `text` is
  // required.
  std::optional<std::string> maybe_text;
  bool flag = false;
  std::optional<bool> maybe_flag;
  std::optional<std::vector<std::uint64_t>> indexes;
  Json any;
  // The list order is what the tests below rely on: "i" is read first and "mf" last, although
  // `indexes` is the fifth member of the struct.
  static std::vector<ArgField<AllKinds>> fields() {
    return {{"i", &AllKinds::indexes}, {"t", &AllKinds::text},       {"f", &AllKinds::flag},
            {"n", &AllKinds::any},     {"mt", &AllKinds::maybe_text}, {"mf", &AllKinds::maybe_flag}};
  }
};

// Runs the row's reading and body on one payload: the struct the body got, or the answer.
std::variant<AllKinds, std::string> read_through_row(shell::Payload payload) {
  // Stays empty unless the body runs, which is how the two outcomes are told apart at the end.
  std::optional<AllKinds> got;
  // The body captures `got` by reference and moves the arguments out. That works because it is
  // called below, while `got` is still in scope.
  auto row = command_row<AllKinds>("cmd", {}, Runs::Inline, {},
                                   [&got](shell::App&, shell::Invocation&, AllKinds& a) { got = std::move(a); });
  // Declared before `call`, so it is destroyed after the responder that refers to it.
  std::string error;
  // The responder stores the error text of a refusal. A successful answer is stored as "answered",
  // so it cannot be mistaken for an empty error.
  shell::Invocation call{"cmd", std::move(payload), nullptr,
                         shell::Responder([&error](shell::Answer a) { error = a ? "answered" : a.error(); })};
  shell::App app(nullptr);
  // The body runs only if all fields were read. On a refusal read_args answers through the
  // responder of `call`, which fills `error`, and the body is skipped.
  if (auto args = read_args(row, call)) row.body(app, call, *args);
  if (got) return std::move(*got);
  return error;
}

TEST(ArgField, ReadsIntoTheNamedMembers) {
  // The key "mt" is left out to show that an optional member stays empty without an error. The
  // keys are also in a different order from the field list, since lookup goes by name.
  auto read = read_through_row(parse(R"({"t":"x","f":true,"i":[18446744073709551615,0],"n":null,"mf":false})"));
  // The message reads the error text out of the variant, which is possible only when the assertion
  // fails and the variant holds the string.
  ASSERT_TRUE(std::holds_alternative<AllKinds>(read)) << std::get<std::string>(read);
  const auto& a = std::get<AllKinds>(read);
  EXPECT_EQ(a.text, "x");
  EXPECT_EQ(a.maybe_text, std::nullopt);
  EXPECT_TRUE(a.flag);
  // An empty optional is not equal to false, so this also proves that the flag was read and not
  // skipped.
  EXPECT_EQ(a.maybe_flag, false);
  // The first index is the largest 64-bit unsigned value and must arrive without passing through a
  // signed or floating-point type. The parentheses keep the comma inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(a.indexes, (std::vector<std::uint64_t>{18446744073709551615ULL, 0}));
  EXPECT_EQ(a.any, Json(nullptr));
}

// The fields' order is the reading order: the first refused field answers, whatever comes later.
TEST(ArgField, TheFirstRefusedFieldInListOrderAnswers) {
  // Both given values are wrong and the required "t", "f" and "n" are missing, yet only the
  // complaint about "i" is expected, because "i" is first in fields().
  auto read = read_through_row(parse(R"({"i":[-1],"mf":"no"})"));
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), "invalid args `i` for command `cmd`: invalid type: integer `-1`, expected u64");
  // Now the required fields are present and the optional "i" and "mt" are absent, so reading gets
  // through the list to "mf", whose string is refused. Being optional allows absence or null, not
  // a wrong type.
  read = read_through_row(parse(R"({"t":"x","f":true,"n":1,"mf":"no"})"));
  EXPECT_EQ(std::get<std::string>(read),
            "invalid args `mf` for command `cmd`: invalid type: string \"no\", expected a boolean");
}

}  // namespace
}  // namespace quarn::command_interface
