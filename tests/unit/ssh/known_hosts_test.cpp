// known_hosts: the parser alone (a table of lines), then the trust checks against the keys the
// fixture's servers really serve, with files written as OpenSSH writes them (ssh-keygen -H for
// hashed names), and the proof that nothing of the login leaves before the host key is
// accepted, on a target and on a jump host.
#include "connection/known_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "connection/host_key_trust.h"
#include "ssh/fingerprint.h"
#include "ssh_test_support.h"

namespace {

namespace kh = connection::known_hosts;
using ssh_test::World;

// Adapter handed to kh::Matches as its HMAC-SHA1 function, so the parser tests use the same
// ssh::HmacSha1 as the code under test.
const kh::HmacSha1 kHmac = [](std::string_view k, std::string_view d) {
  return ssh::HmacSha1(k, d);
};

// A well-formed ed25519 public key line's type and base64 (a fixed, valid blob).
std::string Blob(std::string_view type, std::string_view body) {
  // The blob is a 4-byte big-endian length of the type, then the type, then the body. For
  // "ssh-ed25519" (11 bytes) the prefix is 00 00 00 0B, then the 11 type bytes, then the body.
  std::string b;
  const uint32_t n = static_cast<uint32_t>(type.size());
  b.push_back(static_cast<char>(n >> 24));
  b.push_back(static_cast<char>(n >> 16));
  b.push_back(static_cast<char>(n >> 8));
  b.push_back(static_cast<char>(n));
  b.append(type);
  b.append(body);
  return b;
}

// Standard padded base64 over whole 3-byte groups. For 7 raw bytes the loop takes i = 0 and 3,
// stops at i = 6 (8 < 7 fails), and the one leftover byte adds two symbols plus "==", giving 12
// characters.
std::string B64(std::string_view raw) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(v >> s) & 63]);
  }
  // One byte left gives two symbols and "=="; two bytes left (the next branch) give three symbols
  // and one "=".
  if (i + 1 == raw.size()) {
    uint32_t v = uint8_t(raw[i]) << 16;
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == raw.size()) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(KnownHostsParse, LinesAndMatching) {
  // Blob of 4 + 11 + 36 = 51 bytes, 17 whole groups, so 68 base64 characters with no padding.
  const std::string key = "ssh-ed25519 " + B64(Blob("ssh-ed25519", std::string(36, 'k')));
  struct Case {
    const char* name;
    std::string line;
    bool well_formed;
    kh::Marker marker;
    std::vector<std::pair<std::string, bool>> lookups;  // lookup name -> matches
  };
  // What the table expects. "!db?.prod" excludes db1.prod but not db12.prod, because ? stands for
  // exactly one character. A bracketed [host]:port pattern matches only that bracketed form. A
  // blob whose inner type differs from the line's type is rejected. The truncated blob's length
  // field claims more than the three bytes that follow. A comment of kMaxLineBytes characters
  // makes an otherwise good line too long.
  const Case cases[] = {
      {"plain name",
       "web1.example " + key,
       true,
       kh::Marker::kNone,
       {{"web1.example", true}, {"WEB1.example", true}, {"web2.example", false}}},
      {"case-insensitive pattern",
       "Web1.Example " + key + " comment here",
       true,
       kh::Marker::kNone,
       {{"web1.example", true}}},
      {"comma list",
       "a.example,10.0.0.5,[b.example]:2222 " + key,
       true,
       kh::Marker::kNone,
       {{"a.example", true},
        {"10.0.0.5", true},
        {"[b.example]:2222", true},
        {"b.example", false},
        {"[a.example]:2222", false}}},
      {"wildcards and negation",
       "*.prod,!db?.prod " + key,
       true,
       kh::Marker::kNone,
       {{"web.prod", true}, {"db1.prod", false}, {"db12.prod", true}, {"prod", false}}},
      {"revoked", "@revoked * " + key, true, kh::Marker::kRevoked, {{"anything", true}}},
      {"cert authority",
       "@cert-authority *.example " + key,
       true,
       kh::Marker::kCertAuthority,
       {{"x.example", true}}},
      {"blank and tab separated, CRLF",
       "\th1\t" + key + "\r",
       true,
       kh::Marker::kNone,
       {{"h1", true}}},
      {"comment", "# h1 " + key, false, kh::Marker::kNone, {}},
      {"unknown marker", "@trusted h1 " + key, false, kh::Marker::kNone, {}},
      {"missing key", "h1 ssh-ed25519", false, kh::Marker::kNone, {}},
      {"bad base64", "h1 ssh-ed25519 AAAA$$$$", false, kh::Marker::kNone, {}},
      {"blob of another type",
       "h1 ssh-rsa " + B64(Blob("ssh-ed25519", "x")),
       false,
       kh::Marker::kNone,
       {}},
      {"truncated blob",
       "h1 ssh-ed25519 " + B64(std::string_view("\0\0\0\x40ssh", 7)),
       false,
       kh::Marker::kNone,
       {}},
      {"overlong line",
       "h1 " + key + " " + std::string(kh::kMaxLineBytes, 'c'),
       false,
       kh::Marker::kNone,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case between a garbage line and a good one: a bad line never stops the rest.
    const std::string text = "garbage\n" + c.line + "\nlast.example " + key + "\n";
    const kh::File f = kh::Parse(text);
    // Comment lines yield no entry and are not counted as bad lines either, which is why the
    // bad-line count below treats them like well-formed lines.
    const bool is_comment = c.line.starts_with("#");
    ASSERT_EQ(f.entries.size(), c.well_formed ? 2u : 1u);
    EXPECT_EQ(f.entries.back().hosts, "last.example");
    // Line numbers are 1-based: the trailing good line is always 3 and the case's own entry is 2.
    EXPECT_EQ(f.entries.back().line, 3u);
    EXPECT_EQ(f.bad_lines.front(), 1u);
    // The garbage line is always the only bad line unless the case itself is malformed and not a
    // comment, which makes two.
    EXPECT_EQ(f.bad_lines.size(), (c.well_formed || is_comment) ? 1u : 2u);
    // Malformed cases leave no entry of their own, so only the surrounding lines were checked.
    if (!c.well_formed) continue;
    const kh::Entry& e = f.entries.front();
    EXPECT_EQ(e.marker, c.marker);
    EXPECT_EQ(e.key_type, "ssh-ed25519");
    EXPECT_EQ(e.line, 2u);
    for (const auto& [name, want] : c.lookups) {
      EXPECT_EQ(kh::Matches(e, name, kHmac), want) << name;
    }
  }
  // LookupName lowercases the host, and gives the bare name only for port 22. Any other port gives
  // "[host]:port", and an IPv6 address gets one pair of brackets, not two.
  EXPECT_EQ(kh::LookupName("Host.Example", 22), "host.example");
  EXPECT_EQ(kh::LookupName("10.0.0.1", 2222), "[10.0.0.1]:2222");
  EXPECT_EQ(kh::LookupName("::1", 2222), "[::1]:2222");
}

// --- against the fixture -----------------------------------------------------------------------

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives "" when the shell command exits with status 0 and "failed" otherwise, so callers can
// ASSERT_EQ against "".
std::string Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? "" : "failed"; }

