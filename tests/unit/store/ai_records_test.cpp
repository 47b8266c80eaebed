// AI and MCP records on a real database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_bounded.h"
#include "store/ai_repo.h"
#include "store/mcp_activity.h"
#include "unit/store/store_fixture.h"

namespace {

// Builds on testutil::StoreTest, which supplies db_path_ and the database that testutil::Column
// and RawExec work on directly.
class AiRecords : public testutil::StoreTest {
 protected:
  // Each config's api_key_enc embeds the model and the marker ENVELOPE, so the tests can search
  // JSON and error texts for that marker to prove the envelope never leaks.
  store::AiConfig Config(const std::string& model, bool is_default) {
    store::AiConfig c;
    c.provider = "openai";
    c.base_url = "https://api.example.com";
    c.api_key_enc = "v1:ENVELOPE-" + model;
    c.model = model;
    c.temperature = 0.5;
    c.max_tokens = 1024;
    c.is_default = is_default;
    c.sanitize = true;
    return c;
  }
  // Sorted by model, so the comparison does not depend on insertion order; the tests expect
  // exactly one row here.
  std::vector<std::string> Defaults() {
    return testutil::Column("SELECT model FROM ai_configs WHERE is_default = 1 ORDER BY model");
  }
};

// Saving c as a default after a leaves only c as the default, so saving a default clears the
// previous one.
TEST_F(AiRecords, ConfigsKeepOneDefaultFirstAndNeverShowTheKey) {
  auto a = Config("a", true);
  auto b = Config("b", false);
  auto c = Config("c", true);
  ASSERT_TRUE(store::SaveAiConfig(a).has_value());
  ASSERT_TRUE(store::SaveAiConfig(b).has_value());
  ASSERT_TRUE(store::SaveAiConfig(c).has_value());
  EXPECT_EQ(Defaults(), std::vector<std::string>{"c"});

  auto list = store::ListAiConfigs();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].model, "c");  // the default first, then newest first
  EXPECT_EQ((*list)[1].model, "b");
  EXPECT_EQ((*list)[2].model, "a");
  EXPECT_EQ((*list)[0].api_key_enc, "v1:ENVELOPE-c");

  auto def = store::GetDefaultAiConfig();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->id, c.id);
  // SaveAiConfig writes the new id back into c, since c.id is read after the save; 36 characters
  // is the length of a textual UUID.
  EXPECT_EQ(c.id.size(), 36u);

  // Updating by id replaces every column, the stored envelope included.
  b.model = "b2";
  b.api_key_enc = "";
  b.sanitize = false;
  // Saving a config that already has an id returns that same id instead of adding a row.
  ASSERT_EQ(store::SaveAiConfig(b).value(), b.id);
  auto got = store::GetAiConfigByID(b.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->model, "b2");
  EXPECT_EQ(got->api_key_enc, "");
  EXPECT_FALSE(got->sanitize);
  EXPECT_EQ(got->max_tokens, 1024);
  EXPECT_DOUBLE_EQ(got->temperature, 0.5);

  // No JSON form carries the key or its envelope.
  nlohmann::json j = *def;
  std::string text = core::DumpJson(j);
  EXPECT_EQ(text.find("ENVELOPE"), std::string::npos) << text;
  EXPECT_FALSE(j.contains("apiKey"));
  EXPECT_EQ(j["baseUrl"], "https://api.example.com");
  EXPECT_EQ(j["isDefault"], true);
  EXPECT_EQ(j["maxTokens"], 1024);
  store::AiConfig back = j.get<store::AiConfig>();
  EXPECT_EQ(back.id, def->id);
  EXPECT_EQ(back.api_key_enc, "");

  auto missing = store::GetAiConfigByID("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "找不到指定的 AI 配置: sql: no rows in result set");
  // Deleting the only default does not promote a and b, so no default remains and
  // GetDefaultAiConfig fails.
  ASSERT_TRUE(store::DeleteAiConfig(c.id).has_value());
  auto none = store::GetDefaultAiConfig();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Message().starts_with("未配置默认 AI 模型: ")) << none.error().Message();
}

