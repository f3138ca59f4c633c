// Services cards on the forwarding side: the multiservice options a
// services device keeps and the bundle messages that tell the card of
// them, the card password that only entitled readers see, and the
// services driver's devices, alarms, health, data units and control unit.
//
// The cards are the test peer: PIC-class peers on listener slots above 31
// that decode what reaches them with this file's own reader, and send
// alarm, health and data-unit messages through the kernel's receive path.

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "idl/peer_idl.h"
#include "idl/rts_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_pic.h"
#include "net/if_services.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_monitor.h"
#include "netpfe/if_pfe_multiservice.h"
#include "netrtsock/rts_secrets.h"
#include "netpfe/if_pfe_qcount.h"
#include "net/if_stats.h"
#include "netpfe/if_pfe_services.h"
#include "sys/socket.h"
#include "netpfe/if_pfe_services_chan.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/if_pfe_tlv.h"
#include "netpfe/pic_pfe.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsm.h"
#include "nettnp/tnp.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/module.h"
#include "sys/syslog.h"

namespace tnpt {
namespace {

using strings = std::vector<std::string>;

// ---- the test peer's reading of what reaches it ----

uint32_t be(const bytes &b, size_t at, int width) {
  // Big-endian: each step shifts the value up by one byte, so bytes 00 2f read with width 2 give
  // 47. The bounds-checked at() throws on a short packet instead of reading past it, and a width
  // above 4 would push the first bytes out of the result.
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | b.at(at + i);
  return v;
}
// One sub-message with its header fields already in host order. The body starts after the 8-byte
// header, so offsets into it count from the payload.
struct sub {
  uint16_t type, subtype;
  bytes body;
};
// Skips the 8-byte packet header and walks the sub-messages, each with an 8-byte header of type,
// subtype and a body length at offset 4. The length does not count the header: with a length of 12
// the next one starts 20 bytes on. A body that claims more than the packet holds is cut at the
// packet's end, and the next offset then ends the loop.
std::vector<sub> subs_in(const bytes &packet) {
  std::vector<sub> out;
  for (size_t off = 8; off + 8 <= packet.size();) {
    const uint32_t len = be(packet, off + 4, 2);
    out.push_back({static_cast<uint16_t>(be(packet, off, 2)), static_cast<uint16_t>(be(packet, off + 2, 2)),
                   bytes(packet.begin() + off + 8, packet.begin() + std::min(packet.size(), off + 8 + len))});
    off += 8 + len;
  }
  return out;
}
// A bundle message as the card reads it.
struct bundle {
  // The first two fields are decoded from the start of the body, but the body is kept whole, so
  // the offsets the cases use count from the start of the message.
  uint32_t ifd_index;
  uint8_t kind;
  bytes body;
};

// Swaps the bytes of a host word, for the address fields that the options hold in network order:
// on a little-endian host net(0x80000311) lies in memory as 80 00 03 11.
uint32_t net(uint32_t host) { return __builtin_bswap32(host); }

// A routing-socket item of one kind.
struct item {
  struct rts_msg_info info = {};
  // The record is zeroed first and gets just its kind, so a case fills in the union member of that
  // kind and everything it leaves out reads as zero.
  explicit item(uint32_t kind) { info.type = kind; }
};

// Common ground of the cases. It saves the kernel's global settings, sets up a master engine with
// eight FPC slots, and keeps lists of the devices and PIC records made, so that TearDown can undo
// them in the needed order. A case that deletes a device itself must also take it off devs_.
class Services : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    if_pfe_msg_init();
    rtst::route_clients_init();
    // Registered when no earlier case has done so, since the method table outlives a single case.
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    // The settings are copied before the lines below change them. TearDown puts them back, so a
    // case may set the role, product, slot counts or mbuf count without undoing it.
    caps_ = *qrv_cap_p;
    slots_ = qrv_router_max_fpc_slots;
    product_ = qrv_product_type;
    chassis_ = tnp_chassis_id;
    lccs_ = qrv_router_max_lcc_slots;
    nmbufs_ = nmbufs;
    // With eight slots the valid FPC numbers are 0 to 7, which makes slot 8 the first one refused
    // in the add cases.
    qrv_router_max_fpc_slots = 8;
    qrv_cap_p->replica = 0;
    qrv_cap_p->sys_master = 1;
    h_ = std::make_unique<iftest::hierarchy>();
    // A daemon's client: alarm changes are reported to daemons.
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_USER_DAEMON, ~0ull >> 14, 0, 0, 0, "svc"), 0);
    // Taken last, so that lines logged by the set-up itself do not count as a case's own.
    log_from_ = kmem::log().size();
  }
  void TearDown() override {
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      // The link to the PIC record is cut before the device goes, because the records are freed by
      // a loop of their own further down.
      d->ifd_pic = nullptr;
      // The search starts from the head each time: the unit just removed cannot serve as the
      // position to go on from.
      for (ifl_t *l = ifl_findnext(d, nullptr); l != nullptr; l = ifl_findnext(d, nullptr)) {
        (void)if_pfe_iflconfig_delete(l);
        ifl_remove(l);
      }
      // Deletes through the device's own operations, so the same loop serves services devices and
      // monitoring devices.
      EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0) << d->ifd_name;
    }
    for (struct pic *p : pics_) (void)pic_dealloc(p);
    if (client_ != nullptr) rts_ifstate_client_close(client_);
    h_.reset();
    *qrv_cap_p = caps_;
    qrv_router_max_fpc_slots = slots_;
    qrv_product_type = product_;
    tnp_chassis_id = chassis_;
    qrv_router_max_lcc_slots = lccs_;
    nmbufs = nmbufs_;
    PeerIpc::TearDown();
  }

  // A device add as the interface layer asks it; the request's status
  // word comes back in *status.
  int add(const char *name, uint16_t index, uint16_t porttype, uint8_t fpc = 1, uint16_t pic = 0,
          ifd_t **out = nullptr, struct ifdev_msg *msg = nullptr) {
    // The request and its media record live on this stack frame, so they are there for the length
    // of the add call and no longer. The status word is copied out into last_req_status_ for the
    // same reason.
    ifmedia_t media = {};
    media.ifm_fpc_slot = fpc;
    media.ifm_pic = pic;
    media.ifm_porttype = porttype;
    struct ifdconfig_req req = {};
    req.idr_media = &media;
    req.idr_index = index;
    // The SNMP index is derived from the device index, device 40 getting 540, so devices with
    // different indexes differ in both.
    req.idr_snmp_index = 500u + index;
    req.idr_msg = msg;
    ifd_t *d = nullptr;
    const int e = add_fn_(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &req, &d);
    // Just the devices that were really made are listed for TearDown; a refused add leaves nothing
    // to delete.
    if (e == 0) devs_.push_back(d);
    if (out != nullptr) *out = d;
    last_req_status_ = req.idr_status;
    return e;
  }
  ifd_t *device(const char *name, uint16_t index, uint16_t porttype = 53, uint8_t fpc = 1, uint16_t pic = 0) {
    ifd_t *d = nullptr;
    EXPECT_EQ(add(name, index, porttype, fpc, pic, &d), 0) << name;
    return d;
  }
  // The PIC record a device hangs on.
  struct pic *on_pic(ifd_t *d, uint16_t slot, uint16_t num, uint16_t type = 679) {
    // The record is allocated for the slot and number, but the fields are also set here, as the
    // type and position are read from them. The device is then linked by hand, since the add
    // itself was made without this record.
    struct pic *p = pic_alloc(slot, num, PIC_RECORD_MIN);
    EXPECT_NE(p, nullptr);
    p->pic_slot = slot;
    p->pic_num = num;
    p->pic_id = type;
    pics_.push_back(p);
    // From here on the device sits on a PIC. Cases that expect seeded addresses need this link
    // before the first option is applied.
    d->ifd_pic = p;
    return p;
  }
  ifl_t *unit(ifd_t *d, uint32_t subunit, uint32_t index) { return h_->unit(d, subunit, index); }
  // A PIC record in the PIC table, for the adds that look at its type.
  struct pic *pic_at(uint16_t slot, uint16_t num, uint16_t type) {
    // Unlike on_pic this links no device: the record has to be in place before the add, which
    // looks it up by slot and number.
    struct pic *p = pic_alloc(slot, num, PIC_RECORD_MIN);
    EXPECT_NE(p, nullptr);
    p->pic_slot = slot;
    p->pic_num = num;
    p->pic_id = type;
    pics_.push_back(p);
    return p;
  }

  // A services card on a listener slot above 31, connected to the test
  // peer: idle records take the slots below it.
  struct pfe_peer *card(uint32_t listener, bool takes_bundles = true) {
    // The cards of one case share a single socket, connected at the first call, so received()
    // returns the packets of all of them in one list.
    if (so_ == nullptr) so_ = connect_peer();
    // Idle records fill the listener slots in front, so that the card lands on the slot asked for.
    // card(35) as the first call makes records 0 to 34, then the card, and leaves next_ at 36.
    // Within one case the listener numbers must therefore rise from call to call.
    for (; next_ < listener; next_++)
      if (add_peer(10, next_, PFE_PEER_CLASS_PFE, nullptr) == nullptr) return nullptr;
    struct pfe_peer *p = add_peer({.type = 11, .index = listener, .cls = PFE_PEER_CLASS_PIC, .so = so_});
    if (p == nullptr) return nullptr;
    // The bundle and alarm cases depend on the slot number, so a card that landed elsewhere fails
    // here and not later with a puzzling result.
    EXPECT_EQ(p->peer_listener_index, static_cast<int32_t>(listener));
    next_ = listener + 1;
    // This entry of the peer's receive table tells the sender whether the card takes bundle
    // messages. With PFE_RCV_NO the sender reports success and sends nothing.
    p->peer_rcv_table[PFE_RCV_IFM_CODES + IF_PFE_MS_BUNDLE_SUBTYPE] = takes_bundles ? PFE_RCV_SLOT_OR_ALL : PFE_RCV_NO;
    return p;
  }
  // The bundle messages that reached the cards since the last look.
  std::vector<bundle> bundles() {
    // received() returns everything since the start of the case, so seen_ remembers how far the
    // last call read. A sub-message of another type, or one shorter than a bundle, is passed over
    // without an error; the callers check the count.
    std::vector<bytes> all = received();
    std::vector<bundle> out;
    for (size_t i = seen_; i < all.size(); i++)
      for (const sub &s : subs_in(all[i]))
        if (s.type == 3 && s.subtype == IF_PFE_MS_BUNDLE_SUBTYPE && s.body.size() >= IF_PFE_MS_BUNDLE_LEN)
          out.push_back({be(s.body, 0, 4), s.body[4], s.body});
    seen_ = all.size();
    return out;
  }
  // A message of the card to the kernel, through the receive path.
  int from_card(struct pfe_peer *p, uint16_t subtype, const bytes &payload) {
    // The listener index tells the handler which card is speaking, and the payload travels as a
    // sub-message of type 3, the same type the bundles use in the other direction.
    return if_pfe_msg_handler(chain_of(packet({submsg(3, subtype, payload)})), p->peer_listener_index);
  }
  bool logged(int pri, const std::string &line) const {
    // Looks for a whole line at the given priority, so a changed word, number or line ending fails
    // the case. Entries before log_from_ are skipped.
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  // A looser search than logged: any priority and any position in the line. It suits checks that a
  // text is absent, where an exact line would be too narrow.
  bool logged_text(const std::string &needle) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].second.find(needle) != std::string::npos) return true;
    return false;
  }
  void mark_log() { log_from_ = kmem::log().size(); }
  // The change flags the device's record carries for the client since the
  // last look.
  uint32_t reported(ifd_t *d) {
    // Reads the flags and then clears them for this client, so two calls in a row return the
    // changes of separate spans of time. A case that leaves out a call sees older changes mixed
    // into the next one.
    const uint32_t f = rts_ifstate_flags_get(client_, d->ifd_ifstate);
    rts_ifstate_flags_unset_interesting(client_, d->ifd_ifstate, ~0u);
    return f;
  }
  // A reference into the device's own context: what a case writes through it changes the device
  // directly, without passing the option handler.
  static struct if_pfe_multiservice_options &ms(ifd_t *d) { return if_pfe_multiservice_area_of(d)->ms; }
  static int apply(ifd_t *d, const item &it) {
    // Passes the option as a record, with no raw TLV. The kinds that come as raw bytes, such as
    // 142, are called directly by their cases.
    return if_pfe_multiservice_ifdconfig_tlv(it.info.type, d, nullptr, &it.info);
  }

  std::unique_ptr<iftest::hierarchy> h_;
  // Devices still to be deleted by TearDown, in the order they were made. They go newest first.
  std::vector<ifd_t *> devs_;
  std::vector<struct pic *> pics_;
  struct rts_ifcl *client_ = nullptr;
  struct socket *so_ = nullptr;
  // The next listener slot without a peer record; see card().
  uint32_t next_ = 0;
  // seen_ counts the packets already handed out by bundles(), log_from_ the log entries that
  // belong to an earlier step.
  size_t seen_ = 0, log_from_ = 0;
  uint32_t last_req_status_ = 0;
  // The device add the cases ask: the services driver's or the monitoring driver's.
  int (*add_fn_)(void *, int, unsigned, const char *, struct ifdconfig_req *, ifd_t **) = if_pfe_services_ifd_add;
  struct qrv_kernel_caps caps_ = {};
  int slots_ = 0, product_ = 0, lccs_ = 0, nmbufs_ = 0;
  uint8_t chassis_ = 0;
};

