#pragma once
// What the agent endpoint needs from its neighbours, built from them: the assistant's risk
// rating, the activity table, and visible command execution in a session.
#include <memory>

#include "connection/session_manager.h"
#include "mcp/ports.h"

namespace app {

std::unique_ptr<mcp::RiskClassifier> NewMcpRiskClassifier();
std::unique_ptr<mcp::ActivityLog> NewMcpActivityLog();
std::unique_ptr<mcp::PtyExecutor> NewMcpPtyExecutor(connection::Manager& mgr);

}  // namespace app
