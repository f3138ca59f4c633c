// PIC vectors and records: the map from PIC type id to vector, the record
// a request makes, its changes, point changes and delete with the
// platform's veto, the PIC-class peer of a PIC, the walk over PIC TLV
// blocks, and the services PICs' point changes and korrin options. Reports
// to listeners are recorded by a listener of the PIC kind.
#include "../netrtsock/rts_fixture.h"

#include <cstring>
#include <vector>

#include "idl/rts_idl.h"
#include "kmem_hooks.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace rtst {
namespace {

// The fields are copied out of the record during the call, because a delete may release the record
// before the test looks at what was reported.
struct report {
  int op;
  uint16_t slot, num, flags;
  uint8_t mode;
};

// Shared by all tests of the fixture. A test clears it just before the step it measures, so an
// expected size of 1 means one report from that step alone.
std::vector<report> reports;

int record_report(void *, int op, struct pic *p) {
  reports.push_back({op, p->pic_slot, p->pic_num, p->pic_flags, p->pic_mode});
  return 0;
}

// A request and the TLVs it carries, each with the bytes of its value.
struct request {
  // tlvs and lens run in parallel: lens[i] is the byte count of the value in tlvs[i]. r.info,
  // r.info_len and r.ninfo are filled only by get(), so a request has to be passed on through
  // get() and not through r directly.
  struct pic_request r = {};
  std::vector<rts_msg_info> tlvs;
  // Addresses into tlvs. A copied request still holds the addresses of its source here until its
  // own get() collects them again.
  std::vector<rts_msg_info *> ptrs;
  std::vector<uint16_t> lens;

  request(uint16_t fpc, uint16_t pic, uint16_t type = 700, uint16_t flags = 1) {
    r.fpc_slot = fpc;
    r.pic_slot = pic;
    r.i2c_id = type;
    r.flags = flags;
    tlvs.reserve(8);
  }
  request &mode(uint8_t m) {
    r.app_mode = m;
    return *this;
  }
  // The length recorded is that of the value given, while the bytes copied are capped at the size
  // of the union. An empty value therefore gives a zeroed union with length 0, which is how the
  // tests build a TLV that is too short.
  request &tlv(uint32_t type, std::vector<uint8_t> value) {
    rts_msg_info i = {};
    i.type = type;
    memcpy(&i.u, value.data(), std::min(value.size(), sizeof i.u));
    tlvs.push_back(i);
    lens.push_back(static_cast<uint16_t>(value.size()));
    return *this;
  }
  // The request as the vectors see it; decoded: the values held whole.
  const struct pic_request *get(bool decoded = false) {
    // Collected anew at each call, since a push into tlvs or a copy of the request would leave
    // older addresses pointing elsewhere. The pointer returned is into this object and lasts no
    // longer than it does.
    ptrs.clear();
    for (auto &t : tlvs) ptrs.push_back(&t);
    r.info = ptrs.empty() ? nullptr : ptrs.data();
    // Without lengths the receiver has nothing to check a value against. That is the decoded form,
    // and it is also what a request without TLVs carries.
    r.info_len = decoded || lens.empty() ? nullptr : lens.data();
    r.ninfo = static_cast<uint8_t>(ptrs.size());
    return &r;
  }
};

// Fixture for the PIC tests. The kernel tables outlive a single test, so SetUp makes them only
// when they are absent, and TearDown empties the PIC table for the next test.
class pic_pfe_vec : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    rts_pic_msg_init(nullptr);
    // The slot count has to be set before the table is made. With 16 slots the valid FPC numbers
    // are 0 to 15, which is why a later add at FPC 16 is refused as beyond the table.
    if (qrv_router_max_fpc_slots == 0 || pic_table == nullptr) {
      if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
      pic_table_init();
    }
    ASSERT_EQ(rts_pic_register(0, record_report, nullptr), 1);
    // Cleared after registering, so that anything reported during the registration is not counted
    // as the test's own.
    reports.clear();
    platform_vectors = {};
  }
  void TearDown() override {
    // The hooks go first, so that the deletes below do not call a hook a test installed, and the
    // replica mark goes with them for the next test.
    platform_vectors = {};
    qrv_cap_p->replica = 0;
    for (uint32_t f = 0; f < qrv_router_max_fpc_slots; f++)
      for (uint32_t p = 0; p < PIC_PER_FPC; p++)
        if (struct pic *rec = pic_find(f, p)) {
          // A record that still counts devices answers a delete with ENOTEMPTY, so the count a
          // test may have left behind is dropped first.
          rec->pic_ndevs = 0;
          // The type stays at its default of 700 whatever the record's own type is: a delete finds
          // its record by slot and PIC number.
          request r(static_cast<uint16_t>(f), static_cast<uint16_t>(p));
          struct pic *o = nullptr;
          EXPECT_EQ(pic_request(RTM_OP_DELETE, r.get(), &o), 0);
        }
    Rts::TearDown();
  }
  // Takes the request by reference because get() rewrites its pointers; the record handed back
  // through the last argument is dropped, and tests look it up with pic_find() instead.
  static int call(int op, request &r, bool decoded = false) {
    struct pic *o = nullptr;
    return pic_request(op, r.get(decoded), &o);
  }
  static int add(request r) { return call(RTM_OP_ADD, r); }
  static int point(request r) {
    // This selector is what separates a point change from the plain change, which replays the
    // master's flags and is refused with 1 on an engine that is no replica.
    r.r.change_sel = PIC_CHANGE_POINT;
    return call(RTM_OP_CHANGE, r);
  }
};

