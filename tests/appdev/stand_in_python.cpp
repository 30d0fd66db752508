// A stand-in for the Python interpreter in the Windows tests, where no Python exists: it answers
// the invocations the development session makes, taking what to answer from comment lines of
// the app's file, so that the reader, the app process and the dev loop run under Wine.
//
//   -c CODE                                  the import check: the stand-in has the package
//   -m quorvane read [--imports] MODULE CLASS
//       prints the text of MODULE's "# stand-in read: " line (the reader's JSON answer);
//       {"error": {"modulenotfound": ...}} when MODULE cannot be read
//   -m quorvane run --graphql-url URL --graphql-ws-url URL MODULE CLASS ID
//       prints "graphql URL ws URL session ID", then each "# stand-in out: " line's text on
//       standard output and each "# stand-in err: " one's on standard error, then waits to be
//       ended; with a "# stand-in follow: session" line it follows the session as an app does
//       meanwhile: reads it over HTTP, subscribes to its events over the websocket (with the
//       platform's client, so in the legacy protocol, where the web UI speaks the other), says
//       "quorvane: connected to session ID (N elements)" on standard error and prints each event
//       as "event JSON" on standard output, connecting again every second while it cannot
//   Either role ends with N after its output when MODULE has a "# stand-in exit: N" line.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utf16.h"
#include "platform/graphql_client.h"
#include "platform/subscription_client.h"

namespace {

using qv::utf16::ToUtf8;

void Write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// JSON string contents of `text`: quotes, backslashes and controls escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The texts of MODULE's lines that start with "# stand-in KEY: ", in order; empty when the file
// cannot be read.
std::optional<std::vector<std::string>> Directives(const std::wstring& module,
                                                   const std::string& key) {
  std::ifstream in(std::filesystem::path(module), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string prefix = "# stand-in " + key + ": ";
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

int ExitStatus(const std::wstring& module) {
  auto exits = Directives(module, "exit");
  return exits && !exits->empty() ? std::atoi(exits->front().c_str()) : -1;
}

int Read(const std::wstring& module) {
  auto answers = Directives(module, "read");
  if (!answers) {
    Write(stdout,
          "{\"error\": {\"modulenotfound\": {\"module\": \"" + Escaped(ToUtf8(module)) + "\"}}}");
    return 0;
  }
  for (const auto& answer : *answers) Write(stdout, answer + "\n");
  int status = ExitStatus(module);
  return status < 0 ? 0 : status;
}

constexpr std::chrono::seconds kRetryDelay{1};

constexpr std::string_view kSessionQuery =
    "query ($id: ID!) { toolSession(id: $id) { clientID allElements { name } } }";
constexpr std::string_view kEventsSubscription =
    "subscription ($session: ID!, $client: ID!) {"
    " toolSessionEvent(toolSessionId: $session, clientId: $client) { __typename"
    " ... on ToolSessionElementAdded { element { name } }"
    " ... on ToolSessionElementRemoved { element { name } }"
    " ... on ToolSessionElementUpdated { element { name ... on NumberField { value } } }"
    " ... on ToolSessionActionTriggered { element { name } } } }";

struct SessionRead {
  std::string client_id;
  std::size_t elements = 0;
};

qv::Result<SessionRead> ReadSession(const qv::platform::GraphQLClient& api,
                                    const std::string& session) {
  SessionRead read;
  qv::platform::Operation operation{.query = std::string(kSessionQuery),
                                    .variables = {{"id", session}}};
  auto status = api.Execute(operation, [&](const qv::json::Value& data) -> qv::Status {
    try {
      const auto& found = data.at("toolSession");
      read.client_id = found.at("clientID").get<std::string>();
      read.elements = found.at("allElements").size();
      return {};
    } catch (const qv::json::Value::exception& e) {
      return qv::Fail(std::string("unexpected answer: ") + e.what());
    }
  });
  if (!status) return qv::Fail(status.error());
  return read;
}

// One connection's life, as the app's: the client ID from a read, the subscription, then the
// read of the elements once events flow, so that no change between the two is missed.
qv::Status FollowOnce(const std::string& http_url, const std::string& ws_url,
                      const std::string& session) {
  const qv::platform::GraphQLClient api(http_url, {.use_environment_proxy = false});
  auto first = ReadSession(api, session);
  if (!first) return qv::Fail(first.error());
  qv::platform::SubscriptionClient events({.url = ws_url});
  auto subscribed = events.Subscribe(std::string(kEventsSubscription),
                                     {{"session", session}, {"client", first->client_id}},
                                     [](const qv::Result<std::string>& payload) -> qv::Status {
                                       if (!payload) return qv::Fail(payload.error());
                                       Write(stdout, "event " + *payload + "\n");
                                       return {};
                                     });
  if (!subscribed) return qv::Fail(subscribed.error());
  qv::Status served;
  std::thread serve([&] { served = events.Run(); });
  if (auto read = ReadSession(api, session)) {
    Write(stderr, "quorvane: connected to session " + session + " (" +
                      std::to_string(read->elements) + " elements)\n");
  } else {
    (void)events.Close();
  }
  serve.join();
  if (!served) return served;
  return qv::Fail("the server ended the subscription");
}

[[noreturn]] void Follow(const std::string& http_url, const std::string& ws_url,
                         const std::string& session) {
  std::string last_problem;
  while (true) {
    auto status = FollowOnce(http_url, ws_url, session);
    // Said once, not at every try.
    if (std::string problem = status.error().Message(); problem != last_problem) {
      Write(stderr, "quorvane: API unavailable (" + problem + ")\n");
      last_problem = problem;
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
}

int Run(const std::vector<std::wstring>& args) {
  // --graphql-url URL --graphql-ws-url URL MODULE CLASS ID
  if (args.size() != 7) {
    Write(stderr, "stand-in: run takes 7 arguments\n");
    return 2;
  }
  const std::wstring& module = args[4];
  Write(stdout, "graphql " + ToUtf8(args[1]) + " ws " + ToUtf8(args[3]) + " session " +
                    ToUtf8(args[6]) + "\n");
  for (const auto& line : Directives(module, "out").value_or(std::vector<std::string>{})) {
    Write(stdout, line + "\n");
  }
  for (const auto& line : Directives(module, "err").value_or(std::vector<std::string>{})) {
    Write(stderr, line + "\n");
  }
  if (int status = ExitStatus(module); status >= 0) return status;
  if (Directives(module, "follow").value_or(std::vector<std::string>{}) ==
      std::vector<std::string>{"session"}) {
    Follow(ToUtf8(args[1]), ToUtf8(args[3]), ToUtf8(args[6]));
  }
  while (true) std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The same bytes as Python writes with PYTHONUNBUFFERED: no carriage return before a line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == L"-c") return 0;
  if (args.size() >= 3 && args[0] == L"-m" && args[1] == L"quorvane") {
    std::vector<std::wstring> rest(args.begin() + 3, args.end());
    if (args[2] == L"read") {
      if (!rest.empty() && rest[0] == L"--imports") rest.erase(rest.begin());
      if (rest.size() == 2) return Read(rest[0]);
    }
    if (args[2] == L"run") return Run(rest);
  }
  Write(stderr, "stand-in: not an invocation of the development session\n");
  return 2;
}
