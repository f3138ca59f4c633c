// The module registry, its status calls, and the registration of system
// calls that modules bring.

#include "sys/module.h"

#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MODULE, "module", "module data structures");

#define RB_NOSYNC 0x4  // shutdown without syncing

namespace {
module_list modules;
struct sx modules_sx;
int nextid = 1;

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }
}  // namespace

extern "C" void modules_slock(void) { sx_slock(&modules_sx); }
extern "C" void modules_sunlock(void) { sx_sunlock(&modules_sx); }
extern "C" void modules_xlock(void) { sx_xlock(&modules_sx); }
extern "C" void modules_xunlock(void) { sx_xunlock(&modules_sx); }

extern "C" void module_shutdown(void *, int howto) {
  if (howto & RB_NOSYNC) return;
  sx_slock(&modules_sx);
  for (module *mod = modules.first(); mod != nullptr; mod = module_list::next(mod))
    (void)mod->handler(mod, MOD_SHUTDOWN, mod->arg);
  sx_sunlock(&modules_sx);
}

extern "C" void module_init(void *) {
  sx_init(&modules_sx, "module subsystem sx lock");
  modules.init();
  EVENTHANDLER_REGISTER(shutdown_final, module_shutdown, nullptr, EVENTHANDLER_PRI_ANY);
}
SYSINIT(module, SI_SUB_KLD, SI_ORDER_FIRST, module_init, nullptr);

extern "C" int modevent_nop(module_t, int what, void *) {
  switch (what) {
    case MOD_LOAD:
      return 0;
    case MOD_UNLOAD:
      return EBUSY;
    default:
      return EOPNOTSUPP;
  }
}

extern "C" void module_register_init(const void *arg) {
  auto *data = static_cast<const moduledata_t *>(arg);
  sx_slock(&modules_sx);
  module_t mod = module_lookupbyname(data->name);
  sx_sunlock(&modules_sx);
  if (mod == nullptr) panic("module_register_init: module named %s not found\n", data->name);
  int error = mod->handler(mod, MOD_LOAD, mod->arg);
  if (error) {
    (void)mod->handler(mod, MOD_UNLOAD, mod->arg);
    sx_xlock(&modules_sx);
    module_release(mod);
    sx_xunlock(&modules_sx);
    printf("module_register_init: MOD_LOAD (%s, %p, %p) error %d\n", data->name,
           reinterpret_cast<void *>(data->evhand), data->priv, error);
  }
}

extern "C" int module_register(const struct moduledata *data, struct linker_file *container) {
  sx_slock(&modules_sx);
  module_t newmod = module_lookupbyname(data->name);
  sx_sunlock(&modules_sx);
  if (newmod != nullptr) {
    printf("module_register: module %s already exists!\n", data->name);
    return EEXIST;
  }
  size_t namelen = strlen(data->name) + 1;
  newmod = static_cast<module_t>(malloc(sizeof(struct module) + namelen, M_MODULE, M_WAITOK | M_ZERO));
  if (newmod == nullptr) return ENOMEM;
  sx_xlock(&modules_sx);
  newmod->refs = 1;
  newmod->id = nextid++;
  newmod->name = reinterpret_cast<char *>(newmod + 1);
  bcopy(data->name, newmod->name, namelen);
  newmod->handler = data->evhand != nullptr ? data->evhand : modevent_nop;
  newmod->arg = data->priv;
  newmod->data = {};
  modules.insert_tail(newmod);
  if (container != nullptr) linker_file_modules(container)->insert_tail(newmod);
  newmod->file = container;
  sx_xunlock(&modules_sx);
  return 0;
}

extern "C" void module_reference(module_t mod) { mod->refs++; }

extern "C" void module_release(module_t mod) {
  if (mod->refs <= 0) panic("module_release: bad reference count");
  mod->refs--;
  if (mod->refs == 0) {
    modules.remove(mod);
    if (mod->file != nullptr) linker_file_modules(mod->file)->remove(mod);
    sx_xunlock(&modules_sx);
    free(mod, M_MODULE);
    sx_xlock(&modules_sx);
  }
}

extern "C" module_t module_lookupbyname(const char *name) {
  for (module *mod = modules.first(); mod != nullptr; mod = module_list::next(mod))
    if (strcmp(mod->name, name) == 0) return mod;
  return nullptr;
}

extern "C" module_t module_lookupbyid(int modid) {
  for (module *mod = modules.first(); mod != nullptr; mod = module_list::next(mod))
    if (mod->id == modid) return mod;
  return nullptr;
}

extern "C" int module_unload(module_t mod, int flags) {
  int error = mod->handler(mod, MOD_QUIESCE, mod->arg);
  if (error == EOPNOTSUPP || error == EINVAL) error = 0;
  if (flags != 0 || error == 0) return mod->handler(mod, MOD_UNLOAD, mod->arg);
  return error;
}

extern "C" int module_getid(module_t mod) { return mod->id; }

extern "C" module_t module_getfnext(module_t mod) { return file_module_list::next(mod); }

extern "C" void module_setspecific(module_t mod, modspecific_t *datap) { mod->data = *datap; }

// ---- system calls -------------------------------------------------------