// ---- the map ----

TEST_F(pic_pfe_vec, EveryTypeIdHasItsVector) {
  // Ids 708, 709, 711 and 712 stand under the coc12, coc3 and ct3 vectors although the marbin
  // lookup alone also claims them, so these rows fix which family wins in the full lookup.
  const struct {
    std::vector<uint16_t> ids;
    const struct pic_vector *vec;
  } rows[] = {
      {{534, 609, 610, 614, 615, 616, 626, 662, 675}, &pic_vector_marbin},
      {{617, 627}, &pic_vector_vimble},
      {{633}, &pic_vector_pundar},
      {{668, 672, 673, 677, 681}, &pic_vector_caddel},
      {{713, 714}, &pic_vector_ce},
      {{1548, 1549, 1557, 1560, 1566, 1568, 1574, 1575}, &pic_vector_isdn},
      {{1577}, &pic_vector_ct1e1},
      {{707, 708}, &pic_vector_tervish_coc12},
      {{709, 710}, &pic_vector_coc3},
      {{711, 712}, &pic_vector_ct3},
      {{718}, &pic_vector_coc48},
      {{719}, &pic_vector_4xcoc12},
      {{659, 665, 697}, &pic_vector_wistrel},
      {{678, 679, 680, 724}, &pic_vector_korrin},
      {{1596}, &pic_vector_vandet},
      // Ids between and beside the families.
      {{0, 533, 611, 700, 706, 715, 716, 717, 720, 1547, 1556, 1567, 1576, 1578, 1595, 1597, 0xffff},
       &pic_vector_generic},
  };
  for (const auto &r : rows)
    for (uint16_t id : r.ids) EXPECT_EQ(pic_pfe_get_vectors(id), r.vec) << id;

  // The family lookups alone: NULL outside their family, and the
  // first-generation one still answers marbin for four second-generation ids.
  for (uint16_t id : {708, 709, 711, 712}) EXPECT_EQ(pic_pfe_marbin_get_vectors(id), &pic_vector_marbin) << id;
  EXPECT_EQ(pic_pfe_marbin_get_vectors(707), nullptr);
  EXPECT_EQ(pic_pfe_marbin_get_vectors(659), nullptr);
  EXPECT_EQ(pic_pfe_marbin_get_tervish_vectors(713), nullptr);
  EXPECT_EQ(pic_pfe_marbin_get_tervish_vectors(633), nullptr);
  EXPECT_EQ(pic_pfe_serv_get_vectors(700), nullptr);
  EXPECT_EQ(pic_pfe_serv_get_vectors(1596), &pic_vector_vandet);

  // The generic vector's members; the services vectors' empty slots.
  EXPECT_EQ(pic_vector_generic.add, pic_pfe_add_generic);
  EXPECT_EQ(pic_vector_generic.send_ifd_ipc(nullptr, {}), 1);
  EXPECT_EQ(pic_vector_generic.send_ifl_ipc(nullptr, {}), 1);
  EXPECT_EQ(pic_vector_generic.ifd_op, nullptr);
  EXPECT_EQ(pic_vector_generic.ifl_op, nullptr);
  EXPECT_EQ(pic_vector_wistrel.send_ifd_ipc(nullptr, {}), 1);
  // An empty slot is not the same as the generic stub that answers 1: a caller has to test the
  // pointer before it calls through it.
  EXPECT_EQ(pic_vector_korrin.send_ifd_ipc, nullptr);
  EXPECT_EQ(pic_vector_vandet.send_ifl_ipc, nullptr);
}

