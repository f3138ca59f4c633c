// The interface-management messages towards the engines, as an engine
// reads them: every message is sent over a real reliable-datagram
// connection to the forwarding-engine test peer, whose own decoder
// (tests/peer/ifm_decode.h) cuts each sub-message out and checks it
// against the layout tables (offsets, big-endian fields, zero reserved
// bytes, lengths rounded to four).

#include "idl/dfwinfo_idl.h"
#include "peer_ipc_fixture.h"

#include "../net/ifnet_fixture.h"
#include "kernel_names.h"
#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "netinet/ip_var.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netpfe/if_pfe_attrib.h"
#include "netpfe/pic_attrib.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_msg_calls.h"
#include "netpfe/pfe_handlers.h"
#include "peer/ifm_decode.h"
#include "platform/qrv_prodinfo.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/socket.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The change flags a peer has for a system-configuration record and the
// device update's answer, as the cases set them; the real routines
// otherwise.
namespace {
// While this is true the device update below answers ifd_update_answer without running the real
// routine. SetUp and TearDown both turn it off.
bool fake_ifd_update = false;
int ifd_update_answer = 0;
}  // namespace
// The change flags a peer has for a record are scripted through the
// program's one wrap of them, in if_pfe_test.cc.
namespace ifpt {
extern uint32_t flags;
extern bool flags_scripted;
}  // namespace ifpt
// These names follow the linker's wrap option: calls to ifd_pfe_update_ifstate land in the __wrap_
// function, and __real_ reaches the original. C linkage keeps the names unmangled, without which
// the linker would not match them.
extern "C" int __real_ifd_pfe_update_ifstate(struct pfe_peer *, int, struct ifs_ident *, struct rts_ifstate *);
extern "C" int __wrap_ifd_pfe_update_ifstate(struct pfe_peer *peer, int op, struct ifs_ident *hdr,
                                             struct rts_ifstate *ifs) {
  return fake_ifd_update ? ifd_update_answer : __real_ifd_pfe_update_ifstate(peer, op, hdr, ifs);
}

// The bridge-domain binding of a unit, as the cases set it; none by
// default.
namespace ifbd_stub {
// The answers used here are 0 for a unit bound to a domain, 1 for one bound to a domain without a
// record, and -1 for one not bound.
int answer = -1;
uint16_t index = 0;
uint32_t asked = 0;
}  // namespace ifbd_stub
extern "C" int __wrap_vpls_iff_ifbd_index(uint32_t ifl_index, uint16_t *index) {
  // Kept so that a case can check which unit was asked about.
  ifbd_stub::asked = ifl_index;
  // The index is written for answer 0 only; otherwise the caller's variable keeps what it held.
  if (ifbd_stub::answer == 0) *index = ifbd_stub::index;
  return ifbd_stub::answer;
}

namespace tnpt {
namespace {

using tnp_peer::ifm_msg;
using fields = std::map<std::string, uint64_t>;

constexpr uint16_t kIfd = 17;
constexpr uint32_t kIfl = 301;

bytes sa(std::initializer_list<uint8_t> b) { return bytes(b); }
// The result points into the vector, so the bytes must outlive its use. The first byte is the
// record's length and the second its family.
const struct sockaddr *as_sa(const bytes &b) { return reinterpret_cast<const struct sockaddr *>(b.data()); }

// One sender, the message it gives, and the fields the engine must read.
struct byte_case {
  // Only the fields named in want and want_raw are compared, so a case need not list the whole
  // message. Layout errors are caught separately through the decoder's faults.
  const char *what;
  std::function<int(struct pfe_peer *)> send;
  uint16_t type, subtype;
  fields want;
  std::map<std::string, bytes> want_raw = {};
};

class if_pfe_msg : public PeerIpc {
 protected:
  void SetUp() override {
    // The base goes first and the hierarchy is built on it; TearDown undoes the two in the
    // opposite order.
    PeerIpc::SetUp();
    h_ = std::make_unique<iftest::hierarchy>();
    ifd_ = h_->device("ge-1/2/3", kIfd);
    struct ifmedia *m = media(ifd_);
    // The bytes within the number differ, so a wrong byte order or offset changes what the peer
    // reads.
    m->speed = 0x0102030405060708ull;
    m->mtu = 1514;
    m->phys_sel = 0x11;
    m->clock_sel = 0x12;
    m->link_sel = 0x13;
    m->link_type = 3;
    m->link_hdr_len = 14;
    m->link_flags = 0xa55a;
    m->slot = 2;
    m->med_f14 = 5;
    m->pic = 1;
    m->med_f16 = 0x0203;    // port
    m->med_f19 = 0x0405;    // channel
    m->port_type = 33;
    m->up_hold = 100000;
    m->down_hold = 200000;
    m->med_f39 = 0x39;
    m->med_f46 = 0x4646464646464646ull;
    m->med_f47 = 0x47;
    ifd_->ifd_gennum = 0xdeadbeef;
    ifd_->ifd_flags |= IFDF_PRESENT;  // on the forwarding side
    // A positional initialiser, so it depends on the member order of the structure. The add case
    // reads these values back as nqueues 7, attr_d 0x0d0d, ctlr_flags 0xcf and the ctlr fields.
    ifd_->ifd_pfe_attr = {7, 0x0d0d, 0, 0xcf, 0x0101, 0x0202, 0x03, 0x04040404, 0x06, 0x07};
    // The device's link-level address: name "ge" then six bytes.
    lladdr_ = {26, 18, 0, 0, 6, 0, 0, 0, 0, 2, 6, 0, 'g', 'e', 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Twenty bytes are listed while the first byte claims 26, so the rest is filled with zeros.
    // Byte 9 gives the name length 2 and byte 10 the address length 6, which puts the address at
    // 12 + 2 = 14. Resizing may move the storage, so it must come before data() is taken.
    lladdr_.resize(26, 0);
    // The device only borrows this memory from the fixture. Cases that point it elsewhere or
    // resize the vector must set it again.
    ifd_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(lladdr_.data());
    ifl_ = h_->unit(ifd_, 4, kIfl);
    ifl_->ifl_gennum = 0x0a0b0c0d;
    ifl_->ifl_attr_e = 0xe0e0e0e0;
    ifl_->ifl_attr_f = 0xf0f0;
    ifl_->ifl_snmp_index = 555;
    // Inside the range 14 to 16 for which demultiplexing messages are sent; the cases move it to
    // 13 and 17 to leave that range.
    ifl_->ifl_byte_d = 15;
    ifl_->ifl_pfe_attr.ipl_attr_g = 0x0606;
    ifl_->ifl_pfe_attr.ipl_attr_h = 0x0808;
    ifl_->ifl_pfe_attr.ipl_attr_i = 0x09;
    ifl_->ifl_pfe_attr.ipl_attr_j = 0x0a0a;
    // Both are globals of the program that cases overwrite, so TearDown puts the saved values
    // back.
    saved_redirects_ = ipsendredirects;
    saved_product_ = qrv_product_type;
    ifpt::flags_scripted = fake_ifd_update = false;
  }
  void TearDown() override {
    ipsendredirects = saved_redirects_;
    qrv_product_type = saved_product_;
    ifpt::flags_scripted = fake_ifd_update = false;
    // The address belongs to lladdr_ and not to the hierarchy, so the device lets go of it before
    // the hierarchy is destroyed.
    ifd_->ifd_addrs[0] = nullptr;
    h_.reset();
    PeerIpc::TearDown();
  }

  // Gives a typed view of the storage inside the device and not a copy, so writing through it
  // changes what the senders read.
  static struct ifmedia *media(ifd_t *d) { return reinterpret_cast<struct ifmedia *>(&d->ifd_media); }
  // The peer takes interface-management subtype st (or major/sub given).
  static void take(struct pfe_peer *p, int subtype, uint8_t code = PFE_RCV_ALWAYS) {
    p->peer_rcv_table[PFE_RCV_IFM_CODES + subtype] = code;
  }
  static void take_major(struct pfe_peer *p, int type, int subtype) {
    // The table is flat with 41 entries for each major type: type 9, subtype 9 lies 41 * 9 + 9 =
    // 378 entries after PFE_RCV_CODES.
    p->peer_rcv_table[PFE_RCV_CODES + 41 * type + subtype] = PFE_RCV_ALWAYS;
  }
  // Subtypes run from 0 up to and including the maximum. The filter binding has another major
  // type, so it needs its own entry.
  static void take_all(struct pfe_peer *p) {
    for (int s = 0; s <= PFE_RCV_IFM_MAX_SUBTYPE; s++) take(p, s);
    take_major(p, IFM_FW_MSG_TYPE, IFM_FW_FILTER_BIND);
  }
  // Slot 2 is also the slot of the fixture's device, so messages addressed by slot reach this peer
  // until a case changes one of the two.
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    p->peer_slot = 2;
    take_all(p);
    return p;
  }
  // What reached the peer since the last call, decoded by the peer.
  std::vector<ifm_msg> got(struct pfe_peer *p) {
    // Queued messages have to be pushed out first, or the comparison would run before they reach
    // the peer.
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<bytes> all = received();
    // received() gives everything since the connection began, and seen_ marks how much was handed
    // out earlier. The minimum keeps the start iterator inside the vector if fewer packets are
    // there than were seen.
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return tnp_peer::ifm_decode_all(fresh);
  }
  // Each sender in turn: exactly its one message reaches the peer, read
  // without fault and with the fields the case names.
  void run_cases(struct pfe_peer *p, const std::vector<byte_case> &cases) {
    // Each case is drained before the next one sends, so a surplus or missing message is reported
    // under the case that caused it.
    for (const byte_case &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(c.send(p), 0);
      std::vector<ifm_msg> msgs = got(p);
      ASSERT_EQ(msgs.size(), 1u);
      const ifm_msg &m = msgs[0];
      EXPECT_EQ(m.type, c.type);
      EXPECT_EQ(m.subtype, c.subtype);
      EXPECT_TRUE(m.faults.empty()) << faults(m);
      for (const auto &[name, v] : c.want) EXPECT_EQ(m[name], v) << name;
      for (const auto &[name, v] : c.want_raw) EXPECT_EQ(m.raw.at(name), v) << name;
    }
  }
  static std::string faults(const ifm_msg &m) {
    std::string s;
    for (const std::string &f : m.faults) s += f + "; ";
    return s;
  }

