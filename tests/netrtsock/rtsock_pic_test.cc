// PIC state through routing sockets: the dispatch of requests to the
// PIC's vector and record hooks, the get-next walk over the table, the
// services-card options as an info entry, and the delete message an
// interface-state reader gets once the PIC is gone.
#include "rts_fixture.h"
#include "rtsm_alloc_faults.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "idl/ifinfo_idl.h"
#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/pic_pfe.h"
#include "platform/qrv_syscaps.h"
#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock_async.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "sys/errno.h"

namespace rtst {
namespace {

constexpr uint16_t kModel = 0x0e01;   // a PIC type of the generic vector
constexpr uint16_t kKorrin = 678;     // a services PIC that keeps options

struct pic_args {
  int op;
  uint16_t fpc, pic;
  uint16_t i2c = kModel;
  uint16_t flags = 1;
  uint8_t mode = 0;
  const uint8_t *korrin = nullptr;
  uint32_t sel = 0;
};

struct seen_pic {
  pic_msg m;
  int ninfo;
  uint32_t info_type;
  pictlv_korrin_options k;
};

class rtsock_pic : public Rts {
 protected:
  void SetUp() override {
    Rts::SetUp();
    if (client_methods == nullptr) rts_ifstate_init(RTS_IFSTATE_NUM_TYPES, RTS_IFSTATE_NUM_CLIENT_TYPES);
    if (client_methods[IFSTATE_CLIENT_USER_DAEMON] == nullptr)
      rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON, &rtsock_client_methods);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    rts_pic_msg_init(nullptr);
    // A board of 16 FPC slots, unless one is identified already.
    if (qrv_router_max_fpc_slots == 0 || pic_table == nullptr) {
      if (qrv_router_max_fpc_slots == 0) qrv_router_max_fpc_slots = 16;
      pic_table_init();
    }
    w_ = rts();
  }
  void TearDown() override {
    for (uint32_t f = 0; f < qrv_router_max_fpc_slots; f++)
      for (uint32_t p = 0; p < PIC_PER_FPC; p++)
        if (pic_find(f, p) != nullptr) {
          struct pic_request r = {};
          r.fpc_slot = static_cast<uint16_t>(f);
          r.pic_slot = static_cast<uint16_t>(p);
          struct pic *o = nullptr;
          EXPECT_EQ(pic_request(RTM_OP_DELETE, &r, &o), 0);
        }
    for (int fd : fds_) EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(fd)}), 0);
    EXPECT_EQ(sc(sys_close, {static_cast<uint32_t>(w_)}), 0);
    Rts::TearDown();
  }
  static bytes msg(const pic_args &a) {
    pic_msg m = {};
    m.hdr.version = RTS_PIC_VERSION;
    m.hdr.type = RTM_PIC;
    m.hdr.op = static_cast<uint8_t>(a.op);
    m.hdr.seqno = 61;
    m.addr = static_cast<uint16_t>(a.fpc * 4 + a.pic);
    m.type = a.i2c;
    m.flags = a.flags;
    m.app_mode = a.mode;
    m.req_flags = a.sel;
    rts_msg_info info = {};
    rts_msg_info *infos[1] = {&info};
    if (a.korrin != nullptr) {
      info.type = RTS_PIC_INFO_KORRIN;
      memcpy(&info.u.pictlv_korrin_options, a.korrin, PIC_KORRIN_OPTIONS_LEN);
      m.hdr.info = infos;
      m.hdr.info_count = 1;
      m.has_tlvs = 1;
    }
    struct rts_msg r = {};
    r.type = RTM_PIC;
    r.u.pic_msg = &m;
    bytes out(1024);
    out.resize(idr_encode_rts_msg_0(&r, out.data(), 1024));
    return out;
  }
  int req(const pic_args &a) { return put_msg(w_, msg(a)); }
  int sub(uint64_t kinds, pid_t pid = 0) {
    int fd = rts(true, pid);
    EXPECT_EQ(setopt_v<uint64_t>(fd, 1, kinds), 0);
    fds_.push_back(fd);
    return fd;
  }
  std::vector<seen_pic> pics(int fd) {
    std::vector<seen_pic> out;
    for (const bytes &r : records(fd)) {
      struct rts_msg got = {};
      struct mbuf *mem = nullptr;
      if (idr_decode_rts_msg_0(&got, r.data(), static_cast<uint32_t>(r.size()), rts_idl_alloc, &mem) > 0 &&
          got.type == RTM_PIC && got.u.pic_msg != nullptr) {
        const pic_msg *m = got.u.pic_msg;
        seen_pic s = {*m, static_cast<int>(m->hdr.info_count), 0, {}};
        s.m.hdr.info = nullptr;
        if (m->hdr.info_count > 0 && m->hdr.info[0] != nullptr) {
          s.info_type = m->hdr.info[0]->type;
          s.k = m->hdr.info[0]->u.pictlv_korrin_options;
        }
        out.push_back(s);
      }
      rtsm_mbuf_free(mem);
    }
    return out;
  }

  int w_ = -1;
  std::vector<int> fds_;
};

