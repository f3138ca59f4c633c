// Next-hop requests over a small test family: dispatch and its checks, the
// additional information of a request, shared next hops with their adder
// patterns on master and backup, and unilist next hops with the per-prefix
// hash. Every case ends by deleting what it made; the fixture then checks
// that next hops, indexes and pattern elements are back at their start.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_local.h"
#include "net/if_var.h"
#include "net/nh_flood.h"
#include "net/nh_indexed.h"
#include "net/nh_indirect.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/nh_sample.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "delay_unref_support.h"
#include "leak_check.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

// The test family: one IPv4 family per unit index; its next-hop request
// makes (or finds) the unit's unicast next hop, its release frees it.
namespace {
// Both pointers come from calloc in add_unit and are owned by g_units. The map has no destructor
// logic for them, so drop_units must free them before the map is cleared.
struct unit {
  ifl_t *ifl;
  iff_t *iff;
};
std::map<uint32_t, unit> g_units;
// The map takes no reference. rt_iff_nhrequest inserts an entry and rt_iff_nhfree erases it, so a
// test that calls rnh_free itself must also erase the unit's entry, or the map keeps a dangling
// pointer and the empty check in TearDown fails.
std::map<uint32_t, rnh_t *> g_unit_nh;  // unit index -> its unicast next hop
// Counts the calls, including those that find an existing next hop or fail. A value of 0 after a
// refused list therefore proves that the refusal came before the first member was asked for.
int g_nhrequest_calls;
// Overwritten by the next call made under a current request. Tests clear it before a run, so an
// empty vector afterwards would mean that the family was not reached.
std::vector<rt_addi_obj> g_addi_seen;  // the request's slots, as the family saw them
// One element per call, with an empty vector standing for a null gateway, so that element i
// belongs to the i-th member asked for.
std::vector<std::vector<uint8_t>> g_gateways;  // the gateways the family was given, in order
}  // namespace

extern "C" {
// The units of the fixture are 1 to 20 and 30, all in family 2. Any other pair gives nullptr,
// which the tests use to provoke errors: an indirect next hop on unit 99 ends in ENOENT.
struct iff *rt_iff_lookup(int af, uint32_t ifl_index) {
  auto it = g_units.find(ifl_index);
  if (af != 2 || it == g_units.end()) return nullptr;
  return it->second.iff;
}
bool rt_iff_has_nhrequest(const struct iff *) { return true; }
// The lookup key is the unit index alone. Type, index and gateway of a later request for the same
// unit are ignored and the first next hop is handed out again, which is what lets two adders meet
// on one next hop. On ENOMEM *out is left untouched.
int rt_iff_nhrequest(struct iff *iff, struct rtb *, int type, const void *gateway, uint8_t, nh_idx_t index,
                     const uint8_t *, rnh_t **out) {
  g_nhrequest_calls++;
  const auto *sa = static_cast<const uint8_t *>(gateway);
  // The first byte of the address is its total length, itself included, so {2, 2} copies two
  // bytes.
  g_gateways.push_back(sa != nullptr ? std::vector<uint8_t>(sa, sa + sa[0]) : std::vector<uint8_t>{});
  if (struct rt_request_view *rq = rt_current_request())
    g_addi_seen.assign(rq->addi, rq->addi + rq->naddi);
  uint32_t unit_index = iff->iff_ifl->ifl_index;
  // An existing next hop is returned with its reference count unchanged. Counting the new holder
  // is left to the request code that called, which is why the tests check rnh_refcnt after each
  // step.
  if (auto it = g_unit_nh.find(unit_index); it != g_unit_nh.end()) {
    *out = it->second;
    return 0;
  }
  // The caller's index is passed through. On a backup this is how a next hop gets the master's
  // number, for example 600 or 900; master requests in these tests mostly pass 0 and take what the
  // allocator picks. The last argument makes the next hop private when the unit is.
  rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), index, ifl_is_private(iff->iff_ifl));
  if (rnh == nullptr) return ENOMEM;
  rnh->rnh_type = static_cast<uint8_t>(type);
  rnh->rnh_iff = iff;
  rnh->rnh_flags = RNHF_RELEASE;
  rnh->rnh_ifl_index = unit_index;
  // Attached after type, family and flags are filled in, so that the next hop is complete when
  // rnh_attach sees it.
  rnh_attach(rnh);
  g_unit_nh[unit_index] = rnh;
  *out = rnh;
  return 0;
}
// Route tables: the one a test installs, else the kernel's.
struct rtb *g_table;
// Names follow the linker's --wrap convention: calls to rt_table_get land in the __wrap_ function
// below, and the __real_ name reaches the kernel's own. The test binary must be linked with that
// option for these two wrappers to take effect.
struct rtb *__real_rt_table_get(int af, uint16_t id);
// Both family and id must match the installed table. A lookup for another table, or with no table
// installed, falls through to the kernel's tables.
struct rtb *__wrap_rt_table_get(int af, uint16_t id) {
  if (g_table != nullptr && af == g_table->rtb_af && id == g_table->rtb_id) return g_table;
  return __real_rt_table_get(af, id);
}
// The local family of the installed table, on unit 1.
struct iff *__wrap_rt_table_local_iff(struct rtb *rtb, int af) {
  // One static object serves all callers, so a returned pointer stays valid, but its contents are
  // those of the latest call. The interface pointer is set again each time because the fixture
  // frees its units and makes new ones for each test.
  static iff_t local;
  if (rtb == nullptr || rtb != g_table) return nullptr;
  local.iff_ifl = g_units[1].ifl;
  local.iff_af = static_cast<uint8_t>(af);
  return &local;
}
// Returns true when the family has dealt with the next hop and false when it is not one of its
// own, such as one a test allocated directly with rnh_alloc2.
bool rt_iff_nhfree(struct iff *iff, rnh_t *rnh) {
  // The family's release of list-like next hops.
  if (rnh->rnh_type == RNH_SAMPLE) {
    // A sample next hop that still has references is left alone, yet the answer is true: the
    // family has handled it and no further release should follow from a false.
    if (rnh->rnh_refcnt == 0) rnh_sample_free(rnh);
    return true;
  }
  auto it = g_unit_nh.find(iff->iff_ifl->ifl_index);
  if (it == g_unit_nh.end() || it->second != rnh) return false;
  // Erased before the next hop is freed, so the map does not name freed memory while rnh_free
  // runs.
  g_unit_nh.erase(it);
  rnh_free(rnh);
  return true;
}
}