  std::unique_ptr<iftest::hierarchy> h_;
  ifd_t *ifd_ = nullptr;
  ifl_t *ifl_ = nullptr;
  bytes lladdr_;
  size_t seen_ = 0;
  int saved_redirects_ = 0, saved_product_ = 0;
};


// The name must fit in the 60 bytes, as the copy is bounded only by the string's own length.
bytes name_field(const char *n) {
  bytes b(60, 0);
  memcpy(b.data(), n, strlen(n));
  return b;
}
// Fills with zeros up to n; an input longer than n would be cut to n, since resize works both
// ways.
bytes padded(const bytes &b, size_t n) {
  bytes out = b;
  out.resize(n, 0);
  return out;
}

TEST_F(if_pfe_msg, DeviceMessagesAsTheEngineReadsThem) {
  struct pfe_peer *p = engine();
  // Length 8, family 7, then six address bytes that differ from the device's own address, so the
  // config case can tell which of the two was sent.
  const bytes addr_rec = {8, 7, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6};
  // The length 18 is 12 bytes of header plus the six address bytes.
  bytes ll_rec(18, 0);  // the link-level form: count at byte 10, bytes from 12
  ll_rec[0] = 18;
  ll_rec[1] = 18;
  ll_rec[10] = 6;
  for (int i = 0; i < 6; i++) ll_rec[12 + i] = static_cast<uint8_t>(0xb0 + i);
  ipsendredirects = 1;
  // The attribute is compared as the host holds it in memory. All eight bytes are 0x46, so the
  // expectation is the same on either byte order.
  const bytes b_host = [] {
    const uint64_t v = 0x4646464646464646ull;
    return bytes(reinterpret_cast<const uint8_t *>(&v), reinterpret_cast<const uint8_t *>(&v) + 8);
  }();
  // The lambdas capture locals by reference, so the cases must run within this function. The peer
  // of each call is the one run_cases passes in, and expected numbers are given in host order,
  // after decoding.
  const std::vector<byte_case> cases = {
      {"add", [&](struct pfe_peer *pp) { return if_msg_ifd_add(ifd_, 0x1234, pp); }, 3, 3,
       {{"gen", 0xdeadbeef}, {"slot", 2}, {"loc2", 5}, {"pic", 1}, {"port", 0x0203}, {"channel", 0x0405},
        {"ifd", kIfd}, {"parent", 0}, {"add_flags", 0x1234}, {"nqueues", 7}, {"attr_d", 0x0d0d}, {"ctlr6", 6},
        {"ctlr3", 3}, {"ctlr1", 0x0101}, {"ctlr2", 0x0202}, {"ctlr4", 0x04040404}, {"ctlr_flags", 0xcf},
        {"media", 33}, {"name_len", 8}, {"ctlr7", 7}},
       {{"name", name_field("ge-1/2/3")}}},
      {"config, Ethernet: the device's own address",
       [&](struct pfe_peer *pp) {
         // With link type 3 the six bytes come from ifd_addrs[0], while the family 7 and the
         // record length 8 still come from the record passed here.
         return if_msg_ifd_config(ifd_, 0x77, &ifd_->ifd_media, as_sa(addr_rec), pp);
       },
       3, 11,
       {{"ifd", kIfd}, {"flags", 0x77}, {"speed", 0x0102030405060708ull}, {"addr_count", 6}, {"addr_family", 7},
        {"physsel", 0x11}, {"clocksel", 0x12}, {"linksel", 0x13}, {"link", 3}, {"hdrlen", 14}, {"rec_len", 8},
        {"linkflags", 0xa55a}, {"attr_a", 0x39}, {"attr_c", 0x47}, {"mtu", 1514}, {"up_hold", 100000},
        {"down_hold", 200000}},
       {{"addr", padded({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 64)}, {"attr_b", b_host}}},
      {"fconfig", [&](struct pfe_peer *pp) { return if_msg_ifd_fconfig(ifd_, 0x80000001, pp); }, 3,
       12, {{"ifd", kIfd}, {"flags", 0x80000001}}},
      {"mconfig", [&](struct pfe_peer *pp) { return if_msg_ifd_mconfig(ifd_, pp); }, 3, 13,
       {{"ifd", kIfd}, {"mtu", 1514}, {"physsel", 0x11}, {"clocksel", 0x12}, {"linksel", 0x13}, {"link", 3},
        {"hdrlen", 14}, {"addr_len", 6}, {"linkflags", 0xa55a}, {"up_hold", 100000}, {"down_hold", 200000},
        {"speed", 0x0102030405060708ull}, {"attr_a", 0x39}, {"attr_c", 0x47}},
       {{"attr_b", b_host}}},
      {"bconfig",
       [&](struct pfe_peer *pp) { return if_msg_ifd_bconfig(ifd_, 1, 2, 3, 4, 5, 6, pp); }, 3, 14,
       {{"ifd", kIfd}, {"rcv_flags", 1}, {"rcv_rate", 2}, {"rcv_thresh", 3}, {"tx_flags", 4}, {"tx_rate", 5},
        {"tx_thresh", 6}}},
      {"aconfig, Ethernet: the link-level form",
       [&](struct pfe_peer *pp) { return if_msg_ifd_aconfig(ifd_, as_sa(ll_rec), pp); }, 3, 15,
       {{"ifd", kIfd}, {"addr_count", 6}, {"addr_family", 18}},
       {{"addr", padded({0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5}, 66)}}},
      {"media up", [&](struct pfe_peer *pp) { return if_msg_ifd_mup_resync(ifd_, pp); }, 3, 8,
       {{"ifd", kIfd}}},
      {"media down", [&](struct pfe_peer *pp) { return if_msg_ifd_mdown_resync(ifd_, pp); }, 3, 9,
       {{"ifd", kIfd}}},
      {"remove", [&](struct pfe_peer *pp) { return if_msg_ifd_remove_peer_slot(pp, kIfd, 2); }, 3, 4,
       {{"ifd", kIfd}}},
      {"redirect control", [&](struct pfe_peer *pp) { return if_msg_redirect_control(pp); }, 3, 58,
       {{"redirects", 1}}},
  };
  run_cases(p, cases);
}

TEST_F(if_pfe_msg, DeviceAddressesOutsideTheirFieldsAreRefused) {
  struct pfe_peer *p = engine();
  bytes rec(64, 0);
  rec[0] = 64;
  rec[1] = 7;
  // Any address taken from the device would hide the length check on the record, so the link type
  // is moved away from 3.
  media(ifd_)->link_type = 4;  // the record's own bytes are sent
  EXPECT_EQ(if_msg_ifd_aconfig(ifd_, as_sa(rec), p), EINVAL) << "length 64";
  rec[0] = 63;
  rec.resize(63);
  // The longest record accepted. The length counts the two leading bytes, so 61 address bytes are
  // sent and the count field still reads 63.
  EXPECT_EQ(if_msg_ifd_aconfig(ifd_, as_sa(rec), p), 0);
  bytes big(80, 0);
  big[0] = 65;
  big[1] = 7;
  // For config the limit lies elsewhere: 65 does not fit the 64-byte address field.
  EXPECT_EQ(if_msg_ifd_config(ifd_, 0, &ifd_->ifd_media, as_sa(big), p), EINVAL) << "65 bytes";
  // An Ethernet device whose own link-level address claims 65 bytes.
  media(ifd_)->link_type = 3;
  // Twelve header bytes plus 65 make 77, which still fits the one-byte length. Byte 10 holds the
  // count that is too large.
  bytes ll(12 + 65, 0);
  ll[0] = static_cast<uint8_t>(ll.size());
  ll[10] = 65;
  ifd_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(ll.data());
  const bytes small = {8, 7, 1, 2, 3, 4, 5, 6};
  // The record passed in is short and well formed, so the refusal can only come from the device's
  // own address.
  EXPECT_EQ(if_msg_ifd_config(ifd_, 0, &ifd_->ifd_media, as_sa(small), p), EINVAL);
  // ll is a local vector, so the device goes back to the fixture's address before ll is destroyed.
  ifd_->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(lladdr_.data());
  // All calls above are drained together; one message in total shows that the refused ones left
  // nothing queued.
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u) << "only the 63-byte aconfig";
  EXPECT_EQ(msgs[0].subtype, IFM_IFD_ACONFIG);
  EXPECT_EQ(msgs[0]["addr_count"], 63u);
  EXPECT_TRUE(msgs[0].faults.empty()) << faults(msgs[0]);
  EXPECT_EQ(msgs[0].raw.at("addr"), padded(bytes(rec.begin() + 2, rec.end()), 66))
      << "no byte beyond the record is read";
}

// The device is Ethernet and has an address of its own, yet without a record that address is not
// used: count, family, record length and bytes are all zero.
TEST_F(if_pfe_msg, ConfigWithoutAddressRecordCarriesNoAddress) {
  struct pfe_peer *p = engine();
  ASSERT_EQ(if_msg_ifd_config(ifd_, 0, &ifd_->ifd_media, nullptr, p), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["addr_count"], 0u);
  EXPECT_EQ(msgs[0]["addr_family"], 0u);
  EXPECT_EQ(msgs[0]["rec_len"], 0u);
  EXPECT_EQ(msgs[0].raw.at("addr"), bytes(64, 0));
}

TEST_F(if_pfe_msg, AddressingBySlotAndPeerClass) {
  struct pfe_peer *p = engine();
  // A peer that takes the message for its exact slot only.
  take(p, IFM_IFD_FCONFIG, PFE_RCV_EXACT_SLOT);
  p->peer_slot = 3;
  // A message the peer does not take is no error: the sender answers 0, and only what arrives
  // tells the two outcomes apart.
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 1, p), 0);
  EXPECT_TRUE(got(p).empty()) << "a device of slot 2";
  p->peer_slot = 2;
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 1, p), 0);
  EXPECT_EQ(got(p).size(), 1u);
  // A PIC-class peer is named by slot x 4 + PIC.
  p->peer_class = PFE_PEER_CLASS_PIC;
  // The device is at slot 2, PIC 1, hence index 9. For this class the index is compared and no
  // longer peer_slot.
  p->peer_index = 2 * 4 + 1;
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 1, p), 0);
  EXPECT_EQ(got(p).size(), 1u);
  // Index 2 would be slot 0, PIC 2; peer_slot is still 2, but it does not help a PIC-class peer.
  p->peer_index = 2;
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 1, p), 0);
  EXPECT_TRUE(got(p).empty());
  // Without a peer the message names slot 0 to every interested engine,
  // and only the forwarding-engine class for a device of this media type.
  p->peer_class = PFE_PEER_CLASS_PFE;
  // The sender has no peer to take a slot from, so the device's slot 2 is not used and the peer
  // has to be at 0 to match.
  p->peer_slot = 0;
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 2, nullptr), 0);
  EXPECT_EQ(got(p).size(), 1u) << "slot 0";
  p->peer_slot = 2;
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 2, nullptr), 0);
  EXPECT_TRUE(got(p).empty()) << "not slot 2";
  p->peer_slot = 0;
  media(ifd_)->port_type = 77;  // a services PIC's: PIC class
  EXPECT_EQ(if_msg_ifd_fconfig(ifd_, 2, nullptr), 0);
  EXPECT_TRUE(got(p).empty());
  media(ifd_)->port_type = 33;
  p->peer_slot = 2;
  p->peer_class = PFE_PEER_CLASS_PIC;
  // bconfig is addressed to the FPC slot of the forwarding-engine class
  // whatever the peer.
  take(p, IFM_IFD_BCONFIG, PFE_RCV_EXACT_SLOT);
  // The peer passed in is of the PIC class in slot 2; the same call reaches it once its class is
  // the forwarding engine's.
  EXPECT_EQ(if_msg_ifd_bconfig(ifd_, 0, 0, 0, 0, 0, 0, p), 0);
  EXPECT_TRUE(got(p).empty());
  p->peer_class = PFE_PEER_CLASS_PFE;
  EXPECT_EQ(if_msg_ifd_bconfig(ifd_, 0, 0, 0, 0, 0, 0, p), 0);
  EXPECT_EQ(got(p).size(), 1u);
}

