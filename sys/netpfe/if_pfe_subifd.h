#pragma once
// Dialer sub-devices (the devices a dialer dials through, such as modem
// ports): their one unit, and the dialer told of each unit change; and the
// 16-byte rewrite header of packets to integrated PICs.

#include "net/if_dialer.h"
#include "net/if_var.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct iflconfig_req;
struct mbuf;

#define IF_PFE_GORSK_HDR_LEN 16
#define IF_PFE_DIALER_PORTTYPE 68

__BEGIN_DECLS
int subifd_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int if_check_config_dialer_state(ifd_t *sub, int op);
ifd_t *if_sub_ifd_get_dialer(const struct if_dialer_name *rec, ifl_t **unit);
int if_pfe_is_pic_fr(const ifd_t *ifd);
void if_pfe_gorsk_getrewrite(ifl_t *ifl, int mode, uint8_t *hdr);
// *mp may become a new first buffer; on an error the packet is gone.
int gorsk_append_rewrite_info(struct mbuf **mp, ifl_t *ifl, ifd_t *ifd, int mode);
__END_DECLS
