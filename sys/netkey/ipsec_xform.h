#pragma once
// AH and ESP on packets: input from the IPv4 and IPv6 protocol switches,
// output behind the IP header, the ICV computations and the header-size
// estimates of path-MTU and segment sizing.

#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct ah_algorithm;

// Packet marks of IPsec input.
#define M_AUTHIPHDR 0x00010000  // the header authenticated (AH)
#define M_AUTHIPDGM 0x00020000  // the datagram authenticated (AH or ESP's ICV)
#define M_DECRYPTED 0x00040000  // ESP decrypted the payload

#define AH_ICVBUF 16  // the ICV buffer of the module's contract

__BEGIN_DECLS
// IPv4 input (protocol switch, consumes the packet) and output behind the
// first buffer's IPv4 header (0, or an errno with the packet gone).
void ah4_input(struct mbuf *m, int off);
void esp4_input(struct mbuf *m, int off);
int ah4_output(struct mbuf *m, struct ipsec_sa *sa);
int esp4_output(struct mbuf *m, struct ipsec_sa *sa);
// IPv6 input rows of the header chain, and output: `nexthdrp` is the
// next-header byte that becomes 50 or 51, `md` the buffer before which the
// header goes.
int ah6_input(struct mbuf **mp, int *offp, int proto);
int esp6_input(struct mbuf **mp, int *offp, int proto);
int ah6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa);
int esp6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa);
int esp_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sa *sa, int af);

// ICMPv6 errors about a packet sent through AH or ESP (command, the
// source's socket address, the ip6ctlparam): a "packet too big" for an SPI
// that has an inbound SA updates the path MTU. Not in the protocol switch.
struct sockaddr;
void ah6_ctlinput(int cmd, struct sockaddr *sa, void *d);
void esp6_ctlinput(int cmd, struct sockaddr *sa, void *d);

// The ICVs: over an IPv4 or IPv6 packet with its mutable fields as zeros
// (`len` the room of the ICV field), and ESP's over `len` bytes from
// `skip`. `ans` holds AH_ICVBUF bytes. esp_auth answers 1 for an
// algorithm without row.
int ah4_calccksum(struct mbuf *m, uint8_t *ans, size_t len, const struct ah_algorithm *algo, struct ipsec_sa *sa);
int ah6_calccksum(struct mbuf *m, uint8_t *ans, size_t len, const struct ah_algorithm *algo, struct ipsec_sa *sa);
int esp_auth(struct mbuf *m, size_t skip, size_t len, struct ipsec_sa *sa, uint8_t *sum);
// The final destination of a source-routed IPv4 packet, or NULL.
const uint8_t *ah4_finaldst(struct mbuf *m);

// Header sizes: AH's (ICV + 12; 28 as the estimate without key, row or
// module), AH's exact length (0 without), ESP's overhead estimate.
size_t ah_hdrsiz(const struct ipsec_sa *sa);
size_t ah_hdrlen(const struct ipsec_sa *sa);
size_t esp_hdrsiz(const struct ipsec_sa *sa);

// Whether two ICVs differ, compared in constant time: how far a forged ICV
// matched tells nothing.
int ipsec_icv_differs(const uint8_t *a, const uint8_t *b, size_t n);
// Cuts the `strip` bytes of a header at `off` out of the packet, the bytes
// before it moved forward; 0 when the chain could not be split.
int ipsec_strip_header(struct mbuf *m, int off, int strip);

// Room for len bytes right behind the first buffer: the second buffer's
// leading space when it is writable and large enough, else a new second
// buffer; NULL when none can be had.
uint8_t *ipsec_room_behind_first(struct mbuf *m, int len);

// The chain made writable: shared or read-only external storage replaced
// by copies. NULL, with the chain released, when memory ran out.
struct mbuf *ipsec_copypkt(struct mbuf *m);

// The glue: the overhead of one SA with its tunnel header, the outer
// headers of tunnel mode and the layout AH and ESP output expect (the first
// buffer holds exactly the IP header).
size_t ipsec_hdrsiz(const struct ipsec_sa *sa);
int ipsec4_encapsulate(struct mbuf *m, struct ipsec_sa *sa);
int ipsec6_encapsulate(struct mbuf *m, struct ipsec_sa *sa);
struct mbuf *ipsec4_splithdr(struct mbuf *m);
struct mbuf *ipsec6_splithdr(struct mbuf *m);

// The kernel's own operations for the module vector, which the IPsec
// module installs (ipsec_module_load) and removes.
extern const struct ipsec_module_ops ipsec_kernel_module_ops;
void ipsec_module_load(void);
void ipsec_module_unload(void);
__END_DECLS