// ---- the multiservice options ----

using if_pfe_multiservice = Services;

// The first option applied, here a control unit, already fills in the five addresses. The whole
// options that follow carry other addresses, which must be dropped while their remaining fields
// are taken.
TEST_F(if_pfe_multiservice, TheMasterSeedsTheAddressesOnceAndWholeOptionsKeepThem) {
  ifd_t *d = device("sp-1/2/0", 40);
  on_pic(d, 1, 2);
  item ctl(IF_PFE_MS_KIND_CONTROL_IFL);
  ctl.info.u.ifl_idx.idx = 77;
  ASSERT_EQ(apply(d, ctl), 0);
  // Slot 1 and PIC 2 show in the first word as 0x311; the line-card case below has PIC 0 in slot 1
  // and gets 0x111. The other four words do not depend on the card's position.
  const uint32_t seeded[5] = {net(0x80000311), net(0x80000001), net(0x80000001), net(0x80000006), net(0x80000006)};
  // Compares the five words in one go from tnp_addr1 on, which relies on the five address fields
  // lying next to each other in this order.
  EXPECT_EQ(memcmp(&ms(d).tnp_addr1, seeded, sizeof seeded), 0) << "whatever the kind";
  EXPECT_EQ(ms(d).ifl.idx, 77u);

  item whole(IF_PFE_MS_KIND_OPTIONS);
  struct if_pfe_multiservice_options &w = whole.info.u.if_pfe_multiservice_options;
  // An address found nowhere among the seeded ones, so a single overwritten word would show.
  w.tnp_addr1 = w.tnp_addr2 = w.tnp_addr3 = w.tnp_addr4 = w.tnp_addr5 = net(0x80000999);
  w.ifl.idx = 88;
  w.o1 = 1, w.o21 = 7, w.o7 = 0x1001, w.o12 = 0x6006;
  w.password.len = 5;
  memcpy(w.password.text, "abcde", 5);
  ASSERT_EQ(apply(d, whole), 0);
  EXPECT_EQ(memcmp(&ms(d).tnp_addr1, seeded, sizeof seeded), 0) << "seeded words are not overwritten";
  EXPECT_EQ(ms(d).ifl.idx, 88u);
  EXPECT_EQ(ms(d).o1, 1);
  EXPECT_EQ(ms(d).o21, 7);
  EXPECT_EQ(ms(d).o7, 0x1001u);
  EXPECT_EQ(ms(d).o12, 0x6006u);
  EXPECT_EQ(ms(d).password.len, 5u);
  EXPECT_EQ(memcmp(ms(d).password.text, "abcde", 5), 0);
}

TEST_F(if_pfe_multiservice, OnlyTheMasterOfAPicSeedsAndUnseededWordsComeFromWholeOptions) {
  struct row {
    const char *name;
    int32_t master;
    bool on_pic;
  };
  // Each row takes away one of the two conditions for seeding: the first leaves the PIC but drops
  // the master role, the second the reverse. In both the words must come from the options sent.
  for (const row r : {row{"backup engine", 0, true}, row{"no PIC record", 1, false}}) {
    qrv_cap_p->sys_master = r.master;
    // Both devices exist until TearDown, so they need names, indexes and PIC numbers of their own.
    ifd_t *d = device(r.on_pic ? "sp-3/1/0" : "sp-3/2/0", r.on_pic ? 50 : 51, 53, 3, r.on_pic ? 1 : 2);
    if (r.on_pic) on_pic(d, 3, 1);
    item whole(IF_PFE_MS_KIND_OPTIONS);
    whole.info.u.if_pfe_multiservice_options.tnp_addr1 = net(0x80000421);
    whole.info.u.if_pfe_multiservice_options.tnp_addr4 = net(0x80000006);
    ASSERT_EQ(apply(d, whole), 0) << r.name;
    EXPECT_EQ(ms(d).tnp_addr1, net(0x80000421)) << r.name;
    EXPECT_EQ(ms(d).tnp_addr4, net(0x80000006)) << r.name;
  }
}

TEST_F(if_pfe_multiservice, ALineCardChassisCarriesItsNumberInTheEngineAddresses) {
  // The three settings together make the engine count as a line-card chassis, which the assertion
  // below confirms before anything relies on it. The role must be set before the first option,
  // because the addresses are seeded once.
  qrv_product_type = 7;
  qrv_router_max_lcc_slots = 4;
  tnp_chassis_id = 2;
  ASSERT_TRUE(qrv_is_chassis_lcc());
  ifd_t *d = device("sp-1/0/0", 41);
  on_pic(d, 1, 0);
  item whole(IF_PFE_MS_KIND_OPTIONS);
  ASSERT_EQ(apply(d, whole), 0);
  // Chassis 2 appears in the second hex digit of words 3 and 5, turning 0x80000001 into 0x82000001
  // and 0x80000006 into 0x82000006. Words 2 and 4 keep the plain form, and the card's own address
  // in word 1 carries no chassis number.
  EXPECT_EQ(ms(d).tnp_addr1, net(0x80000111));
  EXPECT_EQ(ms(d).tnp_addr2, net(0x80000001));
  EXPECT_EQ(ms(d).tnp_addr3, net(0x82000001));
  EXPECT_EQ(ms(d).tnp_addr4, net(0x80000006));
  EXPECT_EQ(ms(d).tnp_addr5, net(0x82000006));
}

TEST_F(if_pfe_multiservice, APasswordIsStoredOnlyWhereItDiffersAndNeverBeyondItsText) {
  ifd_t *d = device("sp-1/0/0", 42);
  struct step {
    uint32_t len;
    const char *text;
    uint32_t want_len;
    const char *want_text;  // the first 8 bytes held afterwards
  };
  const step steps[] = {
      {8, "secretpw", 8, "secretpw"},
      {8, "secretpw", 8, "secretpw"},  // the same: nothing to do
      {3, "abc", 3, "abcretpw"},       // shorter: the length and the leading bytes
      {500, "longer", 132, "longer\0\0"},
  };
  // The steps run on one device, so each starts from the text the last one left. Writing abc over
  // secretpw changes three bytes and gives abcretpw with length 3. A length of 500 is held to the
  // 132 bytes of the text; the rest of the item is zero, so the old letters after longer are
  // cleared.
  for (const step &s : steps) {
    item pw(IF_PFE_MS_KIND_PASSWORD);
    pw.info.u.password_msg.len = s.len;
    memcpy(pw.info.u.password_msg.text, s.text, strlen(s.text));
    ASSERT_EQ(apply(d, pw), 0);
    EXPECT_EQ(ms(d).password.len, s.want_len) << s.text;
    EXPECT_EQ(memcmp(ms(d).password.text, s.want_text, 8), 0) << s.text;
  }
}

