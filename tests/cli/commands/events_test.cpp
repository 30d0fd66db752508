// The handlers of the build, deploy and log streams, and the wait's error callback.
#include "cli/commands/events.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "platform/subscription_client.h"

namespace qv::cli::events {
namespace {

/// Captures debug records for the duration of a test.
class DebugLog {
 public:
  // The logger keeps writing into records_ after this call, so Text() can be asked at any point of
  // the test.
  DebugLog() { log::Configure(log::Level::kDebug, records_); }
  // The logger is pointed back at std::cerr before records_ is destroyed; otherwise later records
  // would go to a dead stream. The level becomes kError, whatever it was before the test.
  ~DebugLog() { log::Configure(log::Level::kError, std::cerr); }
  std::string Text() const { return records_.str(); }

 private:
  std::ostringstream records_;
};

// Builds the answer of a subscription: one object under the given key. The result is stored as a
// JSON string, so JSON passed in here is escaped by dump() and has to be decoded a second time by
// the handler.
std::string Event(std::string_view key, std::string_view type, std::string_view result) {
  nlohmann::json answer;
  answer[std::string(key)] = {{"__typename", type}, {"result", result}};
  return answer.dump();
}

// Without verbose only step lines pass, and blanks in front of "Step " do not hide them. Whatever
// is shown loses its outer blanks and line ends and gets exactly one line feed, so a blank text
// still prints "Build: " when verbose.
TEST(PrintVerbose, ShowsStepLinesOrEverythingWhenVerbose) {
  struct Case {
    std::string text;
    bool verbose;
    std::string shown;
  };
  const Case cases[] = {
      {"Step 1/4 : FROM python", false, "Build: Step 1/4 : FROM python\n"},
      {"  Step 2/4 : RUN pip\n", false, "Build: Step 2/4 : RUN pip\n"},
      {"Stepping out", false, ""},  // "Step" without the blank
      {"step 1/4", false, ""},      // case-sensitive
      {"---> abc123", false, ""},
      {"---> abc123\n", true, "Build: ---> abc123\n"},
      {" \t\r\n", true, "Build: \n"},
      {"100% done", true, "Build: 100% done\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintVerbose(c.text, c.verbose, out);
    EXPECT_EQ(out.str(), c.shown) << c.text << " verbose=" << c.verbose;
  }
}

// One line of the stream can carry both a stream and a status, and each goes through the step
// filter by itself. A line that cannot be decoded prints nothing, not even a part that was
// readable, and leaves a debug record instead.
TEST(ProcessBuildEvent, ShowsStreamThenStatusAndLogsUndecodableLines) {
  struct Case {
    std::string text;
    bool verbose;
    std::string shown;
    bool logged;
  };
  const Case cases[] = {
      {R"({"stream":"Step 1/2 : FROM python\n","status":"Step pulling"})", false,
       "Build: Step 1/2 : FROM python\nBuild: Step pulling\n", false},
      {R"({"stream":"compiling","status":"pulling"})", false, "", false},
      {R"({"stream":"compiling","status":"pulling"})", true, "Build: compiling\nBuild: pulling\n", false},
      {R"({"STREAM":"case folded"})", true, "Build: case folded\n", false},
      {R"({"errorDetail":{"message":"boom","error":"x"}})", true, "", false},  // never shown
      {R"({"stream":"","status":""})", true, "", false},
      {R"({"stream":"Step 1"} trailing)", true, "", true},
      {"{\"stream\":\"Step 1\"}\n{\"stream\":\"Step 2\"}", true, "", true},  // bare line feed
      {R"({"stream":7})", true, "", true},
      {"not json", true, "", true},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the records of one case from satisfying the next.
    DebugLog log;
    std::ostringstream out;
    ProcessBuildEvent(c.text, c.verbose, out);
    EXPECT_EQ(out.str(), c.shown) << c.text;
    bool logged = log.Text().find("error unmarshalling build event message") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.text << "\n" << log.Text();
    // The record must also carry a message= field, not just the fixed text.
    if (c.logged) {
      EXPECT_NE(log.Text().find("message="), std::string::npos) << log.Text();
    }
  }
}

// The event type decides what happens to the result: info is split into lines and filtered,
// success is shown in full, and failure becomes the returned error. Unknown types succeed
// silently.
TEST(HandleBuildEvent, EventTypes) {
  // Three JSON objects separated by CR LF. The middle one is a status without "Step ", so it is
  // the line that appears only in the verbose case.
  const std::string info =
      "{\"stream\":\"Step 1/2 : FROM python\"}\r\n{\"status\":\"pulling\"}\r\n{\"stream\":\"Step 2/2\"}";
  struct Case {
    std::string name;
    std::string payload;
    bool verbose;
    std::string shown;
    // An asterisk stands for an error whose wording is left open, because it comes from decoding
    // the answer.
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"info", Event("buildEvents", "BuildEventInfo", info), false,
       "Build: Step 1/2 : FROM python\nBuild: Step 2/2\n", ""},
      {"info verbose", Event("buildEvents", "BuildEventInfo", info), true,
       "Build: Step 1/2 : FROM python\nBuild: pulling\nBuild: Step 2/2\n", ""},
      {"success is always verbose", Event("buildEvents", "BuildEventSuccess", R"({"stream":"built"})"),
       false, "Build: built\n", ""},
      {"failure written verbatim", Event("buildEvents", "BuildEventFailure", "100% broken {}"), false,
       "100% broken {}", "100% broken {}"},
      {"other type ignored", Event("buildEvents", "BuildEventQueued", R"({"stream":"Step 1"})"), true, "", ""},
      {"undecodable answer", "{\"buildEvents\":", true, "", "*"},
      {"wrong field type", R"({"buildEvents":{"__typename":"BuildEventInfo","result":5}})", true, "", "*"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Status status = HandleBuildEvent(c.payload, c.verbose, out);
    EXPECT_EQ(out.str(), c.shown) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().Message();
    } else {
      // This must be an ASSERT, since reading error() from a successful status below would not be
      // valid.
      ASSERT_FALSE(status.has_value()) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(status.error().Message(), c.error) << c.name;
      }
    }
  }
}

// All three handlers take a Result, so a failed subscription reaches them through the same
// argument as a payload. They must hand that error on as the same error, which SameAs checks, and
// print nothing about it.
TEST(HandleBuildEvent, TransportErrorsComeBackUnchanged) {
  const Error transport("connection reset");
  std::ostringstream out;
  Status build = HandleBuildEvent(Result<std::string>(Fail(transport)), false, out);
  Status deploy = HandleDeployEvent(Result<std::string>(Fail(transport)), out);
  Status logs = HandleLogEntry(Result<std::string>(Fail(transport)), out);
  for (const Status& s : {build, deploy, logs}) {
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().SameAs(transport));
  }
  EXPECT_EQ(out.str(), "");
}

