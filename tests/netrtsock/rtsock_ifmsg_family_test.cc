// Family messages over a started interface layer with the "tst" device
// type: what a request hands the layer, the filter block and presence
// mask of built messages, the family info the device, user-space PPP and
// multilink append in turn, the index objects the kernel fills, the size
// estimate and the delete form kept in a snapshot.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "idl/ifopt_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "ifmsg_support.h"
#include "net/if_ppp.h"
#include "netrtsock/rts_iffmsg.h"
#include "netrtsock/rts_ifmsg.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace {

// What the neighbours of the family message answer in these tests.
struct neighbours {
  bool peer = false;  // the running thread is a routing-engine peer's proxy
  bool uppp = false;
  bool ml = false;
  uint32_t rpf_index = 0, rpf_word = 0;
} nb;

// Appends `text` with `kind` at the end of the window; NULL: the length.
int append_info(struct ifd_devinfo_buf *w, const char *text, uint8_t kind) {
  size_t n = strlen(text);
  // A null window asks for the length alone, which the size estimate adds up; with a window the
  // return value is an error code, 0 for success.
  if (w == nullptr) return static_cast<int>(n);
  if (w->idb_kind == IFINFO_APPEND) return 0;
  // Writing at idb_len keeps what earlier producers left, and no terminator is copied. "dev42",
  // "ppp" and "ml" thus grow the window to 5, 8 and 10 bytes. The kind is overwritten each time,
  // so the last producer's, 9, remains.
  memcpy(static_cast<uint8_t *>(w->idb_data) + w->idb_len, text, n);
  w->idb_len = static_cast<uint16_t>(w->idb_len + n);
  w->idb_kind = kind;
  return 0;
}

}  // namespace

extern "C" {
// The family messages ask whether a routing-engine peer's proxy is asking.
int __wrap_peer_re_process(void) { return nb.peer; }
bool __wrap_uppp_iff_info_present(ifl_t *) { return nb.uppp; }
int __wrap_uppp_iff_info(int, iff_t *, struct ifd_devinfo_buf *w) { return append_info(w, "ppp", 7); }
bool __wrap_is_ml_link_ifl(ifl_t *) { return nb.ml; }
int __wrap_ml_iffinfo(iff_t *, struct ifd_devinfo_buf *w, struct if_idx_obj *) { return append_info(w, "ml", 9); }
int __wrap_iflt_rpf_ifindex_get(uint32_t, uint32_t *index, uint32_t *word) {
  *index = nb.rpf_index;
  *word = nb.rpf_word;
  return 0;
}
}

namespace {

using ifmsg::packets;

// The device's producer also fills an index object of its own, naming the
// message's op, in the turn that hands it the objects.
int dev_iffinfo(int op, iff_t *, struct ifd_devinfo_buf *buf, struct if_idx_obj *objs) {
  // Some calls bring no object array, hence the check. For a get, op 4, the entry reads 5/15/4 in
  // the built message.
  if (objs != nullptr) objs[15] = {5, 15, static_cast<uint32_t>(op)};
  return append_info(buf, "dev42", 1);
}

// What the device's family slot saw of the last request.
struct seen_request {
  int calls = 0;
  int op = 0;
  uint8_t rtcb_type = 0, rtcb_op = 0, addi_valid = 0;
  // The request, filter and info window are copied by value, because the pointers in the request
  // are only followed while the call is running.
  struct iffconfig_req req{};
  struct iff_filter filter{};
  // Kept apart from the copy, since a zeroed filter would look the same whether it was absent or
  // sent empty.
  bool had_filter = false;
  struct ifd_devinfo_buf info{};  // the info window, copied while the request runs
  bool had_info = false;
} seen;
// The slot the device type installed. watch_iffconfig records a request and then forwards it here,
// so requests still take effect and their results can be checked.
int (*tst_iffconfig)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t);
int watch_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  seen.calls++;
  seen.op = op;
  // Without a current control block the three fields below keep their earlier values, so a test
  // that reads them should reset seen first.
  if (struct rtcb *cb = current_rtcb) {
    seen.rtcb_type = cb->rtcb_type;
    seen.rtcb_op = cb->rtcb_op;
    seen.addi_valid = cb->rtcb_addi_valid;
  }
  seen.req = *req;
  seen.had_filter = req->ifr_filter != nullptr;
  if (req->ifr_filter != nullptr) seen.filter = *req->ifr_filter;
  seen.had_info = req->ifr_info != nullptr;
  if (req->ifr_info != nullptr) seen.info = *req->ifr_info;
  return tst_iffconfig(ifl, iff, op, req, out, extra);
}

