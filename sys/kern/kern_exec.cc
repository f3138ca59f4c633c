// Program execution: the argument block, the list of image activators, the
// new address space and stack of an image, and the layout of strings and
// vectors at the top of that stack.

#include "sys/imgact.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/bootparam.h"
#include "sys/systm.h"
#include "vm/vm.h"
#include "vm/pmap.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"
#include "vm/vm_map_calls.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "machine/sf_buf.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/exec_verified.h"

const struct execsw **execsw;
int ps_arg_cache_limit = 256;
SYSCTL_INT(_kern, OID_AUTO, ps_arg_cache_limit, CTLFLAG_RW, &ps_arg_cache_limit, 0,
           "Maximum size of the saved argument strings");

namespace {

const void *uptr(uint32_t uva) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(uva)); }
void *uptr_w(uint32_t uva) { return reinterpret_cast<void *>(static_cast<uintptr_t>(uva)); }

// Copies the strings of a user vector (argv or envv) into the string area;
// the count goes up by one per string.
int copyin_strings(struct image_args *args, uint32_t vector, int32_t *count) {
  for (uint32_t slot = vector;; slot += 4) {
    int32_t word = fuword32(uptr(slot));
    if (word == -1) return EFAULT;
    if (word == 0) return 0;
    size_t length;
    int error = copyinstr(uptr(static_cast<uint32_t>(word)), args->endp, static_cast<size_t>(args->stringspace),
                          &length);
    if (error == ENAMETOOLONG) return E2BIG;
    if (error != 0) return error;
    args->stringspace -= static_cast<int32_t>(length);
    args->endp += length;
    (*count)++;
  }
}

// The sysctls of the caller's ABI.
int sysctl_vector_word(SYSCTL_HANDLER_ARGS) {
  const struct sysentvec *sv = curthread->td_proc->p_sysent;
  uint32_t value = 0;
  switch (arg2) {
    case 0:
      value = sv->sv_psstrings;
      break;
    case 1:
      value = sv->sv_usrstack;
      break;
    default:
      value = static_cast<uint32_t>(sv->sv_stackprot);
      break;
  }
  return SYSCTL_OUT(req, &value, sizeof value);
}

}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, ps_strings, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_vector_word, "LU",
            "Location of process' ps_strings structure");
SYSCTL_PROC(_kern, OID_AUTO, usrstack, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 1, sysctl_vector_word, "LU",
            "Top of process stack");
SYSCTL_PROC(_kern, OID_AUTO, stackprot, CTLTYPE_INT | CTLFLAG_RD, nullptr, 2, sysctl_vector_word, "I",
            "Stack memory permissions");

extern "C" int exec_copyin_args(struct image_args *args, const char *fname, int segflg, uint32_t argv,
                                uint32_t envv) {
  bzero(args, sizeof *args);
  if (argv == 0) return EFAULT;

  args->buf = reinterpret_cast<char *>(kmem_alloc_wait(exec_map, EXEC_ARGBUF_SIZE));
  if (args->buf == nullptr) return ENOMEM;
  args->begin_argv = args->buf;
  args->endp = args->begin_argv;
  args->stringspace = ARG_MAX;
  args->fname = args->buf + ARG_MAX;

  int error = segflg == EXEC_SEG_KERNEL ? copystr(fname, args->fname, EXEC_PATH_MAX, nullptr)
                                        : copyinstr(fname, args->fname, EXEC_PATH_MAX, nullptr);
  if (error != 0) return error;

  error = copyin_strings(args, argv, &args->argc);
  if (error != 0) return error;
  args->begin_envv = args->endp;
  if (envv == 0) return 0;
  return copyin_strings(args, envv, &args->envc);
}

extern "C" void exec_free_args(struct image_args *args) {
  if (args->buf != nullptr) {
    kmem_free_wakeup(exec_map, reinterpret_cast<vm_offset_t>(args->buf), EXEC_ARGBUF_SIZE);
    args->buf = nullptr;
  }
}

extern "C" int exec_register(const struct execsw *execsw_arg) {
  int count = 2;  // the new entry and the terminator
  if (execsw != nullptr)
    for (const struct execsw **es = execsw; *es != nullptr; es++) count++;
  auto **newexecsw = static_cast<const struct execsw **>(malloc(count * sizeof(const struct execsw *), M_TEMP, M_WAITOK));
  if (newexecsw == nullptr) return ENOMEM;
  const struct execsw **xs = newexecsw;
  if (execsw != nullptr)
    for (const struct execsw **es = execsw; *es != nullptr; es++) *xs++ = *es;
  *xs++ = execsw_arg;
  *xs = nullptr;
  if (execsw != nullptr) free(execsw, M_TEMP);
  execsw = newexecsw;
  return 0;
}

