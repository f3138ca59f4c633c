#pragma once
// The TDM (circuit-emulation) driver: the option block of a TDM device and
// its attribute messages to the engines, the units that live in the PIC's
// port context, their circuit-emulation counters fetched from the engines,
// their link information and the rewrite bytes of their encapsulation.

#include "idl/ifopt_tdm_idl.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_msg_hdr;
struct mbuf;
struct pfe_peer;
struct pfestat_req;
struct rts_msg_info;

// Interface-management subtypes of TDM devices and units.
#define IFM_TDM_SET_BOOLEAN 184
#define IFM_TDM_SET_U8 185
#define IFM_TDM_SET_U32 186
#define IFM_TDM_CE_STATS 187
#define IF_PFE_TDM_ATTR_LEN 12
#define IF_PFE_TDM_STATS_REQ_LEN 8
#define IF_PFE_TDM_STATS_REPLY_LEN 72

// Attribute identifiers of the option block's fields.
#define IF_PFE_TDM_ATTR_MODE 301
#define IF_PFE_TDM_ATTR_CLOCK 101
#define IF_PFE_TDM_ATTR_FRAMING 201
#define IF_PFE_TDM_ATTR_PAYLOAD 302
#define IF_PFE_TDM_ATTR_JITTER 303
#define IF_PFE_TDM_ATTR_IDLE 304
#define IF_PFE_TDM_ATTR_FLAGS 305

// TLVs: the option block (also the kind of the link information and of the
// configuration block), and the two counter sets of a unit.
#define IF_PFE_TDM_OPTION_TLV 213
#define IF_PFE_TDM_OPTION_LEN 24
#define IF_PFE_TDM_LINFO_LEN 36
#define IF_PFE_TDM_CFG_BLK_LEN 28
#define IF_PFE_TDM_STAT_TLV_CUR 219
#define IF_PFE_TDM_STAT_TLV_BASE 220
#define IF_PFE_TDM_STAT_TLV_LEN 56
#define IF_PFE_TDM_CE_TLV_STAT_SIZE 216
#define IF_PFE_TDM_COUNTERS 13

// Port types and the encapsulation that gives an E1 port its 32nd timeslot.
#define IF_PFE_TDM_PORT_T1 114
#define IF_PFE_TDM_PORT_E1 115
#define IF_PFE_TDM_LINK_E1_FULL 73
// The media-state bit that says the device's options go to the engines.
#define IF_PFE_TDM_OPTIONS_SET 0x4000u
// The media kind of TDM devices.
#define IF_PFE_TDM_MEDIA_KIND 35

// The TDM data of a device (its driver-private data word).
struct ce_data {
  struct if_pfe_ce_options options;  // as received in option TLV 213
  uint32_t word;                     // not set by this driver
  uint32_t timeslots;
  int (*add_ifl)(ifl_t *ifl);
  int (*delete_ifl)(ifl_t *ifl);
};
static_assert(sizeof(struct if_pfe_ce_options) == IF_PFE_TDM_OPTION_LEN);

// What the driver keeps of a TDM unit (on its forwarding-side context).
struct if_pfe_tdm_ifl {
  const uint8_t *ce_rec;  // the port context's record of the unit; byte 0 its cookie
  uint32_t counters[IF_PFE_TDM_COUNTERS];
  uint32_t baseline[IF_PFE_TDM_COUNTERS];
  uint8_t *ce_tlv_stat;  // IF_PFE_TDM_CE_TLV_STAT_SIZE bytes, "devbuf"
  uint32_t ce_tlv_len;
};

// The per-port context a TDM PIC's own code installs on the PIC (its
// context for the port type): the operations the driver asks of it.
struct if_pfe_tdm_port_ops {
  int (*cookiedb)(void *ctx);                                             // 0: 0 when the cookies are ready
  int (*add_ifl)(void *ctx, ifl_t *ifl);                                  // 1
  int (*delete_ifl)(void *ctx, ifl_t *ifl);                               // 2
  int (*check_rewrite)(void *ctx, const uint8_t *bytes, uint32_t channel);  // 6: >= 0 valid; ctx is NULL
};
struct if_pfe_tdm_port_context {
  const struct if_pfe_tdm_port_ops *ops;
};

__BEGIN_DECLS
// The driver table a TDM device gets when it has none: its units' replies.
extern const struct if_pfe_driver if_pfe_tdm_driver;
int if_pfe_tdm_alloc(ifd_t *ifd);
void if_pfe_tdm_dealloc(ifd_t *ifd);
struct ce_data *if_pfe_tdm_ce_data(const ifd_t *ifd);
struct if_pfe_tdm_ifl *if_pfe_tdm_ifl_of(const ifl_t *ifl);
int if_pfe_tdm_initialize_cookiedb(ifd_t *ifd);
int if_pfe_tdm_add_ifl(ifl_t *ifl);
int if_pfe_tdm_delete_ifl(ifl_t *ifl);
// Releases what the driver keeps of a unit of a TDM device, with its
// forwarding-side context (which may go before the delete hook runs).
void if_pfe_tdm_ifl_free(ifl_t *ifl);
// The option TLV in its 16-bit form (tlv16: {u16 type, u16 total length,
// value}) or its decoded 32-bit form (info).
int if_pfe_tdm_handle_option(ifd_t *ifd, ifl_t *ifl, const uint8_t *tlv16, const struct rts_msg_info *info);
int if_pfe_tdm_get_tlv_len(void);
// chain: the routing-socket message being built (struct mbuf **).
int if_pfe_tdm_get_tlv_blk(ifd_t *ifd, struct mbuf **chain);
int if_pfe_tdm_linfo(int op, ifl_t *ifl, struct ifd_devinfo_buf *info);
int if_pfe_tdm_ifdupdate(ifd_t *ifd, struct pfe_peer *peer);
int if_pfe_tdm_set_boolean(ifd_t *ifd, uint32_t attr, uint8_t value, struct pfe_peer *peer);
int if_pfe_tdm_set_u8(ifd_t *ifd, uint32_t attr, uint8_t value, struct pfe_peer *peer);
int if_pfe_tdm_set_u32(ifd_t *ifd, uint32_t attr, uint32_t value, struct pfe_peer *peer);
// out: struct ifallstats; levels 4 and 5 point it at the two counter TLVs.
int if_pfe_tdm_iflstat(ifd_t *ignored, int level, ifl_t *ifl, int ignored2, void *out);
int if_pfe_tdm_get_stats(ifl_t *ifl, struct pfestat_req *req);
int if_pfe_tdm_get_stats_reply(ifd_t *ifd, ifl_t *ifl, void *reply, int index);
const uint8_t *ce_prepend_rewrite_info(ifl_t *ifl, uint8_t *count);
__END_DECLS
