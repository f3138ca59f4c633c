#pragma once
// The common configuration parsers of forwarding-engine devices and units
// (raw TLV blocks and the option items of decoded messages) with the
// handlers of single unit TLVs, and the point changes of devices, units
// and families with the APS disable of SONET ports.

#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/cdefs.h"

struct rts_msg_info;
struct if_pfe_ctx_options;
struct if_pfe_ifl_context;

// Kinds of a parser's input descriptor (struct ifd_devinfo_buf) beside a
// raw block (IFINFO_TLVS): a decoded device or unit message.
#define IF_PFE_IFI_IFD_MSG 2
#define IF_PFE_IFI_IFL_MSG 4

// ifd_status bits of the configuration.
#define IFDS_TLV_CONFIGURED 0x4000
#define IFDS_APS_DISABLE 0x10000

// Item and TLV types the parsers and point changes know by name.
#define IF_PFE_TLV_APS 206

__BEGIN_DECLS
// ---- configuration TLVs ----
int if_pfe_ifdconfig_tlv(ifd_t *ifd, struct ifd_devinfo_buf *desc);
// The TLVs a device request carries, its message's item list or else its
// raw block, applied to the device; *carried tells whether it had any.
int if_pfe_ifdconfig_req_tlv(ifd_t *ifd, struct ifdconfig_req *req, bool *carried);
int if_pfe_iflconfig_tlv(ifd_t *ifd, ifl_t *ifl, struct ifd_devinfo_buf *desc);
int if_pfe_iflconfig_change(ifl_t *ifl, int ignored, struct iflconfig_req *req);
// The TLVs a unit request carries, its message's item list or else its raw
// block, applied to the unit; 0 when it carries none.
int if_pfe_iflconfig_req_tlv(ifl_t *ifl, struct iflconfig_req *req);
// A unit's queue-statistics set and its four blocks (Q egress and I
// ingress queues each), and its release; ENOMEM leaves the unit without one.
int if_pfe_ifl_qstats_alloc(struct if_pfe_ifl_context *ctx, uint16_t q, uint16_t i);
void if_pfe_ifl_qstats_free(struct if_pfe_ifl_context *ctx);
int if_pfe_st_ctl_update(ifl_t *ifl, const uint8_t levels[3]);
// Handlers of single TLVs (a raw TLV, header included) and items.
int if_pfe_ifl_ccc_tcc_info_tlv(ifd_t *ifd, ifl_t *ifl, const uint8_t *tlv);
int if_pfe_ifl_redundancy_info_tlv(ifl_t *ifl, const uint8_t *tlv);
int if_pfe_ifl_switchover_status_tlv(ifl_t *ifl, const uint8_t *tlv);
int if_pfe_sul_iflconfig_tlv(ifl_t *ifl, ifd_t *ifd, const struct rts_msg_info *item);
// if_pfe_ifl_redundancy_active_timeout is declared with the redundancy
// state (net/if_pred.h), whose timer calls it.
// Zeroes the RED options of the device's option record; the argument is
// the device walk's and is not read.
void if_pfe_ifd_clear_cos(ifd_t *ifd, void *arg);
uint8_t *pfe_option_field(struct if_pfe_ctx_options *opts, int n);
uint16_t *pfe_l_option_field(struct if_pfe_ifl_context *ctx, int opcode);

// ---- point changes and APS disable ----
int if_pfe_iflpointchange(ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req);
int if_pfe_iflpointchange_field(uint32_t field, ifl_t *ifl, struct iflconfig_req *req, uint32_t *mask);
int if_pfe_iflpointchange_tlv(const uint8_t *tlv, uint32_t type, ifd_t *ifd, ifl_t *ifl, struct iflconfig_req *req,
                              const struct rts_msg_info *item, uint32_t *mask);
int if_pfe_iffpointchange(ifl_t *ifl, iff_t *iff, struct iffconfig_req *req);
int if_pfe_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req);
int if_pfe_ifdpointchange_tlv(const uint8_t *tlv, uint32_t type, ifd_t *ifd, struct ifdconfig_req *req,
                              const struct rts_msg_info *item, uint32_t *mask);
int if_pfe_aps_ifdpointchange(ifd_t *ifd, struct ifdconfig_req *req);
int if_pfe_aps_ifdpointchange_handler(ifd_t *ifd, const uint8_t *tlv, uint32_t *mask);
// Clears the APS disable flag when *enable is non-zero, sets it otherwise.
void if_pfe_set_iff_aps_disable(const uint8_t *enable, ifd_t *ifd);
int if_pfe_check_iff_aps_disable(const ifd_t *ifd);

// Of the device down state and the demultiplexing driver.
void if_pfe_ifd_iffdown(ifd_t *ifd, int up);
int if_pfe_demux_options_proc(ifd_t *ifd, ifl_t *ifl, const void *options);
int if_pfe_demux_options_raw(ifd_t *ifd, ifl_t *ifl, const uint8_t *value, uint32_t vlen);
__END_DECLS
