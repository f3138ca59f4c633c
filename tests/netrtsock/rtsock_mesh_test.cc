// Mesh groups through routing sockets: the routing instance's table
// checks, requests by op (every answer a get's), names too long for the
// request refused, reports filtered by family, and the interface-state
// records that hold a group's index until every client has read the
// delete, in the same incarnation of the routing instance only. Then the
// groups themselves: the built-in pair, members holding a deletion, the
// instance's largest id and the backup's ids.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "bridge_domains.h"
#include "idl/l2_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/route_table.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_mesh.h"
#include "netvpls/vpls_rtb.h"
#include "libkern/itable.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace rtst {
namespace {

constexpr uint8_t kVplsAf = 50;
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
    vpls_ = bdt::make_table(kTable);
    ASSERT_NE(vpls_, nullptr);
    table(&inet_, 2, kTable, 2);
  }
  void TearDown() override {
    close_all();
    if (rt_ift_lookup(&rt_table_list[2], kTable) == &inet_) rt_ift_remove(&rt_table_list[2], kTable);
    for (uint16_t id : {kTable, uint16_t{12}}) (void)bdt::delete_table(id);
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

  struct rtb *vpls_ = nullptr, inet_ = {};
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

// A request's name is taken up to 32 characters and the NUL; a longer one
// is refused rather than cut into another group's key. A name too short
// for an add is the handler's refusal, whatever state the instance is in.
TEST_F(rtsock_mesh, NameLongerThanTheFieldIsRefused) {
  const std::string fits(32, 'n'), over(33, 'n');
  ASSERT_EQ(req({RTM_OP_ADD, fits, 5}), 0);
  ASSERT_EQ(req({RTM_OP_GET, "", 5}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, fits);
  EXPECT_EQ(req({RTM_OP_ADD, over, 6}), -EINVAL);
  EXPECT_EQ(req({RTM_OP_ADD, over + "x", 6}), -EINVAL);
  EXPECT_EQ(req({RTM_OP_GET, "", 6}), -ENOENT);

  vpls_->rtb_flags |= RTBF_DELETED;
  EXPECT_EQ(req({RTM_OP_ADD, "", 7}), -EINVAL) << "a one-byte name on an instance being deleted";
  EXPECT_EQ(req({8, "", 7}), -EINVAL);
  EXPECT_EQ(req({RTM_OP_ADD, "late", 7}), -ENOENT) << "a named add meets the deleted instance";
  vpls_->rtb_flags &= ~RTBF_DELETED;
}

// A socket filtering on family 2 hears no group of family 25; a socket
// without filter hears both; a group with members is marked deleted and
// reported as a change.
TEST_F(rtsock_mesh, ReportsByFamily) {
  const int inet = sock(1ull << RTS_KIND_MESH_GROUP, 4242, 2);
  const int any = sock(1ull << RTS_KIND_MESH_GROUP, 4243);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-a", 3}), 0);
  EXPECT_EQ(req({RTM_OP_ADD, "mg-i", 3, 2}), -ENOENT) << "an IPv4 table has no mesh groups";
  EXPECT_TRUE(got(inet).empty());
  auto all = got(any);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m.af, kVplsAf);

  struct vpls_iff_aux aux = {};
  aux.viff_mesh_group_index = MESH_GROUP_ANY;
  iff_t iff = {};
  iff.iff_af = kVplsAf;
  iff.iff_rtb_id = kTable;
  ASSERT_EQ(mesh_group_add_iff(&aux, &iff, 3), 0);
  EXPECT_EQ(req({RTM_OP_DELETE, "", 3}), -EBUSY);
  all = got(any);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(all[0].m.flags & MESH_GROUP_F_DELETED, MESH_GROUP_F_DELETED);
  EXPECT_EQ(req({RTM_OP_CHANGE, "", 3}), -ENOENT) << "a group marked deleted takes no change";
  EXPECT_EQ(req({RTM_OP_DELETE, "", 3}), -EBUSY);
  EXPECT_TRUE(got(any).empty()) << "the change is reported once";
  ASSERT_EQ(mesh_group_del_iff(&aux, &iff, 0), 0);
  EXPECT_EQ(aux.viff_mesh_member, nullptr);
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
  k.id = 4;
  ASSERT_EQ(mesh_group_get_req(vpls_, &k, &g), 0);
  struct rts_ifstate *ifs = g->mg_ifstate;
  ASSERT_EQ(req({RTM_OP_DELETE, "", 4}), 0);
  EXPECT_TRUE(mesh_group_index_taken(vpls_, 4));
  EXPECT_EQ(req({RTM_OP_ADD, "mg-c", 4}), -EEXIST) << "the index is still held";
  char line[160];
  rts_mesh_group_log(ifs, "", line, sizeof line);
  EXPECT_STREQ(line, "Mesh-group name mg-a, Mesh-group index 4\nMesh-group af 50, Mesh-group rtb_id 7\n");
  auto del = got(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(del[0].m.gidx, 4);
  EXPECT_EQ(del[0].name, "mg-a");
  EXPECT_EQ(del[0].m.word2, 0xa77u);
  EXPECT_FALSE(mesh_group_index_taken(vpls_, 4));
  EXPECT_EQ(req({RTM_OP_ADD, "mg-c", 4}), 0);

  // Group 5 is deleted, its instance made again, and the new instance
  // gets a group 5 of its own before the reader catches up.
  ASSERT_EQ(req({RTM_OP_DELETE, "", 5}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE, "", 4}), 0);
  ASSERT_EQ(bdt::delete_table(kTable), 0);
  struct rtb *again = bdt::make_table(kTable);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(req({RTM_OP_ADD, "mg-new", 5}), 0);
  records(reader);
  EXPECT_TRUE(mesh_group_index_taken(again, 5)) << "the old group's free left the new table alone";
  k.id = 5;
  EXPECT_EQ(mesh_group_get_req(again, &k, &g), 0);
}


// The groups of one instance, asked directly: built-in pair, members,
// the largest id and the backup's ids.
class mesh_groups : public rtsock_mesh {
 protected:
  struct member {
    struct vpls_iff_aux aux = {};
    iff_t iff = {};
    member() {
      aux.viff_mesh_group_index = MESH_GROUP_ANY;
      iff.iff_af = kVplsAf;
      iff.iff_rtb_id = kTable;
    }
  };
  static mesh_group_req named(const char *name, uint16_t id, uint32_t flags = 0) {
    mesh_group_req r = {};
    r.word = 3;
    r.name_len = static_cast<uint16_t>(strlen(name) + 1);
    memcpy(r.name, name, r.name_len);
    r.id = id;
    r.family = kVplsAf;
    r.rtb_id = kTable;
    r.flags = flags;
    return r;
  }
  struct mesh_group *add(const char *name, uint16_t id = MESH_GROUP_ANY) {
    mesh_group_req r = named(name, id);
    struct mesh_group *g = nullptr;
    EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), 0) << name;
    return g;
  }
  static int walk_ids(struct rtb *, struct mesh_group *g, void *arg) {
    static_cast<std::vector<uint16_t> *>(arg)->push_back(g->mg_id);
    return 0;
  }
  std::vector<uint16_t> ids() {
    std::vector<uint16_t> out;
    EXPECT_EQ(mesh_group_walk(vpls_, walk_ids, &out), 0);
    return out;
  }
};