// A temporary $HOME with ~/.ssh/known_hosts, restored when the scope ends.
class FakeHome {
 public:
  // mkdtemp fills in the X's. HOME then points at the new directory, so the code under test reads
  // its ~/.ssh/known_hosts from there.
  FakeHome() {
    char tmpl[] = "/tmp/velmora-kh-XXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/.ssh").c_str(), 0700);
    if (const char* h = std::getenv("HOME")) old_ = h;
    setenv("HOME", dir_.c_str(), 1);
  }
  // HOME is set back before the directory is removed.
  ~FakeHome() {
    setenv("HOME", old_.c_str(), 1);
    Run("rm -rf '" + dir_ + "'");
  }
  std::string Path() const { return dir_ + "/.ssh/known_hosts"; }
  // The file is truncated and rewritten each call. With hashed set, ssh-keygen -H then rewrites it
  // in place with every name hashed.
  void Write(const std::string& text, bool hashed) {
    std::ofstream(Path(), std::ios::trunc) << text;
    // OpenSSH's own hashing of every name in the file.
    if (hashed) {
      // A failing ASSERT here returns only from Write; the test body goes on.
      ASSERT_EQ(Run("ssh-keygen -q -H -f '" + Path() + "' >/dev/null 2>&1"), "");
    }
  }

 private:
  std::string dir_, old_;
};