// Each test gets a fresh device with unit 3 and a recorder in its family slot. The shared answers
// and records are cleared first, so nothing carries over from the test before.
class ifmsg_family : public ::testing::Test {
 protected:
  void SetUp() override {
    tst::start();
    tst::calls().clear();
    tst::result() = {};
    nb = {};
    seen = {};
    dev = tst::add_device("tstfam0");
    ASSERT_NE(dev, nullptr);
    // Differs from the 1400 and 1492 the tests give to families, so a message shows which of the
    // two MTUs it carries.
    dev->ifd_mtu = 1500;
    // The original has to be saved before the slot is replaced; the other way round the recorder
    // would call itself without end.
    tst_iffconfig = dev->ifd_ops.iffconfig;
    dev->ifd_ops.iffconfig = watch_iffconfig;
    unit = tst::add_unit(dev, 3);
    ASSERT_NE(unit, nullptr);
  }
  void TearDown() override { tst::remove_device(dev); }

  // A decoded family request naming the device by name.
  struct iff_msg request(int op, uint8_t af = 2) {
    struct iff_msg m{};
    m.hdr.type = 7;
    m.hdr.op = static_cast<uint8_t>(op);
    m.hdr.seqno = 77;
    m.unit = 3;
    m.af = af;
    m.ifd_name = reinterpret_cast<uint8_t *>(name);
    // The length includes the terminator: seven letters and the zero byte make 8, the same length
    // the reply is checked for.
    m.ifd_name_len = sizeof(name);
    return m;
  }

  char name[8] = "tstfam0";
  ifd_t *dev = nullptr;
  ifl_t *unit = nullptr;
};

// Operation 8 reaches the layer as IFOP_ADD, and the reply then goes out as IFOP_GET with the
// request's sequence number. The requester thus sees the family as it stands after the add.
TEST_F(ifmsg_family, AddAndGetIsAppliedAsAnAddAndAnsweredLikeAGet) {
  struct iff_msg m = request(8);
  m.mtu = 1400;
  // Bits 0 and 32 are set, so each 32-bit half of the request's flags must come out as 1; a lost
  // upper half would show as 0.
  m.flags = 0x100000001ull;
  // 0x1234 & 0xff is 0x34, the value expected in the control block. The length alone opens no info
  // window, as the request carries no infos.
  m.info_len = 0x1234;  // its low byte marks the replication record valid
  struct rtcb cb = ifmsg::requester();
  packets out;
  ASSERT_EQ(rts_iffmproc(&m, &out.list, &cb), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.op, IFOP_ADD);
  EXPECT_EQ(seen.rtcb_type, 7);
  EXPECT_EQ(seen.rtcb_op, IFOP_ADD);
  EXPECT_EQ(seen.addi_valid, 0x34);
  EXPECT_EQ(seen.req.ifr_mtu, 1400u);
  EXPECT_EQ(seen.req.ifr_flags[0], 1u);
  EXPECT_EQ(seen.req.ifr_flags[1], 1u);
  EXPECT_EQ(seen.req.ifr_info, nullptr) << "no infos: no info window";
  EXPECT_FALSE(seen.had_filter);
  ASSERT_EQ(out.size(), 1u);
  auto *r = out.at<struct iff_msg>(0);
  EXPECT_EQ(r->hdr.op, IFOP_GET);
  EXPECT_EQ(r->hdr.seqno, 77u);
  EXPECT_EQ(r->hdr.version, RTS_IFF_VERSION);
  EXPECT_EQ(r->hdr.reserved9, RTS_IFF_FIXLEN);
  EXPECT_EQ(r->af, 2);
  EXPECT_EQ(r->unit, 3u);
  EXPECT_EQ(r->ifd_index, dev->ifd_index);
  EXPECT_EQ(r->ifl.idx, unit->ifl_index);
  ASSERT_EQ(r->ifd_name_len, 8u);
  EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstfam0");
  EXPECT_EQ(r->mtu, 1400u) << "the family's MTU, not the device's 1500";
  // The caller's control block is borrowed for the request: its type, operation and valid mark
  // were set while the layer ran and are zero again afterwards.
  EXPECT_EQ(cb.rtcb_type, 0);
  EXPECT_EQ(cb.rtcb_op, 0);
  EXPECT_EQ(cb.rtcb_addi_valid, 0);
  EXPECT_EQ(current_rtcb, nullptr) << "the previous control block is current again";
}

