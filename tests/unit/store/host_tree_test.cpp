// The host tree on a real database: moves of groups and hosts, deletions with everything
// that hangs off them, and that a failing step leaves the tree as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/credential_repo.h"
#include "store/database.h"
#include "store/group_repo.h"
#include "store/host_repo.h"
#include "unit/store/store_fixture.h"

using testutil::Column;

namespace {

// Exec accepts several statements in one string, as the two triggers below show. A failure is
// reported with the database message; because the ASSERT sits in a helper, it returns only from
// this function.
void Exec(const std::string& sql) {
  auto s = (*store::Handle())->Exec(sql);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
}

// "id:parent:sort" of every group, by id.
std::vector<std::string> Groups() {
  // A top-level group has an empty parent_id, so its row reads like "A::10" with an empty middle
  // part.
  return Column("SELECT id || ':' || parent_id || ':' || sort_order FROM groups ORDER BY id");
}
// "id:group:sort" of every host, by id.
std::vector<std::string> Hosts() {
  return Column("SELECT id || ':' || group_id || ':' || sort_order FROM hosts ORDER BY id");
}

// The Group is built positionally as id, name, parent, sort order and a value-initialized last
// member.
void AddGroup(const std::string& id, const std::string& parent, int64_t sort) {
  store::Group g{id, "group " + id, parent, sort, {}};
  ASSERT_TRUE(store::AddGroup(g).has_value());
}

void AddHost(const std::string& id, const std::string& group, int64_t sort) {
  store::Host h;
  h.id = id;
  h.name = "host " + id;
  h.type = store::kHostTypeSSH;
  h.address = "10.0.0.1";
  h.group_id = group;
  ASSERT_TRUE(store::AddHost(h).has_value());
  // The sort order is set by a direct UPDATE after AddHost, so the fixture controls positions
  // exactly, for example t1 at 0 and t2 at 10.
  ASSERT_TRUE((*store::Handle())->Run("UPDATE hosts SET sort_order = ? WHERE id = ?", {sort, id}));
}

struct MoveCase {
  const char* label;
  const char* id;
  const char* parent;  // target parent (groups) or target group (hosts)
  const char* target;  // target group (groups) or target host (hosts)
  const char* mode;
  // The rows are compared in the id:parent:sort form from Groups() or Hosts(), sorted by id.
  std::vector<std::string> want;  // the whole table afterwards; empty: unchanged
  const char* error;              // expected error text, or null
};

class HostTree : public testutil::StoreTest {};

// Top level A(10) B(20) C(30); A holds A1(10) A2(20); A1 holds A1a(10), which is empty.
TEST_F(HostTree, MoveGroupCases) {
  // Worked cases: "after a sibling" puts A at B's 20 plus 10 = 30, pushes C from 30 to 40 and
  // leaves A's old 10 empty. "Out of a parent" puts A1 last at the root as 30 + 10 = 40, and A2
  // closes the gap from 20 down to 10. A move that starts at the root, such as A to the root,
  // closes no gap.
  const std::vector<MoveCase> cases = {
      {"third before first: no hole closed", "C", "", "A", "before",
       {"A::20", "A1:A:10", "A1a:A1:10", "A2:A:20", "B::30", "C::10"}, nullptr},
      {"after a sibling", "A", "", "B", "after",
       {"A::30", "A1:A:10", "A1a:A1:10", "A2:A:20", "B::20", "C::40"}, nullptr},
      {"out of a parent to the root closes the hole", "A1", "", "", "root",
       {"A::10", "A1::40", "A1a:A1:10", "A2:A:10", "B::20", "C::30"}, nullptr},
      {"empty mode is root", "A2", "", "", "",
       {"A::10", "A1:A:10", "A1a:A1:10", "A2::40", "B::20", "C::30"}, nullptr},
      {"already at the root goes last, no hole closed", "A", "", "", "root",
       {"A::40", "A1:A:10", "A1a:A1:10", "A2:A:20", "B::20", "C::30"}, nullptr},
      {"inside a group goes last there", "B", "A", "", "inside",
       {"A::10", "A1:A:10", "A1a:A1:10", "A2:A:20", "B:A:30", "C::20"}, nullptr},
      {"inside an empty group gets 10", "C", "A1a", "", "inside",
       {"A::10", "A1:A:10", "A1a:A1:10", "A2:A:20", "B::20", "C:A1a:10"}, nullptr},
      {"beside a group of another parent", "A2", "", "B", "after",
       {"A::10", "A1:A:10", "A1a:A1:10", "A2::30", "B::20", "C::40"}, nullptr},
      {"inside its own grandchild", "A", "A1a", "", "inside", {}, "不能把分组移入它自己的子分组"},
      {"inside itself", "A1", "A1", "", "inside", {}, "不能把分组移入它自己的子分组"},
      {"before itself", "A", "", "A", "before", {}, "不能把分组移到它自己的子分组前后"},
      {"after its own child", "A", "", "A1", "after", {}, "不能把分组移到它自己的子分组前后"},
      {"before without a target", "A", "", "", "before", {}, "before/after 需要指定目标分组"},
      {"unknown mode", "A", "", "", "sideways", {}, "未知的 dropMode: sideways"},
      {"unknown moving group", "nope", "", "", "root", {},
       "找不到被移动的分组: sql: no rows in result set"},
      {"unknown target group", "A", "", "nope", "after", {},
       "找不到目标分组: sql: no rows in result set"},
      {"inside a group that does not exist", "B", "nope", "", "inside", {},
       "目标分组不存在或已删除 (group_id=\"nope\")"},
  };
  // The groups are rebuilt for every case so no case sees an earlier case's move.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Exec("DELETE FROM groups");
    AddGroup("A", "", 10);
    AddGroup("B", "", 20);
    AddGroup("C", "", 30);
    AddGroup("A1", "A", 10);
    AddGroup("A2", "A", 20);
    AddGroup("A1a", "A1", 10);
    auto before = Groups();
    // The arguments are the moving group, the target parent, the target group and the drop mode,
    // in that order.
    auto st = store::MoveGroup(c.id, c.parent, c.target, c.mode);
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
      // A refused move must leave every row exactly as it was before the call.
      EXPECT_EQ(Groups(), before);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(Groups(), c.want);
    }
  }
}

