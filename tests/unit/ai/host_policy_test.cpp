#include "ai/host_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace ai {
namespace {

// Policies by host id; "broken" cannot be read.
class FakeHosts : public HostPolicyReader {
 public:
  core::Result<std::optional<std::string>> AiPolicy(const std::string& id) override {
    ++reads;
    if (id == "broken") return core::Fail("数据库不可用: disk I/O error");
    auto it = policies.find(id);
    if (it == policies.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::map<std::string, std::string> policies{{"h-cloud", "allow_cloud"},
                                              {"h-off", "disabled"},
                                              {"h-local", "local_only"},
                                              {"h-empty", ""},
                                              {"h-odd", "whatever"}};
  int reads = 0;
};

TEST(CheckHostPolicy, Table) {
  const ModelTarget ollama_here{"ollama", "http://127.0.0.1:11434"};
  const ModelTarget ollama_far{"ollama", "https://ollama.example.com"};
  const ModelTarget cloud{"openai", "https://api.openai.com"};
  const char* kLocalOnly = "该主机策略要求仅使用本地模型，当前默认配置为 ";
  struct Case {
    const char* host;
    ModelTarget target;
    std::string error;  // empty: allowed
  } cases[] = {
      {"", cloud, ""},
      {"local", cloud, ""},
      {"no-such-host", cloud, ""},
      {"h-cloud", cloud, ""},
      {"h-empty", cloud, ""},
      {"h-odd", cloud, ""},
      {"h-off", ollama_here, "该主机已在设置中禁用 AI 功能"},
      {"h-local", ollama_here, ""},
      {"h-local", cloud, std::string(kLocalOnly) + "openai"},
      {"h-local", ollama_far, std::string(kLocalOnly) + "ollama"},
      {"h-local", {"Ollama", "http://localhost:11434"}, std::string(kLocalOnly) + "Ollama"},
      {"broken", cloud, "读取主机 AI 策略失败: 数据库不可用: disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.target.provider + " " + c.target.base_url);
    FakeHosts hosts;
    auto s = CheckHostPolicy(hosts, c.host, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

TEST(IsLocalBaseUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:11434", true},
      {"http://LOCALHOST.:11434/", true},
      {"http://gpu.localhost", true},
      {"http://127.0.0.1:11434", true},
      {"http://127.8.9.1", true},
      {"http://10.1.2.3:11434/v1", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://172.32.0.1", false},
      {"http://172.15.0.1", false},
      {"http://192.168.1.20:8080", true},
      {"http://192.169.1.20", false},
      {"http://169.254.3.4", true},
      {"http://gpu-box.local:11434", true},
      {"http://[::1]:11434", true},
      {"http://[fe80::1%25eth0]:11434", true},
      {"http://[fd12::1]", true},
      {"http://[::ffff:192.168.0.1]", true},
      {"http://[2001:db8::1]", false},
      {"https://api.openai.com", false},
      {"http://8.8.8.8", false},
      {"http://user@127.0.0.1@evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://evil.com/127.0.0.1", false},
      {"http://2130706433", false},
      {"ftp://127.0.0.1", false},
      {"localhost:11434", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(IsLocalBaseUrl(url), want) << url;
}

}  // namespace
}  // namespace ai
