#pragma once
// Prefixes of interface messages: the check every decoded prefix passes
// before a layer reads it, and the copy of a route's prefix into message
// memory.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct prefix;

// Words a prefix of plen bits occupies in a message.
#define RTS_PREFIX_WORDS(plen) (((plen) + 31u) / 32u)

__BEGIN_DECLS
// A decoded part that a layer will read `need` bytes of: 0, or EINVAL when
// the sender gave fewer (or none at all).
[[nodiscard]] int rts_decoded_len_check(const void *data, uint32_t have, uint32_t need);
// 0, or EINVAL when the byte string is shorter than the length needs.
[[nodiscard]] int rts_prefix_check(const struct prefix *pfx);
// Fills *pfx with plen bits of bytes (zero-padded to whole words) carved
// from the list: 0 or ENOBUFS. plen 0 leaves an empty prefix.
[[nodiscard]] int rts_prefix_fill(struct prefix *pfx, unsigned plen, const uint8_t *bytes, struct mbuf **list);
// Copies at most 59 characters of name and a NUL into the list; the length
// stored counts the NUL. 0 or ENOBUFS.
[[nodiscard]] int rts_ifname_fill(uint8_t **out, uint32_t *outlen, const char *name, struct mbuf **list);
// Words a device name takes in a message: 16 when it fills its 60 bytes.
uint32_t rts_ifname_words(const char *name);
// Links a finished message behind the last one of a packet list.
void rts_msg_append(struct mbuf **list, struct mbuf *m);
__END_DECLS