namespace {

constexpr uint32_t kReserved = 320, kPrivate = 192;

// Call it once per index between two drop_units calls: a second call would replace the map entry
// and lose the first pair. calloc gives zeroed records, so fields not set here read as 0 or null.
void add_unit(uint32_t index, bool priv = false) {
  auto *ifl = static_cast<ifl_t *>(calloc(1, sizeof(ifl_t)));
  auto *iff = static_cast<iff_t *>(calloc(1, sizeof(iff_t)));
  ifl->ifl_index = index;
  if (priv) ifl->ifl_kflags |= IFLK_PRIVATE;
  iff->iff_ifl = ifl;
  iff->iff_af = 2;
  g_units[index] = {ifl, iff};
}

// Must come after the next hops are gone, because rt_iff_nhrequest stores the family pointer in
// rnh_iff. TearDown therefore runs this last.
void drop_units() {
  for (auto &[i, u] : g_units) {
    free(u.iff);
    free(u.ifl);
  }
  g_units.clear();
}

// Brings the global next-hop state back to nothing. It runs at both ends of a test, so a test that
// stopped early cannot pass its tables on. Each pointer is nulled or skipped when null, which
// makes a second call, or a call before the first setup, harmless.
void drop_tables() {
  for (itable32 **t : {&rnhtable, &rnhtable_ext, &rnhnoreftable}) {
    if (*t == nullptr) continue;
    (void)itable32_destroy(*t);
    // Destroying the table and freeing its head are two separate steps; the head is still needed
    // by itable32_destroy and so goes second.
    kern_free(*t, M_ITABLE32);
    *t = nullptr;
  }
  for (auto &r : rnh_rusage) {
    kern_free(r, M_RTNEXTHOP);
    r = nullptr;
  }
  if (nh_adders_itable != nullptr) {
    uint16_t zero = 0;
    // Element 0, the empty adder set, outlives the last next hop (TearDown expects a count of 1),
    // so it is freed by hand here. It is found through the table and hence must be fetched before
    // the table is destroyed.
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
  // The callback is a captureless lambda and gets the counter through its void pointer. The comma
  // expression counts first and then returns 0.
  int n = 0;
  (void)rnh_walk([](void *arg, rnh_t *) { return ++*static_cast<int *>(arg), 0; }, NHID_RANGE_ANY, &n);
  return n;
}

// Sets the backup role for a scope. The destructor writes 0 instead of the earlier value, so
// nested Roles would not restore the outer one. As a local of a test body it ends before TearDown,
// which therefore runs as master.
struct Role {
  explicit Role(bool backup) { qrv_cap_p->replica = backup; }
  ~Role() { qrv_cap_p->replica = 0; }
};

// A routing socket with its adder number.
struct socket_cb {
  struct rtcb cb = {};
  // Explicit, so that a bare number is not taken for a socket. The type defaults to 2; one test
  // passes 83 to see what changes for another type of control block.
  explicit socket_cb(uint8_t adder, uint8_t type = 2) {
    cb.rtcb_rtsid = adder;
    cb.rtcb_type = type;
    // Both permission bytes get the same value, so a test's rights do not depend on the role it
    // runs in.
    cb.rtcb_slave_perms = cb.rtcb_master_perms = kAllPerms;
  }
  void perms(uint8_t p) { cb.rtcb_slave_perms = cb.rtcb_master_perms = p; }
  // In binary 1111, 1101 and 1100. Without bit 1 a delete is refused but a get still works; with
  // bit 0 gone too, the get is refused as well.
  static constexpr uint8_t kAllPerms = 0x0f, kReadOnly = 0x0d, kNoPerms = 0x0c;
};

// A next-hop request as the message layer would fill it.
struct request {
  rnh_req req = {};
  rnh_req_ext ext = {};
  rnh_t *result = nullptr;
  std::vector<const rnh_tlv *> tlvs;
  explicit request(uint32_t op, uint8_t type, uint32_t ifl = 0, uint32_t index = 0) {
    req.rnhr_op = op;
    req.rnhr_type = type;
    req.rnhr_af = 2;
    req.rnhr_ifl_index = ifl;
    req.rnhr_index = index;
    // These two pointers aim into this very object, so they hold only while it stays at its
    // address; copied members would still name the original's result and ext.
    req.rnhr_result = &result;
    req.rnhr_ext = &ext;
  }
  // Stores the pointer, not the record, so the TLV and its payload must live until run() returns.
  // It also means that a payload changed between two requests is seen by the second one.
  request &tlv(const rnh_tlv *t) {
    tlvs.push_back(t);
    // Taken again after each push_back, since growing the vector can move its storage.
    ext.rnhx_tlvs = tlvs.data();
    ext.rnhx_ntlvs = static_cast<uint8_t>(tlvs.size());
    return *this;
  }
  // Keeps a pointer into the caller's vector, which must neither be destroyed nor resized before
  // run(). The length field is 16 bits wide, so the data must stay below 65536 bytes.
  request &data(const std::vector<uint8_t> &bytes, uint8_t kind) {
    req.rnhr_data = bytes.data();
    req.rnhr_data_len = static_cast<uint16_t>(bytes.size());
    req.rnhr_data_kind = kind;
    return *this;
  }
  // The socket is the current control block just for the length of the call, and its rtcb_rtsid
  // becomes the adder number. The request itself is not used up: the same object may be run again,
  // as the flood test does to delete twice.
  int run(socket_cb &s) {
    rts_set_current_rtcb(&s.cb);
    req.rnhr_adder = s.cb.rtcb_rtsid;
    int error = rnh_request(&req, nullptr);
    rts_set_current_rtcb(nullptr);
    return error;
  }
};

// A member entry of a unilist request.
struct member {
  // The field order matters to the callers, which use braces: {3, 4, 0} is unit 3 with weight 4
  // and word2 0. The defaults describe a valid unicast member, so a test changes just the field it
  // wants to be refused.
  uint32_t ifl = 0;
  uint16_t weight = 0;
  uint16_t word2 = 0;
  uint8_t type = RNH_UNICAST;
  uint32_t nh = 0;
  uint16_t len = RNHL_ENTRY_LEN;
  uint32_t count = 0;
};

// Writes the fields with memcpy in host byte order, since the offsets in a byte buffer carry no
// alignment promise.
std::vector<uint8_t> entries(const std::vector<member> &ms) {
  std::vector<uint8_t> out;
  for (const member &m : ms) {
    // The buffer is rounded up to 4 bytes and is at least one full entry, whatever length the
    // entry claims. With len 100 the length field says 100 but the bytes are those of a full
    // entry, so the writes below stay inside the vector.
    std::vector<uint8_t> e(std::max<size_t>((m.len + 3u) & ~3u, RNHL_ENTRY_LEN), 0);
    auto put16 = [&](unsigned off, uint16_t v) { memcpy(&e[off], &v, 2); };
    auto put32 = [&](unsigned off, uint32_t v) { memcpy(&e[off], &v, 4); };
    put16(RNHL_E_LEN, m.len);
    e[RNHL_E_TYPE] = m.type;
    put32(RNHL_E_IFL, m.ifl);
    put32(RNHL_E_NH, m.nh);
    put16(RNHL_E_WEIGHT, m.weight);
    put16(RNHL_E_WORD2, m.word2);
    put32(RNHL_E_COUNT, m.count);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

// The units count up from first: {1, 1, 2} gives units 1, 2 and 3 with those weights, and {0, 0}
// with first 3 gives units 3 and 4.
std::vector<member> over_units(std::initializer_list<uint16_t> weights, uint32_t first = 1) {
  std::vector<member> ms;
  uint32_t ifl = first;
  for (uint16_t w : weights) ms.push_back({ifl++, w});
  return ms;
}

// Counts matching lines of the whole log, whatever their level, so a caller that wants an exact
// number has to clear the log first.
int rt_request_errors(const std::vector<std::pair<int, std::string>> &log, const char *needle) {
  int n = 0;
  for (auto &[level, line] : log)
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

class rnh_request_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before anything else, so that the tables made below do not meet leftovers of the test
    // before.
    drop_tables();
    init_bits_set_in_byte_table();
    for (uint32_t i = 1; i <= 20; i++) add_unit(i);
    // Unit 30 is the one private unit; next hops made on it are private too.
    add_unit(30, true);
    if_nh_tables_init(nhid_reserved_size(4), kPrivate);
    // Measured after the tables are set up, so their own blocks belong to the baseline and the
    // comparison in TearDown sees what the test itself left.
    start_blocks_ = kmem::blocks(M_RTNEXTHOP);
    g_nhrequest_calls = 0;
    // One test sets this to 1 and does not put it back.
    route_private_rnh = 0;
  }
  void TearDown() override {
    // After a fatal failure the test body stopped before its deletes, so the leftovers would just
    // add noise to the real error. The cleanup below runs either way.
    if (!HasFatalFailure()) {
      EXPECT_EQ(count_nexthops(), 0) << "next hops left";
      // The one element is index 0, the empty set, which exists without a next hop using it.
      EXPECT_EQ(rnh_adder_elem_count(), 1u) << "pattern elements left";
      EXPECT_EQ(rnhlist_count(), 0u);
      EXPECT_TRUE(g_unit_nh.empty());
      EXPECT_EQ(kmem::blocks(M_RTNEXTHOP), start_blocks_);
    }
    // Cleared without freeing, for the case of a failed test. The order from here on is next hops,
    // tables, units, since next hops point at the families.
    g_unit_nh.clear();
    drop_tables();
    drop_units();
  }
  // Adds the unicast next hop of a unit for a socket.
  static rnh_t *add_unicast(socket_cb &s, uint32_t ifl, int *error = nullptr) {
    request r(1, RNH_UNICAST, ifl);
    int e = r.run(s);
    if (error != nullptr) *error = e;
    return r.result;
  }
  // The index is read before the request runs. Afterwards rnh may be freed, so a caller that wants
  // to look the index up again has to save it first.
  static int del(socket_cb &s, rnh_t *rnh, uint8_t type = RNH_UNICAST) {
    request r(3, type, 0, rnh->rnh_index);
    return r.run(s);
  }
  int64_t start_blocks_ = 0;
};

// ---------------------------------------------------------------- adders

TEST_F(rnh_request_test, TwoAddersShareOnePatternElementAcrossNextHops) {
  // Numbers 3 and 40 lie in different 32-bit halves of the 64-bit adder pattern, so both halves
  // are exercised.
  socket_cb a(3), b(40);
  int error = -1;
  rnh_t *nh1 = add_unicast(a, 1, &error);
  ASSERT_NE(nh1, nullptr) << error;
  ASSERT_EQ(add_unicast(b, 1), nh1);
  EXPECT_EQ(nh1->rnh_refcnt, 2u);
  // Bits 3 and 40 together are 0x10000000008. The cast to 64 bits is needed, since shifting an int
  // by 40 is undefined.
  EXPECT_EQ(rnh_get_pattern_from_idx(nh1->rnh_adder_pattern), (uint64_t{1} << 3) | (uint64_t{1} << 40));
  EXPECT_TRUE(nh1->rnh_kflags & RNHKF_ADDERS);
  EXPECT_EQ(count_nh_adders(nh1), 2u);

  rnh_t *nh2 = add_unicast(a, 2);
  ASSERT_EQ(add_unicast(b, 2), nh2);
  ASSERT_NE(nh2, nh1);
  EXPECT_EQ(nh2->rnh_adder_pattern, nh1->rnh_adder_pattern);
  // The element's count is per next hop, not per adder: nh1 and nh2 use it, so 2, although four
  // adds were made.
  EXPECT_EQ(rnh_adder_elem_refcnt(rnh_get_elem_from_adder_pattern((uint64_t{1} << 3) | (uint64_t{1} << 40))), 2u);
  // The intermediate patterns {3} went when the second adder came.
  EXPECT_EQ(rnh_get_elem_from_adder_pattern(uint64_t{1} << 3), nullptr);
  // The empty set and {3, 40}. The set {3}, which nh2 also passed through after its first add, is
  // gone again.
  EXPECT_EQ(rnh_adder_elem_count(), 2u);

  for (rnh_t *nh : {nh1, nh2}) {
    // Saved now, because the second delete frees nh.
    nh_idx_t idx = nh->rnh_index;
    EXPECT_EQ(del(a, nh), 0);
    EXPECT_EQ(nhid_lookup_idx(idx), nh) << "the second adder still holds it";
    EXPECT_EQ(del(b, nh), 0);
    EXPECT_EQ(nhid_lookup_idx(idx), nullptr) << "the last adder released it";
  }
}

// The pattern holds one bit per adder, so a second add by socket 5 cannot count again, and socket
// 6, whose bit is not set, has nothing to take back. Both refusals must leave the count at 1.
TEST_F(rnh_request_test, RepeatedAddIsRefusedAndADeleteNeedsAnAdder) {
  socket_cb a(5), other(6);
  rnh_t *nh = add_unicast(a, 1);
  ASSERT_NE(nh, nullptr);
  int error = 0;
  EXPECT_EQ(add_unicast(a, 1, &error), nh) << "the answer still names the next hop";
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(nh->rnh_refcnt, 1u);
  EXPECT_EQ(del(other, nh), EPERM);
  EXPECT_EQ(nh->rnh_refcnt, 1u);
  EXPECT_EQ(del(a, nh), 0);
}

TEST_F(rnh_request_test, BackupReconcilesTheMastersPatterns) {
  Role backup(true);
  socket_cb master_link(1);
  // Splits the 64-bit pattern into two words, low word first: 0b1110 becomes {14, 0}. The TLV
  // keeps a pointer to w, so the caller supplies the array and keeps it alive for the request.
  auto pattern_tlv = [](uint64_t p, uint32_t w[2]) {
    w[0] = static_cast<uint32_t>(p);
    w[1] = static_cast<uint32_t>(p >> 32);
    return rnh_tlv{RNH_TLV_ADDERS, 8, w};
  };
  uint32_t w1[2];
  rnh_tlv t1 = pattern_tlv(0b1110, w1);  // {1, 2, 3}
  // Index 600 is the master's choice; on a backup the next hop must take it as given.
  request add(1, RNH_UNICAST, 1, 600);
  add.tlv(&t1);
  ASSERT_EQ(add.run(master_link), 0);
  rnh_t *nh = add.result;
  ASSERT_NE(nh, nullptr);
  EXPECT_EQ(nh->rnh_index, 600u);
  // One reference per set bit, although a single socket sent the request.
  EXPECT_EQ(nh->rnh_refcnt, 3u);

  // {1, 2, 3} -> {2, 5}: one added, two removed, one reference less.
  uint32_t w2[2];
  rnh_tlv t2 = pattern_tlv(0b100100, w2);
  request change(2, RNH_UNICAST, 1, 600);
  change.tlv(&t2);
  ASSERT_EQ(change.run(master_link), 0);
  EXPECT_EQ(nh->rnh_refcnt, 2u);
  EXPECT_EQ(rnh_get_pattern_from_idx(nh->rnh_adder_pattern), 0b100100u);
  // No other next hop used {1, 2, 3}, so its element went when this one moved to the new set.
  EXPECT_EQ(rnh_get_elem_from_adder_pattern(0b1110), nullptr);

  // The master's delete: pattern 0 releases the next hop.
  request d(3, RNH_UNICAST, 0, 600);
  // This delete carries no pattern TLV, which counts as pattern 0: both remaining references go at
  // once.
  ASSERT_EQ(d.run(master_link), 0);
  EXPECT_EQ(nhid_lookup_idx(600), nullptr);
}

TEST_F(rnh_request_test, PatternIndexZeroIsTheEmptySet) {
  // The line counts below are exact, so the log has to start empty.
  kmem::log().clear();
  EXPECT_EQ(rnh_update_adder_pattern_refcnt(0, 1), EINVAL);
  EXPECT_EQ(rt_request_errors(kmem::log(), "attempt to update the refcount of unused (0th) itable element"), 1);
  // An unused index other than 0 gives ENOENT, while 0 gives EINVAL: index 0 exists but its count
  // may not be changed.
  EXPECT_EQ(rnh_update_adder_pattern_refcnt(77, 1), ENOENT);
  // Starts at 9 so that the 0 expected below shows that the call wrote it.
  uint16_t idx = 9;
  EXPECT_EQ(rnh_insert_adder_pattern(0, &idx, 0), 0);
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(rnh_get_pattern_from_idx(0), 0u);
  // A missing index also reads as pattern 0, so the value alone does not tell it from the empty
  // set; the log line does.
  EXPECT_EQ(rnh_get_pattern_from_idx(123), 0u);
  EXPECT_EQ(rt_request_errors(kmem::log(), "could not find itable index 123"), 1);
  EXPECT_EQ(count_nh_adders_in_pattern(~uint64_t{0}), 64u);
  // Bits 63 and 0 are set, the two ends of the pattern, hence 2.
  EXPECT_EQ(count_nh_adders_in_pattern(0x8000000000000001ull), 2u);
  // A failed allocation leaves nothing behind.
  kmem::fail_nowait(true);
  EXPECT_EQ(rnh_insert_adder_pattern(0x10, &idx, 0), ENOMEM);
  // Switched off at once, or the allocations that follow would fail too.
  kmem::fail_nowait(false);
  EXPECT_EQ(rnh_get_elem_from_adder_pattern(0x10), nullptr);
}

// ---------------------------------------------------------------- dispatch

TEST_F(rnh_request_test, BadFamilyAndUnknownOpsAreRefused) {
  socket_cb s(1);
  request r(1, RNH_UNICAST, 1);
  r.req.rnhr_af = 62;
  // A marker that is not null, so that the nullptr expected below proves that the refused request
  // cleared the result.
  r.result = reinterpret_cast<rnh_t *>(0x10);
  EXPECT_EQ(r.run(s), EINVAL);
  EXPECT_EQ(r.result, nullptr);
  request bad_op(7, RNH_UNICAST, 1);
  EXPECT_EQ(bad_op.run(s), EINVAL);
  // A type that is not shared needs the request to be supported.
  request hold(1, RNH_HOLD, 1);
  EXPECT_EQ(hold.run(s), EOPNOTSUPP);
  // Flood kinds of 4 and above are bad arguments, not unsupported ones.
  request flood(1, RNH_FLOOD, 1);
  flood.req.rnhr_subtype = 4;
  EXPECT_EQ(flood.run(s), EINVAL);
}

TEST_F(rnh_request_test, GetNextFiltersCompositesAsAsked) {
  socket_cb s(1);
  std::vector<rnh_t *> made;
  int n = 0;
  for (uint8_t type : {RNH_UNICAST, RNH_COMPOSITE, RNH_UNICAST, RNH_COMPOSITE}) {
    // The third next hop (n is 2) is made private. It is created after two others and still comes
    // first in the walk, since private indexes lie below the public ones.
    rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), 0, n++ == 2);
    ASSERT_NE(rnh, nullptr);
    rnh->rnh_type = type;
    made.push_back(rnh);
  }
  // Steps through operation 5 by passing the index of the last result, which is itself left out of
  // the next answer. It ends at ENOENT, so the walk also checks how the end is reported.
  auto walk = [&](uint8_t allow) {
    std::vector<rnh_t *> got;
    nh_idx_t from = 0;
    for (;;) {
      request r(5, 0, 0, from);
      // As the three walks show, 0 leaves composites out, 1 returns both sorts and 2 returns
      // composites alone.
      r.req.rnh_req_allow_composites = allow;
      int error = r.run(s);
      if (error != 0) {
        EXPECT_EQ(error, ENOENT);
        EXPECT_EQ(r.result, nullptr);
        return got;
      }
      got.push_back(r.result);
      from = r.result->rnh_index;
    }
  };
  // In index order: the private one (made[2]) has the lowest index.
  EXPECT_EQ(walk(0), (std::vector<rnh_t *>{made[2], made[0]}));
  EXPECT_EQ(walk(1), (std::vector<rnh_t *>{made[2], made[0], made[1], made[3]}));
  EXPECT_EQ(walk(2), (std::vector<rnh_t *>{made[1], made[3]}));
  // A socket that may not read public objects sees only the private one.
  s.perms(socket_cb::kNoPerms);
  EXPECT_EQ(walk(1), (std::vector<rnh_t *>{made[2]}));
  s.perms(socket_cb::kAllPerms);
  {
    request r(5, 0, 0, 0);
    r.req.rnh_req_allow_composites = 3;
    // The death test runs the statement in a child process, so the panic leaves the state of this
    // test as it was.
    EXPECT_DEATH((void)r.run(s), "Unknown value of rnh_req_allow_composites 3");
  }
  // These were allocated directly and have no adder, so they are freed without a delete request.
  for (rnh_t *rnh : made) rnh_free(rnh);
}

TEST_F(rnh_request_test, ChangesKeepTheirTypeClass) {
  socket_cb s(1);
  struct row {
    uint8_t stored, asked;
    bool backup;
    int error;
  } rows[] = {
      {RNH_HOLD, RNH_UNICAST, true, 0},            // the unicast class may change into itself
      {RNH_UNICAST, RNH_UNICAST, false, EOPNOTSUPP},  // no family change on a master
      {RNH_UNICAST, RNH_UNILIST, false, EINVAL},
      {RNH_UNICAST, RNH_UNILIST, true, EINVAL},
  };
  for (const row &r : rows) {
    // Scoped to the row, so the role is back to master for the next row and for the check after
    // the loop.
    Role role(r.backup);
    // Index 700 is free again in each round because the row frees its next hop at the end.
    rnh_t *rnh = rnh_alloc2(sizeof(struct rnh), 700, 0);
    ASSERT_NE(rnh, nullptr);
    rnh->rnh_type = r.stored;
    request c(2, r.asked, 0, 700);
    EXPECT_EQ(c.run(s), r.error) << int(r.stored) << "->" << int(r.asked) << " backup " << r.backup;
    rnh_free(rnh);
  }
  // A change of an unknown index: ENOENT on the master.
  request c(2, RNH_UNICAST, 1, 701);
  EXPECT_EQ(c.run(s), ENOENT);
}

TEST_F(rnh_request_test, BackupReplaysWhatItDoesNotHave) {
  Role backup(true);
  socket_cb link(1);
  // A change with the replay flag creates the next hop, with the master's index.
  request c(2, RNH_UNICAST, 4, 900);
  // The replay flag lets a change stand in for an add that the backup missed. The same change
  // without it must fail and make nothing, which the empty map in TearDown confirms for unit 5.
  c.ext.rnhm_kflags = RNHM_KF_REPLAY;
  ASSERT_EQ(c.run(link), 0);
  ASSERT_NE(c.result, nullptr);
  EXPECT_EQ(c.result->rnh_index, 900u);
  EXPECT_EQ(nhid_lookup_idx(900), c.result);
  // Without it: ENOENT.
  request c2(2, RNH_UNICAST, 5, 901);
  EXPECT_EQ(c2.run(link), ENOENT);

  // Deletes of what is missing: an error unless replayed or tolerant.
  struct row {
    uint16_t kflags;
    uint8_t flags;
    uint8_t type;
    int error;
  } rows[] = {
      {0, 0, RNH_UNICAST, ENOENT},
      {RNHM_KF_REPLAY, 0, RNH_UNICAST, 0},
      {RNHM_KF_REPLAY, 0, RNH_HOLD, 0},
      {0, RNHR_F_TOLERANT, RNH_HOLD, ENOENT},
  };
  // Nothing was ever made at index 950. Just the replay flag turns the missing next hop into
  // success; the tolerant flag does not help here, unlike for a hold next hop that exists.
  for (const row &r : rows) {
    request d(3, r.type, 0, 950);
    d.ext.rnhm_kflags = r.kflags;
    d.req.rnhr_flags = r.flags;
    EXPECT_EQ(d.run(link), r.error) << r.kflags << " " << int(r.flags);
  }

  // A hold next hop the backup keeps without adders: a tolerant delete is no error.
  rnh_t *hold = rnh_alloc2(sizeof(struct rnh), 960, 0);
  ASSERT_NE(hold, nullptr);
  hold->rnh_type = RNH_HOLD;
  request d(3, RNH_HOLD, 0, 960);
  d.req.rnhr_flags = RNHR_F_TOLERANT;
  EXPECT_EQ(d.run(link), 0);
  request d2(3, RNH_HOLD, 0, 960);
  // The same delete without the tolerant flag; the next hop is still there, so the answer is about
  // the type and not ENOENT.
  EXPECT_EQ(d2.run(link), EOPNOTSUPP);
  // On a backup a freed next hop may be parked until the master deletes it. Setting this flag
  // first makes rnh_free release it now.
  hold->rnh_kflags |= RNHKF_MASTER_DELETED;
  rnh_free(hold);

  // A second add of a family's own next hop is accepted; of another, EEXIST.
  c.result->rnh_kflags |= RNHKF_IFNH;
  request again(1, RNH_UNICAST, 4, 900);
  EXPECT_EQ(again.run(link), 0);
  c.result->rnh_kflags &= ~RNHKF_IFNH;
  request again2(1, RNH_UNICAST, 4, 900);
  EXPECT_EQ(again2.run(link), EEXIST);

  c.result->rnh_kflags |= RNHKF_MASTER_DELETED;
  // rnh_free is called directly here, past rt_iff_nhfree, so the unit's map entry must be removed
  // by hand.
  g_unit_nh.erase(4);
  rnh_free(c.result);
}

TEST_F(rnh_request_test, MasterAddOfATakenIndexAndRefusedRights) {
  socket_cb s(1);
  rnh_t *nh = add_unicast(s, 1);
  ASSERT_NE(nh, nullptr);
  // The list request has no entries at all, so EEXIST also shows that the taken index is noticed
  // before the data is looked at.
  request r(1, RNH_UNILIST, 0, nh->rnh_index);
  EXPECT_EQ(r.run(s), EEXIST);
  // A read-only socket cannot delete; one without rights cannot read either.
  s.perms(socket_cb::kReadOnly);
  // Lacking rights is reported as ENOENT, as if the index were unused, rather than as a permission
  // error.
  EXPECT_EQ(del(s, nh), ENOENT);
  request g0(4, RNH_UNICAST, 0, nh->rnh_index);
  EXPECT_EQ(g0.run(s), 0);
  s.perms(socket_cb::kNoPerms);
  request g(4, RNH_UNICAST, 0, nh->rnh_index);
  EXPECT_EQ(g.run(s), ENOENT);
  s.perms(socket_cb::kAllPerms);
  request g2(4, RNH_UNICAST, 0, nh->rnh_index);
  EXPECT_EQ(g2.run(s), 0);
  EXPECT_EQ(g2.result, nh);
  request missing(4, RNH_UNICAST, 0, 4000);
  EXPECT_EQ(missing.run(s), ENOENT);
  // The rights were restored above; without them this delete would be refused and the next hop
  // would be left over.
  EXPECT_EQ(del(s, nh), 0);
}

TEST_F(rnh_request_test, TheRequestCarriesItsAdditionalInformation) {
  Role backup(true);
  socket_cb link(1);
  // The master's index objects: slot 1 names the index a created next hop takes.
  rt_addi_obj triples[] = {{2, 1, 0}, {0, 0, 0}, {2, 3, 33}, {2, 50, 1}, {2, 4, 44}};
  // The length is in bytes and covers five triples of kind, slot and value. The fourth names slot
  // 50, so the fifth, for slot 4, must not arrive.
  rnh_tlv addi{RNH_TLV_ADDI, sizeof triples, triples};
  request r(1, RNH_UNICAST, 6, 800);
  r.tlv(&addi);
  r.req.rnhr_msg_word = 0x55;
  r.req.rnhr_token = 0x77;
  g_addi_seen.clear();
  ASSERT_EQ(r.run(link), 0);
  ASSERT_NE(r.result, nullptr);
  EXPECT_EQ(r.result->rnh_index, 800u);
  ASSERT_EQ(g_addi_seen.size(), size_t{RNH_ADDI_SLOTS});
  auto slot = [](unsigned i) {
    const rt_addi_obj &o = g_addi_seen[i];
    return std::vector<uint32_t>{o.kind, o.slot, o.value};
  };
  EXPECT_EQ(slot(1), (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(slot(3), (std::vector<uint32_t>{2, 3, 33}));
  EXPECT_EQ(slot(4), (std::vector<uint32_t>{0, 0, 0})) << "a slot of 42 or more ends the copy";
  // Slot 6 holds the message word and slot 41 the token, although no triple names them: the
  // request code fills them in itself.
  EXPECT_EQ(slot(6), (std::vector<uint32_t>{2, 6, 0x55}));
  EXPECT_EQ(slot(41), (std::vector<uint32_t>{2, 41, 0x77}));
  EXPECT_EQ(link.cb.rtcb_addi, nullptr) << "cleared when the request ends";
  EXPECT_EQ(link.cb.rtcb_addi_valid, 1);
  // The view exists during the request alone, which is why the family stub has to copy the slots
  // while it runs.
  EXPECT_EQ(rt_current_request(), nullptr);
  // Only next-hop control blocks record the message word and token.
  socket_cb composite(1, 83);
  request r2(1, RNH_UNICAST, 7, 801);
  r2.req.rnhr_msg_word = 0x55;
  g_addi_seen.clear();
  ASSERT_EQ(r2.run(composite), 0);
  ASSERT_EQ(g_addi_seen.size(), size_t{RNH_ADDI_SLOTS});
  EXPECT_EQ(slot(6), (std::vector<uint32_t>{0, 0, 0}));
  request d2(3, RNH_UNICAST, 0, 801);
  EXPECT_EQ(d2.run(link), 0);
  request d(3, RNH_UNICAST, 0, 800);
  EXPECT_EQ(d.run(link), 0) << "a backup next hop without adders is releasable";
  EXPECT_EQ(nhid_lookup_idx(800), nullptr);
}

TEST_F(rnh_request_test, ExtraTlvsOnlyForTheTypesThatTakeThem) {
  socket_cb s(1);
  // A TLV type with no payload that a sample request does not take.
  rnh_tlv other{0x2000009, 0, nullptr};
  request r(1, RNH_SAMPLE, 1);
  r.tlv(&other);
  EXPECT_EQ(r.run(s), EOPNOTSUPP);
  // A unicast add with a sub next hop that does not exist is refused.
  uint32_t sub = 5555;
  rnh_tlv subnh{RNH_TLV_SUBNH, 4, &sub};
  request u(1, RNH_UNICAST, 1);
  u.tlv(&subnh);
  EXPECT_EQ(u.run(s), EINVAL);
  // The sub next hop is refused after the unicast next hop was made and this socket was recorded
  // as its adder. The caller therefore gets both an error and a next hop, and has to delete it.
  ASSERT_NE(u.result, nullptr);
  rnh_t *nh = u.result;
  sub = 0;
  request u2(1, RNH_UNICAST, 1);
  u2.tlv(&subnh);
  EXPECT_EQ(u2.run(s), EACCES) << "the first add made this socket an adder";
  EXPECT_EQ(del(s, nh), 0);
}

TEST_F(rnh_request_test, DiscardNextHopsOnlyOnABackupThatIsAskedFor) {
  socket_cb s(1);
  // Three conditions are tried in turn: the request flag on a master, the backup role without the
  // flag, and then role and flag together, which alone succeeds.
  request m(1, RNH_DISCARD, 0, 1000);
  m.req.rnhr_flags = RNHR_F_BACKUP_DISCARD;
  EXPECT_EQ(m.run(s), EOPNOTSUPP);
  Role backup(true);
  request plain(1, RNH_DISCARD, 0, 1000);
  plain.ext.rnhm_kflags = RNHM_KF_REPLAY;
  EXPECT_EQ(plain.run(s), EOPNOTSUPP) << "without the request flag";
  request b(1, RNH_DISCARD, 0, 1000);
  b.req.rnhr_flags = RNHR_F_BACKUP_DISCARD;
  b.ext.rnhm_kflags = RNHM_KF_REPLAY;
  ASSERT_EQ(b.run(s), 0);
  ASSERT_NE(b.result, nullptr);
  EXPECT_EQ(b.result->rnh_type, RNH_DISCARD);
  EXPECT_EQ(b.result->rnh_index, 1000u);
  request d(3, RNH_DISCARD, 0, 1000);
  d.ext.rnhm_kflags = RNHM_KF_REPLAY;
  EXPECT_EQ(d.run(s), 0);
  EXPECT_EQ(nhid_lookup_idx(1000), nullptr);
}

// ---------------------------------------------------------------- unilists

TEST_F(rnh_request_test, UnilistEntriesAreCheckedBeforeAnyMemberIsMade) {
  socket_cb s(1);
  // The brace sets the unit. Each of these members has one fault and is paired with a valid one,
  // so the error can come from nowhere else.
  member too_short{1};
  too_short.len = 100;
  member longer_without_count{1};
  longer_without_count.len = 120;
  member no_index{1};
  no_index.type = 0;
  member bad_type{1};
  bad_type.type = RNH_FLOOD;
  // The limits shown are 2 to 16 entries. Too few is EINVAL and too many E2BIG. Lengths 100 and
  // 120 lie on either side of the fixed size, and the longer one is acceptable just with a count.
  struct row {
    const char *what;
    std::vector<member> ms;
    int error;
  } rows[] = {
      {"one entry", over_units({0}), EINVAL},
      {"seventeen entries", over_units({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), E2BIG},
      {"an entry shorter than the fixed size", {too_short, {2}}, EINVAL},
      {"a longer entry without a count", {longer_without_count, {2}}, EINVAL},
      {"type 0 without an index", {no_index, {2}}, EINVAL},
      {"a member type lists cannot hold", {bad_type, {2}}, EINVAL},
  };
  for (const row &r : rows) {
    std::vector<uint8_t> bytes = entries(r.ms);
    request u(1, RNH_UNILIST);
    u.data(bytes, RNH_DATA_KIND_UNILIST);
    EXPECT_EQ(u.run(s), r.error) << r.what;
    // Checked after each row: even where the second entry is valid, the family must not have been
    // asked for a member.
    EXPECT_EQ(g_nhrequest_calls, 0) << r.what;
  }
  // The last entry cut short: the walk reads nothing past the data.
  std::vector<uint8_t> cut = entries(over_units({0, 0}));
  cut.resize(cut.size() - 8);
  // Shrinking a vector keeps its capacity, so the 8 cut bytes would still be readable in cut. The
  // copy has storage for the shorter size, which lets a memory checker catch a read past the end.
  std::vector<uint8_t> exact(cut.begin(), cut.end());  // a buffer of exactly that size
  request u(1, RNH_UNILIST);
  u.data(exact, RNH_DATA_KIND_UNILIST);
  EXPECT_EQ(u.run(s), EINVAL);
  request wrong_kind(1, RNH_UNILIST);
  std::vector<uint8_t> two = entries(over_units({0, 0}));
  wrong_kind.data(two, 4);
  EXPECT_EQ(wrong_kind.run(s), EINVAL);
}

TEST_F(rnh_request_test, EqualUnilistsAreSharedAndAWeightChangeIsNot) {
  socket_cb a(1), b(2);
  // Runs the same kind of add for either socket. The bytes are local, which suffices because they
  // are needed until run() returns; the list keeps its own members.
  auto add = [&](socket_cb &s, const std::vector<member> &ms, int *error = nullptr) {
    std::vector<uint8_t> bytes = entries(ms);
    request u(1, RNH_UNILIST);
    u.data(bytes, RNH_DATA_KIND_UNILIST);
    int e = u.run(s);
    if (error != nullptr) *error = e;
    return u.result;
  };
  rnh_t *l1 = add(a, over_units({1, 1, 1}));
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1->rnh_type, RNH_UNILIST);
  EXPECT_GE(l1->rnh_index, nhid_get_extended_base());
  EXPECT_EQ(add(b, over_units({1, 1, 1})), l1);
  EXPECT_EQ(l1->rnh_refcnt, 2u);
  int error = 0;
  EXPECT_EQ(add(a, over_units({1, 1, 1}), &error), l1);
  EXPECT_EQ(error, EACCES);
  // Same units, but one weight is 2 instead of 1. Weight and word2 are part of what makes two
  // lists equal, so this and the next one are new lists.
  rnh_t *l2 = add(a, over_units({1, 1, 2}));
  ASSERT_NE(l2, nullptr);
  EXPECT_NE(l2, l1);
  std::vector<member> word = over_units({1, 1, 1});
  word[2].word2 = 9;
  rnh_t *l3 = add(a, word);
  EXPECT_NE(l3, l1);
  EXPECT_NE(l3, l2);
  EXPECT_EQ(rnhlist_count(), 3u);
  // Members are held once per list.
  EXPECT_EQ(g_unit_nh[1]->rnh_refcnt, 3u);
  // Two members that name one next hop are the same next hop twice.
  for (rnh_t *l : {l1, l2, l3}) EXPECT_EQ(del(a, l, RNH_UNILIST), 0);
  // Socket b is still an adder of l1, so l1 and its index may be read after a's delete.
  EXPECT_EQ(nhid_lookup_idx(l1->rnh_index), l1);
  EXPECT_EQ(del(b, l1, RNH_UNILIST), 0);
  // The members went with the last list that held them.
}

TEST_F(rnh_request_test, ExistingMembersByIndexAndPrivateMembers) {
  socket_cb s(1);
  rnh_t *nh = add_unicast(s, 7);
  ASSERT_NE(nh, nullptr);
  // Type 0 with an index names an existing next hop instead of asking a unit for one.
  member by_index{0};
  by_index.type = 0;
  by_index.nh = nh->rnh_index;
  std::vector<uint8_t> bytes = entries({by_index, {8}});
  request u(1, RNH_UNILIST);
  u.data(bytes, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(u.run(s), 0);
  auto *l = reinterpret_cast<rnhlist *>(u.result);
  EXPECT_EQ(l->rnhl_members[0].rlm_nh, nh);
  // One reference from the socket that added it and one from the list.
  EXPECT_EQ(nh->rnh_refcnt, 2u);
  // A private member needs routing on private next hops.
  std::vector<uint8_t> priv = entries({{30}, {8}});
  request p(1, RNH_UNILIST);
  p.data(priv, RNH_DATA_KIND_UNILIST);
  EXPECT_EQ(p.run(s), EPERM);
  // The family did make a next hop for unit 30 before the refusal. It had no other holder, so it
  // must be gone again.
  EXPECT_EQ(g_unit_nh.count(30), 0u) << "the refused member is released";
  route_private_rnh = 1;
  request p2(1, RNH_UNILIST);
  p2.data(priv, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(p2.run(s), 0);
  EXPECT_EQ(del(s, p2.result, RNH_UNILIST), 0);
  EXPECT_EQ(del(s, u.result, RNH_UNILIST), 0);
  EXPECT_EQ(del(s, nh), 0);
}

TEST_F(rnh_request_test, TraversalAndOutputReachTheMembers) {
  socket_cb s(1);
  std::vector<uint8_t> bytes = entries(over_units({0, 5}));
  request u(1, RNH_UNILIST);
  u.data(bytes, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(u.run(s), 0);
  rnh_t *l = u.result;
  std::vector<rnh_t *> seen;
  struct rnh_traverse_arg arg = {};
  // The callback cannot capture, so the vector travels through rta_rnh and is cast back inside it.
  arg.rta_rnh = reinterpret_cast<rnh_t *>(&seen);
  ASSERT_EQ(rnh_traverse(l, &arg, [](rnh_t *rnh, struct rnh_traverse_arg *a) {
              static_cast<std::vector<rnh_t *> *>(static_cast<void *>(a->rta_rnh))->push_back(rnh);
              return 0;
            }),
            0);
  // The list itself is visited first, then its members in entry order.
  EXPECT_EQ(seen, (std::vector<rnh_t *>{l, g_unit_nh[1], g_unit_nh[2]}));
  // A loop check over the list finds a member.
  struct rnh_traverse_arg dup = {};
  // For this callback rta_rnh is the next hop to look for, and EINVAL means it was found.
  dup.rta_rnh = g_unit_nh[2];
  EXPECT_EQ(rnh_traverse(l, &dup, rnh_traverse_dup_check), EINVAL);
  EXPECT_EQ(rnh_get_forwarding_nh(l, 0)->rnh_type, RNH_UNICAST);
  EXPECT_EQ(del(s, l, RNH_UNILIST), 0);
}

// ---------------------------------------------------------------- indirect

// An indirect next hop over the unicast next hop of a unit.
request indirect_req(uint32_t op, uint32_t ifl, nh_idx_t index = 0) {
  request r(op, RNH_INDIRECT, ifl, index);
  r.req.rnhr_target_type = RNH_UNICAST;
  return r;
}

TEST_F(rnh_request_test, AnIndirectKeepsItsOldTargetUntilTheChangeIsAcknowledged) {
  socket_cb s(1);
  request add = indirect_req(1, 1);
  // Five bytes, deliberately not a multiple of 4.
  uint8_t opaque[] = {1, 2, 3, 4, 5};
  rnh_tlv data{RNH_TLV_OPAQUE, sizeof opaque, opaque};
  add.tlv(&data);
  ASSERT_EQ(add.run(s), 0);
  rnh_t *ind = add.result;
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->rnh_type, RNH_INDIRECT);
  EXPECT_GE(ind->rnh_index, nhid_get_extended_base());
  EXPECT_EQ(memcmp(reinterpret_cast<rnhindr *>(ind)->rnhi_opaque, opaque, sizeof opaque), 0);
  rnh_t *a = g_unit_nh[1];
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), a);
  // Held by the indirect next hop alone. The socket added the indirect one and is not counted on
  // its target.
  EXPECT_EQ(a->rnh_refcnt, 1u);
  // Saved because A is freed by the acknowledgement below.
  nh_idx_t a_index = a->rnh_index;

  request change = indirect_req(2, 2, ind->rnh_index);
  ASSERT_EQ(change.run(s), 0);
  rnh_t *b = g_unit_nh[2];
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), b) << "routes follow at once";
  EXPECT_EQ(rnh_get_forwarding_nh(ind, 0), b);
  EXPECT_EQ(nhid_lookup_idx(a_index), a) << "A waits for the acknowledgement";
  EXPECT_EQ(rts_delay_unref_pending(), 1u);
  // Stands in for the moment when the other side has confirmed the change; the old target's
  // delayed reference is dropped now, and with it A.
  rts_delay_unref_ack_all();
  EXPECT_EQ(nhid_lookup_idx(a_index), nullptr);
  // The same target again changes nothing and releases nothing.
  request same = indirect_req(2, 2, ind->rnh_index);
  ASSERT_EQ(same.run(s), 0);
  EXPECT_EQ(rts_delay_unref_pending(), 0u);
  // Asking for the same target again must neither add a second reference nor queue a release of
  // the one in use.
  EXPECT_EQ(b->rnh_refcnt, 1u);

  nh_idx_t b_index = b->rnh_index;
  request d = indirect_req(3, 0, ind->rnh_index);
  ASSERT_EQ(d.run(s), 0);
  EXPECT_EQ(nhid_lookup_idx(b_index), nullptr) << "the target goes with the indirect";
}

TEST_F(rnh_request_test, AnIndirectCannotPointAtAListThatHoldsIt) {
  socket_cb s(1);
  request add = indirect_req(1, 1);
  ASSERT_EQ(add.run(s), 0);
  rnh_t *ind = add.result;
  // Builds the loop: the list would hold ind, and ind would point at the list. A lookup through
  // either would not end.
  member self{0};
  self.type = 0;
  self.nh = ind->rnh_index;
  std::vector<uint8_t> bytes = entries({self, {2}});
  request change(2, RNH_INDIRECT, 0, ind->rnh_index);
  change.req.rnhr_target_type = RNH_UNILIST;
  change.data(bytes, RNH_DATA_KIND_UNILIST);
  EXPECT_EQ(change.run(s), EINVAL);
  // The refusal leaves the old target in place, so routes through ind keep working.
  EXPECT_EQ(rnhindr_get_fwd_nh(ind), g_unit_nh[1]);
  EXPECT_EQ(rnhlist_count(), 0u) << "the refused list went again";
  EXPECT_EQ(ind->rnh_refcnt, 1u);
  // Over a list of other next hops it is fine.
  std::vector<uint8_t> others = entries(over_units({0, 0}, 3));
  request ok(2, RNH_INDIRECT, 0, ind->rnh_index);
  ok.req.rnhr_target_type = RNH_UNILIST;
  ok.data(others, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(ok.run(s), 0);
  EXPECT_EQ(rnhindr_get_fwd_nh(ind)->rnh_type, RNH_UNILIST);
  EXPECT_EQ(rnh_get_forwarding_nh(ind, 0)->rnh_type, RNH_UNICAST);
  // The change to the list queued unit 1's next hop for release; without this acknowledgement it
  // would be left over at the end.
  rts_delay_unref_ack_all();
  request d = indirect_req(3, 0, ind->rnh_index);
  ASSERT_EQ(d.run(s), 0);
}

TEST_F(rnh_request_test, DeletingAnIndirectThatRoutesStillHold) {
  socket_cb s(1);
  request add = indirect_req(1, 1);
  ASSERT_EQ(add.run(s), 0);
  rnh_t *ind = add.result;
  rnh_hold(ind);  // a route
  request d = indirect_req(3, 0, ind->rnh_index);
  ASSERT_EQ(d.run(s), 0);
  // The delete succeeds although the next hop remains: it is marked and waits for its last holder.
  // Until then requests treat it as missing, hence the two ENOENT below.
  EXPECT_TRUE(ind->rnh_kflags & RNHKF_DELETING);
  request again = indirect_req(3, 0, ind->rnh_index);
  EXPECT_EQ(again.run(s), ENOENT);
  request change = indirect_req(2, 2, ind->rnh_index);
  EXPECT_EQ(change.run(s), ENOENT);
  nh_idx_t index = ind->rnh_index;
  // The route's reference was the last one, so this frees the next hop. The index had to be read
  // before.
  rnh_unhold(ind);
  EXPECT_EQ(nhid_lookup_idx(index), nullptr);
  // Indirect next hops over multicast next hops are not deleted by request.
  request mnh = indirect_req(1, 3);
  mnh.ext.rnhm_kflags = RNHM_KF_INDR_MNH;
  ASSERT_EQ(mnh.run(s), 0);
  request refused = indirect_req(3, 0, mnh.result->rnh_index);
  EXPECT_EQ(refused.run(s), EPERM);
  // A delete request is refused for this kind, so the test drops the creator's reference itself.
  rnh_unhold(mnh.result);
  // Bad families and targets.
  request bad_af = indirect_req(1, 1);
  bad_af.req.rnhr_af = 0;
  EXPECT_EQ(bad_af.run(s), EINVAL);
  request bad_target = indirect_req(1, 1);
  // 19 is not a target type an indirect next hop accepts.
  bad_target.req.rnhr_target_type = 19;
  EXPECT_EQ(bad_target.run(s), EINVAL);
  request no_unit = indirect_req(1, 99);
  EXPECT_EQ(no_unit.run(s), ENOENT);
}

TEST_F(rnh_request_test, TheMtuWalkOfIndirectChainsStopsAtTheFifth) {
  socket_cb s(1);
  request first = indirect_req(1, 1);
  ASSERT_EQ(first.run(s), 0);
  std::vector<rnh_t *> chain = {first.result};
  // Five more indirect records, each over the one before: the chain the walk sees.
  for (int i = 0; i < 5; i++) {
    // Bare records that the next-hop tables do not know, so they must go back through free(). That
    // gets the address of rnhi_head, which therefore has to be the first member.
    auto *rec = static_cast<rnhindr *>(calloc(1, sizeof(rnhindr)));
    rec->rnhi_head.rnh_type = RNH_INDIRECT;
    rec->rnhi_fwd_nh = chain.back();
    chain.push_back(&rec->rnhi_head);
  }
  // From the sixth, four levels are followed and the fifth is the answer.
  rnh_t *top = chain.back();
  // The chain has six elements. From chain[5] the steps lead to 4, 3, 2 and 1, so chain[1] is
  // returned although it is itself indirect. From chain[3], the fourth step already reaches the
  // unicast next hop.
  EXPECT_EQ(rnhindr_get_minmtu_rnh(top, nullptr), chain[1]);
  EXPECT_EQ(rnhindr_get_minmtu_rnh(chain[3], nullptr), g_unit_nh[1]);
  // Starts at 1: chain[0] is a real next hop, removed by the request below.
  for (size_t i = 1; i < chain.size(); i++) free(chain[i]);
  request d = indirect_req(3, 0, first.result->rnh_index);
  ASSERT_EQ(d.run(s), 0);
}

// ---------------------------------------------------------------- indexed

struct idx_entry {
  // The class comes first, so {0x7fff, 5} is the default class on unit 5 and {0, 0, 0, 4444} names
  // an existing next hop by index.
  uint32_t cls;
  uint32_t ifl = 0;
  uint8_t type = RNH_UNICAST;
  uint32_t nh = 0;
  uint16_t weight = 0;
};

std::vector<uint8_t> idx_entries(const std::vector<idx_entry> &es) {
  std::vector<uint8_t> out;
  for (const idx_entry &x : es) {
    uint8_t e[RNHI_ENTRY_LEN] = {};
    uint16_t len = RNHI_ENTRY_LEN;
    memcpy(e + RNHI_E_LEN, &len, 2);
    e[RNHI_E_TYPE] = x.type;
    memcpy(e + RNHI_E_IFL, &x.ifl, 4);
    memcpy(e + RNHI_E_NH, &x.nh, 4);
    memcpy(e + RNHI_E_CLASS, &x.cls, 4);
    memcpy(e + RNHI_E_WEIGHT, &x.weight, 2);
    out.insert(out.end(), e, e + sizeof e);
  }
  return out;
}

class rnh_request_indexed : public rnh_request_test {
 protected:
  void SetUp() override {
    rnh_request_test::SetUp();
    table_.rtb_af = 2;
    // The wrappers hand this table to the code under test, and its rtb_refcnt then shows how many
    // indexed next hops hold it.
    g_table = &table_;
  }
  void TearDown() override {
    rnh_request_test::TearDown();
    // Checked after the base class has confirmed that no next hop is left, since each indexed next
    // hop holds a table reference.
    EXPECT_EQ(table_.rtb_refcnt, 0u) << "table references left";
    g_table = nullptr;
    // A test may have raised the maximum to 8; 0 removes the override.
    rnhidxd_max_classes_override = 0;
  }
  int add(socket_cb &s, const std::vector<idx_entry> &es, rnh_t **out) {
    std::vector<uint8_t> bytes = idx_entries(es);
    request r(1, RNH_INDEXED);
    r.data(bytes, RNH_DATA_KIND_INDEXED);
    int error = r.run(s);
    *out = r.result;
    return error;
  }
  struct rtb table_ = {};
  socket_cb s_{1};
};

TEST_F(rnh_request_indexed, ClassCountsFollowTheMaximum) {
  EXPECT_EQ(rnhidxd_max_classes(), 4) << "no product type is known to allow 8";
  EXPECT_FALSE(rnhidxd_product_allows_8_classes(0));
  rnh_t *nh;
  // With a maximum of 4, either classes 0 to 3 are all given, or fewer of them together with the
  // default 0x7fff. Three without default is EINVAL, and the default plus four makes five, hence
  // E2BIG.
  struct row {
    const char *what;
    std::vector<idx_entry> es;
    int error;
  } rows[] = {
      {"three classes without default", {{0, 1}, {1, 2}, {2, 3}}, EINVAL},
      {"a class above the maximum", {{0, 1}, {1, 2}, {2, 3}, {5, 4}}, EINVAL},
      {"the default and four classes", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0x7fff, 5}}, E2BIG},
      {"the default alone", {{0x7fff, 5}}, EINVAL},
      {"a member type 0 that does not exist", {{0, 0, 0, 4444}, {0x7fff, 5}}, ENOENT},
      {"a member type an indexed next hop cannot hold", {{0, 1, RNH_INDIRECT}, {0x7fff, 5}}, EINVAL},
  };
  for (const row &r : rows) {
    EXPECT_EQ(add(s_, r.es, &nh), r.error) << r.what;
    // Members made from their units before the refusal must have been released again.
    EXPECT_EQ(count_nexthops(), 0) << r.what;
  }
  ASSERT_EQ(add(s_, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, &nh), 0);
  EXPECT_EQ(nh->rnh_type, RNH_INDEXED);
  EXPECT_EQ(reinterpret_cast<rnhidxd *>(nh)->rnhi_count, 4);
  EXPECT_EQ(table_.rtb_refcnt, 1u);
  EXPECT_EQ(rnh_get_forwarding_nh(nh, 0), g_unit_nh[1]) << "class 0 is the default member";
  EXPECT_EQ(del(s_, nh, RNH_INDEXED), 0);
  // Eight classes where the platform allows them.
  rnhidxd_max_classes_override = 8;
  std::vector<idx_entry> eight;
  // Classes 0 to 7 on units 1 to 8, the full set, so no default is needed.
  for (uint32_t c = 0; c < 8; c++) eight.push_back({c, c + 1});
  ASSERT_EQ(add(s_, eight, &nh), 0);
  EXPECT_EQ(del(s_, nh, RNH_INDEXED), 0);
  // Without a table: ENOPROTOOPT.
  g_table = nullptr;
  EXPECT_EQ(add(s_, {{0, 1}, {0x7fff, 2}}, &nh), ENOPROTOOPT);
  // Put back, because TearDown reads the table through its own member but other lookups go through
  // g_table.
  g_table = &table_;
}

