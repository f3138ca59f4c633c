// Device messages: requests handed to the interface layer and answered,
// the infos a built message carries by its flags, names, addresses and
// media, the delete form from a gone device's snapshot, and the estimates.
#include <cstring>
#include <string>
#include <vector>

#include "ifmsg_fixture.h"
#include "kernel_names.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_tree.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_ifdmsg.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace ifmsgt {
namespace {

// A decoded device request as the codec leaves it.
struct dev_msg {
  // The message points into this same object, at media and at the characters of name. A copy or a
  // move would leave those pointers aimed at the old object, so a dev_msg is built in place and
  // passed by reference.
  struct ifdev_msg msg = {};
  struct ifmedia media = {};
  std::string name;
  std::vector<struct rts_msg_info *> infos;
  dev_msg(const std::string &n, int op, uint32_t seq = 0x51) : name(n) {
    msg.hdr.version = 103;
    msg.hdr.type = 5;
    msg.hdr.op = static_cast<uint8_t>(op);
    msg.hdr.seqno = seq;
    // Written through the layer's own view of the media, which shares the storage of the message
    // record.
    reinterpret_cast<ifmedia_t *>(&media)->ifm_fpc_slot = IFM_FPC_NONE;
    msg.media = &media;
    msg.media_count = 1;
    msg.name = reinterpret_cast<uint8_t *>(name.data());
    // Counts the NUL that std::string keeps behind its characters: "tstrq0" gives 7.
    msg.name_len = static_cast<uint32_t>(name.size() + 1);
  }
  // The info fields are set here and not in the constructor, because tests fill the vector later
  // and filling it may move its storage.
  void *body() {
    msg.hdr.info = infos.empty() ? nullptr : infos.data();
    msg.hdr.info_count = static_cast<uint32_t>(infos.size());
    return &msg;
  }
};

// A device kind's info operation: 6 bytes of kind 7, and an applied-filter
// list that it keeps for the device; -ENOMEM-style failures on demand.
apply_list two_filters{{{1, 0x101}, {2, 0x202}}};
struct devinfo_plan {
  // Only the answer to the length question. The fill copies six bytes whatever this says, so a
  // plan with a nonzero length needs at least 6.
  int len = 6;
  int fill_result = 0;
  int append_result = 0;
  int append_calls = 0;
};
devinfo_plan dplan;
// Tells three calls apart: no buffer asks for the length, a buffer of kind IFINFO_APPEND is the
// appending step, and other buffers are filled and marked as kind 7. The filter list is hung on
// the device in all three, so it is there as soon as the length has been asked.
int planned_devinfo(ifd_t *ifd, void *p) {
  auto *b = static_cast<struct ifd_devinfo_buf *>(p);
  ifd->ifd_apply_info = &two_filters;
  if (b == nullptr) return dplan.len;
  if (b->idb_kind == IFINFO_APPEND) {
    dplan.append_calls++;
    return dplan.append_result;
  }
  memcpy(b->idb_data, "devinf", 6);
  b->idb_kind = 7;
  return dplan.fill_result;
}

// What the device kind's change slot saw.
struct seen_change {
  int calls = 0;
  bool info = false;
  // A copy of the buffer's descriptor; its data pointer still refers to the sender's bytes, which
  // lets a test check that nothing was duplicated on the way.
  struct ifd_devinfo_buf buf = {};
  uint8_t type = 0, op = 0, addi_valid = 0;
};
seen_change seen;
// Notes what came down and answers a change with 0 without passing it on, so a change leaves the
// tst device alone. Other ops go to the tst slot, which is where the delete row's "ifdconfig 3" is
// counted.
int recording_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  seen.calls++;
  seen.info = req->idr_info != nullptr;
  if (seen.info) seen.buf = *req->idr_info;
  if (struct rtcb *rp = rts_current_rtcb()) {
    seen.type = rp->rtcb_type;
    seen.op = rp->rtcb_op;
    seen.addi_valid = rp->rtcb_addi_valid;
  }
  return op == IFOP_CHANGE ? 0 : tst::tst_ops.ifdconfig(ifd, op, req);
}

