#pragma once
// Packets of the interfaces that live on the forwarding engines: TTP
// receive into the right protocol of the right logical interface, TTP send
// with the choice of the forwarding engine (plane) that carries it, and the
// plane settings of the system configuration.

#include "net/if_var.h"
#include "sys/cdefs.h"

#include <cstdint>

struct mbuf;
struct rts_sysconf_msg;

// The TTP parameters of a forwarding-engine device.
struct ttp_info {
  uint8_t ti_hdr10[2];  // copied into header bytes 10-11
  uint8_t ti_cookie;
  uint8_t ti_cookie_flags;  // bits 0x18 carry loss priority
  uint8_t ti_cookie_len;    // bytes of device cookie after header and tag
  uint8_t ti_integrated_rewrite;
};
#define TTP_COOKIE_PLP_BITS 0x18

// The forwarding-engine record of a device: the engine drivers keep it in
// the device's forwarding context (netpfe/if_pfe.h) and fill it at the
// device add.
#define PFE_IFD_NO_OUTPUT 0x1    // the device refuses output
#define PFE_IFD_RX_ONLY 0x2      // a receive-only unidirectional device
#define PFE_IFD_DISCARD_TTP 0x4  // received TTP is counted and discarded
#define PFE_NO_SLOT 255
struct pfe_ifd {
  struct ttp_info pi_ttp;
  uint8_t pi_fpc_slot;  // PFE_NO_SLOT: none
  uint8_t pi_pic_slot;
  uint32_t pi_flags;
  ifd_t *pi_output_dev;  // device kinds 29 and 104: where their units send
  uint32_t pi_ifl_map;   // device kind 107: the logical interface it stands for
  // The device type's link-header adjustment: signed bytes to strip from
  // the front (positive) or trim from the end (negative).
  int (*pi_l2_adjust)(ifd_t *ifd, struct mbuf *m);
  // The interface cookie of a logical interface: its length, the bytes at out.
  int (*pi_ifl_cookie)(ifd_t *ifd, ifl_t *ifl, uint8_t out[8]);
  // Adjusts the interface cookie written into a packet.
  void (*pi_cookie_complete)(ifd_t *ifd, ifl_t *ifl, uint8_t *cookie, int len);
  // The uplink cookie of a shared-uplink device for a unit of a device
  // that shares it: its length, the bytes at out (NULL: none).
  int (*pi_uplink_cookie)(ifd_t *uplink, ifl_t *ifl, uint8_t out[8]);
  // Input routine of the device for link-layer frames.
  void (*pi_input)(ifd_t *ifd, struct mbuf *m);
};

__BEGIN_DECLS
// Plane state.
extern uint8_t current_ttp_map[6];
extern int ttp_output_mode, ttp_output_slot;
extern uint32_t ttp_output_mask, ttp_output_addr;
extern int next_slot;
// Tag hooks of the platforms that carry forwarding-engine tags.
extern struct m_tag *(*ttp_platform_dependent_find_pfe_tag)(struct mbuf *m, int l3, int *len);
extern int (*ttp_platform_dependent_copy_pfe_tag)(struct mbuf *m, uint8_t *dst, struct m_tag *tag, int taglen,
                                                  int l3, int ttp_len);

void if_pfe_ttp_input(struct mbuf *m);
[[nodiscard]] int if_pfe_ttp_output(ifd_t *ifd, struct mbuf *m);
[[nodiscard]] int if_pfe_ttp_select_plane(ifd_t *ifd, ifl_t *ifl, uint32_t *addr);
void if_pfe_ttp_marbin_plp_fill(const struct ttp_info *ti, ifl_t *ifl, int plp, uint8_t *dst);
uint8_t pfe_peer_get_active_feb_slot(int plane);
uint32_t if_pfe_get_ttp_output_addr(void);
struct m_tag *usp_find_pfe_tag_in_mbuf(struct mbuf *m, int l3, int *len);
int usp_copy_pfe_tag_to_ttp_data(struct mbuf *m, uint8_t *dst, struct m_tag *tag, int taglen, int l3, int ttp_len);

void if_pfe_ttp_map_get(struct rts_sysconf_msg *msg);
void if_pfe_ttp_map_set(struct rts_sysconf_msg *msg);
void if_pfe_ttp_outputmask_get(struct rts_sysconf_msg *msg);
void if_pfe_ttp_outputmask_set(struct rts_sysconf_msg *msg);
// Stores a mask and announces it when it changed.
void if_pfe_ttp_outputmask_store(uint32_t mask);

// ---- what TTP asks of the forwarding-engine interface layers ----
// The device's forwarding-engine record, or NULL for a device without a
// forwarding context.
struct pfe_ifd *if_pfe_ifd_get(ifd_t *ifd);
// Peer tables: a type in use, the TNP address of a peer ready for TTP.
int peer_type_exists(uint32_t type);
[[nodiscard]] int pfe_peer_active_get_addr(uint32_t type, uint32_t index, uint32_t *addr);
// Engine drivers: tap copies, and the rewrites of integrated PICs and tunnels.
void if_pfe_tap_input(int proto, struct mbuf *m);
[[nodiscard]] int gorsk_append_rewrite_info(struct mbuf **mp, ifl_t *ifl, ifd_t *ifd, int plp);
[[nodiscard]] int if_pfe_tun_append_rewrite_info(struct mbuf **mp, ifd_t *ifd);

__END_DECLS
