// A daemon's interface configuration reaching the engines end to end: the
// device, unit, family and address messages are written to a routing
// socket as a daemon encodes them, the interface layer makes the objects on
// an engine device kind of this file, and two engines connected to the test
// peer over reliable-datagram connections identify themselves, resynchronise
// and go Online; their proxies (driven by hand) deliver the changes through
// the forwarding-engine class's update vector, and each engine's messages
// are read back with the test peer's own decoder, in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "if_plain_records.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "ml_recording_table.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"
#include "idl/sockaddr_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_dev.h"
#include "net/if_family.h"
#include "net/if_dl.h"
#include "net/if_local.h"
#include "net/if_ml_platform.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "net/if_unit.h"
#include "net/if_var_calls.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_services.h"
#include "netpfe/if_pfe_services_chan.h"
#include "netpfe/if_pfe_tdm.h"
#include "netpfe/if_rlsq.h"
#include "netpfe/pfe_handlers.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pfe_peer_ifclient.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_pic_msg.h"
#include "peer/ifm_decode.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace tnpt {
namespace {

using tnp_peer::ifm_msg;
using subtypes = std::vector<uint16_t>;

constexpr char kDevName[] = "xe-1/0/0";
constexpr uint16_t kDevIndex = 140;
constexpr uint32_t kUnitIndex = 340;

// ---- an engine device kind ----
// Devices of the kind live on an engine, so they are present from their
// add; units, families and addresses are plain records.

int xe_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *req) {
  if (op == IFOP_DELETE) {
    ifd_detach(ifd);
    kern_free(ifd, M_IFDEVICE);
    return 0;
  }
  // A change reports what it touched: the device flags, and the media
  // when the request carries them.
  ifd->ifd_status = req->idr_status;
  uint32_t changed = 0x2;
  if (req->idr_media != nullptr) {
    ifd->ifd_media = *req->idr_media;
    changed |= 0x4;
  }
  ifd_change(ifd, changed);
  return 0;
}

int xe_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  switch (op) {
    case IFOP_ADD: return plain_records::unit_add(ifd, req, out);
    case IFOP_DELETE: return plain_records::unit_delete(ifl, out);
    default: return 0;
  }
}

int xe_ifarequest(iff_t *iff, int op, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                  uint16_t, void *, uint16_t plen, uint16_t flags, ifa_t **out) {
  return plain_records::address_request(iff, op, plen, flags, out);
}

const struct iff_procs xe_family_procs = [] {
  struct iff_procs p{};
  p.ifarequest = xe_ifarequest;
  return p;
}();

int xe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  switch (op) {
    case IFOP_ADD: return plain_records::family_add(ifl, req, &xe_family_procs, out);
    case IFOP_DELETE: return plain_records::family_delete(iff, out);
    default:
      *out = iff;
      return 0;
  }
}

int xe_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  auto *d = static_cast<ifd_t *>(kern_malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO));
  memcpy(d->ifd_name, name, namelen);
  d->ifd_index = req->idr_index;
  d->ifd_status = req->idr_status;
  d->ifd_snmp_index = req->idr_snmp_index;
  if (req->idr_media != nullptr) d->ifd_media = *req->idr_media;
  d->ifd_porttype = d->ifd_media.ifm_porttype;
  d->ifd_flags |= IFDF_PRESENT;
  d->ifd_ops.ifdconfig = xe_ifdconfig;
  d->ifd_ops.iflconfig = xe_iflconfig;
  d->ifd_ops.iffconfig = xe_iffconfig;
  if (int e = ifd_attach(d); e != 0) {
    kern_free(d, M_IFDEVICE);
    return e;
  }
  *out = d;
  return 0;
}

struct ifd_add_entry xe_entry = [] {
  struct ifd_add_entry e{};
  strcpy(e.iae_name, "xe");
  e.iae_add = xe_add;
  return e;
}();

// ---- the daemon's messages ----

