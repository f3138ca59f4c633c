// Service and composite next hops through the next-hop request entry, over
// a test family of eight units in IPv4 and IPv6 whose services families
// make a fresh member for every service slot. Every case deletes what it
// made; the fixture then checks that next hops, indexes, service and list
// records, table references and next-hop memory are back at their start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/nh_composite.h"
#include "net/nh_index.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_service.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "delay_unref_support.h"
#include "netpfe/nh_pfe_platform.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "idl/route_idl.h"
#include "idl/sockaddr_idl.h"
#include "netrtsock/rtsm.h"
#include "idl/nexthop_idl.h"
#include "idl/rts_idl.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_re.h"
#include "sys/mbuf.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {
constexpr uint32_t kUnits = 8;
constexpr uint32_t kNoNhRequest = 8;  // this unit's family makes no next hops
// 0 refuses nobody, since the families' units start at 1. SetUp puts it back, so a test that sets
// it need not.
uint32_t g_failing_unit;              // the services family refuses members of this unit
struct family_unit {
  ifl_t ifl;
  iff_t iff;
};
// Keyed by address family and unit. A std::map does not move its elements, so the iff and ifl
// pointers handed out from here stay valid until TearDown clears the map.
std::map<std::pair<int, uint32_t>, family_unit> g_fam;
// Holds no references: rt_iff_nhrequest makes an entry and rt_iff_nhfree removes it, so what is
// left at TearDown is a leak.
std::map<uint32_t, rnh_t *> g_unit_nh;  // shared unicast next hops by unit
std::set<rnh_t *> g_members;            // service members the family made
std::vector<const void *> g_descriptors_seen;
int g_outputs;
rtb g_tables[4];  // families 2, 28, 37 and 55, table 0

// Counts the packet and gives 0. The packet is not touched or freed, which is why the tests can
// send a null one.
int count_output(rnh_t *, struct mbuf *, int) { return ++g_outputs, 0; }
}  // namespace

extern "C" {
// Gives null for a pair SetUp did not make, as for unit 9 in RefusedRequests, where the request
// then ends in ENOENT.
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  auto it = g_fam.find({af, ifl_index});
  return it == g_fam.end() ? nullptr : &it->second.iff;
}
bool rt_iff_has_nhrequest(const struct iff *iff) { return iff->iff_ifl->ifl_index != kNoNhRequest; }
// The map is keyed by unit alone: a later request for the same unit gets the first next hop,
// whatever type or index it names, and no reference is taken here.
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  uint32_t unit = iff->iff_ifl->ifl_index;
  if (auto it = g_unit_nh.find(unit); it != g_unit_nh.end()) return *out = it->second, 0;
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
  if (rnh == nullptr) return ENOMEM;
  rnh->rnh_type = static_cast<uint8_t>(type);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh->rnh_output = count_output;
  rnh_attach(rnh);
  g_unit_nh[unit] = rnh;
  *out = rnh;
  return 0;
}
// Unlike rt_iff_nhrequest, this makes a new next hop for each accepted call, so two services over
// one unit do not share a member. The failing unit gets ENOMEM, the error the service request is
// then expected to pass on.
int rt_iff_nhrequest_detail(struct iff *iff, struct rtb *, int type, nh_idx_t index, uint32_t ifl,
                            uint8_t data_kind, const void *data, rnh_t **out) {
  g_descriptors_seen.push_back(data);
  if (ifl == g_failing_unit || data_kind != RNH_DATA_KIND_SERVICE) return ENOMEM;
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, 0);
  // With an index asked for, a failed allocation is reported as a taken index; without one, as
  // lack of memory.
  if (rnh == nullptr) return index != 0 ? EEXIST : ENOMEM;
  rnh->rnh_type = static_cast<uint8_t>(type);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh->rnh_output = count_output;
  rnh_attach(rnh);
  g_members.insert(rnh);
  *out = rnh;
  return 0;
}
// Members are looked for first, then the unit's shared next hop. A next hop that is neither gives
// false and is left alone, so the family frees only what it made. The record goes before rnh_free,
// so no pointer to freed memory stays behind.
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  if (g_members.erase(rnh) == 0) {
    auto it = g_unit_nh.find(iff->iff_ifl->ifl_index);
    if (it == g_unit_nh.end() || it->second != rnh) return false;
    g_unit_nh.erase(it);
  }
  rnh_free(rnh);
  return true;
}
struct rtb *__real_rt_table_get(int af, uint16_t id);
// Family and id must both match. SetUp leaves rtb_id at 0, so table 0 of the four families comes
// from g_tables, while another id, such as 0xffff, goes on to the real lookup.
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  for (rtb &t : g_tables)
    if (t.rtb_af == af && t.rtb_id == id) return &t;
  return __real_rt_table_get(af, id);
}
// The local family of each test table, on unit 1.
struct iff *__wrap_rt_table_local_iff(struct rtb *rtb, int af) {
  for (struct rtb &t : g_tables)
    if (&t == rtb) return rt_iff_lookup(af, 1);
  return nullptr;
}
}

namespace {

// Both SetUp and TearDown call this, so pointers are nulled once their memory is gone and a
// missing table is passed over.
void drop_tables() {
  for (itable32 **t : {&rnhtable, &rnhtable_ext, &rnhnoreftable}) {
    if (*t == nullptr) continue;
    (void)itable32_destroy(*t);
    kern_free(*t, M_ITABLE32);
    *t = nullptr;
  }
  for (auto &r : rnh_rusage) {
    kern_free(r, M_RTNEXTHOP);
    r = nullptr;
  }
  if (nh_adders_itable != nullptr) {
    // The element under key 0 is looked up and freed while the table still exists; after
    // itable16_destroy it could no longer be found through it.
    uint16_t zero = 0;
    kern_free(itable16_lookup(nh_adders_itable, &zero), M_RTNEXTHOP);
    (void)itable16_destroy(nh_adders_itable);
    nh_adders_itable = nullptr;
  }
  if (nh_adders_patroot != nullptr) {
    kern_free(nh_adders_patroot, M_TEMP);
    nh_adders_patroot = nullptr;
  }
  rnhlist_root_initialized = 0;
}

int count_nexthops() {
  int n = 0;
  (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &n);
  return n;
}

// Makes the process a backup for one scope. The destructor sets the role to master, not to what it
// was before, so Roles must not be nested.
struct Role {
  explicit Role(bool backup) { qrv_cap_p->replica = backup; }
  ~Role() { qrv_cap_p->replica = 0; }
};

struct rtcb g_socket;

// A next-hop request as the message layer fills it.
struct request {
  rnh_req req = {};
  rnh_req_ext ext = {};
  rnh_t *result = nullptr;
  std::vector<rnh_tlv> comp;
  std::vector<const rnh_tlv *> comp_ptrs;
  // Operations are plain numbers throughout: 1 adds, 2 changes, 3 deletes and 4 gets. An add with
  // index 0 leaves the choice of index to the code under test.
  request(uint32_t op, uint8_t type, uint32_t index = 0, uint8_t af = 2) {
    req.rnhr_op = op;
    req.rnhr_type = type;
    req.rnhr_af = af;
    req.rnhr_index = index;
    // req points into this same object, so a request must stay where it was built: a copy would
    // still deliver its result through the original.
    req.rnhr_result = &result;
    req.rnhr_ext = &ext;
  }
  // The adder is read from the socket here and not in the constructor, which lets comp() change
  // the socket's id just for the call. The current socket is cleared afterwards, so nothing
  // outside a request runs in its name.
  int run() {
    rts_set_current_rtcb(&g_socket);
    req.rnhr_adder = g_socket.rtcb_rtsid;
    if (!comp.empty()) {
      // The pointer array is built only now, since adding to comp may move its elements and leave
      // earlier pointers dangling.
      comp_ptrs.clear();
      for (const rnh_tlv &t : comp) comp_ptrs.push_back(&t);
      ext.rnhx_comp_tlvs = comp_ptrs.data();
      ext.rnhx_ncomp_tlvs = static_cast<uint8_t>(comp_ptrs.size());
    }
    int error = rnh_request(&req, nullptr);
    rts_set_current_rtcb(nullptr);
    return error;
  }
};

class rnh_request_kinds : public ::testing::Test {
 protected:
  void SetUp() override {
    drop_tables();
    for (int af : {2, 28, 37, 55})
      for (uint32_t i = 1; i <= kUnits; i++) {
        family_unit &fu = g_fam[{af, i}];
        fu = {};
        fu.ifl.ifl_index = i;
        fu.iff.iff_ifl = &fu.ifl;
        fu.iff.iff_af = static_cast<uint8_t>(af);
      }
    const uint8_t afs[4] = {2, 28, 37, 55};
    for (unsigned i = 0; i < 4; i++) {
      g_tables[i] = {};
      g_tables[i].rtb_af = afs[i];
    }
    if_nh_tables_init(nhid_reserved_size(4), 192);
    g_socket = {};
    g_socket.rtcb_type = 2;
    g_socket.rtcb_rtsid = 3;
    g_socket.rtcb_slave_perms = g_socket.rtcb_master_perms = 0x0f;
    g_failing_unit = 0;
    g_outputs = 0;
    g_descriptors_seen.clear();
    // Taken after the tables are set up, so their own blocks belong to the starting level and
    // TearDown sees only what the test left.
    start_blocks_ = kmem::blocks(M_RTNEXTHOP);
  }
  void TearDown() override {
    // Waiting releases run before the counts are taken; otherwise next hops held for an
    // acknowledgement would be reported as leaks.
    rts_delay_unref_ack_all();
    // A failed ASSERT leaves the test before its deletes, so the leak checks would only add noise
    // to that failure.
    if (!HasFatalFailure()) {
      EXPECT_EQ(count_nexthops(), 0) << "next hops left";
      EXPECT_EQ(rnh_service_count(), 0u) << "services left";
      EXPECT_EQ(rnh_comp_count(), 0u) << "composites left";
      EXPECT_EQ(rnhlist_count(), 0u) << "unilists left";
      EXPECT_TRUE(g_members.empty()) << "service members left";
      EXPECT_TRUE(g_unit_nh.empty()) << "unicast next hops left";
      for (const rtb &t : g_tables) EXPECT_EQ(t.rtb_refcnt, 0u) << "table references left";
      EXPECT_EQ(rnh_adder_elem_count(), 1u) << "pattern elements left";
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), start_blocks_);
    }
    // Cleared whatever the outcome, so stale pointers of a failed test do not reach the next one.
    // The families go last, because next hops point to them through rnh_iff.
    g_members.clear();
    g_unit_nh.clear();
    drop_tables();
    g_fam.clear();
  }
  int64_t start_blocks_ = 0;
};

