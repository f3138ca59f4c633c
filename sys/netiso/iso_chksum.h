#pragma once
// The ISO header checksum, two exported chain helpers and the CLNP debug
// printers.

#include <stdint.h>

#include "sys/cdefs.h"

struct mbuf;
struct iso_addr;
struct iso_sockaddr;

// The printers' shared result buffer: each call overwrites the last one.
inline constexpr int ISO_ADDR_B_LEN = 50;
extern char iso_addr_b[ISO_ADDR_B_LEN];

__BEGIN_DECLS
[[nodiscard]] int iso_check_csum(const struct mbuf *m, int len);
void iso_gen_csum(struct mbuf *m, int off, int len);
int m_datalen(const struct mbuf *m);
int m_compress(struct mbuf *in, struct mbuf **out);
char *clnp_hexp(const uint8_t *src, int len, char *where);
char *clnp_iso_addrp(const struct iso_addr *isoa);
char *clnp_saddr_isop(const struct iso_sockaddr *s);
void Dump_buf(const void *buf, int len);
__END_DECLS