extern "C" int modnext(struct thread *td, struct modnext_args *uap) {
  td->td_retval[0] = -1;
  int error = 0;
  sx_slock(&modules_sx);
  if (uap->modid == 0) {
    module *mod = modules.first();
    if (mod != nullptr)
      td->td_retval[0] = mod->id;
    else
      error = ENOENT;
  } else {
    module_t mod = module_lookupbyid(uap->modid);
    if (mod == nullptr) {
      error = ENOENT;
    } else {
      module *n = module_list::next(mod);
      td->td_retval[0] = n != nullptr ? n->id : 0;
    }
  }
  sx_sunlock(&modules_sx);
  return error;
}

extern "C" int modfnext(struct thread *td, struct modnext_args *uap) {
  td->td_retval[0] = -1;
  int error = 0;
  sx_slock(&modules_sx);
  module_t mod = module_lookupbyid(uap->modid);
  if (mod == nullptr) {
    error = ENOENT;
  } else {
    module *n = file_module_list::next(mod);
    td->td_retval[0] = n != nullptr ? n->id : 0;
  }
  sx_sunlock(&modules_sx);
  return error;
}

extern "C" int modstat(struct thread *td, struct modstat_args *uap) {
  sx_slock(&modules_sx);
  module_t mod = module_lookupbyid(uap->modid);
  if (mod == nullptr) {
    sx_sunlock(&modules_sx);
    return ENOENT;
  }
  int32_t id = mod->id, refs = mod->refs;
  modspecific_t data = mod->data;
  char name[MAXMODNAME];
  size_t namelen = strlen(mod->name) + 1;
  if (namelen > MAXMODNAME) namelen = MAXMODNAME;
  bcopy(mod->name, name, namelen);
  sx_sunlock(&modules_sx);

  char *stat = static_cast<char *>(uptr(uap->stat));
  int32_t version;
  int error = copyin(stat, &version, sizeof version);
  if (error) return error;
  if (version != MODULE_STAT_V1_SIZE && version != static_cast<int32_t>(sizeof(struct module_stat))) return EINVAL;
  if ((error = copyout(name, stat + offsetof(module_stat, name), namelen)) != 0) return error;
  if ((error = copyout(&refs, stat + offsetof(module_stat, refs), sizeof refs)) != 0) return error;
  if ((error = copyout(&id, stat + offsetof(module_stat, id), sizeof id)) != 0) return error;
  if (version == static_cast<int32_t>(sizeof(struct module_stat)) &&
      (error = copyout(&data.uintval, stat + offsetof(module_stat, data), sizeof data.uintval)) != 0)
    return error;
  td->td_retval[0] = 0;
  return 0;
}

extern "C" int modfind(struct thread *td, struct modfind_args *uap) {
  char name[MAXMODNAME];
  int error = copyinstr(uptr(uap->name), name, sizeof name, nullptr);
  if (error) return error;
  sx_slock(&modules_sx);
  module_t mod = module_lookupbyname(name);
  if (mod == nullptr)
    error = ENOENT;
  else
    td->td_retval[0] = module_getid(mod);
  sx_sunlock(&modules_sx);
  return error;
}

// ---- system-call registration -------------------------------------------

extern "C" int lkmnosys(struct thread *td, void *args) { return nosys(td, args); }
extern "C" int lkmressys(struct thread *td, void *args) { return nosys(td, args); }

extern "C" int syscall_register(int *offset, struct sysent *new_sysent, struct sysent *old_sysent) {
  if (*offset == -1) {
    int i;
    for (i = 1; i < SYS_MAXSYSCALL; i++)
      if (sysent[i].sy_call == lkmnosys) break;
    if (i == SYS_MAXSYSCALL) return ENFILE;
    *offset = i;
  } else if (*offset < 0 || *offset >= SYS_MAXSYSCALL) {
    return EINVAL;
  } else if (sysent[*offset].sy_call != lkmnosys && sysent[*offset].sy_call != lkmressys) {
    return EEXIST;
  }
  *old_sysent = sysent[*offset];
  struct sysent *row = &sysent[*offset];
  row->sy_narg = new_sysent->sy_narg;
  row->sy_call = new_sysent->sy_call;
  row->sy_auevent = new_sysent->sy_auevent;  // last
  return 0;
}

extern "C" int syscall_deregister(int *offset, struct sysent *old_sysent) {
  if (*offset) sysent[*offset] = *old_sysent;
  return 0;
}

extern "C" int syscall_module_handler(module_t mod, int what, void *arg) {
  auto *data = static_cast<struct syscall_module_data *>(arg);
  int error;
  switch (what) {
    case MOD_LOAD: {
      error = syscall_register(data->offset, data->new_sysent, &data->old_sysent);
      if (error) return error;
      modspecific_t ms;
      ms.intval = *data->offset;
      sx_xlock(&modules_sx);
      module_setspecific(mod, &ms);
      sx_xunlock(&modules_sx);
      if (data->chainevh) error = data->chainevh(mod, what, data->chainarg);
      return error;
    }
    case MOD_UNLOAD:
      if (data->chainevh) {
        error = data->chainevh(mod, what, data->chainarg);
        if (error) return error;
      }
      syscall_deregister(data->offset, &data->old_sysent);
      return 0;
    default:
      return EOPNOTSUPP;
  }
}
