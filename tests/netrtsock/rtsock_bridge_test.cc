// Bridge domains through routing sockets: adds and their checks, reads by
// index and by (table, name) that stay in their routing instance, point
// changes with a change-and-get, reports, and the interface-state records
// that hold a domain's index until every client has read the delete. Then
// the domains themselves: deletion deferred while routes or members hold
// them, the backup's indexes and changes, and the VLAN tag kinds.
#include <cstring>
#include <string>
#include <vector>

#include "svc_idl_fixture.h"
#include "idl/bdopt_idl.h"
#include "idl/bridge_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_bd.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "bridge_domains.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_lt.h"
#include "netvpls/vpls_mesh.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace rtst {
namespace {

constexpr uint16_t kRed = 7, kBlue = 8;

struct bd_args {
  int op;
  uint16_t idx = BD_INDEX_NONE;
  uint16_t table = kRed;
  const char *name = "bd-a";
  const char *text = "bridge domain a";
  uint32_t flags = 0;
  std::vector<rts_msg_info> infos = {};
};

struct seen {
  bd_msg m;
  std::string name, text;
  int ninfo = 0;
  bdtlv_filter_index filters = {};
};

class rtsock_bridge : public SvcIdl {
 protected:
  void SetUp() override {
    Rts::SetUp();
    start(RTS_IFS_BD, rts_bd_ifstate_init);
    rts_bd_msg_init(nullptr);
    bdt::clear();
    red_ = bdt::make_table(kRed);
    blue_ = bdt::make_table(kBlue);
    ASSERT_NE(red_, nullptr);
    ASSERT_NE(blue_, nullptr);
  }
  void TearDown() override {
    close_all();
    qrv_cap_p->replica = 0;
    for (uint32_t i = 0; i < BD_INDEX_NONE; i++)
      if (struct bridge_domain *bd = bd_lookup_index(static_cast<uint16_t>(i)); bd != nullptr && !bd->bd_deleted)
        EXPECT_EQ(bd_delete_index(static_cast<uint16_t>(i)), 0);
    bdt::clear();
    for (struct rtb *t : {red_, blue_})
      if (t != nullptr) {
        t->rtb_flags = 0;
        EXPECT_EQ(bdt::delete_table(t->rtb_id), 0);
      }
    Rts::TearDown();
  }
  static bytes msg(const bd_args &a) {
    bd_msg m = {};
    m.hdr.version = RTS_BD_VERSION;
    m.hdr.type = RTM_BD;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 89;
    m.hdr.msglen = 100;
    m.idx = a.idx;
    m.table = a.table;
    std::vector<uint8_t> name, text;
    if (a.name != nullptr) {
      name.assign(a.name, a.name + strlen(a.name) + 1);
      m.name = name.data();
      m.name_len = static_cast<uint32_t>(name.size());
    }
    if (a.text != nullptr) {
      text.assign(a.text, a.text + strlen(a.text) + 1);
      m.text = text.data();
      m.text_len = static_cast<uint32_t>(text.size());
    }
    m.vtag.vlan[0] = 100;
    m.seqno = 1;
    m.cfg_flags = 0x3;
    m.state_flags = 0x1;
    m.max_l2addr = 500;
    m.bd_f17 = 0xd0d0;
    m.re_token = 0;
    m.flags = a.flags;
    std::vector<rts_msg_info> infos = a.infos;
    std::vector<rts_msg_info *> ptrs;
    for (auto &i : infos) ptrs.push_back(&i);
    if (!ptrs.empty()) {
      m.hdr.info = ptrs.data();
      m.hdr.info_count = static_cast<uint32_t>(ptrs.size());
    }
    return encode(RTM_BD, &m);
  }
  int req(const bd_args &a) { return put_msg(w_, msg(a)); }
  struct rtb *red_ = nullptr, *blue_ = nullptr;  // bridge-domain instances

