#pragma once
// Channelised PICs: the PIC context with a root record per root controller,
// the context operations the channel and controller code calls, and the
// members of the channelised PIC vectors of both generations.

#include "net/if_var.h"
#include "netpfe/pic_pfe.h"
#include "sys/cdefs.h"
#include "sys/types.h"

// Operations of a PIC context on the root record of an ifd's root controller.
#define PIC_CTX_CHANSTR 1
#define PIC_CTX_IFDSTR 2
#define PIC_CTX_SET_CHANS_IN_USE 3
#define PIC_CTX_SET_IFDS_IN_USE 4
#define PIC_CTX_CHANS_IN_USE 5
#define PIC_CTX_IFDS_IN_USE 6
#define PIC_CTX_ADD_ROOTIFD 7
#define PIC_CTX_DEL_ROOTIFD 8

// ifd_op codes of the channelised PIC families.
#define PIC_IFD_OP_ALLOC_IFC 1
#define PIC_IFD_OP_FREE_IFC 2
#define PIC_IFD_OP_ALLOC_CHANNEL 3
#define PIC_IFD_OP_FREE_CHANNEL 4
#define PIC_IFD_OP_INVALID_CHANNEL 5
#define PIC_IFD_OP_ALLOC_IFD 6
#define PIC_IFD_OP_FREE_IFD 7
#define PIC_IFD_OP_INVALID_IFD 8
#define PIC_IFD_OP_ADD_SCHED 9
#define PIC_IFD_OP_DEL_SCHED 10

// pic_context flags.
#define PIC_CTX_F_STS_WIDTH 0x1  // second generation: channel widths from the STS range
#define PIC_CTX_F_FIXED 0x2      // second generation: widths from the root count
#define PIC_CTX_F_ROOT_STRS 0x4  // root bit strings made at ADD_ROOTIFD, released at DEL_ROOTIFD
#define PIC_CTX_F_PIC_WIDE 0x8   // the roots share a PIC-wide channel bit string

#define PIC_ROOT_FREE '0'

// The record of one root controller of a PIC.
struct pic_root_ifd {
  uint8_t *chanstr;  // one bit per PIC channel
  uint8_t *ifdstr;   // controller indexes, same length
  int reserved_in_use;
  int chans_in_use;
  int ifds_in_use;
  uint8_t state;  // PIC_ROOT_FREE, or the root's index while used
};

struct pic_context {
  uint32_t flags;
  uint8_t *pic_chanstr;  // with PIC_CTX_F_PIC_WIDE
  int pic_chans_in_use;
  int root_count;
  struct pic_root_ifd *roots;  // root_count records in the same block
};

// The record vimble PICs keep in an ifd's ifc_sched slot.
#define PIC_VIMBLE_STR1 129
#define PIC_VIMBLE_STR2 97

__BEGIN_DECLS
// ops 1, 2: *(uint8_t **)out; 3, 4: *(int *)arg; 5, 6: *(int *)out.
[[nodiscard]] int pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out);

// The channel context of a PIC, NULL when its family keeps none.
struct pic_context *pic_pfe_pic_context(const struct pic *p);

// ---- first generation ----
struct pic_context *pic_pfe_pic_context_root_ifd_array_add(struct pic *p, int roots);
int pic_pfe_marbin_init_root_ifd(struct pic *p, struct pic_root_ifd *root);
void pic_pfe_marbin_deinit_root_ifd(struct pic_root_ifd *root);
struct pic_root_ifd *pic_pfe_marbin_get_root_ifd(struct pic *p, ifd_t *ifd);
int pic_pfe_marbin_clear_root_ifd_chan(struct pic *p, struct pic_root_ifd *root);
int pic_pfe_marbin_alloc_failed(struct pic *p, ifd_t *ifd, int op, int used, int limit);

int pic_pfe_marbin_add_ce(const struct pic_request *req);
int pic_pfe_marbin_add_caddel(const struct pic_request *req);
int pic_pfe_marbin_add_marbin(const struct pic_request *req);
int pic_pfe_marbin_add_pundar(const struct pic_request *req);
int pic_pfe_marbin_add_ct1e1(const struct pic_request *req);
int pic_pfe_marbin_add_isdn(const struct pic_request *req);
int pic_pfe_marbin_config_ce(int op, struct pic *p, const struct pic_request *req);
int pic_pfe_marbin_config_marbin(int op, struct pic *p, const struct pic_request *req);
int pic_pfe_marbin_config_caddel(int op, struct pic *p, const struct pic_request *req);
int pic_pfe_marbin_send_ifd_ipc_ce(const ifd_t *ifd, struct pic_addr addr);
int pic_pfe_marbin_send_ifl_ipc_ce(const ifl_t *ifl, struct pic_addr addr);
int pic_pfe_marbin_send_ifd_ipc_caddel(const ifd_t *ifd, struct pic_addr addr);
int pic_pfe_marbin_send_ifl_ipc_caddel(const ifl_t *ifl, struct pic_addr addr);
int pic_pfe_marbin_ifd_op_ce(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_marbin(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_ct1e1(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_isdn(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_caddel(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_vimble(ifd_t *ifd, int op, void *arg, int *value);

// ---- second generation ----
int pic_pfe_marbin_channels_reserved(uint16_t type_id);
int pic_pfe_marbin_channels_reserved_offset(ifd_t *ifd);
int pic_pfe_marbin_channels_reserved_used(struct pic *p, struct pic_root_ifd *root);
int pic_pfe_marbin_channels_unreserved_used(struct pic *p, struct pic_root_ifd *root);
int pic_pfe_marbin_context_create(const struct pic_request *req, int roots);
int pic_pfe_marbin_add_coc12(const struct pic_request *req);
int pic_pfe_marbin_add_coc3(const struct pic_request *req);
int pic_pfe_marbin_add_ct3(const struct pic_request *req);
int pic_pfe_marbin_add_4xcoc12(const struct pic_request *req);
int pic_pfe_marbin_add_coc48(const struct pic_request *req);
int pic_pfe_marbin_config_tervish(int op, struct pic *p, const struct pic_request *req);
int pic_pfe_marbin_ifd_op_tervish(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_coc12(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_ct3(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_4xcoc12(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifd_op_coc48(ifd_t *ifd, int op, void *arg, int *value);
int pic_pfe_marbin_ifl_op_tervish(ifd_t *ifd, int op, void *unused, int *chan);
int pic_pfe_marbin_ifd_chan_replicate(struct pic *p, struct pic_context *ctx, struct pic_root_ifd *root,
                                      struct ifc_sched *sched, ifd_t *ifd, int *chan);
[[nodiscard]] int if_pfe_add_scheduler_tervish(ifd_t *ifd);
int if_pfe_del_scheduler_tervish(ifd_t *ifd);
__END_DECLS
