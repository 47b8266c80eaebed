#pragma once
// What a request handler of the HTTP core sees and gives back. Handlers know nothing of
// sockets: they get a request whose head was already checked by the access policy and whose
// body was read within the route's limit, and answer exactly once through Respond, from any
// thread. An answer may be a whole body or an event stream (SseStream) that the connection
// writes until either side closes it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge {

class SseStream;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;

  // The header's value, empty when absent (name in lower case).
  std::string_view Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : std::string_view(it->second);
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;  // close the connection after this answer
  // Set: the answer is an event stream; body is ignored.
  std::shared_ptr<SseStream> stream;

  static HttpResponse Text(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    return r;
  }
  static HttpResponse Json(unsigned status, std::string json_text) {
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.body = std::move(json_text);
    return r;
  }
};

// Called exactly once per request, from any thread.
using Respond = std::function<void(HttpResponse)>;
using RouteHandler = std::function<void(HttpRequest&&, Respond)>;

struct Route {
  std::string path;  // exact path; "*" matches every path (the fallback); "/a/*" every
                     // path below /a/ (the longest such prefix wins over the fallback)
  std::vector<std::string> methods;  // allowed methods; others get 405
  bool needs_token = true;           // checked from the head, before any body is read
  size_t body_limit = 0;             // larger bodies get 413 before they are read
  RouteHandler handler;
};

class RouteTable {
 public:
  // Exact paths win over the "*" fallback.
  void Add(Route r) {
    if (r.path == "*") {
      fallback_ = std::move(r);
      has_fallback_ = true;
    } else if (r.path.size() > 2 && r.path.ends_with("/*")) {
      std::string prefix = r.path.substr(0, r.path.size() - 1);
      prefixes_.emplace(std::move(prefix), std::move(r));
    } else {
      std::string p = r.path;
      routes_.emplace(std::move(p), std::move(r));
    }
  }
  const Route* Find(std::string_view path) const {
    auto it = routes_.find(std::string(path));
    if (it != routes_.end()) return &it->second;
    const Route* best = nullptr;
    size_t best_len = 0;
    for (const auto& [prefix, route] : prefixes_) {
      if (path.starts_with(prefix) && prefix.size() > best_len) {
        best = &route;
        best_len = prefix.size();
      }
    }
    if (best) return best;
    return has_fallback_ ? &fallback_ : nullptr;
  }

 private:
  std::map<std::string, Route> routes_;
  std::map<std::string, Route> prefixes_;  // "/a/" for "/a/*"
  Route fallback_;
  bool has_fallback_ = false;
};

}  // namespace bridge