TEST_F(if_pfe_multiservice, OpcodeListsSetTheirFieldsAndSkipUnknownOpcodes) {
  ifd_t *d = device("sp-1/0/0", 43);
  // Opcode, value, and where it lands as a byte (or word) offset of the
  // options: the order of the opcode table.
  struct iftlv_opcode ops[] = {{1, 0x101}, {2, 2}, {6, 3}, {7, 4}, {8, 5},  {12, 6},  {13, 7},
                               {4, 40},    {5, 50}, {11, 110}, {99, 9}, {3, 30}, {9, 90}, {10, 100}};
  // The list is given by address, so the array must stay in place until apply returns. The opcodes
  // are deliberately out of numeric order, and unknown opcode 99 stands in the middle to show that
  // those after it still take effect.
  item list(IF_PFE_MS_KIND_OPCODES);
  list.info.u.if_opcode.ops = ops;
  list.info.u.if_opcode.ops_count = sizeof ops / sizeof ops[0];
  ASSERT_EQ(apply(d, list), 0);
  const struct if_pfe_multiservice_options &o = ms(d);
  // Opcodes 1, 2, 6, 7, 8, 12 and 13 land in these seven byte fields. The first was sent as 0x101
  // and reads back as 1.
  const uint8_t bytes_seen[] = {o.o1, o.o2, o.o3, o.o4, o.o5, o.o6, o.o21};
  const uint8_t bytes_want[] = {1, 2, 3, 4, 5, 6, 7};  // a byte takes the low 8 bits
  EXPECT_EQ(memcmp(bytes_seen, bytes_want, 7), 0);
  EXPECT_EQ((std::vector<uint32_t>{o.o7, o.o8, o.o9, o.o10, o.o11, o.o12}),
            (std::vector<uint32_t>{40, 50, 110, 30, 90, 100}))
      << "words A to F: opcodes 4, 5, 11, 3, 9, 10";
  EXPECT_TRUE(logged(LOG_WARNING,
                     "if_pfe_multiservice_ifdconfig_tlv(): Unknown Multiservice TLV opcode 99 (value 9) (sp-1/0/0)\n"));
}

TEST_F(if_pfe_multiservice, AKindInTheWrongFormIsRefusedWithTheOptionsUntouched) {
  ifd_t *d = device("sp-1/2/0", 44);
  // With a PIC and the master role the device would be seeded by any accepted option. Its options
  // staying unchanged therefore proves that the form is checked before the seeding.
  on_pic(d, 1, 2);
  const uint8_t tlv[8] = {142, 0, 8, 0, 1, 2, 3, 4};
  struct row {
    uint32_t kind;
    bool raw, rec;
  };
  // Kinds 91 to 94 get raw bytes where a record is needed, 142 gets a record where raw bytes are
  // needed, and 138 gets neither.
  const row rows[] = {{91, true, false}, {92, true, false}, {93, true, false}, {94, true, false},
                      {142, false, true}, {138, false, false}};
  item rec(0);
  for (const row &r : rows) {
    // Copied afresh for each row, so a failure points at the kind that caused the change.
    const struct if_pfe_multiservice_area before = *if_pfe_multiservice_area_of(d);
    rec.info.type = r.kind;
    EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(r.kind, d, r.raw ? tlv : nullptr, r.rec ? &rec.info : nullptr), EINVAL)
        << r.kind;
    EXPECT_EQ(memcmp(&before, if_pfe_multiservice_area_of(d), sizeof before), 0) << r.kind << ": not even seeded";
  }
  EXPECT_TRUE(logged(LOG_WARNING, "if_pfe_multiservice_ifdconfig_tlv: info NULL for TLV 138 (sp-1/2/0)\n"));
  EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(77, d, tlv, nullptr), 0) << "an unknown kind is accepted";
  // A zeroed device has no driver context and so no options to write to. The record itself is in
  // the right form here, which leaves the missing context as the reason for the refusal.
  ifd_t plain = {};
  EXPECT_EQ(if_pfe_multiservice_ifdconfig_tlv(94, &plain, nullptr, &rec.info), EINVAL) << "a device without options";
}

TEST_F(if_pfe_multiservice, HealthAndRedundancyKinds) {
  ifd_t *d = device("sp-1/0/0", 45);
  // The 4-byte head holds the kind and the total length as 16-bit words, low byte first: 142 and
  // 8. The value is the four bytes after it.
  const uint8_t tlv[8] = {142, 0, 8, 0, 0x11, 0x22, 0x33, 0x44};
  struct if_pfe_services_pic_status *st = if_pfe_services_pic_status_of(d);
  ASSERT_EQ(if_pfe_multiservice_ifdconfig_tlv(142, d, tlv, nullptr), 0);
  EXPECT_EQ(st->health, 0u) << "only a backup that replays the master's state takes it";
  qrv_cap_p->replica = 1;
  ASSERT_EQ(if_pfe_multiservice_ifdconfig_tlv(142, d, tlv, nullptr), 0);
  // Read by memcpy in the host's own order, the way the bytes lie in the TLV; a handler that
  // swapped them would fail the comparison.
  uint32_t raw;
  memcpy(&raw, tlv + 4, 4);
  EXPECT_EQ(st->health, raw) << "stored as it came";
  // The record carries both bytes, yet just the state may arrive: the command sent as 2 has to
  // read 0 afterwards.
  item red(IF_PFE_MS_KIND_REDUNDANCY);
  red.info.u.if_pfe_redundancy_options.state = 4;
  red.info.u.if_pfe_redundancy_options.command = 2;
  ASSERT_EQ(apply(d, red), 0);
  EXPECT_EQ(if_pfe_multiservice_area_of(d)->red.state, 4);
  EXPECT_EQ(if_pfe_multiservice_area_of(d)->red.command, 0) << "only the first byte";
}

TEST_F(if_pfe_multiservice, ConfigurationSlotOps) {
  ifd_t *d = device("sp-1/0/0", 46);
  struct ifdconfig_req req = {};
  // The slot has no work of its own for an add or a read, but answers differently: the add is
  // refused, the read succeeds, and an operation it does not know gives EOPNOTSUPP.
  EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, IFOP_ADD, &req), EINVAL);
  EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, IFOP_GET, &req), 0);
  EXPECT_EQ(if_pfe_multiservice_ifdconfig(d, 9, &req), EOPNOTSUPP);
}

// ---- bundle messages to the card ----

TEST_F(if_pfe_multiservice, TheDeviceUpdateSendsOptionsThenOptionBytesEachFlushed) {
  // A port of type 78 on a PIC of a korrin type carries the PIC's options.
  ifd_t *d = device("ms-1/0/0", 47, 102);
  ASSERT_NE(d, nullptr);
  // Set by hand after the add, because the services driver refuses an add with port type 78, as
  // the case of the device adds shows (0x4e). The device is made with type 102 instead.
  d->ifd_porttype = 78;
  struct pic *pic = on_pic(d, 1, 0, 679);
  // This record lives on the stack and the PIC points at it, so the link has to be undone before
  // the case ends.
  struct pic_korrin_options korrin = {0xa1, 0xa2, 0x1234, 0x2345, 0x3456, 0x4567};
  pic->pic_config = pic_pfe_config_korrin;
  pic->pic_context = &korrin;
  d->ifd_mtu = 4470;
  // Every field gets a value of its own, so two fields swapped in the message cannot cancel out.
  // Several are wider than their place on the wire: 0x2b2b2 travels as 0xb2b2 in two bytes, 0x1e5
  // as the single byte 0xe5.
  struct if_pfe_multiservice_options &o = ms(d);
  o.o1 = 0x11, o.o2 = 0x12, o.o3 = 0x13, o.o4 = 0x14, o.o5 = 0x15, o.o6 = 0x16, o.o21 = 0x17;
  o.o7 = 0x1a1, o.o8 = 0x2b2b2, o.o9 = 0xc3c3c3c3, o.o10 = 0xdd, o.o11 = 0x1e5, o.o12 = 0x1f6;
  o.password.len = 4;
  memcpy(o.password.text, "card", 4);
  o.tnp_addr1 = net(0x80000110);
  struct pfe_peer *p = card(37);
  ASSERT_NE(p, nullptr);
  ASSERT_GE(p->peer_listener_index, 32);
  // Read after the card is made, so that flushes during its set-up are not counted.
  const uint32_t flushes = p->peer_flushes;

  // The bit is taken away and then given back, so the same device and card show both answers.
  d->ifd_status &= ~IFDS_TLV_CONFIGURED;
  EXPECT_EQ(if_pfe_multiservice_ifdupdate(d, p), 0);
  EXPECT_TRUE(bundles().empty()) << "a device not configured through TLVs sends nothing";

  d->ifd_status |= IFDS_TLV_CONFIGURED;
  ASSERT_EQ(if_pfe_multiservice_ifdupdate(d, p), 0);
  EXPECT_EQ(p->peer_flushes, flushes + 2) << "each kind is flushed";
  std::vector<bundle> got = bundles();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, 1);
  EXPECT_EQ(got[1].kind, 3);
  // Starts from zeros and fills in the known fields, so the comparison also requires each byte not
  // set below to be zero, gaps included.
  bytes want(IF_PFE_MS_BUNDLE_LEN, 0);
  auto put = [&](size_t at, uint32_t v, int w) {
    // Writes the high byte first: put(30, 4470, 2) stores 0x11 at 30 and 0x76 at 31, as 4470 is
    // 0x1176.
    for (int i = 0; i < w; i++) want[at + i] = static_cast<uint8_t>(v >> (8 * (w - 1 - i)));
  };
  put(0, 47, 4);
  want[4] = 1;
  want[28] = 0x11, want[29] = 0x12;
  put(30, 4470, 2);
  want[32] = 0xa1;
  put(34, 0xb2b2, 2);
  // The password is a 4-byte length at 36 followed by its text at 40. The text has room for 132
  // bytes, which puts the first address at 40 + 132 = 172.
  put(36, 4, 4);
  memcpy(&want[40], "card", 4);
  put(172, 0x80000110, 4);
  put(192, 0xc3c3c3c3, 4);
  // From here the PIC's options are mixed with the device's: bytes 196 and 197 and the four words
  // from 202 to 209 come from the PIC's record, the bytes between and after them from the device.
  want[196] = 0xa1, want[197] = 0xa2;
  want[198] = 0x16;
  want[200] = 0xe5, want[201] = 0xf6;
  put(202, 0x1234, 2), put(204, 0x2345, 2), put(206, 0x3456, 2), put(208, 0x4567, 2);
  want[210] = 0x17;
  EXPECT_EQ(got[0].body, want) << "kind 1, byte for byte";
  bytes want3(IF_PFE_MS_BUNDLE_LEN, 0);
  // Kind 3 carries o3, o4 and o5 in three bytes from offset 8. The index fits its last byte, so
  // setting byte 3 to 47 is the whole big-endian word.
  want3[3] = 47, want3[4] = 3, want3[8] = 0x13, want3[9] = 0x14, want3[10] = 0x15;
  EXPECT_EQ(got[1].body, want3) << "kind 3";
  // TearDown frees the PIC record after this function has returned, when the options on its stack
  // are gone. The record must not point at them by then.
  pic->pic_config = nullptr;
  pic->pic_context = nullptr;
}

