#pragma once
// The attribute store: reference-counted blobs that describe kinds of PIC
// and kinds of port, stored by per-PIC support code outside the kernel and
// read by the interface drivers.

#include "sys/cdefs.h"
#include "sys/types.h"

#define ATTRIB_KIND_PIC 2
#define ATTRIB_KIND_PORT 3

// A store key, compared as 12 bytes: callers clear it whole before filling
// it, so the pad is always zero.
struct attrib_key {
  uint32_t ak_kind;
  uint32_t ak_id;
  uint16_t ak_attr;
  uint16_t ak_pad;
};
static_assert(sizeof(struct attrib_key) == 12);

// What callers pass and get back: on store the bytes are copied; on get the
// pointer is the store's own copy, valid while the entry exists.
struct attrib_value {
  uint16_t av_len;
  void *av_data;
};

__BEGIN_DECLS
extern int attrib_store_dbg;  // non-zero: every step logged at debug level

void attrib_store_init(void);
[[nodiscard]] int attrib_get(const struct attrib_key *key, struct attrib_value *out);
// A key already present only gains a reference; its first bytes stay.
[[nodiscard]] int attrib_store(const struct attrib_key *key, const struct attrib_value *value);
// Drops one reference; the entry goes with the last.
int attrib_delete(const struct attrib_key *key);
// "kind|0xid|attr" in one static buffer that the next call overwrites.
const char *attrib_get_key_str(const struct attrib_key *key);
__END_DECLS
