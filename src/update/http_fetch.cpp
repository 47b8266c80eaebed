/*
 * Runs guarded HTTP GETs through libcurl's easy interface. CheckAddress parses an address with
 * curl's URL parser and admits https, or http only to a loopback host. Fetch repeats that check,
 * then runs one transfer whose write callback hands each body piece and the response head to the
 * caller's sink, and whose progress callback aborts once the context ends. A Transfer on Fetch's
 * stack is the state both callbacks share, and FetchSmall wraps Fetch with a sink that collects
 * the body up to a byte limit.
 */
#include "update/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "core/json_bounded.h"

namespace update {
namespace {

// curl_global_init runs once per process, on whichever thread gets here first, before any URL
// handle is made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsLoopbackHost(std::string host) {
  // curl's URL parser returns an IPv6 host in brackets, as in "[::1]", and inet_pton needs them
  // removed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Shown in errors: the address cut to a sane length.
std::string Shown(const std::string& url) {
  return core::Utf8Sanitize(core::Utf8CutPrefix(url, 200));
}

struct Transfer {
  const BodySink* sink;
  const core::Context* ctx;
  CURL* curl;
  FetchResponse head;
  bool head_read = false;
  bool stopped = false;
};

// Reads the status and the announced length once, either on the first body piece or after the
// transfer when no body came; curl reports -1 when no length was announced.
void ReadHead(Transfer& t) {
  if (t.head_read) return;
  t.head_read = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  curl_off_t len = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK) {
    t.head.content_length = len;
  }
}

// Returning 0 makes curl end the transfer with a write error; stopped lets Fetch tell that apart
// from a transport failure.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  ReadHead(t);
  if (!(*t.sink)(std::string_view(data, size * n), t.head)) {
    t.stopped = true;
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  // A non-zero answer aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so cancelling ctx also
  // ends a transfer that has stalled.
  return t.ctx && t.ctx->Done() ? 1 : 0;
}

}  // namespace

core::Status CheckAddress(const std::string& url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return core::Fail("更新地址无效: 内存不足");
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } guard{u};
  if (url.size() > 8192 || curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return core::Fail(fmt::format("更新地址无效: {}", Shown(url)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  // https with any host passes and http passes only to a loopback host; any other scheme is
  // invalid, and the remaining addresses get the message asking for https.
  if (s == "https" && !h.empty()) return core::Ok();
  if (s == "http" && IsLoopbackHost(h)) return core::Ok();
  if (s != "http" && s != "https") return core::Fail(fmt::format("更新地址无效: {}", Shown(url)));
  return core::Fail(fmt::format("更新地址必须使用 https: {}", Shown(url)));
}

core::Result<FetchResponse> Fetch(const FetchRequest& req, const BodySink& sink) {
  if (auto st = CheckAddress(req.url); !st) return core::Fail(st.error());
  if (req.ctx && req.ctx->Done()) return core::Fail(req.ctx->Err());
  CURL* curl = curl_easy_init();
  if (!curl) return core::Fail("HTTP 客户端初始化失败");
  // t stays on this stack until curl_easy_perform returns, which both callbacks rely on because
  // they receive its address.
  Transfer t{&sink, req.ctx, curl, {}, false, false};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // libcurl drops a header given as "Name:" with nothing after it; "Name;" sends it with
    // an empty value. Line breaks would start another header: never sent.
    if ((k + v).find_first_of("\r\n") != std::string::npos) continue;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* more = curl_slist_append(headers, line.c_str());
    if (!more) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return core::Fail("HTTP 客户端初始化失败");
    }
    headers = more;
  }
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Only http and https are allowed, and a redirect may lead only to https, so a loopback http
  // address cannot redirect to plain http elsewhere.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Velmora-Updater");
  if (req.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  CURLcode rc = curl_easy_perform(curl);
  // Fills head when the body was empty; this must happen before the handle it reads from is freed.
  ReadHead(t);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return t.head;
  if (t.stopped) return core::Fail("下载被中止");
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.ctx && req.ctx->Done()) {
    return core::Fail(req.ctx->Err());
  }
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return core::Fail(core::Utf8Sanitize(detail));
}

core::Result<SmallBody> FetchSmall(const FetchRequest& req, size_t max) {
  SmallBody out;
  // When a piece would pass max, only the part up to max is kept: with max 10, 8 bytes held and a
  // 5-byte piece, 2 more bytes are kept. Returning false then stops the exchange, and the failure
  // that follows is turned back into a result with over_limit set.
  auto r = Fetch(req, [&](std::string_view chunk, const FetchResponse& head) {
    out.head = head;
    if (out.body.size() + chunk.size() > max) {
      out.body.append(chunk.substr(0, max - out.body.size()));
      out.over_limit = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  });
  if (!r && !out.over_limit) return core::Fail(r.error());
  if (r) out.head = *r;
  return out;
}

}  // namespace update
