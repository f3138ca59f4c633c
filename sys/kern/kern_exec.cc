// Program execution: the argument block, the list of image activators, the
// new address space and stack of an image, and the layout of strings and
// vectors at the top of that stack.

#include "sys/imgact.h"
#include "sys/kinfo_proc.h"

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
#include "sys/filedesc.h"
#include "sys/kclock.h"
#include "sys/namei.h"
#include "sys/ucred.h"
#include "sys/event.h"

// What exec calls of the signal and per-uid code (their headers and the
// process header do not yet agree on the records they share).
struct uidinfo;
extern "C" {
struct sigacts *sigacts_alloc(void);
void sigacts_copy(struct sigacts *dest, struct sigacts *src);
void sigacts_free(struct sigacts *ps);
int sigacts_shared(struct sigacts *ps);
void execsigs(struct proc *p);
struct uidinfo *uifind(uid_t uid);
void uihold(struct uidinfo *uip);
void uifree(struct uidinfo *uip);
}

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
  // The map answers with its own status, not an errno: passed on as it is,
  // KR_NO_SPACE (3) would reach the caller as ESRCH.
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

// ---- the exec itself ---------------------------------------------------------

extern "C" int exec_namei(struct nameidata *nd, const char *path, bool opening, struct thread *td) {
  uint32_t flags = CN_LOCK_LEAF | CN_FOLLOW | CN_SAVE_NAME | CN_MPSAFE | (opening ? CN_OPENING : 0);
  NDINIT(nd, LOOKUP, flags, SEG_SYS, path, td);
  return namei(nd);
}