// A deploy event of the failure type is not an error here, unlike in HandleBuildEvent: its result
// is decoded and shown as a build line. Info events show only their streams, so even a status
// starting with "Step" stays hidden. Undecodable results are logged and the status is still a
// success.
TEST(HandleDeployEvent, ShowsStreamsOnlyAndNeverFailsOnDecodedEvents) {
  struct Case {
    std::string name;
    std::string payload;
    std::string shown;
    bool logged;
  };
  const Case cases[] = {
      {"info streams, statuses hidden",
       Event("deployEvents", "BuildEventInfo",
             "{\"stream\":\"starting\"}\r\n{\"status\":\"Step hidden\"}\r\n{\"stream\":\" ready \"}"),
       "Build: starting\nBuild: ready\n", false},
      {"bad info line logged", Event("deployEvents", "BuildEventInfo", "{\"stream\":\"a\"}\r\nnope"),
       "Build: a\n", true},
      {"failure shown like success", Event("deployEvents", "BuildEventFailure", R"({"status":"crashed"})"),
       "Build: crashed\n", false},
      {"success", Event("deployEvents", "BuildEventSuccess", R"({"stream":"deployed"})"),
       "Build: deployed\n", false},
      {"success not JSON", Event("deployEvents", "BuildEventSuccess", "deployed"), "", true},
  };
  for (const Case& c : cases) {
    DebugLog log;
    std::ostringstream out;
    Status status = HandleDeployEvent(c.payload, out);
    EXPECT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(out.str(), c.shown) << c.name;
    bool logged = log.Text().find("error unmarshalling build event message") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << c.name;
  }
  // An array is valid JSON but not an answer object, so it is the payload itself that fails here,
  // not an event inside it.
  std::ostringstream out;
  EXPECT_FALSE(HandleDeployEvent("[]", out).has_value());
}