TEST_F(ifmsg_family, RequestsThatNeverReachTheLayerOrGetNoReply) {
  struct sockaddr empty{};
  struct sockaddr_idl el{};
  el.addr = &empty;
  struct {
    const char *what;
    int op;
    bool empty_addr;
    int want;
    int want_calls;
  } cases[] = {
      {"address of length 0", 1, true, EMSGSIZE, 0},
      {"get of a family that is not there", 4, false, ENOENT, 0},
      {"delete of a family that is not there", 3, false, ENOENT, 0},
      {"plain add: no reply", 1, false, 0, 1},
  };
  // The order of the rows matters. The get and the delete need family 28 to be absent, and the
  // plain add in the last row creates it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    seen = {};
    struct iff_msg m = request(c.op, 28);
    if (c.empty_addr) {
      m.addr = &el;
      m.addr_count = 1;
    }
    struct rtcb cb = ifmsg::requester();
    packets out;
    EXPECT_EQ(rts_iffmproc(&m, &out.list, &cb), c.want);
    EXPECT_EQ(seen.calls, c.want_calls);
    EXPECT_EQ(out.size(), 0u);
  }
  // The add sent no reply, so the family itself has to show that the request took effect.
  iff_t *f = iff_find(unit, 28);
  ASSERT_NE(f, nullptr);
}

TEST_F(ifmsg_family, InfoWindowAndFilterBlockOfARequest) {
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  // An info of another type comes first, so code that simply took the first entry would miss the
  // data.
  struct rts_msg_info other{}, gen{};
  other.type = 245;
  gen.type = 0x70000ff;
  gen.u.iftlv_generic.data = data;
  gen.u.iftlv_generic.data_len = sizeof data;
  struct rts_msg_info *infos[] = {&other, &gen};
  uint8_t blob[3] = {9, 8, 7};
  for (bool carried : {false, true}) {
    SCOPED_TRACE(carried ? "filter carried" : "filter fields set but not carried");
    seen = {};
    // Both passes are adds, but of different families, so the second does not meet the family that
    // the first one created.
    struct iff_msg m = request(carried ? 1 : 1, carried ? 28 : 2);
    m.hdr.info = infos;
    m.hdr.info_count = 2;
    m.info_len = 6;
    m.info_tag = 1;
    m.filter.flt1 = 0x2;
    m.filter.flt3 = 11;
    m.filter.flt31 = 25;
    m.filter.flt29 = blob;
    m.filter.flt29_len = sizeof blob;
    // This mark alone decides whether a filter reaches the layer. In the first pass the fields are
    // filled in all the same, and the request must arrive without a filter.
    m.has_filter = carried ? RTS_IFF_FILTER_PRESENT : 0;
    struct rtcb cb = ifmsg::requester();
    packets out;
    ASSERT_EQ(rts_iffmproc(&m, &out.list, &cb), 0);
    ASSERT_TRUE(seen.had_info);
    // Compared by address: the window refers to the sender's bytes without copying them, so they
    // must stay valid until the request returns. The same holds for the filter's byte string
    // below.
    EXPECT_EQ(seen.info.idb_data, data) << "the first generic info, not the first info";
    EXPECT_EQ(seen.info.idb_len, 6);
    EXPECT_EQ(seen.info.idb_kind, 1);
    // Counts all infos of the message, including the one that did not become the window.
    EXPECT_EQ(seen.req.ifr_ninfos, 2);
    EXPECT_EQ(seen.had_filter, carried);
    if (carried) {
      EXPECT_EQ(seen.filter.iffl_mask, 0x2u);
      // flt1 becomes the mask, and the numbered fields land in the 16-bit array: flt3 in the first
      // slot and flt31 in slot 24. The different values, 11 and 25, would reveal a mix-up.
      EXPECT_EQ(seen.filter.iffl_u16[0], 11);
      EXPECT_EQ(seen.filter.iffl_u16[24], 25);
      EXPECT_EQ(seen.filter.iffl_blob, blob);
      EXPECT_EQ(seen.filter.iffl_bloblen, 3u);
    }
  }
}

