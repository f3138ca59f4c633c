// Route tables and logical routers through the table request, with the IP
// families' table operations: names and ids, the errors of an add, deletes
// that wait for their routes, the default table of a logical router, the
// reserved next-hop indexes, bindings; and routes in those tables: their
// prefixes, changes, lookups through table next hops, CoS records.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/nh_rusage.h"
#include "net/rt_cos.h"
#include "net/if_var.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "netrtsock/rts_rtlisteners.h"
#include "route_start.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {
// Logical units exist when their index maps to a record in the unit table.
// Two indexes no unit has yet, made units; drop_units takes them away.
void make_units(uint32_t *a, uint32_t *b) {
  // One static int stands for each made unit. The tests need only a non-null record under the
  // index, and being static it keeps a valid address after the helper returns.
  static int unit_stand_in;
  // The unit table may not exist when a test runs alone, so it is made on first use and then stays
  // for later tests.
  if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 64);
  uint32_t *want[2] = {a, b};
  // The search for the second index goes on from where the first ended. Nothing is inserted until
  // both are picked, so the step past each pick is what keeps the two apart: with 70 and 71 free,
  // a gets 70 and b gets 71.
  uint32_t i = 70;
  for (uint32_t *w : want) {
    while (itable32_lookup(iftable[0], &i) != nullptr) i++;
    *w = i++;
  }
  for (uint32_t *w : want) ASSERT_EQ(itable32_insert(iftable[0], &unit_stand_in, w), 0);
}
// Takes away only the records. A test calls it last, once its bindings are gone, so that the next
// search can find the same indexes free again.
void drop_units(std::initializer_list<uint32_t> indexes) {
  for (uint32_t i : indexes) itable32_remove(iftable[0], &i);
}
}  // namespace