struct rts_hdr header(uint8_t type, uint8_t op) {
  struct rts_hdr h = {};
  h.type = type;
  h.op = op;
  h.seqno = 1;
  h.version = rts_versions[type + 1];  // the version the socket expects
  return h;
}
template <typename M>
bytes encode(uint32_t type, M *body) {
  struct rts_msg m = {};
  m.type = type;
  m.u.ptr = body;
  bytes out(4096);
  out.resize(idr_encode_rts_msg_0(&m, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}
// A device a request names: its name, index, port type and link type, and
// the index of its unit 0.
struct dev_spec {
  const char *name;
  uint16_t index;
  uint16_t port;
  uint8_t link;
  uint32_t unit_index;
};
constexpr dev_spec kXe = {kDevName, kDevIndex, 5, 3, kUnitIndex};
uint8_t *name_bytes(const dev_spec &d) { return reinterpret_cast<uint8_t *>(const_cast<char *>(d.name)); }
uint32_t name_len(const dev_spec &d) { return static_cast<uint32_t>(strlen(d.name) + 1); }  // NUL included

// The PIC the device is on (slot 1, PIC 0), of a type with the generic vector.
bytes pic_msg_of(uint8_t op) {
  struct pic_msg m = {};
  m.hdr = header(RTM_PIC, op);
  m.addr = 1 * 4 + 0;
  m.type = 0x0e01;
  m.flags = 1;  // present
  return encode(RTM_PIC, &m);
}

bytes device_msg(uint8_t op, const dev_spec &d = kXe) {
  struct ifmedia media = {};
  media.mtu = 1514;
  media.link_type = d.link;
  media.slot = 1;
  media.pic = 0;
  media.port_type = d.port;
  media.speed = 10000000000ull;
  struct ifdev_msg m = {};
  m.hdr = header(5, op);
  m.index = d.index;
  m.name = name_bytes(d);
  m.name_len = name_len(d);
  m.media = &media;
  m.media_count = 1;
  return encode(5, &m);
}
// A message of type t about unit 0 of the device: the unit, family and
// address messages name it alike.
template <typename M>
M of_the_unit(uint8_t t, uint8_t op, const dev_spec &d = kXe) {
  M m = {};
  m.hdr = header(t, op);
  m.unit = 0;
  m.ifl.idx = d.unit_index;
  m.ifd_index = d.index;
  m.ifd_name = name_bytes(d);
  m.ifd_name_len = name_len(d);
  return m;
}
bytes unit_msg(uint8_t op, const dev_spec &d = kXe) {
  auto m = of_the_unit<struct ifl_msg>(6, op, d);
  m.snmp_index = 600;
  return encode(6, &m);
}
bytes family_msg(uint8_t op, const dev_spec &d = kXe) {
  auto m = of_the_unit<struct iff_msg>(7, op, d);
  m.af = 2;
  return encode(7, &m);
}
bytes address_msg(uint8_t op, const dev_spec &d = kXe) {
  static uint8_t local[4] = {10, 1, 0, 1};
  static uint8_t subnet[4] = {10, 1, 0, 0};
  auto m = of_the_unit<struct ifa_msg>(8, op, d);
  m.af = 2;
  m.plen = 24;
  m.local = {32, local, 4};
  m.subnet = {24, subnet, 3};
  return encode(8, &m);
}

// The peer information of an engine (or of a PIC, by its class): the
// interface kinds of the queue, and the interface-management subtypes its
// receive table takes.
bytes engine_info(uint32_t index, const std::vector<int> &refused, uint32_t cls = PFE_PEER_CLASS_PFE) {
  bytes b;
  put32(b, 0);
  put32(b, 5000);
  put32(b, 0x11);
  put32(b, 0x22);
  for (uint32_t w : {uint32_t{PFE_PEER_TYPE_PFPC}, index, 1u, cls, 0u, 0u, 0u})
    put32(b, w);
  b.push_back(0);
  b.push_back(0);
  put16(b, 0);
  bytes table(PFE_PEER_RCV_TABLE_LEN, 0);
  const uint64_t interests = 1ull << RTS_IFSTATE_IFD | 1ull << RTS_IFSTATE_IFL | 1ull << RTS_IFSTATE_IFF |
                             1ull << RTS_IFSTATE_IFA;
  for (int i = 0; i < 8; i++) table[i] = static_cast<uint8_t>(interests >> (56 - 8 * i));
  for (int st = 0; st <= PFE_RCV_IFM_MAX_SUBTYPE; st++) table[PFE_RCV_IFM_CODES + st] = PFE_RCV_ALWAYS;
  for (int st : refused) table[PFE_RCV_IFM_CODES + st] = 0;
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

class if_pfe_daemon : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    saved_fpcs_ = qrv_router_max_fpc_slots;
    saved_caps_ = *qrv_cap_p;
    qrv_router_max_fpc_slots = 12;
    qrv_cap_p->re_master = 1;
    qrv_cap_p->gres_backup = 0;
    qrv_cap_p->has_replicas = 0;
    rtst::route_clients_init();
    // The engines' clients of the queue are the peer layer's.
    for (uint32_t t = IFSTATE_CLIENT_RE_PEER; t <= IFSTATE_CLIENT_PIC_PEER; t++) client_methods[t] = &peer_client_methods;
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    if (iflocal_ch_tbl == nullptr) ifinit(nullptr);
    if (rts_ifstate_methods_of(RTS_IFS_PIC) == nullptr) rts_pic_ifstate_init(nullptr);
    rts_pic_msg_init(nullptr);
    if (pic_table == nullptr) pic_table_init();
    ifd_add_register(&xe_entry);
    pfpc_module_init(nullptr);
    saved_vector_ = peer_update_vectors[PFE_PEER_CLASS_PFE];
    resync_class_pfe_init(nullptr);  // the forwarding-engine class's vector
    fd_ = rts();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ifd_add_unregister(&xe_entry);
    peer_update_vector_register(PFE_PEER_CLASS_PFE, saved_vector_);
    PeerIpc::TearDown();
    qrv_router_max_fpc_slots = saved_fpcs_;
    *qrv_cap_p = saved_caps_;
  }

  struct engine {
    struct pfe_peer *peer = nullptr;
    int key = -1;
    size_t seen = 0;
  };
  // The engine of an FPC slot on a further connection to the test peer:
  // it introduces itself, asks for its state when its type waits to be
  // asked, and is Online once that is replayed.
  engine connect_engine(uint32_t index, const std::vector<int> &refused, uint32_t cls = PFE_PEER_CLASS_PFE) {
    engine e;
    struct socket *so = keys_.empty() ? connect_peer() : connect_again();
    for (auto &[key, c] : peer_->conns())
      if (c.state == tnp_peer::rdp_conn::open && !taken(key)) e.key = key;
    keys_.push_back(e.key);
    e.peer = pfe_peer_alloc(so, PFE_PEER_TYPE_PFPC, index, kPeer, 1);
    EXPECT_NE(e.peer, nullptr);
    if (e.peer == nullptr) return e;
    say(e, packet({submsg(PFE_MSG_TYPE, PFE_MSG_PEER_INFO, engine_info(index, refused, cls))}));
    if (e.peer->peer_state == PFE_MGMT_STATE_OPENING) {
      bytes ask;
      put32(ask, PFE_PEER_TYPE_PFPC);
      put32(ask, index);
      say(e, packet({submsg(PFE_MSG_TYPE, PFE_MSG_RESYNC, ask)}));
    }
    for (int i = 0; i < 5; i++) serve(e);
    EXPECT_EQ(e.peer->peer_state, PFE_MGMT_STATE_ONLINE);
    (void)got(e);
    return e;
  }
  bool taken(int key) const {
    for (int k : keys_)
      if (k == key) return true;
    return false;
  }
  void say(engine &e, const bytes &pkt) {
    peer_->rdp_send(e.key, pkt, now_ms);
    tick_ms(60);
    peer_proxy_service(e.peer);
  }
  // One pass of the engine's proxy, with the clock and frames moving.
  void serve(engine &e) {
    peer_proxy_service(e.peer);
    tick_ms(30);
  }
  // The interface-management messages the engine got since the last look.
  std::vector<ifm_msg> got(engine &e) {
    EXPECT_EQ(peer_flush(e.peer), 0);
    for (int i = 0; i < 30; i++) step();
    tnp_peer::rdp_conn *c = peer_->conn(e.key);
    std::vector<bytes> fresh;
    if (c != nullptr && c->received.size() > e.seen)
      fresh.assign(c->received.begin() + static_cast<long>(e.seen), c->received.end());
    if (c != nullptr) e.seen = c->received.size();
    std::vector<ifm_msg> out;
    for (ifm_msg &m : tnp_peer::ifm_decode_all(fresh))
      if (m.type == IFM_MSG_TYPE) out.push_back(std::move(m));
    return out;
  }
  static subtypes subtypes_of(const std::vector<ifm_msg> &msgs) {
    subtypes s;
    for (const ifm_msg &m : msgs) s.push_back(m.subtype);
    return s;
  }

  int fd_ = -1;
  std::vector<int> keys_;
  int saved_fpcs_ = 0;
  peer_update_fn *const *saved_vector_ = nullptr;
  struct qrv_kernel_caps saved_caps_ = {};
};

TEST_F(if_pfe_daemon, ConfigurationReachesTwoEnginesInOrderWhereTheyTakeIt) {
  engine a = connect_engine(1, {});
  engine b = connect_engine(2, {IFM_IFL_FAMILY_ADD, IFM_IFL_FAMILY_CHANGE, IFM_IFL_FAMILY_DELETE});

  // The daemon's requests, each answered before the next: the PIC the
  // device is on, then the device and what it carries.
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_ADD)), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD)), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_CHANGE)), 0);
  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_ADD)), 0);
  ASSERT_EQ(put_msg(fd_, family_msg(RTM_OP_ADD)), 0);
  ASSERT_EQ(put_msg(fd_, address_msg(RTM_OP_ADD)), 0);
  ifd_t *dev = ifd_lookup_index(kDevIndex);
  ASSERT_NE(dev, nullptr);

  for (int i = 0; i < 6; i++) {
    serve(a);
    serve(b);
  }
  std::vector<ifm_msg> at_a = got(a), at_b = got(b);
  for (const auto *msgs : {&at_a, &at_b})
    for (const ifm_msg &m : *msgs) EXPECT_TRUE(m.faults.empty()) << m.subtype;
  // The device's add with the flags and media of its change folded in:
  // add, flags, media (no engine owns its media state, so no engine is
  // told it); the unit with its encapsulation, flags and SNMP index; then
  // the family and the address.
  EXPECT_EQ(subtypes_of(at_a), (subtypes{IFM_IFD_ADD, IFM_IFD_FCONFIG, IFM_IFD_MCONFIG,
                                         IFM_IFL_ADD, IFM_IFL_CONFIG_ENCAP, IFM_IFL_CONFIG_FLAGS, IFM_IFL_SNMP,
                                         IFM_IFL_FAMILY_ADD, IFM_IFL_ADDR_ADD}));
  EXPECT_EQ(subtypes_of(at_b), (subtypes{IFM_IFD_ADD, IFM_IFD_FCONFIG, IFM_IFD_MCONFIG,
                                         IFM_IFL_ADD, IFM_IFL_CONFIG_ENCAP, IFM_IFL_CONFIG_FLAGS, IFM_IFL_SNMP,
                                         IFM_IFL_ADDR_ADD}))
      << "the engine that refuses family messages gets none";
  for (const auto *msgs : {&at_a, &at_b})
    for (const ifm_msg &m : *msgs) {
      SCOPED_TRACE(m.subtype);
      switch (m.subtype) {
        case IFM_IFD_ADD:
          EXPECT_EQ(m["ifd"], kDevIndex);
          EXPECT_EQ(m["slot"], 1u);
          EXPECT_EQ(bytes(m.raw.at("name").begin(), m.raw.at("name").begin() + 8), bytes(kDevName, kDevName + 8));
          break;
        case IFM_IFD_MCONFIG: EXPECT_EQ(m["mtu"], 1514u); break;
        case IFM_IFL_ADD:
          EXPECT_EQ(m["ifd"], kDevIndex);
          EXPECT_EQ(m["ifl"], kUnitIndex);
          EXPECT_EQ(m["snmp"], 600u);
          break;
        case IFM_IFL_FAMILY_ADD:
          EXPECT_EQ(m["ifl"], kUnitIndex);
          EXPECT_EQ(m["family"], 2u);
          break;
        case IFM_IFL_ADDR_ADD:
          EXPECT_EQ(m["ifd"], kDevIndex);
          EXPECT_EQ(m["ifl"], kUnitIndex);
          break;
        default: break;
      }
    }

  // Taken down again in reverse, the engines hear the withdrawals in order.
  ASSERT_EQ(put_msg(fd_, address_msg(RTM_OP_DELETE)), 0);
  ASSERT_EQ(put_msg(fd_, family_msg(RTM_OP_DELETE)), 0);
  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_DELETE)), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE)), 0);
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_DELETE)), 0);
  for (int i = 0; i < 6; i++) {
    serve(a);
    serve(b);
  }
  EXPECT_EQ(subtypes_of(got(a)),
            (subtypes{IFM_IFL_ADDR_DELETE, IFM_IFL_FAMILY_DELETE, IFM_IFL_REMOVE, IFM_IFD_REMOVE}));
  EXPECT_EQ(subtypes_of(got(b)), (subtypes{IFM_IFL_ADDR_DELETE, IFM_IFL_REMOVE, IFM_IFD_REMOVE}));
  EXPECT_EQ(ifd_lookup_index(kDevIndex), nullptr);
}