// Every instance starts with "__ves__" and "__all_ces__", which requests
// can neither delete nor change; the instance's record deletes them.
TEST_F(mesh_groups, BuiltInGroups) {
  struct mesh_group *g = nullptr;
  mesh_group_req by_name = named("__all_ces__", MESH_GROUP_ANY);
  ASSERT_EQ(mesh_group_get_req(vpls_, &by_name, &g), 0);
  EXPECT_EQ(g->mg_id, MESH_GROUP_ALL_CES);
  EXPECT_EQ(g->mg_flags, 0u) << "the instance has no all-CE flag";
  EXPECT_EQ(g->mg_msg_word, 1u);
  mesh_group_req zero = named("", MESH_GROUP_VES);
  ASSERT_EQ(mesh_group_get_req(vpls_, &zero, &g), 0);
  EXPECT_STREQ(g->mg_name, "__ves__");
  EXPECT_EQ(g->mg_flags, 1u);
  EXPECT_EQ(g->mg_family, kVplsAf);
  EXPECT_EQ(g->mg_rtb_id, kTable);

  struct {
    uint16_t id;
    int del, change;
  } cases[] = {{MESH_GROUP_VES, EINVAL, ENOENT}, {MESH_GROUP_ALL_CES, EINVAL, ENOENT}};
  for (const auto &c : cases) {
    mesh_group_req r = named("x", c.id);
    EXPECT_EQ(mesh_group_delete_req(vpls_, &r), c.del) << c.id;
    EXPECT_EQ(mesh_group_change_req(vpls_, &r, &g), c.change) << c.id;
  }
  add("spokes");
  EXPECT_EQ(ids(), (std::vector<uint16_t>{0, 1, 2})) << "the walk goes in id order";

  // A new instance with the all-CE flag gives "__all_ces__" flags 1.
  struct rtb *flagged = bdt::make_table(12, VRTB_INST_BD | VRTB_INST_ALL_CES);
  ASSERT_NE(flagged, nullptr);
  by_name.rtb_id = 12;
  ASSERT_EQ(mesh_group_get_req(flagged, &by_name, &g), 0);
  EXPECT_EQ(g->mg_flags, 1u);
  EXPECT_EQ(mesh_group_delete_default(flagged), 0);
  EXPECT_EQ(mesh_group_get_req(flagged, &by_name, &g), ENOENT);
}