namespace {

// Writes the most significant byte first, as prefixes and addresses are compared bit by bit from
// the top: 0x0a010203 becomes the bytes 10, 1, 2, 3.
void put4(uint8_t *b, uint32_t k) {
  b[0] = k >> 24;
  b[1] = k >> 16;
  b[2] = k >> 8;
  b[3] = k;
}

// The kernel state the tests share: the index space and both families'
// fixed tables, made once. Each test names tables and prefixes of its own.
class route_tables : public ::testing::Test {
 protected:
  // Runs before each test, while the tables live on in the process. A test that puts routes into a
  // fixed table must therefore take them out itself.
  void SetUp() override { route_layer_start(true); }
  // Fills a request that an add accepts as it is: key offset 0, options 1 and a reject default.
  // The refusal tests start from this and spoil one field at a time.
  static rt_table_req req(int af, uint16_t id, const char *name, uint8_t lrid = 0) {
    rt_table_req r{};
    r.rtr_af = static_cast<uint8_t>(af);
    r.rtr_id = id;
    r.rtr_name = name;
    // The length counts the terminating NUL, so a name of 128 characters is sent as 129. Without a
    // name it stays 0.
    r.rtr_namelen = name ? static_cast<uint32_t>(strlen(name) + 1) : 0;
    r.rtr_lrid = lrid;
    r.rtr_options = 1;
    r.rtr_def_nh_type = RNH_REJECT;
    return r;
  }
  // Runs request 1, the add. The out pointer is written on failure too, and is then null unless
  // the request set it, so a caller should look at the returned error first.
  static int add(int af, uint16_t id, const char *name, rtb **out = nullptr, uint8_t lrid = 0) {
    rt_table_req r = req(af, id, name, lrid);
    rtb *t = nullptr;
    int e = rt_table_request(1, &r, &t, nullptr);
    if (out) *out = t;
    return e;
  }
  // Names the table by family and id alone; the router id stays 0 even for tables of other
  // routers. The table is read here, so it must not have been freed by an earlier delete.
  static int op(int o, rtb *t) {
    rt_table_req r = req(t->rtb_af, t->rtb_id, nullptr);
    rtb *out = nullptr;
    return rt_table_request(o, &r, &out, nullptr);
  }
  // Adds a route with owner 0 and no route data. Without a next hop it gets the receive next hop
  // of the same table, which lets a test tell from the answer which table was searched.
  static rtentry_t *route(rtb *t, uint32_t key, int plen, int type = RTT_USER, rnh_t *nh = nullptr,
                          uint32_t ifx = 0, uint16_t flags = 0) {
    uint8_t k[4];
    put4(k, key);
    return rt_add(t, static_cast<uint16_t>(plen), k, 0, static_cast<uint8_t>(type), ifx, flags,
                  nh ? nh : rt_table_perm_nh(t, RNH_RECEIVE), nullptr);
  }
  // A lookup record: length at 2, receiving unit at 8, address from 12.
  static rnh_t *lookup(rtb *t, uint32_t dst, uint32_t ifx = 0, rtentry_t **rt = nullptr) {
    uint8_t rec[16] = {};
    // Sets the two-byte length at offset 2 to 100. The counter test relies on it: two counted
    // lookups add up to 200 bytes.
    rec[3] = 100;
    put4(rec + 8, ifx);
    put4(rec + 12, dst);
    return rtb_rt_lookup(t, rec, rt);
  }
};

TEST_F(route_tables, TheFixedTablesOfTheFamilies) {
  // IPv4 has three fixed tables and IPv6 two. The private names repeat across the families with
  // the same ids.
  struct row {
    int af;
    uint16_t id;
    const char *name;
  } rows[] = {{2, 0, "default"}, {2, 1, "__quorval_private1__"}, {2, 2, "__quorval_private2__"},
              {28, 0, "default"}, {28, 1, "__quorval_private1__"}};
  for (const row &w : rows) {
    rtb *t = rt_table_get(w.af, w.id);
    ASSERT_NE(t, nullptr) << w.af << "/" << w.id;
    EXPECT_STREQ(t->rtb_name, w.name);
    EXPECT_STREQ(t->rtb_lrname, "null");
    // Only the default table, id 0, has the first-byte cache; the private tables are searched
    // without one.
    EXPECT_EQ(t->rtb_cache != nullptr, w.id == 0);
    EXPECT_EQ(rt_table_name_find(w.af, 0, w.name), t);
    EXPECT_EQ(rtb_get_def_rt_nh_type(t), RNH_REJECT);
  }
  EXPECT_EQ(rt_table_get(2, 1)->rtb_flags & RTBF_PRIVATE1, RTBF_PRIVATE1);
  // IPv6 has no table 2 at the start. Another test makes it and deletes it again, so this holds in
  // whatever order the tests run.
  EXPECT_EQ(rt_table_get(28, 2), nullptr);
  EXPECT_EQ(lr_get_default_rtb(0, 2), rt_table_get(2, 0));
  EXPECT_EQ(rt_table_default[28], rt_table_get(28, 0));
  // Families that registered nothing.
  for (int af : {7, 37, 50}) EXPECT_EQ(add(af, RT_TABLE_ID_BY_NAME, "x"), EPROTONOSUPPORT) << af;
  // Family numbers 0 and 62 are bad values and give EINVAL, unlike the families above, which are
  // valid numbers that have no table operations.
  EXPECT_EQ(add(0, RT_TABLE_ID_BY_NAME, "x"), EINVAL);
  EXPECT_EQ(add(62, RT_TABLE_ID_BY_NAME, "x"), EINVAL);
}

TEST_F(route_tables, ANameHasOneIdInEveryFamily) {
  rtb *a, *b, *c;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "blue", &a), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "green", &c), 0);
  ASSERT_EQ(add(28, RT_TABLE_ID_BY_NAME, "blue", &b), 0);
  EXPECT_EQ(a->rtb_id, b->rtb_id);
  EXPECT_NE(a->rtb_id, c->rtb_id);
  for (rtb *t : {a, b, c}) EXPECT_GT(t->rtb_id, 2) << "ids 1 and 2 are never given by name";
  // The sequence number grows by one per table made. This compares a with c because they were
  // added one after the other; b came later.
  EXPECT_EQ(a->rtb_seqno + 1, c->rtb_seqno);
  // An id asked for with a known name gets the name's id.
  rtb *d;
  ASSERT_EQ(add(28, 40, "green", &d), 0);
  EXPECT_EQ(d->rtb_id, c->rtb_id);
  // Leaves no table behind: an id is tied to its name as long as some family has a table of that
  // name, so leftovers would change the ids later tests get.
  for (rtb *t : {a, b, c, d}) EXPECT_EQ(op(3, t), 0);
}

