// Circuit and path messages over a started interface layer with the "tst"
// device type: which ops reach the layer, the statistics-query state the
// requesting control block carries meanwhile, the reply, the answer that
// comes later (EAGAIN), the delete forms and the info of the circuit and
// path replication records before and after the object is gone, and the
// dump walker's circuits.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "idl/ifvc_idl.h"
#include "idl/rts_idl.h"
#include "ifmsg_support.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "net/if_vc.h"
#include "netrtsock/rts_dump.h"
#include "netrtsock/rts_ifdump.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_ifvc_ifstate.h"
#include "netrtsock/rts_ifvcmsg.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/sysctl.h"

namespace {

using ifmsg::packets;

// What the device's circuit and path slots saw and answer.
struct device_slots {
  std::vector<std::string> calls;
  // Returned by dlcistats as it is; a row sets EAGAIN here to play a device that answers later.
  int stats_result = 0;
  // A copy, since the control block's pointer is null again by the time a test can look.
  struct rts_pfe_query query{};
  bool had_query = false;
  struct ifvp *path = nullptr;
} slots;

// Must run inside a device call, the only time the query hangs on the control block. When there is
// none, had_query turns false and the older copy stays in place, so a test has to look at
// had_query before it trusts the query.
void note_query() {
  struct rtcb *cb = current_rtcb;
  slots.had_query = cb != nullptr && cb->rtcb_pfestati != nullptr;
  if (slots.had_query) slots.query = *static_cast<struct rts_pfe_query *>(cb->rtcb_pfestati);
}

int dlcistats(ifl_t *, int op, struct ifvc *vc, int kind) {
  slots.calls.push_back("dlcistats " + std::to_string(op) + " " + std::to_string(vc->ifvc_num));
  note_query();
  return slots.stats_result;
}
// A null window only asks whether the circuit is acceptable and gets 0. With a window the reply is
// under construction, and one field is marked so that the test can tell the device was given the
// message itself.
int dlciinfo(void *vc, int kind, void *window, ifl_t *, uint32_t *num, int op, void *, void *) {
  if (window != nullptr) {
    // A reply being built: the device fills what only it keeps.
    static_cast<struct ifvc_msg *>(window)->vc_f11 = 0xabcd;
    slots.calls.push_back("fill " + std::to_string(kind));
  }
  return 0;
}
// Serves two calls. With a window it fills a reply; without one it is the lookup, and it answers 0
// even when no path is planned. The ENOENT expected for a missing path therefore comes from the
// message layer, which has to test the returned pointer.
int ifvpinfo(ifd_t *, struct ifvp **out, void *window, void *req, int op, int kind, uint8_t *, uint32_t *, void *) {
  if (window != nullptr) {
    static_cast<struct ifvp_msg *>(window)->vp_f7 = 0x1234;
    slots.calls.push_back("fill " + std::to_string(kind));
    return 0;
  }
  slots.calls.push_back("ifvpinfo " + std::to_string(op));
  note_query();
  *out = slots.path;
  return 0;
}

// Plants one circuit and one path on a tst device whose slots are the functions above. Both
// objects are members of the fixture, so the layer's links to them have to be cut before the
// fixture ends.
class ifmsg_circuit : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    slots = {};
    dev = tst::add_device("tstvc0");
    ASSERT_NE(dev, nullptr);
    dev->ifd_ops.dlcistats = dlcistats;
    dev->ifd_ops.dlciinfo = dlciinfo;
    dev->ifd_ops.ifvpinfo = ifvpinfo;
    // The cast relies on the interface being the first part of tst::device. The flag is set so
    // that path requests are admitted on this device.
    reinterpret_cast<tst::device *>(dev)->atm_flags = IFD_ATM_ALLOWS_VP;
    unit = tst::add_unit(dev, 8);
    ASSERT_NE(unit, nullptr);
    vc = {};
    vc.ifvc_vcdlci = 0x10020;
    // Bits above the low byte are set on purpose: the reply is expected to show 0x24, without the
    // 0x30000.
    vc.ifvc_flags = 0x30024;
    vc.ifvc_ip_dst = 0x0a000001;
    vc.ifvc_words[0] = 1;
    vc.ifvc_words[1] = 2;
    vc.ifvc_words[2] = 3;
    // Circuit requests name the circuit by this number, 77, while replies and records carry the
    // vcdlci value 0x10020.
    ifvc_add(unit, &vc, 77);
    path = {dev, 12, 0x55, nullptr};
    slots.path = &path;
  }
  void TearDown() override {
    // Skipped when a test has already unlinked the circuit. Otherwise it must precede the removal
    // of the device the circuit hangs on.
    if (vc.ifvc_ifl != nullptr) ifvc_remove(&vc);
    tst::remove_device(dev);
  }

  struct ifvc_msg circuit_request(int op) {
    struct ifvc_msg m{};
    m.hdr.type = 27;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 31;
    m.hdr.info_count = 0x102;
    m.ifl.idx = unit->ifl_index;
    m.vc = 77;
    m.req_opt = 0;
    // This and the next field travel to the device in the statistics query, as pq_options 9 and
    // pq_selector 2; the message type 27 goes along as pq_msgtype.
    m.relay_id = 9;
    m.cflags = 2;
    return m;
  }
  struct ifvp_msg path_request(int op) {
    struct ifvp_msg m{};
    m.hdr.type = 46;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 32;
    m.ifd_index = dev->ifd_index;
    m.vpi = 12;
    m.req_opt = 4;
    m.relay_id = 5;
    m.cflags = 0;
    return m;
  }

  ifd_t *dev = nullptr;
  ifl_t *unit = nullptr;
  struct ifvc vc{};
  struct ifvp path{};
};