// Keeps the terminating NUL as part of the string, since name_len counts it. Expected values must
// therefore contain it too, as in std::string("tstrq0", 7).
std::string name_of(const struct ifdev_msg *m) {
  return m->name != nullptr ? std::string(reinterpret_cast<const char *>(m->name), m->name_len) : "";
}

// Adds to the shared fixture a clean plan, a clean record of the change slot, and the restoring of
// the one global slot that tests replace.
class rtsock_ifmsg_dev : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    dplan = devinfo_plan{};
    seen = seen_change{};
  }
  void TearDown() override {
    // The slot belongs to the table shared by the tst devices, so a replacement left in it would
    // leak into later tests. It goes back before the base class cleans up.
    tst::tst_ops.devinfo = saved_devinfo_;
    Base::TearDown();
  }
  int proc(dev_msg &m, struct mbuf **answers) { return rts_ifdmproc(m.body(), answers, &cb_); }
  // Initialised when the fixture is constructed, before a test body can replace the slot.
  decltype(tst::tst_ops.devinfo) saved_devinfo_ = tst::tst_ops.devinfo;
};

// Combined ops reach the layer as their first half and are answered as a get, so 8 becomes add 1
// with reply 4, and 9 becomes change 2 with reply 4. After each row the control block must be
// empty again, failures included, since the same one serves the next request.
TEST_F(rtsock_ifmsg_dev, RequestsReachTheLayerAsTheirOpAndGetsAreAnswered) {
  const struct {
    const char *what;
    int op;
    bool exists;
    const char *slot;  // the device kind's call
    int error;
    int reply_op;  // 0: no reply
    // Get-next looks for the name after the one asked. "tstrp9" sorts before "tstrq0" and finds
    // it; asking for "tstrq0" itself finds nothing behind it and gives ENOENT.
    const char *asked = "tstrq0";
  } rows[] = {
      {"add", 1, false, "add 1", 0, 0},
      {"add-and-get", 8, false, "add 1", 0, 4},
      {"add of a present name", 1, true, nullptr, EEXIST, 0},
      {"change", 2, true, nullptr, 0, 0},
      {"change-and-get", 9, true, nullptr, 0, 4},
      {"get", 4, true, nullptr, 0, 4},
      {"get-next", 5, true, nullptr, 0, 5, "tstrp9"},
      {"get-next past the last", 5, true, nullptr, ENOENT, 0},
      {"get of no device", 4, false, nullptr, ENOENT, 0},
      {"delete", 3, true, "ifdconfig 3", 0, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::calls().clear();
    seen = seen_change{};
    ifd_t *d = r.exists ? device("tstrq0") : nullptr;
    if (d != nullptr) d->ifd_ops.ifdconfig = recording_ifdconfig;
    dev_msg m(r.asked, r.op);
    struct mbuf *answers = nullptr;
    EXPECT_EQ(proc(m, &answers), r.error);
    if (r.slot != nullptr) EXPECT_EQ(tst::count(r.slot), 1);
    if (r.op == 2 || r.op == 9) {
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.type, 5);
      EXPECT_EQ(seen.op, 2) << "change-and-get is applied as a change";
    }
    if (r.reply_op != 0) {
      ASSERT_NE(answers, nullptr);
      EXPECT_EQ(answers->m_nextpkt, nullptr);
      read_back rb(answers);
      EXPECT_EQ(rb.hdr().op, r.reply_op);
      EXPECT_EQ(rb.hdr().seqno, 0x51u);
      EXPECT_EQ(rb.hdr().type, 5);
      EXPECT_EQ(rb.hdr().version, 103);
      EXPECT_EQ(rb.hdr().reserved9, 140);
      EXPECT_EQ(name_of(rb.ifd()), std::string("tstrq0", 7));
    }
    EXPECT_EQ(count_and_free(answers), r.reply_op != 0 ? 1 : 0);
    EXPECT_EQ(cb_.rtcb_type, 0);
    EXPECT_EQ(cb_.rtcb_op, 0);
    EXPECT_EQ(cb_.rtcb_addi, nullptr);
    EXPECT_EQ(rts_current_rtcb(), nullptr);
    if (ifd_t *left = ifd_find("tstrq0", 6)) {
      // The recording slot answers for this device only, and it is taken out so that the removal
      // runs with the plain tst operation.
      left->ifd_ops.ifdconfig = tst::tst_ops.ifdconfig;
      tst::remove_device(left);
    }
    // The device is gone by now, deleted by the row or removed above, so its pointer must not stay
    // in the fixture's list.
    devs_.clear();
  }
}

