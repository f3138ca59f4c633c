#pragma once
// What the channel and controller operations call of the PIC records,
// vectors and contexts of the forwarding side.
// interim: the PIC vectors (PIC records and their type map) and the PIC
// context of the channelised PIC families are being built beside the
// channel operations; the stand-ins of pic_pic91b_interim.cc answer that a
// PIC has no context, and the media layer's option lists that no option is
// set.

#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct pic_request_msg;

// The five operations of a PIC family.
struct pic_vector {
  int (*add)(const struct pic_request_msg *req);
  int (*send_ifd_ipc)(ifd_t *ifd, const void *pic_addr);
  int (*send_ifl_ipc)(ifl_t *ifl, const void *pic_addr);
  int (*ifd_op)(ifd_t *ifd, int op, void *arg, int *value);
  int (*ifl_op)(ifd_t *ifd, int op, void *ignored, int *chan);
};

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

__BEGIN_DECLS
const struct pic_vector *pic_pfe_get_vectors(uint16_t type_id);
// ops 1, 2: *(uint8_t **)out; 3, 4: *(int *)arg; 5, 6: *(int *)out.
int pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out);
// The value of a media option with its argument in the device's media
// list: 0 and the value, or ENOENT.
int if_pfe_media_get_config_opt_value(const void *media, int option, int arg, uint32_t *value);
__END_DECLS
