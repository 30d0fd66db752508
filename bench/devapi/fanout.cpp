// fanout PORT SUBSCRIBERS WRITER [SECONDS]
//
// A light load driver for subscription fan-out: SUBSCRIBERS graphql-transport-ws clients
// subscribe to toolSessionEvent, then one writer sends elementUpdate mutations over one
// keep-alive HTTP connection:
//   WRITER = a number: that many updates per second, for SECONDS (default 5);
//   WRITER = max: each update as soon as the previous one is answered, for SECONDS;
//   WRITER = once: a single update.
// Prints one JSON line: events received and expected, events per second, and the percentiles of
// the time from sending an update to a subscriber receiving its event (ms). One thread, so that
// the driver costs less than the servers it measures.
//
// Every wait is bounded: a phase that runs out of time ends the run with the same JSON line plus
// "timed_out" (the phase) and "after_seconds", and exit status 3; a subscriber that cannot
// connect or subscribe ends it with "error" and exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr const char* kEvents =
    "subscription($c: ID!) { toolSessionEvent(toolSessionId: \"0\", clientId: $c) { __typename "
    "... on ToolSessionElementUpdated { element { id ... on NumberField { value } } } } }";
constexpr const char* kUpdate =
    "mutation($v: Float) { elementUpdate(toolSessionId: \"0\", clientId: \"writer\", "
    "element: { elementID: \"0\", numberValue: $v }) { __typename id } }";
/// Subscribers connecting at once; more would overflow the listen queue of a small server.
constexpr int kConnectWave = 200;
/// Time for every subscriber to connect and send its subscription.
constexpr auto kConnectLimit = 120s;
/// Time for every subscriber to see a probe, i.e. for the server to have registered them all.
constexpr auto kRegisterLimit = 60s;
/// A probe's events have stopped arriving once no subscriber saw one for this long; only then is
/// the next probe sent, so that probing a slow server does not bury it in events.
constexpr auto kProbeQuiet = 300ms;
/// Time for the server to answer one update.
constexpr auto kAnswerLimit = 10s;
/// Time after the last update for the events still on their way.
constexpr auto kDrainLimit = 30s;
/// How often the watchdog looks at the current phase's deadline.
constexpr auto kWatchdogTick = 100ms;

struct Run {
  int port = 0;
  int subscribers = 0;
  std::string writer;
  double seconds = 5;

  std::vector<int> received;  // events per subscriber, probes excluded
  int connected = 0;          // subscribers that have sent their subscribe message (or failed to)
  int failed = 0;             // subscribers that could not connect or subscribe
  int registered = 0;         // subscribers that have seen a probe
  int closed = 0;             // subscribers whose connection ended before the run did
  std::string first_error;    // the first subscriber failure or error message, for the report
  Clock::time_point last_registration;
  std::unordered_map<long, Clock::time_point> sent;  // update value -> when it was sent
  std::vector<double> latencies;
  long events = 0;
  long updates = 0;
  Clock::time_point start, end;

  // The phase under way and when it runs out of time (see Watchdog).
  std::string phase = "connecting";
  Clock::duration limit = kConnectLimit;
  Clock::time_point deadline = Clock::now() + kConnectLimit;

  void Enter(std::string name, Clock::duration within) {
    phase = std::move(name);
    limit = within;
    deadline = Clock::now() + within;
  }
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100 * sorted.size()))];
}

/// Prints the run's one JSON line and ends the process: the driver's only way out.
[[noreturn]] void Report(Run& run, int status) {
  std::sort(run.latencies.begin(), run.latencies.end());
  const long expected = run.updates * run.subscribers;
  int complete = static_cast<int>(std::count(run.received.begin(), run.received.end(), static_cast<int>(run.updates)));
  double seconds = run.events > 0 ? std::chrono::duration<double>(run.end - run.start).count() : 0;
  nlohmann::json out = {{"subscribers", run.subscribers}, {"connected", run.connected - run.failed},
                        {"registered", run.registered}, {"closed", run.closed},
                        {"updates", run.updates}, {"events", run.events}, {"expected", expected},
                        {"complete_subscribers", complete},
                        {"rate", seconds > 0 ? run.events / seconds : 0},
                        {"p50", Percentile(run.latencies, 50)}, {"p99", Percentile(run.latencies, 99)},
                        {"max", Percentile(run.latencies, 100)}};
  if (status == 3) {
    out["timed_out"] = run.phase;
    out["after_seconds"] = std::chrono::duration<double>(run.limit).count();
  }
  if (!run.first_error.empty()) out["error"] = run.first_error;
  std::cout << out.dump() << std::endl;
  std::exit(status);
}