  std::vector<seen> got(int fd) {
    std::vector<seen> out;
    decode<bd_msg>(fd, RTM_BD, [&](const bd_msg &m) {
      seen s;
      s.m = m;
      s.name = m.name != nullptr ? reinterpret_cast<const char *>(m.name) : "";
      s.text = m.text != nullptr ? reinterpret_cast<const char *>(m.text) : "";
      s.ninfo = static_cast<int>(m.hdr.info_count);
      if (s.ninfo > 0 && m.hdr.info[0] != nullptr) s.filters = m.hdr.info[0]->u.bdtlv_filter_index;
      s.m.name = s.m.text = nullptr;
      s.m.hdr.info = nullptr;
      out.push_back(s);
    });
    return out;
  }

};

// Op 8 answers op 8 with the created domain; an add needs both names and
// a live routing instance; ops outside the table are refused.
TEST_F(rtsock_bridge, AddsAndTheirChecks) {
  ASSERT_EQ(req({8}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, 8);
  EXPECT_EQ(r[0].m.hdr.seqno, 89u);
  EXPECT_EQ(r[0].m.hdr.msglen, 100u);
  EXPECT_EQ(r[0].m.idx, 1);
  EXPECT_EQ(r[0].m.table, kRed);
  EXPECT_EQ(r[0].name, "bd-a");
  EXPECT_EQ(r[0].text, "bridge domain a");
  EXPECT_EQ(r[0].m.vtag.vlan[0], 100);
  EXPECT_EQ(r[0].m.cfg_flags, 0x3);
  EXPECT_EQ(r[0].m.max_l2addr, 500u);
  EXPECT_EQ(r[0].m.bd_f17, bd_gbl_generation) << "the master numbers the domain, whatever the request said";
  EXPECT_EQ(r[0].ninfo, 1) << "the filter indexes always travel";

  blue_->rtb_flags = RTS_BD_TABLE_DELETING;
  // 127 characters are a name; 128 would be cut to another domain's key.
  const std::string fits(127, 'n'), over = fits + "x", over_b = fits + "y";
  struct {
    const char *what;
    bd_args a;
    int want;
  } cases[] = {
      {"a name of 128 characters", {RTM_OP_ADD, 4, kRed, over.c_str()}, -EINVAL},
      {"a get of a 128-character name", {RTM_OP_GET, BD_INDEX_NONE, kRed, over.c_str()}, -EINVAL},
      {"no name", {RTM_OP_ADD, 4, kRed, nullptr}, -EINVAL},
      {"an empty name", {RTM_OP_ADD, 4, kRed, ""}, -EINVAL},
      {"no long name", {RTM_OP_ADD, 4, kRed, "bd-b", nullptr}, -EINVAL},
      {"no routing instance", {RTM_OP_ADD, 4, 9, "bd-b"}, -ENOENT},
      {"an instance being deleted", {RTM_OP_ADD, 4, kBlue, "bd-b"}, -ENOENT},
      {"a key taken", {RTM_OP_ADD, 4, kRed, "bd-a"}, -EEXIST},
      {"a plain change on a master", {RTM_OP_CHANGE, 1}, -EOPNOTSUPP},
      {"a delete of no domain", {RTM_OP_DELETE, 4}, -ENOENT},
      {"op 6", {6, 4}, -EOPNOTSUPP},
      {"op 7", {7, 4}, -EOPNOTSUPP},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << c.what;
  EXPECT_TRUE(got(w_).empty());
  EXPECT_EQ(bd_getnext(1), nullptr) << "no refused add left a domain";
  // The master chooses the index; a backup takes the one asked for.
  ASSERT_EQ(req({RTM_OP_ADD, 40, kRed, "bd-b"}), 0);
  EXPECT_EQ(bd_lookup_index(40), nullptr);
  qrv_cap_p->replica = 1;
  struct bd_params p = {};
  p.bp_generation = 0xd0d0;
  struct bridge_domain *bd = nullptr;
  EXPECT_EQ(bd_alloc_index(1, "bd-c", kRed, &p, &bd), EEXIST) << "an index taken";
  ASSERT_EQ(bd_alloc_index(40, "bd-c", kRed, &p, &bd), 0);
  EXPECT_EQ(bd_lookup_index(40)->bd_generation, 0xd0d0u) << "the backup takes the master's generation";
  EXPECT_GE(bd_gbl_generation, 0xd0d0u);
  qrv_cap_p->replica = 0;
  ASSERT_EQ(req({8, 4, kRed, fits.c_str()}), 0);
  EXPECT_EQ(req({RTM_OP_ADD, 5, kRed, over_b.c_str()}), -EINVAL) << "not a second domain under the first's key";
  r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, fits);
}

// Reads by index or key; a walk by key ends with its routing instance;
// implicit domains are found by neither walk.
TEST_F(rtsock_bridge, ReadsStayInTheirInstance) {
  ASSERT_EQ(req({RTM_OP_ADD, 3, kRed, "bd-b"}), 0);   // 1
  ASSERT_EQ(req({RTM_OP_ADD, 5, kBlue, "bd-c"}), 0);  // 2
  ASSERT_EQ(req({RTM_OP_ADD, 4, kRed, "bd-a"}), 0);   // 3
  // An instance that is no bridge-domain instance has an implicit domain.
  vpls_rtb_of(red_)->vrtb_flags &= ~VRTB_F_BD;
  ASSERT_EQ(req({RTM_OP_ADD, 6, kRed, "bd-z"}), 0);   // 4
  vpls_rtb_of(red_)->vrtb_flags |= VRTB_F_BD;
  ASSERT_NE(bd_lookup_index(4), nullptr);
  EXPECT_EQ(bd_lookup_index(4)->bd_private, 1u);
  EXPECT_EQ(bd_lookup_index(4)->bd_ifstate, nullptr) << "never announced";
  uint8_t key[BD_KEYLEN];
  bd_make_key(kRed, "bd-z", key);
  EXPECT_EQ(bd_get_by_key(key), bd_lookup_index(4)) << "found by its key";
  struct {
    const char *what;
    bd_args a;
    int want;
    uint16_t idx;
  } cases[] = {
      {"neither index nor table", {RTM_OP_GET, BD_INDEX_NONE, BD_INDEX_NONE}, -ENOENT, 0},
      {"by index", {RTM_OP_GET, 2, BD_INDEX_NONE}, 0, 2},
      {"by key", {RTM_OP_GET, BD_INDEX_NONE, kRed, "bd-b"}, 0, 1},
      {"by key in a missing instance", {RTM_OP_GET, BD_INDEX_NONE, 9, "bd-b"}, -ENOENT, 0},
      {"an implicit domain", {RTM_OP_GET, 4}, -ENOENT, 0},
      {"next by index", {RTM_OP_GETNEXT, 1}, 0, 2},
      {"next by index skips the implicit", {RTM_OP_GETNEXT, 3}, -ENOENT, 0},
      {"next by key", {RTM_OP_GETNEXT, BD_INDEX_NONE, kRed, "bd-a"}, 0, 1},
      {"next by key past the instance's last", {RTM_OP_GETNEXT, BD_INDEX_NONE, kRed, "bd-b"}, -ENOENT, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(req(c.a), c.want) << c.what;
    auto r = got(w_);
    if (c.want != 0) {
      EXPECT_TRUE(r.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].m.idx, c.idx) << c.what;
    EXPECT_EQ(r[0].m.hdr.op, c.a.op) << c.what;
  }
  EXPECT_EQ(bd_getnext(BD_INDEX_NONE), nullptr);
  EXPECT_EQ(bd_lookup_index(BD_INDEX_NONE), nullptr);
}

// A change-and-get through the point-change path answers the domain of
// the request's index; subscribers hear the change.
TEST_F(rtsock_bridge, PointChangeAndGet) {
  const int listener = sock(1ull << RTS_KIND_BD, 4242);
  ASSERT_EQ(req({RTM_OP_ADD, 3}), 0);  // 1
  std::vector<rts_msg_info> infos(4);
  infos[0].type = 0x8000001;
  infos[0].u.bdtlv_filter_index = {11, 12, {13, 0, 0, 16}};
  infos[1].type = 0x8000002;
  infos[1].u.bdtlv_sequence_no.incr = 4;
  infos[2].type = 0x8000003;
  infos[2].u.bdtlv_config_flags = {0x4, 0x5};  // clears bit 0, sets bit 2
  infos[3].type = 0x8000005;
  infos[3].u.bdtlv_max_l2addr.max = 900;
  ASSERT_EQ(req({9, 1, kRed, nullptr, nullptr, RTS_BD_F_POINTCHANGE, infos}), 0);
  auto r = got(w_);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, 9);
  EXPECT_EQ(r[0].m.idx, 1);
  EXPECT_EQ(r[0].name, "bd-a");
  EXPECT_EQ(r[0].m.seqno, 5);
  EXPECT_EQ(r[0].m.cfg_flags, 0x6);
  EXPECT_EQ(r[0].m.max_l2addr, 900u);
  EXPECT_EQ(r[0].filters.filt1, 11);
  EXPECT_EQ(r[0].filters.filters[3], 16);
  auto rep = got(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[1].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(rep[1].m.cfg_flags, 0x6);

  std::vector<rts_msg_info> bad(1);
  bad[0].type = 0x8000009;
  EXPECT_EQ(req({RTM_OP_CHANGE, 1, kRed, nullptr, nullptr, RTS_BD_F_POINTCHANGE, bad}), -EINVAL);
  EXPECT_EQ(req({9, 4, kRed, nullptr, nullptr, RTS_BD_F_POINTCHANGE}), -ENOENT);
  // A type outside the five stops the list: what went before stays, the
  // change goes unreported.
  rts_msg_info more = {}, odd = {};
  more.type = 0x8000002;
  more.u.bdtlv_sequence_no.incr = 2;
  odd.type = 0x8000009;
  rts_msg_info *list[] = {&more, &odd};
  EXPECT_EQ(bd_tlv_pointchange(1, list, 2), EINVAL);
  EXPECT_EQ(bd_lookup_index(1)->bd_seq, 7);
  EXPECT_TRUE(got(listener).empty());

  // Learning (0x2) or statistics (0x8) in the mask count as a new sequence.
  std::vector<rts_msg_info> learn(1);
  learn[0].type = 0x8000003;
  learn[0].u.bdtlv_config_flags = {0x0, 0x2};
  ASSERT_EQ(req({RTM_OP_CHANGE, 1, kRed, nullptr, nullptr, RTS_BD_F_POINTCHANGE, learn}), 0);
  EXPECT_EQ(bd_lookup_index(1)->bd_cfg_flags, 0x4);
  EXPECT_EQ(bd_lookup_index(1)->bd_seq, 8);

  // The backup keeps the filter indexes but none of the master's counts.
  qrv_cap_p->replica = 1;
  infos[0].u.bdtlv_filter_index = {21, 22, {0, 0, 0, 0}};
  std::vector<rts_msg_info *> ptrs;
  for (auto &i : infos) ptrs.push_back(&i);
  ASSERT_EQ(bd_tlv_pointchange(1, ptrs.data(), static_cast<uint32_t>(ptrs.size())), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(bd_lookup_index(1)->bd_filter_index[0], 21);
  EXPECT_EQ(bd_lookup_index(1)->bd_seq, 8);
  EXPECT_EQ(bd_lookup_index(1)->bd_max_l2addr, 900u);
  EXPECT_EQ(bd_lookup_index(1)->bd_cfg_flags, 0x4);
}

// The index stays taken until the reader has the delete, which carries
// the kept names, table and value D.
TEST_F(rtsock_bridge, IndexHeldUntilTheDeleteIsRead) {
  const int reader = sock(1ull << RTS_KIND_BD, 4250, 0, true);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD, 5}), 0);  // 1
  ASSERT_EQ(got(reader).size(), 1u);
  struct rts_ifstate *ifs = bd_lookup_index(1)->bd_ifstate;
  ASSERT_NE(ifs, nullptr);
  const uint32_t generation = bd_lookup_index(1)->bd_generation;
  char line[160];
  rts_bd_log(ifs, "x", line, sizeof line);
  EXPECT_STREQ(line, "x BD: idx 1 name bd-a rtb id 7 flags 3\n");
  ASSERT_EQ(req({RTM_OP_DELETE, 1}), 0);
  EXPECT_EQ(bd_lookup_index(1), nullptr);
  EXPECT_TRUE(bd_index_taken(1));
  EXPECT_EQ(req({RTM_OP_DELETE, 1}), -ENOENT) << "a second delete";
  qrv_cap_p->replica = 1;
  struct bd_params p = {};
  struct bridge_domain *bd = nullptr;
  EXPECT_EQ(bd_alloc_index(1, "bd-other", kRed, &p, &bd), EEXIST) << "asked for again before the reader caught up";
  qrv_cap_p->replica = 0;
  rts_bd_log(ifs, "x", line, sizeof line);
  EXPECT_STREQ(line, "x: Bridge Domain index 1\n");
  uint8_t info[RTS_BD_INFO_LEN];
  EXPECT_EQ(rts_bd_ifstate_info(nullptr, &ifs->rts_ifs_ident, info), RTS_BD_INFO_LEN);
  EXPECT_EQ(info[0], 0) << "no name once the domain is gone";
  EXPECT_EQ(info[128], 1);

  auto del = got(reader);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(del[0].m.hdr.msglen, 100u);
  EXPECT_EQ(del[0].m.idx, 1);
  EXPECT_EQ(del[0].m.table, kRed);
  EXPECT_EQ(del[0].m.bd_f17, generation);
  EXPECT_EQ(del[0].name, "bd-a");
  EXPECT_EQ(del[0].text, "bridge domain a");
  EXPECT_EQ(del[0].m.cfg_flags, 0) << "a delete carries the key alone";
  EXPECT_FALSE(bd_index_taken(1));
  qrv_cap_p->replica = 1;
  EXPECT_EQ(bd_alloc_index(1, "bd-other", kRed, &p, &bd), 0);
  qrv_cap_p->replica = 0;
}

// A domain added while memory is short is either refused or gets its
// record: none is made that the readers would never learn of, or whose
// index would not wait for them at its delete.
TEST_F(rtsock_bridge, RecordTakenWhileMemoryIsShort) {
  const int reader = sock(1ull << RTS_KIND_BD, 4250, 0, true);
  records(reader);
  // A first domain grows the index table, so that every add below takes
  // the same allocations.
  ASSERT_EQ(req({RTM_OP_ADD, 5}), 0);
  ASSERT_EQ(req({RTM_OP_DELETE, 1}), 0);
  (void)got(reader);
  const int made = with_each_allocation_failing(8, [&] { return req({RTM_OP_ADD, 5}); }, [&](int nth, int added) {
    struct bridge_domain *bd = bd_getnext(0);
    if (added != 0) {
      EXPECT_EQ(bd, nullptr) << "failure " << nth << " left a domain";
      (void)got(reader);
      return;
    }
    ASSERT_NE(bd, nullptr) << nth;
    EXPECT_NE(bd->bd_ifstate, nullptr) << "failure " << nth << ": the domain is never replicated";
    const uint16_t idx = bd->bd_index;
    ASSERT_EQ(req({RTM_OP_DELETE, idx}), 0);
    if (bd_index_taken(idx)) (void)got(reader);
    EXPECT_FALSE(bd_index_taken(idx)) << nth;
  });
  EXPECT_GT(made, 0);
}

// The domains themselves, asked directly.
using bridge_domains = rtsock_bridge;

struct bd_params named(const char *descr) {
  struct bd_params p = {};
  snprintf(p.bp_descr, sizeof p.bp_descr, "%s", descr);
  p.bp_vtag = {100, 0x0fff, {0, 0}};
  return p;
}

// Routes and members hold a deleted domain; the last of them deletes it.
// A domain that is marked deleted is announced as changed, once.
TEST_F(bridge_domains, RoutesAndMembersHoldTheDeletion) {
  const int listener = sock(1ull << RTS_KIND_BD, 4244);
  const struct bd_params p = named("routed");
  struct bridge_domain *bd = nullptr;
  ASSERT_EQ(bd_alloc_index(BD_INDEX_NONE, "routed", kRed, &p, &bd), 0);
  const uint16_t idx = bd->bd_index;
  bd_route_ref(idx);
  bd_route_ref(idx);
  bd_route_ref(77);  // no domain: nothing
  ASSERT_EQ(got(listener).size(), 1u);
  ASSERT_EQ(bd_delete_index(idx), 0);
  EXPECT_EQ(bd_lookup_index(idx), bd) << "still routed";
  EXPECT_TRUE(bd->bd_deleted);
  auto r = got(listener);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(r[0].m.flags & RTS_BD_F_DELETED, RTS_BD_F_DELETED);
  EXPECT_EQ(bd_delete_index(idx), ENOENT) << "a second delete";
  EXPECT_EQ(bd_tlv_pointchange(idx, nullptr, 0), ENOENT) << "no change once marked";
  bd_route_unref(idx);
  EXPECT_EQ(bd_lookup_index(idx), bd);
  EXPECT_TRUE(got(listener).empty());
  bd_route_unref(idx);
  EXPECT_EQ(bd_lookup_index(idx), nullptr) << "the last route's unref deletes it";
  r = got(listener);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].m.hdr.op, RTM_OP_DELETE);

  // Members, through the binding layer's nodes.
  ASSERT_EQ(bd_alloc_index(BD_INDEX_NONE, "bound", kRed, &p, &bd), 0);
  const uint16_t bound = bd->bd_index;
  std::vector<uint32_t> seen;
  bdt::members(bd, {31, 32});
  ASSERT_EQ(bd_walk_all_members(bd->bd_index,
                                [](struct ifbd *b, void *arg) {
                                  static_cast<std::vector<uint32_t> *>(arg)->push_back(b->key.ifl);
                                  return 0;
                                },
                                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{31, 32}));
  EXPECT_EQ(bd_walk_all_members(4000, [](struct ifbd *, void *) { return 0; }, nullptr), -1);
  EXPECT_EQ(bd_ifbd_attach(bd, bd->bd_members), EEXIST);
  ASSERT_EQ(bd_delete_index(bd->bd_index), 0);
  EXPECT_FALSE(bd_would_delete(bd));
  struct ifbd *first = bd->bd_members;
  ASSERT_EQ(bd_ifbd_detach(bd, first), 0);
  EXPECT_EQ(bd_ifbd_detach(bd, first), ENOENT);
  (void)bd_try_delete(bd);
  ASSERT_NE(bd_lookup_index(bound), nullptr) << "one member left";
  ASSERT_EQ(bd_ifbd_detach(bd, bd->bd_members), 0);
  EXPECT_TRUE(bd_would_delete(bd));
  (void)bd_try_delete(bd);
  EXPECT_EQ(bd_lookup_index(bound), nullptr);
  (void)got(listener);
}