// ---- records ----

TEST_F(pic_pfe_vec, AddKeepsOnlineAndTheRequestFlagAndAnnouncesTheRecord) {
  // The flags kept are (request & 0x8) | 0x1. A request of 0x6 thus gives 0x1, and 0xffff gives
  // 0x9.
  const struct {
    uint16_t req, want;
  } rows[] = {{0, 0x1}, {0x1, 0x1}, {0x8, 0x9}, {0x6, 0x1}, {0xffff, 0x9}};
  // Each row takes the next FPC slot, so no delete is needed between rows, and the first row's
  // record at 0/3 is still there for the duplicate add after the loop.
  uint16_t fpc = 0;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.req);
    request q(fpc, 3, 700, r.req);
    q.r.value = 0x1234;
    q.r.app_mode = 9;
    reports.clear();
    ASSERT_EQ(call(RTM_OP_ADD, q), 0);
    struct pic *p = pic_find(fpc, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pic_flags, r.want);
    EXPECT_EQ(p->pic_id, 700);
    EXPECT_EQ(p->pic_value, 0x1234);
    EXPECT_EQ(p->pic_mode, 9);
    EXPECT_EQ(p->pic_config, pic_pfe_config_generic);
    EXPECT_EQ(p->pic_pointchange, pic_pointchange_generic);
    EXPECT_NE(p->pic_ifs, nullptr) << "replicated from its add";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].op, RTM_OP_ADD);
    fpc++;
  }
  EXPECT_EQ(add(request(0, 3)), EEXIST) << "a taken slot";
  EXPECT_EQ(add(request(16, 0)), ENOMEM) << "beyond the table";
}

// Some PIC types get a zeroed index string; its allocation failing leaves
// no record.
TEST_F(pic_pfe_vec, IndexStringsByType) {
  // The three parts are added up against the allocator's count: type 668 must grow it by the
  // record plus 512 + 512 bytes, type 689 by the record plus 2048, and type 700 by the record
  // alone.
  const struct {
    uint16_t type;
    int64_t bytes;
    int64_t family;  // what the family keeps besides: caddel's index map
  } rows[] = {{668, 512, 512}, {681, 512, 512}, {689, 2048, 0}, {723, 2048, 0},
              {746, 2048, 0},  {700, 0, 0},     {688, 0, 0},    {747, 0, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.type);
    const int64_t before = kmem::bytes(M_PIC);
    ASSERT_EQ(add(request(1, 0, r.type)), 0);
    struct pic *p = pic_find(1, 0);
    EXPECT_EQ(p->pic_indexstr != nullptr, r.bytes != 0);
    // Reading the last byte checks that the far end of the string is zeroed too.
    if (p->pic_indexstr != nullptr) EXPECT_EQ(p->pic_indexstr[r.bytes - 1], 0);
    EXPECT_EQ(kmem::bytes(M_PIC) - before, static_cast<int64_t>(sizeof(struct pic)) + r.bytes + r.family);
    request d(1, 0);
    ASSERT_EQ(call(RTM_OP_DELETE, d), 0);
    EXPECT_EQ(kmem::bytes(M_PIC), before) << "the delete releases them all";
  }
  const int64_t before = kmem::bytes(M_PIC);
  reports.clear();
  kmem::fail_once(1);
  EXPECT_EQ(add(request(1, 0, 690)), ENOMEM);
  EXPECT_EQ(pic_find(1, 0), nullptr);
  EXPECT_EQ(kmem::bytes(M_PIC), before);
  EXPECT_TRUE(reports.empty()) << "nothing was announced";
}