/// Ends the run when the current phase passes its deadline, whatever it is waiting for.
net::awaitable<void> Watchdog(Run& run) {
  net::steady_timer tick(co_await net::this_coro::executor);
  for (;;) {
    tick.expires_after(kWatchdogTick);
    co_await tick.async_wait(kTuple);
    if (Clock::now() > run.deadline) Report(run, 3);
  }
}

// The value of an event's element, if it is one of ours.
std::optional<double> EventValue(const nlohmann::json& message) {
  const auto& event = message["payload"]["data"]["toolSessionEvent"];
  if (!event.is_object() || !event.contains("element")) return std::nullopt;
  const auto& value = event["element"]["value"];
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

void Failed(Run& run, int index, std::string_view what, const beast::error_code& ec) {
  if (run.first_error.empty()) run.first_error = "subscriber " + std::to_string(index) + " " + std::string(what) + ": " + ec.message();
  ++run.failed;
  ++run.connected;
}

void Receive(Run& run, int index, std::string_view text, bool& seen_probe, Clock::time_point now) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const std::string type = message.value("type", "");
  if (type == "error" || type == "complete") {
    if (run.first_error.empty()) run.first_error = "subscriber " + std::to_string(index) + " got " + message.dump();
    return;
  }
  if (type != "next") return;
  auto value = EventValue(message);
  if (!value) return;
  if (*value < 0) {
    if (!seen_probe) {
      seen_probe = true;
      ++run.registered;
      run.last_registration = now;
    }
  } else if (auto it = run.sent.find(static_cast<long>(*value)); it != run.sent.end()) {
    ++run.received[index];
    ++run.events;
    run.latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
    run.end = now;
  }
}

net::awaitable<void> Subscriber(Run& run, int index, net::steady_timer& connected) {
  // Told to Drive through `connected` once subscribed (or failed).
  auto executor = co_await net::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(executor);
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.port)), kTuple);
  if (ec) {
    Failed(run, index, "connect", ec);
    connected.cancel();
    co_return;
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(bhttp::field::sec_websocket_protocol, "graphql-transport-ws");
  }));
  std::tie(ec) = co_await ws.async_handshake("127.0.0.1", "/query", kTuple);
  if (!ec) {
    ws.text(true);
    std::tie(ec, std::ignore) = co_await ws.async_write(net::buffer(std::string(R"({"type":"connection_init"})")), kTuple);
  }
  // The protocol allows a subscribe only after the server's connection_ack.
  beast::flat_buffer buffer;
  while (!ec) {
    std::tie(ec, std::ignore) = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    auto message = nlohmann::json::parse(static_cast<const char*>(buffer.data().data()),
                                         static_cast<const char*>(buffer.data().data()) + buffer.size(), nullptr, false);
    buffer.consume(buffer.size());
    if (message.is_object() && message.value("type", "") == "connection_ack") break;
  }
  if (!ec) {
    nlohmann::json subscribe = {
        {"id", "1"},
        {"type", "subscribe"},
        {"payload", {{"query", kEvents}, {"variables", {{"c", "sub" + std::to_string(index)}}}}}};
    std::tie(ec, std::ignore) = co_await ws.async_write(net::buffer(subscribe.dump()), kTuple);
  }
  if (ec) {
    Failed(run, index, "handshake", ec);
    connected.cancel();
    co_return;
  }
  ++run.connected;
  connected.cancel();
  bool seen_probe = false;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, kTuple);
    if (read_ec) {
      ++run.closed;
      if (run.first_error.empty())
        run.first_error = "subscriber " + std::to_string(index) + " closed: " + read_ec.message() + " (" +
                          std::to_string(ws.reason().code) + " " + std::string(ws.reason().reason.data(), ws.reason().reason.size()) + ")";
      co_return;
    }
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    Receive(run, index, text, seen_probe, Clock::now());
    buffer.consume(buffer.size());
  }
}

// One keep-alive connection sending updates; returns once each is answered.
class Writer {
 public:
  Writer(net::any_io_executor executor, int port) : stream_(executor), port_(port) {}