TEST_F(if_pfe_multiservice, TheSenderStopsAtAPeerThatDoesNotTakeBundles) {
  ifd_t *d = device("sp-1/0/0", 48);
  struct pfe_peer *p = card(33, false);
  ASSERT_NE(p, nullptr);
  // The mask asks for three kinds at once. A card that does not take bundles is no error, so the
  // call returns 0; a missing device, missing options or an empty mask are told apart by their
  // codes.
  EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(d, &ms(d), 0x7, p), 0);
  EXPECT_TRUE(bundles().empty());
  EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(nullptr, &ms(d), 0x7, p), ENOENT);
  EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(d, nullptr, 0x7, p), EINVAL);
  EXPECT_EQ(if_pfe_multiservice_sendmsg_bundle(d, &ms(d), 0, p), EINVAL);
}

// ---- the device-information report and the card password ----

struct report {
  // An empty device message that the append form adds its records to. The mbuf chain belongs to
  // this object and is freed with it, so record pointers taken from hdr are good for as long as
  // the report lives.
  struct mbuf *list = nullptr;
  struct rts_hdr *hdr = nullptr;
  report() {
    hdr = static_cast<struct rts_hdr *>(rtsm_mbuf_alloc(&list, sizeof(struct ifdev_msg), RTSM_F_PKTHDR));
    // Clearing the header starts the record count at zero, so the first record appended is
    // info[0].
    memset(hdr, 0, sizeof(struct ifdev_msg));
  }
  ~report() { rtsm_mbuf_free(list); }
  const struct rts_msg_info *find(uint32_t kind) const {
    for (uint32_t i = 0; i < hdr->info_count; i++)
      if (hdr->info[i]->type == kind) return hdr->info[i];
    return nullptr;
  }
};

TEST_F(if_pfe_multiservice, DeviceInformationFormsAndTheirSizes) {
  ifd_t *d = device("sp-1/0/0", 49);
  if_pfe_services_pic_status_of(d)->health = 0x5a5a;
  // Without a buffer the call returns the size needed: a 4-byte TLV head and the 4-byte health
  // word.
  EXPECT_EQ(if_pfe_multiservice_devinfo(d, nullptr), 8);
  uint8_t buf[8] = {};
  struct ifd_devinfo_buf legacy = {buf, sizeof buf, 255};
  ASSERT_EQ(if_pfe_multiservice_devinfo(d, &legacy), 0);
  EXPECT_EQ(legacy.idb_kind, IFINFO_TLVS) << "255 is the legacy form";
  // The head is compared in host order: kind 142, then a length of 8 that counts the head itself.
  const uint16_t head[2] = {142, 8};
  EXPECT_EQ(memcmp(buf, head, 4), 0);
  EXPECT_EQ(memcmp(buf + 4, &if_pfe_services_pic_status_of(d)->health, 4), 0);
  struct ifd_devinfo_buf other = {buf, sizeof buf, 7};
  EXPECT_EQ(if_pfe_multiservice_devinfo(d, &other), EOPNOTSUPP);

  // A device whose context has options but no card status (as monitoring
  // devices are): nothing to size, nothing written.
  void *status = d->ifd_pfe->drv_state2;
  // The card status is put aside for these checks and given back below, so that the device is
  // deleted with the context it was made with.
  d->ifd_pfe->drv_state2 = nullptr;
  EXPECT_EQ(if_pfe_multiservice_devinfo(d, nullptr), 0);
  uint8_t untouched[8] = {};
  struct ifd_devinfo_buf none = {untouched, sizeof untouched, 1};
  EXPECT_EQ(if_pfe_multiservice_devinfo(d, &none), 0);
  EXPECT_EQ(memcmp(untouched, "\0\0\0\0\0\0\0\0", 8), 0);
  d->ifd_pfe->drv_state2 = status;

  report r;
  // Non-zero options make the comparison at the end meaningful; two zeroed records would match
  // whatever had been copied.
  d->ifd_pfe->opts.trace_flags = 3;
  // In the append form the buffer field carries the address of the mbuf list, not a byte buffer,
  // and the records are added to that message.
  struct ifd_devinfo_buf append = {&r.list, 4, IFINFO_APPEND};
  ASSERT_EQ(if_pfe_multiservice_devinfo(d, &append), 0);
  ASSERT_EQ(r.hdr->info_count, 3u);
  EXPECT_EQ((std::vector<uint32_t>{r.hdr->info[0]->type, r.hdr->info[1]->type, r.hdr->info[2]->type}),
            (std::vector<uint32_t>{4, 138, 93}));
  EXPECT_EQ(memcmp(&r.hdr->info[0]->u.if_pfe_options, &d->ifd_pfe->opts, sizeof(struct if_pfe_ctx_options)), 0);
}

// The device's report carries the card password whole, for every reader
// its messages go to; the encoding for a reader that may not change the
// configuration hides it (zeroes, the length kept) and gives it back.
TEST_F(if_pfe_multiservice, ThePasswordReachesOnlyEntitledReaders) {
  ifd_t *d = device("sp-1/0/0", 52);
  item pw(IF_PFE_MS_KIND_PASSWORD);
  pw.info.u.password_msg.len = 6;
  memcpy(pw.info.u.password_msg.text, "s3cr3t", 6);
  ASSERT_EQ(apply(d, pw), 0);
  report rep;
  struct ifd_devinfo_buf append = {&rep.list, 4, IFINFO_APPEND};
  ASSERT_EQ(if_pfe_multiservice_devinfo(d, &append), 0);
  // The report holds its records in the order 4, 138, 93, so the whole options with the password
  // stand third. The type check guards this index.
  struct rts_msg_info *info = rep.hdr->info[2];
  ASSERT_EQ(info->type, static_cast<uint32_t>(IF_PFE_MS_KIND_OPTIONS));
  // A reference into the message itself, not a copy: the checks below see the bytes change while
  // the hiding object exists and return when it is gone.
  const struct password_msg &got = info->u.if_pfe_multiservice_options.password;
  EXPECT_EQ(if_pfe_multiservice_info_password(info), got.text);
  EXPECT_EQ(if_pfe_multiservice_info_password(rep.hdr->info[1]), nullptr) << "the redundancy record holds none";
  struct row {
    const char *reader;
    bool hide;
    const char *text;
  };
  for (const row r : {row{"a reader without modify rights, or a dump", true, "\0\0\0\0\0\0"},
                      row{"a routing socket with modify rights, or replication", false, "s3cr3t"}}) {
    {
      // The hiding lasts as long as this object. The inner braces end its life before the next
      // check, which expects the text back in the message whether or not it was hidden.
      rts_secrets_hidden hidden(rep.hdr, r.hide);
      ASSERT_FALSE(hidden.failed());
      EXPECT_EQ(got.len, 6u) << r.reader << ": the length stays";
      EXPECT_EQ(memcmp(got.text, r.text, 6), 0) << r.reader;
    }
    EXPECT_EQ(memcmp(got.text, "s3cr3t", 6), 0) << r.reader << ": the message has it back";
    EXPECT_EQ(memcmp(ms(d).password.text, "s3cr3t", 6), 0) << "the device keeps its password";
  }
  EXPECT_FALSE(logged_text("s3cr3t")) << "no log line carries it";
}

// ---- the services driver: devices ----

using if_pfe_services = Services;