// A failed write of a new default keeps the old default: clearing and inserting commit together.
TEST_F(AiRecords, FailedSaveOfANewDefaultKeepsTheOldOne) {
  auto a = Config("a", true);
  ASSERT_TRUE(store::SaveAiConfig(a).has_value());
  // The trigger fires on the insert, which comes after the step that clears the old default. The
  // check that a is still the default therefore shows that the clearing step was rolled back.
  testutil::RawExec(db_path_,
                    "CREATE TRIGGER refuse BEFORE INSERT ON ai_configs WHEN NEW.model = 'boom' "
                    "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  auto boom = Config("boom", true);
  auto r = store::SaveAiConfig(boom);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("refused by trigger"), std::string::npos);
  // Even the error text must not contain the envelope.
  EXPECT_EQ(r.error().Message().find("ENVELOPE"), std::string::npos);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"a"});
  EXPECT_EQ(testutil::Column("SELECT count(*) FROM ai_configs")[0], "1");
}

TEST_F(AiRecords, ConversationsMessagesAndPruning) {
  auto c1 = store::CreateAiConversation("h1", "first");
  auto c2 = store::CreateAiConversation("h1", "second");
  auto loose = store::CreateAiConversation("", "no host");
  ASSERT_TRUE(c1 && c2 && loose);
  // Backdating every conversation leaves the append below as the only recent stamp, so it alone
  // decides the order by updated_at.
  testutil::RawExec(db_path_, "UPDATE ai_conversations SET updated_at = '2020-01-01 00:00:00.000'");

  ASSERT_TRUE(store::AppendAiMessage(*c1, "user", "df -h?", "").has_value());
  ASSERT_TRUE(store::AppendAiMessage(*c1, "assistant", "答案", R"({"steps":[1]})").has_value());
  auto msgs = store::ListAiMessages(*c1);
  ASSERT_TRUE(msgs.has_value());
  ASSERT_EQ(msgs->size(), 2u);
  // An empty meta argument is stored as an empty JSON object.
  EXPECT_EQ((*msgs)[0].meta, "{}");
  EXPECT_EQ((*msgs)[1].meta, R"({"steps":[1]})");
  EXPECT_EQ((*msgs)[1].content, "答案");
  nlohmann::json mj = (*msgs)[1];
  EXPECT_EQ(mj["conversationId"], *c1);
  EXPECT_EQ(mj["role"], "assistant");

  // Appending stamps the conversation with the database's UTC time, and it sorts first.
  auto stamp = testutil::Column("SELECT updated_at FROM ai_conversations WHERE id = ?", {*c1})[0];
  // 23 characters fits date, time and milliseconds with no zone, the same layout RawExec wrote
  // above.
  EXPECT_EQ(stamp.size(), 23u) << stamp;
  auto parsed = core::ParseStoredTime(stamp);  // read as UTC: within the hour of now
  ASSERT_TRUE(parsed.has_value()) << stamp;
  EXPECT_LT(std::chrono::abs(core::Now() - *parsed), std::chrono::hours(1)) << stamp;
  auto listed = store::ListAiConversations("h1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, *c1);
  // An empty host id lists only the conversation that was created without a host.
  EXPECT_EQ(store::ListAiConversations("")->size(), 1u);

  // A message for a conversation that does not exist writes nothing.
  EXPECT_FALSE(store::AppendAiMessage("nope", "user", "x", "").has_value());
  EXPECT_EQ(testutil::Column("SELECT count(*) FROM ai_messages")[0], "2");

  // c2 and the host-less conversation have no messages, so those two are pruned and only c1
  // remains.
  auto pruned = store::PruneEmptyAiConversations();
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(testutil::Column("SELECT id FROM ai_conversations"), std::vector<std::string>{*c1});

  // Deleting a conversation also removes its messages.
  ASSERT_TRUE(store::DeleteAiConversation(*c1).has_value());
  EXPECT_EQ(testutil::Column("SELECT count(*) FROM ai_messages")[0], "0");
  EXPECT_EQ(testutil::Column("SELECT count(*) FROM ai_conversations")[0], "0");
}

// Inserts 105 logs. The preset id is ignored and a fresh 36-character id is returned. A limit of
// zero or below falls back to 100 rows, and a limit above the row count returns all 105.
TEST_F(AiRecords, CallLogIdsLimitsAndExecutedMark) {
  std::string first;
  for (int i = 0; i < 105; ++i) {
    store::AiCallLog e;
    e.id = "ignored";
    e.kind = "agent_exec";
    e.result_command = "cmd " + std::to_string(i);
    e.risk_level = "high";
    std::string id = store::InsertAiCallLog(e);
    EXPECT_EQ(id.size(), 36u);
    if (i == 0) first = id;
  }
  ASSERT_TRUE(store::MarkAiCommandExecuted(first).has_value());
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 100}, {-5, 100}, {3, 3}, {1000, 105}};
  for (const auto& c : cases) {
    auto list = store::ListAiCallLogs(c.limit);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.rows) << c.limit;
  }
  // Newest first: cmd 104 is at the front, and the first log, the only one marked executed, is at
  // the back.
  auto all = store::ListAiCallLogs(1000).value();
  EXPECT_EQ(all.front().result_command, "cmd 104");
  EXPECT_EQ(all.back().id, first);
  EXPECT_TRUE(all.back().executed);
  EXPECT_FALSE(all.front().executed);
  nlohmann::json j = all.back();
  EXPECT_EQ(j["kind"], "agent_exec");
  EXPECT_EQ(j["executed"], true);
}