TEST_F(if_pfe_msg, TypeEighteenPeerNamesItsOwnSlotAndPic) {
  struct pfe_peer *p = engine();
  p->peer_type = 18;
  // 13 is 3 * 4 + 1, so the peer itself stands for slot 3, PIC 1, while the device says slot 2.
  p->peer_index = 13;
  // Both conditions are needed: peer type 18 and link type 26. The second and third messages each
  // drop at least one of them and carry the device's slot.
  media(ifd_)->link_type = 26;
  ASSERT_EQ(if_msg_ifd_add(ifd_, 0, p), 0);
  media(ifd_)->link_type = 3;
  ASSERT_EQ(if_msg_ifd_add(ifd_, 0, p), 0);
  p->peer_type = 10;
  media(ifd_)->port_type = 107;
  ASSERT_EQ(if_msg_ifd_add(ifd_, 0, p), 0);
  // The three messages are read in the order they were sent, so the indexes below follow the calls
  // above.
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0]["slot"], 3u);
  EXPECT_EQ(msgs[0]["pic"], 1u);
  EXPECT_EQ(msgs[1]["slot"], 2u) << "another link type: the device's own";
  EXPECT_EQ(msgs[1]["pic"], 1u);
  EXPECT_EQ(msgs[2]["slot"], 2u) << "another peer type";
}