// The platform's PIC hook sees the add and the delete; a veto removes the
// record again and reports its attach as a detach.
TEST_F(pic_pfe_vec, AVetoedPicIsRemoved) {
  // A lambda that is to become a plain function pointer cannot capture, so what it uses has to be
  // static. Static values survive a repeated run of the test, hence the reset by hand below.
  static std::vector<std::vector<uint32_t>> calls;
  static int veto;
  calls.clear();
  veto = 1;
  platform_vectors.pv_pic_config = [](uint32_t slot, uint32_t pic, uint32_t type, int op) {
    calls.push_back({slot, pic, type, static_cast<uint32_t>(op)});
    // Only the answer to op 1, the add, is under the test's control. Every other op gets 99, a
    // failure value that the delete has to disregard.
    return op == 1 ? veto : 99;
  };
  const int64_t before = kmem::bytes(M_PIC);
  EXPECT_EQ(add(request(2, 1, 668)), EOPNOTSUPP);
  EXPECT_EQ(pic_find(2, 1), nullptr);
  EXPECT_EQ(kmem::bytes(M_PIC), before) << "record and index string released";
  // The record is announced before the veto takes effect, so listeners that saw the add must also
  // see a delete.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].op, RTM_OP_ADD);
  EXPECT_EQ(reports[1].op, RTM_OP_DELETE);
  veto = 0;
  ASSERT_EQ(add(request(2, 1, 668)), 0);
  request d(2, 1);
  EXPECT_EQ(call(RTM_OP_DELETE, d), 0) << "the hook's answer at delete does not matter";
  // Two adds and one delete: removing the vetoed record does not call the hook with op 3, since
  // the platform never accepted that PIC.
  const std::vector<std::vector<uint32_t>> want = {{2, 1, 668, 1}, {2, 1, 668, 1}, {2, 1, 668, 3}};
  EXPECT_EQ(calls, want);
}

// A delete is refused while devices are counted, and a plain change only copies flags on a
// replica. The steps share one record, so each sets the flags it starts from.
TEST_F(pic_pfe_vec, DeleteWaitsForTheIfdsAndChangeIsTheBackupsReplay) {
  ASSERT_EQ(add(request(3, 2, 700, 0x9)), 0);
  struct pic *p = pic_find(3, 2);
  p->pic_ndevs = 1;
  p->pic_flags |= PIC_HAS_DEVICES;
  request d(3, 2);
  EXPECT_EQ(call(RTM_OP_DELETE, d), ENOTEMPTY);
  EXPECT_EQ(pic_find(3, 2), p);

  reports.clear();
  request c(3, 2, 700, 0x4);
  EXPECT_EQ(call(RTM_OP_CHANGE, c), 1) << "refused where no replicated state arrives";
  EXPECT_EQ(p->pic_flags, 0xb);
  qrv_cap_p->replica = 1;
  // The change computes (old & ~0xb) | (request & 0xb). From 0xf and a request of 0x4 this leaves
  // 0x4; from 0 and 0xffff it gives 0xb.
  p->pic_flags = 0xf;
  EXPECT_EQ(call(RTM_OP_CHANGE, c), 0);
  EXPECT_EQ(p->pic_flags, 0x4) << "0x1, 0x2 and 0x8 from the master; the record's 0x4 stays";
  p->pic_flags = 0;
  request c2(3, 2, 700, 0xffff);
  EXPECT_EQ(call(RTM_OP_CHANGE, c2), 0);
  EXPECT_EQ(p->pic_flags, 0xb) << "and nothing else of the request";
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(pic_pfe_config_generic(RTM_OP_CHANGE, nullptr, c.get()), ENOENT);
  EXPECT_EQ(pic_pfe_config_generic(7, p, c.get()), 0);
  // The flags are still 0xb here, with the devices bit set, yet the delete succeeds: the count
  // decides, not the flag.
  p->pic_ndevs = 0;
  EXPECT_EQ(call(RTM_OP_DELETE, d), 0);
  EXPECT_EQ(pic_find(3, 2), nullptr);
}

