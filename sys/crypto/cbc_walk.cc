// The CBC walkers of the ESP ciphers. One walk serves every cipher: it
// finds the first byte, then takes 8-byte blocks in place where they lie in
// one buffer and through a staging block where they straddle buffers (empty
// buffers included), writing each result back where its input was.

#include "crypto/cbc_walk.h"

#include "crypto/rc5.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
void DES_encrypt1(uint32_t *data, const void *ks, int enc);
void DES_ecb3_encrypt(const uint8_t (*input)[8], uint8_t (*output)[8], const void *ks1, const void *ks2,
                      const void *ks3, int enc);
void BF_ecb_encrypt(const uint8_t *in, uint8_t *out, const void *key, int enc);
void CAST_ecb_encrypt(const uint8_t *in, uint8_t *out, const void *key, int enc);
void OPENSSL_cleanse(void *ptr, size_t len);
}

namespace {

constexpr size_t kBlock = 8;

// How a walker words its complaints.
struct walk_texts {
  const char *prefix;   // before every message
  const char *notmult;  // the length check, given the length
};

struct des3_ks {
  const void *k1, *k2, *k3;
};

// The library's DES round function on the block's two little-endian words,
// as its ECB call does; the ECB call's unit also holds the option text,
// which wants the library's string and error layers.
void des_block(const void *ks, const uint8_t in[8], uint8_t out[8], int enc) {
  uint32_t words[2] = {le32dec(in), le32dec(in + 4)};
  DES_encrypt1(words, ks, enc);
  le32enc(out, words[0]);
  le32enc(out + 4, words[1]);
}

void des3_block(const void *ks, const uint8_t in[8], uint8_t out[8], int enc) {
  const auto *k = static_cast<const des3_ks *>(ks);
  DES_ecb3_encrypt(reinterpret_cast<const uint8_t(*)[8]>(in), reinterpret_cast<uint8_t(*)[8]>(out), k->k1, k->k2,
                   k->k3, enc);
}

void bf_block(const void *ks, const uint8_t in[8], uint8_t out[8], int enc) { BF_ecb_encrypt(in, out, ks, enc); }

void cast_block(const void *ks, const uint8_t in[8], uint8_t out[8], int enc) { CAST_ecb_encrypt(in, out, ks, enc); }

void rc5_block(const void *ks, const uint8_t in[8], uint8_t out[8], int enc) {
  if (enc)
    rc5_encrypt_round16(out, in, static_cast<const uint32_t *>(ks));
  else
    rc5_decrypt_round16(out, in, static_cast<const uint32_t *>(ks));
}

// A place in the chain, kept inside a non-empty buffer.
struct cursor {
  struct mbuf *m;
  size_t off;
  bool settle() {
    while (m != nullptr && off >= static_cast<size_t>(m->m_len)) {
      off -= static_cast<size_t>(m->m_len);
      m = m->m_next;
    }
    return m != nullptr;
  }
};

int cbc_walk(struct mbuf *m0, size_t skip, size_t len, cbc_block_fn *fn, const void *ks, const uint8_t *iv, int enc,
             const walk_texts &t) {
  size_t total = m_length(m0, nullptr);
  if (total < skip) {
    printf("%smbuf length < skip\n", t.prefix);
    return EINVAL;
  }
  if (total < len) {
    printf("%smbuf length < encrypt length\n", t.prefix);
    return EINVAL;
  }
  if (total < skip + len) {
    printf("%smbuf length < skip + encrypt length\n", t.prefix);
    return EINVAL;
  }
  if (len % kBlock != 0) {
    printf(t.notmult, static_cast<unsigned long>(len));
    return EINVAL;
  }
  cursor c{m0, skip};
  uint8_t chain[kBlock], in[kBlock], out[kBlock];
  memcpy(chain, iv, kBlock);
  int error = 0;
  for (size_t done = 0; done < len; done += kBlock) {
    uint8_t *place[kBlock];
    if (!c.settle()) {
      printf("%smbuf chain?\n", t.prefix);
      error = EINVAL;
      break;
    }
    if (c.off + kBlock <= static_cast<size_t>(c.m->m_len)) {
      uint8_t *p = mtod(c.m, uint8_t *) + c.off;
      for (size_t i = 0; i < kBlock; i++) place[i] = p + i;
      c.off += kBlock;
    } else {
      size_t i = 0;
      for (; i < kBlock && c.settle(); i++) place[i] = mtod(c.m, uint8_t *) + c.off++;
      if (i < kBlock) {
        printf("%smbuf chain?\n", t.prefix);
        error = EINVAL;
        break;
      }
    }
    for (size_t i = 0; i < kBlock; i++) in[i] = *place[i];
    if (enc) {
      for (size_t i = 0; i < kBlock; i++) in[i] ^= chain[i];
      fn(ks, in, out, 1);
      memcpy(chain, out, kBlock);
    } else {
      fn(ks, in, out, 0);
      for (size_t i = 0; i < kBlock; i++) out[i] ^= chain[i];
      memcpy(chain, in, kBlock);
    }
    for (size_t i = 0; i < kBlock; i++) *place[i] = out[i];
  }
  OPENSSL_cleanse(chain, sizeof chain);
  OPENSSL_cleanse(in, sizeof in);
  OPENSSL_cleanse(out, sizeof out);
  return error;
}

constexpr walk_texts kPlain = {"", "length is not multiple of 8\n"};
constexpr walk_texts kDes3 = {"des_3cbc_process: ", "des_3cbc_process: length(%lu) is not multiple of 8\n"};
constexpr walk_texts kCast = {"cast128_cbc_process: ", "cast128_cbc_process: length(%lu) is not multiple of 8\n"};
constexpr walk_texts kRc5 = {"rc5_cbc_process: ", "rc5_cbc_process: length(%lu)is not multipleof 8\n"};

}  // namespace

extern "C" {

int des_cbc_encrypt(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, int enc) {
  return cbc_walk(m, skip, len, des_block, ks, iv, enc, kPlain);
}

int des_3cbc_process(struct mbuf *m, size_t skip, size_t len, const void *ks1, const void *ks2, const void *ks3,
                     const uint8_t *iv, int enc) {
  const des3_ks ks = {ks1, ks2, ks3};
  return cbc_walk(m, skip, len, des3_block, &ks, iv, enc, kDes3);
}

int BF_cbc_encrypt_m(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, int enc) {
  return cbc_walk(m, skip, len, bf_block, ks, iv, enc, kPlain);
}

// The schedule already holds the round count: 12 for keys of at most 10
// bytes, 16 for longer ones.
int cast128_cbc_process(struct mbuf *m, size_t skip, size_t len, const void *ks, const uint8_t *iv, size_t,
                        int enc) {
  return cbc_walk(m, skip, len, cast_block, ks, iv, enc, kCast);
}

int rc5_cbc_process(struct mbuf *m, size_t skip, size_t len, const uint32_t *e_key, const uint8_t *iv, int enc) {
  return cbc_walk(m, skip, len, rc5_block, e_key, iv, enc, kRc5);
}

}  // extern "C"