// "type base64" of a fixture server's host key.
std::string HostKey(testing_sshd::Sshd& sshd, const std::string& name) {
  // A .pub file is "type base64 comment"; only the first two fields are kept, so the result can be
  // pasted into a known_hosts line.
  std::istringstream ss(Slurp(sshd.Dir() + "/host_" + name + ".pub"));
  std::string type, b64;
  ss >> type >> b64;
  return type + " " + b64;
}

// Expected outcome of one dial against the known_hosts text of a case.
enum class Want { kTrusted, kFirstUse, kMismatch, kRevoked };

TEST(KnownHostsTrust, TableAgainstServedKeys) {
  REQUIRE_SSHD();
  const int port = sshd->Port("main");
  sshd->Port("jump1");
  const std::string self = HostKey(*sshd, "main");
  const std::string other = HostKey(*sshd, "jump1");
  const std::string self_fp = sshd->HostFingerprint("main");
  const std::string other_fp = sshd->HostFingerprint("jump1");
  const std::string name = "[127.0.0.1]:" + std::to_string(port);
  struct Case {
    const char* name;
    std::string text;
    bool hashed;
    std::string stored;  // our own store before the dial
    Want want;
  };
  const Case cases[] = {
      {"plain [host]:port", name + " " + self + "\n", false, "", Want::kTrusted},
      {"hashed by ssh-keygen -H", name + " " + self + "\n", true, "", Want::kTrusted},
      {"comma list, garbage around", "junk line\nexample.org," + name + " " + self + "\n@@\n",
       false, "", Want::kTrusted},
      {"listed key replaces an older one of ours", name + " " + self + "\n", false, other_fp,
       Want::kTrusted},
      {"wildcard", "[127.0.0.*]:" + std::to_string(port) + " " + self + "\n", false, "",
       Want::kTrusted},
      {"port 22 entry does not name another port", "127.0.0.1 " + other + "\n", false, "",
       Want::kFirstUse},
      {"cert authority is not a host key", "@cert-authority " + name + " " + other + "\n", false,
       "", Want::kFirstUse},
      {"another key listed", name + " " + other + "\n", false, "", Want::kMismatch},
      {"another key listed, hashed", name + " " + other + "\n", true, "", Want::kMismatch},
      {"revoked, whatever our store says", name + " " + self + "\n@revoked * " + self + "\n", false,
       self_fp, Want::kRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    home.Write(c.text, c.hashed);
    if (c.hashed) {
      // The hashed file must not contain the address in clear, so a match there can only come
      // through the HMAC.
      EXPECT_EQ(Slurp(home.Path()).find("127.0.0.1"), std::string::npos);
    }
    World w;
    w.AddHost("h", port, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
    // Seeds our own fingerprint store before the dial, as if the host had been trusted earlier.
    if (!c.stored.empty()) w.fps.fp["h"] = c.stored;
    auto conn = w.Dial("h");
    const auto fps = w.fps.Snapshot();
    switch (c.want) {
      case Want::kTrusted:
      case Want::kFirstUse:
        ASSERT_TRUE(conn) << conn.error().Message();
        // Trusted and first-use dials both leave main's fingerprint stored, including the case
        // where an older stored fingerprint was replaced.
        EXPECT_EQ(fps.at("h"), self_fp);
        break;
      case Want::kMismatch: {
        ASSERT_FALSE(conn);
        ASSERT_EQ(conn.error().Code(), "host_key_mismatch") << conn.error().Message();
        // The mismatch detail carries both fingerprints and says the expected one came from
        // known_hosts rather than our store.
        auto d = nlohmann::json::parse(conn.error().DetailJson());
        EXPECT_EQ(d["stored"], other_fp);
        EXPECT_EQ(d["offered"], self_fp);
        EXPECT_EQ(d["storedSource"], "known_hosts");
        EXPECT_EQ(fps.count("h"), 0u);  // nothing trusted
        // The user trusts the shown key: ours from then on, the file left as it was.
        const std::string before = Slurp(home.Path());
        ASSERT_TRUE(connection::TrustNewFingerprint(w.hosts.hosts["h"], w.fps, self_fp));
        // The second dial succeeds although the file still lists the other key.
        auto again = w.Dial("h");
        ASSERT_TRUE(again) << again.error().Message();
        EXPECT_EQ(Slurp(home.Path()), before);
        break;
      }
      case Want::kRevoked: {
        ASSERT_FALSE(conn);
        EXPECT_TRUE(core::Is(conn.error(), connection::ErrHostKeyRevoked()));
        EXPECT_EQ(conn.error().Code(), "host_key_revoked");
        // The message names the refused address and port.
        EXPECT_EQ(conn.error().Message(),
                  "拒绝连接 127.0.0.1:" + std::to_string(port) +
                      ": 主机密钥已被吊销（known_hosts 中标记为 @revoked）");
        // The verify-only test and trusting anew refuse it too.
        auto tested = connection::TestSSH(core::Context::Background(), "", sshd->Key("ed25519"), "",
                                          w.hosts.hosts["h"], w.creds, w.fps, w.hosts);
        ASSERT_FALSE(tested);
        EXPECT_TRUE(core::Is(tested.error(), connection::ErrHostKeyRevoked()));
        auto trusted = connection::TrustNewFingerprint(w.hosts.hosts["h"], w.fps, self_fp);
        ASSERT_FALSE(trusted);
        EXPECT_TRUE(core::Is(trusted.error(), connection::ErrHostKeyRevoked()));
        break;
      }
    }
  }
}

TEST(KnownHostsTrust, OversizedFileIsAClearError) {
  REQUIRE_SSHD();
  FakeHome home;
  home.Write("", false);
  // truncate extends the empty file to one byte over kMaxFileBytes, so size alone decides the
  // outcome.
  ASSERT_EQ(truncate(home.Path().c_str(), static_cast<off_t>(kh::kMaxFileBytes + 1)), 0);
  World w;
  w.AddHost("h", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
  auto conn = w.Dial("h");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("读取 known_hosts 失败: 读取 " + home.Path() +
                                        " 失败: 文件超过 16 MiB 上限"),
            std::string::npos)
      << conn.error().Message();
  // A failed read of known_hosts stores no fingerprint.
  EXPECT_TRUE(w.fps.Snapshot().empty());
}

// --- nothing leaves before the host key is accepted ---------------------------------------------

// The authlog server's log from `from` on, once sshd has logged the end of every connection
// counted so far (each connection ends with one "Disconnected"/"Connection closed" line).
std::string AuthLogAfter(testing_sshd::Sshd& sshd, size_t from, int ends) {
  // Polls up to 600 times at 50 ms, about 30 seconds. It returns the log after offset `from` once
  // at least `ends` connection-end lines appear there, and otherwise returns text starting "timed
  // out", which callers look for.
  const std::string path = sshd.Dir() + "/sshd_authlog.log";
  for (int i = 0; i < 600; ++i) {
    std::string all = Slurp(path);
    // While the log has not grown past `from`, the tail is empty and nothing is counted.
    std::string tail = all.size() > from ? all.substr(from) : "";
    int seen = 0;
    for (size_t p = 0; (p = tail.find("\n", p)) != std::string::npos; ++p) {
      // Each line runs from just after the previous newline, or from the start of the tail, up to
      // the newline at p.
      const size_t start = tail.rfind('\n', p - 1);
      std::string line = tail.substr(start == std::string::npos ? 0 : start + 1,
                                     p - (start == std::string::npos ? 0 : start + 1));
      if (line.find("Disconnected from") != std::string::npos ||
          line.find("Connection closed by") != std::string::npos ||
          line.find("Connection reset by") != std::string::npos) {
        ++seen;
      }
    }
    if (seen >= ends) return tail;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "timed out waiting for sshd's log: " + Slurp(path).substr(from);
}

// known_hosts lists main's key under authlog's address, so every dial to authlog must fail on the
// host key. authlog's log must then show no authentication request or result at all.
TEST(KnownHostsTrust, NoAuthenticationBeforeTheHostKeyIsAccepted) {
  REQUIRE_SSHD();
  const int logged = sshd->Port("authlog");
  const int jump = sshd->Port("jump1");
  ASSERT_GT(logged, 0);
  const std::string log_path = sshd->Dir() + "/sshd_authlog.log";
  const std::string wrong = HostKey(*sshd, "main");  // not authlog's key
  const std::string logged_name = "[127.0.0.1]:" + std::to_string(logged);

  struct Case {
    const char* name;
    bool via_jump;  // authlog as the target behind jump1, else dialled directly
    const char* auth;
  };
  const Case cases[] = {
      {"target, public key", false, "private_key"},
      {"target, password", false, "password"},
      {"target behind a jump host", true, "password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHome home;
    // jump1's port has no entry in this file, so in the jump case the jump host is trusted on
    // first use and only the target fails.
    home.Write(logged_name + " " + wrong + "\n", false);
    World w;
    w.AddHost("j", jump, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
    w.AddHost("t", logged, sshd->User(), c.auth,
              {"the-password-never-sent", sshd->Key("ed25519"), ""}, c.via_jump ? "j" : "");
    // The log size is taken before the dial so that only this dial's lines are examined.
    const size_t from = Slurp(log_path).size();
    auto conn = w.Dial("t");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Code(), "host_key_mismatch") << conn.error().Message();
    const std::string log = AuthLogAfter(*sshd, from, 1);
    // Absence checks below mean nothing if the wait timed out, so that is checked first.
    EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
    EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  }

  // The jump host itself with a changed key: the chain stops there (the target's server is
  // never even reached), and the jump host saw no authentication either.
  {
    FakeHome home;
    home.Write(logged_name + " " + wrong + "\n", false);
    World w;
    // Here authlog is the jump host and main the target, so the chain must stop at the first hop.
    w.AddHost("j", logged, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
    w.AddHost("t", sshd->Port("main"), sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""},
              "j");
    const size_t from = Slurp(log_path).size();
    auto conn = w.Dial("t");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Code(), "host_key_mismatch") << conn.error().Message();
    // The target's key is never seen, so nothing is stored for it.
    EXPECT_EQ(w.fps.Snapshot().count("t"), 0u);
    const std::string log = AuthLogAfter(*sshd, from, 1);
    EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  }

  // The control: with the right key listed the same log shows the attempt.
  {
    FakeHome home;
    // authlog's real key is listed, so the same log must now show the userauth request; this
    // proves the absence checks above could have seen one.
    home.Write(logged_name + " " + HostKey(*sshd, "authlog") + "\n", false);
    World w;
    w.AddHost("t", logged, sshd->User(), "private_key", {"", sshd->Key("ed25519"), ""});
    const size_t from = Slurp(log_path).size();
    auto conn = w.Dial("t");
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->Close();
    const std::string log = AuthLogAfter(*sshd, from, 1);
    EXPECT_NE(log.find("userauth-request"), std::string::npos) << log;
  }
}

}  // namespace