// The backup takes the master's indexes; 0xffff only while an upgrade is
// in progress. The table never gives 0xfffe or 0xffff.
TEST_F(bridge_domains, BackupIndexes) {
  const struct bd_params p = named("b");
  struct bridge_domain *bd = nullptr;
  qrv_cap_p->replica = 1;
  const int saved = issu_state;
  struct {
    int issu;
    int want;
  } states[] = {{0, ENOENT}, {48, ENOENT}, {49, 0}, {191, 0}, {192, ENOENT}};
  int n = 0;
  for (const auto &c : states) {
    issu_state = c.issu;
    char name[16];
    snprintf(name, sizeof name, "u%d", n++);
    EXPECT_EQ(bd_alloc_index(BD_INDEX_NONE, name, kRed, &p, &bd), c.want) << c.issu;
  }
  issu_state = saved;
  EXPECT_EQ(bd_alloc_index(0xfffe, "top", kRed, &p, &bd), EINVAL) << "beyond the table";
  EXPECT_EQ(bd_alloc_index(0xfffd, "last", kRed, &p, &bd), 0);
  EXPECT_EQ(bd->bd_index, 0xfffd);

  // A backup's change copies the values and the filter indexes.
  struct bd_params q = p;
  q.bp_seq = 12;
  q.bp_max_l2addr = 64;
  q.bp_cfg_flags = 0x8;
  rts_msg_info filters = {};
  filters.type = BD_TLV_FILTER_INDEX;
  filters.u.bdtlv_filter_index = {5, 6, {7, 0, 0, 0}};
  rts_msg_info *list[] = {&filters};
  ASSERT_EQ(bd_change_index(0xfffd, &q, list, 1, &bd), 0);
  EXPECT_EQ(bd->bd_seq, 12);
  EXPECT_EQ(bd->bd_max_l2addr, 64u);
  EXPECT_EQ(bd->bd_cfg_flags, 0x8);
  EXPECT_EQ(bd->bd_filter_index[2], 7);
  qrv_cap_p->replica = 0;
}

