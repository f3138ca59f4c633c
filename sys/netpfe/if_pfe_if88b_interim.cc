// What the forwarding-side frame calls of the interface-management senders
// and of the forwarding-side layers that come later.
// interim: the device, unit, family and address senders, the per-peer
// replication flags, the route layer's system-configuration senders, the
// aggregate membership, container activation, services alias channels,
// tunnel PIC updates, DLCI ioctl deliveries and the scheduling information
// of DLCI units are not written yet; the
// device senders send their subtype with the device index alone, the other
// stand-ins send nothing and answer 0 (no services channel can be had; the
// flags are the peer client's interest flags), in the order the slots call
// them.

#include "netpfe/if_pfe_if88b_interim.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "netpfe/if_pfe.h"
#include "netpfe/pfe_peer.h"
#include "sys/endian.h"
#include "sys/errno.h"

extern "C" {
// The device senders' stand-ins send the message's subtype with the
// device index only, under the senders' own rules: nothing for a device
// that is not on the engine or a peer that does not take the message.
static int ifd_standin(struct ifd *ifd, struct pfe_peer *peer, int subtype) {
  if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0) return 0;
  const int slot = static_cast<int>(get_peer_index_by_pic_type(ifd) & 0xff);
  if (!peer_need_send(peer, IFM_MSG_TYPE, subtype, slot, 1, get_peer_class_mask(ifd, peer))) return 0;
  auto *body = static_cast<uint32_t *>(peer_build_ipc(peer, IFM_MSG_TYPE, subtype, 4));
  if (body == nullptr) return ENOMEM;
  *body = htonl(ifd->ifd_index);
  return peer_send(peer, body);
}





__weak int if_msg_dlci_ioctl_update(void *, struct rts_ifs_subs *, int) { return 0; }

__weak int rt_pfe_agg_join(struct ifl *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_agg_add(struct iff *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_agg_remove(struct ifs_ident *, struct pfe_peer *) { return 0; }
__weak int rt_pfe_pifl_update_del(struct ifs_ident *, struct pfe_peer *) { return 0; }
__weak int if_pfe_cont_ifl_activate_op(struct ifl *, struct pfe_peer *) { return 0; }
__weak int if_pfe_cont_ifd_activate_op(struct ifd *, struct pfe_peer *) { return 0; }
__weak int if_pfe_cont_ciff_change(struct iff *, struct pfe_peer *) { return 0; }
__weak int if_pfe_services_ialias_channel_pfe_update_pfe(uint32_t, uint8_t, struct pfe_peer *, int) { return 0; }
__weak int if_pfe_services_ialias_channel_pfe_update_substruct(void *, struct rts_ifs_subs *, int) { return 0; }
__weak int if_pfe_services_oalias_channel_pfe_update_pfe(struct ifl *, struct pfe_peer *) { return 0; }
__weak int if_pfe_services_oalias_channel_pfe_update_substruct(void *, struct rts_ifs_subs *, int) { return 0; }
__weak int if_pfe_services_ifl_is_interesting(uint8_t) { return 0; }
__weak int if_pfe_services_channel_op(int, uint32_t *) { return EOPNOTSUPP; }
__weak int if_pfe_scheduled_dlci_info(struct ifl *, struct ifd_devinfo_buf *) { return 0; }
__weak int if_pfe_tun_encap_update(struct pfe_peer *, int, struct ifs_ident *, struct ifl *) { return 0; }
__weak int if_pfe_tun_ifl_get_addr(struct ifl *, uint8_t *len, uint8_t *) {
  *len = 0;
  return 0;
}
}