TEST_F(if_pfe_services, DeviceAddsByNamePortTypeAndSlots) {
  struct row {
    const char *name;
    uint16_t porttype;
    uint8_t fpc;
    uint16_t pic;
    int32_t replica;
    int error;
    const char *line;  // logged at priority 2 on a refusal
    uint8_t media, link;
    uint64_t speed;
    bool down;  // 0x20003 on the device and the request
  };
  // The rows cover each port type with its media type, link type and speed, then the three
  // refusals. A replica sets no down bits; rsp0 shows the split case, with the device up and the
  // request still marked down.
  const row rows[] = {
      {"sp-1/0/0", 53, 1, 0, 0, 0, nullptr, 21, 45, 800000000ull, true},
      {"rsp0", 72, 1, 1, 0, 0, nullptr, 21, 45, 800000000ull, false},
      {"sp-2/0/0", 65, 2, 0, 1, 0, nullptr, 21, 45, 800000000ull, false},
      {"gi-1/1/0", 55, 1, 1, 0, 0, nullptr, 22, 51, 800000000ull, true},
      {"cp-1/2/0", 56, 1, 2, 0, 0, nullptr, 23, 53, 800000000ull, true},
      {"ap-1/3/0", 58, 1, 3, 0, 0, nullptr, 25, 54, 800000000ull, true},
      {"dfc-2/1/0", 71, 2, 1, 0, 0, nullptr, 21, 59, 2488320000ull, true},
      {"ms-2/2/0", 102, 2, 2, 0, 0, nullptr, 21, 45, 800000000ull, true},
      {"sp-1/4/0", 53, 1, 4, 0, EINVAL, "if_pfe_services: Add attempted with bad pic 4/n", 0, 0, 0, false},
      {"sp-8/0/0", 53, 8, 0, 0, EINVAL, "if_pfe_services: Add attempted with bad nic 8/n", 0, 0, 0, false},
      {"sp-1/0/1", 78, 1, 0, 0, EINVAL, "if_pfe_services: Add attempted with unknown port type 0x4e\n", 0, 0, 0, false},
  };
  uint16_t index = 60;
  for (const row &r : rows) {
    // The role is set before the add because the down bits are decided there.
    qrv_cap_p->replica = r.replica;
    mark_log();
    ifd_t *d = nullptr;
    // The index moves on for refused rows too, so no later device can meet a leftover of an
    // earlier one.
    ASSERT_EQ(add(r.name, index++, r.porttype, r.fpc, r.pic, &d), r.error) << r.name;
    if (r.error != 0) {
      EXPECT_TRUE(logged(LOG_CRIT, r.line)) << r.name;
      continue;
    }
    EXPECT_EQ(d->ifd_media_type, r.media) << r.name;
    EXPECT_EQ(d->ifd_media.ifd_link, r.link) << r.name;
    EXPECT_EQ(if_pfe_services_dev_of(d)->sd_speed, r.speed) << r.name;
    // Masking and comparing with the whole mask requires both bits, since one bit alone would make
    // a plain test true.
    EXPECT_EQ((d->ifd_status & IF_PFE_SERVICES_DOWN_BITS) == IF_PFE_SERVICES_DOWN_BITS, r.down) << r.name;
    EXPECT_EQ((last_req_status_ & IF_PFE_SERVICES_DOWN_BITS) == IF_PFE_SERVICES_DOWN_BITS, r.replica == 0)
        << r.name << ": the request, whatever the name";
    EXPECT_EQ(d->ifd_mtu, 9192u);
    EXPECT_EQ(d->ifd_pfe->driver, &if_pfe_services_driver);
    EXPECT_EQ(d->ifd_pfe->tlv_stat_size, 10428u);
    // The mask has one bit for the FPC and is stored big-endian: FPC 2 gives 1 << 2 = 4, held in
    // memory as 00 04.
    EXPECT_EQ(d->ifd_pfe->sched_cookie, __builtin_bswap16(static_cast<uint16_t>(1u << r.fpc))) << "the FPC mask";
    EXPECT_EQ(d->ifd_ops.devinfo, if_pfe_multiservice_devinfo);
    EXPECT_EQ(d->ifd_ops.iflconfig, services_iflconfig);
    EXPECT_EQ(ifd_lookup_index(d->ifd_index), d) << "attached";
  }
}

TEST_F(if_pfe_services, TheCreationTraceNamesThePortType) {
  // A request whose options turn on the creation trace.
  item opts(4);
  opts.info.u.if_pfe_options = {};
  struct if_pfe_ctx_options trace = {};
  trace.trace_flags = IF_PFE_TRACE_CREATE;
  memcpy(&opts.info.u.if_pfe_options, &trace, sizeof trace);
  // And a control unit the frame's parser hands to the driver.
  item ctl(IF_PFE_MS_KIND_CONTROL_IFL);
  ctl.info.u.ifl_idx.idx = 701;
  // The message refers to the records by an array of pointers. Array and records are locals of
  // this case, so they stay in place during the add that reads them.
  struct rts_msg_info *infos[] = {&opts.info, &ctl.info};
  struct ifdev_msg msg = {};
  msg.hdr.info = infos;
  msg.hdr.info_count = 2;
  ifd_t *d = nullptr;
  ASSERT_EQ(add("ms-1/2/0", 70, 102, 1, 2, &d, &msg), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_services: Added nic 1, pic 2port 0, chan 0, type 102(KORRIN)\n"));
  EXPECT_EQ(ms(d).ifl.idx, 701u);
  // A request that brings option records leaves the device marked as configured through TLVs, the
  // bit the bundle update looks at before it sends.
  EXPECT_TRUE(d->ifd_status & IFDS_TLV_CONFIGURED);
}

TEST_F(if_pfe_services, TheOutputQueueLimitFollowsTheMbufCount) {
  struct row {
    int nmbufs;
    uint32_t limit;
  };
  uint16_t index = 80;
  // The rows fit a quarter of the mbuf count with a ceiling of 4166: 8000 gives 2000, 100000 would
  // give 25000 and is held to 4166, and 16664 lands exactly on the ceiling.
  for (const row r : {row{100000, 4166}, row{8000, 2000}, row{16664, 4166}}) {
    nmbufs = r.nmbufs;
    ifd_t *d = device("sp-1/0/0", index++);
    EXPECT_EQ(if_pfe_services_dev_of(d)->sd_snd.ifq_maxpkts, r.limit) << r.nmbufs;
    EXPECT_EQ(if_pfe_services_dev_of(d)->sd_rate, 1250000u);
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
    // The device is deleted within the loop so that its name is free for the next row. It must
    // leave the list as well, or TearDown would delete it a second time.
    devs_.pop_back();
  }
}

TEST_F(if_pfe_services, TheModuleRegistersTheSevenPrefixesAndCannotBeUnloaded) {
  // In the same order as the names below: entry i is the one that name i has to find.
  const struct ifd_add_entry *const entries[] = {&ifd_add_if_pfe_services, &ifd_add_if_pfe_rsp,
                                                 &ifd_add_if_pfe_ggsni,    &ifd_add_if_pfe_collector,
                                                 &ifd_add_if_pfe_aggregator, &ifd_add_if_pfe_dfc,
                                                 &ifd_add_if_pfe_korrin};
  // The prefix table outlives a single case. The module is loaded here if it was not already, and
  // in that case unregistered at the end, so the table is left as it was found.
  const bool loaded = ifd_add_find(3, "sp-") == &ifd_add_if_pfe_services;
  if (!loaded) ASSERT_EQ(if_pfe_services_modevent(nullptr, MOD_LOAD, nullptr), 0);
  const strings names = {"sp-1/0/0", "rsp7", "gi-1/0/0", "cp-1/0/0", "ap-1/0/0", "dfc-1/0/0", "ms-1/0/0"};
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_EQ(ifd_add_find(static_cast<unsigned>(names[i].size()), names[i].c_str()), entries[i]) << names[i];
  EXPECT_EQ(if_pfe_services_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_services_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
  if (!loaded)
    for (const struct ifd_add_entry *e : entries) ifd_add_unregister(const_cast<struct ifd_add_entry *>(e));
}

// ---- device statistics ----

// The statistics TLVs of a group: kind and the value.
std::vector<std::pair<uint16_t, bytes>> tlvs_of(const uint8_t *p, uint32_t len) {
  // Each TLV starts with two 16-bit words in host order, the kind and a length that includes these
  // four bytes: a length of 8 means a 4-byte value and the next TLV 8 bytes on.
  std::vector<std::pair<uint16_t, bytes>> out;
  for (uint32_t off = 0; off + 4 <= len;) {
    uint16_t head[2];
    memcpy(head, p + off, 4);
    // A length below 4 would not move the walk past its own head, and one beyond the group would
    // read outside it. Either ends the walk, so a damaged group shows as missing entries.
    if (head[1] < 4 || off + head[1] > len) break;
    out.push_back({head[0], bytes(p + off + 4, p + off + head[1])});
    off += head[1];
  }
  return out;
}

// A statistics request with its own buffer. ias_block points into that buffer, so a copy of the
// object would still point at the first one's bytes; the cases use it in place.
struct stats_reply {
  struct ifallstats rec = {};
  std::vector<uint8_t> buf = std::vector<uint8_t>(IF_PFE_SERVICES_TLV_STAT_SIZE);
  stats_reply() { rec.ias_block = buf.data(); }
};

TEST_F(if_pfe_services, DeviceStatisticsWriteTheCountersThenTheCardStatus) {
  ifd_t *d = device("sp-1/0/0", 96);
  struct if_pfe_ifd_context *c = d->ifd_pfe;
  // The queue count comes first because the counter blocks are allocated to fit it.
  c->queues = 2;
  ASSERT_EQ(ifd_q_stats_alloc(d), 0);
  c->stats_stamp = 0x7fffffff;  // fresh: nothing is asked of the engines
  // Live and saved counters, the status words and the queue counter get different values, so a TLV
  // filled from the wrong source is noticed.
  c->stats.pc_traffic[0] = 0x1111;
  c->stats.pc_peer_mask = 0x3;
  c->saved_stats.pc_traffic[0] = 0x2222;
  c->stats.pc_egress->qb_q[1].qc_counter[0] = 0x77;
  if_pfe_services_pic_status_of(d)->alarms = 0x5;
  if_pfe_services_pic_status_of(d)->health = 0x99;

  stats_reply r;
  ASSERT_EQ(if_pfe_services_stat(d, IFOP_GET, nullptr, 0, &r.rec), 0);
  std::vector<uint16_t> kinds;
  auto first = tlvs_of(r.rec.ias_tlv, r.rec.ias_tlv_len);
  for (const auto &t : first) kinds.push_back(t.first);
  EXPECT_EQ(kinds, (std::vector<uint16_t>{6, 7, 110, 111})) << "no encapsulation counters on this link";
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0].second.size(), 356u);
  uint64_t v;
  memcpy(&v, first[0].second.data(), 8);
  EXPECT_EQ(v, 0x1111u);
  uint32_t mask;
  memcpy(&mask, first[0].second.data() + 348, 4);
  EXPECT_EQ(mask, 0x3u) << "the peer mask where daemons read it";
  EXPECT_EQ(bytes(first[0].second.begin() + 88, first[0].second.begin() + 104), bytes(16, 0)) << "no kernel addresses";
  memcpy(&v, first[1].second.data(), 8);
  EXPECT_EQ(v, 0x2222u);
  // A queue block has 8 bytes of its own and 240 for each queue, 488 for two. Queue 1 therefore
  // starts at 8 + 240 = 248, where the next check reads its counter.
  EXPECT_EQ(first[2].second.size(), 8u + 2 * 240);
  memcpy(&v, first[2].second.data() + 8 + 240, 8);
  EXPECT_EQ(v, 0x77u) << "queue 1's first counter";

  auto second = tlvs_of(r.rec.ias_tlv2, r.rec.ias_tlv2_len);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0].first, 5);
  EXPECT_EQ(second[0].second, (bytes{0x00, 0x02, 0, 0, 0, 0})) << "the FPC mask: bit 1, big-endian";
  uint32_t w;
  EXPECT_EQ(second[1].first, 115);
  memcpy(&w, second[1].second.data(), 4);
  EXPECT_EQ(w, 0x5u);
  EXPECT_EQ(second[2].first, 142);
  memcpy(&w, second[2].second.data(), 4);
  EXPECT_EQ(w, 0x99u);
  // Both groups share the one buffer: the second starts at the first byte after the first group's
  // length.
  EXPECT_EQ(r.rec.ias_tlv2, r.rec.ias_tlv + r.rec.ias_tlv_len) << "the second group follows the first";

  // Stale counters are asked of the engines first; with no engine to ask
  // the request ends at once and the counters held are reported.
  c->stats_stamp = 0;
  stats_reply stale;
  EXPECT_EQ(if_pfe_services_stat(d, IFOP_GET, nullptr, 0, &stale.rec), 0);
  EXPECT_NE(stale.rec.ias_tlv_len, 0u);
  c->stats_stamp = 0x7fffffff;

  // Clearing keeps the counters as the new baseline.
  ASSERT_EQ(if_pfe_services_stat(d, IFOP_CLEAR, nullptr, 0, nullptr), 0);
  EXPECT_EQ(c->saved_stats.pc_traffic[0], 0x1111u);
  EXPECT_EQ(if_pfe_services_stat(d, 3 /* below the reports */, nullptr, 0, nullptr), 0);
  struct ifallstats none = {};
  EXPECT_EQ(if_pfe_services_stat(d, IFOP_GET, nullptr, 0, &none), -1) << "no buffer";
  EXPECT_EQ(if_pfe_services_stat(d, IFOP_GET, nullptr, 9, &none), -1) << "an unknown request type";

  // Counter blocks of different queue counts are refused.
  c->saved_stats.pc_egress->qb_count = 3;
  mark_log();
  stats_reply bad;
  EXPECT_EQ(if_pfe_services_stat(d, IFOP_GET, nullptr, 2, &bad.rec), -1);
  EXPECT_TRUE(logged(LOG_CRIT, "inconsistent number of queues in PFE statistics, 2, 3\n"));
  c->saved_stats.pc_egress->qb_count = 2;
}