namespace {

constexpr int kExitAbort = 6;  // the status of a process whose exec failed too late: SIGABRT
constexpr int kAccountForked = 0x1;  // accounting flag of a forked process that has not executed
constexpr int kStopAtExec = 1;       // the debugger's stop-at-exec bit

bool giant_held(const struct nameidata *nd) { return (nd->ni_cnd.cn_flags & CN_GIANT_HELD) != 0; }

// Releases what one lookup of the image holds: the first page, the
// lookup state, the locked vnode, the object reference and Giant.
void release_image(struct image_params *imgp, struct nameidata *nd, bool *vfslocked) {
  exec_unmap_first_page(imgp);
  if (imgp->vp != nullptr) {
    NDFREE(nd, ND_ONLY_BUFFER);
    vput(imgp->vp);
    imgp->vp = nullptr;
  }
  if (imgp->object != nullptr) {
    vm_object_deallocate(imgp->object);
    imgp->object = nullptr;
  }
  if (*vfslocked) {
    mtx_unlock(&Giant);
    *vfslocked = false;
  }
}

// Runs the activators over the mapped image: the ABI's own first, then
// the list. -1 when none takes it.
int activate(struct image_params *imgp) {
  const struct sysentvec *sv = imgp->proc->p_sysent;
  int error = sv->sv_imgact_try != nullptr ? sv->sv_imgact_try(imgp) : -1;
  for (const struct execsw **es = execsw; error == -1 && es != nullptr && *es != nullptr; es++) {
    if ((*es)->ex_imgact == nullptr || (*es)->ex_imgact == sv->sv_imgact_try) continue;
    error = (*es)->ex_imgact(imgp);
  }
  return error;
}

// The effective uid of a credential, with its accounting record (one
// reference taken for it).
void set_effective_uid(struct ucred *cr, struct uidinfo *euip) {
  if (euip != nullptr) uihold(euip);
  if (cr->cr_uidinfo != nullptr) uifree(cr->cr_uidinfo);
  cr->cr_uidinfo = euip;
}

// The argument strings kept for the process listing, when they and the
// record's header fit the cache limit; null otherwise.
struct pargs *save_arguments(const struct image_args *args) {
  size_t len = static_cast<size_t>(args->begin_envv - args->begin_argv);
  if (ps_arg_cache_limit < 0 || len + PARGS_HEADER > static_cast<size_t>(ps_arg_cache_limit)) return nullptr;
  struct pargs *pa = pargs_alloc(static_cast<uint32_t>(len));
  bcopy(args->begin_argv, pa->ar_args, len);
  return pa;
}

// The command name: at most 19 bytes of the last path component.
void set_command_name(struct proc *p, const struct nameidata *nd) {
  size_t len = MIN(static_cast<size_t>(nd->ni_cnd.cn_namelen), sizeof(p->p_comm) - 1);
  bcopy(nd->ni_cnd.cn_nameptr, p->p_comm, len);
  p->p_comm[len] = '\0';
}

int do_execve(struct thread *td, struct image_args *args, void *) {
  struct proc *p = td->td_proc;
  struct image_params image = {};
  struct image_params *imgp = &image;
  struct vattr attr = {};
  struct nameidata nd = {};
  struct ucred *newcred = nullptr, *oldcred = nullptr;
  struct uidinfo *euip = nullptr;
  struct sigacts *oldsigacts = nullptr;
  struct vnode *tracevp = nullptr;
  struct ucred *tracecred = nullptr;
  struct vnode *textvp = nullptr, *newtext = nullptr;
  struct pargs *oldargs = nullptr, *newargs = nullptr;
  bool vfslocked = false, credential_changing = false;
  const char *path = args->fname;
  bool opening = true;
  int error;

  PROC_LOCK(p);
  p->p_flag |= P_INEXEC;
  PROC_UNLOCK(p);

  imgp->proc = p;
  imgp->attr = &attr;
  imgp->args = args;
  imgp->interpreter_name = args->buf + ARG_MAX + EXEC_PATH_MAX;

  for (;;) {
    error = exec_namei(&nd, path, opening, td);
    if (error != 0) goto exec_fail;
    vfslocked = giant_held(&nd);
    imgp->vp = nd.ni_vp;

    error = exec_check_permissions(imgp);
    if (error != 0) goto exec_fail_dealloc;
    imgp->object = imgp->vp->v_object;
    if (imgp->object != nullptr) vm_object_reference(imgp->object);
    bool textset = (imgp->vp->v_vflag & VV_TEXT) != 0;
    imgp->vp->v_vflag |= VV_TEXT;

    provider_info_at_exec(imgp, p);
    origin_info_at_exec(imgp, p);
    PROC_LOCK(p);
    error = policy_eng_at_exec(imgp, p);
    PROC_UNLOCK(p);
    if (error != 0) goto exec_fail_dealloc;

    error = exec_map_first_page(imgp);
    if (error != 0) goto exec_fail_dealloc;

    error = activate(imgp);
    if (error != 0) {
      if (error == -1) {
        if (!textset) imgp->vp->v_vflag &= ~VV_TEXT;
        error = ENOEXEC;
      }
      goto exec_fail_dealloc;
    }
    if (!imgp->interpreted) break;

    // A script: start over with its interpreter.
    imgp->vp->v_vflag &= ~VV_TEXT;
    release_image(imgp, &nd, &vfslocked);
    path = imgp->interpreter_name;
    opening = false;
  }

  {
    // The new stack: strings and vectors, then what the ABI adds below.
    const struct sysentvec *sv = p->p_sysent;
    uint32_t stack_base = sv->sv_copyout_strings != nullptr ? sv->sv_copyout_strings(imgp)
                                                            : exec_copyout_strings(imgp);
    if (sv->sv_fixup != nullptr) {
      (void)sv->sv_fixup(&stack_base, imgp);
    } else {
      stack_base -= 4;
      (void)suword32(uptr_w(stack_base), args->argc);
    }

    fdunshare(p, td);
    newcred = crget();
    euip = uifind(attr.va_uid);
    newargs = save_arguments(args);
    fdcloseexec(td);
    vref(imgp->vp);
    newtext = imgp->vp;

    PROC_LOCK(p);
    if (sigacts_shared(p->p_sigacts)) {
      oldsigacts = p->p_sigacts;
      PROC_UNLOCK(p);
      struct sigacts *newsigacts = sigacts_alloc();
      sigacts_copy(newsigacts, oldsigacts);
      PROC_LOCK(p);
      p->p_sigacts = newsigacts;
    }
    stopprofclock(p);
    execsigs(p);

    set_command_name(p, &nd);

    p->p_flag |= P_EXEC;
    if (p->p_pptr != nullptr && (p->p_flag & P_PPWAIT)) {
      p->p_flag &= ~P_PPWAIT;
      wakeup(p->p_pptr);
    }

    oldcred = p->p_ucred;
    bool ignore_setid = (imgp->vp->v_mount != nullptr && (imgp->vp->v_mount->mnt_flag & MF_NO_SUID)) ||
                        (p->p_flag & P_TRACED);
    bool setuid = (attr.va_mode & 04000) && oldcred->cr_uid != attr.va_uid && !ignore_setid;
    bool setgid = (attr.va_mode & 02000) && oldcred->cr_gid != attr.va_gid && !ignore_setid;
    credential_changing = setuid || setgid;
    if (credential_changing) {
      setsugid(p);
      if (p->p_tracevp != nullptr && suser_cred(oldcred, 0) != 0 && !ktrace_isroot(p))
        ktrace_detach(p, &tracevp, &tracecred);
      PROC_UNLOCK(p);
      setugidsafety(td);
      error = fdcheckstd(td);
      if (error != 0) goto done1;
      PROC_LOCK(p);
      crcopy(newcred, oldcred);
      if (setuid) {
        newcred->cr_uid = attr.va_uid;
        set_effective_uid(newcred, euip);
      }
      if (setgid) newcred->cr_gid = attr.va_gid;
      newcred->cr_svuid = newcred->cr_uid;
      newcred->cr_svgid = newcred->cr_gid;
      p->p_ucred = newcred;
      newcred = nullptr;
    } else {
      if (oldcred->cr_uid == oldcred->cr_ruid && oldcred->cr_gid == oldcred->cr_rgid) p->p_flag &= ~P_SUGID;
      if (oldcred->cr_svuid != oldcred->cr_uid || oldcred->cr_svgid != oldcred->cr_gid) {
        crcopy(newcred, oldcred);
        newcred->cr_svuid = newcred->cr_uid;
        newcred->cr_svgid = newcred->cr_gid;
        p->p_ucred = newcred;
        newcred = nullptr;
      }
    }

    textvp = p->p_textvp;
    p->p_textvp = newtext;

    if (p->p_rtflags & PXF_POLICY) {
      error = policy_eng_enforce_resource_limit(td);
      if (error != 0) {
        // The process keeps its old text vnode; the new one's reference goes.
        p->p_textvp = textvp;
        textvp = newtext;
        PROC_UNLOCK(p);
        goto done1;
      }
    }

    KNOTE_LOCKED(&p->p_klist, NOTE_EXEC);
    p->p_flag &= ~P_INEXEC;
    if (p->p_flag & P_TRACED) psignal(p, SIGTRAP);
    p->p_acflag &= ~kAccountForked;
    oldargs = p->p_args;
    p->p_args = newargs;
    newargs = nullptr;
    PROC_UNLOCK(p);

    if (sv->sv_setregs != nullptr)
      sv->sv_setregs(td, imgp->entry_addr, stack_base, imgp->ps_strings);
    else
      exec_setregs(td, imgp->entry_addr, stack_base, imgp->ps_strings);

    vfs_mark_atime(imgp->vp, td);
  }

done1:
  if (euip != nullptr) uifree(euip);
  if (newcred != nullptr)
    crfree(newcred);
  else if (oldcred != nullptr)
    crfree(oldcred);
  if (textvp != nullptr) {
    bool giant = textvp->v_mount == nullptr ? false : !mpsafe_vfs || !(textvp->v_mount->mnt_kern_flag & MK_MPSAFE);
    if (giant) mtx_lock(&Giant);
    vrele(textvp);
    if (giant) mtx_unlock(&Giant);
  }
  if (error != 0 && newtext != nullptr && textvp != newtext) vrele(newtext);
  ktrace_release(tracevp, tracecred);
  pargs_drop(oldargs);
  pargs_drop(newargs);
  if (oldsigacts != nullptr) sigacts_free(oldsigacts);

exec_fail_dealloc:
  exec_unmap_first_page(imgp);
  if (imgp->vp != nullptr) {
    NDFREE(&nd, ND_ONLY_BUFFER);
    vput(imgp->vp);
    imgp->vp = nullptr;
  }
  if (imgp->object != nullptr) vm_object_deallocate(imgp->object);
  if (error == 0) {
    if (p->p_stops & kStopAtExec) {
      PROC_LOCK(p);
      stopevent(p, kStopAtExec, 0);
      PROC_UNLOCK(p);
    }
    // The thread runs the new image with the credential the process has.
    cred_update_thread(td);
    if (vfslocked) mtx_unlock(&Giant);
    return 0;
  }

exec_fail:
  PROC_LOCK(p);
  p->p_flag &= ~P_INEXEC;
  PROC_UNLOCK(p);
  if (imgp->vmspace_destroyed) {
    if (vfslocked) mtx_unlock(&Giant);
    exec_free_args(args);
    exit1(td, kExitAbort);
  }
  if (vfslocked) mtx_unlock(&Giant);
  return error;
}

struct execve_args {
  uint32_t fname;
  uint32_t argv;
  uint32_t envv;
};

}  // namespace

