// Flow monitoring towards the engines: entries configured through routing
// sockets (type 43) bind to their units as these come and go, and the
// update slot sends them to the engine that hosts the interface, which is
// the test peer over a real reliable-datagram connection; state requests
// (type 44) go to the same engine, whose replies come back over the
// connection and land on the asking socket.

#include "flow_chan_fixture.h"

#include "../support/kernel_threads.h"

#include "../net/ifnet_fixture.h"
#include "../support/kmem_hooks.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "netpfe/pfe_monitor.h"
#include "netrtsock/rts_iflisteners.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_monitor_msg.h"
#include "sys/errno.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tnpt {
namespace {

struct mon_req {
  int op;
  std::string name = "mo-1/0/0";
  uint32_t unit = 0;
  std::vector<uint32_t> dst_bits = {};
  uint16_t src_bits = 0;
  std::string text = "";
};

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

// A type-43 request with every fixed field set to a value of its own.
bytes mon_msg(const mon_req &a) {
  const uint32_t nl = a.name.empty() ? 0 : static_cast<uint32_t>(a.name.size() + 1);
  const uint32_t tl = a.text.empty() ? 0 : static_cast<uint32_t>(a.text.size() + 1);
  bytes var(pad4(nl), 0);
  memcpy(var.data(), a.name.data(), a.name.size());
  uint8_t fill = 0x10;
  for (uint32_t b : a.dst_bits)
    for (uint32_t i = 0; i < (b + 31) / 32 * 4; i++) var.push_back(fill++);
  for (uint32_t i = 0; i < (a.src_bits + 31u) / 32 * 4; i++) var.push_back(static_cast<uint8_t>(0xc0 + i));
  const size_t t0 = var.size();
  var.resize(t0 + pad4(tl), 0);
  memcpy(var.data() + t0, a.text.data(), a.text.size());
  bytes b = rtst::legacy(RTM_MON, a.op, MON_FIXLEN + static_cast<uint32_t>(var.size()), -1, 44);
  rts_svc_set<uint16_t>(b.data(), 20, MON_FIXLEN);
  b[22] = 3;  // monitor type
  rts_svc_set<uint32_t>(b.data(), 28, a.unit);
  const uint16_t w16[] = {0x3132, 0x3334, 0x3536, 0x3738, 0x393a, 0x3b3c};  // 32 .. 42
  for (int i = 0; i < 6; i++) rts_svc_set<uint16_t>(b.data(), 32 + 2 * i, w16[i]);
  b[45] = 17;
  b[46] = 2;
  b[47] = 9;
  for (int i = 0; i < 8; i++) rts_svc_set<uint32_t>(b.data(), 48 + 4 * i, 0x48000000u + static_cast<uint32_t>(i));
  rts_svc_set<uint32_t>(b.data(), 80, static_cast<uint32_t>(a.dst_bits.size()));
  rts_svc_set<uint16_t>(b.data(), 84, static_cast<uint16_t>(nl));
  for (size_t i = 0; i < a.dst_bits.size(); i++) {
    rts_svc_set<uint32_t>(b.data(), 216 + 4 * i, a.dst_bits[i]);
    rts_svc_set<uint16_t>(b.data(), 248 + 2 * i, static_cast<uint16_t>(2000 + i));
    b[264 + i] = static_cast<uint8_t>(5 + i);
  }
  rts_svc_set<uint16_t>(b.data(), 272, a.src_bits);
  rts_svc_set<uint16_t>(b.data(), 274, static_cast<uint16_t>(tl));
  memcpy(b.data() + MON_FIXLEN, var.data(), var.size());
  return b;
}

// A type-44 request for a device index and sections.
bytes state_msg(int op, uint32_t index, uint32_t sections, uint32_t seq = 45) {
  bytes b = rtst::legacy(RTM_MON_STATE, op, MON_STATE_FIXLEN, -1, seq);
  rts_svc_set<uint16_t>(b.data(), 20, MON_STATE_FIXLEN);
  rts_svc_set<uint32_t>(b.data(), 24, 0xfeed0001u);
  rts_svc_set<uint32_t>(b.data(), 28, index);
  rts_svc_set<uint32_t>(b.data(), 32, sections);
  return b;
}

// The engine's 200-byte reply to a query: every byte numbered, the header
// words as given.
bytes state_reply(uint32_t sections, uint16_t slot, uint16_t tag) {
  bytes b(MON_STATE_REPLY_LEN);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
  const uint32_t words[] = {0xfeed0001u, 7, sections};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) b[4 * i + j] = static_cast<uint8_t>(words[i] >> (24 - 8 * j));
  b[12] = static_cast<uint8_t>(slot >> 8);
  b[13] = static_cast<uint8_t>(slot);
  b[14] = static_cast<uint8_t>(tag >> 8);
  b[15] = static_cast<uint8_t>(tag);
  return b;
}

