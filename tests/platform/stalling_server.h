#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform::testing {

enum class Pace {
  kSilent,   // reads nothing, sends nothing
  kTrickle,  // reads what comes, answers one byte every 200 ms
  kSteady,   // reads what comes, answers 100 bytes every 200 ms: slow, but above the bound
};

/// Holds every connection it accepts. The connections are dropped after kGiveUp, so that a
/// client without bounds fails the test instead of hanging it.
class StallingServer {
 public:
  static constexpr auto kGiveUp = std::chrono::seconds(30);
  static constexpr auto kRound = std::chrono::milliseconds(200);

  explicit StallingServer(Pace mode) : mode_(mode) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StallingServer() {
    stop_ = true;
    thread_.join();
  }

  std::string URL(std::string_view scheme) const {
    return fmt::format("{}://127.0.0.1:{}/query", scheme, port_);
  }
  /// Whether the connections were dropped at kGiveUp: a client that only ends then kept no
  /// bound of its own, whatever its error says.
  bool GaveUp() const { return gave_up_; }

 private:
  using Tcp = boost::asio::ip::tcp;

  // A round follows at once after a connection or a request arrived, and otherwise after
  // kRound: what a client sends speeds the answer up, as a real server's would.
  void Loop() {
    // Several stall periods of the steady pace, so that a bound on the whole exchange shows.
    const std::string body =
        fmt::format(R"({{"data":{{"padding":"{}"}}}})", std::string(3000, 'p'));
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    const std::size_t per_round = mode_ == Pace::kSteady ? 100 : 1;
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool active = false;
    boost::system::error_code ec;
    while (!stop_ && std::chrono::steady_clock::now() - start < kGiveUp) {
      if (!active) std::this_thread::sleep_for(kRound);
      active = false;
      for (;;) {
        auto client = std::make_unique<Tcp::socket>(io_);
        acceptor_.accept(*client, ec);
        if (ec) break;
        client->non_blocking(true);
        clients_.push_back(std::move(client));
        active = true;
      }
      if (mode_ == Pace::kSilent) {
        active = false;
        continue;
      }
      char buffer[4096];
      for (auto& client : clients_) {
        while (client->read_some(boost::asio::buffer(buffer), ec) > 0 && !ec) active = true;
      }
      if (sent < answer.size() && !clients_.empty()) {
        std::size_t n = std::min(per_round, answer.size() - sent);
        for (auto& client : clients_)
          client->write_some(boost::asio::buffer(answer.data() + sent, n), ec);
        sent += n;
      }
    }
    if (!stop_) gave_up_ = true;
    clients_.clear();
  }

  Pace mode_;
  boost::asio::io_context io_;
  Tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::vector<std::unique_ptr<Tcp::socket>> clients_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> gave_up_ = false;
  std::thread thread_;
};

}  // namespace qv::platform::testing