// Requests by op and by what the table and the records hold.
TEST_F(rtsock_pic, RequestsDispatchToTheVectorAndTheRecord) {
  struct {
    pic_args a;
    int want;
  } cases[] = {
      {{RTM_OP_ADD, 16, 0}, -ENOMEM},  // beyond the table: no record to be had
      {{RTM_OP_ADD, 1, 2}, 0},
      {{RTM_OP_ADD, 1, 2}, -EEXIST},
      {{RTM_OP_CHANGE, 4, 0}, -ENOENT},
      {{RTM_OP_DELETE, 4, 0}, -ENOENT},
      {{RTM_OP_GET, 4, 0}, -ENOENT},
      {{6, 1, 2}, -EOPNOTSUPP},
      {{RTM_OP_CHANGE, 1, 2, kModel, 5, 0, nullptr, PIC_CHANGE_POINT}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(req(c.a), c.want) << "op " << c.a.op << " at " << c.a.fpc << "/" << c.a.pic;
  struct pic *p = pic_find(1, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pic_flags, 1) << "a point change without the online TLV changes nothing";
  // A change is the backup engine's replay of the master's flags.
  EXPECT_EQ(req({RTM_OP_CHANGE, 1, 2, kModel, 0xf}), -1);
  EXPECT_EQ(p->pic_flags, 1);
  // The backup engine takes the master's requests from its own channel.
  struct pic_request replay = {};
  replay.fpc_slot = 1, replay.pic_slot = 2, replay.flags = 0xf;
  struct pic *o = nullptr;
  qrv_cap_p->replica = 1;
  EXPECT_EQ(pic_request(RTM_OP_CHANGE, &replay, &o), 0);
  qrv_cap_p->replica = 0;
  EXPECT_EQ(p->pic_flags, 0xb);
  EXPECT_EQ(req({RTM_OP_DELETE, 1, 2}), 0);
  EXPECT_EQ(pic_find(1, 2), nullptr);
}

// Get-next steps through the PIC slots of each FPC slot and ends at the
// table's end, also when asked from outside it.
TEST_F(rtsock_pic, GetNextWalksTheTable) {
  const uint16_t last = static_cast<uint16_t>(qrv_router_max_fpc_slots - 1);
  for (auto [f, p] : std::vector<std::pair<uint16_t, uint16_t>>{{2, 3}, {3, 0}, {5, 1}, {last, 3}})
    ASSERT_EQ(req({RTM_OP_ADD, f, p}), 0);
  struct {
    uint16_t fpc, pic;
    int want;
    int next;  // the index answered
  } cases[] = {
      {0, 0, 0, 11}, {2, 3, 0, 12}, {3, 0, 0, 21}, {5, 1, 0, last * 4 + 3}, {last, 3, -ENOENT, 0},
      {static_cast<uint16_t>(last + 1), 0, -ENOENT, 0}, {0xffff / 4, 3, -ENOENT, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(req({RTM_OP_GETNEXT, c.fpc, c.pic}), c.want) << c.fpc << "/" << c.pic;
    auto got = pics(w_);
    if (c.want != 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].m.addr, c.next) << "after " << c.fpc << "/" << c.pic;
    EXPECT_EQ(got[0].m.hdr.seqno, 61u);
  }
}

// A services card in mode 4 returns its options as one info entry; the
// same mode without options carries none.
TEST_F(rtsock_pic, ServicesCardOptionsComeBackAsAnInfoEntry) {
  const uint8_t k[PIC_KORRIN_OPTIONS_LEN] = {1, 2, 3, 0, 4, 0, 5, 0, 6, 0};
  ASSERT_EQ(req({RTM_OP_ADD, 0, 1, kKorrin, 1, PIC_APP_MODE_KORRIN, k}), 0);
  ASSERT_EQ(req({RTM_OP_ADD, 0, 2, kKorrin, 1, PIC_APP_MODE_KORRIN}), 0);
  ASSERT_EQ(req({RTM_OP_GET, 0, 1}), 0);
  auto got = pics(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].m.app_mode, PIC_APP_MODE_KORRIN);
  EXPECT_EQ(got[0].m.has_tlvs, 1);
  EXPECT_EQ(got[0].m.hdr.msglen, 68u) << "the info entry travels beside the fixed part";
  ASSERT_EQ(got[0].ninfo, 1);
  EXPECT_EQ(got[0].info_type, static_cast<uint32_t>(RTS_PIC_INFO_KORRIN));
  EXPECT_EQ(got[0].k.svc1, 1);
  EXPECT_EQ(got[0].k.svc2, 2);
  EXPECT_EQ(got[0].k.svc3, 3);
  EXPECT_EQ(got[0].k.svc6, 6);

  ASSERT_EQ(req({RTM_OP_GET, 0, 2}), 0);
  got = pics(w_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].m.has_tlvs, 0);
  EXPECT_EQ(got[0].ninfo, 0);
}

