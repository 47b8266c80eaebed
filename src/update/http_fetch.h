#pragma once
// HTTP GET towards the release service (libcurl). Code comes this way, so the address must be
// https, except on the loopback interface (a service on this machine); a redirect may only
// lead to https. Bodies are bounded by the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace update {

struct FetchRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Whole exchange, body included; 0: none.
  std::chrono::milliseconds timeout{0};
  const core::Context* ctx = nullptr;  // cancels the exchange
};

struct FetchResponse {
  long status = 0;
  int64_t content_length = -1;  // as announced; -1 when not announced
};

// Receives the body in pieces; false stops the exchange (the fetch then fails with the
// error the sink set through its own means).
using BodySink = std::function<bool(std::string_view chunk, const FetchResponse& head)>;

// Fails with "更新地址无效: %s", "更新地址必须使用 https: %s", the transport's text (curl's
// words), or the context's error. A sink that stops the exchange makes it fail with
// "下载被中止".
core::Result<FetchResponse> Fetch(const FetchRequest& req, const BodySink& sink);

// Whether the address may be fetched: a parseable http(s) address whose scheme is https, or
// http to 127.0.0.0/8, ::1 or "localhost".
core::Status CheckAddress(const std::string& url);

// A body collected up to max bytes; past it the exchange stops with over_limit set.
struct SmallBody {
  FetchResponse head;
  std::string body;
  bool over_limit = false;
};
core::Result<SmallBody> FetchSmall(const FetchRequest& req, size_t max);

}  // namespace update