  net::awaitable<void> Connect() {
    auto [ec] = co_await stream_.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), kTuple);
    if (ec) throw beast::system_error(ec);
  }

  net::awaitable<void> Update(double value) {
    bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/query", 11);
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    request.set(bhttp::field::content_type, "application/json");
    request.body() = nlohmann::json{{"query", kUpdate}, {"variables", {{"v", value}}}}.dump();
    request.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream_, request, kTuple);
    if (ec) throw beast::system_error(ec);
    bhttp::response<bhttp::string_body> response;
    std::tie(ec, n) = co_await bhttp::async_read(stream_, buffer_, response, kTuple);
    if (ec) throw beast::system_error(ec);
    if (response.result_int() != 200 || response.body().find("\"errors\"") != std::string::npos)
      throw std::runtime_error("update failed: " + response.body());
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  int port_;
};

net::awaitable<void> Sleep(net::steady_timer& timer, Clock::duration d) {
  timer.expires_after(d);
  co_await timer.async_wait(kTuple);
}

net::awaitable<void> Connect(Run& run) {
  auto executor = co_await net::this_coro::executor;
  for (int i = 0; i < run.subscribers; i += kConnectWave) {
    int wave = std::min(kConnectWave, run.subscribers - i);
    net::steady_timer connected(executor);
    for (int j = 0; j < wave; ++j) net::co_spawn(executor, Subscriber(run, i + j, connected), net::detached);
    // One thread: a subscriber only runs while this waits, so no wake-up is missed.
    while (run.connected < i + wave) {
      connected.expires_at(Clock::time_point::max());
      co_await connected.async_wait(kTuple);
    }
    if (run.failed > 0) Report(run, 1);
  }
}

// Probes (negative values) until every subscriber has seen one.
net::awaitable<void> Register(Run& run, Writer& writer, net::steady_timer& pause) {
  for (double probe = -1; run.registered < run.subscribers; probe -= 1) {
    const auto sent = Clock::now();
    co_await writer.Update(probe);
    while (run.registered < run.subscribers &&
           Clock::now() - std::max(sent, run.last_registration) < kProbeQuiet)
      co_await Sleep(pause, 10ms);
  }
}

net::awaitable<void> Send(Run& run, Writer& writer, long value) {
  run.Enter("waiting for the answer to update " + std::to_string(value), kAnswerLimit);
  run.sent[value] = Clock::now();
  co_await writer.Update(static_cast<double>(value));
  run.updates = value + 1;
}

net::awaitable<void> Drive(Run& run) {
  auto executor = co_await net::this_coro::executor;
  run.received.assign(run.subscribers, 0);
  co_await Connect(run);
  run.Enter("registering subscribers", kRegisterLimit);
  Writer writer(executor, run.port);
  co_await writer.Connect();
  net::steady_timer pause(executor);
  co_await Register(run, writer, pause);
  co_await Sleep(pause, 200ms);

  run.start = Clock::now();
  const auto until = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.seconds));
  if (run.writer == "once") {
    co_await Send(run, writer, 0);
  } else if (run.writer == "max") {
    for (long v = 0; Clock::now() < until; ++v) co_await Send(run, writer, v);
  } else {
    double rate = std::atof(run.writer.c_str());
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = run.start;
    for (long v = 0; Clock::now() < until; ++v) {
      pause.expires_at(next);
      co_await pause.async_wait(kTuple);
      co_await Send(run, writer, v);
      next += interval;
    }
  }
  run.Enter("waiting for events", kDrainLimit);
  const long expected = run.updates * run.subscribers;
  while (run.events < expected) co_await Sleep(pause, 1ms);
  Report(run, 0);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: fanout PORT SUBSCRIBERS (RATE|max|once) [SECONDS]\n";
    return 2;
  }
  Run run;
  run.port = std::atoi(argv[1]);
  run.subscribers = std::atoi(argv[2]);
  run.writer = argv[3];
  if (argc > 4) run.seconds = std::atof(argv[4]);
  net::io_context ioc;
  net::co_spawn(ioc, Watchdog(run), net::detached);
  net::co_spawn(ioc, Drive(run), [&run](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      run.first_error = std::string("writer: ") + x.what();
      Report(run, 1);
    }
  });
  ioc.run();
  return 0;
}