// An options entry too short for the options refuses the request whole:
// no PIC is made.
TEST_F(rtsock_pic, AShortOptionsEntryIsRefused) {
  const uint8_t k[PIC_KORRIN_OPTIONS_LEN] = {0xc1, 0xc2, 0xc3, 0, 0xc4, 0, 0xc5, 0, 0xc6, 0};
  bytes m = msg({RTM_OP_ADD, 0, 1, kKorrin, 1, PIC_APP_MODE_KORRIN, k});
  auto at = std::search(m.begin(), m.end(), std::begin(k), std::end(k));
  ASSERT_NE(at, m.end());
  const size_t value = static_cast<size_t>(at - m.begin());
  ASSERT_GE(value, 8u);
  uint32_t len;
  memcpy(&len, &m[value - 8], sizeof len);
  ASSERT_EQ(len, 12u) << "the entry's envelope holds its value's length, padded to 4";
  len = 4;
  memcpy(&m[value - 8], &len, sizeof len);
  EXPECT_EQ(put_msg(w_, m), -EINVAL);
  EXPECT_EQ(pic_find(0, 1), nullptr);
}

// Subscribers hear add and delete; the reader's delete message of FPC 1,
// PIC 2 carries index 6 and the I2C id after the PIC is gone, and info and
// log answer from the kept identity.
TEST_F(rtsock_pic, DeleteMessageFromTheKeptIdentity) {
  const int listener = sub(1ull << RTS_KIND_PIC, 4242);
  const int reader = sub(1ull << RTS_KIND_PIC);
  ASSERT_EQ(setopt_v<uint32_t>(reader, 7, RTS_ASYNC_IFSTATE), 0);
  records(reader);
  ASSERT_EQ(req({RTM_OP_ADD, 1, 2, kModel, 1}), 0);
  ASSERT_EQ(pics(reader).size(), 1u);
  struct rts_ifstate *ifs = pic_find(1, 2)->pic_ifs;
  ASSERT_NE(ifs, nullptr);
  ASSERT_EQ(req({RTM_OP_DELETE, 1, 2}), 0);

  auto rep = pics(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].m.hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[1].m.hdr.op, RTM_OP_DELETE);
  for (const auto &r : rep) {
    EXPECT_EQ(r.m.hdr.msglen, 68u) << "the i386 length, whatever the host's record";
    EXPECT_EQ(r.m.hdr.reserved9, 68);
  }

  uint16_t info[3] = {9, 9, 9};
  EXPECT_EQ(rts_pic_methods.ifstate_info(nullptr, &ifs->rts_ifs_ident, info), 6);
  EXPECT_EQ(info[0], 6);
  EXPECT_EQ(info[1], kModel);
  EXPECT_EQ(info[2], 0);
  char line[128];
  rts_pic_log(ifs, "x", line, sizeof line);
  EXPECT_STREQ(line, "x  PIC: idx 0x6 i2c id 0xe01 flags 0x0\n");

  auto seen = pics(reader);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].m.hdr.op, RTM_OP_DELETE);
  EXPECT_EQ(seen[0].m.hdr.msglen, 68u);
  EXPECT_EQ(seen[0].m.hdr.reserved9, 68);
  EXPECT_EQ(seen[0].m.addr, 6);
  EXPECT_EQ(seen[0].m.type, kModel);
  EXPECT_EQ(seen[0].m.flags, 0);
}

// A report that finds no message memory leaves a gap in the listeners'
// sequence, so they know one was lost.
TEST_F(rtsock_pic, AReportWithoutMemoryBumpsTheSequence) {
  const int listener = sub(1ull << RTS_KIND_PIC, 4242);
  ASSERT_EQ(req({RTM_OP_ADD, 2, 1, kModel, 1}), 0);
  struct pic *p = pic_find(2, 1);
  ASSERT_NE(p, nullptr);
  rtsm_alloc_failures = 1;
  (void)rts_pic_report(RTM_OP_CHANGE, p);
  EXPECT_EQ(rtsm_alloc_failures, 0);
  (void)rts_pic_report(RTM_OP_CHANGE, p);
  auto rep = pics(listener);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].m.hdr.op, RTM_OP_ADD);
  EXPECT_EQ(rep[1].m.hdr.op, RTM_OP_CHANGE);
  EXPECT_EQ(rep[1].m.hdr.seqno, rep[0].m.hdr.seqno + 2) << "the lost report took a sequence number";
}

}  // namespace
}  // namespace rtst
