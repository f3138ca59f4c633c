// Name tables: index ranges and their exhaustion, exact indexes, lookups
// and walks by index and by name, route-class listeners, and indexes held
// until every client has seen the delete.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/re_roles.h"
#include "ifstate_fixture.h"
#include "kmem_hooks.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rts_rtclass.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ntbl.h"
#include "sys/errno.h"

using namespace ifst;

namespace {

// Runs name-table requests through ntbl_request and checks the answers and the records they leave
// on the ifstate chain. Small wrappers turn its in-and-out parameters into plain values, so a test
// reads as add, del and get calls. An entry's record is shared with the clients a test opens: a
// client that has not read it keeps it, and with it the index. Teardown therefore empties the
// tables first, then lets the clients read the deletes, and only then takes the engine down.
class ifstate_ntbl : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    rts_ntbl_ifstate_init(nullptr);
    ntbl_reset();
    // Copied before the roles are set and before a test flips the replica flag, so that TearDown
    // can put back the state from before the test.
    saved_caps = *qrv_cap_p;
    set_re_roles(1, 0);
  }
  void TearDown() override {
    // Passing nullptr asks for a table's first entry, so each round removes the head until the
    // table is empty.
    for (uint8_t t = 1; t <= NTBL_MAX_TABLES; t++)
      while (ntbl_entry *e = ntbl_find(t, nullptr)) {
        uint16_t idx = key_index(e);
        // A failed delete would leave the same head in place; the fatal assertion leaves TearDown
        // instead of looping on it forever.
        ASSERT_EQ(del(t, idx), 0);
      }
    for (auto &c : clients) drain(c.get());
    *qrv_cap_p = saved_caps;
    Engine::TearDown();
    ntbl_reset();
  }
  // Swaps the two bytes of the stored index. A stored 0x0104 becomes 0x10400 | 0x01 = 0x10401, and
  // the cast drops the top bit to give 0x0401, which is 1025.
  static uint16_t key_index(ntbl_entry *e) { return static_cast<uint16_t>(e->ne_index << 8 | e->ne_index >> 8); }
  // Adds name to table with index (0: any); the errno, the index in *got.
  int add(uint8_t table, const std::string &name, uint16_t index = 0, uint16_t *got = nullptr,
          const std::string &data = "") {
    uint32_t len = static_cast<uint32_t>(name.size());
    const char *n = name.c_str();
    uint16_t dlen = static_cast<uint16_t>(data.size());
    const uint8_t *d = reinterpret_cast<const uint8_t *>(data.data());
    int e = ntbl_request(RTM_OP_ADD, table, &index, &len, &n, &dlen, data.empty() ? nullptr : &d);
    // Written on failure too, so *got means something only when the returned errno is 0.
    if (got != nullptr) *got = index;
    return e;
  }
  // With no name and a zero length, the index alone picks the entry.
  int del(uint8_t table, uint16_t index) {
    uint32_t len = 0;
    const char *n = nullptr;
    return ntbl_request(RTM_OP_DELETE, table, &index, &len, &n, nullptr, nullptr);
  }
  struct found {
    int error;
    uint16_t index;
    std::string name, data;
  };
  // An empty name is passed as a null pointer, so the lookup goes by index. On an error the result
  // keeps its zeroed index and empty strings, and a comparison with an expected name fails
  // cleanly.
  found get(int op, uint8_t table, uint16_t index, const std::string &name = "") {
    uint32_t len = static_cast<uint32_t>(name.size());
    const char *n = name.empty() ? nullptr : name.c_str();
    uint16_t dlen = 0;
    const uint8_t *d = nullptr;
    found f{};
    f.error = ntbl_request(op, table, &index, &len, &n, &dlen, &d);
    if (f.error == 0) {
      f.index = index;
      f.name.assign(n, len);
      f.data.assign(reinterpret_cast<const char *>(d), dlen);
    }
    return f;
  }
  // Each record is disposed of for this client before the next is asked for, until none is left;
  // this is what releases a deleted entry's index.
  void drain(client *c) {
    while (rts_ifstate *r = rts_ifstate_get_next(c->cl)) rts_ifstate_dispose(r, c->cl);
  }
  struct qrv_kernel_caps saved_caps{};
};