TEST_F(if_pfe_msg, RemoveWithoutPeerReachesEveryInterestedPeer) {
  struct pfe_peer *p = engine();
  // The index is looked up before anything is sent, so an unknown device is an error and not a
  // quiet nothing.
  EXPECT_EQ(if_msg_ifd_remove(999), ENOENT);
  ASSERT_EQ(if_msg_ifd_remove(kIfd), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["ifd"], kIfd);
  take(p, IFM_IFD_REMOVE, PFE_RCV_NO);
  ASSERT_EQ(if_msg_ifd_remove(kIfd), 0);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(if_pfe_msg, PeerThatTakesNothingGetsNothing) {
  // online_peer() and not engine(): no interest has been entered in the receive table.
  struct pfe_peer *p = online_peer();
  // The senders do not agree on what an uninterested peer means: these answer 0, the SNMP update 1
  // and the family add ENOMEM. Callers cannot use one test for all of them.
  EXPECT_EQ(if_msg_ifd_add(ifd_, 0, p), 0);
  EXPECT_EQ(if_msg_ifd_mconfig(ifd_, p), 0);
  EXPECT_EQ(if_msg_ifl_config_flags(ifl_, 1, p), 0);
  EXPECT_EQ(if_msg_ifl_snmp_update(ifl_, p), 1) << "not wanted";
  EXPECT_EQ(if_msg_ifl_family_add(h_->family(ifl_, 2), p), ENOMEM) << "not wanted";
  EXPECT_TRUE(got(p).empty());
}

TEST_F(if_pfe_msg, PicMessageModeDecidesWhoHearsAboutThePic) {
  // Set before pic_table_init runs, since the new table is to have room for four slots.
  qrv_router_max_fpc_slots = 4;
  // A table for four slots in place of the fixture's (which holds no PIC).
  kern_free(pic_table, M_PIC);
  pic_table_init();
  struct pic *pic = pic_alloc(2, 1, PIC_RECORD_MIN);
  ASSERT_NE(pic, nullptr);
  pic->pic_slot = 2;
  pic->pic_num = 1;
  // The attribute is stored under this id and not under the slot and PIC numbers, so it must equal
  // the id in the store and delete calls below.
  pic->pic_id = 0x4242;
  struct pfe_peer *pfe = add_peer(10, 0, PFE_PEER_CLASS_PFE, nullptr);
  // Index 9 is 2 * 4 + 1, the PIC asked about. The other peer's 10 is 2 * 4 + 2, its neighbour in
  // the same slot.
  struct pfe_peer *picp = add_peer(11, 9, PFE_PEER_CLASS_PIC, nullptr);
  struct pfe_peer *re = add_peer(12, 1, PFE_PEER_CLASS_RE, nullptr);
  // The PIC-class peer of PIC 2/2, not of the PIC the message is about.
  struct pfe_peer *other = add_peer(13, 10, PFE_PEER_CLASS_PIC, nullptr);
  // Without the attribute only the forwarding-engine class hears about the PIC, the same outcome
  // as mode 0.
  EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, pfe), 1) << "no attribute 10";
  EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, picp), 0);
  EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, re), 0);
  // After the mode, each column is the answer for one peer. Mode 1 silences everyone, 2 leaves
  // only the PIC itself, and 3 adds the engine and the RE class but not the neighbouring PIC,
  // which only 9 lets in.
  const struct {
    uint16_t mode;
    int pfe, pic, re, other;
  } rows[] = {{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 1, 0, 0}, {3, 1, 1, 1, 0}, {9, 1, 1, 1, 1}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_EQ(attrib_pic_store(0x4242, 10, 2, &r.mode), 0);
    EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, pfe), r.pfe);
    EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, picp), r.pic);
    EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, re), r.re);
    EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, other), r.other);
    // Removed again so that each row starts without the attribute.
    ASSERT_EQ(attrib_pic_delete(0x4242, 10), 0);
  }
  EXPECT_EQ(if_pfe_check_ok_to_send_msg(2, 1, nullptr), 0);
  // Slot 3, PIC 0 has no record, which is refused even for the forwarding engine. That differs
  // from a PIC that has a record but no attribute, where the engine gets 1.
  EXPECT_EQ(if_pfe_check_ok_to_send_msg(3, 0, pfe), 0);
  const std::string out = log_text();
  EXPECT_NE(out.find("if_pfe_check_ok_to_send_msg: Peer NULL"), std::string::npos) << out;
  EXPECT_NE(out.find("PIC Structure NULL. pic slot 0  nic slot 3"), std::string::npos) << out;
  // The record is given back while the table that holds it still exists.
  EXPECT_EQ(pic_dealloc(pic), 0);
  kern_free(pic_table, M_PIC);
  // The table has just been freed, so the global must not go on pointing at it.
  pic_table = nullptr;
}

TEST_F(if_pfe_msg, SystemConfigurationRunsTheVectorInBitOrder) {
  struct pfe_peer *p = engine();
  // Interest in the knob is asked under type 9, subtype 9, but the message itself travels as type
  // 10, so both entries are opened.
  take_major(p, 9, 9);  // takes the transit knob
  take_major(p, 10, PFE_MSG_SET_KNOB);
  struct rts_ifstate ifs = {};
  ifpt::flags_scripted = true;
  ifpt::flags = 0x5;  // bits 0 and 2
  ipsendredirects = 0;
  // Operation 2 is a change, and 1 means the record is finished for this peer.
  EXPECT_EQ(sysconf_pfe_update(p, 2, &ifs, nullptr), 1);
  ASSERT_EQ(peer_flush(p), 0);
  std::vector<bytes> pk = received();
  ASSERT_FALSE(pk.empty());
  // Only the last packet is decoded, and both messages must be in it, in the order of their bits.
  std::vector<ifm_msg> msgs = tnp_peer::ifm_decode_packet(pk.back());
  // got() was bypassed here, so its marker is moved by hand; otherwise the call at the end would
  // return these messages again.
  seen_ = pk.size();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type, 3);
  EXPECT_EQ(msgs[0].subtype, IFM_REDIRECT_CONTROL);
  EXPECT_EQ(msgs[1].type, 10) << "then the transit knob";
  EXPECT_EQ(msgs[1].subtype, PFE_MSG_SET_KNOB);
  EXPECT_EQ(sysconf_pfe_update(p, 3, &ifs, nullptr), 0) << "a delete";
  EXPECT_EQ(sysconf_pfe_update(nullptr, 1, &ifs, nullptr), 0);
  // A redirect control that cannot be built stops before the knob.
  struct peertype_t tiny = {};
  // Eleven bytes are too few for the redirect control. The failure is logged as 12, which is
  // ENOMEM, and bit 2 is not tried, so no knob is sent either.
  tiny.pt_max_ipc_send = 8 + 3;
  p->peer_ptype = &tiny;
  EXPECT_EQ(sysconf_pfe_update(p, 1, &ifs, nullptr), 0);
  EXPECT_TRUE(logged("sysconf_pfe_update: sysconf vector 0 returned 12 for peer")) << log_text();
  // tiny is a local, so the peer must not keep its address past this test.
  p->peer_ptype = nullptr;
  EXPECT_TRUE(got(p).empty());
}

TEST_F(if_pfe_msg, DeviceUpdateEntryTurnsFailuresIntoPending) {
  struct pfe_peer *p = engine();
  struct rts_ifstate ifs = {};
  ifs.rts_ifs_ident.type = 49;  // a kind without methods: the line alone
  // The level is a global; it is raised here so that the consumer lines are written at all, and
  // put back at the end.
  const int saved_level = rts_ifstate_log_level;
  rts_ifstate_log_level = IFS_LOGLVL_CONSUMER;
  fake_ifd_update = true;
  ifd_update_answer = 0;
  // 1 reports the record as done. Below, an update that fails with EIO turns into 0, so it stays
  // pending, and the error number shows up only in the log.
  EXPECT_EQ(ifd_pfe_update(p, 1, &ifs, nullptr), 1);
  // Consumer lines start with the peer's listener index, so the expected prefix is built from it.
  const std::string who = "IFS_C:" + std::to_string(p->peer_listener_index) + ":";
  EXPECT_TRUE(logged(who + "ifd_pfe_update: op 1\n")) << log_text();
  ifd_update_answer = EIO;
  EXPECT_EQ(ifd_pfe_update(p, 2, &ifs, nullptr), 0);
  EXPECT_TRUE(logged("ifd_pfe_update:ifd_pfe_update_ifstate(")) << log_text();
  EXPECT_TRUE(logged(") return 5\n"));
  EXPECT_TRUE(logged(who + "ifd_pfe_update: op 2 error=5\n")) << log_text();
  rts_ifstate_log_level = saved_level;
}