// The tag kinds: markers, no tag, one tag, two.
TEST_F(bridge_domains, VlanTagKinds) {
  struct {
    uint16_t outer, inner;
    bool tags;
    int kind;
  } cases[] = {
      {0x1fff, 5, true, 0}, {0x2fff, 5, true, 1}, {0x0fff, 5, false, 0}, {100, 0x0fff, true, 1}, {100, 200, true, 2},
  };
  int kind = -1;
  EXPECT_EQ(bd_get_bridge_vtag(nullptr, &kind), nullptr);
  EXPECT_EQ(kind, 0);
  for (const auto &c : cases) {
    struct bridge_domain bd = {};
    bd.bd_vtag = {c.outer, c.inner, {0, 0}};
    EXPECT_EQ(bd_get_bridge_vtag(&bd, &kind) != nullptr, c.tags) << c.outer;
    EXPECT_EQ(kind, c.kind) << c.outer << "/" << c.inner;
  }
}

// debug.bd.dump shows the domain whose index was written, once.
TEST_F(bridge_domains, TheDump) {
  struct bd_params p = named("dumped");
  p.bp_re_token = 0x30001;
  p.bp_cfg_flags = 0x2;
  struct bridge_domain *bd = nullptr;
  qrv_cap_p->replica = 1;
  ASSERT_EQ(bd_alloc_index(12, "dumped", kRed, &p, &bd), 0);
  qrv_cap_p->replica = 0;
  bd->bd_irb = 905;
  bd_route_ref(12);
  auto read = [](const char *index, int *error) {
    if (index != nullptr) {
      *error = kernel_sysctlbyname(nullptr, "debug.bd.dump", nullptr, nullptr, index, strlen(index), nullptr, 0);
      if (*error != 0) return std::string();
    }
    char buf[1024] = {};
    size_t len = sizeof buf;
    *error = kernel_sysctlbyname(nullptr, "debug.bd.dump", buf, &len, nullptr, 0, nullptr, 0);
    return std::string(buf);
  };
  int error = -1;
  EXPECT_EQ(read("12", &error),
            "Index: 12, Name: dumped Route Table: 7\n"
            "  Vlan outer: 100 inner: 4095, IRB: 905, State: 0 Cfg: 2\n  Tokens: RE: 30001, MLP: 0\n"
            "  Deleted: No, Implicit: No, IFBD list: empty, Routes: 1.\n");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read(nullptr, &error), "") << "the index was forgotten";
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read("13", &error), "") << "no domain 13";
  EXPECT_EQ(error, 0);
  for (const char *bad : {"", "x", "70000", "12a"}) {
    EXPECT_EQ(read(bad, &error), "") << bad;
    EXPECT_EQ(error, EINVAL) << bad;
  }
  bd_route_unref(12);
}

}  // namespace
}  // namespace rtst