TEST_F(ifstate_ntbl, RangesAndExhaustion) {
  uint16_t got = 0;
  EXPECT_EQ(add(3, "c1", 0, &got), 0);
  EXPECT_EQ(got, 1) << "table 3 starts at 1";
  // c1 already holds index 1, so c2 to c15 fill the rest of the table's 15 indexes and c16 finds
  // no room.
  for (int i = 2; i <= 15; i++) ASSERT_EQ(add(3, "c" + std::to_string(i)), 0);
  EXPECT_EQ(add(3, "c16"), ENOSPC);
  EXPECT_EQ(get(RTM_OP_GET, 3, 0, "c16").error, ENOENT) << "the refused name is gone again";
  // The rows run in order and build on each other: "top" must be in at 254 before "other" can
  // collide on the index and a second "top", asked for at 200, on the name.
  struct {
    uint8_t table;
    uint16_t index;
    const char *name;
    int want;
  } cases[] = {
      {1, 128, "below", EINVAL}, {1, 254, "top", 0},       {1, 254, "other", EEXIST}, {1, 255, "above", EINVAL},
      {1, 200, "top", EEXIST},   {4, 1025, "first", 0},    {4, 2048, "last", 0},      {4, 2049, "past", EINVAL},
      {0, 0, "none", EINVAL},    {5, 0, "none", EINVAL},   {2, 0, "", EINVAL},
  };
  for (auto &c : cases) EXPECT_EQ(add(c.table, c.name, c.index), c.want) << c.name << " in " << int(c.table);
  EXPECT_EQ(get(RTM_OP_GET, 2, 1).error, ENOENT) << "table 2 never added to";
}

TEST_F(ifstate_ntbl, GetAndGetNextByIndexAndByName) {
  uint16_t b = 0, a = 0, c = 0;
  ASSERT_EQ(add(2, "bravo", 0, &b, "data-b"), 0);
  ASSERT_EQ(add(2, "alpha", 0, &a), 0);
  // The index order is bravo, alpha, charlie and the name order alpha, bravo, charlie, so a walk
  // that followed the wrong order would be caught.
  ASSERT_EQ(add(2, "charlie", 40, &c), 0);
  found f = get(RTM_OP_GET, 2, 0, "bravo");
  EXPECT_EQ(f.error, 0);
  EXPECT_EQ(f.index, b);
  EXPECT_EQ(f.data, "data-b");
  EXPECT_EQ(get(RTM_OP_GET, 2, a).name, "alpha");
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, 0).name, "bravo") << "lowest index first";
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, b).name, "alpha");
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, a).name, "charlie");
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, c).error, ENOENT);
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, 0, "alpha").name, "bravo") << "name order";
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, 0, "bravo").name, "charlie");
  EXPECT_EQ(get(RTM_OP_GETNEXT, 2, 0, "charlie").error, ENOENT);
  // Three nested steps from nullptr reach the third entry in index order, which is charlie at 40.
  EXPECT_EQ(ntbl_get_ifstate(2, c), ntbl_find(2, ntbl_find(2, ntbl_find(2, nullptr)))->ne_ifs);
  EXPECT_EQ(get(RTM_OP_CHANGE, 2, a).error, EOPNOTSUPP) << "a master does not change entries";
  qrv_cap_p->replica = 1;
  EXPECT_EQ(get(RTM_OP_CHANGE, 2, a).error, 0) << "a replicated backup accepts and ignores it";
  qrv_cap_p->replica = 0;
  EXPECT_EQ(get(RTM_OP_CLEAR, 2, a).error, EOPNOTSUPP);
}

TEST_F(ifstate_ntbl, AnIndexIsNotReusedUntilEveryClientSawTheDelete) {
  client *slow = open(IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_NTBL);
  for (int i = 1; i <= 5; i++) ASSERT_EQ(add(2, "n" + std::to_string(i)), 0);
  // The client has to know n5 first: a delete is owed only to a client that saw the add, and that
  // debt is what keeps index 5 taken.
  drain(slow);
  ASSERT_EQ(del(2, 5), 0);
  uint16_t got = 0;
  ASSERT_EQ(add(2, "again", 0, &got), 0);
  EXPECT_EQ(got, 6) << "5 is still held by the delete record";
  EXPECT_EQ(add(2, "exact", 5), EEXIST);
  drain(slow);
  ASSERT_EQ(add(2, "reused", 0, &got), 0);
  EXPECT_EQ(got, 5) << "the record was freed: 5 is free again";
}

