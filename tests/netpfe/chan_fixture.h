#pragma once
// The fixture of the controller and channel tests: devices of a
// channelised port on the test PIC of chan_model.h (FPC slot 1, PIC 0),
// each with its replication record, a change-queue client that has not
// read them yet, the PIC and port attributes a case stores, and the
// forwarding-engine test peer for the messages.

#include <memory>
#include <string>
#include <vector>

#include "../net/ifnet_fixture.h"
#include "../netrtsock/rts_fixture.h"
#include "chan_model.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "peer/ifm_decode.h"
#include "peer_ipc_fixture.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_pic.h"
#include "net/if_tree.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_chansubr.h"
#include "netpfe/if_pfe_config.h"
#include "netpfe/if_pfe_controller_op.h"
#include "netpfe/if_pfe_ifmsg.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/pic_attrib.h"
#include "netrtsock/rts_if_ifstate.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace chant {

using tnp_peer::ifm_msg;

constexpr uint8_t kSlot = 1;
constexpr uint16_t kPort = 14;  // the port type of the cases' devices
constexpr uint8_t kCtlr = IFD_LINK_CONTROLLER, kFr = 5;

class ChanFixture : public tnpt::PeerIpc {
 protected:
  void SetUp() override {
    PeerIpc::SetUp();
    rtst::route_clients_init();
    if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
    saved_slots_ = qrv_router_max_fpc_slots;
    saved_caps_ = *qrv_cap_p;
    saved_product_ = qrv_product_type;
    qrv_router_max_fpc_slots = 4;
    qrv_product_type = 1;
    qrv_cap_p->replica = 0;
    if (pic_table == nullptr) pic_table_init();
    chanm::reset();
    pic_ = pic_alloc(kSlot, 0, PIC_RECORD_MIN);
    ASSERT_NE(pic_, nullptr);
    pic_->pic_slot = kSlot;
    pic_->pic_num = 0;
    pic_->pic_id = chanm::kPicType;
    pic_->pic_flags = PIC_ONLINE;
    h_ = std::make_unique<iftest::hierarchy>();
    ASSERT_EQ(rts_ifstate_client_open(&client_, IFSTATE_CLIENT_PFE_PEER, ~0ull >> 14, 0, 0, 0, "chan"), 0);
  }
  void TearDown() override {
    for (auto it = devs_.rbegin(); it != devs_.rend(); ++it) {
      ifd_t *d = *it;
      if (d->ifc != nullptr) (void)if_pfe_free_ifc(d);
      if (d->ifd_pfe != nullptr) kern_free(d->ifd_pfe, M_DEVBUF);
      d->ifd_pfe = nullptr;
      // The change-state record names the device: it goes before the
      // hierarchy frees the device, or a later client's retrospective
      // walk reads it.
      rts_ifd_ifstate_detach(d);
    }
    if (client_ != nullptr) rts_ifstate_client_close(client_);
    for (const auto &a : pic_attrs_) (void)attrib_pic_delete(chanm::kPicType, a);
    for (const auto &a : port_attrs_) (void)attrib_port_delete(chanm::kPicType, a.first, a.second);
    (void)pic_dealloc(pic_);
    h_.reset();
    qrv_router_max_fpc_slots = saved_slots_;
    *qrv_cap_p = saved_caps_;
    qrv_product_type = saved_product_;
    chanm::pic = {};
    PeerIpc::TearDown();
  }

  // A device of the test PIC with its replication record: level 0 without
  // a parent.
  ifd_t *device(const char *name, uint16_t index, ifd_t *parent = nullptr, uint8_t link = kFr) {
    ifd_t *d = h_->device(name, index, IFDF_PRESENT);
    d->ifd_media.ifm_fpc_slot = kSlot;
    d->ifd_media.ifm_pic = 0;
    d->ifd_porttype = kPort;
    d->ifd_media.ifd_link = link;
    d->ifd_pic = pic_;
    if (parent != nullptr) {
      // Below its controller in the hierarchy's walk.
      ifd_remove(d);
      d->ifd_controller = parent;
      ifd_add(d);
    }
    d->ifd_level = parent != nullptr ? static_cast<uint8_t>(parent->ifd_level + 1) : 0;
    d->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_WAITOK | M_ZERO));
    rts_ifd_ifstate_attach(d);
    devs_.push_back(d);
    return d;
  }

  // PIC attribute 9 and the port's channels, controller indexes and
  // scheduler legality.
  void channels(uint16_t count, uint16_t per_group, uint32_t port_channels = 1023, uint32_t maxifd = 64) {
    const uint16_t a9[2] = {count, per_group};
    pic_attr(ATTRIB_PIC_CHANNEL, a9, sizeof a9);
    port_attr(ATTRIB_PORT_CHANNEL, &port_channels, sizeof port_channels);
    port_attr(ATTRIB_PORT_MAXIFD, &maxifd, sizeof maxifd);
    const uint8_t legal = 1;
    port_attr(ATTRIB_PORT_SCHED, &legal, 1);
  }
  void pic_attr(uint32_t attr, const void *v, uint16_t len) {
    (void)attrib_pic_delete(chanm::kPicType, attr);
    ASSERT_EQ(attrib_pic_store(chanm::kPicType, attr, len, v), 0);
    pic_attrs_.push_back(attr);
  }
  void port_attr(uint32_t attr, const void *v, uint16_t len) {
    (void)attrib_port_delete(chanm::kPicType, kPort, attr);
    ASSERT_EQ(attrib_port_store(chanm::kPicType, kPort, attr, len, v), 0);
    port_attrs_.push_back({kPort, attr});
  }

  // The client reads every change queued so far: records of deleted
  // devices are freed. (A client that never read a device's add never
  // hears of its delete.)
  void drain() {
    while (struct rts_ifstate *r = rts_ifstate_get_next(client_)) rts_ifstate_dispose(r, client_);
  }

  static bool bit(const uint8_t *s, int i) { return (s[i >> 3] >> (i & 7)) & 1; }
  static uint16_t word(const uint8_t *s, int n) {
    uint16_t w;
    memcpy(&w, s + 2 * n, 2);
    return w;
  }

  void mark_log() { log_from_ = kmem::log().size(); }
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }

  // An engine on FPC slot kSlot that takes the DLCI ioctl message.
  struct pfe_peer *engine() {
    struct pfe_peer *p = online_peer();
    p->peer_slot = kSlot;
    p->peer_rcv_table[PFE_RCV_IFM_CODES + IFM_IFD_IOCTL] = PFE_RCV_ALWAYS;
    return p;
  }
  // What reached the engine since the last look, as the test peer reads it.
  std::vector<ifm_msg> got(struct pfe_peer *p) {
    EXPECT_EQ(peer_flush(p), 0);
    std::vector<tnp_peer::bytes> all = received();
    std::vector<tnp_peer::bytes> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    seen_ = all.size();
    return tnp_peer::ifm_decode_all(fresh);
  }

  std::unique_ptr<iftest::hierarchy> h_;
  std::vector<ifd_t *> devs_;
  struct pic *pic_ = nullptr;
  struct rts_ifcl *client_ = nullptr;
  std::vector<uint32_t> pic_attrs_;
  std::vector<std::pair<uint32_t, uint32_t>> port_attrs_;
  size_t log_from_ = 0, seen_ = 0;
  uint32_t saved_slots_ = 0;
  int saved_product_ = 0;
  struct qrv_kernel_caps saved_caps_ = {};
};

}  // namespace chant