namespace rtst {
namespace {

// Instance records over the fixture's tables; a plain instance (table 3)
// is made here and gets its default domain.
class vpls_rtb_records : public rtsock_bridge {
 protected:
  void SetUp() override {
    rtsock_bridge::SetUp();
    start(RTS_IFS_MESH_GROUP, rts_mesh_group_ifstate_init);
    rts_mesh_group_msg_init(nullptr);
    plain_ = bdt::make_table(kPlain, 0);
    ASSERT_NE(plain_, nullptr);
    // The cases make and remove the records themselves.
    for (struct rtb *t : {plain_, red_}) ASSERT_EQ(vpls_rtb_aux_op(t, 3), 0);
  }
  void TearDown() override {
    for (struct rtb *t : {plain_, red_, blue_})
      if (get_vpls_rtb_aux(t->rtb_id) != nullptr) EXPECT_EQ(vpls_rtb_aux_op(t, 3), 0);
    vpls_max_l2addr_learnt_per_table = saved_limit_;
    issu_state = 0;
    EXPECT_EQ(bdt::delete_table(kPlain), 0);
    rtsock_bridge::TearDown();
  }
  static vpls_rtb_tlv tlv(uint32_t type, uint32_t value) {
    vpls_rtb_tlv t = {};
    t.type = type;
    memcpy(t.value, &value, 4);
    return t;
  }
  static constexpr uint16_t kPlain = 3;
  struct rtb *plain_ = nullptr;
  uint32_t saved_limit_ = vpls_max_l2addr_learnt_per_table;
};

// A record takes the MAC limit the sysctl has at its creation; a plain
// instance gets an implicit default domain, a bridge-domain instance none;
// the record goes with its default domain, a second op 1 is EEXIST.
TEST_F(vpls_rtb_records, RecordsAndTheDefaultDomain) {
  vpls_max_l2addr_learnt_per_table = 500;
  ASSERT_EQ(vpls_rtb_aux_op(plain_, 1), 0);
  vpls_max_l2addr_learnt_per_table = 9;
  ASSERT_NE(get_vpls_rtb_aux(kPlain), nullptr);
  EXPECT_EQ(get_vpls_rtb_aux(kPlain)->vaux_max_learnt, 500u);
  EXPECT_EQ(vpls_rtb_aux_op(plain_, 1), EEXIST);
  const uint16_t def = vpls_rtb_of(plain_)->vrtb_default_bd;
  ASSERT_NE(def, 0xffff);
  const struct bridge_domain *bd = bd_lookup_index(def);
  ASSERT_NE(bd, nullptr);
  EXPECT_STREQ(bd->bd_name, "VPLS_DEFAULT_BRIDGE_DOMAIN+3");
  EXPECT_TRUE(bd->bd_private) << "an implicit domain";
  EXPECT_TRUE(mesh_group_table_exists(plain_)) << "the built-in groups";

  ASSERT_EQ(vpls_rtb_aux_op(red_, 1), 0);
  EXPECT_EQ(get_vpls_rtb_aux(kRed)->vaux_max_learnt, 9u);
  EXPECT_EQ(vpls_rtb_of(red_)->vrtb_default_bd, 0xffff) << "a bridge-domain instance";
  EXPECT_EQ(vpls_get_rtb_aux_least(), get_vpls_rtb_aux(kPlain));
  EXPECT_EQ(vpls_get_rtb_aux_next(get_vpls_rtb_aux(kPlain)), get_vpls_rtb_aux(kRed));

  EXPECT_EQ(vpls_rtb_aux_op(plain_, 2), EINVAL);
  ASSERT_EQ(vpls_rtb_aux_op(plain_, 3), 0);
  EXPECT_EQ(get_vpls_rtb_aux(kPlain), nullptr);
  EXPECT_EQ(bd_lookup_index(def), nullptr) << "the default domain went with the record";
  EXPECT_EQ(vpls_rtb_aux_op(plain_, 3), ENOENT);
}

// The instance TLVs as a table: each TLV's effect, an unknown type logged
// without stopping the list; 11 reported for a plain instance, 10 for a
// bridge-domain one.
TEST_F(vpls_rtb_records, InstanceTlvs) {
  ASSERT_EQ(vpls_rtb_aux_op(plain_, 1), 0);
  struct vpls_rtb_aux *a = get_vpls_rtb_aux(kPlain);
  struct vpls_rtb *v = vpls_rtb_of(plain_);
  a->vaux_num_learnt = 40;
  vpls_debug = 1;
  std::vector<vpls_rtb_tlv> list = {tlv(1, 30), tlv(10, 5), tlv(3, 77), tlv(4, 2), tlv(4, 3), tlv(5, 1),
                                    tlv(6, 1),  tlv(7, 1),  tlv(8, 1),  tlv(9, 300), tlv(12, 1), tlv(99, 1)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, list.data(), static_cast<uint32_t>(list.size())), 12);
  vpls_debug = 0;
  EXPECT_TRUE(logged("vpls_set_value(): Unknown TLV type 10"));
  EXPECT_TRUE(logged("vpls_set_value(): Unknown TLV type 99"));
  EXPECT_EQ(a->vaux_max_learnt, 30u);
  EXPECT_TRUE(logged("max-learnt rts reduced to 30, (now-learnt 40); aging out 10 learnt routes from table vpls-3"))
      << "the master ages the excess out (the learning cases count what goes)";
  EXPECT_EQ(a->vaux_route_hold_time, 77u);
  EXPECT_EQ(v->vrtb_route_hold_time, 77u);
  EXPECT_EQ(a->vaux_seq, 2 + 3 + 1 + 1) << "added, plus learning off and statistics on";
  EXPECT_EQ(v->vrtb_inst_flags & 0x3c0, VRTB_INST_NO_LEARN | VRTB_INST_MAC_STATS | VRTB_INST_LIMIT_DROP |
                                            VRTB_INST_LIMIT_REACHED);
  EXPECT_EQ(v->vrtb_max_mg_index, 300);
  EXPECT_EQ(a->vaux_has_vpls, 1);
  EXPECT_EQ(vpls_set_value(plain_, a, 10, &list[1]), ENOENT);
  // The default domain takes the instance's values.
  const struct bridge_domain *bd = bd_lookup_index(v->vrtb_default_bd);
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(bd->bd_max_l2addr, 30u);
  EXPECT_EQ(bd->bd_route_hold_time, 77u);
  EXPECT_EQ(bd->bd_state_flags & BD_STATE_LIMIT_REACHED, BD_STATE_LIMIT_REACHED);
  EXPECT_EQ(bd->bd_cfg_flags & (BD_CFG_LEARNING | BD_CFG_MAC_STATS | BD_CFG_LIMIT_DROP),
            BD_CFG_MAC_STATS | BD_CFG_LIMIT_DROP)
      << "learning is off in the instance";
  std::vector<vpls_rtb_tlv> on = {tlv(6, 0), tlv(5, 0)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, on.data(), 2), 2);
  EXPECT_EQ(bd->bd_cfg_flags & BD_CFG_LEARNING, BD_CFG_LEARNING);
  EXPECT_EQ(bd->bd_state_flags & BD_STATE_LIMIT_REACHED, 0);

