#pragma once
// The ESP encryption transforms by algorithm number, working on a packet in
// place, and counter-mode AES beside them.

#include "netkey/ipsec_sadb.h"
#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

#define SADB_EALG_NONE 0
#define SADB_EALG_DESCBC 2
#define SADB_EALG_3DESCBC 3
#define SADB_EALG_CAST128CBC 6
#define SADB_EALG_BLOWFISHCBC 7
#define SADB_EALG_RC5CBC 8
#define SADB_EALG_NULL 11

#define ESP_MAXIVLEN 16

struct esp_algorithm {
  size_t pad_boundary;
  int (*mature)(const struct ipsec_sa *);
  int keymin;  // bits
  int keymax;
  const char *name;
  int (*ivlen)(const struct ipsec_sa *);
  int (*decrypt)(struct mbuf *, size_t, struct ipsec_sa *, const struct esp_algorithm *, int);
  int (*encrypt)(struct mbuf *, size_t, size_t, struct ipsec_sa *, const struct esp_algorithm *, int);
};

__BEGIN_DECLS
extern const struct esp_algorithm esp_algorithms[7];

const struct esp_algorithm *esp_algorithm_lookup(int alg);

#define ESP_ROW_OPS(n)                                                                                     \
  int esp_##n##_ivlen(const struct ipsec_sa *sav);                                                       \
  int esp_##n##_decrypt(struct mbuf *m, size_t off, struct ipsec_sa *sav, const struct esp_algorithm *algo, \
                        int ivlen);                                                                        \
  int esp_##n##_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sa *sav,                  \
                        const struct esp_algorithm *algo, int ivlen);
ESP_ROW_OPS(descbc)
ESP_ROW_OPS(3descbc)
ESP_ROW_OPS(null)
ESP_ROW_OPS(blowfish_cbc)
ESP_ROW_OPS(cast128cbc)
ESP_ROW_OPS(rc5cbc)
#undef ESP_ROW_OPS

int esp_descbc_mature(const struct ipsec_sa *sav);
int esp_cbc_mature(const struct ipsec_sa *sav);
int esp_null_mature(const struct ipsec_sa *sav);

// A fresh IV for the SA's next packet.
void esp_increment_iv(struct ipsec_sa *sav);
// The range [off, off + len) when it lies in one buffer, else NULL.
uint8_t *mbuf_find_offset(struct mbuf *m, size_t off, size_t len);

// Counter-mode AES (RFC 3686), in the hosted kernel: key material of an
// AES-128, -192 or -256 key followed by a 4-byte nonce; the counter block
// is nonce, the packet's 8-byte IV, a 32-bit counter from 1. No row of the
// table names it.
int esp_aesctr_mature(const struct ipsec_sa *sav);
// The schedule: esp_aesctr_schedlen bytes, zeroed before the first
// esp_aesctr_schedule; a later one keys it again. esp_aesctr_unschedule
// releases it (its key wiped) and leaves it zeroed.
size_t esp_aesctr_schedlen(void);
int esp_aesctr_schedule(const struct ipsec_sa *sav, void *sched);
void esp_aesctr_unschedule(void *sched);
// The payload after the IV, in place; `sched` as esp_aesctr_schedule made it.
int esp_aesctr_decrypt(struct mbuf *m, size_t off, struct ipsec_sa *sav, const void *sched, int ivlen);
int esp_aesctr_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sa *sav, const void *sched,
                       int ivlen);
__END_DECLS
