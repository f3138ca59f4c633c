// interim: the PIC context of the channelised PIC families and the media
// layer's option lists are not built: no PIC has a context (its root
// records, their channel bit strings and counts), and no device's media
// list holds an option.

#include "netpfe/pic_pic91b_interim.h"

#include "sys/errno.h"

extern "C" {

__weak int pic_pfe_pic_context_op(ifd_t *, int, void *, void *) { return ENOENT; }

__weak int if_pfe_media_get_config_opt_value(const void *, int, int, uint32_t *) { return ENOENT; }

}  // extern "C"
