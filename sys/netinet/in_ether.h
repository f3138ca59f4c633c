#pragma once
// IPv4 over Ethernet: the family record of an Ethernet unit, its four
// procedure tables and the link routines that frame IPv4 and ARP for the
// unit's neighbours.

#include "net/if_unnumbered.h"
#include "net/if_var.h"
#include "net/rt_nexthop.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct iffconfig_req;
struct ifd_devinfo_buf;
struct arpnh;

// The IPv4 family of an Ethernet unit. The unnumbered part must follow
// the generic record (iff_unnum_of); the donor fields after it say which
// of the donor's addresses the family borrows.
struct in_ether_iff {
  iff_t iei_iff;
  struct iff_unnum iei_unnum;
  uint8_t iei_donor_addr[4];  // network order, the first (plen + 7) / 8 bytes significant
  uint16_t iei_donor_plen;
  uint8_t iei_has_donor_addr;
  uint8_t iei_preferred;  // the preferred-source byte
  uint8_t iei_respond_any;  // answers ARP requests for any local address
};

static inline struct in_ether_iff *in_ether_iff_of(iff_t *iff) { return reinterpret_cast<struct in_ether_iff *>(iff); }

// Unnumbered records of a family request's info block: a header word whose
// low 24 bits are the type and whose top byte is the record's length in
// 4-byte words, then the type's body.
#define IN_ETHER_TLV_DONOR 183      // donor unit, its name, prefix length and address
#define IN_ETHER_TLV_PREFERRED 195  // preferred-source byte
#define IN_ETHER_DONOR_TLV_LEN 80
#define IN_ETHER_PREFERRED_TLV_LEN 8
#define IN_ETHER_DONOR_NAMELEN 60

// What in_ether_unnum_address found: which of the outputs are set.
#define IN_ETHER_UNNUM_DONOR 0x1
#define IN_ETHER_UNNUM_PLEN 0x2
#define IN_ETHER_UNNUM_PREFERRED 0x4

// The replication record of getrewrite op 3.
#define IN_ETHER_REPL_LEN 76

// Rewrite query ops.
#define IFFP_GETREWRITE 0
#define IFFP_GETLINKADDR 2
#define IFFP_GETREPLICATION 3

// Encapsulation and device codes the family tells apart.
#define IN_ETHER_ENCAP_PPPOE 62
#define IN_ETHER_DEMUX_KIND 107
#define IN_ETHER_IRB_KIND 80
#define IN_ETHER_LT_MEDIA 24
#define IN_ETHER_VPLS_AF 50

__BEGIN_DECLS
extern const struct iff_procs in_ether_linkprocs;
extern const struct iff_procs in_ether_demux_procs;
extern const struct iff_procs in_ether_p2p_procs;
extern const struct iff_procs in_lt_ether_linkprocs;

[[nodiscard]] int in_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                                     struct iff_filter *filter);
int in_ether_ifchange(iff_t *iff, uint32_t ifd_change, uint32_t ifl_change);
int in_ether_output(rnh_t *nh, struct mbuf *m, int flags);
int in_ether_moutput(iff_t *iff, struct mbuf *m, rnh_t *nh);
int in_ether_arpoutput(iff_t *iff, struct mbuf *m, int hdrlen, const void *dst);
int in_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *ifd);
int in_lt_ether_setrewrite(iff_t *iff, rnh_t *nh, const void *lladdr, ifd_t *ifd);
void in_ether_setlocal(rnh_t *nh, const void *lladdr);
void in_lt_ether_setlocal(rnh_t *nh, const void *lladdr);
int in_ether_getrewrite(rnh_t *nh, int op, void **out);
int in_ether_p2p_getrewrite(rnh_t *nh, int op, void **out);
int in_ether_arpoffset(iff_t *iff);
int in_ether_getl2len(iff_t *iff);
// Whether routes through a family use an address it borrows: it is
// unnumbered, or it is an Ethernet IPv4 family whose donor index is set
// (a family of host-length addresses is its own donor).
bool in_ether_iff_borrows_address(const iff_t *iff);
int in_lt_getl2len(iff_t *iff);
const uint8_t *in_ether_getenaddr(iff_t *iff);
const uint8_t *in_lt_ether_getenaddr(iff_t *iff);
int in_ether_driver_nh(int op, rnh_t *nh);
// Reads the unnumbered records of a family request: IN_ETHER_UNNUM_* bits
// of what was found, or -EINVAL for a malformed donor record.
int in_ether_unnum_address(const struct iffconfig_req *req, uint32_t *donor, uint8_t *addr, uint16_t *plen,
                           uint8_t *preferred);
// Writes the unnumbered records of a family into an information reply's
// record block behind what it holds; the bytes written (with no reply:
// the bytes it would write).
int in_ether_iffinfo(int op, iff_t *iff, struct ifd_devinfo_buf *reply);
// Logs that a neighbour's cached MAC changed from old to mac.
void in_ether_log_mac_change(const struct arpnh *an, const uint8_t *old, const uint8_t *mac);
__END_DECLS