TEST_F(route_tables, AnAddRefusesWhatItCannotTake) {
  std::string long_name(128, 'n');
  // Each row should fail for one reason only. Rows 4, 5, 7 and 8 get their bad field after the
  // initializer.
  struct row {
    const char *what;
    rt_table_req r;
    int err;
  } rows[] = {
      {"default twice", req(2, 0, "default"), EEXIST},
      {"a known name", req(2, RT_TABLE_ID_BY_NAME, "__quorval_private2__"), EEXIST},
      {"no name", req(2, RT_TABLE_ID_BY_NAME, nullptr), EDESTADDRREQ},
      {"router 255", req(2, RT_TABLE_ID_BY_NAME, "r", 255), EDESTADDRREQ},
      {"key offset 17", req(2, RT_TABLE_ID_BY_NAME, "k"), EINVAL},
      {"key offset -3", req(2, RT_TABLE_ID_BY_NAME, "k"), EINVAL},
      {"a name without room for its NUL", req(2, RT_TABLE_ID_BY_NAME, long_name.c_str()), EINVAL},
      {"a router name without room", req(2, RT_TABLE_ID_BY_NAME, "lr"), EINVAL},
      {"another reserved table next hop", req(28, 2, "six-two"), EINVAL},
  };
  // These subscripts count the rows from 0, so a row inserted or moved above must shift them too.
  rows[4].r.rtr_keyoff = 17;
  rows[5].r.rtr_keyoff = -3;
  rows[7].r.rtr_lrid = 9;
  rows[7].r.rtr_lrname = long_name.c_str();
  // 128 characters and the NUL: the same length that is refused for the table name in row 6.
  rows[7].r.rtr_lrnamelen = 129;
  rows[8].r.rtr_table_nh_index = 99;
  for (auto &w : rows) {
    rtb *t = nullptr;
    EXPECT_EQ(rt_table_request(1, &w.r, &t, nullptr), w.err) << w.what;
  }
  EXPECT_EQ(lr_get(9), nullptr) << "a refused add leaves no logical router";
  // The computed index itself is accepted.
  rt_table_req ok = req(28, 2, "six-two");
  // The reserved index is 1 + 10 * table id + family slot. For table 2 and IPv6, slot 1, that is 1
  // + 20 + 1 = 22; the 99 of the last row is refused because it differs.
  ok.rtr_table_nh_index = 1 + 10 * 2 + 1;
  rtb *t = nullptr;
  ASSERT_EQ(rt_table_request(1, &ok, &t, nullptr), 0);
  ASSERT_NE(t->rtb_table_nh, nullptr);
  EXPECT_EQ(t->rtb_table_nh->rnh_index, 22u);
  EXPECT_EQ(t->rtb_table_nh->rnh_refcnt, 1u);
  // Takes IPv6 table 2 away again, since the test of the fixed tables expects it to be absent.
  EXPECT_EQ(op(3, t), 0);
  EXPECT_EQ(rt_table_get(28, 2), nullptr);
}

TEST_F(route_tables, ADeleteWaitsForTheRoutesOfTheTable) {
  rtb *t;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "busy", &t), 0);
  // The id is kept apart because the table is freed further down, after which it can be asked for
  // only by number or name.
  uint16_t id = t->rtb_id;
  rtentry_t *r = route(t, 0x0a000000, 8);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(op(3, t), EBUSY);
  EXPECT_EQ(rt_table_get(2, id), t);
  EXPECT_TRUE(t->rtb_flags & RTBF_DELETED);
  EXPECT_EQ(op(4, t), 0) << "a get still finds it";
  // The first delete marked the table, so a second delete finds nothing to delete, although a
  // plain get by id still returns it.
  EXPECT_EQ(op(3, t), ENOENT);
  EXPECT_EQ(op(7, t), ENOENT);
  // A walk holds the table: the last route goes, the table stays.
  t->rtb_flags |= RTBF_DONT_FREE;
  // A table that is marked deleted but not yet freed still takes a route, and this one then keeps
  // it alive as the first did.
  rtentry_t *r2 = route(t, 0x0b000000, 8);
  rt_delete(t, r);
  EXPECT_EQ(rt_table_get(2, id), t);
  // The flag must be cleared before the last user route goes, as that delete is the one that frees
  // the table. From then on t must not be used.
  t->rtb_flags &= ~RTBF_DONT_FREE;
  // Counted just before the delete, so that a drop in the blocks of this type shows that memory
  // really was given back.
  int64_t before = kmem::blocks(M_RTABLE);
  rt_delete(t, r2);
  EXPECT_EQ(rt_table_get(2, id), nullptr) << "freed with its permanent routes left";
  EXPECT_LT(kmem::blocks(M_RTABLE), before);
  EXPECT_EQ(rt_table_name_find(2, 0, "busy"), nullptr);
  // The name's index went with its last table.
  uint16_t again = RT_TABLE_ID_BY_NAME;
  // Asking for an index by name gives the lowest free one or a known one; getting the old id back
  // shows that it had been released.
  ASSERT_EQ(rt_table_name_to_index("busy", &again), 0);
  EXPECT_EQ(again, id);
}

TEST_F(route_tables, TheDefaultMovesToTheNextHigherTableOfItsRouter) {
  rtb *a, *b, *other, *c;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "lr5-a", &a, 5), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "lr6-x", &other, 6), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "lr5-b", &b, 5), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "lr5-c", &c, 5), 0);
  // Checks that the table of router 6 lies between two tables of router 5 by id. Without that the
  // move of the default below would prove nothing.
  ASSERT_LT(a->rtb_id, other->rtb_id);
  EXPECT_EQ(lr_get_default_rtb(5, 2), a);
  // One reference for each of the three tables of router 5; the router goes when the last of them
  // does.
  EXPECT_EQ(lr_get(5)->lr_references, 3u);
  EXPECT_EQ(op(3, a), 0);
  EXPECT_EQ(lr_get_default_rtb(5, 2), b) << "not the other router's table in between";
  // Deleting a table that is not the default leaves the default where it is.
  EXPECT_EQ(op(3, c), 0);
  EXPECT_EQ(lr_get_default_rtb(5, 2), b);
  EXPECT_EQ(op(3, b), 0);
  EXPECT_EQ(lr_get(5), nullptr) << "freed with its last table";
  EXPECT_EQ(lr_get_default_rtb(6, 2), other);
  EXPECT_TRUE(match_lr_index(6, 2, other->rtb_id, 1, 0));
  EXPECT_FALSE(match_lr_index(5, 2, other->rtb_id, 1, 0));
  // Here the last argument carries the router, so 5 matches 5 with table id 0, even though router
  // 5 has been freed by now.
  EXPECT_TRUE(match_lr_index(5, 2, 0, 2, 5));
  EXPECT_EQ(op(3, other), 0);
  EXPECT_EQ(lr_get(6), nullptr);
}