// ---------------------------------------------------------------- service

// A service descriptor as a daemon sends it.
struct service_desc {
  uint32_t cookie = 0x5eed;
  std::vector<uint32_t> units;
  std::vector<uint32_t> indexes;  // next-hop index of each member, 0 for a new one
  uint32_t list_index = 0;
  int count = -1;  // the count byte, -1: the number of units
  uint8_t kind = 1;
  uint8_t keybyte = 7;
  std::string name = "nat-pool";
  uint8_t kind_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t len = 0;  // 0: as long as the kind needs
  // The buffer is first made at least RNHSV_DESC_MAX long, so every field can be written at its
  // offset, and only then cut to the length asked for. A row that wants 207 bytes thus loses its
  // tail without a write past the end. By default the length is the fixed part, plus 4 bytes for
  // kind 3 or 8 for kind 5.
  std::vector<uint8_t> bytes() const {
    size_t need = RNHSV_DESC_LEN + (kind == 3 ? 4 : kind == 5 ? 8 : 0);
    std::vector<uint8_t> d(std::max<size_t>(len != 0 ? len : need, RNHSV_DESC_MAX), 0);
    memcpy(&d[RNHSV_D_COOKIE], &cookie, 4);
    for (size_t i = 0; i < units.size() && i < 16; i++) memcpy(&d[RNHSV_D_IFL + 4 * i], &units[i], 4);
    for (size_t i = 0; i < indexes.size() && i < 16; i++) memcpy(&d[RNHSV_D_NH + 4 * i], &indexes[i], 4);
    memcpy(&d[RNHSV_D_LIST], &list_index, 4);
    d[RNHSV_D_COUNT] = static_cast<uint8_t>(count >= 0 ? count : static_cast<int>(units.size()));
    d[RNHSV_D_KIND] = kind;
    d[RNHSV_D_KEYBYTE] = keybyte;
    // At most 68 bytes of the name are copied over zeros, so a shorter one ends in zeros: nat-pool
    // takes 8 bytes and leaves 60.
    memcpy(&d[RNHSV_D_NAME], name.data(), std::min<size_t>(name.size(), 68));
    memcpy(&d[RNHSV_D_KINDDATA], kind_data, 8);
    d.resize(len != 0 ? len : need);
    return d;
  }
};

class rnh_request_service : public rnh_request_kinds {
 protected:
  // out is filled on failure too, so a caller can check that a refused add gives null and that a
  // duplicate gives the service already there. The descriptor is kept in bytes_, as the request
  // only points to it.
  int service(uint32_t op, const service_desc &sd, rnh_t **out, uint32_t index = 0, uint8_t af = 2) {
    bytes_ = sd.bytes();
    request r(op, RNH_SERVICE, index, af);
    r.req.rnhr_data = bytes_.data();
    r.req.rnhr_data_len = static_cast<uint16_t>(bytes_.size());
    r.req.rnhr_data_kind = RNH_DATA_KIND_SERVICE;
    int error = r.run();
    if (out != nullptr) *out = r.result;
    return error;
  }
  int del(rnh_t *rnh) { return del_index(rnh->rnh_index); }
  // Works from a bare index, for cases where the next hop may already be freed and its rnh_index
  // cannot be read.
  int del_index(nh_idx_t index) {
    request r(3, RNH_SERVICE, index);
    return r.run();
  }
  // Relies on the next hop being at the start of the service record.
  rnh_service *as_service(rnh_t *rnh) { return reinterpret_cast<rnh_service *>(rnh); }
  std::vector<uint8_t> bytes_;
};

TEST_F(rnh_request_service, RefusedRequests) {
  // Each row starts from the same descriptor over units 1 and 2 and applies its own change, so the
  // expected error comes from that change or from the row's family.
  auto with = [](auto change) {
    service_desc sd;
    sd.units = {1, 2};
    change(sd);
    return sd;
  };
  // The short lengths 207, 211 and 215 rise in steps of 4, as the needed length does for kinds 1,
  // 3 and 5: the fixed part, 4 bytes more, 8 bytes more.
  struct row {
    const char *what;
    service_desc sd;
    uint8_t af;
    int error;
  } rows[] = {
      {"family 37", with([](service_desc &) {}), 37, EOPNOTSUPP},
      {"217 bytes", with([](service_desc &s) { s.len = 217; }), 2, EINVAL},
      {"short of the fixed part", with([](service_desc &s) { s.len = 207; }), 2, EINVAL},
      {"kind 3 without its data", with([](service_desc &s) { s.kind = 3, s.len = 211; }), 2, EINVAL},
      {"kind 5 without its data", with([](service_desc &s) { s.kind = 5, s.len = 215; }), 2, EINVAL},
      {"17 members", with([](service_desc &s) { s.count = 17; }), 2, EINVAL},
      {"a unit without family", with([](service_desc &s) { s.units = {1, 9}; }), 2, ENOENT},
      {"a family that makes no next hops", with([](service_desc &s) { s.units = {1, kNoNhRequest}; }), 2, EOPNOTSUPP},
      {"a member refused part-way", with([](service_desc &s) { s.units = {1, 2, 5}; }), 28, ENOMEM},
  };
  // Only the last row names unit 5. Units 1 and 2 come before it in the list, so a next-hop count
  // of 0 shows that their members were given back when the third was refused.
  g_failing_unit = 5;
  for (const row &r : rows) {
    rnh_t *out = nullptr;
    EXPECT_EQ(service(1, r.sd, &out, 0, r.af), r.error) << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
    EXPECT_EQ(count_nexthops(), 0) << r.what << ": made members are released";
  }
  // Not a data kind of services, and an op services do not have.
  bytes_ = with([](service_desc &) {}).bytes();
  request r(1, RNH_SERVICE);
  r.req.rnhr_data = bytes_.data();
  r.req.rnhr_data_len = static_cast<uint16_t>(bytes_.size());
  r.req.rnhr_data_kind = 3;
  EXPECT_EQ(r.run(), EINVAL);
}