using flowchan::be;
using flowchan::has_line;

class mon_channel : public FlowChan {
 protected:
  void SetUp() override {
    FlowChan::SetUp();
    if (rts_ifstate_methods_of(RTS_IFS_MON) == nullptr) rts_monitor_ifstate_init(nullptr);
    pfe_monitor_clear();
    pfe_monitor_init();
  }
  void TearDown() override {
    rts_ifdregister(1, pfe_monitor_ifd_watcher, nullptr);
    rts_iflregister(1, pfe_monitor_ifl_watcher, nullptr);
    pfe_monitor_clear();
    FlowChan::TearDown();
  }
  // An engine serving FPC `slot` that takes the monitoring messages of
  // its own slot only.
  engine &fpc(uint32_t slot) {
    engine &e = card(10, slot, PFE_PEER_CLASS_PFE);
    e.p->peer_slot = slot;
    for (int st = 1; st <= 6; st++) takes(e, 19, st, PFE_RCV_EXACT_SLOT);
    return e;
  }
  // A monitoring device on FPC `slot`, PIC 1.
  ifd_t *mon_device(const char *name, uint16_t index, uint16_t slot) { return device(name, index, 19, slot, 1); }
  // The slot, as the engine's cursor would offer the entry's record.
  int offer(engine &e, mon_obj *o, int op) { return monitor_pfe_update(e.p, op, o->ifs, &o->ifs); }
};

// An entry for an interface that does not exist stays unbound and nothing
// is sent; the unit's arrival binds it and the engine of its FPC alone
// gets the 280-byte message; the unit's removal sends a delete.
TEST_F(mon_channel, EntryBindsToItsUnitAndOnlyItsEngineHearsIt) {
  engine &a = fpc(1);
  engine &other = fpc(2);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-1/0/0", 5, {32, 128}, 32, "flows"})), 0);
  mon_obj *o = pfe_monitor_first();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->p.ifd, MON_IFD_UNBOUND);
  EXPECT_EQ(o->p.ifl, MON_IFL_UNBOUND);
  EXPECT_EQ(offer(a, o, IFS_MSG_ADD), 1);
  EXPECT_TRUE(read(a).empty()) << "unbound: nothing goes out";

  ifd_t *d = mon_device("mo-1/0/0", 40, 1);
  ifl_t *l = h_->unit(d, 5, 900);
  h_->unit(d, 6, 901);
  rts_iflreport(RTM_OP_ADD, l, 0);
  EXPECT_EQ(o->p.ifd, 40u);
  EXPECT_EQ(o->p.ifl, 900u);
  EXPECT_EQ(o->valid, 1);
  EXPECT_EQ(offer(a, o, IFS_MSG_CHG), 1);
  EXPECT_EQ(offer(other, o, IFS_MSG_CHG), 1);
  EXPECT_TRUE(read(other).empty()) << "the engine of FPC 2 does not host the interface";
  std::vector<sub> got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 19);
  EXPECT_EQ(got[0].subtype, 2);
  const bytes &m = got[0].body;
  ASSERT_EQ(m.size(), 280u);
  struct {
    size_t off;
    int width;
    uint32_t want;
  } fields[] = {
      {0, 4, 40},          {4, 4, 900},          {8, 4, 0x48000000},   {12, 4, 0x48000001},  {16, 4, 0x48000006},
      {68, 2, 32},         {70, 2, 0x3132},      {72, 2, 0x3334},      {74, 2, 0x3738},      {76, 2, 0x3536},
      {78, 2, 0x393a},     {80, 2, 0x3b3c},      {82, 1, 17},          {83, 1, 2},           {84, 1, 9},
      {85, 1, 3},          {86, 2, 0},           {88, 4, 0x48000002},  {92, 4, 0x48000003},  {96, 4, 0x48000004},
      {100, 4, 0x48000005}, {104, 4, 0x48000007}, {108, 4, 2},          {112, 4, 0x10111213}, {128, 4, 0x14151617},
      {140, 4, 0x20212223}, {240, 2, 32},         {242, 2, 128},        {244, 2, 0},          {256, 2, 2000},
      {258, 2, 2001},      {272, 1, 5},          {273, 1, 6},          {274, 1, 0},          {52, 4, 0xc0c1c2c3},
  };
  for (auto &f : fields) EXPECT_EQ(be(m, f.off, f.width), f.want) << "offset " << f.off;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data()) + 20), "flows");

  // The unit goes: the entry turns invalid, stays bound, and goes out as a delete.
  rts_iflreport(RTM_OP_DELETE, l, 0);
  EXPECT_EQ(o->valid, 0);
  EXPECT_EQ(offer(a, o, IFS_MSG_CHG), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 3);
  EXPECT_EQ(be(got[0].body, 0, 4), 40u);

  // The entry's delete goes out from the copy its record keeps for the
  // engine, which has seen the record.
  struct rts_ifstate *ifs = o->ifs;
  seen(a, ifs);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_DELETE, "mo-1/0/0", 5})), 0);
  EXPECT_EQ(pfe_monitor_first(), nullptr);
  EXPECT_EQ(monitor_pfe_update(a.p, IFS_MSG_DEL, ifs, nullptr), 1);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 3);
  EXPECT_EQ(be(got[0].body, 0, 4), 40u);
  EXPECT_EQ(be(got[0].body, 4, 4), 900u);
  EXPECT_EQ(be(got[0].body, 108, 4), 2u);
}