TEST_F(route_tables, ReservedIndexesOfTheTenFamilies) {
  // The order of this list is the order of the slots: the position of a family is its offset
  // within each block of ten.
  const int fams[] = {2, 28, 37, 7, 55, 56, 60, 57, 61, 50};
  for (int p = 0; p < 10; p++) {
    EXPECT_EQ(rt_table_af_reserved_nh_offset(fams[p]), p);
    for (uint16_t t = 0; t <= 2; t++) {
      nh_idx_t idx;
      rtb_table_nh_index_to_use(fams[p], t, &idx);
      // The reserved table next hops fill 1 to 30: table 0 with the first family gives 1, and
      // table 2 with the last gives 1 + 20 + 9 = 30.
      EXPECT_EQ(idx, 1u + 10 * t + p);
    }
  }
  for (int af : {1, 3, 43, 62}) EXPECT_EQ(rt_table_af_reserved_nh_offset(af), -1) << af;
  rtb *six1 = rt_table_get(28, 1);
  EXPECT_EQ(six1->rtb_table_nh->rnh_index, 12u);
  nh_idx_t idx;
  rtb_perm_nh_index_to_use(six1, 3, &idx);
  // The permanent indexes checked here fit 31 + 80 * table id + 8 * family slot + number: IPv6
  // table 1 with number 3 gives 31 + 80 + 8 + 3 = 122, and IPv4 table 0 runs from 31 to 38.
  EXPECT_EQ(idx, 122u);
  // The IPv4 default table's permanent next hops sit at their slots.
  rtb *four0 = rt_table_get(2, 0);
  EXPECT_EQ(rt_table_perm_nh(four0, RNH_MCAST_LINK)->rnh_index, 31u);
  EXPECT_EQ(rt_table_perm_nh(four0, RNH_DENY)->rnh_index, 38u);
  EXPECT_EQ(nhid_lookup_idx(38), rt_table_perm_nh(four0, RNH_DENY));
  // The death checks run the call in a child process, so the panic does not end the run. Table 3
  // is the first id past the reserved 0 to 2.
  EXPECT_DEATH(rtb_table_nh_index_to_use(2, 3, &idx), "non reserved routing table id 3");
  EXPECT_DEATH(rtb_table_nh_index_to_use(1, 0, &idx), "bad family value 1");
}

std::vector<std::pair<int, uint32_t>> binding_reports;
// Keeps the operation and the unit but not the table, so two reports for different tables look the
// same in the list.
int record_binding(void *, int op, uint8_t, uint32_t ifl, rtb *) {
  binding_reports.push_back({op, ifl});
  return 0;
}

TEST_F(route_tables, BindingsAreReportedAsTheyChange) {
  rtb *t, *u;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "reported", &t), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "reported2", &u), 0);
  uint32_t unit_a, unit_b, out_ifl;
  rtb *out;
  make_units(&unit_a, &unit_b);
  binding_reports.clear();
  // Registered before the first binding so that no change is missed, and taken off again before
  // the list is compared.
  ASSERT_TRUE(rts_ifrtbregister(0, record_binding, nullptr));
  ASSERT_EQ(rt_table_if_request(1, 2, unit_a, t->rtb_id, &out_ifl, &out), 0);
  // Binding the same table again replaces the binding with itself.
  ASSERT_EQ(rt_table_if_request(2, 2, unit_a, t->rtb_id, &out_ifl, &out), 0);
  // Binding to the same table must give back the old reference as it takes the new one; otherwise
  // the count would be 2 and the later delete would be held up.
  EXPECT_EQ(t->rtb_refcnt, 1u);
  ASSERT_EQ(rt_table_if_request(2, 2, unit_a, u->rtb_id, &out_ifl, &out), 0);
  ASSERT_EQ(rt_table_if_request(3, 2, unit_a, 0, &out_ifl, &out), 0);
  (void)rts_ifrtbregister(1, record_binding, nullptr);
  // The two entries with operation 2 are the binding to the same table and the move to the other
  // one: a replacement is reported even when nothing changes.
  EXPECT_EQ(binding_reports, (std::vector<std::pair<int, uint32_t>>{
                                 {1, unit_a}, {2, unit_a}, {2, unit_a}, {3, unit_a}}));
  EXPECT_EQ(t->rtb_refcnt, 0u);
  EXPECT_EQ(u->rtb_refcnt, 0u);
  EXPECT_EQ(op(3, t), 0);
  EXPECT_EQ(op(3, u), 0);
  drop_units({unit_a, unit_b});
}