// Top level t1(0) t2(10); G1 holds h1(0) h2(10) h3(20); G2 is empty.
TEST_F(HostTree, MoveHostCases) {
  // Hosts use steps of 10 from 0, and the first slot in an empty group is 0 instead of 10. "Out of
  // a group" puts h1 last at the top level as 10 + 10 = 20, while h2 and h3 each drop by 10.
  // "After a host of another group" gives t1 h2's 10 plus 10 = 20, pushes h3 from 20 to 30, and
  // lowers t2 to 0 at the top level.
  const std::vector<MoveCase> cases = {
      {"out of a group lowers the followers", "h1", "", "", "root",
       {"h1::20", "h2:G1:0", "h3:G1:10", "t1::0", "t2::10"}, nullptr},
      {"into an empty group gets 0", "t1", "G2", "", "inside",
       {"h1:G1:0", "h2:G1:10", "h3:G1:20", "t1:G2:0", "t2::0"}, nullptr},
      {"inside a group goes last there", "t2", "G1", "", "inside",
       {"h1:G1:0", "h2:G1:10", "h3:G1:20", "t1::0", "t2:G1:30"}, nullptr},
      {"before a host of the same group", "h3", "", "h1", "before",
       {"h1:G1:10", "h2:G1:20", "h3:G1:0", "t1::0", "t2::10"}, nullptr},
      {"after a host of another group", "t1", "", "h2", "after",
       {"h1:G1:0", "h2:G1:10", "h3:G1:30", "t1:G1:20", "t2::0"}, nullptr},
      {"empty mode is root", "t1", "", "", "",
       {"h1:G1:0", "h2:G1:10", "h3:G1:20", "t1::20", "t2::10"}, nullptr},
      {"inside the top level", "h2", "", "", "inside",
       {"h1:G1:0", "h2::20", "h3:G1:10", "t1::0", "t2::10"}, nullptr},
      {"beside itself", "h1", "", "h1", "after", {}, "不能把主机移到它自己前后"},
      {"before without a target", "h1", "", "", "before", {}, "before/after 需要指定目标主机"},
      {"unknown mode", "h1", "", "", "up", {}, "未知的 dropMode: up"},
      {"unknown moving host", "nope", "", "", "root", {},
       "找不到被移动的主机: sql: no rows in result set"},
      {"unknown target host", "h1", "", "nope", "before", {},
       "找不到目标主机: sql: no rows in result set"},
      {"inside a group that does not exist", "t1", "nope", "", "inside", {},
       "目标分组不存在或已删除 (group_id=\"nope\")"},
  };
  // The groups are created once, and only the hosts are reset per case, because hosts must point
  // to existing groups.
  AddGroup("G1", "", 10);
  AddGroup("G2", "", 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Exec("DELETE FROM hosts");
    AddHost("t1", "", 0);
    AddHost("t2", "", 10);
    AddHost("h1", "G1", 0);
    AddHost("h2", "G1", 10);
    AddHost("h3", "G1", 20);
    // Backdating updated_at lets the check below prove that a successful move touches the moved
    // host's timestamp.
    Exec("UPDATE hosts SET updated_at = '2000-01-01 00:00:00'");
    auto before = Hosts();
    auto st = store::MoveHost(c.id, c.parent, c.target, c.mode);
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(Hosts(), before);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(Hosts(), c.want);
      // Only the moved host's updated_at is checked; the shifted siblings are not asserted either
      // way.
      EXPECT_NE(Column("SELECT updated_at FROM hosts WHERE id = ?", {c.id})[0],
                "2000-01-01 00:00:00");
    }
  }
}