TEST_F(ifstate_ntbl, RecordsCarryTheRequestingSocketsIdentity) {
  client *slow = open(IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_NTBL);
  uint16_t got = 0;
  ASSERT_EQ(add(2, "outside", 0, &got), 0);
  rts_ifstate *r = ntbl_get_ifstate(2, got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rts_ifs_ident.pid, 0u) << "made outside any routing-socket request";
  EXPECT_EQ(r->rts_ifs_ident.rtsid, 1);
  ASSERT_EQ(del(2, got), 0);

  struct rtcb adder{}, deleter{};
  adder.rtcb_rtsid = 9;
  adder.rtcb_pid = 4321;
  deleter.rtcb_rtsid = 3;
  deleter.rtcb_pid = 77;
  // Requests made between enter and leave are stamped with this socket's identity; the returned
  // previous socket has to be handed back to rtcb_leave.
  struct rtcb *saved = rtcb_enter(&adder, 28, RTM_OP_ADD);
  ASSERT_EQ(add(2, "inside", 0, &got), 0);
  rtcb_leave(&adder, saved);
  r = ntbl_get_ifstate(2, got);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->rts_ifs_ident.pid, 4321u);
  EXPECT_EQ(r->rts_ifs_ident.rtsid, 9);
  drain(slow);
  saved = rtcb_enter(&deleter, 28, RTM_OP_DELETE);
  ASSERT_EQ(del(2, got), 0);
  rtcb_leave(&deleter, saved);
  // r can still be read after the delete because slow has not yet read it, and the same record now
  // carries the deleter's identity in place of the adder's.
  EXPECT_EQ(r->rts_ifs_ident.pid, 77u) << "the delete is the deleting socket's";
  EXPECT_EQ(r->rts_ifs_ident.rtsid, 3);
  drain(slow);
}

TEST_F(ifstate_ntbl, RouteClassListenersHearAddsAndDeletes) {
  // Static because a lambda without captures is needed to convert to a plain function pointer;
  // hence the clear before use.
  static std::vector<std::pair<int, int>> heard;
  heard.clear();
  auto fn = [](void *, int op, int table, void *) {
    heard.push_back({op, table});
    return 0;
  };
  ASSERT_EQ(rts_rtclass_register(0, fn, nullptr), 1);
  uint16_t got = 0;
  ASSERT_EQ(add(1, "gold", 0, &got), 0);
  ASSERT_EQ(del(1, got), 0);
  EXPECT_EQ(rts_rtclass_register(1, fn, nullptr), 1);
  EXPECT_EQ(heard, (std::vector<std::pair<int, int>>{{RTM_OP_ADD, 1}, {RTM_OP_DELETE, 1}}));
}

TEST_F(ifstate_ntbl, RecordInfoOutlivesTheEntry) {
  client *slow = open(IFSTATE_CLIENT_PFE_PEER, 1ull << RTS_IFSTATE_NTBL);
  uint16_t got = 0;
  ASSERT_EQ(add(4, "blue", 0, &got), 0);
  rts_ifstate *r = ntbl_get_ifstate(4, got);
  ASSERT_NE(r, nullptr);
  drain(slow);
  ASSERT_EQ(del(4, got), 0);
  uint8_t info[32] = {};
  // Two bytes of table, two of index, then the name with its terminator: 4 + 5 for "blue". The
  // entry is already deleted, so all of it comes from the record that slow still holds.
  EXPECT_EQ(rts_ifstate_info(r, info), 4 + 5);
  uint16_t table, index;
  memcpy(&table, info, 2);
  memcpy(&index, info + 2, 2);
  EXPECT_EQ(table, 4);
  EXPECT_EQ(index, 1025);
  EXPECT_STREQ(reinterpret_cast<char *>(info + 4), "blue");
  EXPECT_EQ(rts_ntblmlen(5, 3), 60 + 4 + 4);
  EXPECT_EQ(rts_ntbldelmlen(r), 64);
}

}  // namespace