extern "C" int exec_unregister(const struct execsw *execsw_arg) {
  if (execsw == nullptr) panic("unregister with no handlers left?\n");
  int count = 1;
  bool found = false;
  for (const struct execsw **es = execsw; *es != nullptr; es++) {
    if (*es == execsw_arg) found = true;
    count++;
  }
  if (!found) return ENOENT;
  auto **newexecsw = static_cast<const struct execsw **>(malloc(count * sizeof(const struct execsw *), M_TEMP, M_WAITOK));
  if (newexecsw == nullptr) return ENOMEM;
  const struct execsw **xs = newexecsw;
  for (const struct execsw **es = execsw; *es != nullptr; es++)
    if (*es != execsw_arg) *xs++ = *es;
  *xs = nullptr;
  free(execsw, M_TEMP);
  execsw = newexecsw;
  return 0;
}

extern "C" int exec_module_event(const struct execsw *es, int type, const char *load_failed,
                                 const char *unload_failed) {
  int error;
  switch (type) {
    case MOD_LOAD:
      error = exec_register(es);
      if (error != 0) printf("%s", load_failed);
      return error;
    case MOD_UNLOAD:
      error = exec_unregister(es);
      if (error != 0) printf("%s", unload_failed);
      return error;
    default:
      return EOPNOTSUPP;
  }
}

extern "C" int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv) {
  struct proc *p = imgp->proc;
  imgp->vmspace_destroyed = 1;

  EVENTHANDLER_INVOKE(process_exec, p);
  if (sv->sv_fixlimits != nullptr) sv->sv_fixlimits(imgp);

  // Reuse the address space when nobody shares it and it already spans
  // this ABI's user range; otherwise take a fresh one.
  struct vmspace *vmspace = p->p_vmspace;
  vm_map_t map = &vmspace->vm_map;
  if (vmspace->vm_refcnt == 1 && vm_map_min(map) == sv->sv_minuser && vm_map_max(map) == sv->sv_maxuser) {
    shmexit(vmspace);
    pmap_remove_pages(vmspace_pmap(vmspace), vm_map_min(map), vm_map_max(map));
    (void)vm_map_remove(map, vm_map_min(map), vm_map_max(map));
  } else {
    vmspace_exec(p, sv->sv_minuser, sv->sv_maxuser);
    vmspace = p->p_vmspace;
    map = &vmspace->vm_map;
  }

  PROC_LOCK(p);
  p->p_rtflags &= ~(PXF_SHARED_PAGE | 0x40);
  PROC_UNLOCK(p);

  vm_offset_t stack_addr = sv->sv_usrstack - maxssiz;
  int rv = vm_map_stack(map, stack_addr, maxssiz, static_cast<vm_prot_t>(sv->sv_stackprot), VM_PROT_ALL,
                        INSERT_STACK_GROWS_DOWN);
  if (rv != KR_SUCCESS) return ENOMEM;

  vmspace->vm_ssize = static_cast<int32_t>(sgrowsiz >> PAGE_SHIFT);
  vmspace->vm_maxsaddr = stack_addr;
  vmspace->vm_extra = 0;
  return 0;
}

extern "C" uint32_t exec_copyout_strings(struct image_params *imgp) {
  struct image_args *args = imgp->args;
  const struct sysentvec *sv = imgp->proc->p_sysent;
  uint32_t arginfo = sv->sv_psstrings;
  uint32_t szsigcode = sv->sv_szsigcode != nullptr ? static_cast<uint32_t>(*sv->sv_szsigcode) : 0;
  uint32_t used = static_cast<uint32_t>(ARG_MAX - args->stringspace);
  uint32_t destp = arginfo - szsigcode - 4096 - roundup2(used, 4u);

  if (szsigcode != 0) (void)copyout(sv->sv_sigcode, uptr_w(arginfo - szsigcode), szsigcode);

  // The vectors below the strings, with room for the auxiliary vector.
  uint32_t vectp = destp;
  if (imgp->auxargs != nullptr) vectp -= 4 * (imgp->auxarg_size != 0 ? imgp->auxarg_size : AT_COUNT_DEFAULT);
  vectp -= 4 * static_cast<uint32_t>(args->argc + args->envc + 2);
  uint32_t stack_base = vectp;

  (void)copyout(args->begin_argv, uptr_w(destp), used);

  auto *info = reinterpret_cast<struct ps_strings *>(static_cast<uintptr_t>(arginfo));
  const char *stringp = args->begin_argv;
  (void)suword32(&info->ps_argvstr, static_cast<int32_t>(vectp));
  (void)suword32(&info->ps_nargvstr, args->argc);
  for (int32_t i = 0; i < args->argc; i++) {
    (void)suword32(uptr_w(vectp), static_cast<int32_t>(destp));
    vectp += 4;
    size_t n = strlen(stringp) + 1;
    stringp += n, destp += static_cast<uint32_t>(n);
  }
  (void)suword32(uptr_w(vectp), 0);
  vectp += 4;

  (void)suword32(&info->ps_envstr, static_cast<int32_t>(vectp));
  (void)suword32(&info->ps_nenvstr, args->envc);
  for (int32_t i = 0; i < args->envc; i++) {
    (void)suword32(uptr_w(vectp), static_cast<int32_t>(destp));
    vectp += 4;
    size_t n = strlen(stringp) + 1;
    stringp += n, destp += static_cast<uint32_t>(n);
  }
  (void)suword32(uptr_w(vectp), 0);
  return stack_base;
}