// ---- units and families ----

TEST_F(if_pfe_msg, UnitMessagesAsTheEngineReadsThem) {
  struct pfe_peer *p = engine();
  // The arrays hold as many bytes as their prefix lengths need: 32 bits are four bytes and 24 bits
  // are three.
  const uint8_t local[] = {10, 1, 2, 3}, dest[] = {10, 1, 2};
  const uint8_t maddr[] = {1, 0, 0x5e, 0, 0, 1};
  // The channel add gets only the index 302 through a pointer, so a unit with that index has to
  // exist.
  ifl_t *chan = h_->unit(ifd_, 9, 302);
  chan->ifl_pfe_attr.ipl_type = 63;
  const uint32_t chan_index = 302;
  ifl_t *encap = h_->unit(ifd_, 10, 303);
  // The high and low parts get different patterns, so an exchange of receive and transmit or of
  // the halves would be seen.
  struct if_tunnel_token_rec tok = {};
  tok.tt_ifl_index = kIfl;
  tok.tt_peer_ifl_index = 777;
  tok.tt_nic_slot = 2;
  tok.tt_rx_hi = 0x1111;
  tok.tt_rx_lo = 0x22222222;
  tok.tt_tx_hi = 0x3333;
  tok.tt_tx_lo = 0x44444444;
  // TearDown restores the product, so this does not reach later tests.
  qrv_product_type = 40;  // supports storm control
  // In the first case the comma operator makes the status 0 whatever if_msg_ifl_add gives. Its
  // attr_g reads 0xffff although the fixture stored 0x0606, because this port type does not carry
  // it. Storm control reads 100 and 100 because the unit has no levels of its own.
  const std::vector<byte_case> cases = {
      {"add", [&](struct pfe_peer *pp) { return if_msg_ifl_add(ifl_, pp), 0; }, 3, 23,
       {{"gen", 0x0a0b0c0d}, {"ifd", kIfd}, {"ifl", kIfl}, {"unit", 4}, {"attr_e", 0xe0e0e0e0}, {"snmp", 555},
        {"attr_f", 0xf0f0}, {"attr_g", 0xffff}, {"attr_h", 0x0808}, {"attr_i", 9}}},
      {"remove", [&](struct pfe_peer *pp) { return if_msg_ifl_remove(kIfl, 2, 1, pp); }, 3, 24,
       {{"ifl", kIfl}}},
      {"addr add",
       [&](struct pfe_peer *pp) { return if_msg_ifl_addr_add(ifl_, 2, local, 32, dest, 24, 5, pp); },
       3, 29,
       {{"ifd", kIfd}, {"ifl", kIfl}, {"flags", 5}, {"local_plen", 32}, {"dest_plen", 24}, {"value", 2}},
       {{"local", padded({10, 1, 2, 3}, 20)}, {"dest", padded({10, 1, 2}, 20)}}},
      {"addr delete",
       [&](struct pfe_peer *pp) {
         // A delete goes by indexes and not by the unit, so the device field is 0. The null
         // destination with prefix length 0 becomes twenty zero bytes.
         return if_msg_ifl_addr_delete(kIfl, 2, 1, 6, local, 30, nullptr, 0, 3, pp);
       },
       3, 30, {{"ifd", 0}, {"ifl", kIfl}, {"flags", 3}, {"local_plen", 30}, {"dest_plen", 0}, {"value", 6}},
       {{"local", padded({10, 1, 2, 3}, 20)}, {"dest", bytes(20, 0)}}},
      {"maddr add",
       [&](struct pfe_peer *pp) { return if_msg_ifl_maddr_add(ifl_, 18, 6, 0x0102, maddr, pp); }, 3,
       31, {{"ifl", kIfl}, {"addr_len", 6}, {"family", 18}, {"value", 0x0102}, {"cookie", 0}},
       {{"addr", padded({1, 0, 0x5e, 0, 0, 1}, 64)}}},
      {"config flags", [&](struct pfe_peer *pp) { return if_msg_ifl_config_flags(ifl_, 0x40, pp); },
       3, 33, {{"ifl", kIfl}, {"flags", 0x40}, {"attr_j", 0x0a0a}}},
      {"config encap",
       [&](struct pfe_peer *pp) { return if_msg_ifl_config_encap(ifl_, 9000, 0x8001, 7, 2, pp); }, 3,
       34, {{"ifl", kIfl}, {"mtu", 9000}, {"flags", 0x8001}, {"type", 7}, {"encaps", 2}}},
      {"alias add",
       [&](struct pfe_peer *pp) { return if_msg_ifl_alias_update(kIfl, 400, 2, 1, 129, pp); }, 3, 129,
       {{"old", kIfl}, {"new", 400}}},
      {"alias delete",
       [&](struct pfe_peer *pp) { return if_msg_ifl_alias_update(400, kIfl, 2, 1, 130, pp); }, 3, 130,
       {{"old", 400}, {"new", kIfl}}},
      {"storm control", [&](struct pfe_peer *pp) { return if_msg_ifl_st_ctl(ifl_, pp); }, 3, 115,
       {{"ifl", kIfl}, {"all_ones", 0xffff}, {"attr_f", 0xf0f0}, {"bcast", 100}, {"unk_uni", 100}, {"flags", 0}}},
      {"multipoint add",
       [&](struct pfe_peer *pp) { return if_msg_ifl_multipoint_add(2, kIfl, 0x0c0c0c0c, pp); }, 3, 80,
       {{"value", 0x0c0c0c0c}, {"ifl", kIfl}}},
      {"multipoint delete",
       [&](struct pfe_peer *pp) { return if_msg_ifl_multipoint_delete(2, kIfl, 9, pp); }, 3, 81,
       {{"value", 9}, {"ifl", kIfl}}},
      {"channel add: the channel unit's MAC",
       [&](struct pfe_peer *pp) { return if_msg_ifl_channel_add(ifl_, 0xc4a1, &chan_index, pp); }, 3,
       97, {{"channel", 0xc4a1}, {"ifl", kIfl}, {"channel_index", 302}, {"unit", 4}, {"ifd", 0}},
       {{"mac", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}}},
      {"channel delete",
       [&](struct pfe_peer *pp) { return if_msg_ifl_channel_delete(kIfl, 0xc4a1, 302, pp, 2, kIfd); }, 3,
       98, {{"channel", 0xc4a1}, {"ifl", kIfl}, {"channel_index", 302}, {"unit", 0}, {"ifd", kIfd}},
       {{"mac", bytes(6, 0)}}},
      {"ES channel add",
       [&](struct pfe_peer *pp) { return if_msg_es_ifl_channel_add(ifl_, 0x0e0e, encap, pp); }, 3,
       107, {{"ifl", kIfl}, {"encap_ifl", 303}, {"channel", 0x0e0e}, {"has_encap", 1}}},
      {"ES channel delete",
       [&](struct pfe_peer *pp) { return if_msg_es_ifl_channel_delete(kIfl, 0x0e0e, pp, 2); }, 3, 108,
       {{"ifl", kIfl}, {"encap_ifl", 0}, {"channel", 0x0e0e}, {"has_encap", 0}}},
      {"filter on dot local", [&](struct pfe_peer *pp) { return if_ggsn_dot_local_ifl(ifl_, pp); }, 3,
       166, {{"ifl", kIfl}, {"one", 1}}},
      {"tunnel token add",
       [&](struct pfe_peer *pp) { return if_msg_ifl_tunnel_token_add(&tok, pp); }, 3, 188,
       {{"ifl", kIfl}, {"peer_ifl", 777}, {"rx_hi", 0x1111}, {"rx_lo", 0x22222222}, {"tx_hi", 0x3333},
        {"tx_lo", 0x44444444}}},
      {"tunnel token delete",
       [&](struct pfe_peer *pp) { return if_msg_ifl_tunnel_token_delete(&tok, pp); }, 3, 189,
       {{"ifl", kIfl}, {"peer_ifl", 777}, {"rx_hi", 0x1111}, {"rx_lo", 0x22222222}, {"tx_hi", 0x3333},
        {"tx_lo", 0x44444444}}},
      {"SNMP index", [&](struct pfe_peer *pp) { return if_msg_ifl_snmp_update(ifl_, pp); }, 3, 201,
       {{"ifl", kIfl}, {"snmp", 555}}},
  };
  run_cases(p, cases);
}