// Only units of monitoring devices (types 19, 21, 28) bind entries; an
// entry added while its unit exists is bound at once.
TEST_F(mon_channel, WatchersTakeMonitoringDevicesOnly) {
  ifd_t *ge = h_->device("ge-0/0/0", 50);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "ge-0/0/0", 1})), 0);
  rts_iflreport(RTM_OP_ADD, h_->unit(ge, 1, 950), 0);
  EXPECT_EQ(pfe_monitor_first()->p.ifd, MON_IFD_UNBOUND) << "media type 0";
  for (uint8_t type : {21, 28}) {
    const std::string name = "mo-" + std::to_string(type) + "/0/0";
    ifd_t *d = mon_device(name.c_str(), type, 4);
    d->ifd_media_type = type;
    ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, name, 3})), 0);
    ifl_t *l = h_->unit(d, 3, 960u + type);
    rts_iflreport(RTM_OP_ADD, l, 0);
    mon_obj *o = nullptr;
    bytes get = mon_msg({RTM_OP_GET, name, 3});
    ASSERT_EQ(pfe_monitor_request(get.data(), static_cast<uint32_t>(get.size()), &o), 0);
    EXPECT_EQ(o->p.ifl, 960u + type) << "type " << int(type);
    EXPECT_EQ(o->p.nic, 4u);
    EXPECT_EQ(o->p.pic, 1u);
  }
  // The unit exists when the entry is added: bound from the start.
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-21/0/0", 3, {}, 0, "second"})), -EEXIST);
  ifd_t *d = mon_device("mo-7/0/0", 57, 6);
  h_->unit(d, 0, 970);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-7/0/0", 0})), 0);
  mon_obj *o = nullptr;
  bytes get = mon_msg({RTM_OP_GET, "mo-7/0/0", 0});
  ASSERT_EQ(pfe_monitor_request(get.data(), static_cast<uint32_t>(get.size()), &o), 0);
  EXPECT_EQ(o->p.ifl, 970u);
  EXPECT_EQ(o->valid, 1);
}