TEST_F(rnh_request_indexed, TheDefaultSortsLastAndClassListsAreShared) {
  rnh_t *a;
  ASSERT_EQ(add(s_, {{0x7fff, 5}, {1, 1}, {1, 2}}, &a), 0);
  auto *r = reinterpret_cast<rnhidxd *>(a);
  // Three entries but two classes: the two entries of class 1 are gathered into one unilist
  // member, while the single default entry is held directly.
  ASSERT_EQ(r->rnhi_count, 2);
  EXPECT_EQ(r->rnhi_class[0], 1u);
  EXPECT_EQ(r->rnhi_class[1], 0x7fffu);
  rnh_t *list = r->rnhi_members[0];
  EXPECT_EQ(list->rnh_type, RNH_UNILIST);
  EXPECT_EQ(r->rnhi_members[1], g_unit_nh[5]);
  // Another indexed next hop whose class 1 lists the same two members.
  rnh_t *b;
  ASSERT_EQ(add(s_, {{0x7fff, 6}, {1, 2}, {1, 1}}, &b), 0) << "member order does not matter";
  ASSERT_NE(b, a);
  EXPECT_NE(reinterpret_cast<rnhidxd *>(b)->rnhi_members[0], list) << "the weights are part of the list";
  rnh_t *c;
  ASSERT_EQ(add(s_, {{0x7fff, 6}, {1, 1}, {1, 2}}, &c), 0);
  EXPECT_EQ(reinterpret_cast<rnhidxd *>(c)->rnhi_members[0], list);
  // Held by a and c. Sockets are not counted on the list, since they added the indexed next hops
  // and not the list.
  EXPECT_EQ(list->rnh_refcnt, 2u);
  // The same request again: the same indexed next hop.
  socket_cb other(2);
  rnh_t *again;
  ASSERT_EQ(add(other, {{0x7fff, 5}, {1, 1}, {1, 2}}, &again), 0);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->rnh_refcnt, 2u);
  EXPECT_EQ(add(s_, {{0x7fff, 5}, {1, 1}, {1, 2}}, &again), EACCES);
  for (rnh_t *x : {a, b, c}) EXPECT_EQ(del(s_, x, RNH_INDEXED), 0);
  EXPECT_EQ(del(other, a, RNH_INDEXED), 0);
}