// A services card's own addresses: the address a daemon gives a unit of a
// services device reaches the card (the PIC-class peer of its slot and
// PIC) as well as the engine, and the daemon's delete of it reaches both
// too, so that the card does not keep answering for an address it lost.
TEST_F(if_pfe_daemon, AServicesUnitsAddressComesAndGoesOnItsCard) {
  if (ifd_add_find(3, "sp-") == nullptr) if_pfe_services_attach();
  peer_update_fn *const *saved_pic = peer_update_vectors[PFE_PEER_CLASS_PIC];
  peer_update_pic_register(nullptr);
  engine fpc = connect_engine(1, {});
  engine card = connect_engine(1 * 4 + 0, {}, PFE_PEER_CLASS_PIC);
  ASSERT_EQ(card.peer->peer_class, PFE_PEER_CLASS_PIC);
  const dev_spec sp = {"sp-1/0/0", 170, 53, 3, 370};
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_ADD)), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, sp)), 0);
  // The internet family is not started in this program: the services
  // unit's families are this file's plain records.
  ifd_t *dev = ifd_lookup_index(sp.index);
  ASSERT_NE(dev, nullptr);
  dev->ifd_ops.iffconfig = xe_iffconfig;
  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_ADD, sp)), 0);
  ifl_t *unit = ifl_lookup_index(sp.unit_index);
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(if_pfe_services_ifl_is_interesting(unit->ifl_subtype)) << int{unit->ifl_subtype};
  ASSERT_EQ(put_msg(fd_, family_msg(RTM_OP_ADD, sp)), 0);
  ASSERT_EQ(put_msg(fd_, address_msg(RTM_OP_ADD, sp)), 0);
  auto served = [&] {
    for (int i = 0; i < 6; i++) {
      serve(fpc);
      serve(card);
    }
  };
  auto count = [](const subtypes &s, uint16_t st) { return std::count(s.begin(), s.end(), st); };
  served();
  const subtypes at_fpc = subtypes_of(got(fpc)), at_card = subtypes_of(got(card));
  EXPECT_EQ(count(at_fpc, IFM_IFL_ADDR_ADD), 1);
  EXPECT_EQ(count(at_card, IFM_IFL_ADDR_ADD), 1) << "the card is told of its unit's address";

  ASSERT_EQ(put_msg(fd_, address_msg(RTM_OP_DELETE, sp)), 0);
  served();
  const std::vector<ifm_msg> fpc_del = got(fpc), card_del = got(card);
  EXPECT_EQ(subtypes_of(fpc_del), subtypes{IFM_IFL_ADDR_DELETE});
  ASSERT_EQ(subtypes_of(card_del), subtypes{IFM_IFL_ADDR_DELETE}) << "the card hears the delete too";
  EXPECT_EQ(card_del[0]["ifl"], sp.unit_index);

  ASSERT_EQ(put_msg(fd_, family_msg(RTM_OP_DELETE, sp)), 0);
  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_DELETE, sp)), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE, sp)), 0);
  served();
  (void)got(fpc);
  (void)got(card);
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_DELETE)), 0);
  peer_update_vector_register(PFE_PEER_CLASS_PIC, saved_pic);
}

