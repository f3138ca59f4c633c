// Route-table selection: the order of the seven sources of a table as one
// table of cases, units whose family or table is missing, and the chains
// of table next hops that in_src_rtlookup follows, with the self-pointing
// table and the flag that keeps a route in its first table.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet/in_rtb.h"
#include "sys/endian.h"
#include "sys/socketvar.h"

namespace {

rtb *make_table(const char *name, uint8_t lrid = 0) {
  rt_table_req r{};
  r.rtr_af = 2;
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = name;
  r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  r.rtr_lrid = lrid;
  r.rtr_options = 1;
  r.rtr_def_nh_type = RNH_REJECT;
  rtb *t = nullptr;
  EXPECT_EQ(rt_table_request(1, &r, &t, nullptr), 0) << name;
  return t;
}

// Deletes a table a case made.
void drop_table(rtb *t) {
  rt_table_req r{};
  r.rtr_af = t->rtb_af;
  r.rtr_id = t->rtb_id;
  rtb *out = nullptr;
  EXPECT_EQ(rt_table_request(3, &r, &out, nullptr), 0) << t->rtb_name;
}

// IPv4 families of units, by unit index, bound to tables by id.
struct families {
  std::deque<iff_t> made;
  iff_t *bind(uint32_t unit, uint16_t rtb_id) {
    if (iftable[2] == nullptr) iftable[2] = itable32_create(0, 64);
    iff_t *f = &made.emplace_back();
    f->iff_af = 2;
    f->iff_rtb_id = rtb_id;
    EXPECT_EQ(itable32_insert(iftable[2], f, &unit), 0);
    return f;
  }
  static void unbind(uint32_t unit) { itable32_remove(iftable[2], &unit); }
};

class inet_rtb : public ::testing::Test {
 protected:
  void SetUp() override { route_layer_start(); }
};

TEST_F(inet_rtb, TheFirstSourceThatAppliesWins) {
  rtb *out = make_table("sel-out"), *bound = make_table("sel-bound"), *given = make_table("sel-given"),
      *pinned = make_table("sel-pinned"), *rcv = make_table("sel-rcv"), *lr7 = make_table("sel-lr7", 7);
  rtb *deflt = rt_table_get(2, 0);
  ASSERT_EQ(lr_get_default_rtb(7, 2), lr7);
  families fam;
  fam.bind(11, out->rtb_id);
  fam.bind(12, bound->rtb_id);
  fam.bind(13, rcv->rtb_id);
  fam.bind(14, 900);  // an id that names no table
  // Units 11-14 have IPv4 families; unit 15 has none.
  struct row {
    const char *what;
    uint32_t out_ifl, bound_ifl;
    int id;
    uint16_t pcb_id;
    uint32_t rcv_ifl;
    int lrid;  // of the socket; -1: no PCB
    rtb *want;
  } rows[] = {
      {"output unit first", 11, 12, given->rtb_id, pinned->rtb_id, 13, 7, out},
      {"output unit without IPv4", 15, 12, given->rtb_id, pinned->rtb_id, 13, 7, nullptr},
      {"output unit with a missing table", 14, 12, given->rtb_id, pinned->rtb_id, 13, 7, nullptr},
      {"bound unit", 0, 12, given->rtb_id, pinned->rtb_id, 13, 7, bound},
      {"bound unit without IPv4, even with ids", 0, 15, given->rtb_id, pinned->rtb_id, 13, 7, nullptr},
      {"given id", 0, 0, given->rtb_id, pinned->rtb_id, 13, 7, given},
      {"given id 0", 0, 0, 0, pinned->rtb_id, 13, 7, deflt},
      {"given id naming no table", 0, 0, 900, pinned->rtb_id, 13, 7, nullptr},
      {"given id out of range", 0, 0, 70000, pinned->rtb_id, 13, 7, nullptr},
      {"PCB id", 0, 0, IN_RTB_NO_ID, pinned->rtb_id, 13, 7, pinned},
      {"receiving unit", 0, 0, IN_RTB_NO_ID, 0, 13, 7, rcv},
      {"receiving unit without IPv4", 0, 0, IN_RTB_NO_ID, 0, 15, 7, nullptr},
      {"socket's logical router", 0, 0, IN_RTB_NO_ID, 0, 0, 7, lr7},
      {"socket's logical router that does not exist", 0, 0, IN_RTB_NO_ID, 0, 0, 9, deflt},
      {"socket without a logical router", 0, 0, IN_RTB_NO_ID, 0, 0, SO_LRID_NONE, deflt},
      {"no PCB", 0, 0, IN_RTB_NO_ID, 0, 0, -1, deflt},
      {"no PCB, receiving unit", 0, 0, IN_RTB_NO_ID, 0, 13, -1, rcv},
  };
  for (const row &w : rows) {
    struct socket so{};
    so.so_lrid = static_cast<int16_t>(w.lrid);
    inpcb pcb{};
    pcb.socket = &so;
    pcb.bound_ifl = w.bound_ifl;
    pcb.table_index = w.pcb_id;
    EXPECT_EQ(in_rtb_lookup(2, w.lrid < 0 ? nullptr : &pcb, w.out_ifl, w.id, w.rcv_ifl), w.want) << w.what;
  }
  // A PCB bound to a unit whose IPv4 family went yields none, even with
  // a table id of its own.
  inpcb pcb{};
  pcb.bound_ifl = 12;
  pcb.table_index = pinned->rtb_id;
  EXPECT_EQ(in_rtb_lookup(2, &pcb, 0, IN_RTB_NO_ID, 0), bound);
  families::unbind(12);
  EXPECT_EQ(in_rtb_lookup(2, &pcb, 0, IN_RTB_NO_ID, 0), nullptr);
  // Another family code looks in its own unit table.
  EXPECT_EQ(in_rtb_lookup(28, nullptr, 11, IN_RTB_NO_ID, 0), nullptr);
  for (uint32_t u : {11u, 13u, 14u}) families::unbind(u);
  // Router 7 and its table go for the cases after this one.
  for (rtb *t : {out, bound, given, pinned, rcv, lr7}) drop_table(t);
  EXPECT_EQ(lr_get(7), nullptr);
}

class inet_src_rtlookup : public inet_rtb {
 protected:
  static constexpr uint32_t kDst = 0x0a010203;
  static in_addr dst() { return in_addr{htonl(kDst)}; }
  static rtentry_t *route(rtb *t, rnh_t *nh, int plen = 8) {
    uint8_t k[4] = {10, 1, 2, 3};
    return rt_add(t, uint16_t(plen), k, 0, RTT_USER, 0, 0, nh, nullptr);
  }
  // Tables name-0 .. name-(n-1): each sends 10/8 to the next; the last
  // has its own route.
  static std::vector<rtb *> chain(const std::string &name, int n, rtentry_t **last) {
    std::vector<rtb *> t;
    for (int i = 0; i < n; i++) t.push_back(make_table((name + "-" + std::to_string(i)).c_str()));
    for (int i = 0; i + 1 < n; i++)
      EXPECT_NE(route(t[i], rnh_table_alloc(t[i + 1], nullptr, 0, 1)), nullptr);
    *last = route(t[n - 1], rt_table_perm_nh(t[n - 1], RNH_RECEIVE));
    return t;
  }
};

TEST_F(inet_src_rtlookup, SixteenTableHopsResolveASeventeenthDoesNot) {
  rtentry_t *last;
  std::vector<rtb *> t = chain("hops", 18, &last);
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, t[1], 0), last) << "16 table next hops";
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, t[0], 0), nullptr) << "17 table next hops";
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, t[17], 0), last) << "no table next hop";
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, nullptr, 0), nullptr);
  // The match type and argument hold in every table of the chain.
  EXPECT_EQ(in_src_rtlookup(3, dst(), 0, t[10], 0), nullptr) << "no interface route anywhere";
}