// The list index asked for is the one s1 holds, so the unilist over units 2 and 3 cannot be made
// and the request has to release the members it made for it. The one left in g_members is s1's.
TEST_F(rnh_request_service, AFailedUnilistReleasesEachMemberOnce) {
  service_desc first;
  first.units = {1};
  first.name = "first";
  rnh_t *s1 = nullptr;
  ASSERT_EQ(service(1, first, &s1), 0);
  service_desc sd;
  sd.units = {2, 3};
  sd.list_index = s1->rnh_index;  // taken
  rnh_t *out = nullptr;
  EXPECT_NE(service(1, sd, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_members.size(), 1u) << "both new members released";
  EXPECT_EQ(del(s1), 0);
}

TEST_F(rnh_request_service, OneMemberForwardsDirectlySeveralThroughAUnilist) {
  service_desc one;
  one.units = {3};
  one.name = "one";
  rnh_t *s1 = nullptr;
  ASSERT_EQ(service(1, one, &s1), 0);
  rnh_service *r1 = as_service(s1);
  ASSERT_EQ(r1->rs_count, 1u);
  rnh_t *m = r1->rs_members[0].rsm_nh;
  EXPECT_EQ(r1->rs_fwd, m);
  EXPECT_EQ(m->rnh_type, RNH_UNICAST);
  EXPECT_EQ(m->rnh_refcnt, 1u) << "only as the forwarding next hop";
  EXPECT_EQ(s1->rnh_refcnt, 1u) << "the creator's";
  EXPECT_EQ(s1->rnh_type, RNH_SERVICE);
  EXPECT_EQ(s1->rnh_af, 2);
  EXPECT_EQ(r1->rs_members[0].rsm_owner, rt_iff_lookup(2, 3));
  EXPECT_EQ(g_tables[0].rtb_refcnt, 1u);
  EXPECT_EQ(s1->rnh_output(s1, nullptr, 0), 0);
  EXPECT_EQ(g_outputs, 1);
  EXPECT_EQ(m->rnh_opackets, 1u);

  service_desc two;
  two.units = {1, 2};
  two.name = "two";
  two.kind = 5;
  two.cookie = 0xabcd;
  rnh_t *s2 = nullptr;
  ASSERT_EQ(service(1, two, &s2), 0);
  rnh_service *r2 = as_service(s2);
  ASSERT_NE(r2->rs_fwd, nullptr);
  EXPECT_EQ(r2->rs_fwd->rnh_type, RNH_UNILIST);
  EXPECT_EQ(r2->rs_fwd->rnh_refcnt, 1u);
  for (unsigned i = 0; i < 2; i++)
    EXPECT_EQ(r2->rs_members[i].rsm_nh->rnh_refcnt, 2u) << "the unilist's and the service's";
  // One table reference for each service, not one for each member: s1 and s2 are both in family 2,
  // so the count is 2 although they have three members between them.
  EXPECT_EQ(g_tables[0].rtb_refcnt, 2u);
  for (const void *d : g_descriptors_seen) EXPECT_NE(d, nullptr) << "members are handed the descriptor";

  // A member of the two-member service leads back to it with its cookie
  // and kind data; the single member names the first service.
  rnh_service_cookie_info info = {};
  EXPECT_EQ(rnh_service_get_cookie_info(r2->rs_members[1].rsm_nh, &info), r2);
  EXPECT_EQ(info.rsc_cookie, 0xabcdu);
  EXPECT_EQ(info.rsc_kind, 5);
  EXPECT_EQ(info.rsc_keybyte, 7);
  ASSERT_NE(info.rsc_kind_data, nullptr);
  EXPECT_EQ(memcmp(info.rsc_kind_data, two.kind_data, 8), 0);
  // info still holds the kind 5 data from the call above. The first service is of kind 1, so this
  // lookup must set the pointer back to null.
  EXPECT_EQ(rnh_service_get_cookie_info(m, &info), r1);
  EXPECT_EQ(info.rsc_kind_data, nullptr);

  EXPECT_EQ(del(s1), 0);
  EXPECT_EQ(del(s2), 0);
}

TEST_F(rnh_request_service, TheKeyNamesOneServiceOnAMaster) {
  service_desc sd;
  sd.units = {1};
  rnh_t *s = nullptr;
  ASSERT_EQ(service(1, sd, &s), 0);
  rnh_t *again = nullptr;
  // EEXIST still hands back the existing service, but takes no reference for the caller, as the
  // count of 1 shows.
  EXPECT_EQ(service(1, sd, &again), EEXIST);
  EXPECT_EQ(again, s);
  EXPECT_EQ(s->rnh_refcnt, 1u);
  // Get finds it by key, whatever follows the name's end.
  rnh_t *got = nullptr;
  service_desc padded = sd;
  // The length is given because a plain literal would end at the inner zero: 8 letters, the zero
  // and 4 letters make 13 bytes.
  padded.name = std::string("nat-pool\0junk", 13);
  EXPECT_EQ(service(4, padded, &got), 0);
  EXPECT_EQ(got, s);
  // The plus sign turns each lambda into a plain function pointer, which gives the list one
  // element type. Each changes one part of the key: name, key byte, then kind.
  for (auto change : {+[](service_desc &d) { d.name = "other"; }, +[](service_desc &d) { d.keybyte = 8; },
                      +[](service_desc &d) { d.kind = 2; }}) {
    service_desc other = sd;
    change(other);
    EXPECT_EQ(service(4, other, &got), ENOENT);
  }
  EXPECT_EQ(service(4, sd, &got, 0, 28), ENOENT) << "the family is part of the key";
  EXPECT_EQ(rnh_service_find("nat-pool", 1, 7, 2), as_service(s));

  EXPECT_EQ(del(s), 0);
  EXPECT_EQ(service(4, sd, &got), ENOENT);
}

TEST_F(rnh_request_service, DeletingTwiceAndAServiceStillHeld) {
  service_desc sd;
  sd.units = {1, 2};
  rnh_t *s = nullptr;
  ASSERT_EQ(service(1, sd, &s), 0);
  nh_idx_t idx = s->rnh_index;
  rnh_hold(s);  // a route's
  EXPECT_EQ(del(s), 0);
  EXPECT_EQ(nhid_lookup_idx(idx), s) << "the route still holds it";
  EXPECT_EQ(rnh_service_find("nat-pool", 1, 7, 2), nullptr) << "out of the tree";
  EXPECT_EQ(del_index(idx), ENOENT) << "already deleting";
  // A new service of the same key may come while the old one is held.
  rnh_t *s2 = nullptr;
  ASSERT_EQ(service(1, sd, &s2), 0);
  EXPECT_NE(s2, s);
  // The last reference goes here, and with it the old index. The tree must still lead to s2:
  // freeing the old record may not remove the new one under the same key.
  rnh_unhold(s);
  EXPECT_EQ(nhid_lookup_idx(idx), nullptr);
  EXPECT_EQ(rnh_service_find("nat-pool", 1, 7, 2), as_service(s2));
  EXPECT_EQ(del(s2), 0);
  EXPECT_EQ(del_index(idx), ENOENT);
}

// A service with a count of 0 is accepted. It has no forwarding next hop, so its output has to
// answer ENETDOWN instead of following the null rs_fwd.
TEST_F(rnh_request_service, WithoutMembersPacketsAreDropped) {
  service_desc sd;
  rnh_t *s = nullptr;
  ASSERT_EQ(service(1, sd, &s), 0);
  EXPECT_EQ(as_service(s)->rs_fwd, nullptr);
  EXPECT_EQ(s->rnh_output(s, nullptr, 0), ENETDOWN);
  EXPECT_EQ(g_outputs, 0);
  EXPECT_EQ(del(s), 0);
}

TEST_F(rnh_request_service, ABackupReplacesAServiceOfAnotherIndex) {
  Role backup(true);
  service_desc sd;
  // Unit 0 has no family, so the member is made without one, at the index the master chose.
  sd.units = {0};
  sd.indexes = {700};
  rnh_t *old = nullptr;
  ASSERT_EQ(service(1, sd, &old, 600), 0);
  EXPECT_EQ(old->rnh_index, 600u);
  rnh_service *r = as_service(old);
  EXPECT_EQ(r->rs_fwd->rnh_index, 700u) << "a member without unit is a dead next hop";
  EXPECT_TRUE(r->rs_fwd->rnh_flags & RNHF_DETACHED);
  rnh_t *same = nullptr;
  // The same key with the same index is a repeat of the master's add and gives EEXIST with the
  // service already there. Index 610 below, under the same key, is a replacement instead.
  EXPECT_EQ(service(1, sd, &same, 600), EEXIST);
  EXPECT_EQ(same, old);

  service_desc again;
  again.units = {1, 2};
  again.indexes = {720, 722};
  // The list's index lies between its members' 720 and 722. When the cleanup releases the list,
  // 720 is already behind it, which is why the test ends with two passes.
  again.list_index = 721;
  rnh_t *repl = nullptr;
  ASSERT_EQ(service(1, again, &repl, 610), 0);
  EXPECT_EQ(as_service(repl)->rs_fwd->rnh_index, 721u) << "the unilist takes the master's index";
  EXPECT_EQ(as_service(repl)->rs_members[1].rsm_nh->rnh_index, 722u);
  EXPECT_EQ(rnh_service_find("nat-pool", 1, 7, 2), as_service(repl));
  EXPECT_EQ(nhid_lookup_idx(600), old) << "the old service lives on";
  // The master's delete of the old index leaves the replacement in the tree.
  EXPECT_EQ(del_index(600), 0);
  EXPECT_EQ(rnh_service_find("nat-pool", 1, 7, 2), as_service(repl));
  EXPECT_EQ(del_index(610), 0);
  // Parked members are released at the switchover; a list released there
  // parks members of lower indexes, which the next pass takes.
  rnh_noref_cleanup();
  rnh_noref_cleanup();
}

TEST_F(rnh_request_service, ARemovedServicesFamilyDetachesItsMembers) {
  service_desc sd;
  sd.units = {4, 5};
  rnh_t *s = nullptr;
  ASSERT_EQ(service(1, sd, &s), 0);
  rnh_service *r = as_service(s);
  rnh_t *m4 = r->rs_members[0].rsm_nh, *m5 = r->rs_members[1].rsm_nh;
  // Detaching goes by family record, so of the two members only unit 4's loses its owner and turns
  // into a discard next hop; the service keeps both slots.
  rnh_service_detach(rt_iff_lookup(2, 4));
  EXPECT_EQ(r->rs_members[0].rsm_owner, nullptr);
  EXPECT_EQ(m4->rnh_type, RNH_DISCARD);
  EXPECT_TRUE(m4->rnh_flags & RNHF_DETACHED);
  EXPECT_EQ(m5->rnh_type, RNH_UNICAST) << "another family's member stays";
  // Detached members made by the family go with the service: the family no
  // longer releases them.
  g_members.erase(m4);
  EXPECT_EQ(del(s), 0);
}

// ---------------------------------------------------------------- composite

// The label layer's chain send, recorded.
unsigned tag_send_nh_chain_calls;
rnh_t *tag_send_nh_chain_last;
extern "C" int __wrap_tag_send_nh_chain(rnh_t *rnh, struct mbuf *m, int) {
  tag_send_nh_chain_calls++;
  tag_send_nh_chain_last = rnh;
  m_freem(m);
  return 0;
}

// The platform's derived next hops, with its calls counted.
unsigned rnh_comp_alloc_derived_calls;
extern "C" int __real_rnh_comp_alloc_derived_nh(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out);
// Counts the call and passes it on to the real function. The counter is not reset between tests,
// so they compare it with a value read beforehand.
extern "C" int __wrap_rnh_comp_alloc_derived_nh(int op, rnh_t *rnh, struct rnh_comp_idlist *derived, int *out) {
  rnh_comp_alloc_derived_calls++;
  return __real_rnh_comp_alloc_derived_nh(op, rnh, derived, out);
}

// The parameters of a composite request, as TLVs over records it owns.
struct comp_parms {
  // An absent TLV and an empty one are different requests: has_nhs false leaves the component list
  // out, while an empty nhs sends a list with a count of 0. For derived and opaque an empty vector
  // means no TLV.
  bool has_func = true;
  uint16_t func = RNH_COMP_FUNC_CHAIN;
  std::vector<uint32_t> nhs;
  bool has_nhs = true;
  std::vector<uint32_t> derived;
  std::vector<uint8_t> opaque;
  bool has_param2 = false;
  uint16_t param2 = 0;
};

class rnh_request_composite : public rnh_request_kinds {
 protected:
  // The next hop goes into made_, and TearDown deletes what is there, so a test that deletes one
  // itself must also take it out of made_. On a backup the index is the one a master would have
  // chosen.
  rnh_t *unicast(uint32_t unit, nh_idx_t index = 0) {
    request r(1, RNH_UNICAST, index);
    r.req.rnhr_ifl_index = unit;
    r.req.rnhr_ext = nullptr;
    EXPECT_EQ(r.run(), 0);
    made_.push_back(r.result);
    return r.result;
  }
  // The TLVs point at fields of the fixture, and those at the vectors of p, so p must stay
  // unchanged until run() is back. The const_casts are there because the TLV records hold plain
  // pointers.
  int comp(uint32_t op, const comp_parms &p, rnh_t **out, uint32_t index = 0, uint8_t af = 2,
           uint16_t table = 0, uint32_t adder = 3, uint16_t xflags2 = 0) {
    request r(op, RNH_COMPOSITE, index, af);
    r.req.rnhr_rtb_id = table;
    r.req.rnhr_xflags2 = xflags2;
    nhs_ = {p.nhs.empty() ? nullptr : const_cast<uint32_t *>(p.nhs.data()), static_cast<uint32_t>(p.nhs.size())};
    derived_ = {p.derived.empty() ? nullptr : const_cast<uint32_t *>(p.derived.data()),
                static_cast<uint32_t>(p.derived.size())};
    opaque_ = {p.opaque.empty() ? nullptr : const_cast<uint8_t *>(p.opaque.data()),
               static_cast<uint32_t>(p.opaque.size())};
    func_ = p.func;
    param2_ = p.param2;
    if (p.has_func) r.comp.push_back({RNH_COMP_TLV_FUNC, 2, &func_});
    if (p.has_nhs) r.comp.push_back({RNH_COMP_TLV_NHS, sizeof nhs_, &nhs_});
    if (!p.derived.empty()) r.comp.push_back({RNH_COMP_TLV_DERIVED, sizeof derived_, &derived_});
    if (!p.opaque.empty()) r.comp.push_back({RNH_COMP_TLV_OPAQUE, sizeof opaque_, &opaque_});
    if (p.has_param2) r.comp.push_back({RNH_COMP_TLV_PARAM2, 2, &param2_});
    // The adder decides whether a derived list may be given: id 3 is refused with EINVAL, while id
    // 1 gets as far as the lookup of the indexes. It is put back to 3 because the deletes run
    // under that id.
    g_socket.rtcb_rtsid = static_cast<uint8_t>(adder);
    int error = r.run();
    g_socket.rtcb_rtsid = 3;
    if (out != nullptr) *out = r.result;
    return error;
  }
  int del(rnh_t *rnh) {
    request r(3, RNH_COMPOSITE, rnh->rnh_index);
    return r.run();
  }
  // The unicast next hops are deleted before the base class counts what is left. One still held by
  // a composite the test did not delete survives this and shows up in that count.
  void TearDown() override {
    for (rnh_t *u : made_) {
      request r(3, RNH_UNICAST, u->rnh_index);
      EXPECT_EQ(r.run(), 0);
    }
    rnh_request_kinds::TearDown();
  }
  static std::vector<uint32_t> ids(std::initializer_list<rnh_t *> nhs) {
    std::vector<uint32_t> v;
    for (rnh_t *n : nhs) v.push_back(n->rnh_index);
    return v;
  }
  static rnh_comp *as_comp(rnh_t *r) { return reinterpret_cast<rnh_comp *>(r); }
  std::vector<rnh_t *> made_;
  rnh_comp_tlv_list nhs_{}, derived_{};
  rnh_comp_tlv_opaque opaque_{};
  uint16_t func_ = 0, param2_ = 0;
};

TEST_F(rnh_request_composite, ChecksBeforeAnyChange) {
  rnh_t *a = unicast(1);
  ASSERT_NE(a, nullptr);
  uint32_t missing = a->rnh_index + 1000;
  auto with = [&](auto change) {
    comp_parms p;
    p.nhs = {a->rnh_index};
    change(p);
    return p;
  };
  struct row {
    const char *what;
    comp_parms p;
    uint32_t adder;
    int error;
  } rows[] = {
      {"no function", with([](comp_parms &p) { p.has_func = false; }), 3, EINVAL},
      {"no components", with([](comp_parms &p) { p.has_nhs = false; }), 3, EINVAL},
      {"derived next hops from a daemon", with([&](comp_parms &p) { p.derived = {a->rnh_index}; }), 3, EINVAL},
      {"a missing component", with([&](comp_parms &p) { p.nhs.push_back(missing); }), 3, ENOENT},
      {"an empty component list", with([](comp_parms &p) { p.nhs.clear(); }), 3, EINVAL},
      {"a missing derived next hop", with([&](comp_parms &p) { p.derived = {missing}; }), 1, ENOENT},
  };
  // The row with a missing component names a ahead of it, so a's count of 1 shows that a refused
  // add gives back whatever it took.
  for (const row &r : rows) {
    rnh_t *out = nullptr;
    EXPECT_EQ(comp(1, r.p, &out, 0, 2, 0, r.adder), r.error) << r.what;
    EXPECT_EQ(out, nullptr) << r.what;
    EXPECT_EQ(a->rnh_refcnt, 1u) << r.what << ": no reference left behind";
    EXPECT_EQ(rnh_comp_count(), 0u) << r.what;
  }

  // Functions 3 and 4 only name their components: missing ones are fine,
  // nothing is referenced, and no request may change or delete them.
  comp_parms named = with([&](comp_parms &p) { p.func = 3, p.nhs.push_back(missing); });
  rnh_t *c3 = nullptr;
  ASSERT_EQ(comp(1, named, &c3), 0);
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(comp(2, named, nullptr, c3->rnh_index), EINVAL);
  EXPECT_EQ(del(c3), EINVAL);
  EXPECT_EQ(comp(2, named, nullptr, a->rnh_index), EINVAL) << "not a composite";
  rnh_unhold(c3);  // its creator's reference, as a backup's release would

  rnh_t *c = nullptr;
  ASSERT_EQ(comp(1, with([](comp_parms &) {}), &c), 0);
  EXPECT_EQ(a->rnh_refcnt, 2u);
  EXPECT_EQ(comp(2, with([&](comp_parms &p) { p.derived = {a->rnh_index}; }), nullptr, c->rnh_index), EINVAL);
  nh_idx_t ci = c->rnh_index;
  EXPECT_EQ(del(c), 0);
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(comp(3, with([](comp_parms &) {}), nullptr, ci), ENOENT) << "gone";
}

TEST_F(rnh_request_composite, AChangeReferencesTheNewComponentsFirst) {
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.nhs = ids({a, b});
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);
  EXPECT_EQ(cnh->rnh_type, RNH_COMPOSITE);
  EXPECT_EQ(cnh->rnh_refcnt, 1u);
  // b's daemon lets go: only the composite holds it.
  nh_idx_t bi = b->rnh_index;
  {
    request r(3, RNH_UNICAST, bi);
    ASSERT_EQ(r.run(), 0);
    made_.erase(std::find(made_.begin(), made_.end(), b));
  }
  ASSERT_EQ(b->rnh_refcnt, 1u);
  // The lists overlap in b, which only the composite holds. If the old list were released first, b
  // would drop from 1 to 0 and be freed before the new list could take it. With the new references
  // first it goes 1, 2, 1, while a falls from 2 to 1 and c rises from 1 to 2.
  p.nhs = ids({b, c});
  rnh_t *out = nullptr;
  ASSERT_EQ(comp(2, p, &out, cnh->rnh_index), 0);
  EXPECT_EQ(out, cnh);
  ASSERT_EQ(nhid_lookup_idx(bi), b) << "a component in both lists never reaches zero";
  EXPECT_EQ(b->rnh_refcnt, 1u);
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(c->rnh_refcnt, 2u);
  EXPECT_EQ(rnh_comp_get_nth_component(cnh, 0), b);
  EXPECT_EQ(rnh_comp_get_nth_component(cnh, 2), nullptr);
  // A change naming a missing next hop keeps the old parameters.
  p.nhs = {c->rnh_index, c->rnh_index + 1000};
  // The first index is valid and the second is not, so c's count staying at 2 also shows that a
  // partly taken list is given back.
  EXPECT_EQ(comp(2, p, nullptr, cnh->rnh_index), ENOENT);
  EXPECT_EQ(rnh_comp_get_nth_component(cnh, 0), b);
  EXPECT_EQ(c->rnh_refcnt, 2u);
  EXPECT_EQ(del(cnh), 0);
  EXPECT_EQ(nhid_lookup_idx(bi), nullptr) << "released with the composite";
}

