// File numbers of pseudo-file-system nodes: the root has 2, nodes that own a
// number take it from the file system's allocator when first needed, and
// "." and ".." borrow the numbers of the directories they name.

#include "fs/pseudofs/pseudofs.h"

#include "sys/systm.h"
#include "sys/unr.h"

namespace {
constexpr int kFirstFileno = 3;
constexpr int kLastFileno = 2147483647;
constexpr uint32_t kRootFileno = 2;

// Nodes with a number of their own; "." and ".." borrow theirs.
bool owns_fileno(const struct pfs_node *pn) {
  return pn->pn_type == pfstype_root || pn->pn_type == pfstype_dir || pn->pn_type == pfstype_file ||
         pn->pn_type == pfstype_symlink || pn->pn_type == pfstype_procdir;
}
}  // namespace

void pfs_fileno_init(struct pfs_info *pi) {
  pi->pi_unrhdr = new_unrhdr(kFirstFileno, kLastFileno, &pi->pi_mutex);
  pi->pi_root->pn_fileno = kRootFileno;
}

void pfs_fileno_uninit(struct pfs_info *pi) {
  struct unrhdr *up;
  {
    mtx_guard g(&pi->pi_mutex);
    up = pi->pi_unrhdr;
    pi->pi_unrhdr = nullptr;
  }
  // The numbers still handed out go with the allocator.
  if (up != nullptr) delete_unrhdr(up);
}

void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn) {
  if (pn->pn_parent != nullptr && pn->pn_parent->pn_fileno == 0) pfs_fileno_alloc(pi, pn->pn_parent);
  if (pn->pn_fileno != 0) return;
  if (owns_fileno(pn)) {
    pn->pn_fileno = static_cast<uint32_t>(alloc_unr(pi->pi_unrhdr));
    return;
  }
  switch (pn->pn_type) {
    case pfstype_this:
      KASSERT(pn->pn_parent != nullptr, ("pfs_fileno_alloc: \".\" without a parent"));
      pn->pn_fileno = pn->pn_parent->pn_fileno;
      break;
    case pfstype_parent: {
      KASSERT(pn->pn_parent != nullptr, ("pfs_fileno_alloc: \"..\" without a parent"));
      struct pfs_node *dir = pn->pn_parent;
      if (dir == pi->pi_root) {
        pn->pn_fileno = pi->pi_root->pn_fileno;
        break;
      }
      if (dir->pn_parent->pn_fileno == 0) pfs_fileno_alloc(pi, dir->pn_parent);
      pn->pn_fileno = dir->pn_parent->pn_fileno;
      break;
    }
    default:
      KASSERT(0, ("pfs_fileno_alloc: node without a type"));
      break;
  }
}

void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn) {
  if (owns_fileno(pn) && pn->pn_fileno >= kFirstFileno) free_unr(pi->pi_unrhdr, pn->pn_fileno);
}
