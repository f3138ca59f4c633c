// The IPsec module of the hosted kernel: it fills the module vector with
// the kernel's own computations of the IPv4 AH ICV, the HMAC pads and the
// ESP ICV when it loads, and empties it when it unloads.

#include "netkey/ah_core.h"
#include "netkey/ipsec_if.h"
#include "netkey/ipsec_xform.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"

namespace {

int auth_pads(const struct ipsec_sa_key *key, uint8_t *inner, uint8_t *outer) {
  const struct ah_key k = {key->word, key->bits, key->key};
  ah_get_auth_pads(&k, inner, outer);
  return 0;
}

int ipsec_module_modevent(module_t, int event, void *) {
  switch (event) {
    case MOD_LOAD: ipsec_module_load(); return 0;
    case MOD_UNLOAD: ipsec_module_unload(); return 0;
    default: return EOPNOTSUPP;
  }
}

moduledata_t ipsec_module_mod = {"ipsec_module", ipsec_module_modevent, nullptr};

}  // namespace

extern "C" {

const struct ipsec_module_ops ipsec_kernel_module_ops = {nullptr, ah4_calccksum, auth_pads, esp_auth};

void ipsec_module_load(void) { ipsec_module_vector = &ipsec_kernel_module_ops; }

void ipsec_module_unload(void) {
  if (ipsec_module_vector == &ipsec_kernel_module_ops) ipsec_module_vector = nullptr;
}

}  // extern "C"

DECLARE_MODULE(ipsec_module, ipsec_module_mod, SI_SUB_CONFIGURE, SI_ORDER_SECOND);