TEST_F(rnh_request_composite, ChainsEndAtTheirLastComponentWithinFiveLevels) {
  rnh_t *a = unicast(1), *b = unicast(2);
  std::vector<rnh_t *> chain;
  rnh_t *below = b;
  // Each composite names a and then the one below, so level 0 ends in b directly and chain[n]
  // leads through n + 1 composites on the way to b.
  for (int level = 0; level < 6; level++) {
    comp_parms p;
    p.nhs = ids({a, below});
    rnh_t *c = nullptr;
    ASSERT_EQ(comp(1, p, &c), 0) << level;
    chain.push_back(c);
    below = c;
  }
  // Emptied so that the checks below see only what these lookups write. The limit is five
  // composites: chain[4] passes without a message, chain[5] gives null and logs one.
  kmem::log().clear();
  EXPECT_EQ(rnh_comp_get_final_nh(nullptr, chain[4], nullptr, nullptr), b) << "five composites resolve";
  EXPECT_TRUE(kmem::log().empty());
  EXPECT_EQ(rnh_comp_get_final_nh(nullptr, chain[5], nullptr, nullptr), nullptr) << "six do not";
  bool logged = false;
  for (auto &[level, line] : kmem::log()) logged |= line.find("Too many composition levels") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_EQ(rnh_get_forwarding_nh(chain[3], 0), b);
  comp_parms other;
  other.func = 2;
  other.nhs = ids({a, b});
  rnh_t *c2 = nullptr;
  ASSERT_EQ(comp(1, other, &c2), 0);
  EXPECT_EQ(rnh_comp_get_final_nh(nullptr, c2, nullptr, nullptr), nullptr) << "only a chain has an end";
  // One reference from its creator, six from the chain and one from c2 make 8.
  EXPECT_EQ(a->rnh_refcnt, 8u);
  EXPECT_EQ(del(c2), 0);
  // Deleted from the top down, so each composite has already lost the reference from the one above
  // and goes with its own delete.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) EXPECT_EQ(del(*it), 0);
}

TEST_F(rnh_request_composite, OutputFollowsTheFunctionAndFamily) {
  rnh_t *a = unicast(1);
  comp_parms p;
  p.nhs = ids({a});
  struct row {
    const char *what;
    uint16_t func;
    uint8_t af;
    uint16_t table;
    int error;
    unsigned chained;
  } rows[] = {
      {"a chain of labels", RNH_COMP_FUNC_CHAIN, 37, 0, 0, 1},
      {"a chain in IPv4", RNH_COMP_FUNC_CHAIN, 2, 0, EOPNOTSUPP, 0},
      {"a chain without family", RNH_COMP_FUNC_CHAIN, 2, 0xffff, ENOENT, 0},
      {"another function", 2, 37, 0, EOPNOTSUPP, 0},
  };
  for (const row &r : rows) {
    p.func = r.func;
    rnh_t *c = nullptr;
    // The add succeeds in every row, refused outputs included: the error comes only when a packet
    // is sent.
    ASSERT_EQ(comp(1, p, &c, 0, r.af, r.table), 0) << r.what;
    tag_send_nh_chain_calls = 0;
    EXPECT_EQ(c->rnh_output(c, nullptr, 0), r.error) << r.what;
    EXPECT_EQ(tag_send_nh_chain_calls, r.chained) << r.what;
    if (r.chained) EXPECT_EQ(tag_send_nh_chain_last, c);
    EXPECT_EQ(del(c), 0) << r.what;
  }
}

