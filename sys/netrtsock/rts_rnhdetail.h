#pragma once
// Decoded detail arrays of route and next-hop requests in the form the
// next-hop layers walk.

#include "sys/cdefs.h"
#include "sys/types.h"

struct tagp;

// Detail kinds with fixed member entries.
#define RTS_DETAIL_UNILIST 3
#define RTS_DETAIL_INDEXED 4
#define RTS_DETAIL_FLOOD 6
#define RTS_DETAIL_SAMPLE 11

__BEGIN_DECLS
// A decoded label in the 76-byte label area of an entry: the 28-byte label
// record, then eight policers of a word and two bytes.
void rts_tagp_bytes(const struct tagp *t, uint8_t *area);
// Whether the kind has fixed member entries; their size in `size`.
bool rts_rnh_detail_fixed(uint32_t kind, uint32_t *size);
// Lays the first `len` bytes' worth of the `count` decoded members of a
// fixed-entry kind out as the layers read them: the entries, one every
// fixed size and each of that length, then the gateway record of every
// entry that names a gateway (its socket address 32 bytes in), which the
// entry's gateway word reaches from the entry's start. `len` must be a
// whole number of entries of those decoded. *out (malloc'ed, M_TEMP) and
// *out_len cover entries and records. 0, EINVAL or ENOMEM.
[[nodiscard]] int rts_rnh_detail_pack(uint32_t kind, const void *members, uint32_t count, uint32_t len,
                                      uint8_t **out, uint16_t *out_len);
__END_DECLS
