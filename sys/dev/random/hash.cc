// SHA-256 and AES-256 for the generator, from libcrypto. Its headers would
// bring the host C library's declarations into kernel code, so the few
// calls are declared here; the tests hold the record sizes to the
// library's.

#include "dev/random/hash.h"

#include "sys/libkern.h"

extern "C" {
int SHA256_Init(struct yarrow_hash *c);
int SHA256_Update(struct yarrow_hash *c, const void *data, size_t len);
int SHA256_Final(unsigned char *md, struct yarrow_hash *c);
int AES_set_encrypt_key(const unsigned char *user_key, int bits, struct yarrow_aes_schedule *key);
void AES_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t length, const struct yarrow_aes_schedule *key,
                     unsigned char *ivec, int enc);
}

namespace {
constexpr int kAesEncrypt = 1;
constexpr int kKeyBits = KEYSIZE * 8;
}  // namespace

extern "C" void yarrow_hash_init(struct yarrow_hash *context) { SHA256_Init(context); }

extern "C" void yarrow_hash_iterate(struct yarrow_hash *context, const void *data, size_t size) {
  SHA256_Update(context, data, size);
}

extern "C" void yarrow_hash_finish(struct yarrow_hash *context, void *buf) {
  SHA256_Final(static_cast<unsigned char *>(buf), context);
}

extern "C" void yarrow_encrypt_init(struct yarrow_key *context, const void *data) {
  context->cipher.mode = YARROW_MODE_CBC;
  bzero(context->cipher.iv, sizeof context->cipher.iv);
  context->key.direction = 0;
  context->key.key_len = kKeyBits;
  memcpy(context->key.key, data, KEYSIZE);
  AES_set_encrypt_key(context->key.key, kKeyBits, &context->key.schedule);
}

extern "C" void yarrow_encrypt(struct yarrow_key *context, const void *in, void *out) {
  uint8_t iv[sizeof context->cipher.iv];
  memcpy(iv, context->cipher.iv, sizeof iv);
  AES_cbc_encrypt(static_cast<const unsigned char *>(in), static_cast<unsigned char *>(out), KEYSIZE,
                  &context->key.schedule, iv, kAesEncrypt);
}