// In these rows a peer's proxy gets the full mask, with or without filters. Other callers get it
// only for a family with filters, in the full form, on the master. In the remaining filter rows
// the family's own mask, 0x2, goes out, and without filters the block is marked absent.
TEST_F(ifmsg_family, FilterBlockAndPresenceMaskOfBuiltMessages) {
  iff_t *f = tst::add_family(unit, 2);
  ASSERT_NE(f, nullptr);
  static uint8_t blob[5] = {1, 2, 3, 4, 5};
  struct {
    const char *what;
    bool filters, backup, peer, full;
    uint8_t want_present;
    uint32_t want_mask;
  } cases[] = {
      {"no filters, ordinary caller", false, false, false, true, 0, 0},
      {"no filters, a peer's proxy", false, false, true, true, 64, RTS_IFF_FULL_MASK},
      {"input filter, master, full", true, false, false, true, 64, RTS_IFF_FULL_MASK},
      {"input filter, master, plain", true, false, false, false, 64, 0x2},
      {"input filter, backup, full", true, true, false, true, 64, 0x2},
      {"input filter, backup, full, peer", true, true, true, true, 64, RTS_IFF_FULL_MASK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    nb.peer = c.peer;
    // Starts each row from an empty block, so that a row without filters does not inherit those of
    // the row before.
    f->iff_filter = {};
    if (c.filters) {
      f->iff_filter.iffl_mask = 0x2;
      f->iff_filter.iffl_u16[0] = 17;
      f->iff_filter.iffl_blob = blob;
      f->iff_filter.iffl_bloblen = sizeof blob;
    }
    // Lives until the end of the row, so the chosen role covers the message built below.
    tst::backup_scope b(c.backup);
    packets out;
    ASSERT_EQ(rts_iffmput(IFOP_GET, 0, f, c.full ? 1 : 0, 0, &out.list), 0);
    auto *r = out.at<struct iff_msg>(0);
    EXPECT_EQ(r->has_filter, c.want_present);
    EXPECT_EQ(r->filter.flt1, c.want_mask);
    if (c.filters) {
      EXPECT_EQ(r->filter.flt3, 17);
      ASSERT_EQ(r->filter.flt29_len, 5u);
      EXPECT_NE(r->filter.flt29, blob) << "the byte string lives in the message";
      EXPECT_EQ(memcmp(r->filter.flt29, blob, 5), 0);
    }
  }
  // The family outlives the test body, so the filter written straight into it is taken out again
  // before TearDown.
  f->iff_filter = {};
}

// The full form asks the device, PPP and multilink in that order and fills the index objects. The
// plain form takes multilink's info alone and sends the objects zeroed. Both rows use the same
// family and answers, so the flag makes the only difference.
TEST_F(ifmsg_family, FamilyInfoProducersAppendInTurnAndObjectsFillTheFullForm) {
  iff_t *f = tst::add_family(unit, 2, IFFF_RPF);
  ASSERT_NE(f, nullptr);
  dev->ifd_ops.iffinfo = dev_iffinfo;
  // Shows up as the index of object 10 in the full form.
  unit->ifl_alias_index = 901;
  nb.uppp = nb.ml = true;
  nb.rpf_index = 55;
  nb.rpf_word = 66;
  struct {
    const char *what;
    uint32_t flags;
    const char *data;
    uint8_t kind;
    bool objects;
  } cases[] = {
      {"full: device, PPP, multilink", 1, "dev42pppml", 9, true},
      {"plain: multilink alone", 0, "ml", 9, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    packets out;
    ASSERT_EQ(rts_iffmput(IFOP_GET, 0, f, c.flags, 0, &out.list), 0);
    auto *r = out.at<struct iff_msg>(0);
    EXPECT_EQ(r->info_len, strlen(c.data));
    EXPECT_EQ(r->info_tag, c.kind);
    ASSERT_EQ(r->hdr.info_count, 2u) << "the object array, then the generic info";
    EXPECT_EQ(r->hdr.info[0]->type, 104u);
    struct rts_msg_info *gen = r->hdr.info[1];
    EXPECT_EQ(gen->type, 0x70000ffu);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gen->u.iftlv_generic.data), gen->u.iftlv_generic.data_len),
              c.data);
    const auto &seq = r->hdr.info[0]->u.iftlv_type_id_idx_seq;
    // The array has the same length in both forms; entries nobody filled stay 0/0/0.
    ASSERT_EQ(seq.triples_count, 22u);
    // Renders an entry as type/id/index, so one comparison covers all three: 5/3/55 is object 3
    // with the RPF index.
    auto obj = [&](int i) { return std::to_string(seq.triples[i].type) + "/" + std::to_string(seq.triples[i].id) +
                                   "/" + std::to_string(seq.triples[i].idx); };
    EXPECT_EQ(obj(3), c.objects ? "5/3/55" : "0/0/0");
    EXPECT_EQ(obj(4), c.objects ? "5/4/66" : "0/0/0");
    EXPECT_EQ(obj(10), c.objects ? "5/10/901" : "0/0/0");
    EXPECT_EQ(obj(15), c.objects ? "5/15/4" : "0/0/0") << "the device's own object, for the message's op";
    EXPECT_EQ(obj(0), "0/0/0");
  }
  // The estimate: 184 + 4 x (name words 2 + info words (5 + 24 + 3 + 2 + 12 + 3) / 4).
  EXPECT_EQ(rts_ifftlvlen(IFOP_GET, f, 1, 0), 184 + 4 * (2 + 12));
  unit->ifl_alias_index = 0;
}