TEST_F(rnh_request_composite, ABackupReleasesReplacedDerivedNextHopsAfterTheAcknowledgement) {
  Role backup(true);
  rnh_t *a = unicast(1, 800), *d1 = unicast(2, 801), *d2 = unicast(3, 802);
  uint32_t base = d1->rnh_refcnt;  // a backup's next hops carry no adder's reference
  ASSERT_EQ(d2->rnh_refcnt, base);
  comp_parms p;
  p.nhs = ids({a});
  p.derived = ids({d1});
  rnh_t *c = nullptr;
  ASSERT_EQ(comp(1, p, &c, 900), 0);
  EXPECT_EQ(d1->rnh_refcnt, base + 1);
  unsigned calls = rnh_comp_alloc_derived_calls;
  // The same derived next hops again: no platform work.
  ASSERT_EQ(comp(2, p, nullptr, 900), 0);
  EXPECT_EQ(rnh_comp_alloc_derived_calls, calls);
  EXPECT_EQ(d1->rnh_refcnt, base + 1);
  // Replacing d1 by d2 calls the platform once. d2 is referenced right away, while d1's reference
  // joins the waiting releases and is dropped when the test acknowledges.
  p.derived = ids({d2});
  ASSERT_EQ(comp(2, p, nullptr, 900), 0);
  EXPECT_EQ(rnh_comp_alloc_derived_calls, calls + 1);
  EXPECT_EQ(d2->rnh_refcnt, base + 1);
  EXPECT_EQ(d1->rnh_refcnt, base + 1) << "held until the change is acknowledged";
  rts_delay_unref_ack_all();
  ASSERT_EQ(nhid_lookup_idx(801), d1);
  EXPECT_EQ(d1->rnh_refcnt, base);
  EXPECT_EQ(del(c), 0);
  EXPECT_EQ(nhid_lookup_idx(900), nullptr);
  ASSERT_EQ(nhid_lookup_idx(802), d2);
  EXPECT_EQ(d2->rnh_refcnt, base);
  // The master deletes its next hops; parked ones go at once.
  for (nh_idx_t i : {800u, 801u, 802u}) {
    request r(3, RNH_UNICAST, i);
    EXPECT_EQ(r.run(), 0) << i;
  }
  made_.clear();
  rnh_noref_cleanup();
}

class rnh_request_comp_encode : public rnh_request_composite {};

TEST_F(rnh_request_comp_encode, TheEngineBodyCarriesTheElementsInOrder) {
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.nhs = ids({a, b, c});
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);
  uint32_t len = 0;
  // With no buffer the call only works out the length: 16 bytes of header, 8 for the function and
  // 20 for the components, which is 8 before the indexes and 3 times 4 for them.
  ASSERT_EQ(rnh_comp_prep_ipc(1, cnh, nullptr, &len), 0);
  EXPECT_EQ(len, 16u + 8 + 20);
  std::vector<uint8_t> body(len, 0xee);
  ASSERT_EQ(rnh_comp_prep_ipc(1, cnh, body.data(), &len), 0);
  auto rd16 = [&](size_t o) { uint16_t v; memcpy(&v, &body[o], 2); return v; };
  auto rd32 = [&](size_t o) { uint32_t v; memcpy(&v, &body[o], 4); return v; };
  EXPECT_EQ(rd32(0), cnh->rnh_index);
  EXPECT_EQ(rd16(4), 0);
  EXPECT_EQ(body[6], 1);
  EXPECT_EQ(body[7], 2) << "family code of IPv4";
  EXPECT_EQ(rd16(12), 0);
  // The elements follow each other from offset 16: the function at 16, the components at 24, with
  // their count at 28 and the first index at 32.
  EXPECT_EQ(rd16(16), 2) << "the function first";
  EXPECT_EQ(rd16(18), 8);
  EXPECT_EQ(rd16(20), RNH_COMP_FUNC_CHAIN);
  EXPECT_EQ(rd16(24), 1) << "then the components";
  EXPECT_EQ(rd16(26), 20);
  EXPECT_EQ(rd16(28), 3);
  for (unsigned i = 0; i < 3; i++) EXPECT_EQ(rd32(32 + 4 * i), p.nhs[i]);
  uint32_t none = 0;
  EXPECT_EQ(rnh_comp_prep_ipc(1, cnh, body.data(), &none), EINVAL);
  EXPECT_EQ(rnh_comp_prep_ipc(1, nullptr, nullptr, &len), ENOENT);
  EXPECT_EQ(del(cnh), 0);

  // The codes do not follow the family numbers, so each pair is listed: 28 gives 6 and 7 gives 10,
  // while 0 and 38 both give 1.
  struct code {
    uint8_t af, code;
  } codes[] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36},
               {54, 39}, {55, 35}, {56, 40}, {60, 41}, {61, 44}, {0, 1}, {38, 1}};
  for (const code &k : codes) EXPECT_EQ(rnh_comp_family_code(k.af), k.code) << int(k.af);
  // A family given apart from the table's is the one the engines see.
  request r(1, RNH_COMPOSITE);
  // The request itself is for family 2, the constructor's default. The override makes the
  // composite report 50, whose code in the list above is 27.
  r.req.rnhr_af_override = 50;
  func_ = RNH_COMP_FUNC_CHAIN;
  nhs_ = {p.nhs.data(), 1};
  r.comp = {{RNH_COMP_TLV_FUNC, 2, &func_}, {RNH_COMP_TLV_NHS, sizeof nhs_, &nhs_}};
  ASSERT_EQ(r.run(), 0);
  EXPECT_EQ(r.result->rnh_af, 50);
  len = sizeof body;
  body.assign(64, 0);
  len = static_cast<uint32_t>(body.size());
  ASSERT_EQ(rnh_comp_prep_ipc(1, r.result, body.data(), &len), 0);
  EXPECT_EQ(body[7], 27);
  // One component this time: 8 bytes before the index and 4 for it, 12 in place of 20.
  EXPECT_EQ(len, 16u + 8 + 12);
  EXPECT_EQ(del(r.result), 0);
}

TEST_F(rnh_request_comp_encode, TheMessageItemsReplayAsAnEqualNextHop) {
  rnh_t *a = unicast(1), *b = unicast(2);
  comp_parms p;
  p.nhs = ids({a, b});
  p.opaque = {9, 8, 7, 6, 5};
  p.has_param2 = true;
  p.param2 = 0x1234;
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);

  uint32_t with_opaque = 0;
  // The 5 opaque bytes add nothing to the length: header 16, function 8, two components 16 and the
  // second parameter 8 make 48.
  ASSERT_EQ(rnh_comp_prep_ipc(2, cnh, nullptr, &with_opaque), 0);
  EXPECT_EQ(with_opaque, 16u + 8 + 16 + 8) << "no opaque data towards the engines";

  struct mbuf *mem = nullptr;
  ASSERT_EQ(rnh_comp_prep_rtsock(1, cnh, &mem), 0);
  auto *msg = mtod(mem, rnhc_msg *);
  EXPECT_EQ(msg->hdr.version, 0x60);
  EXPECT_EQ(msg->hdr.type, 83);
  EXPECT_EQ(msg->hdr.op, 1);
  EXPECT_EQ(msg->hdr.flags, 0);
  EXPECT_EQ(msg->hdr.reserved9, 60);
  EXPECT_EQ(msg->nh.idx, cnh->rnh_index);
  EXPECT_EQ(msg->refcnt, 1u);
  EXPECT_EQ(msg->af, 2);
  std::vector<uint32_t> order;
  std::vector<rnh_tlv> items;
  for (uint32_t i = 0; i < msg->hdr.info_count; i++) {
    // The items are collected as pointers into the message, so the message has to live until the
    // second request has run; it is freed near the end of the test.
    rts_msg_info *info = msg->hdr.info[i];
    order.push_back(info->type);
    items.push_back({info->type, sizeof info->u, &info->u});
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{RNH_COMP_TLV_FUNC, RNH_COMP_TLV_NHS, RNH_COMP_TLV_PARAM2,
                                          RNH_COMP_TLV_OPAQUE}));

  // Fed back as a request's parameters, the items make an equal next hop.
  request r(1, RNH_COMPOSITE);
  r.comp = items;
  ASSERT_EQ(r.run(), 0);
  rnh_t *twin = r.result;
  ASSERT_NE(twin, nullptr);
  // An add with equal parameters makes a second next hop, whereas a service with an equal key is
  // refused with EEXIST.
  ASSERT_NE(twin, cnh);
  rnh_comp *x = as_comp(cnh), *y = as_comp(twin);
  EXPECT_EQ(*y->rnh_comp_func, *x->rnh_comp_func);
  ASSERT_EQ(y->rnh_comp_nh_list->count, 2u);
  EXPECT_EQ(memcmp(y->rnh_comp_nh_list->nhs, x->rnh_comp_nh_list->nhs, 8), 0);
  ASSERT_NE(y->rnh_comp_opaque, nullptr);
  EXPECT_EQ(y->rnh_comp_opaque->nhc_opaque_data_len, 5u);
  EXPECT_EQ(memcmp(y->rnh_comp_opaque->data, x->rnh_comp_opaque->data, 5), 0);
  ASSERT_NE(y->rnh_comp_param2, nullptr);
  EXPECT_EQ(*y->rnh_comp_param2, 0x1234);
  EXPECT_EQ(y->rnh_comp_derived_nh_list, nullptr);
  uint32_t l1 = 0, l2 = 0;
  ASSERT_EQ(rnh_comp_prep_ipc(1, cnh, nullptr, &l1), 0);
  ASSERT_EQ(rnh_comp_prep_ipc(1, twin, nullptr, &l2), 0);
  EXPECT_EQ(l1, l2);
  rtsm_mbuf_free(mem);
  EXPECT_EQ(del(twin), 0);
  EXPECT_EQ(del(cnh), 0);
}

// ---------------------------------------------------------------- derived

// The product and routing-engine type of a case, put back afterwards.
struct platform_as {
  // The member initialisers save both globals before the constructor body overwrites them, so one
  // case in a loop does not affect the next.
  int product = qrv_product_type, re = qrv_re_type;
  platform_as(int p, int r) { qrv_product_type = p, qrv_re_type = r; }
  ~platform_as() { qrv_product_type = product, qrv_re_type = re; }
};