// A group with members is only marked deleted, reported as changed once;
// the last member's departure deletes it. Members join a group marked
// deleted all the same.
TEST_F(mesh_groups, MembersHoldTheDeletion) {
  const int any = sock(1ull << RTS_KIND_MESH_GROUP, 4260);
  struct mesh_group *g = add("spokes", 5);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(got(any).size(), 1u);
  member a, b, c;
  ASSERT_EQ(mesh_group_add_iff(&a.aux, &a.iff, 5), 0);
  ASSERT_EQ(mesh_group_add_iff(&b.aux, &b.iff, 5), 0);
  EXPECT_EQ(g->mg_num_members, 2u);
  EXPECT_EQ(g->mg_members->mgm_aux, &b.aux) << "newest first";
  EXPECT_EQ(a.aux.viff_mesh_group_index, 5);
  EXPECT_EQ(mesh_group_add_iff(&c.aux, &c.iff, 6), ENOENT) << "no group 6";
  member lost;
  lost.iff.iff_rtb_id = 99;
  EXPECT_EQ(mesh_group_add_iff(&lost.aux, &lost.iff, 5), ENOENT) << "no table 99";

  mesh_group_req del = named("", 5);
  EXPECT_EQ(mesh_group_delete_req(vpls_, &del), EBUSY);
  EXPECT_EQ(mesh_group_delete_req(vpls_, &del), EBUSY);
  auto r = got(any);
  ASSERT_EQ(r.size(), 1u) << "reported once";
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(r[0].m.flags & MESH_GROUP_F_DELETED, MESH_GROUP_F_DELETED);
  ASSERT_EQ(mesh_group_add_iff(&c.aux, &c.iff, 5), 0) << "a deleted group is joined all the same";
  EXPECT_TRUE(logged("when mesh-group is in deleted state"));

  ASSERT_EQ(mesh_group_del_iff(&a.aux, &a.iff, 0), 0);
  ASSERT_EQ(mesh_group_del_iff(&c.aux, &c.iff, 0), 0);
  EXPECT_EQ(g->mg_num_members, 1u);
  EXPECT_TRUE(got(any).empty());
  ASSERT_EQ(mesh_group_del_iff(&b.aux, &b.iff, 0), 0);
  r = got(any);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(r[0].m.gidx, 5);
  EXPECT_EQ(mesh_group_del_iff(&b.aux, &b.iff, 0), ENOENT) << "the group is gone";

  // Removing every member at once completes a marked deletion too.
  g = add("hub", 6);
  ASSERT_EQ(mesh_group_add_iff(&a.aux, &a.iff, 6), 0);
  ASSERT_EQ(mesh_group_add_iff(&c.aux, &c.iff, 6), 0);
  del.id = 6;
  EXPECT_EQ(mesh_group_delete_req(vpls_, &del), EBUSY);
  (void)got(any);
  EXPECT_EQ(mesh_group_del_all_iffs(vpls_, g), 0);
  EXPECT_EQ(a.aux.viff_mesh_member, nullptr);
  EXPECT_EQ(c.aux.viff_mesh_member, nullptr);
  r = got(any);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(ids(), (std::vector<uint16_t>{0, 1}));
}

