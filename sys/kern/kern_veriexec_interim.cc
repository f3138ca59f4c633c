// interim: verified execution has no fingerprint tables yet: it stays
// inactive, no file or device has an entry, nothing is evaluated, and an
// unmounted device has none to drop.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/exec_verified.h"
#include "sys/veriexec.h"

struct veriexec_list {
  int unused;
};

__weak int veriexec_state;
__weak int veriexec_debug;
__weak struct veriexec_list veriexec_file_tables;
__weak struct veriexec_list veriexec_dev_tables;

extern "C" __weak struct veriexec_entry *get_veriexec_inode(struct veriexec_list *, uint32_t, uint32_t,
                                                            int *found_dev) {
  *found_dev = 0;
  return nullptr;
}

extern "C" __weak int evaluate_fingerprint(struct vnode *, struct veriexec_entry *, struct thread *, uint64_t,
                                           unsigned char *) {
  return EOPNOTSUPP;
}

extern "C" __weak int fingerprintcmp(struct veriexec_entry *, const unsigned char *) { return 1; }

extern "C" __weak void veriexec_unmounted(uint32_t, struct thread *) {}
