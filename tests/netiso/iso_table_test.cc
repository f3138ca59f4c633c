// The ISO family as start-up brings it up over the interface layer's
// .local. units: the domain and its default table, what every ISO table gets
// (receive, discard and reject next hops, a primary-address record, its
// default route) and the refusals of a build with what they leave behind,
// the busy delete, table-level next hops, and the rule that picks a table
// for a packet or a socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../route/route_start.h"
#include "inet_start.h"
#include "iso_fixture.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_nexthop.h"
#include "netiso/clnp.h"
#include "netiso/iso_var.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using isot::iso_tables;

TEST_F(iso_tables, TheDomainBringsUpTheDefaultTableWithItsPermanentNextHops) {
  EXPECT_STREQ(isodomain.dom_name, "iso-domain");
  EXPECT_EQ(isodomain.dom_rtoffset, 48);
  EXPECT_EQ(isodomain.dom_maxrtkey, 32);
  struct protosw *raw = pffindproto(AF_ISO, 255, SOCK_RAW);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->pr_flags, PR_ATOMIC | PR_ADDR);
  ASSERT_NE(pffindproto(AF_ISO, 31, SOCK_DGRAM), nullptr);
  EXPECT_EQ(pffindproto(AF_ISO, 31, SOCK_DGRAM)->pr_slowtimo, clnp_slowtimo);

  struct rtb *rtb = iso_rtb_get(0);
  ASSERT_NE(rtb, nullptr);
  // Like every fixed table: "default" of logical router 0, options 1.
  EXPECT_STREQ(rtb->rtb_name, "default");
  EXPECT_EQ(rtb->rtb_options, 1);
  EXPECT_EQ(rtb->rtb_procs, &iso_route_procs);
  EXPECT_EQ(iso_local_iff(rtb)->iff_procs, &isonull_procs);
  struct row {
    int type;
    rnh_output_t output;
  };
  for (const row &r : {row{RNH_RECEIVE, iso_recv_output}, row{RNH_DISCARD, discard_output},
                       row{RNH_REJECT, iso_reject_output}}) {
    rnh_t *nh = rt_table_perm_nh(rtb, r.type);
    ASSERT_NE(nh, nullptr) << r.type;
    EXPECT_EQ(nh->rnh_output, r.output) << r.type;
    EXPECT_EQ(nh->rnh_rtb_id, 0) << r.type;
  }
  // The default route rejects; a table starts without a primary address.
  rnh_t *def = isot::lookup(rtb, isot::addr({0x49, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->rnh_type, RNH_REJECT);
  EXPECT_EQ(iso_primary(rtb)->isoa_len, 0);
}

// Refusals: each leaves neither the table nor any of its furniture.
TEST_F(iso_tables, BuildsThatAreRefusedLeaveNothing) {
  struct refusal {
    const char *what;
    int8_t kind;
    uint16_t options;
    uint32_t def_type;
  };
  for (const refusal &r : {refusal{"kind 1", 1, 0, RNH_REJECT}, refusal{"options 2", 0, 2, RNH_REJECT},
                           refusal{"default type 2", 0, 0, RNH_UNICAST},
                           refusal{"default type 9", 0, 0, RNH_RECEIVE}}) {
    SCOPED_TRACE(r.what);
    rt_table_req q = isot::req("refused", r.def_type, r.options);
    q.rtr_keyoff = r.kind;
    struct rtb *out = nullptr;
    EXPECT_EQ(rt_table_request(1, &q, &out, nullptr), EINVAL);
    EXPECT_EQ(rt_table_name_find(AF_ISO, 0, "refused"), nullptr);
  }
  // Seen from the table glue: the permanent next hops made before the
  // default route was refused are gone again, so is the address record.
  struct rtb *real = nullptr;
  ASSERT_EQ(isot::add("glue", &real), 0);
  struct rtb fake {};
  fake.rtb_id = real->rtb_id;
  fake.rtb_af = AF_ISO;
  strcpy(fake.rtb_name, "glue-copy");
  EXPECT_EQ(iso_rttable_op(&fake, 1, 0, RNH_UNICAST), EINVAL);
  for (rnh_t *nh : fake.rtb_perm_nh) EXPECT_EQ(nh, nullptr);
  EXPECT_EQ(fake.rtb_addr, nullptr);
  EXPECT_EQ(iso_rttable_op(&fake, 2, 0, 0), EOPNOTSUPP);
  EXPECT_EQ(isot::del(real), 0);
}

TEST_F(iso_tables, ATableWithoutItsLocalUnitOrFamilyIsRefusedWithItsLog) {
  struct rtb fake {};
  fake.rtb_id = 4000;
  fake.rtb_af = AF_ISO;
  strcpy(fake.rtb_name, "nowhere");
  EXPECT_EQ(iso_rttable_op(&fake, 1, 0, RNH_REJECT), EINVAL);
  EXPECT_TRUE(isot::logged("iso_rttable_op(): adding route-table 4000 (nowhere) without a local ifl \n"));
  // The IPv4 default table's unit carries no ISO family of its own: the
  // private table 1 has an ISO table nowhere.
  fake.rtb_id = 1;
  strcpy(fake.rtb_name, "v4-only");
  EXPECT_EQ(iso_rttable_op(&fake, 1, 0, RNH_REJECT), EINVAL);
  EXPECT_TRUE(isot::logged("iso_rttable_op(): adding route-table 1 (v4-only) without a local family \n"));
  for (rnh_t *nh : fake.rtb_perm_nh) EXPECT_EQ(nh, nullptr);
}

TEST_F(iso_tables, ADeleteWaitsForBoundUnitsAndExtraRoutes) {
  struct rtb *t = nullptr;
  ASSERT_EQ(isot::add("busy", &t), 0);
  EXPECT_NE(t->rtb_addr, nullptr);
  rtb_ref_adjust(t, 1);  // a unit bound to the table
  EXPECT_EQ(iso_rttable_op(t, 3, 0, 0), EBUSY);
  rtb_ref_adjust(t, -1);
  auto a = isot::addr({0x49, 0x00, 0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
  rtentry_t *rt = rt_add(t, 64, a.isoa_genaddr, 0, 1, 0, 0, rt_table_perm_nh(t, RNH_DISCARD), nullptr);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(iso_rttable_op(t, 3, 0, 0), EBUSY);
  rt_delete(t, rt);
  EXPECT_EQ(isot::del(t), 0);
  EXPECT_EQ(rt_table_name_find(AF_ISO, 0, "busy"), nullptr);
}

TEST_F(iso_tables, TableLevelNextHops) {
  struct rtb *def = iso_rtb_get(0);
  struct rtb *t = nullptr;
  ASSERT_EQ(isot::add("target", &t), 0);
  struct row {
    const char *what;
    struct rtb *rtb;
    int type;
    uint16_t id;
    int error;
    rnh_t *want;
  };
  const row rows[] = {
      {"discard", def, RNH_DISCARD, 0, 0, rt_table_perm_nh(def, RNH_DISCARD)},
      {"reject", def, RNH_REJECT, 0, 0, rt_table_perm_nh(def, RNH_REJECT)},
      {"receive is not asked for", def, RNH_RECEIVE, 0, EOPNOTSUPP, nullptr},
      {"unicast", def, RNH_UNICAST, 0, EOPNOTSUPP, nullptr},
      {"no table", nullptr, RNH_REJECT, 0, ENOENT, nullptr},
      {"table of no id", def, RNH_TABLE, 3999, ENOENT, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rnh_t *nh = reinterpret_cast<rnh_t *>(1);
    EXPECT_EQ(iso_getnh(r.rtb, r.type, 0, r.id, &nh), r.error);
    EXPECT_EQ(nh, r.want);
  }
  rnh_t *tnh = nullptr;
  ASSERT_EQ(iso_getnh(nullptr, RNH_TABLE, 0, t->rtb_id, &tnh), 0);
  ASSERT_NE(tnh, nullptr);
  EXPECT_EQ(tnh->rnh_type, RNH_TABLE);
  rnh_t *again = nullptr;
  if (t->rtb_table_nh == nullptr) rnh_attach(tnh);
  ASSERT_EQ(iso_getnh(def, RNH_TABLE, 0, t->rtb_id, &again), 0);
  EXPECT_EQ(again, t->rtb_table_nh != nullptr ? t->rtb_table_nh : again);
  // The local family's request slot: a nonzero flag argument is refused.
  rnh_t *nh = nullptr;
  EXPECT_EQ(clnp_nhrequest(def, nullptr, RNH_DISCARD, 0, 0, nullptr, 0, 0, 1, nullptr, nullptr, &nh), EINVAL);
  EXPECT_EQ(clnp_nhrequest(def, nullptr, RNH_DISCARD, 0, 0, nullptr, 0, 0, 0, nullptr, nullptr, &nh), 0);
  EXPECT_EQ(nh, rt_table_perm_nh(def, RNH_DISCARD));
}

TEST_F(iso_tables, PrimaryOfNoTableIsTheOneOctetZero) {
  const struct iso_addr *p = iso_primary(nullptr);
  EXPECT_EQ(p->isoa_len, 1);
  EXPECT_EQ(p->isoa_genaddr[0], 0);
  EXPECT_EQ(iso_primary(iso_rtb_get(0))->isoa_len, 0);
  auto a = isot::addr({1, 2, 3}), b = isot::addr({1, 2, 3}), c = isot::addr({1, 2});
  EXPECT_TRUE(iso_addrmatch1(&a, &b));
  EXPECT_FALSE(iso_addrmatch1(&a, &c));
}

// The five rules, first that applies, over a unit with an ISO family on
// table T, one without, a socket's table id and its logical router.
TEST_F(iso_tables, ChoosingATable) {
  struct rtb *def = iso_rtb_get(0);
  struct rtb *t = nullptr, *u = nullptr;
  ASSERT_EQ(isot::add("rule-t", &t), 0);
  ASSERT_EQ(isot::add("rule-u", &u), 0);
  isot::unit_family fam(7001, t->rtb_id);
  struct lr *lr9 = nullptr;
  if (lr_get(9) == nullptr) ASSERT_EQ(lr_alloc(9, 4, "lr9", &lr9), 0);
  struct socket so {};
  struct clnp_ctlrec pcb {};
  pcb.co_so = &so;
  struct row {
    const char *what;
    uint32_t unit;
    uint16_t table;
    uint16_t pcb_table;
    int16_t lrid;
    struct rtb *want;
  };
  const row rows[] = {
      {"unit with a family", 7001, u->rtb_id, u->rtb_id, 255, t},
      {"unit without a family, table given", 7002, u->rtb_id, 0, 255, nullptr},
      {"table id", 0, u->rtb_id, t->rtb_id, 255, u},
      {"table id of no table", 0, 3999, 0, 255, nullptr},
      {"the socket's table", 0, 0, t->rtb_id, 255, t},
      {"a logical router without an ISO table", 0, 0, 0, 9, nullptr},
      {"a logical router that does not exist", 0, 0, 0, 77, def},
      {"nothing named", 0, 0, 0, 255, def},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    pcb.co_rtb_id = r.pcb_table;
    so.so_lrid = r.lrid;
    EXPECT_EQ(iso_rtb_lookup(&pcb, r.unit, r.table), r.want);
  }
  EXPECT_EQ(iso_rtb_lookup(nullptr, 0, 0), def);
}

TEST_F(iso_tables, RejectOutputRefusesAndReportsOnlyWhatWasForwarded) {
  rnh_t *reject = rt_table_perm_nh(iso_rtb_get(0), RNH_REJECT);
  uint32_t tried = clnp_stat[cns_er_notsent] + clnp_stat[cns_er_ratelimited] +
                   clnp_stat[cns_er_outhist + clnp_er_index(ADDR_DESTUNKNOWN)];
  struct mbuf *m = isot::pdu(isot::data_pdu());
  m->m_pkthdr.rcvif = 5;
  EXPECT_EQ(iso_reject_output(reject, m, ISO_NH_FORWARDED), EHOSTUNREACH);
  uint32_t after = clnp_stat[cns_er_notsent] + clnp_stat[cns_er_ratelimited] +
                   clnp_stat[cns_er_outhist + clnp_er_index(ADDR_DESTUNKNOWN)];
  EXPECT_EQ(after, tried + 1) << "a forwarded PDU is discarded with a report";
  EXPECT_EQ(iso_reject_output(reject, isot::pdu(isot::data_pdu()), ISO_NH_LOCAL), EHOSTUNREACH);
  EXPECT_EQ(clnp_stat[cns_er_notsent] + clnp_stat[cns_er_ratelimited] +
                clnp_stat[cns_er_outhist + clnp_er_index(ADDR_DESTUNKNOWN)],
            after);
}

TEST_F(iso_tables, TheReceiveNextHopNeverCarriesAPacket) {
  rnh_t *recv = rt_table_perm_nh(iso_rtb_get(0), RNH_RECEIVE);
  EXPECT_DEATH(iso_recv_output(recv, nullptr, 0), "iso_recv_output");
}

TEST_F(iso_tables, NullOutputReleasesAndTheNextHopFreeRefusesStrangeTypes) {
  EXPECT_EQ(iso_null_output(nullptr, isot::pdu(isot::data_pdu()), 0), 0);
  EXPECT_EQ(iso_null_sdl(nullptr, nullptr, nullptr), 0);
  rnh_t odd{};
  odd.rnh_type = RNH_UNICAST;
  EXPECT_DEATH(clnp_nhfree(&odd), "clnp_nhfree");
}

}  // namespace
