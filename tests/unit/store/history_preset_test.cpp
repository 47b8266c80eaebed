// Command history and presets on a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/command_history.h"
#include "store/command_preset.h"
#include "store/migrate.h"
#include "unit/store/store_fixture.h"

class HistoryPreset : public testutil::StoreTest {};

// Adding 501 commands to s1 keeps the newest 500, so cmd 0 is gone and the list runs newest first,
// from cmd 500 down to cmd 1. The other session's entry is untouched and keeps its spaces.
TEST_F(HistoryPreset, HistoryKeepsThe500NewestPerSession) {
  for (int i = 0; i < 501; ++i) {
    store::CommandHistoryItem item;
    item.session_id = "s1";
    item.host_id = "h1";
    item.command = "cmd " + std::to_string(i);
    ASSERT_TRUE(store::AddCommandHistory(item).has_value());
  }
  store::CommandHistoryItem other;
  other.session_id = "s2";
  other.command = "  spaced  ";
  ASSERT_TRUE(store::AddCommandHistory(other).has_value());

  auto list = store::ListCommandHistory("s1");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().command, "cmd 500");
  EXPECT_EQ(list->back().command, "cmd 1");
  EXPECT_EQ(list->front().id.size(), 36u);
  EXPECT_TRUE(list->front().success);

  // The JSON timestamp is RFC 3339. The stored column instead uses the program-clock form, whose
  // date, time, offset and zone are separated by three spaces.
  nlohmann::json j = list->front();
  EXPECT_EQ(j["sessionId"], "s1");
  EXPECT_EQ(j["hostId"], "h1");
  EXPECT_TRUE(j["timestamp"].is_string());
  EXPECT_TRUE(core::ParseRfc3339(j["timestamp"].get<std::string>()).has_value());
  // Stored in the program-clock form.
  auto stored = testutil::Column("SELECT created_at FROM command_history LIMIT 1")[0];
  EXPECT_TRUE(core::ParseStoredTime(stored).has_value()) << stored;
  EXPECT_EQ(std::count(stored.begin(), stored.end(), ' '), 3) << stored;

  // Clearing one session leaves the other sessions' history.
  ASSERT_TRUE(store::ClearCommandHistory("s1").has_value());
  EXPECT_TRUE(store::ListCommandHistory("s1")->empty());
  auto s2 = store::ListCommandHistory("s2");
  ASSERT_EQ(s2->size(), 1u);
  EXPECT_EQ(s2->front().command, "  spaced  ");
}

// A fresh database lists the 34 built-in presets in BuiltinPresets order. User presets follow
// them, sorted by name, with sort_order 0 and builtin false.
TEST_F(HistoryPreset, PresetsOrderAddAndDelete) {
  auto list = store::ListCommandPresets();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 34u);
  for (size_t i = 0; i < 34; ++i) {
    EXPECT_EQ((*list)[i].id, store::BuiltinPresets()[i].id);
    EXPECT_TRUE((*list)[i].builtin);
  }
  ASSERT_TRUE(store::AddCommandPreset("zeta", "echo z", "").has_value());
  ASSERT_TRUE(store::AddCommandPreset("alpha", "echo a", "mine").has_value());
  list = store::ListCommandPresets();
  ASSERT_EQ(list->size(), 36u);
  EXPECT_EQ((*list)[34].name, "alpha");
  EXPECT_EQ((*list)[35].name, "zeta");
  EXPECT_FALSE((*list)[34].builtin);
  EXPECT_EQ((*list)[34].sort_order, 0);
  nlohmann::json j = (*list)[34];
  EXPECT_EQ(j, (nlohmann::json{{"id", (*list)[34].id}, {"name", "alpha"}, {"command", "echo a"},
                               {"category", "mine"}, {"builtin", false}, {"sortOrder", 0}}));

  // A built-in preset and an unknown id delete nothing and are no error.
  EXPECT_TRUE(store::DeleteCommandPreset("builtin-k8s-01").has_value());
  EXPECT_TRUE(store::DeleteCommandPreset("no-such-id").has_value());
  // The count staying at 36 shows that neither call removed a row.
  EXPECT_EQ(store::ListCommandPresets()->size(), 36u);
  // Deleting alpha by id leaves zeta as the last entry.
  EXPECT_TRUE(store::DeleteCommandPreset((*list)[34].id).has_value());
  list = store::ListCommandPresets();
  ASSERT_EQ(list->size(), 35u);
  EXPECT_EQ(list->back().name, "zeta");
}