TEST_F(rtsock_ifmsg_dev, AddAndGetIsAnsweredWithTheFullDevice) {
  // Replaced in the shared table because the device does not exist yet; the request itself creates
  // it and the reply is built at once.
  tst::tst_ops.devinfo = planned_devinfo;
  // STP data is offered as well, to show that the device's own info wins: one generic info is
  // expected, with tag 7.
  plat().stp = {1, 2, 3, 4};
  dev_msg m("tstfull0", 8, 0x99);
  struct mbuf *answers = nullptr;
  ASSERT_EQ(proc(m, &answers), 0);
  ASSERT_NE(answers, nullptr);
  {
    read_back rb(answers);
    EXPECT_EQ(rb.hdr().op, 4);
    EXPECT_EQ(rb.hdr().seqno, 0x99u);
    EXPECT_EQ(rb.ifd()->info_tag, 7);
    auto generic = rb.infos(RTS_INFO_GENERIC);
    ASSERT_EQ(generic.size(), 1u) << "the device's own info and no STP info";
    ASSERT_GE(generic[0]->u.iftlv_generic.data_len, 6u);
    EXPECT_EQ(memcmp(generic[0]->u.iftlv_generic.data, "devinf", 6), 0);
    auto filters = rb.infos(RTS_INFO_DFW_APPLY);
    ASSERT_EQ(filters.size(), 1u);
    ASSERT_EQ(filters[0]->u.dfw_apply_info.binds_count, 2u);
    EXPECT_EQ(filters[0]->u.dfw_apply_info.binds[0].index, 0x101u);
    EXPECT_EQ(filters[0]->u.dfw_apply_info.binds[1].flags, 2);
    EXPECT_EQ(filters[0]->u.dfw_apply_info.binds[1].index, 0x202u);
  }
  EXPECT_EQ(dplan.append_calls, 1);
  EXPECT_EQ(count_and_free(answers), 1);
  ifd_t *d = ifd_find("tstfull0", 8);
  ASSERT_NE(d, nullptr);
  // Created by the request and not by the fixture, so it has to be listed by hand to be cleaned
  // up.
  devs_.push_back(d);
}