// ---- alarms, health and data units from the card ----

bytes bulk_alarm(uint32_t ifd_index, std::initializer_list<std::pair<uint8_t, uint32_t>> kinds) {
  // Builds the payload of a bulk message for one device. Kind and value of an alarm sit at the
  // same place in two separate arrays, so the order of the list is the order on the wire.
  struct if_msg_ifd_alarm_cmd one = {};
  one.ifd_index = ifd_index;
  int i = 0;
  for (const auto &[kind, value] : kinds) {
    one.alarm8[i] = kind;
    one.alarm32[i++] = value;
  }
  struct if_msg_ifd_bulk_alarm_cmd rec = {&one, 1};
  bytes b(512);
  // The buffer is given room for the encoder and then cut to the length it returns, so the message
  // carries no unused tail.
  b.resize(idr_encode_if_msg_ifd_bulk_alarm_cmd_0(&rec, b.data(), static_cast<uint32_t>(b.size())));
  return b;
}

TEST_F(if_pfe_services, CardAlarmsKeepTheirLowSevenBitsAndReportOnlyChanges) {
  ifd_t *d = device("sp-1/0/0", 90);
  struct pfe_peer *p = card(35);
  ASSERT_NE(p, nullptr);
  (void)reported(d);
  struct step {
    uint16_t subtype;
    std::initializer_list<std::pair<uint8_t, uint32_t>> kinds;
    uint32_t alarms;
    const char *line;  // nullptr: no services alarm in the record
    bool change;
  };
  // The steps build on one another, with 91 setting bits and 92 clearing them. 0x1ff is cut to
  // 0x7f; clearing 0x100 leaves nothing after the cut, so 0x7f stays; clearing 0x41 gives 0x7f &
  // ~0x41 = 0x3e. A repeat of that clear is still logged, but is no change for the client.
  const step steps[] = {
      {91, {{3, 0x8}, {10, 0x1ff}, {10, 0x2}}, 0x7f, "SERVICES if_pfe_services: Alarm Assert sp-1/0/0 #90:7f (0 => 7f)\n",
       true},
      {92, {{10, 0x100}}, 0x7f, "SERVICES if_pfe_services: Alarm Clear sp-1/0/0 #90:0 (7f => 7f)\n", false},
      {92, {{10, 0x41}}, 0x3e, "SERVICES if_pfe_services: Alarm Clear sp-1/0/0 #90:41 (7f => 3e)\n", true},
      // Clearing bits that are not set changes nothing and reports nothing.
      {92, {{10, 0x41}}, 0x3e, "SERVICES if_pfe_services: Alarm Clear sp-1/0/0 #90:41 (3e => 3e)\n", false},
      {91, {{4, 0x1}}, 0x3e, nullptr, false},  // not a services alarm
      {91, {{10, 0}}, 0x3e, nullptr, false},   // a services alarm of no bits
  };
  for (const step &s : steps) {
    mark_log();
    ASSERT_EQ(from_card(p, s.subtype, bulk_alarm(90, s.kinds)), 0);
    EXPECT_EQ(if_pfe_services_pic_status_of(d)->alarms, s.alarms) << s.subtype;
    if (s.line != nullptr) EXPECT_TRUE(logged(LOG_DEBUG, s.line)) << s.line;
    if (s.line == nullptr) EXPECT_FALSE(logged_text("SERVICES if_pfe_services"));
    // Asked once in each step, also where no change is expected, because the call clears the flags
    // that the next step would otherwise see.
    EXPECT_EQ((reported(d) & 32) != 0, s.change) << s.subtype << " " << s.alarms;
  }
  // The creation trace adds the driver's own line.
  d->ifd_pfe->opts.trace_flags = IF_PFE_TRACE_CREATE;
  mark_log();
  // The word stands at 0x3e after the steps above, so setting bit 0 gives 0x3f.
  ASSERT_EQ(from_card(p, 91, bulk_alarm(90, {{10, 0x1}})), 0);
  EXPECT_TRUE(logged(LOG_DEBUG, "if_pfe_services: Alarm Assert sp-1/0/0 #90:1 (3e => 3f)\n"));
  EXPECT_TRUE(logged(LOG_DEBUG, "SERVICES if_pfe_services: Alarm Assert sp-1/0/0 #90:1 (3e => 3f)\n"));
}

TEST_F(if_pfe_services, HealthReachesServicesPortTypesOnly) {
  // Port type 53 takes the health word and 55 does not. Both devices get the same message, which
  // is accepted with 0 in either case; the difference shows in the stored word alone.
  ifd_t *sp = device("sp-1/0/0", 91, 53), *gi = device("gi-1/1/0", 92, 55);
  struct pfe_peer *p = card(40);
  ASSERT_NE(p, nullptr);
  for (ifd_t *d : {sp, gi}) ASSERT_EQ(from_card(p, IF_MSG_IFD_HEALTH_STATUS, be_words({d->ifd_index, 0xc0ffee})), 0);
  EXPECT_EQ(if_pfe_services_pic_status_of(sp)->health, 0xc0ffeeu) << "in host order";
  EXPECT_EQ(if_pfe_services_pic_status_of(gi)->health, 0u);
}

TEST_F(if_pfe_services, DataUnitsGoDownAndUpButNotTheControlUnit) {
  ifd_t *d = device("sp-1/0/0", 93);
  // Subunit 16383 is the control unit. It has to stay up while the card's data path is down, so
  // the pair shows that the message is applied unit by unit.
  ifl_t *ctl = unit(d, 16383, 930), *data = unit(d, 0, 931);
  struct pfe_peer *p = card(34);
  ASSERT_NE(p, nullptr);
  // Subtype 132 takes the data units down and 131 brings them up again. The payload is just the
  // device index.
  ASSERT_EQ(from_card(p, 132, be_words({93})), 0);
  EXPECT_TRUE(d->ifd_status & IF_PFE_SERVICES_DATA_DOWN);
  EXPECT_TRUE(data->ifl_status & 0x1);
  EXPECT_FALSE(ctl->ifl_status & 0x1);
  ASSERT_EQ(from_card(p, 131, be_words({93})), 0);
  EXPECT_FALSE(d->ifd_status & IF_PFE_SERVICES_DATA_DOWN);
  EXPECT_FALSE(data->ifl_status & 0x1);
}