TEST_F(route_tables, BindingsHoldTableReferences) {
  rtb *t, *u;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "bound", &t), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "other", &u), 0);
  uint32_t out_ifl;
  rtb *out;
  uint32_t unit_a, unit_b;
  {
    // The first two free indexes: no unit has them yet.
    uint32_t probe = 0;
    // A probe of 0 means not found yet, which works because the search starts at 70. The unit
    // table itself may be absent, and then the first index will do.
    for (uint32_t i = 70; probe == 0; i++)
      if (iftable[0] == nullptr || itable32_lookup(iftable[0], &i) == nullptr) probe = i;
    EXPECT_EQ(rt_table_if_request(1, 2, probe, t->rtb_id, &out_ifl, &out), ENOENT) << "no such unit";
  }
  make_units(&unit_a, &unit_b);
  // An id without a table is told apart from an index without a unit: EDESTADDRREQ here, ENOENT
  // above.
  EXPECT_EQ(rt_table_if_request(1, 2, unit_a, 999, &out_ifl, &out), EDESTADDRREQ);
  ASSERT_EQ(rt_table_if_request(1, 2, unit_a, t->rtb_id, &out_ifl, &out), 0);
  ASSERT_EQ(rt_table_if_request(1, 2, unit_b, t->rtb_id, &out_ifl, &out), 0);
  EXPECT_EQ(t->rtb_refcnt, 2u);
  ASSERT_EQ(rt_table_if_request(2, 2, unit_b, u->rtb_id, &out_ifl, &out), 0);
  EXPECT_EQ(t->rtb_refcnt, 1u);
  EXPECT_EQ(u->rtb_refcnt, 1u);
  ASSERT_EQ(rt_table_if_request(4, 2, unit_a, 0, &out_ifl, &out), 0);
  EXPECT_EQ(out, t);
  // Operation 5 steps from the given unit to the next bound one. It finds unit_b although that is
  // bound to a different table.
  ASSERT_EQ(rt_table_if_request(5, 2, unit_a, 0, &out_ifl, &out), 0);
  EXPECT_EQ(out_ifl, unit_b);
  // A deleted table that is still bound lives until its binding goes.
  uint16_t id = t->rtb_id;
  EXPECT_EQ(op(3, t), EBUSY) << "held by its binding";
  EXPECT_EQ(rt_table_get(2, id), t);
  // A table marked deleted takes no new binding and gives the same error as an unknown id, though
  // a get by id still finds it.
  EXPECT_EQ(rt_table_if_request(1, 2, unit_b, id, &out_ifl, &out), EDESTADDRREQ);
  // This drops the last reference to the deleted table, so the unbind frees it, and the next line
  // can ask only by the saved id.
  ASSERT_EQ(rt_table_if_request(3, 2, unit_a, 0, &out_ifl, &out), 0);
  EXPECT_EQ(rt_table_get(2, id), nullptr);
  EXPECT_EQ(rt_table_if_request(4, 2, unit_a, 0, &out_ifl, &out), ENOENT);
  EXPECT_EQ(rt_table_if_request(1, 0, unit_a, 0, &out_ifl, &out), ENOPROTOOPT);
  ASSERT_EQ(rt_table_if_request(3, 2, unit_b, 0, &out_ifl, &out), 0);
  EXPECT_EQ(op(3, u), 0);
  drop_units({unit_a, unit_b});
}

TEST_F(route_tables, TheIpFamiliesCheckWhatATableIsMadeWith) {
  // The route counts include the default route. A table made with options 0 starts with 2 routes
  // and one with options 1 with 5. The accepted key offsets differ by family: 4 passes for IPv4
  // and not for IPv6, 16 the other way round.
  struct row {
    const char *what;
    int af;
    int8_t keyoff;
    uint16_t options;
    uint32_t def_type;
    int err;
    uint32_t routes;  // with the default
  } rows[] = {
      {"plain", 2, 0, 0, RNH_REJECT, 0, 2},
      {"with multicast and broadcast", 2, 0, 1, RNH_DENY, 0, 5},
      {"IPv4 key offset 4", 2, 4, 0, RNH_DISCARD, 0, 2},
      {"IPv4 key offset 16", 2, 16, 0, RNH_REJECT, EINVAL, 0},
      {"IPv6 key offset 16", 28, 16, 0, RNH_RECEIVE, 0, 2},
      {"IPv6 key offset 4", 28, 4, 0, RNH_REJECT, EINVAL, 0},
      {"options 4", 2, -2, 4, RNH_REJECT, EINVAL, 0},
      {"a unicast default", 2, 0, 0, RNH_UNICAST, EINVAL, 0},
  };
  // Numbers the names, so that a name found after a refused add can only have been left by that
  // same row.
  int n = 0;
  for (const row &w : rows) {
    SCOPED_TRACE(w.what);
    std::string name = "checked-" + std::to_string(n++);
    rt_table_req r = req(w.af, RT_TABLE_ID_BY_NAME, name.c_str());
    r.rtr_keyoff = w.keyoff;
    r.rtr_options = w.options;
    r.rtr_def_nh_type = w.def_type;
    rtb *t = nullptr;
    ASSERT_EQ(rt_table_request(1, &r, &t, nullptr), w.err);
    // A refused add must not leave its name behind, just as an accepted one must be found by it.
    EXPECT_EQ(rt_table_name_find(w.af, 0, name.c_str()) != nullptr, w.err == 0);
    if (w.err != 0) continue;
    EXPECT_EQ(t->rtb_counters[RTB_CNT_ROUTES], w.routes);
    EXPECT_EQ(rtb_get_def_rt_nh_type(t), static_cast<int>(w.def_type));
    EXPECT_EQ(op(3, t), 0);
  }
}