TEST_F(rnh_request_indexed, SharingMatchesAModelOfMemberSets) {
  // A fixed seed makes a failure repeat.
  uint32_t x = 12345;
  // Uses the upper bits, since the low bits of such a generator repeat after a short period.
  auto next = [&] { return x = x * 1103515245u + 12345u, x >> 16; };
  std::map<std::vector<std::pair<uint32_t, uint32_t>>, rnh_t *> model;
  // Random combinations, held while the test runs: each known combination
  // must come back as the same next hop, each new one as a new next hop.
  std::vector<std::pair<socket_cb *, rnh_t *>> held;
  std::set<rnh_t *> distinct;
  socket_cb keeper(9);
  for (int i = 0; i < 80; i++) {
    std::vector<idx_entry> es = {{0x7fff, 1 + next() % 5}};
    // One to three classes plus the default, at most four in all, which is the maximum without an
    // override. No class repeats, so no unilists arise here.
    unsigned classes = 1 + next() % 3;
    for (uint32_t c = 0; c < classes; c++) es.push_back({c, 1 + next() % 5});
    std::vector<std::pair<uint32_t, uint32_t>> key;
    for (const idx_entry &e : es) key.push_back({e.cls, e.ifl});
    // Sorted so that the model's key, like the next hop, does not depend on entry order.
    std::sort(key.begin(), key.end());
    rnh_t *nh;
    int error = add(keeper, es, &nh);
    auto it = model.find(key);
    if (it == model.end()) {
      ASSERT_EQ(error, 0);
      EXPECT_TRUE(distinct.insert(nh).second);
      model[key] = nh;
      held.push_back({&keeper, nh});
    } else {
      // The keeper already added this combination, so the add is refused while still naming the
      // shared next hop.
      EXPECT_EQ(error, EACCES);
      EXPECT_EQ(nh, it->second);
    }
  }
  EXPECT_EQ(rnhidxd_count(), model.size());
  for (auto &[s, nh] : held) EXPECT_EQ(del(*s, nh, RNH_INDEXED), 0);
}