// The products whose engines want one derived next hop per component, and
// those that want two fabric-distribution ones.
constexpr int kPerComponentProducts[] = {2, 3, 4, 5, 6, 9, 14, 15};
constexpr int kFabricProducts[] = {7, 8, 10, 12, 20, 21, 33, 34, 47, 48, 50, 51};
// Products whose routing engines of other types than the referencing ones
// (0, 26..40) take composites of family 55 without derived next hops.
constexpr int kFamily55Products[] = {24, 25, 26, 27, 28, 31, 32, 52, 53, 54, 55};

template <size_t N>
bool among(const int (&set)[N], int v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

std::string on(int product, int re, int af = 2) {
  return "product " + std::to_string(product) + ", engine type " + std::to_string(re) + ", family " +
         std::to_string(af);
}

// A platform module's composite procedures, recorded.
struct token_module {
  hw_token_procs_t procs = {};
  unsigned adds = 0, changes = 0, deletes = 0;
  int add_error = 0, change_error = 0;
  rnh_t *last = nullptr;
  uintptr_t words[3] = {};
  // The procedures are plain function pointers and can capture nothing, so the lambdas reach the
  // recorder through this pointer, and only one module may exist at a time. Constructing it
  // installs the procedures; destroying it removes them before the object's memory goes.
  static token_module *self;
  token_module() {
    self = this;
    procs.htp_comp_add = [](rnh_req *, rnh_t *rnh) { return self->adds++, self->last = rnh, self->add_error; };
    procs.htp_comp_change = [](rnh_req *, rnh_t *rnh) {
      return self->changes++, self->last = rnh, self->change_error;
    };
    procs.htp_comp_delete = [](uintptr_t a, uintptr_t b, uintptr_t c) {
      self->words[0] = a, self->words[1] = b, self->words[2] = c;
      return ++self->deletes, 0;
    };
    hw_token_procs = &procs;
  }
  ~token_module() { hw_token_procs = nullptr, self = nullptr; }
};
token_module *token_module::self;

class rt_pfe_derived : public rnh_request_composite {
 protected:
  static std::vector<uint32_t> derived_ids(rnh_t *c) {
    const rnh_comp_idlist *l = as_comp(c)->rnh_comp_derived_nh_list;
    return l == nullptr ? std::vector<uint32_t>{} : std::vector<uint32_t>(l->nhs, l->nhs + l->count);
  }
  // c's derived next hops as the platform makes them: n of them, each a
  // composite of function func naming c alone, held once by c.
  static void expect_derived(rnh_t *c, size_t n, uint16_t func, const std::string &what) {
    std::vector<uint32_t> ids = derived_ids(c);
    // ASSERT leaves only this helper, so the test itself goes on after a mismatch. With n at 0 the
    // loop does not run and func is not looked at.
    ASSERT_EQ(ids.size(), n) << what;
    for (uint32_t id : ids) {
      rnh_t *d = nhid_lookup_idx(id);
      ASSERT_NE(d, nullptr) << what << ": index " << id;
      EXPECT_EQ(d->rnh_type, RNH_COMPOSITE) << what;
      EXPECT_EQ(d->rnh_output, discard_output) << what;
      EXPECT_EQ(d->rnh_free_func, rnh_comp_free) << what;
      EXPECT_EQ(d->rnh_refcnt, 1u) << what << ": the composite's reference";
      EXPECT_TRUE(d->rnh_flags & RNHF_RELEASE) << what;
      // A derived next hop takes over the composite's kernel flags except the two for the table
      // reference and the adders, and is marked as not propagated. With the table flag copied, its
      // release could give up a reference that belongs to the composite.
      EXPECT_EQ(d->rnh_kflags, (c->rnh_kflags & ~(RNHKF_RTB_REF | RNHKF_ADDERS)) | RNHKF_NO_PROPAGATE) << what;
      EXPECT_EQ(d->rnh_af, c->rnh_af) << what;
      EXPECT_EQ(d->rnh_iff, c->rnh_iff) << what;
      const rnh_comp *dc = as_comp(d);
      ASSERT_NE(dc->rnh_comp_func, nullptr) << what;
      EXPECT_EQ(*dc->rnh_comp_func, func) << what;
      ASSERT_NE(dc->rnh_comp_nh_list, nullptr) << what;
      ASSERT_EQ(dc->rnh_comp_nh_list->count, 1u) << what;
      EXPECT_EQ(dc->rnh_comp_nh_list->nhs[0], c->rnh_index) << what;
      EXPECT_EQ(dc->rnh_comp_derived_nh_list, nullptr) << what;
    }
  }
  bool gone(const std::vector<uint32_t> &ids) {
    for (uint32_t id : ids)
      if (nhid_lookup_idx(id) != nullptr) return false;
    return true;
  }
};
class rt_pfe_derived_backup : public rt_pfe_derived {
 protected:
  // The test's own Role has ended by now, so the role is taken again for the deletes. made_ is
  // emptied because the base TearDown, which runs as a master, would delete the same next hops
  // once more.
  void TearDown() override {
    // The master deletes its next hops; parked ones go at once.
    {
      Role backup(true);
      for (rnh_t *u : made_) {
        request r(3, RNH_UNICAST, u->rnh_index);
        EXPECT_EQ(r.run(), 0);
      }
      made_.clear();
      rnh_noref_cleanup();
    }
    rt_pfe_derived::TearDown();
  }
};
class rt_pfe_derived_token : public rt_pfe_derived {};

TEST_F(rt_pfe_derived, TheChoiceFollowsTheProductAndTheRoutingEngine) {
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.func = 2;
  p.nhs = ids({a, b, c});
  // The types stand on both sides of the range's ends, 25 and 41 outside, 26 and 40 inside, with 0
  // as the separate referencing type. With 56 products the 10 entries make 560 combinations.
  struct engine {
    int re;
    uint8_t af;
  } engines[] = {{0, 2}, {26, 2}, {33, 2}, {40, 2}, {1, 2}, {25, 2}, {41, 2}, {25, 55}, {41, 55}, {0, 55}};
  for (int product = 0; product <= 55; product++)
    for (const engine &e : engines) {
      platform_as as(product, e.re);
      const std::string what = on(product, e.re, e.af);
      // The three components give 3 derived next hops on a per-component product, while a fabric
      // product makes 2 here and also for a single component, as a later test shows.
      const size_t want = among(kPerComponentProducts, product) ? 3 : among(kFabricProducts, product) ? 2 : 0;
      const bool referencing = e.re == 0 || (e.re >= 26 && e.re <= 40);
      // A refusal needs three things: nothing to derive, an engine type that does not reference,
      // and no exception for family 55. Product 24 with type 25 is thus refused in family 2 but
      // accepted in family 55, without derived next hops.
      const bool refused = want == 0 && !referencing && !(among(kFamily55Products, product) && e.af == 55);
      const int before = count_nexthops();
      rnh_t *cnh = nullptr;
      const int error = comp(1, p, &cnh, 0, e.af);
      if (refused) {
        EXPECT_EQ(error, EOPNOTSUPP) << what;
        EXPECT_EQ(count_nexthops(), before) << what;
        EXPECT_EQ(a->rnh_refcnt, 1u) << what;
        continue;
      }
      ASSERT_EQ(error, 0) << what;
      expect_derived(cnh, want, among(kPerComponentProducts, product) ? 4 : 3, what);
      EXPECT_EQ(count_nexthops(), before + 1 + static_cast<int>(want)) << what;
      const std::vector<uint32_t> made = derived_ids(cnh);
      EXPECT_EQ(del(cnh), 0) << what;
      EXPECT_TRUE(gone(made)) << what << ": the derived next hops go with the composite";
    }
}

TEST_F(rt_pfe_derived, TheFunctionDecidesWhatIsBuilt) {
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.nhs = ids({a, b, c});
  struct row {
    int product, re;
    uint16_t func;
    int error;
    size_t derived;
    uint16_t derived_func;
  } rows[] = {
      // One per component: function 2 only.
      {3, 0, 1, 0, 0, 0}, {3, 0, 2, 0, 3, 4}, {3, 0, 5, 0, 0, 0}, {3, 0, 6, EINVAL, 0, 0}, {3, 0, 0, EINVAL, 0, 0},
      // Fabric distribution: functions 1 and 2, two each.
      {7, 0, 1, 0, 2, 3}, {7, 0, 2, 0, 2, 3}, {50, 25, 1, 0, 2, 3}, {7, 0, 5, 0, 0, 0}, {7, 0, 6, EINVAL, 0, 0},
      // Elsewhere nothing, or nothing allowed.
      {0, 0, 2, 0, 0, 0}, {0, 0, 6, 0, 0, 0}, {29, 25, 5, EOPNOTSUPP, 0, 0},
  };
  // Function 6 is refused only where the product derives: products 3 and 7 give EINVAL, while
  // product 0 accepts it and derives nothing.
  for (const row &r : rows) {
    platform_as as(r.product, r.re);
    const std::string what = on(r.product, r.re) + ", function " + std::to_string(r.func);
    p.func = r.func;
    const int before = count_nexthops();
    rnh_t *cnh = nullptr;
    ASSERT_EQ(comp(1, p, &cnh), r.error) << what;
    if (r.error != 0) {
      EXPECT_EQ(count_nexthops(), before) << what;
      continue;
    }
    expect_derived(cnh, r.derived, r.derived_func, what);
    EXPECT_EQ(del(cnh), 0) << what;
  }

  // Functions 3 and 4 only name their components: no product derives them,
  // not even where others are refused.
  for (int product = 0; product <= 55; product++)
    for (int re : {0, 25})
      for (uint16_t func : {3, 4}) {
        platform_as as(product, re);
        const std::string what = on(product, re) + ", function " + std::to_string(func);
        p.func = func;
        const int before = count_nexthops();
        rnh_t *cnh = nullptr;
        ASSERT_EQ(comp(1, p, &cnh), 0) << what;
        EXPECT_EQ(as_comp(cnh)->rnh_comp_derived_nh_list, nullptr) << what;
        EXPECT_EQ(count_nexthops(), before + 1) << what;
        rnh_unhold(cnh);  // its creator's reference: these are not deleted by request
      }
}

TEST_F(rt_pfe_derived, AChangeReplacesTheDerivedNextHopsOnceAcknowledged) {
  platform_as as(3, 0);
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.func = 2;
  p.nhs = ids({a, b});
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);
  ASSERT_TRUE(cnh->rnh_kflags & RNHKF_RTB_REF) << "the composite holds its table";
  expect_derived(cnh, 2, 4, "added");
  const std::vector<uint32_t> first = derived_ids(cnh);

  // The change builds a whole new set instead of adding a third next hop to the two. The 2 old and
  // 3 new ones exist side by side until the acknowledgement, so no index can be in both lists.
  p.nhs = ids({a, b, c});
  ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index), 0);
  expect_derived(cnh, 3, 4, "changed");
  const std::vector<uint32_t> second = derived_ids(cnh);
  for (uint32_t id : first) {
    EXPECT_EQ(std::count(second.begin(), second.end(), id), 0) << id;
    ASSERT_NE(nhid_lookup_idx(id), nullptr) << "held until the change is acknowledged";
  }
  EXPECT_EQ(g_tables[0].rtb_refcnt, 1u) << "derived next hops leave the composite's table reference alone";
  rts_delay_unref_ack_all();
  EXPECT_TRUE(gone(first));

  // The same parameters again: nothing new is derived.
  unsigned calls = rnh_comp_alloc_derived_calls;
  ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index), 0);
  EXPECT_EQ(rnh_comp_alloc_derived_calls, calls);
  EXPECT_EQ(derived_ids(cnh), second);

  // A chain needs none: the list goes, its next hops after the acknowledgement.
  p.func = RNH_COMP_FUNC_CHAIN;
  ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index), 0);
  EXPECT_EQ(as_comp(cnh)->rnh_comp_derived_nh_list, nullptr);
  EXPECT_FALSE(gone(second));
  rts_delay_unref_ack_all();
  EXPECT_TRUE(gone(second));
  EXPECT_EQ(del(cnh), 0);
  EXPECT_EQ(g_tables[0].rtb_refcnt, 0u);
}