namespace {
constexpr int kOpenRead = 0x1;  // the file-mode read flag
}  // namespace

extern "C" int exec_check_permissions(struct image_params *imgp) {
  struct vnode *vp = imgp->vp;
  struct vattr *attr = imgp->attr;
  struct thread *td = curthread;

  int error = VOP_GETATTR(vp, attr, td->td_ucred, td);
  if (error != 0) return error;
  if ((vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_NO_EXEC)) || (attr->va_mode & 0111) == 0 ||
      attr->va_type != VREG)
    return EACCES;
  if (attr->va_size == 0) return ENOEXEC;
  error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
  if (error != 0) return error;
  if (vp->v_writecount != 0) return ETXTBSY;
  error = VOP_OPEN(vp, kOpenRead, td->td_ucred, td, -1);
  if (error != 0) return error;
  error = check_veriexec(imgp, 0, td);
  if (error != 0) {
    (void)VOP_CLOSE(vp, kOpenRead, td->td_ucred, td);
    return error;
  }
  return 0;
}

namespace {
constexpr int kReadAhead = 16;

// Whether page i of a read-ahead run may join it: absent (then allocated)
// or present, invalid and not busy in either way (then busied).
vm_page_t readahead_page(vm_object_t object, vm_pindex_t i) {
  vm_page_t m = vm_page_lookup(object, i);
  if (m == nullptr) return vm_page_alloc(object, i, ALLOC_CLASS_NORMAL);
  if (m->valid != 0 || m->busy != 0 || (m->flags & PG_BUSY)) return nullptr;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_busy(m);
  mtx_unlock(&vm_page_queue_mtx);
  return m;
}
}  // namespace

extern "C" int exec_map_first_page(struct image_params *imgp) {
  if (imgp->firstpage != nullptr) exec_unmap_first_page(imgp);
  vm_object_t object = imgp->object;
  if (object == nullptr) return EACCES;

  VM_OBJECT_LOCK(object);
  vm_page_t ma[kReadAhead];
  ma[0] = vm_page_grab(object, 0, ALLOC_CLASS_NORMAL | ALLOC_RETRY);
  int rv = PAGER_OK;
  if (ma[0]->valid != VM_PAGE_BITS_ALL) {
    int initial_pagein = static_cast<int>(MIN(static_cast<uint64_t>(kReadAhead), object->size));
    int count = 1;
    for (; count < initial_pagein; count++) {
      ma[count] = readahead_page(object, static_cast<vm_pindex_t>(count));
      if (ma[count] == nullptr) break;
    }
    rv = vm_pager_get_pages(object, ma, count, 0);
    ma[0] = vm_page_lookup(object, 0);
    if (rv == PAGER_OK && ma[0] != nullptr && ma[0]->valid != 0) vm_page_zero_invalid(ma[0], 1);
  }
  if (rv != PAGER_OK || ma[0] == nullptr || ma[0]->valid == 0) {
    if (ma[0] != nullptr) {
      mtx_lock(&vm_page_queue_mtx);
      vm_page_free(ma[0]);
      mtx_unlock(&vm_page_queue_mtx);
    }
    VM_OBJECT_UNLOCK(object);
    return EIO;
  }
  mtx_lock(&vm_page_queue_mtx);
  vm_page_hold(ma[0]);
  vm_page_wakeup(ma[0]);
  mtx_unlock(&vm_page_queue_mtx);
  VM_OBJECT_UNLOCK(object);

  imgp->firstpage = sf_buf_alloc(ma[0], 0);
  imgp->image_header = reinterpret_cast<const char *>(sf_buf_kva(imgp->firstpage));
  return 0;
}

extern "C" void exec_unmap_first_page(struct image_params *imgp) {
  if (imgp->firstpage == nullptr) return;
  vm_page_t m = sf_buf_page(imgp->firstpage);
  sf_buf_free(imgp->firstpage);
  imgp->firstpage = nullptr;
  imgp->image_header = nullptr;
  mtx_lock(&vm_page_queue_mtx);
  vm_page_unhold(m);
  mtx_unlock(&vm_page_queue_mtx);
}