// ---- the link-layer modules behind the media-layer tables ----

// The multilink module is loaded apart from the kernel: without its table
// a daemon's redundant link-services bundle is refused and said so, for
// every port type the add takes, and a unit on a link-services port goes
// to the engines without the multilink address it cannot have.
TEST_F(if_pfe_daemon, WithoutTheMultilinkModuleBundlesAreRefusedAndUnitsGoWithoutItsAddress) {
  if (ifd_add_find(4, "rlsq") == nullptr) rlsq_initialize();
  const struct if_pfe_ml_apis *saved = if_pfe_drv_ml_set_apis(nullptr);
  engine a = connect_engine(1, {});
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_ADD)), 0);
  for (uint16_t port : {uint16_t{IFDP_RLSQ}, uint16_t{64}, uint16_t{73}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, {"rlsq0", 150, port, 3, 0})), -ENODEV);
    EXPECT_EQ(ifd_lookup_index(150), nullptr);
    EXPECT_TRUE(logged("rlsq_ifd_add: Multilink(rlsq0) driver APIs missing!\n"));
  }
  for (const dev_spec &d : {dev_spec{"xe-1/0/1", 151, 64, 3, 351}, dev_spec{"xe-1/0/2", 152, 73, 3, 352}}) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, d)), 0);
    ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_ADD, d)), 0);
    for (int i = 0; i < 4; i++) serve(a);
    const subtypes seen = subtypes_of(got(a));
    EXPECT_EQ(seen.front(), IFM_IFD_ADD);
    EXPECT_NE(std::find(seen.begin(), seen.end(), IFM_IFL_ADD), seen.end()) << "the unit reaches the engine";
    EXPECT_EQ(std::find(seen.begin(), seen.end(), IFM_IFL_ADDR_ADD), seen.end()) << "without a multilink address";
    EXPECT_TRUE(logged(std::string("if_pfe_ifl_addr_add: Multilink(") + d.name + ") driver APIs missing!\n"));
    ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_DELETE, d)), 0);
    ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE, d)), 0);
    for (int i = 0; i < 4; i++) serve(a);
    EXPECT_EQ(subtypes_of(got(a)), (subtypes{IFM_IFL_REMOVE, IFM_IFD_REMOVE}));
  }
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_DELETE)), 0);
  (void)if_pfe_drv_ml_set_apis(saved);
}