  vpls_rtb_tlv out[VPLS_RTB_TLV_MAX];
  EXPECT_EQ(vpls_get_tlv_info(plain_, nullptr), 11);
  ASSERT_EQ(vpls_get_tlv_info(plain_, out), 11);
  std::vector<uint32_t> types;
  for (int i = 0; i < 11; i++) types.push_back(out[i].type);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}));
  ASSERT_EQ(vpls_rtb_aux_op(red_, 1), 0);
  EXPECT_EQ(vpls_get_tlv_info(red_, nullptr), 10);

  // The backup copies the sequence number and ages nothing out.
  qrv_cap_p->replica = 1;
  a->vaux_num_learnt = 30;
  std::vector<vpls_rtb_tlv> backup = {tlv(1, 10), tlv(4, 5)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, backup.data(), 2), 2);
  EXPECT_EQ(a->vaux_num_learnt, 30u);
  EXPECT_EQ(a->vaux_seq, 5);

  // Tags count only with a tag kind.
  int kind = -1;
  EXPECT_EQ(vpls_get_bridge_vtag_from_rtb(plain_, &kind), nullptr);
  v->vrtb_inst_flags |= VRTB_INST_DUAL_TAG;
  EXPECT_NE(vpls_get_bridge_vtag_from_rtb(plain_, &kind), nullptr);
  EXPECT_EQ(kind, 2);
  uint32_t max;
  uint16_t seq, mg, def;
  vpls_rtb_msg_attr_add(plain_, &max, &seq, &mg, &def);
  EXPECT_EQ(max, 10u);
  EXPECT_EQ(def, v->vrtb_default_bd);
  EXPECT_EQ(mg, 300);
}