TEST_F(rt_pfe_derived, AChangeThatDerivesNothingKeepsTheList) {
  rnh_t *a = unicast(1), *b = unicast(2), *d = unicast(3);
  // Fabric distribution for function 1; a chain leaves the list alone.
  {
    platform_as as(7, 0);
    comp_parms p;
    p.func = 1;
    p.nhs = ids({a});
    rnh_t *cnh = nullptr;
    ASSERT_EQ(comp(1, p, &cnh), 0);
    const std::vector<uint32_t> built = derived_ids(cnh);
    ASSERT_EQ(built.size(), 2u);
    p.func = RNH_COMP_FUNC_CHAIN;
    p.nhs = ids({a, b});
    // Product 7 keeps its list when the function becomes a chain, where product 3 in the test
    // above drops it.
    ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index), 0);
    EXPECT_EQ(derived_ids(cnh), built);
    rts_delay_unref_ack_all();
    expect_derived(cnh, 2, 3, "a chain after function 1");
    EXPECT_EQ(del(cnh), 0);
    EXPECT_TRUE(gone(built));
  }
  // A referencing engine's composite that took a derived list at its add
  // keeps it, and its references, through a change of components.
  platform_as as(0, 0);
  comp_parms p;
  p.nhs = ids({a});
  p.derived = ids({d});
  rnh_t *cnh = nullptr;
  // Adder 1 is needed to give a derived list. The change below runs under the usual id 3, which is
  // accepted because it carries no such list.
  ASSERT_EQ(comp(1, p, &cnh, 0, 2, 0, 1), 0);
  EXPECT_EQ(d->rnh_refcnt, 2u);
  p.derived.clear();
  p.nhs = ids({a, b});
  ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index), 0);
  EXPECT_EQ(derived_ids(cnh), ids({d}));
  rts_delay_unref_ack_all();
  EXPECT_EQ(d->rnh_refcnt, 2u);
  EXPECT_EQ(del(cnh), 0);
  EXPECT_EQ(d->rnh_refcnt, 1u);
}

TEST_F(rt_pfe_derived, PartialCreationIsUndone) {
  rnh_t *a = unicast(1), *b = unicast(2), *c = unicast(3);
  comp_parms p;
  p.func = 2;
  p.nhs = ids({a, b, c});
  struct row {
    const char *what;
    int product;
    uint16_t xflags2;
    size_t derived;
  } rows[] = {
      {"one per component", 3, 0, 3},
      {"one per component, extended indexes", 14, 0x02, 3},
      {"fabric distribution", 8, 0, 2},
      {"fabric distribution, extended indexes", 51, 0x02, 2},
  };
  for (const row &r : rows) {
    platform_as as(r.product, 0);
    const int before = count_nexthops();
    const int64_t blocks = kmem::blocks(M_RTNEXTHOP);
    // Every no-wait allocation of the add fails once; some are retried
    // elsewhere (index table leaves), the others refuse the add.
    int refused = 0;
    // Each round fails the nth no-wait allocation of a new add. Once nth is beyond the number of
    // allocations the add succeeds, and its result is checked and deleted in the usual way.
    for (int nth = 1; nth <= 40; nth++) {
      kmem::fail_once(nth);
      rnh_t *cnh = nullptr;
      const int error = comp(1, p, &cnh, 0, 2, 0, 3, r.xflags2);
      // Disarmed at once, as a failure that was not reached would otherwise hit the delete.
      kmem::fail_once(0);
      if (error == 0) {
        expect_derived(cnh, r.derived, r.derived == 3 ? 4 : 3, r.what);
        // With 0x02 in xflags2 each derived index has to lie at or above the extended base, and
        // without it below.
        for (uint32_t id : derived_ids(cnh))
          EXPECT_EQ(id >= nhid_get_extended_base(), r.xflags2 != 0) << r.what << ": index " << id;
        EXPECT_EQ(del(cnh), 0) << r.what;
        continue;
      }
      refused++;
      EXPECT_EQ(error, ENOMEM) << r.what << ", allocation " << nth;
      EXPECT_EQ(count_nexthops(), before) << r.what << ", allocation " << nth;
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), blocks) << r.what << ", allocation " << nth;
      for (rnh_t *n : {a, b, c}) EXPECT_EQ(n->rnh_refcnt, 1u) << r.what << ", allocation " << nth;
    }
    // Each derived next hop and its two parameter blocks, the list and its copy.
    EXPECT_GT(refused, static_cast<int>(3 * r.derived + 2)) << r.what;
  }
}

TEST_F(rt_pfe_derived_backup, TheDerivedNextHopsCarryExactlyTheMastersIndexes) {
  Role backup(true);
  rnh_t *a = unicast(1, 800), *b = unicast(2, 801), *c = unicast(3, 802);
  // The number of indexes from the master has to match what the product would make itself: 3 for
  // three components, or 2 for fabric distribution. The first list is out of order, which shows
  // that the given order is kept.
  struct row {
    const char *what;
    int product;
    uint16_t func;
    std::vector<uint32_t> master;
    int error;
  } rows[] = {
      {"one per component", 3, 2, {5003, 5001, 5002}, 0},
      {"fabric distribution", 7, 1, {6001, 6100}, 0},
      {"fabric distribution, three from the master", 10, 2, {6201, 6202, 6203}, EINVAL},
      {"fabric distribution, one from the master", 20, 2, {6301}, EINVAL},
      {"one per component, fewer than the components", 9, 2, {5101, 5102}, EINVAL},
      {"one per component, more than the components", 15, 2, {5201, 5202, 5203, 5204}, EINVAL},
  };
  nh_idx_t index = 900;
  for (const row &r : rows) {
    platform_as as(r.product, 0);
    comp_parms p;
    p.func = r.func;
    p.nhs = ids({a, b, c});
    p.derived = r.master;
    const int before = count_nexthops();
    const int64_t blocks = kmem::blocks(M_RTNEXTHOP);
    rnh_t *cnh = nullptr;
    ASSERT_EQ(comp(1, p, &cnh, index++), r.error) << r.what;
    // A refused add may leave no next hop, no memory and none of the master's indexes taken, even
    // when the list was too long or too short by just one.
    if (r.error != 0) {
      EXPECT_EQ(count_nexthops(), before) << r.what;
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), blocks) << r.what;
      EXPECT_TRUE(gone(r.master)) << r.what;
      continue;
    }
    expect_derived(cnh, r.master.size(), r.product == 3 ? 4 : 3, r.what);
    EXPECT_EQ(derived_ids(cnh), r.master) << r.what;
    EXPECT_EQ(del(cnh), 0) << r.what;
    EXPECT_TRUE(gone(r.master)) << r.what << ": derived next hops are not parked";
  }

  // A changed list from the master: the new indexes at once, the old ones
  // released once the change is acknowledged.
  platform_as as(5, 0);
  comp_parms p;
  p.func = 2;
  p.nhs = ids({a, b});
  p.derived = {7001, 7002};
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh, 950), 0);
  p.derived = {7011, 7012};
  ASSERT_EQ(comp(2, p, nullptr, 950), 0);
  expect_derived(cnh, 2, 4, "changed");
  EXPECT_EQ(derived_ids(cnh), p.derived);
  EXPECT_FALSE(gone({7001, 7002}));
  rts_delay_unref_ack_all();
  EXPECT_TRUE(gone({7001, 7002}));
  unsigned calls = rnh_comp_alloc_derived_calls;
  ASSERT_EQ(comp(2, p, nullptr, 950), 0);
  EXPECT_EQ(rnh_comp_alloc_derived_calls, calls) << "the same list again";
  EXPECT_EQ(derived_ids(cnh), p.derived);
  EXPECT_EQ(del(cnh), 0);
  EXPECT_TRUE(gone(p.derived));
}

TEST_F(rt_pfe_derived_backup, ReferencingEnginesHoldTheMastersDerivedNextHops) {
  Role backup(true);
  rnh_t *a = unicast(1, 800), *d1 = unicast(2, 801), *d2 = unicast(3, 802), *d3 = unicast(4, 803);
  const uint32_t base = d1->rnh_refcnt;
  // The engine type is added to the index, giving 960, 986, 993 and 1000 for the accepted adds and
  // 970, 996, 1003 and 1010 for the refused ones, so no two rounds share one.
  for (int re : {0, 26, 33, 40}) {
    platform_as as(0, re);
    const std::string what = on(0, re);
    comp_parms p;
    p.nhs = ids({a});
    p.derived = ids({d1, d2});
    rnh_t *cnh = nullptr;
    ASSERT_EQ(comp(1, p, &cnh, 960 + re), 0) << what;
    EXPECT_EQ(d1->rnh_refcnt, base + 1) << what;
    EXPECT_EQ(d2->rnh_refcnt, base + 1) << what;
    // A change takes its references on the new list: the old one's go
    // after the acknowledgement, the new one's with the composite.
    p.derived = ids({d3});
    ASSERT_EQ(comp(2, p, nullptr, 960 + re), 0) << what;
    EXPECT_EQ(d3->rnh_refcnt, base + 1) << what;
    EXPECT_EQ(d1->rnh_refcnt, base + 1) << what;
    rts_delay_unref_ack_all();
    EXPECT_EQ(d1->rnh_refcnt, base) << what;
    EXPECT_EQ(d2->rnh_refcnt, base) << what;
    EXPECT_EQ(del(cnh), 0) << what;
    EXPECT_EQ(d3->rnh_refcnt, base) << what;
    // One that names a next hop the backup does not have is refused.
    p.derived = {a->rnh_index, 4242};
    // a exists and 4242 does not, so whatever was taken on a, as a component or as a derived next
    // hop, must be given back.
    EXPECT_EQ(comp(1, p, nullptr, 970 + re), ENOENT) << what;
    EXPECT_EQ(a->rnh_refcnt, base) << what;
  }
}

