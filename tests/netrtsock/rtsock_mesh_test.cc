// Mesh groups through routing sockets: the routing instance's table
// checks, requests by op (every answer a get's), the name cut, reports
// filtered by family, and the interface-state records that hold a group's
// index until every client has read the delete, in the same incarnation
// of the routing instance only.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/route_table.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netvpls/vpls_mesh.h"
#include "sys/errno.h"

namespace rtst {
namespace {

constexpr uint8_t kVplsAf = 25;
constexpr uint16_t kTable = 7;

struct mg_args {
  int op;
  std::string name = "mg-a";
  uint16_t gidx = MESH_GROUP_ANY;
  uint8_t af = kVplsAf;
  uint16_t table = kTable;
  uint32_t flags = 0x10;
  uint32_t len = 60;
  bool has_name = true;
};

struct seen {
  mesh_group_msg m;
  std::string name;
};

class rtsock_mesh : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_MESH_GROUP, rts_mesh_group_ifstate_init);
    rts_mesh_group_msg_init(nullptr);
    table(&vpls_, kVplsAf, kTable, 1);
    table(&inet_, 2, kTable, 2);
  }
  void TearDown() override {
    close_all();
    for (struct rtb *t : {&vpls_, &inet_, &again_}) {
      mesh_group_table_destroy(t);
      if (rt_ift_lookup(&rt_table_list[t->rtb_af], t->rtb_id) == t) rt_ift_remove(&rt_table_list[t->rtb_af], t->rtb_id);
    }
    Rts::TearDown();
  }
  void table(struct rtb *t, uint8_t af, uint16_t id, uint32_t incarnation) {
    *t = {};
    t->rtb_af = af;
    t->rtb_id = id;
    t->rtb_lrid = 0;
    t->rtb_seqno = incarnation;
    ASSERT_EQ(rt_ift_insert(&rt_table_list[af], t, id), 0);
  }
  static bytes msg(const mg_args &a) {
    mesh_group_msg m = {};
    m.hdr.version = RTS_MESH_GROUP_VERSION;
    m.hdr.type = RTM_MESH_GROUP;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 87;
    m.hdr.msglen = a.len;
    m.word2 = 0xa77;
    m.gidx = a.gidx;
    std::vector<uint8_t> name(a.name.begin(), a.name.end());
    name.push_back(0);
    if (a.has_name) {
      m.name = name.data();
      m.name_len = static_cast<uint32_t>(name.size());
    }
    m.af = a.af;
    m.table = a.table;
    m.flags = a.flags;
    return encode(RTM_MESH_GROUP, &m);
  }
  int req(const mg_args &a) { return put_msg(w_, msg(a)); }
  std::vector<seen> got(int fd) {
    std::vector<seen> out;
    decode<mesh_group_msg>(fd, RTM_MESH_GROUP, [&](const mesh_group_msg &m) {
      seen s{m, m.name != nullptr ? std::string(reinterpret_cast<const char *>(m.name)) : ""};
      EXPECT_EQ(m.name != nullptr ? m.name_len : 0u, m.name != nullptr ? s.name.size() + 1 : 0u);
      s.m.name = nullptr;
      s.m.hdr.info = nullptr;
      out.push_back(s);
    });
    return out;
  }

  struct rtb vpls_ = {}, inet_ = {}, again_ = {};
};

// The routing instance is checked before any operation; every answer
// carries op 4.
TEST_F(rtsock_mesh, RequestsByOperation) {
  ASSERT_EQ(req({8}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_GET) << "an add-and-get answers as a get";
  EXPECT_EQ(r[0].m.hdr.seqno, 87u);
  EXPECT_EQ(r[0].m.hdr.msglen, 60u);
  EXPECT_EQ(r[0].m.gidx, MESH_GROUP_FIRST_FREE);
  EXPECT_EQ(r[0].name, "mg-a");
  EXPECT_EQ(r[0].m.word2, 0xa77u);
  EXPECT_EQ(r[0].m.flags, 0x10u);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-b", 9, kVplsAf, kTable, 0x12}), 0);

  rt_ift_invalidate(&rt_table_list[kVplsAf], 9);
  struct {
    const char *what;
    mg_args a;
    int want;
  } cases[] = {
      {"a table id beyond the family's", {RTM_OP_GET, "mg-a", 2, kVplsAf, 4000}, -ENOENT},
      {"an invalidated slot", {RTM_OP_GET, "mg-a", 2, kVplsAf, 9}, -ENOENT},
      {"a family without the table", {RTM_OP_GET, "mg-a", 2, 3}, -ENOENT},
      {"shorter than 60 bytes", {RTM_OP_GET, "mg-a", 2, kVplsAf, kTable, 0, 59}, -EMSGSIZE},
      {"a one-byte name", {RTM_OP_ADD, ""}, -EINVAL},
      {"no name", {RTM_OP_ADD, "x", MESH_GROUP_ANY, kVplsAf, kTable, 0, 60, false}, -EINVAL},
      {"a name taken", {RTM_OP_ADD, "mg-b"}, -EEXIST},
      {"an index taken", {RTM_OP_ADD, "mg-c", 9}, -EEXIST},
      {"an index beyond the instance's", {RTM_OP_ADD, "mg-c", 300}, -ENOENT},
      {"a get beyond the instance's", {RTM_OP_GET, "mg-c", 300}, -EINVAL},
      {"a change of group 1", {RTM_OP_CHANGE, "", 1}, -ENOENT},
      {"a delete of group 1", {RTM_OP_DELETE, "", 1}, -EINVAL},
      {"a delete of no group", {RTM_OP_DELETE, "", 40}, -ENOENT},
      {"op 6", {6}, -EOPNOTSUPP},
      {"op 7", {7}, -EOPNOTSUPP},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());

  // Get by name, get-next by index, change-and-get: each answers op 4.
  struct {
    mg_args a;
    uint16_t gidx;
    const char *name;
    uint32_t flags;
  } reads[] = {
      {{RTM_OP_GET, "mg-b"}, 9, "mg-b", 0x10},
      {{RTM_OP_GETNEXT, "", 2}, 9, "mg-b", 0x10},
      {{RTM_OP_GETNEXT, "mg-a"}, 9, "mg-b", 0x10},
      {{9, "", 9, kVplsAf, kTable, 0x13}, 9, "mg-b", 0x11},
  };
  for (const auto &c : reads) {
    EXPECT_EQ(req(c.a), 0) << c.name;
    r = got(w_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].m.hdr.op, RTM_OP_GET);
    EXPECT_EQ(r[0].m.gidx, c.gidx);
    EXPECT_EQ(r[0].name, c.name);
    EXPECT_EQ(r[0].m.flags, c.flags) << "bit 1 of a change is cleared";
  }
  EXPECT_EQ(req({RTM_OP_GETNEXT, "", 9}), -ENOENT);
}

