#pragma once
// Capture taps on interface devices and logical units: made when the first
// descriptor attaches, removed with the last, and the entry points drivers
// and link layers call for every packet while the interface's tap pointer
// is set.

#include <cstdint>

#include "net/bpf.h"
#include "net/if_var.h"
#include "sys/cdefs.h"

struct mbuf;

// Length of the link-type list request record and of the interface request.
struct bpf_dltlist {
  uint32_t bfl_len;  // capacity in, count out
  uint32_t bfl_list;  // user address of 32-bit values
};
static_assert(sizeof(struct bpf_dltlist) == 8);
#define BPF_IFREQ_LEN 76

#define BPF_DIR_IN 1  // direction bit 0: received

extern list_head<struct capture_tap> bpf_iflist;
extern struct mtx bpf_mtx;
extern int bpf_bpfd_cnt;
using capture_tap_list = list<struct capture_tap, &capture_tap::ct_link>;

__BEGIN_DECLS
// Taps.
void bpfattach(ifd_t *ifd, ifl_t *ifl);
void bpfifdattach(ifd_t *ifd);
void bpfiflattach(ifl_t *ifl);
void bpf_attachd(struct capture_desc *d, struct capture_tap *tp);
void bpf_detachd(struct capture_desc *d);
void bpfifpremove(struct capture_tap *tp);
void bpfclosed(struct capture_tap *tp);
void bpfifddetach(ifd_t *ifd);
void bpfifldetach(ifl_t *ifl);
void bpfdetach(ifd_t *ifd, ifl_t *ifl);
int bpfiflwalk(void *arg, ifl_t *ifl);
void bpfifdchange(ifd_t *ifd);
// The device and the unit (or NULL) a tap belongs to.
ifd_t *bpf_tap_ifd(const struct capture_tap *tp);
ifl_t *bpf_tap_ifl(const struct capture_tap *tp);

// Requests of a descriptor about its tap.
[[nodiscard]] int bpf_setif(struct capture_desc *d, const char *name);
void bpf_ifname(struct capture_desc *d, char *req);
[[nodiscard]] int bpf_getdltlist(struct capture_desc *d, struct bpf_dltlist *bfl);
[[nodiscard]] int bpf_setdlt(struct capture_desc *d, uint32_t dlt);

// Packets.
void bpf_ifdmtap(ifd_t *ifd, struct mbuf *m, int direction);
void bpf_iflmtap(ifl_t *ifl, struct mbuf *m, int direction);
// A packet delivered locally through the loopback, shown behind the 4-byte
// family header `af` to the unit's tap, or to the loopback device's when
// the unit has none; the packet stays the caller's. `caller` names the
// input in the log line of a missing header buffer.
void bpf_tap_looped(struct mbuf *m, uint32_t af, uint32_t nh_index, ifl_t *unit, ifd_t *lodev, int direction,
                    const char *caller);
void bpf_mtap(struct capture_tap *tp, struct mbuf *m, int direction);
void bpf_ifdtap(ifd_t *ifd, const u_char *pkt, u_int pktlen);
void bpf_ifltap(ifl_t *ifl, const u_char *pkt, u_int pktlen);
bool bpf_irb_uifl_is_lt(const struct mbuf *m);
__END_DECLS