// Which infos each build carries: bit 0 picks the device's own info and
// filters, else the STP info and the media layer's.
TEST_F(rtsock_ifmsg_dev, FlagsChooseTheInfosOfABuild) {
  // Bit 0 is set in 0x7f8f and clear in 0x618e. The tag tells the source of the generic info: 7
  // for the device's own, 9 for STP, 0 when there is none. STP also steps in under bit 0 when the
  // device has no info operation or reports length 0, but not when filling fails, which ends the
  // build.
  const struct {
    const char *what;
    uint32_t flags;
    bool devinfo_op;
    int devinfo_len;
    bool stp;
    int error;
    int generic;  // generic infos
    uint8_t tag;  // field 15
    bool filters, sul;
  } rows[] = {
      {"reply: device info and filters", 0x7f8f, true, 6, true, 0, 1, 7, true, false},
      {"report: STP and media layer", 0x618e, true, 6, true, 0, 1, 9, false, true},
      {"report without STP info", 0x618e, true, 6, false, 0, 0, 0, false, true},
      {"device info of length 0 still gets STP", 0x7f8f, true, 0, true, 0, 1, 9, true, false},
      {"no device info operation gets STP", 0x7f8f, false, 0, true, 0, 1, 9, false, false},
      {"device info fails for memory", 0x7f8f, true, 6, true, ENOMEM, 0, 0, false, false},
      {"media layer fails", 0x618e, true, 6, true, EIO, 0, 0, false, true},
  };
  ifd_t *d = device("tstflags0", 0);
  ASSERT_NE(d, nullptr);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    dplan = devinfo_plan{};
    dplan.len = r.devinfo_len;
    // The failure is planned for the fill and not for the length question, so it strikes when the
    // build is already under way.
    if (r.error == ENOMEM) dplan.fill_result = ENOMEM;
    plat() = platform{};
    plat().sul = true;
    if (r.error == EIO) plat().sul_result = EIO;
    if (r.stp) plat().stp = {0xa, 0xb, 0xc, 0xd, 0xe};
    d->ifd_ops.devinfo = r.devinfo_op ? planned_devinfo : nullptr;
    d->ifd_apply_info = r.devinfo_op ? &two_filters : nullptr;
    struct mbuf *pre = nullptr, *list = nullptr;
    // A first message to append behind. It uses the report flags, which do not ask the device for
    // info, so the ENOMEM plan does not affect it. With EIO it fails like the second build, and
    // the list starts out empty.
    ASSERT_EQ(rts_ifdmput(4, 0, d, 0x618e, &pre), r.error == EIO ? EIO : 0);
    list = pre;
    // Reset so that only the build under test is counted, not the one that prepared the list.
    plat().sul_calls = 0;
    EXPECT_EQ(rts_ifdmput(4, 3, d, r.flags, &list), r.error);
    EXPECT_EQ(plat().sul_calls > 0, r.sul);
    if (r.error != 0) {
      EXPECT_EQ(list, pre) << "a failed build leaves the list as it was";
      EXPECT_EQ(count_and_free(list), pre != nullptr ? 1 : 0);
      continue;
    }
    ASSERT_NE(list, nullptr);
    struct mbuf *mine = list->m_nextpkt;
    ASSERT_NE(mine, nullptr) << "appended behind the message already there";
    read_back rb(mine);
    EXPECT_EQ(rb.infos(RTS_INFO_GENERIC).size(), static_cast<size_t>(r.generic));
    EXPECT_EQ(rb.ifd()->info_tag, r.tag);
    EXPECT_EQ(rb.infos(RTS_INFO_DFW_APPLY).size(), r.filters ? 1u : 0u);
    if (r.tag == 9) {
      auto g = rb.infos(RTS_INFO_GENERIC);
      ASSERT_EQ(g.size(), 1u);
      EXPECT_EQ(memcmp(g[0]->u.iftlv_generic.data, "\x0a\x0b\x0c\x0d\x0e", 5), 0);
    }
    EXPECT_EQ(count_and_free(list), 2);
  }
  d->ifd_ops.devinfo = tst::tst_ops.devinfo;
  d->ifd_apply_info = nullptr;
}

// A change goes through in each of these rows; only the info is withheld. The kind must be neither
// 0 nor 255, and the data pointer must not be null.
TEST_F(rtsock_ifmsg_dev, GenericInfoIsHandedDownOnlyWithDataAndAKind) {
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char *what;
    uint8_t kind;
    bool data;
    bool handed;
  } rows[] = {
      {"kind 1 with data", 1, true, true},
      {"kind 0", 0, true, false},
      {"kind 255", 255, true, false},
      {"NULL data", 1, false, false},
  };
  ifd_t *d = device("tstinfo0");
  ASSERT_NE(d, nullptr);
  d->ifd_ops.ifdconfig = recording_ifdconfig;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    seen = seen_change{};
    // Placed ahead of the generic info, so the search has to go by type and not take the first
    // entry.
    struct rts_msg_info other = {}, generic = {};
    other.type = 104;
    generic.type = RTS_INFO_GENERIC;
    generic.u.iftlv_generic.data = r.data ? data : nullptr;
    // 0x10008 & 0xffff is 8, which is also the real size of the data array.
    generic.u.iftlv_generic.data_len = 0x10008;  // the window takes the low 16 bits
    dev_msg m("tstinfo0", 2);
    m.msg.info_tag = r.kind;
    m.infos = {&other, &generic};
    struct mbuf *answers = nullptr;
    ASSERT_EQ(proc(m, &answers), 0);
    EXPECT_EQ(answers, nullptr);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.info, r.handed);
    EXPECT_EQ(seen.addi_valid, 2) << "the info count";
    if (r.handed) {
      // The same address as in the request: the device kind reads the message's bytes directly, so
      // they must last through the call.
      EXPECT_EQ(seen.buf.idb_data, data);
      EXPECT_EQ(seen.buf.idb_len, 8);
      EXPECT_EQ(seen.buf.idb_kind, r.kind);
    }
  }
  d->ifd_ops.ifdconfig = tst::tst_ops.ifdconfig;
}

