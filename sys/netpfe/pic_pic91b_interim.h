#pragma once
// What the channel and controller operations call of the PIC context of the
// channelised PIC families and of the media layer's option lists, with the
// operation codes of those families' ifd_op.
// interim: the channelised PIC families (their contexts with the root
// records of each root controller) and the media layer's option lists are
// not built; the stand-ins of pic_pic91b_interim.cc answer that a PIC has no
// context and that no device's media list holds an option.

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

__BEGIN_DECLS
// ops 1, 2: *(uint8_t **)out; 3, 4: *(int *)arg; 5, 6: *(int *)out.
int pic_pfe_pic_context_op(ifd_t *ifd, int op, void *arg, void *out);
// The value of a media option with its argument in the device's media
// list: 0 and the value, or ENOENT.
int if_pfe_media_get_config_opt_value(const void *media, int option, int arg, uint32_t *value);
__END_DECLS