// The selection of members for forwarded packets.
class rnh_request_unilist : public rnh_request_test {
 protected:
  // Weights go to units 1, 2 and so on, so member i of the list is on unit i + 1.
  rnh_t *make_list(std::initializer_list<uint16_t> weights) {
    std::vector<uint8_t> bytes = entries(over_units(weights));
    request u(1, RNH_UNILIST);
    u.data(bytes, RNH_DATA_KIND_UNILIST);
    EXPECT_EQ(u.run(s_), 0);
    return u.result;
  }
  static rtentry_t *route(uint16_t plen, std::vector<uint8_t> prefix) {
    // Eight extra bytes behind the structure hold the prefix, so at most eight may be passed; plen
    // is in bits, 16 for two bytes. The caller frees the result.
    auto *rt = static_cast<rtentry_t *>(calloc(1, sizeof(rtentry_t) + 8));
    rt->rt_plen = plen;
    memcpy(rt->rt_prefix, prefix.data(), prefix.size());
    return rt;
  }
  socket_cb s_{1};
};

// An independent CRC register: the message bit by bit through the divisor.
uint16_t crc_bitwise(const std::vector<uint8_t> &bytes_last_first, uint16_t poly) {
  // 32 bits wide so that bit 16 can be seen before it is reduced. The divisor's top term is
  // implied by 0x10000, and poly holds the lower 16. With {1, 0, 0} the 1 moves up sixteen places
  // and is reduced once, which leaves poly itself.
  uint32_t reg = 0;
  for (uint8_t byte : bytes_last_first)
    for (int bit = 7; bit >= 0; bit--) {
      reg = reg << 1 | ((byte >> bit) & 1);
      if (reg & 0x10000) reg ^= 0x10000 | poly;
    }
  return static_cast<uint16_t>(reg);
}