// ---- link-services members of the multilink module ----

// The multilink module of these cases: the recording table, whose device
// add makes link-services members as the module does (units and families
// are plain records, the redundancy family is the driver's).
int member_ifdconfig(ifd_t *ifd, int op, struct ifdconfig_req *) {
  if (op == IFOP_DELETE) {
    ifd_detach(ifd);
    kern_free(ifd, M_IFDEVICE);
  }
  return 0;
}

int member_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra) {
  const unsigned af = iff != nullptr ? iff->iff_af : req != nullptr ? req->ifr_af : 0;
  if (af == RLSQ_FAMILY) return rlsq_iffconfig(ifl, iff, op, req, out, nullptr);
  return xe_iffconfig(ifl, iff, op, req, out, extra);
}

int member_add(void *, int, unsigned namelen, const char *name, struct ifdconfig_req *req, ifd_t **out) {
  auto *d = static_cast<ifd_t *>(kern_malloc(sizeof(ifd_t), M_IFDEVICE, M_WAITOK | M_ZERO));
  memcpy(d->ifd_name, name, namelen);
  d->ifd_index = req->idr_index;
  if (req->idr_media != nullptr) d->ifd_media = *req->idr_media;
  d->ifd_porttype = d->ifd_media.ifm_porttype;
  d->ifd_encap = ML_ENCAP_MLPPP;
  d->ifd_flags |= IFDF_PRESENT;
  d->ifd_ops.ifdconfig = member_ifdconfig;
  d->ifd_ops.iflconfig = xe_iflconfig;
  d->ifd_ops.iffconfig = member_iffconfig;
  if (int e = ifd_attach(d); e != 0) {
    kern_free(d, M_IFDEVICE);
    return e;
  }
  *out = d;
  return 0;
}

