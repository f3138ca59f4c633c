#pragma once
// RC5 with 32-bit words (RFC 2040).

#include "sys/cdefs.h"
#include "sys/types.h"

#define RC5_ROUNDS 16
#define RC5_KEYWORDS(rounds) (2 * ((rounds) + 1))

__BEGIN_DECLS
// Expands a key of 1 to 255 bytes into 2 * (rounds + 1) words.
void set_rc5_expandkey(uint32_t *e_key, const uint8_t *key, size_t keylen, int rounds);
void rc5_encrypt_round16(uint8_t *out, const uint8_t *in, const uint32_t *e_key);
void rc5_decrypt_round16(uint8_t *out, const uint8_t *in, const uint32_t *e_key);
// Any number of rounds, for keys expanded with that number.
void rc5_encrypt_rounds(uint8_t *out, const uint8_t *in, const uint32_t *e_key, int rounds);
void rc5_decrypt_rounds(uint8_t *out, const uint8_t *in, const uint32_t *e_key, int rounds);
__END_DECLS