// The first part works on name lengths around the 60-byte limit of the field. The second sets the
// device's fields by hand and follows them into the message, then takes the media one step further
// through the wire encoding.
TEST_F(rtsock_ifmsg_dev, FieldsNamesAddressesAndMediaTravel) {
  const struct {
    size_t len;
    uint32_t name_len;  // field 16's length, NUL included
    int estimate;       // rts_ifdmlen with the reply flags
  } rows[] = {
      {4, 5, 140 + 4 * (2 + 27)},
      {59, 60, 140 + 4 * (15 + 27)},
      {60, 60, 140 + 4 * (16 + 27)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.len);
    std::string name = "tst" + std::string(r.len - 3, 'n');
    ifd_t *d = device(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(rts_ifdmlen(d, RTS_IFD_REPLY_FLAGS), r.estimate);
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_ifdmput(4, 1, d, RTS_IFD_REPLY_FLAGS, &list), 0);
    read_back rb(list);
    EXPECT_EQ(rb.ifd()->name_len, r.name_len);
    // A 60-character name loses its last character, because the field ends with a NUL inside its
    // 60 bytes.
    std::string want = name.substr(0, r.name_len - 1) + std::string(1, '\0');
    EXPECT_EQ(name_of(rb.ifd()), want);
    EXPECT_LE(rb.len, static_cast<uint32_t>(r.estimate) + 64u) << "the estimate bounds the record and its parts";
    m_freem_list(list, rtsm_mbuf_free);
  }

  ifd_t *d = device("tstfields0");
  ASSERT_NE(d, nullptr);
  ifd_t *ctlr = device("tstctlr0");
  ASSERT_NE(ctlr, nullptr);
  struct sockaddr_dl_like {
    uint8_t len, family, data[10];
  } a1 = {12, 18, {1, 2, 3, 4, 5, 6}}, a3 = {6, 2, {9, 9, 9, 9}}, empty = {0, 18, {}};
  d->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(&a1);
  // The middle address has length 0, to show that a skipped entry leaves its own field empty and
  // does not pull the third address forward.
  d->ifd_addrs[1] = reinterpret_cast<struct sockaddr *>(&empty);
  d->ifd_addrs[2] = reinterpret_cast<struct sockaddr *>(&a3);
  d->ifd_controller = ctlr;
  // The same device as the controller; the message reports both by index, in controller and in
  // parent.
  d->ifd_bundle = ctlr;
  d->ifd_level = 1;
  d->ifd_flags = 0x1234;
  d->ifd_status = 0x55;
  d->ifd_gennum = 0x777;
  d->ifd_flaps = 9;
  d->ifd_snmp_index = 4242;
  d->ifd_kflags |= IFDK_PRIVATE;
  d->ifd_change_time = {11, 12};
  d->ifd_flap_time = {21, 22};
  d->ifd_media.ifm_words[0] = 0xabcdef01;
  d->ifd_media.ifm_class = 3;
  d->ifd_media.ifm_fpc_slot = 7;
  d->ifd_media.ifm_pic = 2;
  // Larger than a byte on purpose; a field cut to 8 bits would come back as 0x4f.
  d->ifd_media.ifm_porttype = 0x14f;
  d->ifd_media.ifd_link = 9;
  d->ifd_media.ifm_unidir = 3;
  struct mbuf *list = nullptr;
  ASSERT_EQ(rts_ifdmput(2, 7, d, 0x618e, &list), 0);
  read_back rb(list);
  const struct ifdev_msg *m = rb.ifd();
  EXPECT_EQ(rb.hdr().flags, 1) << "the private bit";
  EXPECT_EQ(m->index, d->ifd_index);
  EXPECT_EQ(m->flags, 0x1234);
  EXPECT_EQ(m->state, 0x55u);
  EXPECT_EQ(m->generation, 0x777u);
  EXPECT_EQ(m->level, 1);
  EXPECT_EQ(m->controller, ctlr->ifd_index);
  EXPECT_EQ(m->parent, ctlr->ifd_index);
  EXPECT_EQ(m->flaps, 9);
  EXPECT_EQ(m->snmp_index, 4242u);
  EXPECT_EQ(m->change_time.sec, 11u);
  EXPECT_EQ(m->flap_time.usec, 22u);
  EXPECT_EQ(m->change_flags, 0u);
  EXPECT_EQ(m->ifd_f22, 0u);
  ASSERT_EQ(m->addr_count, 1u);
  EXPECT_EQ(m->addr2_count, 0u) << "an address of length 0 is left out";
  ASSERT_EQ(m->addr3_count, 1u);
  ASSERT_NE(m->addr3[0].addr, nullptr);
  // Six bytes are the whole address by its own length byte, so the length and family bytes are
  // compared along with the data.
  EXPECT_EQ(memcmp(m->addr3[0].addr, &a3, 6), 0);
  ASSERT_EQ(m->media_count, 1u);
  ifmedia_t media;
  memcpy(&media, m->media, sizeof media);
  EXPECT_EQ(media.ifm_words[0], 0xabcdef01u);
  EXPECT_EQ(media.ifm_class, 3);
  EXPECT_EQ(media.ifm_fpc_slot, 7);
  // A daemon reads the media through the record's own fields, on the wire.
  uint8_t wire[256];
  // The length is checked against the buffer before decoding, and the decoder must consume exactly
  // as many bytes as the encoder produced.
  const uint32_t wlen = idr_encode_ifmedia_0(m->media, wire, sizeof wire);
  ASSERT_LE(wlen, sizeof wire);
  struct ifmedia seen = {};
  ASSERT_EQ(idr_decode_ifmedia_0(&seen, wire, wlen, nullptr, nullptr), static_cast<int32_t>(wlen));
  EXPECT_EQ(seen.slot, 7);
  EXPECT_EQ(seen.pic, 2);
  EXPECT_EQ(seen.port_type, 0x14f) << "both bytes of the port type travel";
  EXPECT_EQ(seen.link_type, 9);
  EXPECT_EQ(seen.med_f18, 3) << "the unidirectional mode";
  EXPECT_EQ(seen.mtu, 0u);
  // 280 bytes: 3 words for "tstfields0" with its NUL, the 27 seen above, 3 for the 12-byte
  // address, 0 for the empty one, and 2 for the 6-byte one rounded up.
  EXPECT_EQ(rts_ifdmlen(d, 0x618e), 140 + 4 * (3 + 27 + 3 + 0 + 2));
  m_freem_list(list, rtsm_mbuf_free);
  // These point at locals of this test, and the device outlives them until the teardown, so they
  // are unhooked first. The links to the controller go as well, since both devices are about to be
  // removed.
  d->ifd_addrs[0] = d->ifd_addrs[1] = d->ifd_addrs[2] = nullptr;
  d->ifd_controller = d->ifd_bundle = nullptr;
}

