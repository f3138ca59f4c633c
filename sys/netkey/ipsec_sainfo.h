#pragma once
// The IPsec security-association information a socket carries: one record
// per socket (memory type M_SECA), set through the SO_IPSEC_SA option.

#include "sys/cdefs.h"
#include "sys/types.h"

struct socket;

// Bytes of the SO_IPSEC_SA option value.
#define IPSEC_SAINFO_LEN 60

struct ipsec_sainfo {
  uint8_t sai_value[IPSEC_SAINFO_LEN];  // the last value bound
  int32_t sai_bound;                     // a value was bound
};

__BEGIN_DECLS
// On a zeroed record.
void ipsec_init_sainfo_tree(struct ipsec_sainfo *sai);
// Releases the entries; the caller frees the record.
void ipsec_delete_sainfo_tree(struct ipsec_sainfo *sai);
[[nodiscard]] int ipsec_set_sainfo_in_sock(struct socket *so, const void *value);
__END_DECLS