// ---- units ----

TEST_F(if_pfe_services, OnlyTheAddedControlUnitIsAnnouncedToTheCard) {
  ifd_t *d = device("sp-1/0/0", 94);
  ifl_t *ctl = unit(d, 16383, 940), *data = unit(d, 0, 941);
  struct iflconfig_req req = {};
  // The data unit goes first, while the stored control unit is still 0; after the control unit's
  // add this check could not tell a wrong write as plainly.
  ASSERT_EQ(if_pfe_services_iflconfig(data, IFOP_ADD, &req), 0);
  EXPECT_EQ(ms(d).ifl.idx, 0u) << "a data unit is not the control unit";
  ASSERT_EQ(if_pfe_services_iflconfig(ctl, IFOP_ADD, &req), 0);
  EXPECT_EQ(ms(d).ifl.idx, 940u);
  EXPECT_EQ(if_pfe_services_iflconfig(ctl, 9, &req), EOPNOTSUPP);
  EXPECT_EQ(if_pfe_services_iflconfig(ctl, IFOP_GET, &req), 0);

  struct pfe_peer *p = card(39);
  ASSERT_NE(p, nullptr);
  struct row {
    ifl_t *ifl;
    int op;
    size_t sent;
  };
  // The three rows that must send nothing come before the one that sends, so a message from any of
  // them is caught in its own row.
  for (const row r : {row{ctl, IFOP_CHANGE, 0}, row{data, IFOP_ADD, 0}, row{ctl, IFOP_DELETE, 0}, row{ctl, IFOP_ADD, 1}}) {
    ASSERT_EQ(if_pfe_services_iflupdate(r.ifl, r.op, p), 0);
    std::vector<bundle> got = bundles();
    ASSERT_EQ(got.size(), r.sent) << r.ifl->ifl_subunit << " op " << r.op;
    if (r.sent != 0) {
      EXPECT_EQ(got[0].kind, 2);
      EXPECT_EQ(got[0].ifd_index, 94u);
      EXPECT_EQ(be(got[0].body, 8, 4), 940u) << "the control unit's index";
    }
  }
}

TEST_F(if_pfe_services, UnitInformationAddsTheServicesOptionWord) {
  ifd_t *d = device("sp-1/0/0", 95);
  ifl_t *l = unit(d, 3, 950);
  l->ifl_svc_options = 0x5eed;
  // The size of the common unit information is measured rather than written down, so the checks
  // depend on the services part alone: 8 bytes more, or none on a delete.
  const int base = if_pfe_linfo(IFOP_GET, l, nullptr);
  EXPECT_EQ(if_pfe_services_linfo(IFOP_GET, l, nullptr), base + 8);
  EXPECT_EQ(if_pfe_services_linfo(IFOP_DELETE, l, nullptr), base);
  std::vector<uint8_t> buf(static_cast<size_t>(base) + 8);
  // The buffer has exactly the size reported. The services TLV must then fill its last eight
  // bytes, after the common part.
  struct ifd_devinfo_buf info = {buf.data(), static_cast<uint16_t>(buf.size()), IFINFO_TLVS};
  ASSERT_EQ(if_pfe_services_linfo(IFOP_GET, l, &info), base + 8);
  const uint16_t head[2] = {180, 8};
  EXPECT_EQ(memcmp(buf.data() + base, head, 4), 0);
  EXPECT_EQ(memcmp(buf.data() + base + 4, &l->ifl_svc_options, 4), 0);
}

// A unit with a services word reaches a client only after the control
// units it uses: the client that asks for its pending changes gets the
// control unit first, even when the unit's change came first.
TEST_F(if_pfe_services, AUnitWithAServicesWordWaitsForTheControlUnits) {
  if_pfe_services_init();  // the control-unit table, as the services driver's attach makes it
  ifd_t *d = device("sp-1/0/0", 96);
  ifl_t *data = unit(d, 0, 961);
  data->ifl_svc_options = 0x1;
  ifl_t *ctl = unit(d, 16383, 960);
  // Enters unit 960 as a control unit, which is what makes the data unit's services word wait for
  // it.
  ASSERT_EQ(if_pfe_services_ifl_record_config(IFOP_ADD, 960, 16383, 0, ctl, ctl->ifl_link_type), 0);
  // An engine's client, then the units' records in the order of their changes.
  static const rts_ifstate_client_methods quiet = {
      nullptr, [](struct rts_ifcl **, uint64_t *) {}, [](struct rts_ifcl **) {}};
  // The client type is registered once, as the table outlives the case. The method record is
  // static for the same reason: it has to be there after this function returns.
  if (client_methods[IFSTATE_CLIENT_PFE_PEER] == nullptr)
    rts_ifstate_client_type_register(IFSTATE_CLIENT_PFE_PEER, &quiet);
  struct rts_ifcl *engine = nullptr;
  // The new client is first emptied of the records that exist already, so that the list below
  // holds what the following attaches bring about.
  ASSERT_EQ(rts_ifstate_client_open(&engine, IFSTATE_CLIENT_PFE_PEER, ~0ull, 0, 0, 0, "engine"), 0);
  while (struct rts_ifstate *r = rts_ifstate_get_next(engine)) rts_ifstate_dispose(r, engine);
  if (d->ifd_ifstate == nullptr) rts_ifd_ifstate_attach(d);
  // The data unit is attached before the control unit on purpose. In plain order of change it
  // would be handed out first, so the reverse order found below comes from the dependency.
  rts_ifl_ifstate_attach(d, data);
  rts_ifl_ifstate_attach(d, ctl);
  ASSERT_NE(data->ifl_ifstate, nullptr);
  ASSERT_NE(ctl->ifl_ifstate, nullptr);
  std::vector<struct rts_ifstate *> order;
  while (struct rts_ifstate *r = rts_ifstate_get_next(engine)) {
    order.push_back(r);
    rts_ifstate_dispose(r, engine);
  }
  // A record that was not handed out gives a position equal to the size of the list. Both are
  // checked against the size first, as a missing data unit would otherwise pass for one that came
  // later.
  const auto at = [&](struct rts_ifstate *r) { return std::find(order.begin(), order.end(), r) - order.begin(); };
  ASSERT_LT(at(ctl->ifl_ifstate), static_cast<long>(order.size()));
  ASSERT_LT(at(data->ifl_ifstate), static_cast<long>(order.size()));
  EXPECT_LT(at(ctl->ifl_ifstate), at(data->ifl_ifstate));
  EXPECT_EQ(if_pfe_services_ifstate_depend(engine), nullptr) << "nothing left to see";
  rts_ifstate_client_close(engine);
  EXPECT_EQ(if_pfe_services_ifl_record_config(3, 960, 16383, 0, nullptr, 0), 0);
  rts_ifl_ifstate_detach(ctl);
  rts_ifl_ifstate_detach(data);
}