// The longest accepted name is 60 characters, 61 bytes with the NUL. Refused names must be stopped
// before the add reaches the device kind, hence the count of 0.
TEST_F(rtsock_ifmsg_dev, NamesNoDeviceCanHoldAreRefused) {
  const struct {
    const char *what;
    size_t chars;
    bool nul;
    int error;
  } rows[] = {
      {"60 characters and the NUL", 60, true, 0},
      {"61 characters and the NUL", 61, true, EINVAL},
      {"a length that does not end at a NUL", 8, false, EINVAL},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    tst::calls().clear();
    dev_msg m("tst" + std::string(r.chars - 3, 'z'), 1);
    // The byte at the end of the shortened length is a 'z', so the name has no NUL within its
    // bounds.
    if (!r.nul) m.msg.name_len--;  // the length ends on the last character
    struct mbuf *answers = nullptr;
    EXPECT_EQ(proc(m, &answers), r.error);
    EXPECT_EQ(tst::count("add 1"), r.error == 0 ? 1 : 0);
    if (r.error == 0) {
      ifd_t *d = ifd_find(m.name.c_str(), static_cast<unsigned>(r.chars));
      ASSERT_NE(d, nullptr);
      // Compares the first IFD_NAMELEN bytes of the device's name with those of the request.
      EXPECT_EQ(memcmp(d->ifd_name, m.name.data(), IFD_NAMELEN), 0);
      devs_.push_back(d);
    }
  }
}

