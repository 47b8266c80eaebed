#pragma once
// What the agent endpoint needs from modules beside it; the application implements these
// (the risk classifier of the assistant, the activity table, visible command execution).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time_text.h"

namespace mcp {

// Risk of one command line, from "safe" to "critical" (name holds the text).
enum class RiskLevel : int { kSafe = 0, kLow = 1, kHigh = 2, kCritical = 3 };
struct Risk {
  RiskLevel level = RiskLevel::kSafe;
  std::string name = "safe";
  std::string reason;
  std::string normalized;  // the command as the rating read it, when that differs
};

class RiskClassifier {
 public:
  virtual ~RiskClassifier() = default;
  virtual Risk Classify(const std::string& command) = 0;
  // Why a command may not be typed at all (it carries control characters the line editor
  // would act on after the rating), or empty.
  virtual std::string Refusal(const std::string& command) = 0;
};

// One row of the agents' activity log. Keys: id, tool, sessionId, hostName, command,
// line, normalized, riskLevel, status, output, durationMs, createdAt.
struct Activity {
  std::string id;
  std::string tool;
  std::string session_id;
  std::string host_name;
  std::string command;     // what the agent sent
  std::string line;        // the line that ran, when it differs (rebuilt from keys, joined)
  std::string normalized;  // the text as the rating read it, when it differs
  std::string risk_level;
  std::string status;  // "running", "ok", "error", "denied"
  std::string output;
  int64_t duration_ms = 0;
  core::SysTime created_at{};
};
void to_json(nlohmann::json& j, const Activity& v);

class ActivityLog {
 public:
  virtual ~ActivityLog() = default;
  virtual core::Status Add(const Activity& a) = 0;
  virtual core::Status Update(const std::string& id, const std::string& status,
                              const std::string& output, int64_t duration_ms) = 0;
  // Newest first; a limit outside 1..500 means 200.
  virtual core::Result<std::vector<Activity>> List(int64_t limit) = 0;
  virtual core::Status Clear() = 0;
};

// A command typed into the visible terminal and the output that followed it. error is set
// when it failed (the output captured so far is still given).
struct PtyOutcome {
  std::string output;
  bool user_input_needed = false;
  std::optional<core::Error> error;
};

class PtyExecutor {
 public:
  virtual ~PtyExecutor() = default;
  virtual PtyOutcome ExecuteInPty(const core::Context& ctx, const std::string& host_id,
                                  const std::string& session_id, const std::string& command) = 0;
};

}  // namespace mcp