TEST_F(route_tables, ADeleteTakesTheClonesFirst) {
  rtb *t;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "cloned", &t), 0);
  uint16_t id = t->rtb_id;
  uint8_t h[4] = {10, 3, 3, 3};
  ASSERT_NE(rt_clone_add(t, 32, h, RTT_CLONE, 0, nullptr), nullptr);
  t->rtb_flags |= RTBF_DONT_FREE;
  EXPECT_EQ(ip_rttable_op(t, 3, 0, 0), EBUSY) << "a walk holds it";
  t->rtb_flags &= ~RTBF_DONT_FREE;
  // The delete succeeds at once with the clone still in the table. A user route would have given
  // EBUSY, but clones are removed as part of the delete.
  EXPECT_EQ(op(3, t), 0);
  EXPECT_EQ(rt_table_get(2, id), nullptr);
}

TEST_F(route_tables, TableTlvRecords) {
  rtb *t = rt_table_get(2, 0);
  uint8_t rec[2][12] = {};
  uint32_t ten = 10, eleven = 11;
  uint16_t v = 0x1234;
  // A record is 12 bytes: the type in the first four, the value after it. The fields are copied
  // because a byte array need not be aligned for wider reads.
  memcpy(rec[0], &ten, 4);
  memcpy(rec[0] + 4, &v, 2);
  memcpy(rec[1], &eleven, 4);
  // The result counts both records, the unknown one included: type 11 is only logged and does not
  // stop the call.
  EXPECT_EQ(rtb_tlv_info(1, t, rec, 2), 2);
  EXPECT_EQ(t->rtb_tlv10, 0x1234);
  EXPECT_EQ(kmem::log().back().second, "rtb_tlv_info(): Unknown TLV type 11\n");
  uint8_t out[12] = {};
  // With room for no record the call still tells how many there are, so a caller can ask for the
  // size first.
  EXPECT_EQ(rtb_tlv_info(255, t, out, 0), 1);
  EXPECT_EQ(rtb_tlv_info(255, t, out, 1), 1);
  EXPECT_EQ(memcmp(out, rec[0], 6), 0);
  EXPECT_EQ(rtb_tlv_info(0, t, out, 1), 0);
  EXPECT_EQ(rtb_tlv_info(3, t, out, 1), -1);
}

// ------------------------------------------------------------- routes

TEST_F(route_tables, PrefixesKeepTheirLengthInWholeWords) {
  // All bits are set so that anything left beyond the prefix length would show.
  uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
  rtentry_t *z = rt_alloc(0, ones, RTT_USER, 0, 0, nullptr, nullptr);
  rtentry_t *t20 = rt_alloc(20, ones, RTT_USER, 0, 0, nullptr, nullptr);
  EXPECT_EQ(z->rt_prefix[0], 0u);
  const auto *p = reinterpret_cast<const uint8_t *>(t20->rt_prefix);
  EXPECT_EQ(p[0], 0xff);
  EXPECT_EQ(p[1], 0xff);
  // Of 20 bits, 16 fill two bytes and 4 are left for the third: 0xff becomes 0xf0 and the last
  // byte becomes 0.
  EXPECT_EQ(p[2], 0xf0);
  EXPECT_EQ(p[3], 0x00);
  rt_free(z);
  rt_free(t20);
}

