/*
 * One shared platform record drives these message cases: the media-layer callbacks and the wrapped
 * neighbour functions answer from it and count some of their calls in it, and SetUp resets it once
 * the interface layer is started. Base records the devices a case adds, and TearDown takes them
 * down again in reverse order. A built message is encoded into a flat buffer and decoded again, so
 * a case checks what survives the encoding and not the builder's own structures.
 */
#include "ifmsg_fixture.h"

#include <cstring>

#include "kernel_names.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "netpfe/if_pfe.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_peer.h"
#include "../netpfe/peer_records.h"
#include "netrtsock/rts_dfw_apply.h"
#include "netrtsock/rtsm.h"
#include "netvpls/ifd_stp.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace ifmsgt {

namespace {
platform the_platform;

int sul_has_attr(const struct ifd *) { return the_platform.sul ? 1 : 0; }
int sul_msg(struct ifd *, struct ifdev_msg *, struct mbuf **) {
  the_platform.sul_calls++;
  return the_platform.sul_result;
}
// The shared-uplink module's table, registered as the module would; a
// case without `sul` sees devices that carry no attribute.
struct if_pfe_sul_apis sul_table = [] {
  struct if_pfe_sul_apis t = {};
  t.ifd_has_attr = sul_has_attr;
  t.ifd_msg = sul_msg;
  return t;
}();
}  // namespace

platform &plat() { return the_platform; }

read_back::read_back(struct mbuf *list) {
  struct rts_msg m;
  rtsm_msg(list, &m);
  std::vector<uint8_t> buf(8192);
  len = rts_idr_encode_rts_msg_dir(&m, buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_GT(len, 0u);
  EXPECT_LE(len, buf.size());
  // The decoder allocates through mem, which the destructor frees, so pointers taken from ifd(),
  // ifl() or infos() are good only while this object lives.
  EXPECT_GT(idr_decode_rts_msg_0(&msg, buf.data(), len, rts_idl_alloc, &mem), 0);
}

read_back::~read_back() { rtsm_mbuf_free(mem); }

std::vector<struct rts_msg_info *> read_back::infos(uint32_t type) const {
  std::vector<struct rts_msg_info *> out;
  const struct rts_hdr &h = hdr();
  for (uint32_t i = 0; h.info != nullptr && i < h.info_count; i++)
    if (h.info[i]->type == type) out.push_back(h.info[i]);
  return out;
}

int count_and_free(struct mbuf *list) {
  int n = 0;
  for (struct mbuf *m = list; m != nullptr; m = m->m_nextpkt) n++;
  m_freem_list(list, rtsm_mbuf_free);
  return n;
}

void Base::SetUp() {
  tst::start();
  (void)if_pfe_drv_sul_set_apis(&sul_table);
  the_platform = platform{};
  tst::result() = tst::results{};
  tst::calls().clear();
  cb_ = {};
  cb_.rtcb_rtsid = 3;
  cb_.rtcb_slave_perms = 13;
  cb_.rtcb_master_perms = 15;
}

void Base::TearDown() {
  tst::result() = tst::results{};
  peer_records::reset();
  // The interface layer's list is searched for each recorded pointer, so a device the case already
  // removed is just not found and its pointer is not followed.
  for (auto it = devs_.rbegin(); it != devs_.rend(); ++it)
    for (ifd_t *d = ifd_findnext(nullptr); d != nullptr; d = ifd_findnext(d))
      if (d == *it) {
        if (d->ifd_pfe != nullptr) {
          kern_free(d->ifd_pfe, M_DEVBUF);
          d->ifd_pfe = nullptr;
        }
        // Operations a case replaced are put back before the device is removed.
        d->ifd_ops.devinfo = tst::tst_ops.devinfo;
        d->ifd_ops.iflinfo = tst::tst_ops.iflinfo;
        d->ifd_apply_info = nullptr;
        tst::remove_device(d);
        break;
      }
  devs_.clear();
  EXPECT_EQ(rts_current_rtcb(), nullptr);
}

ifd_t *Base::device(const std::string &name, uint16_t index) {
  ifd_t *d = tst::add_device(name, index);
  if (d != nullptr) devs_.push_back(d);
  return d;
}

void Base::serve_from_engine(ifd_t *d, uint8_t slot, uint32_t addr) {
  constexpr uint32_t kFebPeerType = 5;
  d->ifd_porttype = 5;
  d->ifd_media.ifm_fpc_slot = slot;
  if (d->ifd_pfe == nullptr)
    d->ifd_pfe = static_cast<struct if_pfe_ifd_context *>(
        kern_malloc(sizeof(struct if_pfe_ifd_context), M_DEVBUF, M_WAITOK | M_ZERO));
  // A context left by an earlier call is reused, so its record is cleared before the new slot goes
  // in.
  d->ifd_pfe->dev_rec = {};
  d->ifd_pfe->dev_rec.pi_fpc_slot = slot;
  // The slot's engine, ready at that address (0: none ready).
  if (struct pfe_peer *before = pfe_peer_lookup(kFebPeerType, slot); before != nullptr) peer_records::remove(before);
  // With address 0 the slot is left without an engine, as the earlier peer was removed just above.
  if (addr != 0) (void)peer_records::engine(kFebPeerType, slot, addr);
}

}  // namespace ifmsgt

// The neighbours as the cases set them.
extern "C" {
int __wrap_ifd_stp_info(struct ifd *, struct ifd_devinfo_buf *buf) {
  auto &p = ifmsgt::plat();
  p.stp_calls++;
  if (buf != nullptr && !p.stp.empty()) {
    memcpy(buf->idb_data, p.stp.data(), p.stp.size());
    buf->idb_kind = p.stp_kind;
  }
  // The size is returned even when buf is null; with no info set the result is 0 and buf is
  // untouched.
  return static_cast<int>(p.stp.size());
}
int __wrap_if_pfe_services_ifl_channel_get(uint32_t, uint32_t *channel, uint32_t *word) {
  auto &p = ifmsgt::plat();
  if (!p.services) return 0;
  *channel = p.services_channel;
  *word = 0;
  return 1;
}
}