// Services MPLS families and monitoring IPv4 families name their own next
// hop in the family information.
TEST_F(if_pfe_services, FamilyInformationNamesTheFamiliesNextHop) {
  struct rnh nh = {};
  nh.rnh_index = 4242;
  ifd_t *sp = device("sp-1/0/0", 97);
  ifl_t *l = unit(sp, 0, 970);
  ASSERT_EQ(sp->ifd_ops.iffinfo, if_pfe_services_iffinfo);
  const struct {
    const char *what;
    int (*slot)(int, iff_t *, struct ifd_devinfo_buf *, struct if_idx_obj *);
    uint8_t af;
    int op;
    bool with_nh;
    bool named;
  } rows[] = {
      {"services MPLS", if_pfe_services_iffinfo, AF_TAG, IFOP_GET, true, true},
      {"services MPLS on delete", if_pfe_services_iffinfo, AF_TAG, IFOP_DELETE, true, false},
      {"services MPLS without a next hop", if_pfe_services_iffinfo, AF_TAG, IFOP_GET, false, false},
      {"services IPv4", if_pfe_services_iffinfo, AF_INET, IFOP_GET, true, false},
      {"monitoring IPv4", if_pfe_monitor_iffinfo, AF_INET, IFOP_GET, true, true},
      {"monitoring MPLS", if_pfe_monitor_iffinfo, AF_TAG, IFOP_GET, true, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    iff_t *f = h_->family(l, r.af);
    f->iff_own_nh = r.with_nh ? &nh : nullptr;
    // The nines mark an untouched record: a family that names no next hop must leave them, and it
    // still returns 0.
    struct if_idx_obj out = {9, 9, 9};
    EXPECT_EQ(r.slot(r.op, f, nullptr, &out), 0);
    if (r.named) {
      EXPECT_EQ(out.io_kind, 5u);
      EXPECT_EQ(out.io_slot, 2u);
      EXPECT_EQ(out.io_value, 4242u);
    } else {
      EXPECT_EQ(out.io_kind, 9u);
    }
    EXPECT_EQ(r.slot(r.op, f, nullptr, nullptr), 0) << "no output record";
    // The next hop is a local of this case, so the family lets go of it before it is removed.
    f->iff_own_nh = nullptr;
    iff_remove(f);
  }
}

// ---- the monitoring driver ----

class if_pfe_monitor : public Services {
 protected:
  void SetUp() override {
    Services::SetUp();
    // Switched after the common set-up, from where on add() and device() ask the monitoring
    // driver. The other helpers work unchanged.
    add_fn_ = if_pfe_monitor_ifd_add;
  }
};

TEST_F(if_pfe_monitor, TheCardTypeDecidesWhichDriverMakesTheDevice) {
  // These records have to exist before the adds, because the type of the card picks the driver.
  // PIC types 679 and 623 turn a mo- device into a services device, 656 refuses it with ENXIO, and
  // PIC 3, without a record, gets a monitoring device.
  pic_at(1, 0, 679);
  pic_at(1, 1, 623);
  pic_at(1, 2, 656);
  struct row {
    const char *name;
    uint8_t fpc;
    uint16_t pic, porttype;
    int error;
    const struct if_pfe_driver *driver;
    const char *line;  // logged at priority 2 on a refusal
  };
  // Port type 53 is accepted on PIC 1/0, where the services driver takes over, and refused on 2/0,
  // which has no PIC record and stays with the monitoring driver.
  const row rows[] = {
      {"mo-1/0/0", 1, 0, 53, 0, &if_pfe_services_driver, nullptr},
      {"mo-1/1/0", 1, 1, 72, 0, &if_pfe_services_driver, nullptr},
      {"mo-1/2/0", 1, 2, 38, ENXIO, nullptr, nullptr},
      {"mo-1/3/0", 1, 3, 38, 0, &if_pfe_monitor_driver, nullptr},
      {"mo-2/0/0", 2, 0, 53, EINVAL, nullptr, "if_pfe_monitor: Add attempted with unknown port type 0x35\n"},
      {"mo-2/4/0", 2, 4, 38, EINVAL, nullptr, "if_pfe_monitor: Add attempted with bad pic 4/n"},
      {"mo-8/0/0", 8, 0, 38, EINVAL, nullptr, "if_pfe_monitor: Add attempted with bad nic 8/n"},
  };
  uint16_t index = 100;
  for (const row &r : rows) {
    mark_log();
    ifd_t *d = nullptr;
    ASSERT_EQ(add(r.name, index++, r.porttype, r.fpc, r.pic, &d), r.error) << r.name;
    if (r.line != nullptr) EXPECT_TRUE(logged(LOG_CRIT, r.line)) << r.name;
    // The index was already advanced in the add call, so the one just tried is index - 1.
    if (r.error == ENXIO) EXPECT_EQ(ifd_lookup_index(index - 1), nullptr) << "nothing is made";
    if (r.error != 0) continue;
    EXPECT_EQ(d->ifd_pfe->driver, r.driver) << r.name;
  }
}

TEST_F(if_pfe_monitor, AMonitoringDeviceHasNoCardStatus) {
  struct row {
    int32_t replica;
    uint32_t status;
  };
  uint16_t index = 110;
  for (const row r : {row{0, 0x13}, row{1, 0x10}}) {
    qrv_cap_p->replica = r.replica;
    ifd_t *d = device("mo-1/0/0", index++, 38);
    ASSERT_NE(d, nullptr);
    // The two lowest bits are the down bits: 0x13 on a master and 0x10 on a replica, which leaves
    // them clear on the device and on the request.
    EXPECT_EQ(d->ifd_status & 0x3fu, r.status) << "replica " << r.replica;
    EXPECT_EQ(last_req_status_ & 0x3u, r.replica ? 0u : 0x3u);
    EXPECT_EQ(d->ifd_media_type, 19);
    EXPECT_EQ(d->ifd_media.ifd_link, 34);
    EXPECT_EQ(d->ifd_mtu, 0xffffffffu);
    EXPECT_EQ(if_pfe_services_dev_of(d)->sd_speed, 800000000ull);
    EXPECT_EQ(if_pfe_services_pic_status_of(d), nullptr);
    EXPECT_NE(if_pfe_multiservice_area_of(d), nullptr);
    EXPECT_EQ(d->ifd_ops.iflconfig, monitor_iflconfig);
    EXPECT_EQ(d->ifd_ops.input, monitor_input_op) << "what the engines hand up is refused and freed";
    EXPECT_EQ(if_pfe_multiservice_devinfo(d, nullptr), 0) << "nothing to size";
    uint8_t buf[8] = {};
    struct ifd_devinfo_buf legacy = {buf, sizeof buf, 1};
    EXPECT_EQ(if_pfe_multiservice_devinfo(d, &legacy), 0);
    EXPECT_EQ(bytes(buf, buf + 8), bytes(8, 0)) << "and nothing written";
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
    devs_.pop_back();
  }
  mark_log();
  struct ifdconfig_req req = {};
  ifmedia_t media = {};
  media.ifm_porttype = 38;
  media.ifm_fpc_slot = 1;
  media.ifm_pic = 2;
  req.idr_media = &media;
  ifd_t *d = nullptr;
  // Called directly, without the helper, so the device has to be put on the list by hand for
  // TearDown to delete it.
  ASSERT_EQ(if_pfe_monitor_ifd_add(nullptr, 0, 8, "mo-1/0/0", &req, &d), 0);
  devs_.push_back(d);
  // The device record the packet transport reads names the card it sits on.
  const struct pfe_ifd *rec = if_pfe_ifd_get(d);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->pi_fpc_slot, 1);
  EXPECT_EQ(rec->pi_pic_slot, 2);
  EXPECT_EQ(d->ifd_ops.output, if_pfe_ttp_output);
  ASSERT_EQ(if_pfe_monitor_ifd_add(nullptr, 0, 8, "mo-1/0/0", nullptr, &d), EINVAL) << "no request";
}

TEST_F(if_pfe_monitor, EveryAddedUnitBecomesTheControlUnitAndIsAnnounced) {
  ifd_t *d = device("mo-1/0/0", 120, 38);
  ifl_t *u0 = unit(d, 0, 1200), *u1 = unit(d, 1, 1201);
  struct iflconfig_req req = {};
  struct pfe_peer *p = card(36);
  ASSERT_NE(p, nullptr);
  // Each unit is configured and then announced before the next one is added. The second takes the
  // first one's place as control unit, so the two messages name 1200 and 1201 and the device ends
  // with 1201.
  for (ifl_t *u : {u0, u1}) {
    ASSERT_EQ(if_pfe_monitor_iflconfig(u, IFOP_ADD, &req), 0);
    ASSERT_EQ(if_pfe_monitor_ifl_update(u, IFOP_ADD, p), 0);
  }
  EXPECT_EQ(ms(d).ifl.idx, 1201u);
  std::vector<bundle> got = bundles();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, 2);
  EXPECT_EQ(be(got[0].body, 8, 4), 1200u);
  EXPECT_EQ(got[1].kind, 2);
  EXPECT_EQ(be(got[1].body, 8, 4), 1201u);
  EXPECT_EQ(if_pfe_monitor_ifl_update(u1, IFOP_CHANGE, p), 0);
  EXPECT_TRUE(bundles().empty()) << "only an add is announced";
  EXPECT_EQ(if_pfe_monitor_iflconfig(u0, 9, &req), EOPNOTSUPP);
}

TEST_F(if_pfe_monitor, IngressQueueCountersOnlyWhereTheDeviceHasThem) {
  struct row {
    uint32_t qflags;
    std::vector<uint16_t> kinds;
  };
  uint16_t index = 130;
  // The ingress kinds 171 and 172 follow the usual four when the device has the ingress flag. The
  // flag is set before the counters are allocated, as the queue count is.
  for (const row &r : {row{0, {6, 7, 110, 111}}, row{IF_PFE_QF_INGRESS, {6, 7, 110, 111, 171, 172}}}) {
    ifd_t *d = device("mo-1/0/0", index++, 38);
    struct if_pfe_ifd_context *c = d->ifd_pfe;
    c->queues = 3;
    c->qflags = r.qflags;
    ASSERT_EQ(ifd_q_stats_alloc(d), 0);
    c->stats_stamp = 0x7fffffff;
    stats_reply rep;
    ASSERT_EQ(if_pfe_monitor_stat(d, IFOP_GET, nullptr, 0, &rep.rec), 0);
    std::vector<uint16_t> kinds;
    auto first = tlvs_of(rep.rec.ias_tlv, rep.rec.ias_tlv_len);
    for (const auto &t : first) kinds.push_back(t.first);
    EXPECT_EQ(kinds, r.kinds) << r.qflags;
    // The whole TLV is 4 bytes of head, 8 of the block and 3 x 240 for the queues, 732 in all;
    // tlvs_of has already taken off the head, hence the added 4.
    if (first.size() == 6) EXPECT_EQ(first[4].second.size() + 4, 3u * 240 + 12) << "from the egress count";
    auto second = tlvs_of(rep.rec.ias_tlv2, rep.rec.ias_tlv2_len);
    // A monitoring device has no card status, so the alarm and health words that a services device
    // adds after the mask are absent.
    ASSERT_EQ(second.size(), 1u) << "only the FPC mask";
    EXPECT_EQ(second[0].first, 5);
    EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
    devs_.pop_back();
  }
}

TEST_F(if_pfe_monitor, TheModuleRegistersItsPrefixAndCannotBeUnloaded) {
  // As in the services case, the table is left the way it was found: loaded here if needed, and
  // then unregistered.
  const bool loaded = ifd_add_find(3, "mo-") == &ifd_add_if_pfe_monitor;
  if (!loaded) ASSERT_EQ(if_pfe_monitor_modevent(nullptr, MOD_LOAD, nullptr), 0);
  EXPECT_EQ(ifd_add_find(8, "mo-1/0/0"), &ifd_add_if_pfe_monitor);
  EXPECT_EQ(if_pfe_monitor_modevent(nullptr, MOD_UNLOAD, nullptr), EINVAL);
  EXPECT_EQ(if_pfe_monitor_modevent(nullptr, 3, nullptr), EOPNOTSUPP);
  if (!loaded) ifd_add_unregister(&ifd_add_if_pfe_monitor);
}

}  // namespace
}  // namespace tnpt