TEST_F(if_pfe_msg, FamilyMessagesCarryTheirWireCodeAndData) {
  struct pfe_peer *p = engine();
  iff_t *v6 = h_->family(ifl_, 28);
  // One bit above and one below the 32-bit boundary, so a flags field cut to either half would be
  // noticed.
  v6->iff_flags = 0x0000000100000004ull;
  v6->iff_pfe_attr.ipf_attr_k = 0x4b4b4b4b;
  v6->iff_pfe_attr.ipf_attr_l = 0x4c4c;
  v6->iff_pfe_attr.ipf_attr_p = 0x40000007;
  // The values are 0x1101 to 0x1105. The third travels in one byte, so 0x1103 arrives as 0x03.
  for (int i = 0; i < 5; i++) v6->iff_pfe_attr.ipf_hw[i] = static_cast<uint16_t>(0x1101 + i);
  // Entry 21, the last, holds 0x2000 + 21 = 0x2015.
  for (int i = 0; i < 22; i++) v6->iff_pfe_attr.ipf_n[i] = static_cast<uint16_t>(0x2000 + i);
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  v6->iff_data = data;
  // The length is kept apart from the pointer, so both must be set for the six bytes to be sent.
  v6->iff_pfe_attr.ipf_data_len = sizeof data;
  iff_t *other = h_->family(ifl_, 33);  // no wire code of its own
  EXPECT_EQ(if_msg_ifl_family_add(v6, p), 0);
  EXPECT_EQ(if_msg_ifl_family_change(other, p), 0);
  // The delete has no family object to read from, so the caller supplies everything: family 28 and
  // 0x0bad, which arrives as hw5.
  EXPECT_EQ(if_msg_ifl_family_delete(kIfl, 2, 1, p, 28, 0x0bad), 0);
  // data is a local array, so the family must not keep pointing at it after the test.
  v6->iff_data = nullptr;
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 3u);
  for (const ifm_msg &m : msgs) EXPECT_TRUE(m.faults.empty()) << m.subtype << ": " << faults(m);
  const ifm_msg &add = msgs[0];
  EXPECT_EQ(add.subtype, IFM_IFL_FAMILY_ADD);
  // 140 + 6 = 146, and the next multiple of four is 148. data_len still gives the unrounded 6.
  EXPECT_EQ(add.len, 148u) << "140 and six bytes of data, rounded";
  EXPECT_EQ(add["iff_flags"], 0x0000000100000004ull);
  EXPECT_EQ(add["ifl"], kIfl);
  EXPECT_EQ(add["family"], 6u);
  EXPECT_EQ(add["attr_k"], 0x4b4b4b4bu);
  EXPECT_EQ(add["attr_l"], 0x4c4cu);
  EXPECT_EQ(add["hw1"], 0x1101u);
  EXPECT_EQ(add["hw3"], 0x03u) << "an 8-bit value";
  EXPECT_EQ(add["hw5"], 0x1105u);
  EXPECT_EQ(add["n0"], 0x2000u);
  EXPECT_EQ(add["n21"], 0x2015u);
  EXPECT_EQ(add["bd_index"], 0xffffu);
  EXPECT_EQ(add["mesh_group"], 0xffffu);
  EXPECT_EQ(add["attr_p"], 7u) << "bit 0x40000000 cleared";
  EXPECT_EQ(add["data_len"], 6u);
  EXPECT_EQ(add["data_len2"], 6u);
  EXPECT_EQ(add.raw.at("data"), bytes(data, data + 6));
  EXPECT_EQ(msgs[1].subtype, IFM_IFL_FAMILY_CHANGE);
  EXPECT_EQ(msgs[1]["family"], 1u) << "an unlisted family";
  EXPECT_EQ(msgs[1]["attr_p"], 0u);
  EXPECT_EQ(msgs[1].len, 140u);
  const ifm_msg &del = msgs[2];
  EXPECT_EQ(del.subtype, IFM_IFL_FAMILY_DELETE);
  EXPECT_EQ(del["ifl"], kIfl);
  EXPECT_EQ(del["family"], 6u);
  EXPECT_EQ(del["hw5"], 0x0badu);
  EXPECT_EQ(del["bd_index"], 0xffffu);
  EXPECT_EQ(del["mesh_group"], 0u);
  // Families 0, 3 and 62 are not listed in the mapping and fall back to 1, as family 33 did in the
  // change message above.
  const struct {
    uint8_t af;
    uint16_t code;
  } codes[] = {{2, 2}, {7, 10}, {28, 6}, {37, 5}, {40, 14}, {47, 23}, {50, 27}, {51, 36}, {54, 39},
               {55, 35}, {56, 40}, {60, 41}, {61, 44}, {0, 1}, {3, 1}, {62, 1}};
  for (const auto &c : codes) EXPECT_EQ(if_msg_family_code(c.af), c.code) << int{c.af};
}

// A VPLS family names its unit's bridge domain; a unit bound to a domain
// the table has no record of logs on the add and sends no index; a unit
// bound to none sends none quietly.
TEST_F(if_pfe_msg, VplsFamilyNamesItsBridgeDomain) {
  struct pfe_peer *p = engine();
  // Family 50 has wire code 27, and its messages look up the bridge domain of the unit.
  iff_t *vpls = h_->family(ifl_, 50);
  // 0xffff stands for no index. Only the add with answer 1 writes a log line; the same state on a
  // change stays quiet.
  const struct {
    const char *what;
    int bound;
    bool add;
    uint16_t want;
    bool logs;
  } cases[] = {{"bound", 0, true, 0x1234, false},
               {"bound, on a change", 0, false, 0x1234, false},
               {"bound without a record", 1, true, 0xffff, true},
               {"bound without a record, on a change", 1, false, 0xffff, false},
               {"not bound", -1, true, 0xffff, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ifbd_stub::answer = c.bound;
    ifbd_stub::index = 0x1234;
    // Moved up for every row, so a line written by an earlier row cannot satisfy or spoil this
    // one.
    log_start_ = kmem::log().size();
    ASSERT_EQ(c.add ? if_msg_ifl_family_add(vpls, p) : if_msg_ifl_family_change(vpls, p), 0);
    std::vector<ifm_msg> msgs = got(p);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].faults.empty()) << faults(msgs[0]);
    EXPECT_EQ(msgs[0]["family"], 27u);
    EXPECT_EQ(msgs[0]["bd_index"], c.want);
    EXPECT_EQ(ifbd_stub::asked, kIfl);
    // Compared with the expected flag and not merely checked for presence, so a line in a row that
    // should be quiet fails as well.
    EXPECT_EQ(logged("if_msg_ifl_family_add (301) - IFBD Not found\n"), c.logs) << log_text();
  }
  // The stub is global, so it returns to unbound for the tests that follow.
  ifbd_stub::answer = -1;
}

TEST_F(if_pfe_msg, PrefixesOverTwentyBytesSendNothing) {
  struct pfe_peer *p = engine();
  // 161 bits need 21 bytes, one more than the message field holds; the array has all 21, so only
  // the field is too small.
  uint8_t pfx[21] = {};
  // The answer is 0 although nothing goes out, so a caller cannot learn from it that the prefix
  // was dropped.
  EXPECT_EQ(if_msg_ifl_addr_add(ifl_, 2, pfx, 161, nullptr, 0, 0, p), 0);
  // The local prefix is empty and acceptable here, which leaves the destination as the reason for
  // sending nothing.
  EXPECT_EQ(if_msg_ifl_addr_add(ifl_, 2, pfx, 0, pfx, 161, 0, p), 0);
  EXPECT_EQ(if_msg_ifl_addr_delete(kIfl, 2, 1, 2, pfx, 161, nullptr, 0, 0, p), 0);
  EXPECT_TRUE(got(p).empty());
  EXPECT_EQ(if_msg_ifl_addr_add(ifl_, 2, pfx, 160, nullptr, 0, 0, p), 0);
  EXPECT_EQ(got(p).size(), 1u) << "160 bits fit";
}

