#pragma once
// The generator's hash (SHA-256) and block cipher (AES-256 in CBC mode)
// over the cryptographic library. The state records are the library's own,
// held as opaque storage of their size: the generator feeds hash states
// into hashes byte for byte.

#include "sys/cdefs.h"
#include "sys/types.h"

#define KEYSIZE 32  // bytes of a key, of a hash and of one output block

// The library's SHA-256 context.
struct yarrow_hash {
  alignas(4) uint8_t state[112];
};

// The library's AES encryption schedule.
struct yarrow_aes_schedule {
  alignas(4) uint8_t state[244];
};

// The key record: the direction (0, encryption), the key length in bits
// (256) and the key, then the library's schedule of it.
struct yarrow_key_record {
  uint32_t direction;
  uint32_t key_len;
  uint8_t key[KEYSIZE];
  struct yarrow_aes_schedule schedule;
};

// The cipher record: CBC mode with an all-zero initialisation vector.
struct yarrow_cipher_record {
  uint8_t mode;
  uint8_t iv[16];
};

struct yarrow_key {
  struct yarrow_key_record key;
  struct yarrow_cipher_record cipher;
};

#define YARROW_MODE_CBC 2

__BEGIN_DECLS
void yarrow_hash_init(struct yarrow_hash *context);
void yarrow_hash_iterate(struct yarrow_hash *context, const void *data, size_t size);
void yarrow_hash_finish(struct yarrow_hash *context, void *buf);  // KEYSIZE bytes
void yarrow_encrypt_init(struct yarrow_key *context, const void *data);  // a KEYSIZE-byte key
// Encrypts KEYSIZE bytes as two CBC blocks chained from the zero vector.
void yarrow_encrypt(struct yarrow_key *context, const void *in, void *out);
__END_DECLS
