#pragma once
// Container-like bundles (containers and SA bundles) as their drivers
// make them, over member ports of the test hierarchy whose units take the
// member family through the driver itself, so that joining and leaving run
// the bundle core for real; the next-hop layer below is its recording
// stand-in. An engine of the test peer reads the activation messages.

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "kmem_hooks.h"
#include "peer_ipc_fixture.h"

#include "idl/ifmsg_idl.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_agg_tree.h"
#include "net/if_dl.h"
#include "net/if_tree.h"
#include "netpfe/if_ci.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/if_sa.h"
#include "hook_calls.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfestat.h"
#include "netrtsock/rts_if_ifstate.h"
#include "peer/ifm_decode.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"

extern "C" int agg_msg_result;

namespace tnpt {

using strings = std::vector<std::string>;

inline struct ifmedia *media(ifd_t *d) { return reinterpret_cast<struct ifmedia *>(&d->ifd_media); }
inline struct ifmedia *media(ifmedia_t *m) { return reinterpret_cast<struct ifmedia *>(m); }

// A device request: the media record and its fields the drivers read.
struct dev_req {
  ifmedia_t m = {};
  struct ifdconfig_req req = {};
  explicit dev_req(uint16_t port = CI_PORTTYPE, uint8_t pic = 0, uint8_t nic = IFM_FPC_NONE, uint16_t index = 0) {
    m.ifm_fpc_slot = nic;
    media(&m)->pic = pic;
    m.ifm_porttype = port;
    req.idr_media = &m;
    req.idr_index = index;
    req.idr_status = 0x1;
  }
  dev_req &encap(uint8_t e) {
    m.ifm_media_link[0] = e;
    return *this;
  }
  dev_req &min_links(uint8_t n) {
    media(&m)->min_links = n;
    return *this;
  }
};

// The link-level address of a member family: its name, then the bundle
// record naming `bundle` (name, its length, one more byte).
struct member_addr {
  std::vector<uint8_t> b;
  member_addr(const std::string &bundle, uint8_t type = CONT_IFT, uint8_t alen = CONT_BUNDLE_REC_LEN,
              uint8_t name_len = 0xff) {
    const std::string own = "so";
    b.assign(SDL_DATA + own.size() + CONT_BUNDLE_REC_LEN, 0);
    b[0] = static_cast<uint8_t>(b.size());
    b[1] = 18;
    b[8] = type;
    b[SDL_NLEN] = static_cast<uint8_t>(own.size());
    b[SDL_ALEN] = alen;
    memcpy(&b[SDL_DATA], own.data(), own.size());
    uint8_t *rec = &b[SDL_DATA + own.size()];
    memcpy(rec, bundle.data(), std::min<size_t>(bundle.size(), AGG_BUNDLE_NAMELEN));
    rec[AGG_BUNDLE_NAMELEN] = name_len != 0xff ? name_len : static_cast<uint8_t>(bundle.size());
  }
  struct sockaddr *sa() { return reinterpret_cast<struct sockaddr *>(b.data()); }
};

class ContBundle : public PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    h_ = std::make_unique<iftest::hierarchy>();
    caps_ = *qrv_cap_p;
    qrv_cap_p->replica = 0;
    agg_ptree_flush();
    if_pfe_hook_ncalls = 0;
    agg_msg_result = 0;
    links_ = agg_max_links;
    kmem::log().clear();
  }
  void TearDown() override {
    for (ifl_t *l : members_)
      if (l->ifl_iffs != nullptr) {
        member_addr a(std::string(l->ifl_iffs->iff_agg.name, strnlen(l->ifl_iffs->iff_agg.name, 13)), drv_->sdl_type);
        struct iffconfig_req r = {};
        r.ifr_addr = a.sa();
        EXPECT_EQ(drv_->iffconfig(l, l->ifl_iffs, IFOP_DELETE, &r, nullptr, 0), 0);
      }
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      while (ifl_t *l = ifl_findnext(d, nullptr)) {
        EXPECT_EQ(if_pfe_agg_iflconfig(l, IFOP_DELETE, nullptr), 0);
        EXPECT_EQ(d->ifd_ops.iflconfig(d, l, IFOP_DELETE, nullptr, nullptr), 0);
      }
      EXPECT_EQ(d->ifd_ops.ifdconfig(d, IFOP_DELETE, nullptr), 0);
    }
    if (client_ != nullptr) {
      if (peer_ != nullptr) peer_->peer_ifs_client = nullptr;
      rts_ifstate_client_close(client_);
    }
    agg_ptree_flush();
    agg_max_links = links_;
    *qrv_cap_p = caps_;
    h_.reset();
    PeerIpc::TearDown();
  }

  // The driver under test: its add routine, port type, member family
  // routine and the link-level address type of its members.
  struct driver {
    int (*add)(void *, int, unsigned, const char *, struct ifdconfig_req *, ifd_t **);
    uint16_t porttype;
    int (*iffconfig)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, uint32_t);
    uint8_t sdl_type;
  };
  static constexpr driver kCi = {ci_ifd_add, CI_PORTTYPE, cont_iffconfig, CONT_IFT};
  static constexpr driver kSa = {sa_ifd_add, SA_PORTTYPE, sa_iffconfig, SA_IFT};

  ifd_t *add(const char *name, uint16_t index, uint8_t encap = 0) {
    dev_req r(drv_->porttype, 0, IFM_FPC_NONE, index);
    r.encap(encap);
    ifd_t *d = nullptr;
    const size_t from = kmem::log().size();
    EXPECT_EQ(drv_->add(nullptr, IFOP_ADD, static_cast<unsigned>(strlen(name)), name, &r.req, &d), 0);
    if (d == nullptr)
      for (size_t i = from; i < kmem::log().size(); i++) ADD_FAILURE() << kmem::log()[i].second;
    if (d != nullptr) devs_.push_back(d);
    return d;
  }
  static int change(ifd_t *d, dev_req &r) { return d->ifd_ops.ifdconfig(d, IFOP_CHANGE, &r.req); }
  static int set_encap(ifd_t *d, uint8_t e) {
    dev_req r;
    r.encap(e);
    return change(d, r);
  }
  static int unit(ifd_t *d, uint32_t subunit, uint32_t index, ifl_t **out = nullptr) {
    struct iflconfig_req r = {};
    r.ilr_subunit = subunit;
    r.ilr_index = index;
    ifl_t *l = nullptr;
    if (d->ifd_ops.iflconfig == nullptr) return -1;
    int e = d->ifd_ops.iflconfig(d, nullptr, IFOP_ADD, &r, &l);
    if (e == 0) EXPECT_EQ(if_pfe_agg_iflconfig(l, IFOP_ADD, &r), 0);
    if (out != nullptr) *out = l;
    return e;
  }
  // A port whose unit 0 has not joined anything yet.
  ifl_t *port(const std::string &name, uint16_t index, uint32_t ifl_index) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    media(d)->speed = 155520000;
    ifl_t *l = h_->unit(d, 0, ifl_index);
    l->ifl_bandwidth = media(d)->speed;
    members_.push_back(l);
    return l;
  }
  int join(ifl_t *l, member_addr a, uint32_t flags = 0x20, iff_t **out = nullptr) {
    struct iffconfig_req r = {};
    r.ifr_addr = a.sa();
    r.ifr_flags[0] = flags;
    iff_t *f = nullptr;
    const int e = drv_->iffconfig(l, nullptr, IFOP_ADD, &r, &f, 0);
    if (out != nullptr) *out = f;
    return e;
  }
  // <name> (index 60) in PPP with unit 0 (index 600) and `n` joined
  // members so-<tag>/0/i (indexes 61 + i, units 610 + i, each 20 and
  // 100 more for each tag).
  void bundle(const char *name, int n, int tag = 0) {
    ci_ = add(name, static_cast<uint16_t>(60 + 20 * tag), 4);
    ASSERT_NE(ci_, nullptr);
    ASSERT_EQ(unit(ci_, 0, 600 + 100 * static_cast<uint32_t>(tag), &cu_), 0);
    for (int i = 0; i < n; i++) {
      ifl_t *l = port("so-" + std::to_string(tag) + "/0/" + std::to_string(i),
                      static_cast<uint16_t>(61 + 20 * tag + i), 610 + 100 * static_cast<uint32_t>(tag) + static_cast<uint32_t>(i));
      ASSERT_EQ(join(l, member_addr(std::string(name) + ".0", drv_->sdl_type)), 0);
    }
  }
  void container(int n) { bundle("ci0", n); }
  struct pfe_peer *engine() {
    EXPECT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "ci"), 0);
    peer_ = online_peer();
    peer_->peer_ifs_client = client_;
    for (int s = IF_MSG_CONT_IFD_ACTIVATE; s <= IF_MSG_CONT_NH_WEIGHTS; s++)
      peer_->peer_rcv_table[PFE_RCV_IFM_CODES + s] = PFE_RCV_ALWAYS;
    return peer_;
  }
  // Whether the engine's client has read the add of a record.
  void seen(struct rts_ifstate *ifs, bool yes) {
    const uint64_t bit = 1ull << client_->rts_ifcl_id;
    ifs->rts_ifs_add = yes ? ifs->rts_ifs_add & ~bit : ifs->rts_ifs_add | bit;
  }
  std::vector<tnp_peer::ifm_msg> got() {
    EXPECT_EQ(peer_flush(peer_), 0);
    std::vector<bytes> all = received();
    std::vector<bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    std::vector<tnp_peer::ifm_msg> out;
    for (auto &m : tnp_peer::ifm_decode_all(fresh))
      if (m.type == IFM_MSG_TYPE) out.push_back(m);
    return out;
  }
  static bool logged(int pri, const std::string &line) {
    for (const auto &[p, t] : kmem::log())
      if (p == pri && t == line) return true;
    return false;
  }
  static strings hooks() {
    strings out;
    for (int i = 0; i < if_pfe_hook_ncalls; i++) out.push_back(if_pfe_hook_calls[i].what);
    return out;
  }
  // The calls the driver made: without the membership change that a
  // membership report makes itself.
  static strings driver_hooks() {
    strings out;
    for (const std::string &h : hooks())
      if (h != "rt_pfe_nh_cont_membership_change") out.push_back(h);
    return out;
  }

  const driver *drv_ = &kCi;
  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  std::vector<ifl_t *> members_;
  ifd_t *ci_ = nullptr;
  ifl_t *cu_ = nullptr;
  struct qrv_kernel_caps caps_ = {};
  struct rts_ifcl *client_ = nullptr;
  struct pfe_peer *peer_ = nullptr;
  size_t seen_ = 0;
  int links_ = 8;
};

}  // namespace tnpt