TEST_F(if_pfe_msg, MulticastAddressOverItsFieldIsRefused) {
  struct pfe_peer *p = engine();
  uint8_t a[65] = {};
  // The address field has 64 bytes, and unlike an overlong prefix an overlong address is reported
  // to the caller.
  EXPECT_EQ(if_msg_ifl_maddr_add(ifl_, 18, 65, 0, a, p), EINVAL);
  EXPECT_TRUE(got(p).empty());
  EXPECT_EQ(if_msg_ifl_maddr_add(ifl_, 18, 64, 0, a, p), 0);
  EXPECT_EQ(got(p).size(), 1u);
}

TEST_F(if_pfe_msg, DemultiplexingSendsEachFamilyItsOwnWay) {
  struct pfe_peer *p = engine();
  // Bit 0 turns on IPv4 and bit 7 selects the source address. No IPv6 bit is set, so IPv6 gets a
  // delete.
  ifl_->ifl_pfe_attr.ipl_demux = 0x81;
  ASSERT_EQ(if_msg_ifl_demux_enable(ifl_, p, 1, 0), 0);
  std::vector<ifm_msg> msgs = got(p);
  // Both families are always told something once a message is due, an add or a delete, with IPv4
  // first.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_DEMUX_ADD);
  EXPECT_EQ(msgs[0]["mode"], 1u);
  EXPECT_EQ(msgs[0]["family"], 2u);
  EXPECT_EQ(msgs[0]["source"], 2u) << "bit 7: by source";
  EXPECT_EQ(msgs[1].subtype, IFM_IFL_DEMUX_DELETE) << "no IPv6 bit: the source bit alone enables nothing";
  EXPECT_EQ(msgs[1]["mode"], 0u);
  EXPECT_EQ(msgs[1]["family"], 6u);
  EXPECT_EQ(msgs[1]["source"], 2u);
  // Now the IPv6 bit alone, without bit 7: the roles of the two families swap and the source field
  // reads 3 instead of 2.
  ifl_->ifl_pfe_attr.ipl_demux = 0x08;
  // Operation 2 is a change, which sends only if the last argument has bit 0x4000; the later call
  // with 0x2000 sends nothing.
  ASSERT_EQ(if_msg_ifl_demux_enable(ifl_, p, 2, 0x4000), 0);
  msgs = got(p);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].subtype, IFM_IFL_DEMUX_DELETE);
  EXPECT_EQ(msgs[0]["source"], 3u);
  EXPECT_EQ(msgs[1].subtype, IFM_IFL_DEMUX_ADD);
  EXPECT_EQ(msgs[1]["mode"], 2u);
  // What sends nothing: a VLAN-demultiplexing device, a unit outside states
  // 14 to 16, an add without demux bits, a change without bit 0x4000.
  ifl_->ifl_pfe_attr.ipl_demux = 0;
  EXPECT_EQ(if_msg_ifl_demux_enable(ifl_, p, 1, 0), 0);
  // Demux bits are set again from here on, so the three calls below are each stopped by their own
  // condition and not by an empty value.
  ifl_->ifl_pfe_attr.ipl_demux = 0x01;
  EXPECT_EQ(if_msg_ifl_demux_enable(ifl_, p, 2, 0x2000), 0);
  ifl_->ifl_byte_d = 13;
  EXPECT_EQ(if_msg_ifl_demux_enable(ifl_, p, 1, 0), 0);
  ifl_->ifl_byte_d = 15;
  media(ifd_)->port_type = 107;
  EXPECT_EQ(if_msg_ifl_demux_enable(ifl_, p, 1, 0), 0);
  EXPECT_TRUE(got(p).empty());
}

TEST_F(if_pfe_msg, SubstructureHandlersByOperation) {
  struct pfe_peer *p = engine();
  struct if_tunnel_token_rec tok = {};
  tok.tt_ifl_index = kIfl;
  tok.tt_nic_slot = 2;
  // Operations are 1 for add, 2 for change and 3 for delete. A token cannot be changed, and the
  // caller is told so.
  EXPECT_EQ(if_msg_ifl_tunnel_token_update(p, &tok.tt_subs, 2), EOPNOTSUPP);
  EXPECT_EQ(if_msg_ifl_tunnel_token_update(p, &tok.tt_subs, 1), 0);
  EXPECT_EQ(if_msg_ifl_tunnel_token_update(p, &tok.tt_subs, 3), 0);
  // The token names its unit by index, and an add for a unit that is not there is an error. The
  // channel update further down treats the same situation as 0 with no message.
  tok.tt_ifl_index = 9999;
  EXPECT_EQ(if_msg_ifl_tunnel_token_add(&tok, p), EINVAL) << "no such unit";
  struct if_multipoint_subs mp = {};
  mp.mp_slot = 2;
  mp.mp_ifl_index = kIfl;
  mp.mp_value = 0x55;
  // In contrast to the token, a change of a multipoint record is accepted but sends nothing.
  EXPECT_EQ(if_msg_ifl_multipoint_update(p, &mp.mp_subs, 2), 0);
  EXPECT_EQ(if_msg_ifl_multipoint_update(p, &mp.mp_subs, 1), 0);
  EXPECT_EQ(if_msg_ifl_multipoint_update(p, &mp.mp_subs, 3), 0);
  struct if_channel_subs ch = {};
  ch.ch_ifl_index = kIfl;
  ch.ch_channel = 0x77;
  // No unit has this index, so the add goes out with channel_index 0 and does not fail.
  ch.ch_channel_index = 4242;  // gone: sent as none
  ch.ch_slot = 2;
  ch.ch_ifd_index = kIfd;
  EXPECT_EQ(if_msg_ifl_channel_update(p, &ch.ch_subs, 1), 0);
  EXPECT_EQ(if_msg_ifl_channel_update(p, &ch.ch_subs, 3), 0);
  EXPECT_EQ(if_msg_ifl_channel_update(p, &ch.ch_subs, 2), 0);
  ch.ch_ifl_index = 9999;
  EXPECT_EQ(if_msg_ifl_channel_update(p, &ch.ch_subs, 1), 0) << "a unit that is gone";
  std::vector<ifm_msg> msgs = got(p);
  std::vector<uint16_t> subtypes;
  for (const ifm_msg &m : msgs) {
    subtypes.push_back(m.subtype);
    EXPECT_TRUE(m.faults.empty()) << faults(m);
  }
  // Ten calls above led to six messages: the token add and delete, the multipoint add and delete,
  // and the channel add and delete, in calling order.
  EXPECT_EQ(subtypes, (std::vector<uint16_t>{188, 189, 80, 81, 97, 98}));
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[4]["channel_index"], 0u);
  EXPECT_EQ(msgs[4]["channel"], 0x77u);
}

