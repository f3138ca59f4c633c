#pragma once
// Modules: named units of kernel functionality with an event function told
// of load, quiesce, unload and shutdown; and the registration of system
// calls that modules bring.

#include "sys/cdefs.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker_set.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/sysent.h"
#include "sys/types.h"

typedef enum modeventtype {
  MOD_LOAD = 0,
  MOD_UNLOAD = 1,
  MOD_SHUTDOWN = 2,
  MOD_QUIESCE = 3,
} modeventtype_t;

struct module;
typedef struct module *module_t;
typedef int (*modeventhand_t)(module_t mod, int what, void *arg);

// The event function of a device module: load makes its nodes, unload
// destroys them, shutdown needs nothing, and every other event is refused.
template <class Load, class Unload>
inline int device_modevent(int type, Load load, Unload unload) {
  switch (type) {
    case MOD_LOAD:
      load();
      return 0;
    case MOD_UNLOAD:
      unload();
      return 0;
    case MOD_SHUTDOWN:
      return 0;
    default:
      return EOPNOTSUPP;
  }
}

// A module record as its definer declares it.
typedef struct moduledata {
  const char *name;
  modeventhand_t evhand;
  void *priv;
} moduledata_t;

// The module-specific datum: one 32-bit word.
typedef union modspecific {
  int32_t intval;
  uint32_t uintval;
  int32_t longval;
  uint32_t ulongval;
} modspecific_t;

struct linker_file;

struct module {
  tailq_entry<module> link;       // all modules, in registration order
  tailq_entry<module> flink;      // the modules of one linker file
  struct linker_file *file;
  int32_t refs;
  int32_t id;
  char *name;
  modeventhand_t handler;
  void *arg;
  modspecific_t data;
};
using module_list = tailq<module, &module::link>;
using file_module_list = tailq<module, &module::flink>;

// Module metadata of a linker file's set "modmetadata_set".
#define MDT_DEPEND 1
#define MDT_MODULE 2
#define MDT_VERSION 3

struct mod_metadata {
  int md_version;  // layout version of this record
  int md_type;     // MDT_*
  const void *md_data;
  const char *md_cval;  // module name
};

struct mod_depend {
  int md_ver_minimum;
  int md_ver_preferred;
  int md_ver_maximum;
};

struct mod_version {
  int mv_version;
};

#define MDT_STRUCT_VERSION 1
#define MODULE_METADATA(uniq, type, data, cval)                                              \
  static struct mod_metadata _mod_metadata##uniq = {MDT_STRUCT_VERSION, type, data, cval}; \
  DATA_SET(modmetadata_set, _mod_metadata##uniq)

#define MODULE_DEPEND(module, mdepend, vmin, vpref, vmax)                              \
  static struct mod_depend _##module##_depend_on_##mdepend = {vmin, vpref, vmax};     \
  MODULE_METADATA(_md_##module##_on_##mdepend, MDT_DEPEND, &_##module##_depend_on_##mdepend, #mdepend)

#define MODULE_VERSION(module, version)                                           \
  static struct mod_version _##module##_version = {version};                      \
  MODULE_METADATA(_##module##_version, MDT_VERSION, &_##module##_version, #module)

// DECLARE_MODULE(name, moduledata, subsystem, order): the module record and
// the start-up record that sends it its load event.
#define DECLARE_MODULE(name, data, sub, order)                                     \
  MODULE_METADATA(_md_##name, MDT_MODULE, &data, #name);                           \
  SYSINIT(name##module, sub, order, module_register_init, &data)

SET_DECLARE(modmetadata_set, struct mod_metadata);

// The argument of a system-call module.
struct syscall_module_data {
  modeventhand_t chainevh;  // called after load, before unload
  void *chainarg;
  int *offset;              // the number; -1 asks for any free row
  struct sysent *new_sysent;
  struct sysent old_sysent;
};

// The status record of modstat, in user memory.
#define MAXMODNAME 32
struct module_stat {
  int32_t version;  // 44 or 48: the size the caller supplies
  char name[MAXMODNAME];
  int32_t refs;
  int32_t id;
  uint32_t data;  // only in the 48-byte form
};
static_assert(sizeof(struct module_stat) == 48);
#define MODULE_STAT_V1_SIZE 44

// System-call arguments, as 32-bit words of user memory.
struct modnext_args {
  int32_t modid;
};
struct modstat_args {
  int32_t modid;
  uint32_t stat;  // user address of the status record
};
struct modfind_args {
  uint32_t name;  // user address of the name
};

MALLOC_DECLARE(M_MODULE);

__BEGIN_DECLS
void module_init(void *arg);
void module_register_init(const void *data);
int module_register(const struct moduledata *data, struct linker_file *lf);
module_t module_lookupbyname(const char *name);
module_t module_lookupbyid(int modid);
void module_reference(module_t mod);
void module_release(module_t mod);
int module_unload(module_t mod, int flags);
int module_getid(module_t mod);
module_t module_getfnext(module_t mod);
void module_setspecific(module_t mod, modspecific_t *datap);
int modevent_nop(module_t mod, int what, void *arg);
void module_shutdown(void *arg, int howto);

// The registry's lock, for callers of the lookups.
void modules_slock(void);
void modules_sunlock(void);
void modules_xlock(void);
void modules_xunlock(void);

int modnext(struct thread *td, struct modnext_args *uap);
int modfnext(struct thread *td, struct modnext_args *uap);
int modstat(struct thread *td, struct modstat_args *uap);
int modfind(struct thread *td, struct modfind_args *uap);

int syscall_register(int *offset, struct sysent *new_sysent, struct sysent *old_sysent);
int syscall_deregister(int *offset, struct sysent *old_sysent);
int syscall_module_handler(module_t mod, int what, void *arg);
__END_DECLS