extern "C" int kern_execve(struct thread *td, struct image_args *args, void *mac) {
  struct proc *p = td->td_proc;
  if (p->p_flag & P_HADTHREADS) {
    PROC_LOCK(p);
    if (thread_single(SINGLE_MODE_BOUNDARY) != 0) {
      PROC_UNLOCK(p);
      return ERESTART;
    }
    PROC_UNLOCK(p);
  }
  int error = do_execve(td, args, mac);
  if (p->p_flag & P_HADTHREADS) {
    PROC_LOCK(p);
    if (error == 0)
      (void)thread_single(SINGLE_MODE_EXIT);
    else
      thread_single_end();
    PROC_UNLOCK(p);
  }
  return error;
}

extern "C" int sys_execve(struct thread *td, void *uap) {
  auto *a = static_cast<struct execve_args *>(uap);
  struct image_args args;
  int error = exec_copyin_args(&args, static_cast<const char *>(uptr(a->fname)), EXEC_SEG_USER, a->argv, a->envv);
  if (error == 0) error = kern_execve(td, &args, nullptr);
  exec_free_args(&args);
  // On success the new image's registers stand: nothing is returned in them.
  return error == 0 ? EJUSTRETURN : error;
}

extern "C" int __mac_execve(struct thread *, void *) { return ENOSYS; }

extern "C" int proc_exec_verified(struct proc *p) {
  struct vnode *vp = p->p_textvp;
  return vp != nullptr && (vp->v_vflag & VV_VERIFIED) != 0;
}