TEST_F(inet_src_rtlookup, ATableThatPointsToItselfIsLogged) {
  rtb *self = make_table("self");
  ASSERT_NE(route(self, rnh_table_alloc(self, nullptr, 0, 1)), nullptr);
  kmem::log().clear();
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, self, 0), nullptr);
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, self, 1), nullptr);
  std::string line = "in_src_rtlookup(): table nexthop for 10.1.2.3 pointing to same table (id " +
                     std::to_string(self->rtb_id) + ")\n";
  ASSERT_EQ(kmem::log().size(), 2u) << "logged each time it is met";
  for (auto &[pri, text] : kmem::log()) {
    EXPECT_EQ(pri, 3);
    EXPECT_EQ(text, line);
  }
  // Reached through another table: the id is the starting table's.
  rtb *before = make_table("self-before");
  ASSERT_NE(route(before, rnh_table_alloc(self, nullptr, 0, 1)), nullptr);
  kmem::log().clear();
  EXPECT_EQ(in_src_rtlookup(0, dst(), 0, before, 0), nullptr);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_NE(kmem::log()[0].second.find("(id " + std::to_string(before->rtb_id) + ")"), std::string::npos);
}

TEST_F(inet_src_rtlookup, TheFlagKeepsARouteOfAnotherTablesUnitInTheFirstTable) {
  rtb *start = make_table("flag-start"), *other = make_table("flag-other"), *third = make_table("flag-third");
  rtentry_t *first = route(start, rnh_table_alloc(other, nullptr, 0, 1));
  ASSERT_NE(first, nullptr);
  iff_t fam{};
  fam.iff_af = 2;
  static rnh_t nh{};
  nh.rnh_type = RNH_UNICAST;
  nh.rnh_iff = &fam;
  rtentry_t *final = route(other, &nh, 16);
  ASSERT_NE(final, nullptr);
  struct row {
    const char *what;
    uint16_t home;  // table id of the next hop's family
    bool has_family;
    rtentry_t *with_flag;
  } rows[] = {
      {"a unit of the other table", other->rtb_id, true, first},
      {"a unit of a third table", third->rtb_id, true, first},
      {"a unit of the starting table", start->rtb_id, true, final},
      {"a unit whose table is gone", 900, true, final},
      {"no family", 0, false, final},
  };
  for (const row &w : rows) {
    fam.iff_rtb_id = w.home;
    nh.rnh_iff = w.has_family ? &fam : nullptr;
    EXPECT_EQ(in_src_rtlookup(0, dst(), 0, start, 1), w.with_flag) << w.what;
    EXPECT_EQ(in_src_rtlookup(0, dst(), 0, start, 0), final) << w.what;
  }
  nh.rnh_iff = nullptr;
  rt_delete(other, final);
}

}  // namespace