// A line feed is added to every message that is not empty, even when it already ends in one:
// "line\n" becomes "line\n\n". An empty message writes nothing at all. The time is never printed
// but is still checked, so "yesterday" or a number fails the entry before its message is written,
// while null or a missing time is accepted.
TEST(HandleLogEntry, WritesMessagesNeverTimes) {
  struct Case {
    std::string payload;
    std::string shown;
    bool ok;
  };
  const Case cases[] = {
      {R"({"logs":{"time":"2024-04-10T23:30:00Z","message":"hello"}})", "hello\n", true},
      {R"({"logs":{"time":"2024-04-10T23:30:00+02:00","message":"line\n"}})", "line\n\n", true},
      {R"({"logs":{"message":""}})", "", true},
      {R"({"logs":{"time":null,"message":"no time"}})", "no time\n", true},
      {R"({"logs":{"time":"yesterday","message":"x"}})", "", false},
      {R"({"logs":{"time":5,"message":"x"}})", "", false},
      {R"({"logs":"x"})", "", false},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Status status = HandleLogEntry(c.payload, out);
    EXPECT_EQ(status.has_value(), c.ok) << c.payload;
    EXPECT_EQ(out.str(), c.shown) << c.payload;
    // The year occurs in the times of the cases but in none of the messages, so finding it would
    // mean that a time was printed.
    EXPECT_EQ(out.str().find("2024"), std::string::npos);
  }
}

TEST(HandleLogEntry, FailedWriteIsLoggedAndTolerated) {
  DebugLog log;
  std::ostringstream out;
  // With badbit set, every insertion into the stream fails, which stands in for a closed or broken
  // output.
  out.setstate(std::ios::badbit);
  Status status = HandleLogEntry(R"({"logs":{"message":"lost"}})", out);
  // The status must stay a success, so that a lost line does not count as an error of the log
  // stream.
  EXPECT_TRUE(status.has_value());
  EXPECT_NE(log.Text().find("Error writing message"), std::string::npos) << log.Text();
}

// The callback answers with an empty optional to go on listening and with an error to give up. Its
// first call stores the error and asks for a retry; from the second call on it returns the error
// it was just given.
TEST(ErrorCallback, FirstErrorRetriesSecondGivesUpSlotPerCallback) {
  // The callbacks need a client as their argument; the test itself never starts it.
  platform::SubscriptionClient client(platform::SubscriptionSettings{.url = "ws://127.0.0.1:1/"});
  std::ostringstream out;
  auto callback = NewErrorCallback(out);
  auto other = NewErrorCallback(out);

  EXPECT_FALSE(callback(client, Error("first 100%")).has_value());
  EXPECT_EQ(out.str(), "Error occurred listening for deploy logs.\nError: first 100%\nRetrying...\n");
  // Emptying the buffer lets the next comparison see only what the following call prints.
  out.str("");

  EXPECT_FALSE(other(client, Error("elsewhere")).has_value());  // its own, empty slot
  out.str("");

  Error second("second");
  auto gave_up = callback(client, second);
  ASSERT_TRUE(gave_up.has_value());
  // The returned error is the latest one, although the printed text names both.
  EXPECT_TRUE(gave_up->SameAs(second));
  EXPECT_EQ(out.str(),
            "Error occurred listening for deploy logs. This does not mean that you app will be "
            "unavailable.\nFirst error: first 100%\nSecond error: second\n");
  out.str("");

  // The slot is never emptied: every later error gives up too, still naming the first.
  auto third = callback(client, Error("third"));
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(out.str().find("First error: first 100%\nSecond error: third\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::cli::events