// Adds, changes, gets and get-next over the tree; the request's checks.
TEST_F(mon_channel, RequestsAndTheirChecks) {
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-2/0/0", 1})), 0);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-1/0/0", 7})), 0);
  EXPECT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-1/0/0", 7})), -EEXIST);
  EXPECT_EQ(put_msg(w_, mon_msg({RTM_OP_CHANGE, "mo-3/0/0", 7})), -ENOENT);
  EXPECT_EQ(put_msg(w_, mon_msg({RTM_OP_DELETE, "mo-3/0/0", 7})), -ENOENT);
  (void)rtst::Rts::records(w_);
  // Get-next without a name starts at the first entry, then walks by key.
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_GETNEXT, ""})), 0);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_GETNEXT, "mo-1/0/0", 7})), 0);
  EXPECT_EQ(put_msg(w_, mon_msg({RTM_OP_GETNEXT, "mo-2/0/0", 1})), -ENOENT);
  std::vector<bytes> got = of_type(w_, RTM_MON);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].data()) + MON_FIXLEN), "mo-1/0/0");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[1].data()) + MON_FIXLEN), "mo-2/0/0");

  // Refused with EINVAL: nine destinations, prefix lengths above 128, a
  // variable part beyond the total length.
  mon_req nine{RTM_OP_ADD, "mo-9/0/0"};
  nine.dst_bits.assign(9, 32);
  bytes long_dst = mon_msg({RTM_OP_ADD, "mo-9/0/0", 0, {129}});
  bytes long_src = mon_msg({RTM_OP_ADD, "mo-9/0/0", 0, {}, 129});
  bytes beyond = mon_msg({RTM_OP_ADD, "mo-9/0/0", 0, {128}});
  rts_svc_set<uint32_t>(beyond.data(), 216, 128);
  bytes cut = beyond;
  cut.resize(cut.size() - 4);
  rts_svc_set<uint32_t>(cut.data(), 8, static_cast<uint32_t>(cut.size()));
  const bytes bad[] = {mon_msg(nine), long_dst, long_src, cut};
  for (const bytes &b : bad) {
    mon_obj *o = nullptr;
    EXPECT_EQ(pfe_monitor_request(b.data(), static_cast<uint32_t>(b.size()), &o), EINVAL);
  }
  // The total-length word bounds the variable part even inside the buffer.
  bytes shorter = beyond;
  rts_svc_set<uint32_t>(shorter.data(), 8, static_cast<uint32_t>(shorter.size() - 4));
  mon_obj *o = nullptr;
  EXPECT_EQ(pfe_monitor_request(shorter.data(), static_cast<uint32_t>(shorter.size()), &o), EINVAL);

  // A 61-character name is cut to 60.
  const std::string name61(61, 'n');
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, name61, 2})), 0);
  (void)rtst::Rts::records(w_);
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_GET, name61.substr(0, 60), 2})), 0);
  got = of_type(w_, RTM_MON);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(rts_svc_get<uint16_t>(got[0].data(), 84), 61);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got[0].data()) + MON_FIXLEN), name61.substr(0, 60));
}

