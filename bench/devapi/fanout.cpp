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
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

constexpr const char* kEvents =
    "subscription($c: ID!) { toolSessionEvent(toolSessionId: \"0\", clientId: $c) { __typename "
    "... on ToolSessionElementUpdated { element { id ... on NumberField { value } } } } }";
constexpr const char* kUpdate =
    "mutation($v: Float) { elementUpdate(toolSessionId: \"0\", clientId: \"writer\", "
    "element: { elementID: \"0\", numberValue: $v }) { __typename id } }";
/// Subscribers connecting at once; more would overflow the listen queue of a small server.
constexpr int kConnectWave = 200;

struct Run {
  int port = 0;
  int subscribers = 0;
  std::string writer;
  double seconds = 5;

  std::vector<int> received;  // events per subscriber, probes excluded
  int connected = 0;          // subscribers that have sent their subscribe message
  int registered = 0;         // subscribers that have seen a probe
  std::unordered_map<long, Clock::time_point> sent;  // update value -> when it was sent
  std::vector<double> latencies;
  long events = 0;
  long updates = 0;
  Clock::time_point start, end;
  bool measuring = false;
};

// The value of an event's element, if it is one of ours.
std::optional<double> EventValue(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "next") return std::nullopt;
  const auto& event = message["payload"]["data"]["toolSessionEvent"];
  if (!event.is_object() || !event.contains("element")) return std::nullopt;
  const auto& value = event["element"]["value"];
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

net::awaitable<void> Subscriber(Run& run, int index, net::steady_timer& connected) {
  // Told to Drive through `connected` once subscribed.
  auto executor = co_await net::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(executor);
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.port)), kTuple);
  if (ec) {
    std::cerr << "subscriber " << index << ": " << ec.message() << "\n";
    std::exit(1);
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(bhttp::field::sec_websocket_protocol, "graphql-transport-ws");
  }));
  std::tie(ec) = co_await ws.async_handshake("127.0.0.1", "/query", kTuple);
  if (ec) {
    std::cerr << "subscriber " << index << " handshake: " << ec.message() << "\n";
    std::exit(1);
  }
  ws.text(true);
  co_await ws.async_write(net::buffer(std::string(R"({"type":"connection_init"})")), kTuple);
  nlohmann::json subscribe = {{"id", "1"},
                              {"type", "subscribe"},
                              {"payload", {{"query", kEvents}, {"variables", {{"c", "sub" + std::to_string(index)}}}}}};
  co_await ws.async_write(net::buffer(subscribe.dump()), kTuple);
  ++run.connected;
  connected.cancel();
  beast::flat_buffer buffer;
  bool seen_probe = false;
  for (;;) {
    auto [read_ec, n] = co_await ws.async_read(buffer, kTuple);
    if (read_ec) co_return;
    auto now = Clock::now();
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto value = EventValue(text)) {
      if (*value < 0) {
        if (!seen_probe) {
          seen_probe = true;
          ++run.registered;
        }
      } else if (auto it = run.sent.find(static_cast<long>(*value)); it != run.sent.end()) {
        ++run.received[index];
        ++run.events;
        run.latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        run.end = now;
      }
    }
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
    if (response.result_int() != 200 || response.body().find("\"errors\"") != std::string::npos) {
      std::cerr << "update failed: " << response.body() << "\n";
      std::exit(1);
    }
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  int port_;
};

net::awaitable<void> Drive(Run& run) {
  auto executor = co_await net::this_coro::executor;
  run.received.assign(run.subscribers, 0);
  for (int i = 0; i < run.subscribers; i += kConnectWave) {
    int wave = std::min(kConnectWave, run.subscribers - i);
    net::steady_timer connected(executor);
    for (int j = 0; j < wave; ++j) net::co_spawn(executor, Subscriber(run, i + j, connected), net::detached);
    // One thread: a subscriber only runs while this waits, so no wake-up is missed.
    while (run.connected < i + wave) {
      connected.expires_at(Clock::time_point::max());
      co_await connected.async_wait(kTuple);
    }
  }
  Writer writer(executor, run.port);
  co_await writer.Connect();
  // Every subscriber is registered once it has seen a probe.
  net::steady_timer pause(executor);
  for (double probe = -1; run.registered < run.subscribers; probe -= 1) {
    co_await writer.Update(probe);
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(kTuple);
  }
  pause.expires_after(std::chrono::milliseconds(200));
  co_await pause.async_wait(kTuple);

  run.start = Clock::now();
  const auto until = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.seconds));
  if (run.writer == "once") {
    run.sent[0] = Clock::now();
    co_await writer.Update(0);
    run.updates = 1;
  } else if (run.writer == "max") {
    for (long v = 0; Clock::now() < until; ++v) {
      run.sent[v] = Clock::now();
      co_await writer.Update(static_cast<double>(v));
      run.updates = v + 1;
    }
  } else {
    double rate = std::atof(run.writer.c_str());
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = run.start;
    for (long v = 0; Clock::now() < until; ++v) {
      pause.expires_at(next);
      co_await pause.async_wait(kTuple);
      run.sent[v] = Clock::now();
      co_await writer.Update(static_cast<double>(v));
      run.updates = v + 1;
      next += interval;
    }
  }
  // Wait for the events still on their way (bounded).
  const long expected = run.updates * run.subscribers;
  auto give_up = Clock::now() + std::chrono::seconds(30);
  while (run.events < expected && Clock::now() < give_up) {
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(kTuple);
  }
  std::sort(run.latencies.begin(), run.latencies.end());
  auto percentile = [&](double p) {
    if (run.latencies.empty()) return 0.0;
    return run.latencies[std::min(run.latencies.size() - 1, static_cast<std::size_t>(p / 100 * run.latencies.size()))];
  };
  int complete = static_cast<int>(std::count(run.received.begin(), run.received.end(), static_cast<int>(run.updates)));
  double seconds = std::chrono::duration<double>(run.end - run.start).count();
  nlohmann::json out = {{"subscribers", run.subscribers}, {"updates", run.updates},
                        {"events", run.events}, {"expected", expected},
                        {"complete_subscribers", complete},
                        {"rate", seconds > 0 ? run.events / seconds : 0},
                        {"p50", percentile(50)}, {"p99", percentile(99)}, {"max", percentile(100)}};
  std::cout << out.dump() << std::endl;
  std::exit(0);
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
  net::co_spawn(ioc, Drive(run), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::cerr << "fanout: " << x.what() << "\n";
      std::exit(1);
    }
  });
  ioc.run();
  return 0;
}
