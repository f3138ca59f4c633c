#pragma once
// PPPoE session units: unit and family configuration, the session rewrite
// and the discovery header on the underlying unit, the MTU and MRU rules,
// clean-up, and the operation table of the session service.

#include "net/if_pppoe_var.h"
#include "net/if_var.h"
#include "net/if_var_req.h"

#define PPPOE_TEMPLATE_MAX 40
#define PPPOE_ETHER_HDRLEN 22  // Ethernet, PPPoE and PPP protocol bytes
#define PPPOE_MAX_MTU 1492
#define PPPOE_MTU_CONFIGURED 0x800  // family request flag: the MTU is configured
#define PPPOE_SRC_MAC 0x1           // unit flag: the rewrite takes the current source MAC
#define PPPOE_DOWN_EVENT_LEN 32

struct sppp_ka_values;

// A session rewrite: the header octets, their number and the offset of the
// PPPoE length field within them.
struct pppoe_rewrite {
  uint8_t pr_len;
  uint8_t pr_data[PPPOE_TEMPLATE_MAX];
  uint8_t pr_len_off;
};

// The session service's operations (if_pppoe_set_vectors); each unit keeps
// the table current when it was made.
struct pppoe_vectors {
  void (*pv_session_down)(ifd_t *ifd, ifl_t *ifl, const uint8_t *event);  // PPPOE_DOWN_EVENT_LEN octets
  void (*pv_unestablished)(ifl_t *ifl, int op);
  void (*pv_mode1_cleanup)(ifl_t *ifl);
  int (*pv_elements)(ifd_t *ifd, ifl_t *ifl, uint32_t index, const void *item);
};

__BEGIN_DECLS
const struct pppoe_vectors *if_pppoe_set_vectors(const struct pppoe_vectors *v);
[[nodiscard]] int pppoe_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
[[nodiscard]] int pppoe_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                  uint32_t extra);
void pppoe_ka_config_sess_down(ifd_t *ifd, ifl_t *ifl, const struct sppp_ka_values *ka);
void pppoe_ifl_cleanup(ifl_t *ifl);
void pppoe_delete_uifl(ifl_t *uifl);
int pppoe_ifl_process_delete_uifl(void *uifl, ifl_t *ifl);
int pppoe_getrewrite_len(ifl_t *ifl);
uint32_t pppoe_get_mru(ifl_t *ifl);
[[nodiscard]] int pppoe_check_inet_mtu(ifl_t *ifl, uint32_t *mtu, int overhead, uint32_t flags);
[[nodiscard]] int pppoe_setrewrite_with_src_mac(ifl_t *ifl, const struct pppoe_rewrite *src,
                                                struct pppoe_rewrite *out);
// The unit's PPPoE flags (PPPOE_SRC_MAC).
uint32_t pppoe_ifl_flags(const ifl_t *ifl);
// The session header a family's packet goes out behind: the family's
// template, or, for a unit that wants its current source MAC in every
// header, a copy with it in *copy. None, logged, when that copy cannot be
// made: the packet is then not sent behind a header half built.
const struct pppoe_rewrite *pppoe_send_header(ifl_t *ifl, const struct pppoe_rewrite *tmpl,
                                              struct pppoe_rewrite *copy);
// What the forwarding side asks of a session unit: its rewrite without a
// payload (the bytes at buf, their count in *len), its underlying unit and
// whether its session is up (its record's up byte).
int pppoe_setrewrite(struct ifl *ifl, uint8_t *buf, uint8_t *len);
struct ifl *pppoe_uintf_find(struct ifl *ifl);
int pppoe_uintf_up(struct ifl *ifl);
__END_DECLS
// The session rewrite with `payload` behind the PPPoE header; an
// unestablished session (or an ATM circuit not ready) gives an empty one.
// The forwarding side's three-argument form (above)
// is another routine of the same name.
[[nodiscard]] int pppoe_setrewrite(ifl_t *ifl, struct pppoe_rewrite *rw, const uint8_t *payload, int plen,
                                   int keep_src);
