// interim: the units' VPLS family records without their TLVs, status,
// limits, flush, pseudowire or token route; kept in a list, with the common
// add and delete reduced to the implicit node and the trunk tree.

#include "netvpls/vpls_ifbd.h"

#include "netvpls/vpls_bd.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

struct vpls_iff_aux *families;

}  // namespace

extern "C" {

struct vpls_iff_aux *vpls_iff_aux_table(uint32_t ifl) {
  for (struct vpls_iff_aux *a = families; a != nullptr; a = a->next)
    if (a->ifl == ifl) return a;
  return nullptr;
}

int vpls_iff_aux_add(const struct vpls_iff_aux *aux) {
  if (vpls_iff_aux_table(aux->ifl) != nullptr) return EEXIST;
  struct bridge_domain *bd = nullptr;
  if (aux->viff_single_bd && (bd = bd_lookup_index(aux->viff_def_bd_index)) == nullptr) return EINVAL;
  auto *a = static_cast<struct vpls_iff_aux *>(malloc(sizeof(struct vpls_iff_aux), M_IFBD, M_NOWAIT | M_ZERO));
  if (a == nullptr) return ENOMEM;
  *a = *aux;
  a->viff_ifbd = nullptr;
  patricia_root_init(&a->viff_ifbd_tree, 0, sizeof(((ifbd_t *)nullptr)->ifbd_tree_key), 0);
  if (bd != nullptr) {
    struct ifbd_params p;
    ifbdparms_set_default_values(&p, sizeof p);
    ifbd_default_key_create(&p.key, a->ifl, a->viff_def_bd_index);
    p.vlan = a->viff_vlan_id;
    ifbd_t *b = nullptr;
    if (int error = ifbd_create_node(a, &p, bd, &b, 0); error != 0) {
      free(a, M_IFBD);
      return error;
    }
  }
  a->next = families;
  families = a;
  return 0;
}

void vpls_iff_aux_remove(uint32_t ifl) {
  for (struct vpls_iff_aux **pp = &families; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->ifl == ifl) {
      struct vpls_iff_aux *a = *pp;
      (void)vpls_ifbd_auxtree_walk(a, [](ifbd_t *b, void *) { return ifbd_delete_node(b, 1); }, nullptr);
      *pp = a->next;
      free(a, M_IFBD);
      return;
    }
}

void ifbd_destroy_all(void) {
  for (struct vpls_iff_aux *a = families; a != nullptr; a = a->next) {
    if (a->viff_single_bd) continue;
    (void)vpls_ifbd_auxtree_walk(a, [](ifbd_t *b, void *) { return ifbd_delete_node(b, 0); }, nullptr);
  }
}

}  // extern "C"
