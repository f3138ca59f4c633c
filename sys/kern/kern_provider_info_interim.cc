// interim: executables carry no provider or origin marks yet (the execution
// policy records none at exec), so a marked value always reads as absent.

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/proc.h"

__weak int provider_info_get_proc_provider_id(struct proc *p, uint16_t *id) {
  if (id == nullptr) return EINVAL;
  *id = 0;
  return (p->p_rtflags & PXF_PROVIDER_ID) ? ENOENT : 0;
}

__weak int provider_info_get_proc_provider_prefix(struct proc *, char *, size_t) { return ENOENT; }

__weak int origin_info_get_proc_origin_id(struct proc *p, uint32_t *id) {
  if (id == nullptr) return EINVAL;
  *id = 0;
  return (p->p_rtflags & PXF_ORIGIN_ID) ? ENOENT : 0;
}
