#pragma once
// CBC over a packet's buffer chain, in place: blocks that straddle buffers
// are gathered and scattered back, so the packet is never made flat.

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

#define CBC_DECRYPT 0
#define CBC_ENCRYPT 1

// One 8-byte block through a cipher under `ks`, in the given direction.
typedef void cbc_block_fn(const void *ks, const uint8_t in[8], uint8_t out[8], int enc);

__BEGIN_DECLS
// The walkers of the ESP rows: `len` bytes from `skip`, chained from `iv`
// (which stays as given); 0 or EINVAL. The DES schedules are
// DES_key_schedule, Blowfish's a BF_KEY, CAST-128's a CAST_KEY whose round
// count follows the key length, RC5's the 34 expanded words.
int des_cbc_encrypt(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, int enc);
int des_3cbc_process(struct mbuf *m, size_t skip, size_t len, const void *ks1, const void *ks2, const void *ks3,
                     const uint8_t *iv, int enc);
int BF_cbc_encrypt_m(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, int enc);
int cast128_cbc_process(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, size_t keylen,
                        int enc);
int rc5_cbc_process(struct mbuf *m, size_t skip, size_t len, const uint32_t *e_key, const uint8_t *iv, int enc);
__END_DECLS