TEST_F(route_tables, AChangeCopiesTheRouteButNeverAClone) {
  rtb *t = rt_table_get(2, 0);
  rt_data rd{};
  rd.rtd_kind = 4;
  uint8_t k[4] = {192, 168, 7, 0};
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE);
  // Owner 77, type 9 and interface 12 are distinct values, so that a field lost or swapped in the
  // copy is noticed.
  rtentry_t *r = rt_add(t, 24, k, 77, 9, 12, 0x0080 | 0x0004, recv, &rd);
  ASSERT_NE(r, nullptr);
  rnh_t *deny = rt_table_perm_nh(t, RNH_DENY);
  // The next hop belongs to a shared table and may have other users, so the check compares with
  // the count before the change.
  uint32_t deny_refs = deny->rnh_refcnt;
  rtentry_t *n = rt_change(t, r, deny);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->rt_type, 9);
  EXPECT_EQ(n->rt_ifindex, 12u);
  EXPECT_EQ(n->rt_owner, 77u);
  EXPECT_EQ(n->rt_data, &rd);
  EXPECT_EQ(rd.rtd_rt, n);
  EXPECT_EQ(n->rt_flags, 0x0004) << "0x80 is not carried over";
  EXPECT_EQ(n->rt_nh, deny);
  EXPECT_EQ(deny->rnh_refcnt, deny_refs + 1);
  EXPECT_EQ(rt_first(n), n);
  // The change took the old route out of the table but did not free it; that is left to the
  // caller.
  rt_free(r);
  uint8_t h[4] = {192, 168, 7, 9};
  rtentry_t *clone = rt_clone_add(t, 32, h, RTT_CLONE, 0, nullptr);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->rt_nh, deny) << "tied to the /24, whose next hop it takes";
  EXPECT_DEATH((void)rt_change(t, clone, recv), "rt_change: just changed a clone!");
  // The route holds this frame's record: it leaves the shared table 0 with it.
  rt_delete(t, clone);
  rt_delete(t, n);
  EXPECT_EQ(rd.rtd_rt, nullptr);
}

TEST_F(route_tables, BoundRoutesAnswerOnlyTheirUnit) {
  rtb *t;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "unit-bound", &t), 0);
  rnh_t *recv = rt_table_perm_nh(t, RNH_RECEIVE);
  // Bound to unit 7, with counters that lie in the same allocation, right after the prefix.
  rtentry_t *r = route(t, 0x14000000, 8, RTT_USER, recv, 7, RTF_IFBOUND | RTF_COUNTERS);
  rtentry_t *got = nullptr;
  EXPECT_EQ(lookup(t, 0x14010101, 7, &got), recv);
  EXPECT_EQ(got, r);
  got = nullptr;
  EXPECT_EQ(lookup(t, 0x14010101, 8, &got), nullptr);
  EXPECT_EQ(got, r) << "another unit's packet finds the route without a next hop: a mismatch";
  // Both lookups were counted on the route.
  const auto *c = reinterpret_cast<const uint64_t *>(r->rt_prefix + 1);
  EXPECT_EQ(c[1], 2u);
  EXPECT_EQ(c[0], 200u);
  EXPECT_EQ(lookup(t, 0x0b000001), rt_table_perm_nh(t, RNH_REJECT)) << "the default";
  EXPECT_EQ(rtb_rt_lookup(nullptr, nullptr, nullptr), nullptr);
  rt_delete(t, r);
  EXPECT_EQ(op(3, t), 0);
}

// A packet received on a family is looked up in the table the family is
// bound to, else in its unit's logical router's default table of the
// family; a family whose family has no table at all finds nothing.
TEST_F(route_tables, AFamilyLooksUpInItsBoundTableElseItsRoutersDefault) {
  rtb *main = rt_table_get(2, 0), *bound, *lr7;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "bound", &bound), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "lr7-default", &lr7, 7), 0);
  rtentry_t *in[3];
  rtb *tables[3] = {main, bound, lr7};
  for (int i = 0; i < 3; i++) in[i] = route(tables[i], 0x1b000000, 8);
  // If two tables shared a next hop, the rows below could not tell which of them had answered.
  for (int i = 1; i < 3; i++) ASSERT_NE(in[i]->rt_nh, in[0]->rt_nh) << "each table answers with its own";
  constexpr uint16_t kNoTable = 0xfff0;
  // The first row also has a unit in router 7, so it shows that an existing bound table wins over
  // the default of the router.
  struct row {
    const char *what;
    uint8_t af;
    uint16_t rtb_id;
    uint8_t lrid;
    bool unit;
    rtentry_t *want;
  } rows[] = {
      {"the bound table", 2, bound->rtb_id, 7, true, in[1]},
      {"no such table: the router's default", 2, kNoTable, 7, true, in[2]},
      {"no such table, router 0", 2, kNoTable, 0, true, in[0]},
      {"no unit: router 0", 2, kNoTable, 7, false, in[0]},
      {"a family without tables", 37, 0, 0, true, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ifl_t unit{};
    unit.ifl_lrid = r.lrid;
    iff_t fam{};
    fam.iff_af = r.af;
    fam.iff_rtb_id = r.rtb_id;
    fam.iff_ifl = r.unit ? &unit : nullptr;
    uint8_t rec[16] = {};
    put4(rec + 12, 0x1b020304);
    rtentry_t *got = nullptr;
    EXPECT_EQ(rt_lookup(&fam, rec, &got), r.want != nullptr ? r.want->rt_nh : nullptr);
    EXPECT_EQ(got, r.want);
  }
  uint8_t rec[16] = {};
  EXPECT_EQ(rt_lookup(nullptr, rec, nullptr), nullptr);
  // Router 7 is left without a default table for the cases after this one.
  rt_delete(lr7, in[2]);
  EXPECT_EQ(op(3, lr7), 0);
  EXPECT_EQ(lr_get(7), nullptr) << "freed with its last table";
  rt_delete(bound, in[1]);
  EXPECT_EQ(op(3, bound), 0);
  rt_delete(main, in[0]);
}