TEST_F(rt_pfe_derived_token, WithoutAModuleTheCallsGiveZero) {
  rnh_t *a = unicast(1);
  comp_parms p;
  p.nhs = ids({a});
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);
  hw_token_procs_t empty = {};
  // Both ways of having no procedures are tried: no table at all, and a table whose entries are
  // null.
  for (hw_token_procs_t *procs : {static_cast<hw_token_procs_t *>(nullptr), &empty})
    for (int re : {0, 26, 40})
      for (int product : {0, 24, 55}) {
        platform_as as(product, re);
        hw_token_procs = procs;
        const std::string what = on(product, re) + (procs != nullptr ? ", a module without them" : "");
        EXPECT_EQ(rnh_comp_platform_proc_add(nullptr, cnh), 0) << what;
        EXPECT_EQ(rnh_comp_platform_proc_change(nullptr, cnh), 0) << what;
        EXPECT_EQ(rnh_comp_platform_proc_delete(1, 2, 3), 0) << what;
      }
  // empty is a local, so the global may not keep pointing to it after the test.
  hw_token_procs = nullptr;
  EXPECT_EQ(del(cnh), 0);
}

TEST_F(rt_pfe_derived_token, TheModuleIsCalledWhereItApplies) {
  rnh_t *a = unicast(1), *b = unicast(2);
  token_module module;
  // In these rows engine types 26, 33 and 40 get both calls. The other types get the add without
  // the change on products from kFamily55Products, here 24, 28, 31, 32, 52 and 55, and neither
  // call on the rest.
  struct row {
    int re, product;
    uint8_t af;
    bool adds, changes;
  } rows[] = {
      {26, 0, 2, true, true},   {33, 3, 2, true, true},   {40, 7, 2, true, true},   {0, 24, 2, true, false},
      {25, 28, 55, true, false}, {41, 31, 55, true, false}, {1, 32, 55, true, false}, {0, 52, 2, true, false},
      {41, 55, 55, true, false}, {0, 0, 2, false, false},   {25, 3, 2, false, false}, {41, 12, 2, false, false},
      {0, 29, 2, false, false},  {25, 33, 2, false, false},
  };
  for (const row &r : rows) {
    platform_as as(r.product, r.re);
    const std::string what = on(r.product, r.re, r.af);
    // One module serves every row, and the delete that ends a row may be counted too, so the
    // counters start again from 0.
    module.adds = module.changes = module.deletes = 0;
    module.last = nullptr;
    comp_parms p;
    p.nhs = ids({a});
    rnh_t *cnh = nullptr;
    ASSERT_EQ(comp(1, p, &cnh, 0, r.af), 0) << what;
    EXPECT_EQ(module.adds, r.adds ? 1u : 0u) << what;
    if (r.adds) EXPECT_EQ(module.last, cnh) << what;
    p.nhs = ids({a, b});
    ASSERT_EQ(comp(2, p, nullptr, cnh->rnh_index, r.af), 0) << what;
    EXPECT_EQ(module.changes, r.changes ? 1u : 0u) << what;
    // Called directly with three distinct words to check that they arrive in order. It follows the
    // rule for adds, not the one for changes.
    EXPECT_EQ(rnh_comp_platform_proc_delete(0x11, 0x22, 0x33), 0) << what;
    EXPECT_EQ(module.deletes, r.adds ? 1u : 0u) << what << ": deletes where adds apply";
    if (r.adds) EXPECT_EQ(std::vector<uintptr_t>(module.words, module.words + 3), (std::vector<uintptr_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(del(cnh), 0) << what;
  }

  // The module's refusal is the request's, and undoes what was built.
  platform_as as(3, 26);
  comp_parms p;
  p.func = 2;
  p.nhs = ids({a, b});
  const int before = count_nexthops();
  // Function 2 on product 3 makes two derived next hops, so a refusal by the module has to undo
  // those as well as the references on a and b.
  module.add_error = EPERM;
  EXPECT_EQ(comp(1, p, nullptr), EPERM);
  EXPECT_EQ(count_nexthops(), before) << "the derived next hops are undone";
  EXPECT_EQ(a->rnh_refcnt, 1u);
  module.add_error = 0;
  rnh_t *cnh = nullptr;
  ASSERT_EQ(comp(1, p, &cnh), 0);
  const std::vector<uint32_t> kept = derived_ids(cnh);
  module.change_error = EPERM;
  // Function 1 derives nothing on product 3, so an applied change would have dropped the list.
  // After the refusal the function, the list and the three next hops, the composite and its two,
  // must be as before.
  p.func = 1;
  EXPECT_EQ(comp(2, p, nullptr, cnh->rnh_index), EPERM);
  EXPECT_EQ(*as_comp(cnh)->rnh_comp_func, 2);
  EXPECT_EQ(derived_ids(cnh), kept);
  EXPECT_EQ(count_nexthops(), before + 3);
  module.change_error = 0;
  EXPECT_EQ(del(cnh), 0);
}

// ---------------------------------------------------------------- accounting

// Routes over service and composite next hops, deleted in the order that
// leaves the next hops held longest: everything comes back once the routes
// are gone and the changes are acknowledged.
class rnh_request_accounting : public rnh_request_composite {
 protected:
  void SetUp() override {
    rnh_request_composite::SetUp();
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    // This has to follow the base SetUp, which clears g_tables and would wipe a tree set up
    // earlier.
    ASSERT_EQ(rn_init(&g_tables[0], 0, defrt_), 0);
    // Counted with the default route in place, so only the routes a test adds can raise it.
    route_blocks_ = kmem::blocks(M_RTABLE);
  }
  void TearDown() override {
    // Compared before the tree is freed, since the starting count was taken with the tree and its
    // default route in place.
    EXPECT_EQ(kmem::blocks(M_RTABLE), route_blocks_) << "routes left";
    rn_free(&g_tables[0], [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    rnh_request_composite::TearDown();
  }
  // Adds or deletes a host route; last tells the routes of a test apart. It runs under the same
  // socket as the next-hop requests, set and cleared around the call.
  int route(int op, uint8_t last, uint8_t nh_type, nh_idx_t index, rtentry_t **out) {
    uint8_t prefix[4] = {10, 9, 0, last};
    rt_msg m = {};
    m.af = 2;
    m.rt_f5 = RTT_USER;
    m.nh_type = nh_type;
    m.nh.idx = index;
    m.dest = {32, prefix, 4};
    rts_set_current_rtcb(&g_socket);
    int error = rt_request(&g_tables[0], op, &m, nullptr, out, nullptr, nullptr, nullptr, 0);
    rts_set_current_rtcb(nullptr);
    return error;
  }
  rtentry_t *defrt_ = nullptr;
  int64_t route_blocks_ = 0;
};

TEST_F(rnh_request_accounting, RoutesOverServicesAndCompositesReturnEverything) {
  rnh_t *a = unicast(1), *b = unicast(2);
  service_desc sd;
  sd.units = {3, 4};
  std::vector<uint8_t> desc = sd.bytes();
  request sr(1, RNH_SERVICE);
  sr.req.rnhr_data = desc.data();
  sr.req.rnhr_data_len = static_cast<uint16_t>(desc.size());
  sr.req.rnhr_data_kind = RNH_DATA_KIND_SERVICE;
  ASSERT_EQ(sr.run(), 0);
  rnh_t *svc = sr.result;
  comp_parms p;
  p.nhs = ids({a, b});
  rnh_t *c = nullptr;
  ASSERT_EQ(comp(1, p, &c), 0);
  // A change to the same components in another order.
  p.nhs = ids({b, a});
  ASSERT_EQ(comp(2, p, nullptr, c->rnh_index), 0);

  rtentry_t *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(route(1, 1, RNH_SERVICE, svc->rnh_index, &r1), 0);
  ASSERT_EQ(route(1, 2, RNH_COMPOSITE, c->rnh_index, &r2), 0);
  EXPECT_EQ(r1->rt_nh, svc);
  EXPECT_EQ(r2->rt_nh, c);
  EXPECT_EQ(svc->rnh_refcnt, 2u);
  EXPECT_EQ(route(1, 3, RNH_SERVICE, 0, &r1), ENOENT) << "a service route names its next hop";

  // The next hops are deleted first: the routes still hold them.
  nh_idx_t si = svc->rnh_index, ci = c->rnh_index;
  request ds(3, RNH_SERVICE, si);
  ASSERT_EQ(ds.run(), 0);
  ASSERT_EQ(del(c), 0);
  EXPECT_EQ(nhid_lookup_idx(si), svc);
  EXPECT_EQ(nhid_lookup_idx(ci), c);
  EXPECT_EQ(route(1, 4, RNH_COMPOSITE, ci, &r1), ENOENT) << "a next hop being deleted";
  // Each route holds the last reference to its next hop, so deleting the routes frees svc and c.
  // From then on they may be looked up only by the saved indexes and not read through the
  // pointers.
  EXPECT_EQ(route(3, 1, RNH_SERVICE, si, &r1), 0);
  EXPECT_EQ(route(3, 2, RNH_COMPOSITE, ci, &r2), 0);
  EXPECT_EQ(nhid_lookup_idx(si), nullptr);
  EXPECT_EQ(nhid_lookup_idx(ci), nullptr);
  // The composite gave a and b back when it went, leaving one reference on each for TearDown's
  // deletes to drop.
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(b->rnh_refcnt, 1u);
}

}  // namespace