TEST_F(rnh_request_unilist, CrcTablesHaveTheirPublishedValuesAndAreLinear) {
  uint16_t a1, a2;
  poly_table(1, &a1, &a2);
  // The entry for 1 is the polynomial's lower half, which is also the constant used for the
  // bitwise check below.
  EXPECT_EQ(a1, 0x38C8);
  EXPECT_EQ(a2, 0x22AF);
  poly_table(255, &a1, &a2);
  EXPECT_EQ(a1, 0xC018);
  EXPECT_EQ(a2, 0xECFE);
  poly_table(0, &a1, &a2);
  EXPECT_EQ(a1 | a2, 0);
  // Linearity means that the entry for a ^ b is the XOR of the two entries. All 256 values of a
  // are paired with 16 values of b, from 0 to 255 in steps of 17.
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b += 17) {
      uint16_t x1, x2, y1, y2, z1, z2;
      poly_table(static_cast<uint8_t>(a), &x1, &x2);
      poly_table(static_cast<uint8_t>(b), &y1, &y2);
      poly_table(static_cast<uint8_t>(a ^ b), &z1, &z2);
      ASSERT_EQ(z1, x1 ^ y1);
      ASSERT_EQ(z2, x2 ^ y2);
    }
  // b(x) * x^16 mod the polynomial, as a register shifted through 16 zero bits.
  for (unsigned b : {1u, 2u, 0x80u, 0xA5u, 0xFFu}) {
    poly_table(static_cast<uint8_t>(b), &a1, &a2);
    EXPECT_EQ(a1, crc_bitwise({static_cast<uint8_t>(b), 0, 0}, 0x38C8)) << b;
    EXPECT_EQ(a2, crc_bitwise({static_cast<uint8_t>(b), 0, 0}, 0x22AF)) << b;
  }
}

TEST_F(rnh_request_unilist, WithoutTableValueTheSwappedNibblesPickTheMember) {
  rnh_t *l = make_list({1, 1, 1});
  auto *list = reinterpret_cast<rnhlist *>(l);
  rtentry_t *rt = route(16, {0x0A, 0x01});
  struct rtb zero = {};
  int multiple = 0;
  // 0x0A, 0x01 -> 0xA0 ^ 0x10 = 0xB0 = 176; 176 mod 3 = 2.
  EXPECT_EQ(rnhlist_pick(rt, l, &multiple, nullptr), list->rnhl_members[2].rlm_nh);
  EXPECT_EQ(multiple, 1);
  // A table whose rtb_tlv10 is 0 counts the same as no table, and the multiple output may be left
  // out.
  EXPECT_EQ(rnhlist_pick(rt, l, nullptr, &zero), list->rnhl_members[2].rlm_nh);
  // Through the route layer's final next hop of a route whose members resolve.
  rt->rt_nh = l;
  rt->rt_flags = RTF_RESOLVE_MEMBERS;
  EXPECT_EQ(rt_get_final_nexthop(rt, 0, nullptr, nullptr), list->rnhl_members[2].rlm_nh);
  // A bare record made by route(). Storing the list in it took no reference, so free() is enough
  // and the delete below can release the list.
  free(rt);
  EXPECT_EQ(del(s_, l, RNH_UNILIST), 0);
}

TEST_F(rnh_request_unilist, ATableValueMixesTheCrcPairIn) {
  rnh_t *l = make_list({1, 1, 1, 1, 1});
  auto *list = reinterpret_cast<rnhlist *>(l);
  rtentry_t *rt = route(24, {192, 168, 7});
  auto expected = [&](uint16_t w) {
    // The buffer is walked from its last byte to its first.
    std::vector<uint8_t> rev = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), 7, 168, 192};
    uint16_t c1 = crc_bitwise(rev, 0x38C8), c2 = crc_bitwise(rev, 0x22AF);
    unsigned r = c2 & 15;
    // Rotates the first CRC left by the low four bits of the second; the cast drops what passes
    // bit 15. For example, 0x8001 rotated by 1 gives 0x0003.
    uint16_t rot = static_cast<uint16_t>(r ? (c1 << r) | (c1 >> (16 - r)) : c1);
    return rot % 5u;
  };
  struct rtb table = {};
  std::set<unsigned> picks;
  for (uint16_t w : {1, 2, 3, 0x1234, 0xFFFF, 77, 1000}) {
    table.rtb_tlv10 = w;
    rnh_t *m = rnhlist_pick(rt, l, nullptr, &table);
    unsigned i = 0;
    while (list->rnhl_members[i].rlm_nh != m) i++;
    EXPECT_EQ(i, expected(w)) << "table value " << w;
    // Collected to show that different table values spread one prefix over several members.
    picks.insert(i);
  }
  EXPECT_GT(picks.size(), 1u) << "the table value changes the pick";
  free(rt);
  EXPECT_EQ(del(s_, l, RNH_UNILIST), 0);
}

TEST_F(rnh_request_unilist, OnlyTheLowestWeightCarriesTraffic) {
  // For {10, 10, 20} the two lowest share the traffic; for {7, 3} member 1 carries it alone and
  // multiple is 0. A weight of 0 in the list, as in {0, 5}, leaves both members in use.
  struct row {
    std::initializer_list<uint16_t> weights;
    std::set<unsigned> allowed;
    int multiple;
  } rows[] = {
      {{10, 10, 20}, {0, 1}, 1},
      {{0, 5}, {0, 1}, 1},
      {{7, 3}, {1}, 0},
  };
  for (const row &r : rows) {
    rnh_t *l = make_list(r.weights);
    auto *list = reinterpret_cast<rnhlist *>(l);
    std::set<unsigned> used, used_local;
    int multiple = -1;
    // A one-byte prefix in all its 256 values reaches every remainder for these short lists, so an
    // allowed member that is not used would show up as missing from the set.
    for (unsigned p = 0; p < 256; p++) {
      rtentry_t *rt = route(8, {static_cast<uint8_t>(p)});
      rnh_t *m = rnhlist_pick(rt, l, &multiple, nullptr);
      free(rt);
      for (unsigned i = 0; i < list->rnhl_nhops; i++)
        if (list->rnhl_members[i].rlm_nh == m) used.insert(i);
      // The pick without a route. It must stay within the same members, and over 256 calls it has
      // to reach each allowed one.
      rnh_t *local = rnhlist_get_fwd_nh(l);
      for (unsigned i = 0; i < list->rnhl_nhops; i++)
        if (list->rnhl_members[i].rlm_nh == local) used_local.insert(i);
    }
    EXPECT_EQ(used, r.allowed);
    EXPECT_EQ(used_local, r.allowed);
    EXPECT_EQ(multiple, r.multiple);
    EXPECT_EQ(del(s_, l, RNH_UNILIST), 0);
  }
}

TEST_F(rnh_request_unilist, ABackupsSharedListMustHaveTheMastersIndex) {
  Role backup(true);
  // A backup's members take the master's indexes.
  std::vector<member> ms = over_units({1, 1});
  // On a backup the nh field of a unicast entry is the index the new member takes, not a reference
  // to an existing next hop.
  ms[0].nh = 700;
  ms[1].nh = 701;
  std::vector<uint8_t> bytes = entries(ms);
  request u(1, RNH_UNILIST, 0, 131100);
  u.data(bytes, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(u.run(s_), 0);
  EXPECT_EQ(u.result->rnh_index, 131100u);
  EXPECT_EQ(g_unit_nh[1]->rnh_index, 700u);
  EXPECT_EQ(g_unit_nh[2]->rnh_index, 701u);
  // The same members again with the same index: the same list.
  EXPECT_EQ(rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(bytes.size()),
                            bytes.data(), 131100, 2, &u.result),
            0);
  rnh_t *out;
  // The same members under another index mean that master and backup disagree, which is a panic
  // and not an error code. The child process of the death test takes it.
  EXPECT_DEATH((void)rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST,
                                     static_cast<uint16_t>(bytes.size()), bytes.data(), 131101, 2, &out),
               "rnhlist_request: unilist mismatch 131100 131101");
  request d(3, RNH_UNILIST, 0, 131100);
  // Ends the list, but its members stay in g_unit_nh, unlike on a master, where they would go with
  // their last list.
  ASSERT_EQ(d.run(s_), 0);
  EXPECT_EQ(nhid_lookup_idx(131100), nullptr);
  // The members a backup made are parked until the master deletes them.
  for (auto it = g_unit_nh.begin(); it != g_unit_nh.end();) {
    rnh_t *nh = it->second;
    // erase returns the next position, so the loop stays valid, and the entry is gone before the
    // next hop is freed.
    it = g_unit_nh.erase(it);
    nh->rnh_kflags |= RNHKF_MASTER_DELETED;
    rnh_free(nh);
  }
}

