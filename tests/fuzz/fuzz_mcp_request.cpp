// The body of a POST to the agent endpoint: mcp::Endpoint's JSON-RPC handling, driven through
// its route table as the HTTP server drives it (no socket), in a protocol session made by an
// initialize beforehand; tools/call reaches the argument check of the real tool records
// (mcp::Validate). The catalogue's handlers are stand-ins that answer with their arguments,
// so every accepted call also goes back out through the answer's encoding.
// Properties: nothing throws; every request is answered exactly once; an answer with a body
// is UTF-8 JSON-RPC 2.0 whose id is the request's (or null), with a result or an error;
// a handler runs only with arguments its record accepts; a notification or a response gets
// 202 and no body.
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json_bounded.h"
#include "fuzz_target.h"
#include "mcp/endpoint.h"
#include "mcp/records.h"

namespace {

using nlohmann::json;

std::vector<mcp::Tool> StandInTools() {
  namespace r = mcp::records;
  struct Entry {
    const char* name;
    const mcp::RecordDef* in;
  };
  const Entry entries[] = {
      {"list_terminals", &r::Empty()},           {"get_active_session", &r::Empty()},
      {"focus_terminal", &r::FocusTerminalIn()}, {"list_hosts", &r::Empty()},
      {"open_terminal", &r::OpenTerminalIn()},   {"exec", &r::ExecIn()},
      {"send_keys", &r::SendKeysIn()},           {"read_terminal", &r::ReadTerminalIn()},
      {"close_terminal", &r::CloseTerminalIn()},
  };
  std::vector<mcp::Tool> tools;
  for (const auto& e : entries) {
    const mcp::RecordDef* in = e.in;
    tools.push_back(mcp::Tool{e.name, "stand-in", in, nullptr, false,
                              [in](const core::Context&, const json& args, const mcp::ProgressFn&) {
                                FUZZ_CHECK(mcp::Validate(*in, args).has_value(),
                                           "handlers get accepted arguments");
                                return mcp::ToolResult{core::DumpJson(args), args, false};
                              }});
  }
  return tools;
}

struct Answer {
  std::mutex mu;  // guards count and resp
  std::condition_variable cv;
  int count = 0;
  bridge::HttpResponse resp;
};

// One request through the endpoint's route; waits for its answer (tool calls answer from
// a worker thread).
bridge::HttpResponse Send(const bridge::RouteTable& routes, const std::string& method,
                          const std::string& session, std::string body) {
  bridge::HttpRequest req;
  req.method = method;
  req.target = req.path = "/mcp";
  req.headers["accept"] = "application/json, text/event-stream";
  req.headers["content-type"] = "application/json";
  if (!session.empty()) req.headers["mcp-session-id"] = session;
  req.body = std::move(body);
  const bridge::Route* route = routes.Find(req.path);
  FUZZ_CHECK(route != nullptr, "the endpoint takes every path");
  auto answer = std::make_shared<Answer>();
  route->handler(std::move(req), [answer](bridge::HttpResponse r) {
    std::lock_guard lk(answer->mu);
    ++answer->count;
    answer->resp = std::move(r);
    answer->cv.notify_all();
  });
  std::unique_lock lk(answer->mu);
  answer->cv.wait(lk, [&] { return answer->count > 0; });
  FUZZ_CHECK(answer->count == 1, "answered once");
  FUZZ_CHECK(answer->resp.stream == nullptr, "quick tools answer as JSON");
  return std::move(answer->resp);
}

std::optional<std::string> HeaderOf(const bridge::HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct Fixture {
  mcp::Endpoint endpoint{mcp::ServerIdentity{}, StandInTools(), mcp::EndpointOptions{}};
  bridge::RouteTable routes = endpoint.Routes();
  std::string session;

  Fixture() {
    auto r = Send(routes, "POST", "",
                  R"({"jsonrpc":"2.0","id":0,"method":"initialize",)"
                  R"("params":{"protocolVersion":"2025-06-18"}})");
    auto sid = HeaderOf(r, "Mcp-Session-Id");
    FUZZ_CHECK(r.status == 200 && sid, "initialize makes a session");
    session = *sid;
  }
};

void CheckAnswer(std::string_view body, const bridge::HttpResponse& r) {
  if (r.status == 202) {
    FUZZ_CHECK(r.body.empty(), "202 has no body");
    return;
  }
  FUZZ_CHECK(fuzz::ValidUtf8(r.body), "the answer is UTF-8");
  auto a = core::ParseJson(r.body);
  FUZZ_CHECK(a.has_value() && a->is_object(), "the answer is a JSON object");
  FUZZ_CHECK(a->value("jsonrpc", json()) == "2.0", "the answer is JSON-RPC 2.0");
  FUZZ_CHECK(a->contains("result") != a->contains("error"), "a result or an error");
  if (a->contains("error")) {
    const json& e = (*a)["error"];
    FUZZ_CHECK(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                   e.contains("message") && e["message"].is_string(),
               "an error has a code and a message");
  } else {
    FUZZ_CHECK(r.status == 200, "a result comes with 200");
  }
  // The answer's id is the request's, whenever the request was an object with a usable id.
  FUZZ_CHECK(a->contains("id"), "the answer has an id");
  auto req = core::ParseJson(body);
  if (req && req->is_object() && req->contains("id") && a->contains("result")) {
    FUZZ_CHECK((*a)["id"] == (*req)["id"], "the answer's id is the request's");
  }
  if (!req) FUZZ_CHECK(r.status == 400 && (*a)["id"].is_null(), "an unreadable body is 400");
}

}  // namespace

void FuzzOne(std::string_view data) {
  static Fixture* fx = new Fixture();  // left alive: its threads outlive every input
  try {
    bridge::HttpResponse r = Send(fx->routes, "POST", fx->session, std::string(data));
    CheckAnswer(data, r);
    // An initialize in the input made a session of its own: end it, so the fixture's
    // session is never the least recently used one dropped past the bound.
    if (auto sid = HeaderOf(r, "Mcp-Session-Id"); sid && *sid != fx->session) {
      FUZZ_CHECK(Send(fx->routes, "DELETE", *sid, "").status == 200, "a session ends");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    FUZZ_CHECK(false, "nothing throws");
  }
}