// The dump names a VPLS table by a write and lists its groups in id
// order, each with its member interfaces, at the next read, which
// forgets the name.
TEST_F(mesh_groups, TheDumpListsATablesGroupsAndTheirMembers) {
  const char *node = "net.vpls.mesh_groups_dump";
  auto write = [&](const std::string &name) {
    return kernel_sysctlbyname(nullptr, node, nullptr, nullptr, name.data(), name.size(), nullptr, 0);
  };
  auto read = [&](std::string *text) {
    char buf[1024] = {};
    size_t len = sizeof buf, got = 0;
    int e = kernel_sysctlbyname(nullptr, node, buf, &len, nullptr, 0, &got, 0);
    *text = std::string(buf, got);
    return e;
  };
  // Two member units on one device: ge-0/0/1.3 and ge-0/0/1.4.
  ifd_t dev = {};
  strcpy(dev.ifd_name, "ge-0/0/1");
  struct unit {
    ifl_t ifl = {};
    member m;
  } u3, u4;
  uint32_t index = 9301;
  for (unit *u : {&u3, &u4}) {
    u->ifl.ifl_dev = &dev;
    u->ifl.ifl_subunit = u == &u3 ? 3 : 4;
    u->ifl.ifl_index = index;
    u->m.aux.ifl = index;
    ASSERT_EQ(itable32_insert(iftable[0], &u->ifl, &index), 0);
    index++;
  }
  ASSERT_NE(add("spokes", 5), nullptr);
  ASSERT_EQ(mesh_group_add_iff(&u3.m.aux, &u3.m.iff, 5), 0);
  ASSERT_EQ(mesh_group_add_iff(&u4.m.aux, &u4.m.iff, 5), 0);

  std::string text;
  EXPECT_EQ(read(&text), ENOENT) << "no table named yet";
  EXPECT_EQ(write(""), EINVAL);
  ASSERT_EQ(write("vpls-7"), 0);
  ASSERT_EQ(read(&text), 0);
  EXPECT_EQ(text,
            "rtb vpls-7\n"
            "    ->mesh_group: __ves__, id: 0\n"
            "    ->mesh_group: __all_ces__, id: 1\n"
            "    ->mesh_group: spokes, id: 5\n"
            "        ->iff ge-0/0/1:4\n"
            "        ->iff ge-0/0/1:3\n");
  EXPECT_EQ(read(&text), ENOENT) << "the read forgot the name";
  ASSERT_EQ(write("vpls-99"), 0);
  EXPECT_EQ(read(&text), ENOENT) << "no such table";
  // A name longer than the store is cut to it, not refused.
  ASSERT_EQ(write(std::string(200, 'x')), 0);
  EXPECT_EQ(read(&text), ENOENT);

  ASSERT_EQ(mesh_group_del_iff(&u3.m.aux, &u3.m.iff, 0), 0);
  ASSERT_EQ(mesh_group_del_iff(&u4.m.aux, &u4.m.iff, 0), 0);
  for (uint32_t i : {9301u, 9302u}) itable32_remove(iftable[0], &i);
}

// The instance's largest id is 128 until instance TLV 9 moves it; then
// the id table admits ids below the new maximum only.
TEST_F(mesh_groups, LargestIdMoves) {
  struct mesh_group *g = nullptr;
  mesh_group_req r = named("top", 128);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), 0);
  r = named("over", 129);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), ENOENT);
  r = named("ten", 10);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), 0) << "before the maximum moves, id 10 is taken";

  mesh_group_set_max(vpls_, 10);
  struct {
    const char *what;
    uint16_t id;
    int add, change, del, get;
  } cases[] = {
      {"at the maximum", 10, EEXIST, 0, 0, 0},
      {"above it", 11, ENOENT, ENOENT, EINVAL, EINVAL},
      {"the old top", 128, ENOENT, ENOENT, EINVAL, EINVAL},
  };
  for (const auto &c : cases) {
    r = named("again", c.id);
    EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), c.add) << c.what;
    EXPECT_EQ(mesh_group_change_req(vpls_, &r, &g), c.change) << c.what;
    EXPECT_EQ(mesh_group_get_req(vpls_, &r, &g), c.get) << c.what;
    EXPECT_EQ(mesh_group_delete_req(vpls_, &r), c.del) << c.what;
  }
  r = named("ten-again", 10);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), EINVAL) << "the id table refuses its limit";
  r = named("nine", 9);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), 0);
}

// The backup takes the master's ids: an add without one is refused and
// nothing is allocated; an add with one takes it.
TEST_F(mesh_groups, BackupTakesTheMastersId) {
  qrv_cap_p->replica = 1;
  struct mesh_group *g = nullptr;
  mesh_group_req r = named("spokes", MESH_GROUP_ANY);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), EINVAL);
  EXPECT_FALSE(mesh_group_index_taken(vpls_, MESH_GROUP_FIRST_FREE));
  r.id = 40;
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), 0);
  EXPECT_EQ(g->mg_id, 40);
  qrv_cap_p->replica = 0;

  // A table marked deleted takes no group.
  vpls_->rtb_flags |= RTBF_DELETED;
  r = named("late", 41);
  EXPECT_EQ(mesh_group_add_req(vpls_, &r, &g), ENOENT);
  EXPECT_EQ(mesh_group_change_req(vpls_, &r, &g), ENOENT);
  vpls_->rtb_flags &= ~RTBF_DELETED;
}

}  // namespace
}  // namespace rtst