TEST_F(ifmsg_family, TheDeleteFormComesFromTheSnapshot) {
  ifmsg::holder hold(1ull << 2);
  iff_t *f = tst::add_family(unit, 28, 0x30005, 0);
  ASSERT_NE(f, nullptr);
  f->iff_mtu = 1492;  // the family's own MTU, below the device's
  // The generation and the snapshot pointer are fetched now because f must not be used after the
  // delete.
  uint32_t gen = f->iff_gennum;
  struct rts_ifstate *ifs = f->iff_ifstate;
  ASSERT_NE(ifs, nullptr);
  // Captures the snapshot and not the family, so the same line can be asked for before and after
  // the delete.
  auto log_line = [ifs] {
    char line[160] = {};
    rts_ifstate_methods_of(RTS_IFSTATE_IFF)->log(ifs, "t", line, sizeof line);
    return std::string(line);
  };
  // The spaces on both sides make the number match as a whole; 14920 would not pass.
  EXPECT_NE(log_line().find(" mtu 1492 "), std::string::npos) << log_line();
  tst::family_request del("tstfam0", 3, 28);
  ASSERT_EQ(del.run(IFOP_DELETE), 0);
  packets out;
  // Built from the snapshot alone, after the family has gone. The sequence number is 0 because the
  // message answers no request.
  ASSERT_EQ(rts_iffdelmput(ifs, &out.list), 0);
  auto *r = out.at<struct iff_msg>(0);
  EXPECT_EQ(r->hdr.op, IFOP_DELETE);
  EXPECT_EQ(r->hdr.seqno, 0u);
  EXPECT_EQ(r->hdr.msglen, 184u);
  EXPECT_EQ(r->hdr.reserved9, 184u);
  EXPECT_EQ(r->ifl.idx, unit->ifl_index);
  EXPECT_EQ(r->ifd_index, dev->ifd_index);
  EXPECT_EQ(r->unit, 3u);
  EXPECT_EQ(r->generation, gen);
  EXPECT_EQ(r->mtu, 1492u) << "the family's MTU, not the device's";
  EXPECT_NE(log_line().find(" mtu 1492 "), std::string::npos) << "from the snapshot: " << log_line();
  // The family was added with 0x30005; 0x30005 & 0xffff leaves 0x5.
  EXPECT_EQ(r->flags, 0x5u) << "only the low 16 bits of the flags";
  EXPECT_EQ(r->af, 28);
  EXPECT_STREQ(reinterpret_cast<char *>(r->ifd_name), "tstfam0");
  EXPECT_EQ(r->hdr.info_count, 0u);
  // The length computed in advance has to agree with the msglen of the message built above.
  EXPECT_EQ(rts_iffdelmlen(ifs), 184);
}

}  // namespace
