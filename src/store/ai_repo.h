#pragma once
// Store operations on the AI records (ai_record.h): model configurations, conversations and
// messages, and the AI request log. Error texts never carry a configuration's key.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/ai_record.h"

namespace store {

// All configurations, the default first, then by updated_at, newest first.
// Failure: "获取 AI 配置失败: …".
core::Result<std::vector<AiConfig>> ListAiConfigs();
// The configuration marked default; none or a failure: "未配置默认 AI 模型: …".
core::Result<AiConfig> GetDefaultAiConfig();
// None or a failure: "找不到指定的 AI 配置: …".
core::Result<AiConfig> GetAiConfigByID(const std::string& id);
// Fills an empty id with a new UUID and updated_at with now (both written back), then in one
// transaction clears every default mark when this one is the default and inserts the row or
// replaces every column but the id (api_key_enc included: the caller passes the envelope it
// wants kept). A failure leaves the table as it was. Answers the id.
core::Result<std::string> SaveAiConfig(AiConfig& config);
// Deletes one configuration; an unknown id is no error.
core::Status DeleteAiConfig(const std::string& id);

// A new conversation (new UUID, created_at = updated_at = now); answers its id. Conversation
// times are stored in UTC with milliseconds so that their text sorts as time does.
core::Result<std::string> CreateAiConversation(const std::string& host_id,
                                               const std::string& title);
// The conversations whose host_id is exactly host_id (empty: those without a host), most
// recently updated first.
core::Result<std::vector<AiConversation>> ListAiConversations(const std::string& host_id);
// Deletes every conversation no message refers to; answers how many.
core::Result<int64_t> PruneEmptyAiConversations();
// Deletes the conversation and its messages in one transaction.
core::Status DeleteAiConversation(const std::string& id);
// In one transaction: a message with a new UUID, meta "{}" when empty, created_at now; the
// conversation's updated_at set to now. A conversation id naming no conversation fails (the
// foreign key) and writes nothing.
core::Status AppendAiMessage(const std::string& conversation_id, const std::string& role,
                             const std::string& content, const std::string& meta);
// The conversation's messages, oldest first.
core::Result<std::vector<AiConvMessage>> ListAiMessages(const std::string& conversation_id);

// Gives the entry a new UUID and created_at = now (written back), inserts it and answers the
// id. A failed insert is logged (kind and cause only) and not reported: the log never stops
// the work it records.
std::string InsertAiCallLog(AiCallLog& entry);
// Marks a logged request as executed.
core::Status MarkAiCommandExecuted(const std::string& id);
// Newest first, at most limit rows; a limit of 0 or less means 100.
core::Result<std::vector<AiCallLog>> ListAiCallLogs(int64_t limit);

}  // namespace store
