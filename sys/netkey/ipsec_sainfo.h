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

// What an accepted connection's packet tells the IPsec binding it copies
// from its listener; which fields count is the listener's choice.
struct ipsec_sa_selector {
  uint32_t ifl;       // receiving unit
  uint16_t rtb_id;    // route table
  uint8_t src[16];    // source address; IPv4 in the last four bytes
};
#define IPSEC_SEL_IFL 0x1
#define IPSEC_SEL_RTB 0x2
#define IPSEC_SEL_SRC 0x4

__BEGIN_DECLS
void ipsec_copy_sainfo(struct socket *head, struct socket *so, const struct ipsec_sa_selector *sel);
// The listening socket's selector flags (IPSEC_SEL_*).
int ipsec_sainfo_selflags(const struct socket *so);
__END_DECLS