TEST_F(route_tables, TableNextHopsContinueTheLookup) {
  rtb *main, *vrf;
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "vrf-from", &main), 0);
  ASSERT_EQ(add(2, RT_TABLE_ID_BY_NAME, "vrf", &vrf), 0);
  rnh_t *recv = rt_table_perm_nh(vrf, RNH_RECEIVE);
  std::vector<std::pair<rtb *, rtentry_t *>> made;
  // Remembers each route for the cleanup. It returns nothing because a fatal gtest check can be
  // used only in a function that returns void.
  auto add_route = [&](rtb *t, uint32_t key, rnh_t *nh) {
    rtentry_t *r = route(t, key, 8, RTT_USER, nh);
    ASSERT_NE(r, nullptr);
    made.push_back({t, r});
  };
  add_route(vrf, 0x0a000000, recv);
  // The match in the first table gives the table next hop of the second, so the search starts
  // again there and ends at its receive next hop.
  add_route(main, 0x0a000000, vrf->rtb_table_nh);
  EXPECT_EQ(lookup(main, 0x0a000005), recv);
  // Pointing back at its own table gives the table's discard next hop.
  add_route(vrf, 0x0c000000, vrf->rtb_table_nh);
  EXPECT_EQ(lookup(vrf, 0x0c000001), rt_table_perm_nh(vrf, RNH_DISCARD));
  // A loop of two tables forwards nowhere.
  add_route(vrf, 0x0d000000, main->rtb_table_nh);
  add_route(main, 0x0d000000, vrf->rtb_table_nh);
  EXPECT_EQ(lookup(main, 0x0d000001), nullptr);
  // All routes go before either table is deleted: they keep their own table busy and also point at
  // next hops of the other one.
  for (auto &[t, r] : made) rt_delete(t, r);
  EXPECT_EQ(op(3, vrf), 0);
  EXPECT_EQ(op(3, main), 0);
}

TEST_F(route_tables, EqualCosValuesShareOneRecord) {
  rtb *t = rt_table_get(2, 0);
  rtentry_t *a = route(t, 0x1e000000, 8), *b = route(t, 0x1f000000, 8), *c = route(t, 0x20000000, 8);
  rt_cos_entry e[] = {{1, 0, 5}, {3, 1, 9}};
  // Value 42 with index 0, which leaves the choice of the index to the kernel; a nonzero index, as
  // used further down, asks for that one.
  rt_cos_uinfo info{1, 42, 0, e, 2};
  ASSERT_EQ(rt_cos_add_rtdata(a, &info), 0);
  ASSERT_EQ(rt_cos_add_rtdata(b, &info), 0);
  EXPECT_EQ(a->rt_cos, b->rt_cos);
  EXPECT_EQ(a->rt_cos->rcd_refcnt, 2u);
  uint16_t idx = a->rt_cos->rcd_index;
  EXPECT_EQ(rt_cos_data_find_by_index(idx), a->rt_cos);
  rt_cos_entry got[8];
  rt_cos_uinfo rep{};
  // The size is 16 bytes plus 4 for each entry, so 24 for these two.
  EXPECT_EQ(rt_cos_fillin_cinfo(a->rt_cos, &rep, got), 16u + 4 * 2);
  EXPECT_EQ(rep.rcu_value, 42);
  EXPECT_EQ(rep.rcu_entries_count, 2u);
  EXPECT_EQ(got[1].rce_code, 3);
  EXPECT_EQ(got[1].rce_value, 9);
  // Another set may not take a held index; a bad code point is refused.
  rt_cos_entry other[] = {{0, 0, 1}};
  rt_cos_uinfo clash{1, 7, idx, other, 1};
  EXPECT_EQ(rt_cos_add_rtdata(c, &clash), EEXIST);
  rt_cos_entry bad[] = {{4, 0, 1}};
  rt_cos_uinfo badinfo{1, 7, 0, bad, 1};
  EXPECT_EQ(rt_cos_add_rtdata(c, &badinfo), EINVAL);
  rt_delete(t, a);
  // The record lives as long as a route holds it: b keeps it after a has gone, under the same
  // index.
  EXPECT_EQ(rt_cos_data_find_by_index(idx), b->rt_cos);
  rt_delete(t, b);
  EXPECT_EQ(rt_cos_data_find_by_index(idx), nullptr) << "freed";
  // No replication record holds the index here (the kind is not
  // registered), so it is free at once.
  rt_cos_uinfo reuse{1, 7, idx, other, 1};
  // The same request for that index was refused while the record was held. The refused adds left c
  // without a record, so it can take this one.
  EXPECT_EQ(rt_cos_add_rtdata(c, &reuse), 0);
  EXPECT_EQ(c->rt_cos->rcd_index, idx);
  rt_delete(t, c);
}

}  // namespace