// The first delete fails because of the unit and must not have touched the baseline on its way.
// Once the unit is gone, the same request succeeds.
TEST_F(rtsock_ifmsg_dev, ARefusedDeleteKeepsTheStatisticsBaseline) {
  ifd_t *d = device("tstbase0");
  ASSERT_NE(d, nullptr);
  ifl_t *u = tst::add_unit(d, 1, 0);
  ASSERT_NE(u, nullptr);
  auto *base = static_cast<uint8_t *>(kern_malloc(IFD_STATS_SIZE, M_IFSTAT, M_WAITOK | M_ZERO));
  // Handed over to the device; the test keeps the pointer only to compare it and does not free it.
  d->ifd_stats_base = base;
  dev_msg m("tstbase0", 3);
  struct mbuf *answers = nullptr;
  EXPECT_EQ(proc(m, &answers), EBUSY) << "the device still has a unit";
  EXPECT_EQ(d->ifd_stats_base, base);
  tst::unit_request del("tstbase0", 1);
  ASSERT_EQ(del.run(IFOP_DELETE), 0);
  dev_msg again("tstbase0", 3);
  EXPECT_EQ(proc(again, &answers), 0);
  EXPECT_EQ(ifd_find("tstbase0", 8), nullptr);
  // The second delete removed the device, so the fixture must not try to remove it again.
  devs_.clear();
}

// The live fields are set to conspicuous values and the device is then removed. Index, SNMP index,
// generation and name must come back from the record, while flags, state and flaps read 0, which
// shows that the delete form does not carry them.
TEST_F(rtsock_ifmsg_dev, DeleteCarriesOnlyTheSnapshotsIdentity) {
  const struct {
    size_t len;
    // The name with its NUL, rounded up to words, behind the fixed 140 bytes: 5 bytes take 8 and
    // give 148, 60 take 60 and give 200, 61 take 64 and give 204.
    int estimate;
  } rows[] = {{4, 144 + 4}, {59, 144 + 56}, {60, 204}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.len);
    std::string name = "tst" + std::string(r.len - 3, 'd');
    ifd_t *d = tst::add_device(name);
    ASSERT_NE(d, nullptr);
    d->ifd_flags = 0xffff;
    d->ifd_status = 0xffffffff;
    d->ifd_snmp_index = 0x5150;
    d->ifd_flaps = 3;
    // Read before the removal, after which the device pointer must not be used.
    const uint16_t index = d->ifd_index;
    const uint32_t gen = d->ifd_gennum;
    struct rts_ifstate *ifs = rts_ifd_ifstate_record(d);
    ASSERT_NE(ifs, nullptr);
    // Without this extra count the record could be released along with the device, before the
    // delete message is built from it.
    ifs->rts_ifs_refcnt++;  // a reader that has not yet seen the delete
    tst::remove_device(d);
    EXPECT_EQ(rts_ifddelmlen(ifs), r.estimate);
    struct mbuf *list = nullptr;
    ASSERT_EQ(rts_ifddelmput(ifs, &list), 0);
    read_back rb(list);
    const struct ifdev_msg *m = rb.ifd();
    EXPECT_EQ(rb.hdr().op, 3);
    EXPECT_EQ(rb.hdr().seqno, 0u);
    EXPECT_EQ(rb.hdr().reserved9, 140);
    EXPECT_EQ(m->index, index);
    EXPECT_EQ(m->snmp_index, 0x5150u);
    EXPECT_EQ(m->generation, gen);
    EXPECT_EQ(name_of(m), name.substr(0, 59) + std::string(1, '\0'));
    EXPECT_EQ(m->flags, 0);
    EXPECT_EQ(m->state, 0u);
    EXPECT_EQ(m->flaps, 0);
    EXPECT_EQ(m->info_tag, 0);
    EXPECT_EQ(m->media_count, 0u);
    EXPECT_EQ(m->addr_count, 0u);
    EXPECT_EQ(rb.hdr().info_count, 0u);
    m_freem_list(list, rtsm_mbuf_free);
    // Gives back the count taken above; only then can the release on the next line let the record
    // go.
    ifs->rts_ifs_refcnt--;
    (void)rts_ifstate_try_release(ifs);
  }
}

}  // namespace
}  // namespace ifmsgt
