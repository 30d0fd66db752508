/*
 * Decodes the answers of the platform's build, deploy and log subscriptions and writes them out as
 * lines of text. Follow ties a wait together: it installs an error callback, subscribes with the
 * caller's handler, runs the client and closes it. The handlers take a payload apart with
 * DecodeAnswer; build and deploy events may carry several JSON log lines, which are split and
 * decoded one by one. An undecodable log line just leaves a debug record, while an undecodable
 * answer is returned as an error.
 */
#include "cli/commands/events.h"

#include <fmt/format.h>

#include "cli/terminal_text.h"
#include "common/log.h"

namespace qv::cli::events {

namespace {

constexpr std::string_view kLineSeparator = "\r\n";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// White space alone gives an empty view. For "  ab \n", begin is 2 and end is 3, so the two
// characters from 2 on are kept.
std::string_view Trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kWhiteSpace);
  return text.substr(begin, end + 1 - begin);
}

/// Calls `piece` with each part of `text` between "\r\n" pairs (bare line feeds do not split).
template <typename F>
void ForEachLine(std::string_view text, F&& piece) {
  // "a\r\nb" gives "a" and "b"; a text ending in the pair gives one more, empty piece, and an
  // empty text gives a single empty one.
  for (;;) {
    std::size_t at = text.find(kLineSeparator);
    piece(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + kLineSeparator.size());
  }
}

Result<BuildEventMessage> DecodeMessage(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  BuildEventMessage message;
  if (auto s = DecodeJson(*value, message); !s) return Fail(s.error());
  return message;
}

void LogUndecodable(std::string_view text, const Error& error) {
  log::Debug("error unmarshalling build event message",
             {{"message", std::string(text)}, {"error", error}});
}

/// The record under `key` of a subscription answer, or the answer's own failure; `container`
/// names the answer in errors.
template <typename T>
Result<T> DecodeAnswer(const Result<std::string>& payload, std::string_view container,
                       std::string_view key) {
  if (!payload) return Fail(payload.error());
  auto value = json::Parse(*payload);
  if (!value) return Fail(value.error());
  T record;
  json::ObjectReader reader(*value, container);
  reader.Field(key, record);
  if (auto s = reader.Finish(); !s) return Fail(s.error());
  return record;
}

}  // namespace

Status DecodeJson(const json::Value& v, BuildEventErrorDetail& out) {
  json::ObjectReader r(v, "BuildEventErrorDetail");
  r.Field("message", out.message).Field("error", out.error);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, BuildEventMessage& out) {
  json::ObjectReader r(v, "BuildEventMessage");
  r.Field("status", out.status).Field("stream", out.message).Field("errorDetail", out.error);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, BuildEvent& out) {
  json::ObjectReader r(v, "BuildEvent");
  r.Field("__typename", out.type_name).Field("result", out.result);
  return r.Finish();
}

Status DecodeJson(const json::Value& v, LogEntry& out) {
  json::ObjectReader r(v, "LogEntry");
  r.Field("message", out.message);
  r.Custom("time", [&out](const json::Value& t) {
    return platform::DecodeTime(t, "LogEntry.time", out.time);
  });
  return r.Finish();
}

void PrintVerbose(std::string_view text, bool verbose, std::ostream& out) {
  // Outside verbose mode "Step 2/5 : RUN make" is shown and " ---> Using cache" is dropped.
  if (!verbose && text.find("Step ") == std::string_view::npos) return;
  out << "Build: " << PlainText(Trim(text)) << "\n";
}

void ProcessBuildEvent(std::string_view text, bool verbose, std::ostream& out) {
  auto message = DecodeMessage(text);
  if (!message) {
    LogUndecodable(text, message.error());
    return;
  }
  if (!message->message.empty()) PrintVerbose(message->message, verbose, out);
  if (!message->status.empty()) PrintVerbose(message->status, verbose, out);
}