// A 40-character name is kept as its first 32 characters and a NUL.
TEST_F(rtsock_mesh, LongNameIsCut) {
  const std::string forty(40, 'n');
  ASSERT_EQ(req({RTM_OP_ADD, forty, 5}), 0);
  ASSERT_EQ(req({RTM_OP_GET, "", 5}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, std::string(32, 'n'));
}

// A socket filtering on family 2 hears no group of family 25; a socket
// without filter hears both; a group with members is marked deleted and
// reported as a change.
TEST_F(rtsock_mesh, ReportsByFamily) {
  const int inet = sock(1ull << RTS_KIND_MESH_GROUP, 4242, 2);
  const int any = sock(1ull << RTS_KIND_MESH_GROUP, 4243);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-a", 3}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-i", 3, 2}), 0);
  EXPECT_EQ(got(inet).size(), 1u);
  auto all = got(any);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].m.af, kVplsAf);
  EXPECT_EQ(all[1].m.af, 2);

  struct mesh_group *g = nullptr;
  struct mesh_group_req k = {};
  k.gidx = 3;
  ASSERT_EQ(mesh_group_get_req(&vpls_, &k, &g), 0);
  g->members = 1;
  EXPECT_EQ(req({RTM_OP_DELETE, "", 3}), -EBUSY);
  all = got(any);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(all[0].m.flags & MESH_GROUP_F_DELETED, MESH_GROUP_F_DELETED);
  EXPECT_EQ(req({RTM_OP_CHANGE, "", 3}), -ENOENT) << "a group marked deleted takes no change";
  g->members = 0;
  EXPECT_EQ(req({RTM_OP_DELETE, "", 3}), 0);
  all = got(any);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m.hdr.op, RTM_OP_DELETE);
}

// The index is held until the reader has the delete; a group freed after
// its instance was made again leaves the new instance's table alone.
TEST_F(rtsock_mesh, IndexHeldInItsIncarnation) {
  const int reader = sock(1ull << RTS_KIND_MESH_GROUP, 4250, 0, true);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-a", 4}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-b", 5}), 0);
  ASSERT_EQ(got(reader).size(), 2u);
  struct mesh_group *g = nullptr;
  struct mesh_group_req k = {};
  k.gidx = 4;
  ASSERT_EQ(mesh_group_get_req(&vpls_, &k, &g), 0);
  struct rts_ifstate *ifs = g->ifs;
  ASSERT_EQ(req({RTM_OP_DELETE, "", 4}), 0);
  EXPECT_TRUE(mesh_group_index_taken(&vpls_, 4));
  EXPECT_EQ(req({RTM_OP_ADD, "mg-c", 4}), -EEXIST) << "the index is still held";
  char line[160];
  rts_mesh_group_log(ifs, "", line, sizeof line);
  EXPECT_STREQ(line, "Mesh-group name mg-a, Mesh-group index 4\nMesh-group af 25, Mesh-group rtb_id 7\n");
  auto del = got(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(del[0].m.gidx, 4);
  EXPECT_EQ(del[0].name, "mg-a");
  EXPECT_EQ(del[0].m.word2, 0xa77u);
  EXPECT_FALSE(mesh_group_index_taken(&vpls_, 4));
  EXPECT_EQ(req({RTM_OP_ADD, "mg-c", 4}), 0);

  // Group 5 is deleted, its instance made again, and the new instance
  // gets a group 5 of its own before the reader catches up.
  ASSERT_EQ(req({RTM_OP_DELETE, "", 5}), 0);
  rt_ift_remove(&rt_table_list[kVplsAf], kTable);
  table(&again_, kVplsAf, kTable, 9);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-new", 5}), 0);
  records(reader);
  EXPECT_TRUE(mesh_group_index_taken(&again_, 5)) << "the old group's free left the new table alone";
  k.gidx = 5;
  EXPECT_EQ(mesh_group_get_req(&again_, &k, &g), 0);
}

}  // namespace
}  // namespace rtst