// The message layer puts each member's gateway record behind the entries,
// inside the detail's length: the walk ends at the first record, and each
// member's family is given its gateway.
TEST_F(rnh_request_unilist, GatewayRecordsBehindTheEntriesReachTheFamily) {
  std::vector<uint8_t> bytes = entries(over_units({0, 0, 0}));
  const uint8_t gw_a[2] = {2, 2}, gw_c[2] = {2, 2};  // family-only addresses
  auto record = [&](unsigned entry, const uint8_t *sa) {
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    // The stored offset counts from the start of the owning entry and not of the data. For entry 2
    // it is therefore smaller by two entry lengths than the record's position.
    const uint32_t rel = at - entry * RNHL_ENTRY_LEN;
    memcpy(&bytes[entry * RNHL_ENTRY_LEN + RNHL_E_GATEWAY], &rel, 4);
    bytes.resize(at + RNHL_GW_SA_OFF + 4, 0);
    // Indexes bytes anew instead of keeping a pointer, since the resize may have moved the
    // storage.
    memcpy(&bytes[at + RNHL_GW_SA_OFF], sa, sa[0]);
  };
  record(0, gw_a);
  record(2, gw_c);
  g_gateways.clear();
  request u(1, RNH_UNILIST);
  u.data(bytes, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(u.run(s_), 0);
  EXPECT_EQ(reinterpret_cast<rnhlist *>(u.result)->rnhl_nhops, 3) << "the records are no entries";
  ASSERT_EQ(g_gateways.size(), 3u);
  EXPECT_EQ(g_gateways[0], (std::vector<uint8_t>{2, 2}));
  // The middle entry has no record, so its gateway offset stays 0 and the family gets a null
  // gateway.
  EXPECT_TRUE(g_gateways[1].empty());
  EXPECT_EQ(g_gateways[2], (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(del(s_, u.result, RNH_UNILIST), 0);
  // A record that points past the detail is no gateway.
  std::vector<uint8_t> past = entries(over_units({0, 0}));
  // Far beyond the two entries. The request still succeeds: an offset outside the data is treated
  // like no gateway at all.
  const uint32_t far = 4096;
  memcpy(&past[RNHL_E_GATEWAY], &far, 4);
  g_gateways.clear();
  request v(1, RNH_UNILIST);
  v.data(past, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(v.run(s_), 0);
  ASSERT_EQ(g_gateways.size(), 2u);
  EXPECT_TRUE(g_gateways[0].empty());
  EXPECT_EQ(del(s_, v.result, RNH_UNILIST), 0);
}

TEST_F(rnh_request_unilist, EntryParsingAdvancesByTheEntryLength) {
  // Four bytes longer than the other entry, with the count that a longer entry needs.
  member longer{3, 4, 0};
  longer.len = 112;
  longer.count = 2;
  std::vector<uint8_t> bytes = entries({longer, {9, 1}});
  const uint8_t *cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  uint32_t ifl, index;
  const void *gw;
  uint8_t flags, type;
  uint16_t word;
  ASSERT_EQ(rnhlist_get_info_entry(&ifl, &gw, &flags, &index, &word, nullptr, &type, &remaining, &cursor), 0);
  EXPECT_EQ(ifl, 3u);
  EXPECT_EQ(gw, nullptr);
  // 220 bytes in all, minus the 112 of the first entry. Advancing by the fixed size instead would
  // leave 112 and put the cursor inside the first entry's tail.
  EXPECT_EQ(remaining, 108u);
  ASSERT_EQ(rnhlist_get_info_entry(&ifl, &gw, &flags, &index, &word, nullptr, &type, &remaining, &cursor), 0);
  EXPECT_EQ(ifl, 9u);
  // Nothing remains, and a further call is an error and not an end mark, so a caller has to stop
  // on remaining.
  EXPECT_EQ(rnhlist_get_info_entry(&ifl, &gw, &flags, &index, &word, nullptr, &type, &remaining, &cursor), EINVAL);
  // A request over the same entries makes a two-member list.
  request u(1, RNH_UNILIST);
  u.data(bytes, RNH_DATA_KIND_UNILIST);
  ASSERT_EQ(u.run(s_), 0);
  EXPECT_EQ(reinterpret_cast<rnhlist *>(u.result)->rnhl_nhops, 2);
  EXPECT_EQ(del(s_, u.result, RNH_UNILIST), 0);
}

// ---------------------------------------------------------------- sample

// A sample entry naming a member next hop by index, or a unit's member to
// make.
std::vector<uint8_t> sample_entries(const std::vector<std::pair<uint32_t, uint32_t>> &ms,
                                    uint16_t len = RNHS_ENTRY_LEN) {
  std::vector<uint8_t> out;
  for (auto [nh, ifl] : ms) {
    // Here the buffer does follow the claimed length, so a shorter len really gives shorter
    // entries. It must still be large enough for the offsets written below.
    std::vector<uint8_t> e((len + 3u) & ~3u, 0);
    memcpy(&e[RNHS_E_LEN], &len, 2);
    // Type 0 goes with an index; without one the entry asks its unit for a unicast member.
    e[RNHS_E_TYPE] = nh != 0 ? 0 : RNH_UNICAST;
    memcpy(&e[RNHS_E_NH], &nh, 4);
    memcpy(&e[RNHS_E_IFL], &ifl, 4);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

class rnh_request_sample : public rnh_request_test {
 protected:
  void TearDown() override {
    // Checked before the base class drops the tables.
    EXPECT_EQ(rnh_sample_count(), 0u) << "sample next hops left";
    rnh_request_test::TearDown();
  }
  int sample(int op, const std::vector<uint8_t> &bytes, rnh_t **out, const char *name = nullptr,
             uint8_t words = 0) {
    request r(static_cast<uint32_t>(op), RNH_SAMPLE, 1);
    r.data(bytes, RNH_DATA_KIND_SAMPLE);
    r.req.rnhr_key = name;
    // The name's length is passed in words and not in bytes: 3 for the eight characters of
    // "mirror-a".
    r.req.rnhr_key_len = words;
    int error = r.run(s_);
    *out = r.result;
    return error;
  }
  void drop_sample(rnh_t *nh) {
    request r(3, RNH_SAMPLE, 1, nh->rnh_index);
    EXPECT_EQ(r.run(s_), 0);
  }
  socket_cb s_{3};
};

TEST_F(rnh_request_sample, EqualSetsShareOneNextHopWhateverTheOrder) {
  rnh_t *a = add_unicast(s_, 1), *b = add_unicast(s_, 2), *c = add_unicast(s_, 3);
  ASSERT_TRUE(a && b && c);
  char name[16] = "mirror-a";
  rnh_t *smp = nullptr;
  ASSERT_EQ(sample(1, sample_entries({{b->rnh_index, 0}, {a->rnh_index, 0}}), &smp, name, 3), 0);
  ASSERT_NE(smp, nullptr);
  auto *rs = reinterpret_cast<rnh_sample *>(smp);
  EXPECT_EQ(smp->rnh_type, RNH_SAMPLE);
  EXPECT_EQ(rs->rnhs_count, 2);
  EXPECT_EQ(rs->rnhs_members[0], a) << "sorted by member index";
  EXPECT_EQ(rs->rnhs_members[1], b);
  EXPECT_STREQ(rs->rnhs_name, "mirror-a");
  // One reference from the adder and one from the sample.
  EXPECT_EQ(a->rnh_refcnt, 2u);

  rnh_t *got = nullptr;
  EXPECT_EQ(sample(4, sample_entries({{a->rnh_index, 0}, {b->rnh_index, 0}}), &got), 0);
  EXPECT_EQ(got, smp);
  rnh_t *again = nullptr;
  // Unlike unilists, an equal sample set is refused with EEXIST and not shared by a second add,
  // though the caller still learns which next hop it is.
  EXPECT_EQ(sample(1, sample_entries({{a->rnh_index, 0}, {b->rnh_index, 0}}), &again), EEXIST);
  EXPECT_EQ(again, smp) << "the existing next hop is returned";
  int before = count_nexthops();
  EXPECT_EQ(sample(4, sample_entries({{a->rnh_index, 0}, {c->rnh_index, 0}}), &got), ENOENT);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(count_nexthops(), before) << "a get creates nothing";
  EXPECT_EQ(rnh_sample_count(), 1u);

  // Output offers the packet to every member, and fails when one fails.
  b->rnh_output = [](rnh_t *, struct mbuf *, int) { return 5; };
  a->rnh_output = [](rnh_t *, struct mbuf *, int) { return 0; };
  // The member's own error 5 is not passed on; the result is EINVAL. Both members were offered the
  // packet, and the failing one is counted too.
  EXPECT_EQ(rnh_sample_output(smp, nullptr, 0), EINVAL);
  EXPECT_EQ(a->rnh_opackets, 1u);
  EXPECT_EQ(b->rnh_opackets, 1u);

  // Each member's output takes a packet of its own: the first member a
  // copy, the last the packet itself.
  static std::vector<mbuf *> taken;
  taken.clear();
  auto take = [](rnh_t *, struct mbuf *m, int) {
    taken.push_back(m);
    // An output function owns the packet it is given and has to free it. The pointers kept in
    // taken are compared afterwards and not followed.
    m_freem(m);
    return 0;
  };
  a->rnh_output = take;
  b->rnh_output = take;
  mbuf_zones_start();
  mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  ASSERT_NE(m, nullptr);
  // Both lengths are set to 40, the mbuf's own and the packet header's, as for any one-buffer
  // packet.
  m->m_len = m->m_pkthdr.len = 40;
  EXPECT_EQ(rnh_sample_output(smp, m, 0), 0);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_NE(taken[0], m) << "a copy";
  EXPECT_EQ(taken[1], m);
  // The earlier run without a packet added to the packet counts but no bytes, so the byte count is
  // that of this run alone.
  EXPECT_EQ(a->rnh_obytes, 40u);
  EXPECT_EQ(b->rnh_obytes, 40u);

  drop_sample(smp);
  EXPECT_EQ(a->rnh_refcnt, 1u) << "the members lost the sample's references";
  for (rnh_t *nh : {a, b, c}) EXPECT_EQ(del(s_, nh), 0);
}

TEST_F(rnh_request_sample, RefusedRequests) {
  rnh_t *a = add_unicast(s_, 1), *b = add_unicast(s_, 2);
  ASSERT_TRUE(a && b);
  // A member on an internal port cannot be sampled to.
  ifd_t dev{};
  dev.ifd_porttype = 29;
  g_units[7].ifl->ifl_dev = &dev;
  std::vector<std::pair<uint32_t, uint32_t>> seventeen;
  // None of these indexes exists, which alone would be EINVAL. E2BIG shows that the number of
  // members is checked before any is looked up.
  for (uint32_t i = 0; i < 17; i++) seventeen.push_back({a->rnh_index + 1000 + i, 0});
  char long_name[140] = {};
  memset(long_name, 'x', 139);
  struct row {
    const char *what;
    std::vector<uint8_t> bytes;
    uint8_t words;
    int expect;
  };
  const row rows[] = {
      {"two entries naming one member", sample_entries({{a->rnh_index, 0}, {a->rnh_index, 0}}), 0, EINVAL},
      {"one member", sample_entries({{a->rnh_index, 0}}), 0, EINVAL},
      {"seventeen members", sample_entries(seventeen), 0, E2BIG},
      {"an entry shorter than its fixed size", sample_entries({{a->rnh_index, 0}, {b->rnh_index, 0}}, 100), 0, EINVAL},
      {"a name longer than its area", sample_entries({{a->rnh_index, 0}, {b->rnh_index, 0}}), 33, EINVAL},
      {"a member on port type 29", sample_entries({{a->rnh_index, 0}, {0, 7}}), 0, EINVAL},
      {"a member index of no next hop", sample_entries({{a->rnh_index, 0}, {a->rnh_index + 999, 0}}), 0, EINVAL},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rnh_t *out = nullptr;
    {
      // The member on the aggregate port makes the bundle unit's aggregate
      // record; this fixture has no replication records, so the member's
      // deletion skips the engines' delete step, and the record stays on
      // the case's unit, which nothing deletes.
      std::optional<leak_check::unreported_allocations> aggregate_record;
      // Finds the row for port type 29 by its position, so this index has to follow when rows are
      // added or moved.
      if (r.bytes == rows[5].bytes) aggregate_record.emplace();
      EXPECT_EQ(sample(1, r.bytes, &out, long_name, r.words), r.expect);
    }
    EXPECT_EQ(rnh_sample_count(), 0u);
  }
  EXPECT_EQ(g_unit_nh.count(7), 0u) << "the refused member was released";
  rnh_t *out = nullptr;
  request wrong(1, RNH_SAMPLE, 1);
  std::vector<uint8_t> bytes = sample_entries({{a->rnh_index, 0}, {b->rnh_index, 0}});
  wrong.data(bytes, RNH_DATA_KIND_UNILIST);
  EXPECT_EQ(wrong.run(s_), EINVAL) << "the data kind of another next hop";
  EXPECT_EQ(rnh_sample_add_or_get(2, nullptr, RNH_DATA_KIND_SAMPLE, static_cast<uint16_t>(bytes.size()),
                                  bytes.data(), 0, 2, 0, nullptr, &out),
            EOPNOTSUPP)
      << "samples are not changed";
  // dev is a local of this test; the unit outlives it until TearDown, so the pointer is taken back
  // here.
  g_units[7].ifl->ifl_dev = nullptr;
  for (rnh_t *nh : {a, b}) EXPECT_EQ(del(s_, nh), 0);
}

TEST_F(rnh_request_sample, MembersMadeFromTheirUnits) {
  rnh_t *smp = nullptr;
  ASSERT_EQ(sample(1, sample_entries({{0, 4}, {0, 3}}), &smp), 0);
  auto *rs = reinterpret_cast<rnh_sample *>(smp);
  ASSERT_EQ(rs->rnhs_count, 2);
  // Members are ordered by next-hop index, whatever order the entries or units came in.
  EXPECT_LT(rs->rnhs_members[0]->rnh_index, rs->rnhs_members[1]->rnh_index);
  EXPECT_EQ(g_unit_nh.size(), 2u);
  struct rnh_traverse_arg arg = {};
  int visits = 0;
  // A static pointer gives the captureless callback access to the local count.
  static int *counter;
  counter = &visits;
  EXPECT_EQ(rnh_traverse(smp, &arg, [](rnh_t *, struct rnh_traverse_arg *) { return ++*counter, 0; }), 0);
  EXPECT_EQ(visits, 3) << "the sample and both members";
  drop_sample(smp);
  EXPECT_TRUE(g_unit_nh.empty()) << "members held only by the sample went with it";
}

// A get finds a set without making anything: a member it names by its
// unit must already be there (the layer gives a get no next-hop index), and
// the members it found keep their holders.
TEST_F(rnh_request_sample, AGetMakesNoMember) {
  rnh_t *got = nullptr;
  const int before = count_nexthops();
  // Any error will do here; what matters is that no next hop was made for units 3 and 4.
  EXPECT_NE(sample(4, sample_entries({{0, 4}, {0, 3}}), &got), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(g_unit_nh.empty()) << "no member was made";
  EXPECT_EQ(count_nexthops(), before);
  rnh_t *smp = nullptr;
  ASSERT_EQ(sample(1, sample_entries({{0, 4}, {0, 3}}), &smp), 0);
  EXPECT_EQ(sample(4, sample_entries({{0, 3}, {0, 4}}), &got), 0);
  EXPECT_EQ(got, smp);
  ASSERT_EQ(g_unit_nh.size(), 2u);
  // The get found both members through their units and gave back whatever it held on them, so the
  // count is the same as after the add.
  for (auto [unit, nh] : g_unit_nh) EXPECT_EQ(nh->rnh_refcnt, 1u) << "unit " << unit << ": only the sample holds it";
  drop_sample(smp);
  EXPECT_TRUE(g_unit_nh.empty());
}

// ---------------------------------------------------------------- flood

struct flood_member {
  uint32_t nh;
  uint16_t slot;
  // The index for the slot's unilist. Entries of one slot must agree on it: 700 and 701 in the
  // same slot are refused.
  uint32_t list = 0;
  uint8_t type = RNH_UNICAST;
};

std::vector<uint8_t> flood_entries(const std::vector<flood_member> &ms) {
  std::vector<uint8_t> out;
  for (const flood_member &m : ms) {
    uint8_t e[RNHF_ENTRY_LEN] = {};
    uint16_t len = RNHF_ENTRY_LEN;
    memcpy(e + RNHF_E_LEN, &len, 2);
    e[RNHF_E_TYPE] = m.type;
    memcpy(e + RNHF_E_NH, &m.nh, 4);
    memcpy(e + RNHF_E_LIST, &m.list, 4);
    memcpy(e + RNHF_E_SLOT, &m.slot, 2);
    out.insert(out.end(), e, e + sizeof e);
  }
  return out;
}

class rnh_request_flood : public rnh_request_test {
 protected:
  void SetUp() override {
    rnh_request_test::SetUp();
    // Family 37 with id 0 is what the flood requests look up, so the wrapper answers with this
    // table.
    table_.rtb_af = 37;
    table_.rtb_id = 0;
    g_table = &table_;
  }
  void TearDown() override {
    // Old members of a changed flood wait for the acknowledgement, so it is given before the
    // counts are checked.
    rts_delay_unref_ack_all();
    EXPECT_EQ(rnh_flood_count(), 0u) << "flood next hops left";
    EXPECT_EQ(table_.rtb_refcnt, 0u) << "table references left";
    g_table = nullptr;
    rnh_request_test::TearDown();
  }
  int flood(int op, const std::vector<flood_member> &ms, rnh_t **out, uint32_t index = 0,
            uint8_t kind = 0, uint8_t af = 37, const uint8_t *policer = nullptr,
            const rnh_tlv *t1 = nullptr, const rnh_tlv *t2 = nullptr) {
    // Kept in the fixture, so the bytes live at least as long as the request that points at them.
    bytes_ = flood_entries(ms);
    request r(static_cast<uint32_t>(op), RNH_FLOOD, 0, index);
    r.req.rnhr_af = af;
    r.req.rnhr_subtype = kind;
    r.req.rnhr_tag = policer;
    r.data(bytes_, RNH_DATA_KIND_FLOOD);
    if (t1 != nullptr) r.tlv(t1);
    if (t2 != nullptr) r.tlv(t2);
    int error = r.run(s_);
    *out = r.result;
    return error;
  }
  socket_cb s_{3};
  rtb table_{};
  std::vector<uint8_t> bytes_;
};

TEST_F(rnh_request_flood, RefusedRequests) {
  rnh_t *a = add_unicast(s_, 1), *b = add_unicast(s_, 2);
  ASSERT_TRUE(a && b);
  uint32_t ai = a->rnh_index, bi = b->rnh_index;
  uint8_t op1[2] = {1, 2}, op2[2] = {3, 4};
  rnh_tlv t1{RNH_TLV_OPAQUE, 2, op1}, t2{RNH_TLV_OPAQUE2, 2, op2};
  // Slots have to be below the number of entries: two entries may use 0 and 1, so slot 2 is
  // refused. Kind 1 has its own limit, and slot 16 is past it.
  struct row {
    const char *what;
    std::vector<flood_member> ms;
    uint8_t kind;
    uint8_t af;
    bool both_opaque;
    int expect;
  };
  const row rows[] = {
      {"family 2", {{ai, 0}, {bi, 1}}, 0, 2, false, EINVAL},
      {"kind 1 with slot 16", {{ai, 0}, {bi, 16}}, 1, 37, false, E2BIG},
      {"one slot, two unilist indexes", {{ai, 0, 700}, {bi, 0, 701}}, 0, 37, false, EINVAL},
      {"a slot past the entries", {{ai, 0}, {bi, 2}}, 0, 37, false, EINVAL},
      {"both opaque TLVs", {{ai, 0}, {bi, 1}}, 0, 37, true, EINVAL},
      {"a member type kind 1 does not take", {{ai, 0, 0, RNH_INDIRECT}}, 1, 37, false, EINVAL},
      {"a member index of no next hop", {{ai + 999, 0}}, 0, 37, false, ENOENT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rnh_t *out = nullptr;
    EXPECT_EQ(flood(1, r.ms, &out, 0, r.kind, r.af, nullptr, r.both_opaque ? &t1 : nullptr,
                    r.both_opaque ? &t2 : nullptr),
              r.expect);
    EXPECT_EQ(rnh_flood_count(), 0u);
    // Rows that fail after looking up a valid member have taken a reference on it, which has to be
    // given back; 1 is the adder's own.
    EXPECT_EQ(a->rnh_refcnt, 1u) << "no member reference is left behind";
  }
  for (rnh_t *nh : {a, b}) EXPECT_EQ(del(s_, nh), 0);
}

TEST_F(rnh_request_flood, ChangesInPlaceAndReleasesOldMembersAfterTheAcknowledgement) {
  rnh_t *a = add_unicast(s_, 1), *b = add_unicast(s_, 2), *c = add_unicast(s_, 3);
  ASSERT_TRUE(a && b && c);
  uint8_t op1[3] = {9, 8, 7};
  rnh_tlv t1{RNH_TLV_OPAQUE, 3, op1};
  rnh_t *f = nullptr;
  // The entries come in reverse, so the member order checked below can only stem from the slots.
  ASSERT_EQ(flood(1, {{b->rnh_index, 1}, {a->rnh_index, 0}}, &f, 0, 0, 37, nullptr, &t1), 0);
  ASSERT_NE(f, nullptr);
  auto *rf = reinterpret_cast<rnh_flood *>(f);
  ASSERT_EQ(rf->rnhf_count, 2);
  EXPECT_EQ(rf->rnhf_members[0], a->rnh_index) << "slot order";
  EXPECT_EQ(rf->rnhf_members[1], b->rnh_index);
  EXPECT_EQ(rf->rnhf_opaque_len, 3);
  EXPECT_EQ(f->rnh_refcnt, 1u) << "the creator's reference";
  EXPECT_EQ(table_.rtb_refcnt, 1u);
  EXPECT_EQ(a->rnh_refcnt, 2u);
  EXPECT_EQ(rnh_flood_kind(f), 0);

  // A policer-only change keeps the members and their counts.
  uint8_t pol[RNHF_POL_ENTRIES + 6 * RNH_FLOOD_POLICERS] = {};
  pol[RNHF_POL_FLAGS] = RNHF_POL_PRESENT;
  pol[RNHF_POL_ENTRIES] = 77;
  rnh_t *out = nullptr;
  ASSERT_EQ(flood(2, {{a->rnh_index, 0}, {b->rnh_index, 1}}, &out, f->rnh_index, 0, 37, pol, &t1), 0);
  EXPECT_EQ(out, f);
  EXPECT_EQ(rf->rnhf_policers[0].rfp_value, 77u);
  EXPECT_EQ(a->rnh_refcnt, 2u);
  EXPECT_EQ(b->rnh_refcnt, 2u);
  // The members are the same, so nothing waits for an acknowledgement.
  EXPECT_EQ(rts_delay_unref_pending(), 0u);

  // Without the opaque TLV a flood that has opaque data refuses a change.
  EXPECT_EQ(flood(2, {{a->rnh_index, 0}}, &out, f->rnh_index), EINVAL);
  EXPECT_EQ(a->rnh_refcnt, 2u);

  // A new member set: the old members live until the acknowledgement.
  ASSERT_EQ(flood(2, {{b->rnh_index, 0}, {c->rnh_index, 1}}, &out, f->rnh_index, 0, 37, nullptr, &t1), 0);
  EXPECT_EQ(rf->rnhf_members[0], b->rnh_index);
  EXPECT_EQ(rf->rnhf_members[1], c->rnh_index);
  EXPECT_EQ(a->rnh_refcnt, 2u) << "a is released only once the change is acknowledged";
  // One from the adder, one from the old set still waiting and one from the new set. After the
  // acknowledgement the old set's reference goes, for a and b alike.
  EXPECT_EQ(b->rnh_refcnt, 3u);
  rts_delay_unref_ack_all();
  EXPECT_EQ(a->rnh_refcnt, 1u);
  EXPECT_EQ(b->rnh_refcnt, 2u);
  EXPECT_EQ(c->rnh_refcnt, 2u);

  // The flood cannot become its own member.
  ASSERT_EQ(flood(2, {{b->rnh_index, 0}, {f->rnh_index, 1, 0, RNH_FLOOD}}, &out, f->rnh_index, 0, 37,
                  nullptr, &t1),
            EINVAL);
  // The refused change must leave the previous members in place and give back the reference it may
  // have taken on the flood.
  EXPECT_EQ(rf->rnhf_count, 2);
  EXPECT_EQ(f->rnh_refcnt, 1u);

  request del_flood(3, RNH_FLOOD, 0, f->rnh_index);
  del_flood.req.rnhr_af = 37;
  EXPECT_EQ(del_flood.run(s_), 0);
  EXPECT_EQ(rnh_flood_count(), 0u);
  EXPECT_EQ(b->rnh_refcnt, 1u) << "the members lost the flood's references";
  EXPECT_EQ(table_.rtb_refcnt, 0u);
  for (rnh_t *nh : {a, b, c}) EXPECT_EQ(del(s_, nh), 0);
}

TEST_F(rnh_request_flood, SeveralEntriesOfASlotMakeAUnilist) {
  rnh_t *a = add_unicast(s_, 1), *b = add_unicast(s_, 2), *c = add_unicast(s_, 3);
  ASSERT_TRUE(a && b && c);
  rnh_t *f = nullptr;
  ASSERT_EQ(flood(1, {{a->rnh_index, 0}, {b->rnh_index, 1, 0}, {c->rnh_index, 1, 0}}, &f), 0);
  auto *rf = reinterpret_cast<rnh_flood *>(f);
  ASSERT_EQ(rf->rnhf_count, 2);
  // Slot 1 has two entries, so its member is the index of a unilist made for it. Slot 0, with a
  // single entry, names a directly.
  rnh_t *list = nhid_lookup_idx(rf->rnhf_members[1]);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->rnh_type, RNH_UNILIST);
  EXPECT_EQ(rnhlist_count(), 1u);
  struct rnh_traverse_arg arg = {};
  static int visits;
  visits = 0;
  EXPECT_EQ(rnh_traverse(f, &arg, [](rnh_t *, struct rnh_traverse_arg *) { return ++visits, 0; }), 0);
  EXPECT_EQ(visits, 5) << "the flood, a, the list and its two members";
  request del_flood(3, RNH_FLOOD, 0, f->rnh_index);
  del_flood.req.rnhr_af = 37;
  EXPECT_EQ(del_flood.run(s_), 0);
  // The request still holds the index of the first run, which is read from the request and not
  // from the freed flood.
  EXPECT_EQ(del_flood.run(s_), ENOENT) << "deleted twice";
  EXPECT_EQ(rnhlist_count(), 0u) << "the slot's list went with the flood";
  for (rnh_t *nh : {a, b, c}) EXPECT_EQ(del(s_, nh), 0);
}

}  // namespace