// A non-blocking state query returns at once; the engine's reply lands as
// one type-44 record with the present sections; a reply whose sections
// differ, one for no query and a short one are dropped with their lines.
TEST_F(mon_channel, StateQueryAndItsReply) {
  engine &a = fpc(3);
  ifd_t *d = mon_device("mo-3/1/0", 41, 3);
  so_of(w_)->so_state |= SS_NBIO;
  ASSERT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 41, 0x1f, 0x10077)), 0);
  EXPECT_EQ(mon_query_busy(), 1);
  std::vector<sub> got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 4);
  ASSERT_EQ(got[0].body.size(), 16u);
  EXPECT_EQ(be(got[0].body, 0, 4), 0xfeed0001u);
  EXPECT_EQ(be(got[0].body, 4, 4), 41u);
  EXPECT_EQ(be(got[0].body, 8, 4), 0x1fu);
  const uint16_t slot = static_cast<uint16_t>(be(got[0].body, 12, 2));
  EXPECT_EQ(be(got[0].body, 14, 2), 0x77u) << "the tag is the sequence's low 16 bits";
  (void)rtst::Rts::records(w_);

  kmem::log().clear();
  answer(a, submsg(19, 5, state_reply(0x1e, slot, 0x77)));
  EXPECT_TRUE(has_line("MONITOR: mismatch in flags at state reply id (" + std::to_string(slot) +
                     "); sent 0x1f, received 0x1e\n"));
  answer(a, submsg(19, 5, state_reply(0x1f, slot, 0x78)));
  EXPECT_TRUE(has_line("MONITOR: state reply id (" + std::to_string(slot) + ") out of range\n"));
  EXPECT_TRUE(of_type(w_, RTM_MON_STATE).empty());
  EXPECT_EQ(mon_query_busy(), 1);

  answer(a, submsg(19, 5, state_reply(0x1f, slot, 0x77)));
  EXPECT_EQ(mon_query_busy(), 0);
  got.clear();
  std::vector<bytes> recs = of_type(w_, RTM_MON_STATE);
  ASSERT_EQ(recs.size(), 1u);
  const bytes &r = recs[0];
  ASSERT_EQ(r.size(), 44u + 24 + 40 + 48 + 48 + 24);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 8), r.size());
  EXPECT_EQ(r[6], RTM_OP_GET);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 12), 0x10077u);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 24), 0xfeed0001u);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 28), 7u);
  EXPECT_EQ(rts_svc_get<uint32_t>(r.data(), 32), 0x1fu);
  EXPECT_EQ(bytes(r.begin() + 38, r.begin() + 44), (bytes{0, 24, 40, 48, 48, 24}));
  // Section 1 starts with a u64 at reply byte 16, now in host order.
  uint64_t v;
  memcpy(&v, r.data() + 44, 8);
  EXPECT_EQ(v, 0x1011121314151617ull);
  uint16_t w;  // section 5's first u16, reply byte 192
  memcpy(&w, r.data() + 44 + 24 + 40 + 48 + 48 + 16, 2);
  EXPECT_EQ(w, 0xc0c1);

  // A short reply is dropped with 22 and its line, and a clear carries
  // slot 32 and tag 0.
  bytes short_reply = state_reply(0x1f, slot, 0x77);
  short_reply.resize(196);
  kmem::log().clear();
  answer(a, submsg(19, 5, short_reply));
  EXPECT_TRUE(has_line("MONITOR: short message 5"));
  ASSERT_EQ(put_msg(w_, state_msg(6, 41, 0x3)), 0);
  got = read(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subtype, 6);
  EXPECT_EQ(be(got[0].body, 12, 2), 32u);
  EXPECT_EQ(be(got[0].body, 14, 2), 0u);
  EXPECT_EQ(mon_query_busy(), 0);
  // No engine hosts the interface: 2, and no slot kept.
  mon_device("mo-5/0/0", 42, 5);
  EXPECT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 42, 0x1)), -ENOENT);
  EXPECT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 0, 0x1)), -EINVAL);
  EXPECT_EQ(mon_query_busy(), 0);
  // The query takes its slot before it looks for an engine: with every
  // slot busy it fails for want of one.
  int taken[MON_QUERY_SLOTS];
  for (int &s : taken) ASSERT_EQ(mon_query_alloc(&s), 0);
  EXPECT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 42, 0x1)), -ENOMEM);
  for (int s : taken) mon_query_free(s, 1);
  EXPECT_EQ(mon_query_busy(), 0);
  (void)d;
}

// A blocking query sleeps until the reply comes, or 100 ticks and then
// ETIMEDOUT with its line; either way the slot is free afterwards.
TEST_F(mon_channel, BlockingQueryWaitsForTheReply) {
  engine &a = fpc(3);
  mon_device("mo-3/1/0", 41, 3);
  bool done = false;
  kernel_threads_on_idle([&] {
    if (done) return;
    done = true;
    std::vector<sub> got = read(a);
    ASSERT_EQ(got.size(), 1u);
    const uint16_t slot = static_cast<uint16_t>(be(got[0].body, 12, 2));
    answer(a, submsg(19, 5, state_reply(0x1, slot, 0x55)));
  });
  EXPECT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 41, 0x1, 0x55)), 0);
  kernel_threads_on_idle(nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(mon_query_busy(), 0);
  std::vector<bytes> recs = of_type(w_, RTM_MON_STATE);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 44u + 24);

  kmem::log().clear();
  const int t0 = ticks;
  EXPECT_EQ(put_msg(w_, state_msg(RTM_OP_GET, 41, 0x1, 0x56)), -ETIMEDOUT);
  EXPECT_GE(ticks - t0, MON_QUERY_EXPIRE);
  EXPECT_TRUE(has_line("pfe_monitor_state_request(): timed out, err "));
  EXPECT_EQ(mon_query_busy(), 0);
  (void)read(a);
}