TEST_F(if_pfe_msg, FilterBindingsAsTaggedRecords) {
  struct pfe_peer *p = engine();
  ASSERT_EQ(if_msg_ifl_filter_update(ifl_, p), 0);
  // The delete works from a saved record of unit, device, slot and PIC, so it does not need the
  // unit itself, and it sends the same unit record as the update.
  struct if_filter_bind_rec rec = {kIfl, kIfd, 2, 1};
  ASSERT_EQ(if_msg_ifl_filter_delete(&rec, p), 0);
  ASSERT_EQ(if_msg_ifd_filter_update(ifd_, p), 0);
  // Each binding is a flags word followed by a filter index; 0x1f2 needs two bytes, which makes
  // its byte order visible below.
  struct dfw_bind binds[2] = {{0x1, 30}, {0x4, 0x1f2}};
  struct dfw_apply_info bindings = {};
  bindings.binds = binds;
  bindings.binds_count = 2;
  ifl_->ifl_apply_info = &bindings;
  ASSERT_EQ(if_msg_ifl_filter_update(ifl_, p), 0);
  // bindings is a local, so the unit lets go of it as soon as the message is sent.
  ifl_->ifl_apply_info = nullptr;
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 4u);
  for (const ifm_msg &m : msgs) {
    EXPECT_EQ(m.type, IFM_FW_MSG_TYPE);
    EXPECT_EQ(m.subtype, IFM_FW_FILTER_BIND);
    EXPECT_TRUE(m.faults.empty()) << faults(m);
  }
  // The unit index 301 is 0x012d in four big-endian bytes, then the device index 17 in two, then
  // two zero bytes.
  const bytes unit_rec = {0, 0, 0x01, 0x2d, 0, kIfd, 0, 0};
  EXPECT_EQ(msgs[0].len, 12u) << "no bindings: the unit record only";
  ASSERT_EQ(msgs[0].records.size(), 1u);
  EXPECT_EQ(msgs[0].records[0].type, 3);
  // The record length includes its own four-byte header: 4 + 8 = 12.
  EXPECT_EQ(msgs[0].records[0].len, 12);
  EXPECT_EQ(msgs[0].records[0].value, unit_rec);
  EXPECT_EQ(msgs[1].len, 12u);
  EXPECT_EQ(msgs[1].records[0].value, unit_rec);
  ASSERT_EQ(msgs[2].records.size(), 1u);
  EXPECT_EQ(msgs[2].records[0].type, 2);
  // A device record carries only the device index in four bytes, so the message is 4 + 4 = 8 long.
  EXPECT_EQ(msgs[2].records[0].value, (bytes{0, 0, 0, kIfd}));
  EXPECT_EQ(msgs[2].len, 8u);
  ASSERT_EQ(msgs[3].records.size(), 2u) << "bindings add the apply record";
  EXPECT_EQ(msgs[3].records[1].type, 1);
  // Two bytes of count, two of zero, then eight for each of the two bindings make twenty. The
  // flags start with their low byte, while the index is big-endian: 0x1f2 ends in 0x1, 0xf2.
  EXPECT_EQ(msgs[3].records[1].value,
            (bytes{0, 2, 0, 0, 0x1, 0, 0, 0, 0, 0, 0, 30, 0x4, 0, 0, 0, 0, 0, 0x1, 0xf2}))
      << "the count, then each filter's flags and index";
}

TEST_F(if_pfe_msg, StormControlOnlyWhereItApplies) {
  struct pfe_peer *p = engine();
  struct ifl_storm_ctl own = {20, 30, 1};
  // With a record of its own the unit sends 20, 30 and 1 and no longer the default levels.
  ifl_->ifl_pfe_attr.ipl_storm = &own;
  qrv_product_type = 40;
  ASSERT_EQ(if_msg_ifl_st_ctl(ifl_, p), 0);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["bcast"], 20u);
  EXPECT_EQ(msgs[0]["unk_uni"], 30u);
  EXPECT_EQ(msgs[0]["flags"], 1u);
  // Each row breaks one condition and restores it, so the next row starts from a state in which
  // the message would be sent.
  const struct {
    const char *why;
    std::function<void()> set, undo;
  } off[] = {
      {"product 34", [] { qrv_product_type = 34; }, [] { qrv_product_type = 40; }},
      {"product 47", [] { qrv_product_type = 47; }, [] { qrv_product_type = 40; }},
      {"not Ethernet", [&] { media(ifd_)->link_type = 9; }, [&] { media(ifd_)->link_type = 3; }},
      {"off on the device", [&] { ifd_->ifd_pfe_attr.ipa_attr_q = 1; }, [&] { ifd_->ifd_pfe_attr.ipa_attr_q = 0; }},
      {"state 17", [&] { ifl_->ifl_byte_d = 17; }, [&] { ifl_->ifl_byte_d = 15; }},
      {"VLAN demux", [&] { media(ifd_)->port_type = 107; }, [&] { media(ifd_)->port_type = 33; }},
  };
  for (const auto &o : off) {
    o.set();
    // An inapplicable unit is no failure; the sender answers 0 and the peer sees nothing.
    EXPECT_EQ(if_msg_ifl_st_ctl(ifl_, p), 0) << o.why;
    EXPECT_TRUE(got(p).empty()) << o.why;
    o.undo();
  }
  // An aggregate member's levels come from its member record.
  struct ifl_storm_ctl agg = {1, 2, 3};
  ifl_->ifl_pfe_attr.ipl_agg_storm = &agg;
  // Port type 29 makes the unit an aggregate member. Its own record is still set, so bcast 1
  // instead of 20 shows which of the two is used.
  media(ifd_)->port_type = 29;
  ASSERT_EQ(if_msg_ifl_st_ctl(ifl_, p), 0);
  msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["bcast"], 1u);
  // own goes out of scope here, so the unit must not keep pointing at it.
  ifl_->ifl_pfe_attr.ipl_storm = nullptr;
}

TEST_F(if_pfe_msg, UnitAddOfAnIrbDeviceCarriesAttributeG) {
  struct pfe_peer *p = engine();
  // For port type 80 the stored 0x0606 is sent as attr_g, where the other port type gave 0xffff.
  media(ifd_)->port_type = 80;
  if_msg_ifl_add(ifl_, p);
  std::vector<ifm_msg> msgs = got(p);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["attr_g"], 0x0606u);
  // Unlike the device messages, a unit message without a peer is not spread to all interested
  // engines: it goes to nobody.
  if_msg_ifl_add(ifl_, nullptr);
  EXPECT_EQ(if_msg_ifl_remove(kIfl, 2, 1, nullptr), 0);
  EXPECT_TRUE(got(p).empty()) << "no peer, no unit message";
}

}  // namespace
}  // namespace tnpt

namespace tnpt {
namespace {

TEST_F(if_pfe_msg, PassThroughIsQueuedOnTheDeviceRecord) {
  int data = 0;
  // The pass-through hangs on the device's interface-state record, which does not exist before the
  // attach below.
  EXPECT_EQ(if_msg_set_pass_thru(ifd_, &data, 3, 7), ENOENT) << "a device without its record";
  rtst::route_clients_init();
  // Other tests in the same program may have registered the device methods already, so they are
  // set up only if missing.
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  // A client that takes devices keeps what is queued for it.
  struct rts_ifcl *client = nullptr;
  // The mask selects the device kind only. The client must be open before the attach and the two
  // calls, or nothing would hold the queued entries.
  ASSERT_EQ(rts_ifstate_client_open(&client, 1, 1ull << RTS_IFSTATE_IFD, 0, 0, 0, "if88a"), 0);
  rts_ifd_ifstate_attach(ifd_);
  ASSERT_NE(ifd_->ifd_ifstate, nullptr);
  ASSERT_EQ(if_msg_set_pass_thru(ifd_, &data, 3, 0x1234), 0);
  ASSERT_EQ(if_msg_media_set_pass_thru(ifd_, &data, 4, 9), 0);
  const rts_ifstate_methods *m = rts_ifstate_methods_of(ifd_->ifd_ifstate->rts_ifs_ident.type);
  auto *subs = static_cast<rts_ifs_subs_list *>(m->get_handle(ifd_->ifd_ifstate, IFS_HANDLE_SUBS));
  // The list yields generic nodes. The cast relies on the node lying at the start of
  // if_pass_thru_subs.
  std::vector<const struct if_pass_thru_subs *> queued;
  for (struct rts_ifs_subs *n = subs->first(); n != nullptr; n = subs->next(n))
    queued.push_back(reinterpret_cast<const struct if_pass_thru_subs *>(n));
  // Both calls queue their own entry, in calling order, and neither replaces the other.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]->pt_subs.kind, IF_SUBS_PASS_THRU);
  EXPECT_EQ(queued[0]->pt_flag, 1);
  EXPECT_EQ(queued[0]->pt_ifd, ifd_);
  EXPECT_EQ(queued[0]->pt_data, &data);
  // The fourth argument arrives as the number and the third as the value, so 3 and 0x1234 must not
  // change places.
  EXPECT_EQ(queued[0]->pt_number, 0x1234);
  EXPECT_EQ(queued[0]->pt_value, 3);
  EXPECT_EQ(queued[1]->pt_subs.kind, IF_SUBS_MEDIA_PASS_THRU);
  EXPECT_EQ(queued[1]->pt_value, 4);
  // The device's record is detached first, while the client it was queued for is still open.
  rts_ifd_ifstate_detach(ifd_);
  rts_ifstate_client_close(client);
}

}  // namespace
}  // namespace tnpt
