// The security-association information of sockets.
// interim: the key-management code is not written yet: a socket's record
// holds no tree, only the last 60-byte value bound to it. The IPsec code
// replaces these definitions.

#include "netkey/ipsec_sainfo.h"

#include "sys/libkern.h"

#include "sys/errno.h"
#include "sys/socketvar.h"

extern "C" __weak void ipsec_init_sainfo_tree(struct ipsec_sainfo *sai) { sai->sai_bound = 0; }

extern "C" __weak void ipsec_delete_sainfo_tree(struct ipsec_sainfo *sai) {
  memset(sai->sai_value, 0, sizeof(sai->sai_value));
  sai->sai_bound = 0;
}

extern "C" __weak int ipsec_set_sainfo_in_sock(struct socket *so, const void *value) {
  if (so->so_sainfo == nullptr) return EINVAL;
  memcpy(so->so_sainfo->sai_value, value, IPSEC_SAINFO_LEN);
  so->so_sainfo->sai_bound = 1;
  return 0;
}