// Stored output is capped at 8000 bytes. Longer text is cut back to a UTF-8 boundary and the
// marker is appended. In the split case, a cut at 8000 would keep one byte of the three-byte
// character, so the cut falls at 7999.
TEST_F(AiRecords, McpOutputIsCutOnACharacterBoundary) {
  const std::string mark = "\n...(已截断)";
  std::string exact(8000, 'a');
  std::string over = exact + "b";
  // 7999 ASCII bytes then a three-byte character straddling the limit.
  std::string split = std::string(7999, 'a') + "界";
  struct Case {
    std::string in;
    std::string stored;
  } cases[] = {
      {exact, exact},
      {over, exact + mark},
      {split, std::string(7999, 'a') + mark},
      {"", ""},
  };
  for (const auto& c : cases) {
    store::McpActivity a;
    a.tool = "run_command";
    a.output = c.in;
    ASSERT_TRUE(store::AddMcpActivity(a).has_value());
    auto stored = testutil::Column("SELECT output FROM mcp_activity WHERE id = ?", {a.id});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], c.stored) << c.in.size();
    // Every stored value must already be valid UTF-8.
    EXPECT_EQ(core::Utf8Sanitize(stored[0]), stored[0]);
  }
  store::McpActivity a;
  a.tool = "send_keys";
  a.status = "running";
  ASSERT_TRUE(store::AddMcpActivity(a).has_value());
  // Updates apply the same cap: 8001 bytes come back as 8000 bytes followed by the marker.
  ASSERT_TRUE(store::UpdateMcpActivity(a.id, "success", over, 42).has_value());
  auto list = store::ListMcpActivity(1).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, a.id);
  EXPECT_EQ(list[0].status, "success");
  EXPECT_EQ(list[0].output, exact + mark);
  EXPECT_EQ(list[0].duration_ms, 42);
  nlohmann::json j = list[0];
  EXPECT_EQ(j["durationMs"], 42);
  EXPECT_EQ(j["tool"], "send_keys");
}

// With 510 rows, limits of zero, below zero or above 500 fall back to 200, while 500 and 1 are
// returned as asked.
TEST_F(AiRecords, McpListLimits) {
  for (int i = 0; i < 510; ++i) {
    store::McpActivity a;
    a.tool = "list_terminals";
    ASSERT_TRUE(store::AddMcpActivity(a).has_value());
  }
  struct Case {
    int64_t limit;
    size_t rows;
  } cases[] = {{0, 200}, {501, 200}, {-1, 200}, {500, 500}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(store::ListMcpActivity(c.limit)->size(), c.rows) << c.limit;
  // Clearing removes every row.
  ASSERT_TRUE(store::ClearMcpActivity().has_value());
  EXPECT_TRUE(store::ListMcpActivity(10)->empty());
}

}  // namespace