Status HandleBuildEvent(const Result<std::string>& payload, bool verbose, std::ostream& out) {
  auto event = DecodeAnswer<BuildEvent>(payload, "container", "buildEvents");
  if (!event) return Fail(event.error());
  if (event->type_name == "BuildEventInfo") {
    ForEachLine(event->result,
                [&](std::string_view line) { ProcessBuildEvent(line, verbose, out); });
  } else if (event->type_name == "BuildEventFailure") {
    // The output gets the PlainText form, the returned error the text as received.
    out << PlainText(event->result);
    out.flush();
    return Fail(Error(event->result));
  } else if (event->type_name == "BuildEventSuccess") {
    // Passing true shows the final message even when it names no "Step ".
    ProcessBuildEvent(event->result, true, out);
  }
  // Event types not listed above are ignored and count as success.
  return {};
}

Status HandleDeployEvent(const Result<std::string>& payload, std::ostream& out) {
  auto event = DecodeAnswer<BuildEvent>(payload, "container", "deployEvents");
  if (!event) return Fail(event.error());
  if (event->type_name == "BuildEventInfo") {
    ForEachLine(event->result, [&](std::string_view line) {
      auto message = DecodeMessage(line);
      if (!message) {
        LogUndecodable(line, message.error());
      } else if (!message->message.empty()) {
        // Deploy info shows the stream text whatever it says; a status in the same message is not
        // printed.
        PrintVerbose(message->message, true, out);
      }
    });
  } else if (event->type_name == "BuildEventFailure" || event->type_name == "BuildEventSuccess") {
    // Unlike a build failure, a deploy failure is printed and the handler still returns success.
    ProcessBuildEvent(event->result, true, out);
  }
  return {};
}

Status HandleLogEntry(const Result<std::string>& payload, std::ostream& out) {
  auto entry = DecodeAnswer<LogEntry>(payload, "LogsContainer", "logs");
  if (!entry) return Fail(entry.error());
  if (entry->message.empty()) return {};
  std::string line =
      PlainText(entry->message) + "\n";  // one write, so lines of parallel writers never mix
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  // Clearing the failed state lets the next entry be tried; the write error is logged and does not
  // reach the caller.
  if (!out) {
    out.clear();
    log::Error("Error writing message",
               {{"error", std::string("write to standard output failed")}});
  }
  return {};
}

platform::ErrorCallback NewErrorCallback(std::ostream& out) {
  // The slot is never emptied: one error is tolerated per wait.
  auto first = std::make_shared<std::optional<Error>>();
  // Copies of the callback share one slot through the pointer, so the second error is recognized
  // whichever copy receives it. The stream is held by reference and must outlive the callback.
  return [first, &out](platform::SubscriptionClient&, const Error& error) -> std::optional<Error> {
    if (!first->has_value()) {
      out << fmt::format("Error occurred listening for deploy logs.\nError: {}\nRetrying...\n",
                         PlainText(error.Message()));
      out.flush();
      *first = error;
      return std::nullopt;
    }
    out << fmt::format(
        "Error occurred listening for deploy logs. This does not mean that you app will be "
        "unavailable.\nFirst error: {}\nSecond error: {}\n",
        PlainText((*first)->Message()), PlainText(error.Message()));
    out.flush();
    return error;
  };
}

Status Follow(platform::SubscriptionClient& client, const platform::SubscriptionRequest& request,
              platform::SubscriptionHandler handler, std::ostream& out) {
  // Installed before Run, so that the first error already meets it.
  client.OnError(NewErrorCallback(out));
  platform::Subscriber& subscriber = client;
  auto id = subscriber.Subscribe(request.query, request.variables, std::move(handler));
  if (!id) {
    (void)client.Close();
    // Without a subscription there is nothing to run, and the client has been closed here because
    // the Close after Run is not reached.
    return Fail(id.error());
  }
  // Kept so that the caller gets the result of the run and not that of Close.
  Status run = client.Run();
  (void)client.Close();
  return run;
}

}  // namespace qv::cli::events
