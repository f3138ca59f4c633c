// The init process's first code: it mounts the root file system, gives
// itself a page for its arguments just below the user stack top and runs
// the first program of the init path that exec accepts.

#include "kern/init_main.h"

#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/kenv.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "vm/pmap.h"
#include "vm/vm_map.h"

namespace {

void *uptr(uvaddr_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

int init_subyte(uvaddr_t addr, int byte) { return subyte(uptr(addr), byte); }
int init_suword(uvaddr_t addr, uint32_t word) { return suword(uptr(addr), static_cast<int32_t>(word)); }

int init_execve(uvaddr_t path, uvaddr_t argv, uvaddr_t envv) {
  struct image_args args;
  int error = exec_copyin_args(&args, static_cast<const char *>(uptr(path)), EXEC_SEG_USER, argv, envv);
  if (error == 0) error = kern_execve(curthread, &args, nullptr);
  exec_free_args(&args);
  return error;
}

char *init_getenv(const char *name) { return getenv(name); }

const struct start_init_ops init_ops = {init_subyte, init_suword, init_execve, init_getenv, freeenv};

}  // namespace

// Weak so that a test program may give init a first code of its own.
extern "C" __weak void start_init(void *, struct trapframe *) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  mtx_lock(&Giant);
  vfs_mountroot();

  const struct sysentvec *sv = p->p_sysent;
  vm_offset_t addr = sv->sv_usrstack - PAGE_SIZE;
  if (vm_map_find(&p->p_vmspace->vm_map, nullptr, 0, &addr, PAGE_SIZE, 0, VM_PROT_ALL, VM_PROT_ALL, 0) != KR_SUCCESS)
    panic("init: couldn't allocate argument space");
  p->p_vmspace->vm_maxsaddr = addr;
  p->p_vmspace->vm_ssize = 1;

  start_init_search(&init_ops, sv->sv_usrstack);
  mtx_unlock(&Giant);
}