const struct if_pfe_ml_apis member_ml_apis = [] {
  struct if_pfe_ml_apis t = ml_recording_apis;
  t.ifd_add = member_add;
  return t;
}();

// A member's unit, with an SNMP index of its own.
bytes member_unit_msg(uint8_t op, const dev_spec &d) {
  auto m = of_the_unit<struct ifl_msg>(6, op, d);
  m.snmp_index = 1000 + d.index;
  return encode(6, &m);
}

// The redundancy family of a member: the link-level address names the
// bundle unit (name, name length, primary byte).
bytes member_family_msg(uint8_t op, const dev_spec &d, uint8_t primary) {
  static uint8_t sdl[12 + 15];
  memset(sdl, 0, sizeof sdl);
  sdl[0] = sizeof sdl;
  sdl[1] = 18;
  sdl[8] = 244;  // a member's address
  sdl[SDL_ALEN] = 15;
  memcpy(sdl + SDL_DATA, "rlsq0.0", 7);
  sdl[SDL_DATA + 13] = 7;
  sdl[SDL_DATA + 14] = primary;
  static sockaddr_idl addr;
  addr = {};
  addr.addr = reinterpret_cast<struct sockaddr *>(sdl);
  auto m = of_the_unit<struct iff_msg>(7, op, d);
  m.af = RLSQ_FAMILY;
  m.addr = &addr;
  m.addr_count = 1;
  return encode(7, &m);
}