// A backup makes no default domain above table 2: without TLV 11 it logs
// "No default BD index" and goes on; TLV 11 makes the domain at the given
// index, 0xffff is logged, and a master ignores it.
TEST_F(vpls_rtb_records, BackupDefaultDomain) {
  qrv_cap_p->replica = 1;
  ASSERT_EQ(vpls_rtb_aux_op(plain_, 1), 0);
  struct vpls_rtb *v = vpls_rtb_of(plain_);
  EXPECT_EQ(v->vrtb_default_bd, 0xffff);
  EXPECT_EQ(vpls_set_tlv_info(plain_, nullptr, 0), 0);
  std::vector<vpls_rtb_tlv> none = {tlv(12, 1)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, none.data(), 1), 1);
  EXPECT_TRUE(logged("vpls_set_tlv_info: No default BD index for RTB vpls-3"));
  std::vector<vpls_rtb_tlv> bad = {tlv(11, 0xffff)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, bad.data(), 1), 1);
  EXPECT_TRUE(logged("vpls_set_value: Got 0xffff as default BD index for RTB vpls-3"));
  qrv_cap_p->replica = 0;
  std::vector<vpls_rtb_tlv> given = {tlv(11, 61)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, given.data(), 1), 1);
  EXPECT_EQ(v->vrtb_default_bd, 0xffff) << "the master ignores TLV 11";
  qrv_cap_p->replica = 1;
  EXPECT_EQ(vpls_set_tlv_info(plain_, given.data(), 1), 1);
  EXPECT_EQ(v->vrtb_default_bd, 61);
  ASSERT_NE(bd_lookup_index(61), nullptr);
  EXPECT_STREQ(bd_lookup_index(61)->bd_name, "VPLS_DEFAULT_BRIDGE_DOMAIN+3");
  std::vector<vpls_rtb_tlv> again = {tlv(11, 62)};
  EXPECT_EQ(vpls_set_tlv_info(plain_, again.data(), 1), 1);
  EXPECT_EQ(v->vrtb_default_bd, 61) << "a default domain stays";
}

}  // namespace
}  // namespace rtst