// A point change applies the first online TLV and reports it; without one
// it changes and reports nothing. A TLV too short for its value refuses the
// request whole.
TEST_F(pic_pfe_vec, PointChangeOfTheOnlineState) {
  ASSERT_EQ(add(request(4, 0)), 0);
  struct pic *p = pic_find(4, 0);
  // The TLVs are all checked before one is applied, so in the last row a valid offline TLV beside
  // a short mode TLV leaves the PIC online. In the row before the two short ones, 5 counts as
  // online and is reported although the flag does not change.
  const struct {
    const char *what;
    request q;
    int want;
    uint16_t flags;
    size_t reported;
  } rows[] = {
      {"no TLV", request(4, 0), 0, 0x1, 0},
      {"other TLVs", request(4, 0).tlv(PIC_TLV_MODE, {7}).tlv(PIC_TLV_VANDET, {}), 0, 0x1, 0},
      {"offline", request(4, 0).tlv(PIC_TLV_ONLINE, {0}), 0, 0x0, 1},
      {"the first one counts", request(4, 0).tlv(PIC_TLV_ONLINE, {5}).tlv(PIC_TLV_ONLINE, {0}), 0, 0x1, 1},
      {"online TLV without its byte", request(4, 0).tlv(PIC_TLV_ONLINE, {}), EINVAL, 0x1, 0},
      {"a short mode TLV beside it", request(4, 0).tlv(PIC_TLV_ONLINE, {0}).tlv(PIC_TLV_MODE, {}), EINVAL, 0x1, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    p->pic_flags = PIC_ONLINE;
    reports.clear();
    // point() takes its request by value, so the rows can stay const while the copy's pointers are
    // rebuilt.
    EXPECT_EQ(point(r.q), r.want);
    EXPECT_EQ(p->pic_flags, r.flags);
    EXPECT_EQ(reports.size(), r.reported);
    if (!reports.empty()) EXPECT_EQ(reports[0].op, RTM_OP_CHANGE);
  }
  EXPECT_EQ(pic_pointchange_generic(nullptr, request(4, 0).get()), ENOENT);
  request decoded = request(4, 0).tlv(PIC_TLV_ONLINE, {});
  // Set by hand because point() has no way to ask for the decoded form.
  decoded.r.change_sel = PIC_CHANGE_POINT;
  EXPECT_EQ(call(RTM_OP_CHANGE, decoded, true), 0) << "a decoded value is whole";
}

// ---- the PIC-class peer ----

TEST_F(pic_pfe_vec, OnePeerPerPic) {
  ASSERT_EQ(add(request(5, 2)), 0);
  struct pic *p = pic_find(5, 2);
  struct pfe_peer a = {}, b = {};
  // The index is 22, which splits back into slot 22 / 4 = 5 and PIC 22 % 4 = 2. In the calls below
  // a last argument of 1 attaches and 0 detaches.
  const uint32_t index = 5 * 4 + 2;
  EXPECT_EQ(pic_pfe_peer_op(&a, index, 1), 0);
  EXPECT_EQ(p->pic_pfe_peer, &a);
  EXPECT_EQ(pic_pfe_peer_op(&a, index, 1), 0) << "the same peer again";
  // Taken before the refused attach, so that the entry at this position is the one the attach
  // logged and not the one from the refused detach after it.
  const size_t logs = kmem::log().size();
  EXPECT_EQ(pic_pfe_peer_op(&b, index, 1), EINVAL);
  EXPECT_EQ(p->pic_pfe_peer, &a) << "the second peer is ignored";
  EXPECT_EQ(pic_pfe_peer_op(&b, index, 0), EINVAL) << "nor may it detach the first";
  EXPECT_EQ(p->pic_pfe_peer, &a);
  ASSERT_GT(kmem::log().size(), logs);
  EXPECT_EQ(kmem::log()[logs].first, LOG_CRIT);
  EXPECT_NE(kmem::log()[logs].second.find("pic_pfe_peer_op: Error, op 1 peer "), std::string::npos);
  EXPECT_NE(kmem::log()[logs].second.find(", slot 5/2\n"), std::string::npos) << kmem::log()[logs].second;
  EXPECT_EQ(pic_pfe_peer_op(&a, index, 0), 0);
  EXPECT_EQ(p->pic_pfe_peer, nullptr);
  EXPECT_EQ(pic_pfe_peer_op(&b, index, 1), 0) << "free again";
  EXPECT_EQ(pic_pfe_peer_op(nullptr, index, 1), 0);
  EXPECT_EQ(p->pic_pfe_peer, &b);
  EXPECT_EQ(pic_pfe_peer_op(&a, 5 * 4 + 3, 1), EINVAL) << "no PIC there";
  EXPECT_TRUE(logged("slot 5/3"));
  // The peer is a local of this test, and deleting the PIC in TearDown would close the peer it
  // still points to.
  p->pic_pfe_peer = nullptr;
}

// ---- PIC TLV blocks ----

TEST_F(pic_pfe_vec, TlvCursorEdges) {
  // Only names the PIC in the log text; the walk itself does not depend on it.
  const struct pic_addr at = {6, 1};
  // Each case: the block, where it starts, its length; the entries the walk
  // returns (by offset) and how it ends.
  struct row {
    const char *what;
    std::vector<uint16_t> lens;  // entry lengths at the heads, in order
    uint32_t block;              // bytes of the block
    std::vector<uint32_t> offsets;
    bool ends;                   // the cursor ends (NULL) rather than stops on a bad length
    const char *logged;
  };
  // An entry takes its length rounded up to 4. For {5, 4} in 12 bytes the first takes 8, so the
  // second starts at 8 and uses up the rest. For {6} in 6 bytes the step of 8 passes the end, and
  // the walk must end there instead of letting the rest wrap below zero.
  const row rows[] = {
      {"length exactly the rest ends the cursor", {12}, 12, {0}, true, nullptr},
      {"padded to 4", {5, 4}, 12, {0, 8}, true, nullptr},
      {"length 4 is a head alone", {4, 8}, 12, {0, 4}, true, nullptr},
      {"length 3 is short", {3}, 8, {}, false, "short length TLV for PIC at fpc-slot 6, pic-slot 1 (TLV length 3, info length 8"},
      {"a short one after a good one", {4, 0}, 8, {0}, false, "(TLV length 0, info length 4"},
      {"longer than the rest", {16}, 12, {}, false, "giant length TLV for PIC at fpc-slot 6, pic-slot 1 (TLV length 16, info length 12"},
      {"rounded past the end", {6}, 6, {0}, true, nullptr},
      {"fewer bytes than a head", {}, 2, {}, false, "(TLV length 0, info length 2"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Bytes that are not set read as 0xee, so a length taken from a wrong place would be huge. The
    // two-byte block shows this: the log says length 0, so the head was not read.
    std::vector<uint8_t> block(64, 0xee);
    uint32_t off = 0;
    for (uint16_t l : r.lens) {
      // The length sits in the second 16-bit word of the head, in host byte order.
      memcpy(&block[off + 2], &l, 2);
      off += (l + 3u) & ~3u;
    }
    const uint8_t *cur = block.data();
    uint32_t rest = r.block;
    std::vector<uint32_t> got;
    const size_t logs = kmem::log().size();
    // The call returns the entry and moves the cursor and the rest past it. Both endings return
    // NULL, so only the cursor afterwards tells a finished block from a bad length.
    while (const void *t = pic_pfe_tlv_getnext(at, &cur, &rest))
      got.push_back(static_cast<uint32_t>(static_cast<const uint8_t *>(t) - block.data()));
    EXPECT_EQ(got, r.offsets);
    EXPECT_EQ(cur == nullptr, r.ends);
    if (r.ends) EXPECT_EQ(rest, 0u);
    if (r.logged != nullptr) {
      ASSERT_GT(kmem::log().size(), logs);
      EXPECT_EQ(kmem::log().back().first, LOG_ERR);
      EXPECT_NE(kmem::log().back().second.find(r.logged), std::string::npos) << kmem::log().back().second;
    } else {
      EXPECT_EQ(kmem::log().size(), logs);
    }
  }
  // A cursor that is already NULL stays at its end even when the rest claims 8 more bytes.
  const uint8_t *none = nullptr;
  uint32_t rest = 8;
  EXPECT_EQ(pic_pfe_tlv_getnext(at, &none, &rest), nullptr);
}

// ---- services PICs ----

class pic_pfe_svc : public pic_pfe_vec {};

// Three single bytes, a padding byte, then three 16-bit values with the low byte first: {4, 0} is
// read as 4. The whole takes 10 bytes, so the nine-byte value used further down is one short.
const std::vector<uint8_t> kOptions = {1, 2, 3, 0, 4, 0, 5, 0, 6, 0};

// The options depend on the request's mode field, on the options TLV and on the PIC type together;
// with one of them missing, the PIC behaves as a generic one.
TEST_F(pic_pfe_svc, KorrinKeepsOptionsOnlyInModeFour) {
  const struct {
    const char *what;
    uint8_t mode;
    bool with_tlv;
    bool has_options;
  } rows[] = {
      {"mode 4 with options", 4, true, true},
      {"mode 4 without", 4, false, false},
      {"another mode", 3, true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    request q(7, 0, 679);
    q.mode(r.mode);
    // The mode TLV says 4 in each row that carries TLVs, including the row whose request field is
    // 3. That row gets no options, so the field decides and not the TLV.
    if (r.with_tlv) q.tlv(PIC_TLV_MODE, {4}).tlv(PIC_TLV_KORRIN, kOptions).tlv(PIC_TLV_KORRIN, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    ASSERT_EQ(call(RTM_OP_ADD, q), 0);
    const struct pic_korrin_options *o = pic_pfe_serv_get_options_korrin(7, 0);
    ASSERT_EQ(o != nullptr, r.has_options);
    if (o != nullptr) {
      EXPECT_EQ(o->ko_svc1, 1) << "the first options TLV counts";
      EXPECT_EQ(o->ko_svc2, 2);
      EXPECT_EQ(o->ko_svc3, 3);
      EXPECT_EQ(o->ko_svc4, 4);
      EXPECT_EQ(o->ko_svc5, 5);
      EXPECT_EQ(o->ko_svc6, 6);
      EXPECT_EQ(pic_find(7, 0)->pic_config, pic_pfe_config_korrin);
    } else {
      EXPECT_EQ(pic_find(7, 0)->pic_config, pic_pfe_config_generic);
    }
    request d(7, 0);
    ASSERT_EQ(call(RTM_OP_DELETE, d), 0);
  }
  EXPECT_EQ(pic_pfe_serv_get_options_korrin(7, 0), nullptr) << "no PIC";
  ASSERT_EQ(add(request(7, 1, 700).mode(4).tlv(PIC_TLV_KORRIN, kOptions)), 0);
  EXPECT_EQ(pic_pfe_serv_get_options_korrin(7, 1), nullptr) << "a generic PIC has none";
}

// The options belong to the record: a refused delete must not release them early, and a failed add
// must not leave them allocated.
TEST_F(pic_pfe_svc, KorrinOptionsLiveAsLongAsTheRecord) {
  const int64_t before = kmem::bytes(M_PIC);
  ASSERT_EQ(add(request(7, 2, 724).mode(4).tlv(PIC_TLV_KORRIN, kOptions)), 0);
  struct pic *p = pic_find(7, 2);
  p->pic_ndevs = 2;
  request d(7, 2);
  EXPECT_EQ(call(RTM_OP_DELETE, d), ENOTEMPTY);
  // The delete has to be accepted for the record before the options are released; the other order
  // would leave a live PIC without them.
  ASSERT_NE(pic_pfe_serv_get_options_korrin(7, 2), nullptr) << "kept while ifds remain";
  EXPECT_EQ(pic_pfe_serv_get_options_korrin(7, 2)->ko_svc6, 6);
  p->pic_ndevs = 0;
  EXPECT_EQ(call(RTM_OP_DELETE, d), 0);
  EXPECT_EQ(kmem::bytes(M_PIC), before);

  // Options too short to read refuse the add; options that cannot be had
  // leave no PIC behind either.
  EXPECT_EQ(add(request(7, 2, 724).mode(4).tlv(PIC_TLV_KORRIN, {1, 2, 3, 0, 4, 0, 5, 0, 6})), EINVAL);
  EXPECT_EQ(pic_find(7, 2), nullptr);
  // Whichever allocation of the add fails, its ENOMEM leaves nothing.
  int failures = 0;
  // Each round fails a later allocation. Once nth is past the last one the add makes, the add
  // simply succeeds.
  for (int nth = 1; nth < 10; nth++) {
    SCOPED_TRACE(nth);
    reports.clear();
    kmem::fail_once(nth);
    const int e = add(request(7, 2, 724).mode(4).tlv(PIC_TLV_KORRIN, kOptions));
    // Disarms a failure that was not used up, which would otherwise strike in the delete below or
    // in the next add.
    kmem::fail_from(0);
    if (e == 0) {
      // A replication record that cannot be had is not the add's failure.
      request del(7, 2);
      ASSERT_EQ(call(RTM_OP_DELETE, del), 0);
      continue;
    }
    failures++;
    EXPECT_EQ(e, ENOMEM);
    EXPECT_EQ(pic_find(7, 2), nullptr);
    EXPECT_EQ(kmem::bytes(M_PIC), before);
    if (!reports.empty()) EXPECT_EQ(reports.back().op, RTM_OP_DELETE) << "an announced add is taken back";
  }
  // Without this the loop would also pass if no failure ever reached the add.
  EXPECT_GE(failures, 1) << "the options are allocated without waiting";
  ASSERT_EQ(add(request(7, 2, 724).mode(4).tlv(PIC_TLV_KORRIN, kOptions)), 0);
  ASSERT_NE(pic_pfe_serv_get_options_korrin(7, 2), nullptr);
}

// The wistrel change applies the online and mode TLVs, the vandet change the online TLV and its
// mark, flag 0x4. The mark follows the presence of its TLV: a valid request without it takes 0x5
// to 0x1, while a request refused for a short TLV leaves 0x5 as it was.
TEST_F(pic_pfe_svc, WistrelAndVandetPointChanges) {
  ASSERT_EQ(add(request(8, 0, 665)), 0);
  ASSERT_EQ(add(request(8, 1, 1596)), 0);
  struct pic *w = pic_find(8, 0), *v = pic_find(8, 1);
  EXPECT_EQ(w->pic_pointchange, pic_pfe_pointchange_wistrel);
  EXPECT_EQ(v->pic_pointchange, pic_pfe_pointchange_vandet);
  const struct {
    const char *what;
    struct pic *p;
    uint16_t flags_before;
    request q;
    int want;
    uint16_t flags;
    uint8_t mode;
    size_t reported;
  } rows[] = {
      {"wistrel mode 7", w, 0x1, request(8, 0).tlv(PIC_TLV_MODE, {7}), 0, 0x1, 7, 1},
      {"wistrel offline and mode", w, 0x1, request(8, 0).tlv(PIC_TLV_ONLINE, {0}).tlv(PIC_TLV_MODE, {2}), 0, 0x0, 2, 1},
      {"wistrel ignores the rest", w, 0x1, request(8, 0).tlv(PIC_TLV_VANDET, {}).tlv(0x77, {1}), 0, 0x1, 0, 0},
      {"wistrel short mode", w, 0x1, request(8, 0).tlv(PIC_TLV_MODE, {}), EINVAL, 0x1, 0, 0},
      {"vandet online only clears the mark", v, 0x5, request(8, 1).tlv(PIC_TLV_ONLINE, {1}), 0, 0x1, 0, 1},
      {"vandet mark", v, 0x1, request(8, 1).tlv(PIC_TLV_VANDET, {}), 0, 0x5, 0, 1},
      {"vandet offline and mark", v, 0x1, request(8, 1).tlv(PIC_TLV_ONLINE, {0}).tlv(PIC_TLV_VANDET, {}), 0, 0x4, 0, 1},
      {"vandet nothing: mark cleared, not reported", v, 0x5, request(8, 1).tlv(PIC_TLV_MODE, {3}), 0, 0x1, 0, 0},
      {"vandet short online", v, 0x5, request(8, 1).tlv(PIC_TLV_ONLINE, {}), EINVAL, 0x5, 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    // Both fields are set anew, since the rows share two records and would otherwise see what the
    // row before left.
    r.p->pic_flags = r.flags_before;
    r.p->pic_mode = 0;
    reports.clear();
    EXPECT_EQ(point(r.q), r.want);
    EXPECT_EQ(r.p->pic_flags, r.flags);
    EXPECT_EQ(r.p->pic_mode, r.mode);
    ASSERT_EQ(reports.size(), r.reported);
    if (!reports.empty()) EXPECT_EQ(reports[0].op, RTM_OP_CHANGE);
  }
  EXPECT_EQ(pic_pfe_pointchange_wistrel(nullptr, request(8, 0).get()), ENOENT);
  EXPECT_EQ(pic_pfe_pointchange_vandet(nullptr, request(8, 1).get()), ENOENT);
}

}  // namespace
}  // namespace rtst