// The multilink module keeps a record of each member: a member device a
// daemon deletes takes its record with it (a device made later, at the
// same address or not, starts with none), and a member the module has no
// room for is refused with ENOSPC and said so, not joined with fields that
// are dropped; once a member goes its room is there again.
TEST_F(if_pfe_daemon, MemberRecordsGoWithTheirDevicesAndAFullTableRefusesTheJoin) {
  if (ifd_add_find(4, "rlsq") == nullptr) rlsq_initialize();
  const struct if_pfe_ml_apis *saved = if_pfe_drv_ml_set_apis(&member_ml_apis);
  ml_recording_reset();
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_ADD)), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 80; i++) names.push_back("rlsq" + std::to_string(100 + i));
  auto spec = [&names](int i) {
    return dev_spec{names[static_cast<size_t>(i)].c_str(), static_cast<uint16_t>(200 + i), ML_PORTTYPE_LSQ, 3,
                    static_cast<uint32_t>(400 + i)};
  };
  auto make = [&](int i) {
    ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, spec(i))), 0) << names[static_cast<size_t>(i)];
    ASSERT_EQ(put_msg(fd_, member_unit_msg(RTM_OP_ADD, spec(i))), 0);
  };
  auto remove = [&](int i, bool joined) {
    if (joined) ASSERT_EQ(put_msg(fd_, member_family_msg(RTM_OP_DELETE, spec(i), 0)), 0);
    ASSERT_EQ(put_msg(fd_, member_unit_msg(RTM_OP_DELETE, spec(i))), 0);
    ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE, spec(i))), 0);
  };

  // A primary member joins: its record says so. Deleted, the device's
  // record is gone; the device made next starts without one.
  make(0);
  ifd_t *first = ifd_lookup_index(200);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(put_msg(fd_, member_family_msg(RTM_OP_ADD, spec(0), 1)), 0);
  ASSERT_NE(ml_ifd_member_fields_find(first, ML_ENCAP_MLPPP), nullptr);
  EXPECT_EQ(ml_ifd_member_fields_find(first, ML_ENCAP_MLPPP)->primary, 1);
  remove(0, true);
  EXPECT_EQ(ml_ifd_member_fields_find(first, ML_ENCAP_MLPPP), nullptr);
  make(1);
  ifd_t *next = ifd_lookup_index(201);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ml_ifd_member_fields_find(next, ML_ENCAP_MLPPP), nullptr) << (next == first ? "at the same address" : "");
  remove(1, false);

  // Members join until the module has no room (its 64 records, less what
  // other devices hold): the next is refused and logged, and takes a
  // departed member's room.
  int joined = 0, refused_at = -1;
  for (int i = 2; i < 80 && refused_at < 0; i++) {
    make(i);
    const int e = put_msg(fd_, member_family_msg(RTM_OP_ADD, spec(i), 0));
    if (e == 0) {
      joined++;
      continue;
    }
    EXPECT_EQ(e, -ENOSPC);
    refused_at = i;
  }
  ASSERT_GE(refused_at, 0) << joined << " members joined";
  EXPECT_LE(joined, 64);
  EXPECT_TRUE(logged("ml_ifd_record: no room for the multilink record of " + names[static_cast<size_t>(refused_at)] +
                     " (64 devices)\n"));
  EXPECT_EQ(ifd_lookup_index(static_cast<uint16_t>(200 + refused_at))->ifd_ifls.pr_top != nullptr, true);
  remove(2, true);
  EXPECT_EQ(put_msg(fd_, member_family_msg(RTM_OP_ADD, spec(refused_at), 0)), 0);
  for (int i = 3; i <= refused_at; i++) remove(i, true);
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_DELETE)), 0);
  (void)if_pfe_drv_ml_set_apis(saved);
  ml_recording_reset();
}