// The handler's other paths, called as the demultiplexer calls it.
TEST_F(mon_channel, HandlerResultsAndLines) {
  struct {
    uint16_t type, subtype;
    uint8_t error;
    uint16_t length;
    int want;
    const char *line;
  } cases[] = {
      {19, 1, 5, 280, 0, "MONITOR: failing ifd-index 16909060, ifl-index 84281096\n"},
      {18, 5, 0, 200, 0, "MONITOR: Got unexpected message type 18\n"},
      {19, 8, 0, 199, EINVAL, "MONITOR: short message 8"},
      {19, 8, 0, 200, 0, nullptr},
      {19, 7, 0, 200, EOPNOTSUPP, nullptr},
  };
  for (auto &c : cases) {
    kmem::log().clear();
    uint8_t buf[8 + 280] = {};
    auto *h = reinterpret_cast<struct ipc_msg_hdr *>(buf);
    *h = {c.type, c.subtype, c.length, 0xa1, c.error};
    const uint8_t ids[] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(buf + 8, ids, sizeof ids);
    EXPECT_EQ(mon_pfe_msg_handler(h, 0), c.want) << c.subtype;
    if (c.line != nullptr) EXPECT_TRUE(has_line(c.line)) << c.line;
  }
}

// 32 young busy slots refuse the 33rd; one older than 100 ticks is taken
// back on the way.
TEST_F(mon_channel, QueryTableExpiry) {
  int old, slot;
  ASSERT_EQ(mon_query_alloc(&old), 0);
  ticks += MON_QUERY_EXPIRE + 1;
  for (int i = 1; i < MON_QUERY_SLOTS; i++) ASSERT_EQ(mon_query_alloc(&slot), 0);
  EXPECT_EQ(mon_query_busy(), MON_QUERY_SLOTS);
  ASSERT_EQ(mon_query_alloc(&slot), 0) << "the old slot is taken back";
  EXPECT_EQ(slot, old);
  EXPECT_EQ(mon_query_alloc(&slot), ENOMEM) << "32 young busy slots";
  EXPECT_FALSE(mon_query_lookup(MON_QUERY_SLOTS, 0));
  EXPECT_TRUE(mon_query_lookup(static_cast<uint32_t>(old), 0));
  EXPECT_FALSE(mon_query_lookup(static_cast<uint32_t>(old), 1));
  mon_query_free(old, 1);
  EXPECT_EQ(mon_query_busy(), MON_QUERY_SLOTS - 1);
}

// The dump, one block per entry.
TEST_F(mon_channel, DumpLines) {
  dump_mon_pat_tree();
  EXPECT_TRUE(has_line("Monitoring tree is empty\n"));
  ASSERT_EQ(put_msg(w_, mon_msg({RTM_OP_ADD, "mo-1/0/0", 4, {32}, 32})), 0);
  kmem::log().clear();
  dump_mon_pat_tree();
  EXPECT_TRUE(has_line(" for mo-1/0/0.4, namelen 9, eng-type 2, eng-id 9\n"));
  EXPECT_TRUE(has_line("  iif_index 1207959552\n"));
  EXPECT_TRUE(has_line("  proto 17, group-idx 13108, aggregate export interval 15164\n"));
  EXPECT_TRUE(has_line(" count 0 dst 16.17.18.19, dplen 32, dport 2000 format 5\n"));
  EXPECT_TRUE(has_line("  src 192.193.194.195, splen 32, sport 12594\n"));
  EXPECT_TRUE(has_line("  Monitor type 3\n"));
}

}  // namespace
}  // namespace tnpt