// The device's result decides the outcome of a get: 0 gives a reply, EAGAIN gives success with no
// reply yet, and another error is returned to the requester. The refused ops must fail before the
// device is called, which had_query shows.
TEST_F(ifmsg_circuit, CircuitOpsAndTheirAnswers) {
  struct {
    const char *what;
    int op;
    int stats_result;
    int want;
    size_t replies;
    bool reaches_layer;
  } cases[] = {
      {"get", 4, 0, 0, 1, true},
      {"get answered later", 4, EAGAIN, 0, 0, true},
      {"get the device fails", 4, EIO, EIO, 0, true},
      {"clear", 6, 0, 0, 0, true},
      {"delete is refused", 3, 0, EOPNOTSUPP, 0, false},
      {"delete-all is refused", 7, 0, EOPNOTSUPP, 0, false},
      {"add-and-get is refused", 8, 0, EOPNOTSUPP, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    slots.calls.clear();
    // Reset for each row, as a refused op makes no device call that would turn it off.
    slots.had_query = false;
    slots.stats_result = c.stats_result;
    struct ifvc_msg m = circuit_request(c.op);
    struct rtcb cb = ifmsg::requester();
    packets out;
    EXPECT_EQ(rts_ifvcmproc(&m, &out.list, &cb), c.want);
    EXPECT_EQ(out.size(), c.replies);
    EXPECT_EQ(slots.had_query, c.reaches_layer);
    if (c.reaches_layer) {
      EXPECT_EQ(slots.query.pq_options, 9);
      EXPECT_EQ(slots.query.pq_selector, 2);
      EXPECT_EQ(slots.query.pq_msgtype, 27);
    }
    // Checked after failures and refusals too. The query belongs to the request that was just
    // served, so a pointer left here would outlast it.
    EXPECT_EQ(cb.rtcb_pfestati, nullptr);
    EXPECT_EQ(cb.rtcb_type, 0);
    if (c.replies == 1) {
      auto *r = out.at<struct ifvc_msg>(0);
      EXPECT_EQ(r->hdr.version, RTS_IFVC_VERSION);
      EXPECT_EQ(r->hdr.reserved9, RTS_IFVC_FIXLEN);
      EXPECT_EQ(r->hdr.op, 4);
      EXPECT_EQ(r->hdr.seqno, 31u);
      EXPECT_EQ(r->hdr.flags, 0);
      EXPECT_EQ(r->unit, 8u);
      EXPECT_EQ(r->ifd_index, dev->ifd_index);
      EXPECT_EQ(r->ifl.idx, unit->ifl_index);
      EXPECT_EQ(r->req_opt, 0) << "the request byte is echoed";
      EXPECT_EQ(r->flags, 0x24);
      EXPECT_EQ(r->vc, 0x10020u);
      EXPECT_EQ(r->vc_f15, 0x0a000001u);
      // Folds three fields into one number, 1 * 100 + 2 * 10 + 3 = 123, so that swapped words
      // would be noticed.
      EXPECT_EQ(r->vc_f16 * 100 + r->vc_f17 * 10 + r->vc_f18, 123u);
      EXPECT_EQ(r->vc_f11, 0xabcdu) << "the device filled its part";
      EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstvc0");
    }
  }
}

// A get and a get-next need a path to answer with, whereas a delete succeeds without one and sends
// nothing. Ops outside the served set are refused even though a path is planned.
TEST_F(ifmsg_circuit, PathOpsAndTheirAnswers) {
  struct {
    const char *what;
    int op;
    bool found;
    int want;
    size_t replies;
  } cases[] = {
      {"get", 4, true, 0, 1},
      {"get-next", 5, true, 0, 1},
      {"get of no path", 4, false, ENOENT, 0},
      {"delete", 3, false, 0, 0},
      {"op 7", 7, true, EOPNOTSUPP, 0},
      {"op 0", 0, true, EOPNOTSUPP, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    slots.calls.clear();
    slots.path = c.found ? &path : nullptr;
    struct ifvp_msg m = path_request(c.op);
    struct rtcb cb = ifmsg::requester();
    packets out;
    EXPECT_EQ(rts_ifvpmproc(&m, &out.list, &cb), c.want);
    EXPECT_EQ(out.size(), c.replies);
    EXPECT_EQ(cb.rtcb_pfestati, nullptr);
    // Refused ops are left out because they make no lookup that could record a query.
    if (c.want != EOPNOTSUPP) EXPECT_EQ(slots.query.pq_msgtype, 46);
    if (c.replies == 1) {
      auto *r = out.at<struct ifvp_msg>(0);
      EXPECT_EQ(r->hdr.version, RTS_IFVP_VERSION);
      EXPECT_EQ(r->hdr.reserved9, RTS_IFVP_FIXLEN);
      // The reply keeps the op of the request, so a get-next is answered as 5 and not as 4.
      EXPECT_EQ(r->hdr.op, c.op);
      EXPECT_EQ(r->hdr.seqno, 32u);
      EXPECT_EQ(r->ifd_index, dev->ifd_index);
      EXPECT_EQ(r->req_opt, 4);
      EXPECT_EQ(r->flags, 0x55);
      EXPECT_EQ(r->vpi, 12);
      EXPECT_EQ(r->vp_f7, 0x1234u);
      EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstvc0");
    }
  }
}

// Reads the info of both records while the objects are attached, detaches them, and reads it
// again. Equal bytes mean a reader of the record cannot tell whether the object still exists.
TEST_F(ifmsg_circuit, ReplicationRecordsServeInfoAndDeletesFromTheirSnapshots) {
  ifmsg::holder hold((1ull << RTS_IFSTATE_IFVC) | (1ull << RTS_IFSTATE_IFVP));
  rts_ifvc_ifstate_attach(&vc);
  rts_ifvp_ifstate_attach(&path);
  // Saved now because detaching clears the object's pointer, and all that follows works from the
  // records alone.
  struct rts_ifstate *vcs = vc.ifvc_ifstate, *vps = path.ifvp_ifstate;
  ASSERT_NE(vcs, nullptr);
  ASSERT_NE(vps, nullptr);
  uint8_t live_vc[RTS_IFVC_INFO_LEN], live_vp[RTS_IFVP_INFO_LEN];
  EXPECT_EQ(rts_ifstate_info(vcs, live_vc), RTS_IFVC_INFO_LEN);
  EXPECT_EQ(rts_ifstate_info(vps, live_vp), RTS_IFVP_INFO_LEN);
  uint32_t w[3];
  // The info is a plain byte buffer, so the words are copied out and not read through a cast,
  // which could be misaligned.
  memcpy(w, live_vc, sizeof w);
  EXPECT_EQ(w[0], 0x10020u);
  EXPECT_EQ(w[1], unit->ifl_index);
  EXPECT_EQ(w[2], 0x0a000001u);
  uint16_t h[2];
  memcpy(h, live_vp, sizeof h);
  EXPECT_EQ(h[0], 12);
  EXPECT_EQ(h[1], dev->ifd_index);

  ifvc_detaching(&vc);
  rts_ifvp_ifstate_detach(&path);
  EXPECT_EQ(vc.ifvc_ifstate, nullptr);
  uint8_t gone_vc[RTS_IFVC_INFO_LEN], gone_vp[RTS_IFVP_INFO_LEN];
  rts_ifstate_info(vcs, gone_vc);
  rts_ifstate_info(vps, gone_vp);
  EXPECT_EQ(memcmp(gone_vc, live_vc, sizeof gone_vc), 0) << "the same layout from the snapshot";
  EXPECT_EQ(memcmp(gone_vp, live_vp, sizeof gone_vp), 0);

  packets out;
  ASSERT_EQ(rts_ifvcdelmput(vcs, &out.list), 0);
  // Goes to the same list as the circuit's message and must be appended behind it: the checks
  // expect the circuit at place 0 and the path at place 1.
  ASSERT_EQ(rts_ifvpdelmput(vps, &out.list), 0);
  ASSERT_EQ(out.size(), 2u);
  auto *c = out.at<struct ifvc_msg>(0);
  EXPECT_EQ(c->hdr.op, 3);
  EXPECT_EQ(c->hdr.seqno, 0u);
  EXPECT_EQ(c->hdr.version, 110);
  EXPECT_EQ(c->req_opt, 1);
  // The circuit's delete form names its unit but leaves the device index 0; the path's form below
  // does carry the device index.
  EXPECT_EQ(c->ifd_index, 0);
  EXPECT_EQ(c->vc, 0x10020u);
  EXPECT_EQ(c->vc_f15, 0x0a000001u);
  EXPECT_EQ(c->ifl.idx, unit->ifl_index);
  auto *p = out.at<struct ifvp_msg>(1);
  EXPECT_EQ(p->hdr.op, 3);
  EXPECT_EQ(p->hdr.version, 97);
  EXPECT_EQ(p->vpi, 12);
  EXPECT_EQ(p->ifd_index, dev->ifd_index);
  EXPECT_EQ(rts_ifvpdelmlen(vps), 240);

  const auto *m = rts_ifstate_methods_of(RTS_IFSTATE_IFVC);
  char line[128];
  m->log(vcs, "x", line, sizeof line);
  // 65568 is 0x10020 in decimal (65536 + 32). The address is printed in hex without leading zeros,
  // hence 0xa000001.
  EXPECT_EQ(std::string(line), "x  IFVC: vpci 65568 ifv_index " + std::to_string(unit->ifl_index) +
                                   ", ip_dst 0xa000001\n");
  rts_ifstate_methods_of(RTS_IFSTATE_IFVP)->log(vps, "y", line, sizeof line);
  EXPECT_EQ(std::string(line), "y  IFVP: avpi 12, ifd index " + std::to_string(dev->ifd_index) + "\n");
}

// The reader of a dump: the sequence number of every message it is handed.
std::vector<uint32_t> dump_seqs;
// Returned for each message after it has been noted, so a failing output still leaves its sequence
// number in the list.
int dump_result;
int dump_out(struct sysctl_req *, const void *data, size_t len) {
  struct rts_msg msg = {};
  struct mbuf *mem = nullptr;
  EXPECT_GT(idr_decode_rts_msg_0(&msg, data, static_cast<uint32_t>(len), rts_idl_alloc, &mem), 0);
  // The decoded header lives in the memory chain that the next line frees, so the number has to be
  // taken first.
  dump_seqs.push_back(static_cast<struct rts_hdr *>(msg.u.ptr)->seqno);
  rtsm_mbuf_free(mem);
  return dump_result;
}

// Each row calls the walker twice with the counter at 40. Successful output gives 41 and 42. When
// the first output fails, its error is kept in rd_stop and the second call sends nothing, leaving
// only 41. A stop value set beforehand, 5 in the third row, survives untouched.
TEST_F(ifmsg_circuit, TheDumpWalkerOutputsCircuitsWithTheNextCounterValue) {
  struct {
    const char *what;
    uint64_t mask;
    int stop;
    int result;
    std::vector<uint32_t> want;
    int want_stop;
  } cases[] = {
      {"bit 18", RTS_DUMP_IFVC, 0, 0, {41, 42}, 0},
      {"no bit 18", 0x7, 0, 0, {}, 0},
      {"already stopped", RTS_DUMP_IFVC, 5, 0, {}, 5},
      {"output fails", RTS_DUMP_IFVC, 0, EIO, {41}, EIO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dump_seqs.clear();
    dump_result = c.result;
    static uint8_t sink;
    struct sysctl_req req = {};
    req.oldfunc = dump_out;
    // Only has to be a non-null address; dump_out does not write to it.
    req.oldptr = &sink;
    struct rts_dump_ctx ctx = {};
    ctx.rd_mask = c.mask;
    ctx.rd_counter = 40;
    ctx.rd_stop = c.stop;
    ctx.rd_req = &req;
    (void)sysctl_dumpifvc(&ctx, &vc);
    // The walker's return value is the stop value, whether it came from this call or from an
    // earlier one.
    EXPECT_EQ(sysctl_dumpifvc(&ctx, &vc), ctx.rd_stop);
    EXPECT_EQ(dump_seqs, c.want);
    EXPECT_EQ(ctx.rd_stop, c.want_stop);
    sysctl_free_tmem(&ctx);
  }
}

}  // namespace