// A step failing late in a move or a deletion rolls back the steps before it.
TEST_F(HostTree, FailedLastStepChangesNothing) {
  // The tree is G1 with its subgroup G1a, t1 at the top level, h1 and h2 in G1, and s1 in G1a.
  AddGroup("G1", "", 10);
  AddGroup("G1a", "G1", 10);
  AddHost("t1", "", 0);
  AddHost("h1", "G1", 0);
  AddHost("h2", "G1", 10);
  AddHost("s1", "G1a", 0);
  // The triggers fail only the final statement of each operation: t1's change of group and the
  // delete of G1's own row.
  Exec("CREATE TRIGGER no_regroup BEFORE UPDATE OF group_id ON hosts WHEN NEW.id = 't1' "
       "BEGIN SELECT RAISE(ABORT, 'regroup refused'); END;"
       "CREATE TRIGGER keep_g1 BEFORE DELETE ON groups WHEN OLD.id = 'G1' "
       "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
  auto groups = Groups();
  auto hosts = Hosts();

  // The siblings were shifted before the host's own update failed.
  auto moved = store::MoveHost("t1", "", "h1", "before");
  ASSERT_FALSE(moved.has_value());
  EXPECT_NE(moved.error().Message().find("regroup refused"), std::string::npos);
  // The subgroup and every host were detached before the group's own row failed.
  auto deleted = store::DeleteGroup("G1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().Message().find("delete refused"), std::string::npos);

  // Both snapshots match, so the shifted sort orders in G1 and the detached hosts and subgroup
  // were undone together with the failed statement.
  EXPECT_EQ(Groups(), groups);
  EXPECT_EQ(Hosts(), hosts);
}

// The layout is A > A1 > A1a and B > B1. Hosts sit at uneven sort orders so the checks can show
// the orders survive.
TEST_F(HostTree, DeleteGroupTakesItsSubtreeAndFreesTheHosts) {
  AddGroup("A", "", 10);
  AddGroup("A1", "A", 10);
  AddGroup("A1a", "A1", 10);
  AddGroup("B", "", 20);
  AddGroup("B1", "B", 10);
  AddHost("a", "A", 5);
  AddHost("a1", "A1", 7);
  AddHost("a1a", "A1a", 9);
  AddHost("b1", "B1", 3);

  // Deleting A removes A1 and A1a too. Their hosts move to the top level with sort orders 5, 7 and
  // 9 unchanged, and B's subtree is untouched.
  ASSERT_TRUE(store::DeleteGroup("A").has_value());
  EXPECT_EQ(Groups(), (std::vector<std::string>{"B::20", "B1:B:10"}));
  EXPECT_EQ(Hosts(), (std::vector<std::string>{"a::5", "a1::7", "a1a::9", "b1:B1:3"}));

  // A stale id is no error and changes nothing.
  ASSERT_TRUE(store::DeleteGroup("A").has_value());
  EXPECT_EQ(Groups().size(), 2u);

  // Even a corrupt tree with a cycle ends.
  Exec("UPDATE groups SET parent_id = 'B1' WHERE id = 'B'");
  ASSERT_TRUE(store::DeleteGroup("B").has_value());
  EXPECT_TRUE(Groups().empty());
  // b1 sorts last by id; it is now at the top level and keeps its sort order 3.
  EXPECT_EQ(Hosts().back(), "b1::3");
}

// Each host gets one credential, one fingerprint and two history rows, so the checks can tell
// whose rows remain.
TEST_F(HostTree, DeleteHostTakesSecretsKeyAndHistoryOnly) {
  AddHost("gone", "", 0);
  AddHost("kept", "", 10);
  for (const char* id : {"gone", "kept"}) {
    ASSERT_TRUE(store::SaveCredential(id, "pw-env", "key-env", "").has_value());
    ASSERT_TRUE(store::SaveKnownHostFingerprint(id, "SHA256:x=").has_value());
    ASSERT_TRUE(store::AddConnHistory(id, "success", "", 0).has_value());
    ASSERT_TRUE(store::AddConnHistory(id, "failed", "boom", 0).has_value());
  }
  Exec("INSERT INTO command_history (id, session_id, host_id, command) "
       "VALUES ('c1', 's', 'gone', 'ls')");

  ASSERT_TRUE(store::DeleteHost("gone").has_value());
  // DISTINCT folds kept's two conn_history rows into a single value.
  for (const char* table : {"credentials", "known_hosts", "conn_history"}) {
    EXPECT_EQ(Column(std::string("SELECT DISTINCT host_id FROM ") + table),
              std::vector<std::string>{"kept"})
        << table;
  }
  EXPECT_EQ(Column("SELECT id FROM hosts"), std::vector<std::string>{"kept"});
  // DeleteHost leaves command_history rows in place, even those of the deleted host.
  EXPECT_EQ(Column("SELECT host_id FROM command_history"), std::vector<std::string>{"gone"});
  // Deleting an id that never existed still succeeds.
  EXPECT_TRUE(store::DeleteHost("never-was").has_value());
}

TEST_F(HostTree, GroupsListInOrderAndUpdate) {
  // An empty id makes AddGroup generate one and write it back into the struct.
  store::Group b{"", "beta", "", 0, {}};
  store::Group a{"", "alpha", "", 0, {}};
  store::Group first{"", "zeta", "", -5, {}};
  for (auto* g : {&b, &a, &first}) ASSERT_TRUE(store::AddGroup(*g).has_value());
  EXPECT_EQ(b.id.size(), 36u);
  auto list = store::ListGroups();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  // zeta at sort order -5 comes first, and alpha comes before beta even though beta was added
  // first.
  EXPECT_EQ((*list)[0].name, "zeta");
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[2].name, "beta");
  // created_at is filled in on insert, so its epoch count is positive.
  EXPECT_GT((*list)[1].created_at.time_since_epoch().count(), 0);

  b.name = "beta 2";
  b.parent_id = a.id;
  b.sort_order = 7;  // not used: an edit never places a group, a new parent takes it last
  ASSERT_TRUE(store::UpdateGroup(b).has_value());
  // Under a parent with no children, "last" means 10.
  EXPECT_EQ(Column("SELECT name || ':' || parent_id || ':' || sort_order FROM groups WHERE id = ?",
                   {b.id})[0],
            "beta 2:" + a.id + ":10");
  store::Group ghost{"ghost", "x", "", 0, {}};
  // Updating an id that has no row reports success.
  EXPECT_TRUE(store::UpdateGroup(ghost).has_value());
}

}  // namespace