// The circuit-emulation port context the PIC's own code installs (it comes
// from outside the kernel): it counts the units the TDM driver hands it.
struct ce_port {
  struct if_pfe_tdm_port_context ctx;
  std::vector<std::pair<char, ifl_t *>> calls;
  uint8_t record[4] = {0x2a};  // the unit's cookie first
};
ce_port *ce_port_of(void *ctx) { return reinterpret_cast<ce_port *>(static_cast<char *>(ctx) - offsetof(ce_port, ctx)); }
const struct if_pfe_tdm_port_ops kCePortOps = {
    [](void *) { return 0; },
    [](void *c, ifl_t *l) {
      ce_port_of(c)->calls.emplace_back('+', l);
      return 0;
    },
    [](void *c, ifl_t *l) {
      ce_port_of(c)->calls.emplace_back('-', l);
      return 0;
    },
    nullptr};

// A device a daemon turns into a circuit-emulation (TDM) device: its unit
// is handed to the port context of its PIC through the TDM driver's unit
// hooks, reaches the engine, and goes again with nothing left behind.
// Without a port context the change and the unit are refused, never fatal.
TEST_F(if_pfe_daemon, TdmUnitsLiveInTheirPortContext) {
  if (ifd_add_find(3, "sp-") == nullptr) if_pfe_services_attach();
  engine a = connect_engine(1, {});
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_ADD)), 0);
  struct pic *pic = pic_find(1, 0);
  ASSERT_NE(pic, nullptr);
  const int64_t devbuf = kmem::blocks(M_DEVBUF);

  const dev_spec bare = {"sp-1/0/1", 161, 53, 3, 361};
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, bare)), 0);
  EXPECT_EQ(put_msg(fd_, device_msg(RTM_OP_CHANGE, {bare.name, bare.index, bare.port, 73, bare.unit_index})), -EBADF)
      << "no port context on the PIC";
  EXPECT_EQ(put_msg(fd_, unit_msg(RTM_OP_ADD, bare)), -ENOMEM) << "the TDM driver finds no port context for the unit";
  EXPECT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE, bare)), 0);

  ce_port port = {{&kCePortOps}, {}, {0x2a}};
  const struct pic_context_entry contexts[] = {{53, &port.ctx}, {0, nullptr}};
  pic->pic_port_contexts = contexts;
  const dev_spec ce = {"sp-1/0/0", 160, 53, 73, 360};
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_ADD, {ce.name, ce.index, ce.port, 3, ce.unit_index})), 0);
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_CHANGE, ce)), 0);
  ifd_t *dev = ifd_lookup_index(ce.index);
  ASSERT_NE(dev, nullptr);
  ASSERT_NE(if_pfe_tdm_ce_data(dev), nullptr);
  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_ADD, ce)), 0);
  ifl_t *unit = ifl_lookup_index(ce.unit_index);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(port.calls, (std::vector<std::pair<char, ifl_t *>>{{'+', unit}})) << "the unit is the port context's";
  ASSERT_NE(if_pfe_tdm_ifl_of(unit), nullptr);
  EXPECT_NE(if_pfe_tdm_ifl_of(unit)->ce_tlv_stat, nullptr);
  for (int i = 0; i < 4; i++) serve(a);
  const subtypes seen = subtypes_of(got(a));
  EXPECT_NE(std::find(seen.begin(), seen.end(), IFM_IFL_ADD), seen.end()) << "the unit reaches the engine";

  ASSERT_EQ(put_msg(fd_, unit_msg(RTM_OP_DELETE, ce)), 0);
  EXPECT_EQ(port.calls, (std::vector<std::pair<char, ifl_t *>>{{'+', unit}, {'-', unit}}));
  ASSERT_EQ(put_msg(fd_, device_msg(RTM_OP_DELETE, ce)), 0);
  for (int i = 0; i < 4; i++) serve(a);
  (void)got(a);
  pic->pic_port_contexts = nullptr;
  EXPECT_EQ(kmem::blocks(M_DEVBUF), devbuf) << "the device's TDM data and the unit's records went with them";
  ASSERT_EQ(put_msg(fd_, pic_msg_of(RTM_OP_DELETE)), 0);
}

}  // namespace
}  // namespace tnpt
