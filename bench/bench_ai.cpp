// AI figures: the latency the program adds between a model service writing one stream
// fragment on the wire and the page's event stream delivering it as "ai:chat:delta:".
// A small model service in this process writes one "data:" line at a time and waits until
// the event has come back through the bridge before writing the next, so each figure is one
// fragment's trip: loopback TCP, libcurl, line splitting and JSON, the engine's emit, the
// bridge's SSE writer, loopback TCP again. Prints figures; asserts nothing.
#include <algorithm>
#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/chat_client.h"
#include "ai/engine.h"
#include "bridge/server.h"
#include "support/http_client.h"
#include "vault/vault.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kFragments = 2000;

struct Store final : ai::EngineStore {
  std::string base;
  core::Result<ai::ModelConfig> GetAiConfigByID(const std::string&) override {
    return core::Fail("none");
  }
  core::Result<ai::ModelConfig> GetDefaultAiConfig() override {
    ai::ModelConfig c;
    c.provider = "custom";
    c.base_url = base;
    c.model = "bench";
    c.sanitize = false;
    return c;
  }
  std::string InsertAiCallLog(const ai::CallLogEntry&) override { return "log"; }
  core::Status MarkAiCommandExecuted(const std::string&) override { return core::Ok(); }
  core::Result<std::string> GetSetting(const std::string&) override { return core::Fail("unset"); }
};

struct NoPolicy final : ai::HostPolicyReader {
  core::Result<std::optional<std::string>> AiPolicy(const std::string&) override {
    return std::optional<std::string>();
  }
};

// Arrival of fragment i back on the event stream.
struct Arrivals {
  std::mutex mu;  // guards at and next
  std::condition_variable cv;
  std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kFragments);
  int next = 0;  // fragments seen so far
};

void Percentiles(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, size_t(p * us.size()))]; };
  fmt::print("{}: n={} p50={:.1f}us p90={:.1f}us p99={:.1f}us max={:.1f}us\n", what, us.size(),
             pct(0.50), pct(0.90), pct(0.99), us.back());
}

void DeltaLatency() {
  // The bridge with the page's event stream.
  bridge::Registry registry;
  bridge::Emitter emitter;
  bridge::ServerOptions opt;
  opt.token = "bench";
  auto server = std::make_shared<bridge::Server>(registry, opt);
  if (!server->Start()) return;
  emitter.Attach(server);
  testing_support::EventStream events(server->Port(), opt.token);
  while (server->StreamClients() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The model service.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  acceptor.set_option(asio::ip::tcp::no_delay(true));
  Store store;
  store.base = fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port());

  Arrivals arr;
  std::vector<Clock::time_point> sent(kFragments);
  std::thread reader([&] {
    while (auto batch = events.NextBatch()) {
      for (auto& e : *batch) {
        if (e["name"] != "ai:chat:delta:bench") continue;
        auto now = Clock::now();
        std::lock_guard lk(arr.mu);
        int i = std::stoi(e["data"]["text"].get<std::string>().substr(1));
        arr.at[i] = now;
        arr.next = i + 1;
        arr.cv.notify_all();
      }
      std::lock_guard lk(arr.mu);
      if (arr.next >= kFragments) return;
    }
  });

  std::thread service([&] {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    s.set_option(asio::ip::tcp::no_delay(true));
    asio::streambuf req;
    asio::read_until(s, req, "\r\n\r\n");
    std::string head(asio::buffers_begin(req.data()), asio::buffers_end(req.data()));
    size_t cl = head.find("Content-Length: ");
    size_t body = std::stoul(head.substr(cl + 16));
    size_t have = req.size() - (head.find("\r\n\r\n") + 4);
    if (have < body) asio::read(s, req, asio::transfer_exactly(body - have));
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                            "Connection: close\r\n\r\n")));
    for (int i = 0; i < kFragments; ++i) {
      std::string line =
          fmt::format("data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"f{}\"}}}}]}}\n\n", i);
      sent[i] = Clock::now();
      asio::write(s, asio::buffer(line));
      std::unique_lock lk(arr.mu);
      arr.cv.wait(lk, [&] { return arr.next > i; });
    }
    asio::write(s, asio::buffer(std::string("data: [DONE]\n\n")));
    boost::system::error_code ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  });

  ai::Client client;
  vault::Vault vault;
  NoPolicy policy;
  ai::Engine::Deps deps;
  deps.client = &client;
  deps.vault = &vault;
  deps.store = &store;
  deps.policy = &policy;
  deps.emitter = &emitter;
  ai::Engine engine(deps);
  auto t0 = Clock::now();
  auto r = engine.Chat(core::Context::Background(), {{"user", "bench"}}, "", "local", "", "",
                       "bench");
  auto total = Clock::now() - t0;
  service.join();
  reader.join();
  if (!r) {
    fmt::print("delta latency: failed: {}\n", r.error().Message());
    return;
  }
  std::vector<double> us;
  for (int i = 0; i < kFragments; ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(arr.at[i] - sent[i]).count());
  }
  Percentiles("model byte -> ai:chat:delta: event (loopback, one fragment in flight)", us);
  fmt::print("turn of {} fragments: {:.1f} ms\n", kFragments,
             std::chrono::duration<double, std::milli>(total).count());
  server->Stop();
}

}  // namespace

int main() {
  DeltaLatency();
  return 0;
}
