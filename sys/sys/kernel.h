#pragma once
// Start-up records and the global start-up order.
//
// Every piece of initialisation after the machine start-up is a `sysinit`
// record in the linker set "sysinit_set"; `mi_startup` sorts them by
// (subsystem, order) as unsigned numbers and runs each once.

#include "sys/linker_set.h"
#include "sys/types.h"

#include <type_traits>

typedef void (*sysinit_cfunc_t)(void *);

struct sysinit {
  uint32_t subsystem;    // primary key; 0 placeholder, 1 has run
  uint32_t order;        // secondary key
  sysinit_cfunc_t func;  // the record's function
  const void *udata;     // its argument
};

// Subsystem values, in start-up order.
enum sysinit_sub_id : uint32_t {
  SI_SUB_DUMMY = 0x0000000,            // placeholder, never run
  SI_SUB_DONE = 0x0000001,             // written into a record that has run
  SI_SUB_TUNABLES = 0x0700000,
  SI_SUB_COPYRIGHT = 0x0800001,        // the banner
  SI_SUB_SETTINGS = 0x0880000,         // network MP-safety
  SI_SUB_MTX_POOL_STATIC = 0x0900000,
  SI_SUB_VM = 0x1000000,
  SI_SUB_KMEM = 0x1800000,
  SI_SUB_KVM_RSRC = 0x1a00000,         // map-entry reserve
  SI_SUB_MTX_POOL_DYNAMIC = 0x1ac0000,
  SI_SUB_LOCK = 0x1b00000,             // static locks
  SI_SUB_EVENTHANDLER = 0x1c00000,
  SI_SUB_UMTX = 0x1c00001,             // user-mutex chains
  SI_SUB_KLD = 0x2000000,              // modules and linker
  SI_SUB_MPTABLE = 0x20fffff,
  SI_SUB_CPU = 0x2100000,              // machine
  SI_SUB_INTRINSIC = 0x2200000,        // process 0
  SI_SUB_VM_CONF = 0x2300000,          // VM limits
  SI_SUB_RUN_QUEUE = 0x2400000,        // scheduler set-up
  SI_SUB_KTRACE = 0x2480000,
  SI_SUB_CREATE_INIT = 0x2500000,
  SI_SUB_SCHED_IDLE = 0x2600000,
  SI_SUB_MBUF = 0x2700000,
  SI_SUB_INTR = 0x2800000,
  SI_SUB_SOFTINTR = 0x2800001,
  SI_SUB_ACL = 0x2900000,
  SI_SUB_DEVFS = 0x2f00000,
  SI_SUB_DRIVERS = 0x3100000,
  SI_SUB_RTS_IFSTATE = 0x3200000,      // routing-socket object types
  SI_SUB_CONFIGURE = 0x3800000,
  SI_SUB_LATE_ATTACH = 0x3900000,
  SI_SUB_VFS = 0x4000000,
  SI_SUB_CLOCKS = 0x4800000,
  SI_SUB_CLIST = 0x5800000,
  SI_SUB_SYSV_SHM = 0x6400000,
  SI_SUB_SYSV_SEM = 0x6800000,
  SI_SUB_SYSV_MSG = 0x6c00000,
  SI_SUB_P1003_1B = 0x6e00000,
  SI_SUB_PSEUDO = 0x7000000,
  SI_SUB_EXEC = 0x7400000,
  SI_SUB_PROTO_BEGIN = 0x8400000,
  SI_SUB_PROTO_DOMAIN = 0x8800000,
  SI_SUB_PROTO_END = 0x8800001,        // domain finish
  SI_SUB_KPROF = 0x9000000,
  SI_SUB_KICK_SCHEDULER = 0xa000000,   // sleep set-up
  SI_SUB_INT_CONFIG_HOOKS = 0xa800000,
  SI_SUB_INTRINSIC_POST = 0xd000000,   // process 0 finish
  SI_SUB_KTHREAD_INIT = 0xe000000,     // start init
  SI_SUB_KTHREAD_PAGE = 0xe400000,
  SI_SUB_KTHREAD_VM = 0xe800000,       // page zeroing
  SI_SUB_KTHREAD_BUF = 0xea00000,
  SI_SUB_KTHREAD_UPDATE = 0xec00000,   // vnode daemons
  SI_SUB_KTHREAD_LATE = 0xed00000,
  SI_SUB_KTHREAD_NFSIOD = 0xee00000,
  SI_SUB_RUN_SCHEDULER = 0xfffffff,    // the swapper
};

enum sysinit_elem_order : uint32_t {
  SI_ORDER_FIRST = 0x0000000,
  SI_ORDER_SECOND = 0x0000001,
  SI_ORDER_THIRD = 0x0000002,
  SI_ORDER_MIDDLE = 0x1000000,
  SI_ORDER_ANY = 0xfffffff,
};

// A record's plain pointer, converted to whatever pointer the function it
// is passed to takes: registration adapters call a function through its own
// type with it.
struct any_pointer {
  void *p;
  template <class T>
  operator T *() const {
    return static_cast<T *>(p);
  }
};

// The function a start-up record calls: `Fn` itself when it takes the
// record's argument as a plain pointer, else an adapter that calls `Fn`
// through its own type, with no argument or with the argument converted to
// the pointer `Fn` takes. A call through a type other than the function's
// own is undefined, and the function-type check of the sanitizers stops it.
namespace sysinit_detail {
template <auto Fn>
void call(void *arg) {
  if constexpr (std::is_invocable_v<decltype(Fn)>)
    (void)Fn();
  else
    (void)Fn(any_pointer{arg});
}
}  // namespace sysinit_detail

template <auto Fn>
constexpr sysinit_cfunc_t sysinit_func() {
  if constexpr (std::is_same_v<decltype(Fn), sysinit_cfunc_t>)
    return Fn;
  else
    return &sysinit_detail::call<Fn>;
}

// SYSINIT(name, subsystem, order, function, argument): declares a start-up
// record and enters it in the linker set. The function takes no argument or
// one pointer, to which the argument is converted.
#define SYSINIT(uniq, subs, ord, fn, ident)                                    \
  static struct sysinit uniq##_sys_init = {                                    \
      (uint32_t)(subs), (uint32_t)(ord), sysinit_func<fn>(),                   \
      (const void *)(ident)};                                                  \
  DATA_SET(sysinit_set, uniq##_sys_init)

SET_DECLARE(sysinit_set, struct sysinit);

__BEGIN_DECLS
// The current and pending record lists of the start-up driver.
extern struct sysinit **sysinit, **sysinit_end;
extern struct sysinit **newsysinit, **newsysinit_end;

void mi_startup(void) __dead2;
void sysinit_add(struct sysinit **set, struct sysinit **set_end);

// Boot-time globals.
extern uint32_t boothowto;  // boot flags from the loader
extern uint32_t bootdev;
extern int bootverbose;
extern int cold;            // 1 until device configuration ends
extern char init_path[1024];
extern char copyright[255];
extern char version[256];
extern char ostype[6];
extern char osrelease[32];
extern char kernelname[1024];
extern int hz;
extern int tick;
extern volatile time_t time_uptime;  // seconds since boot
__END_DECLS

// Boot flags.
#define RB_ASKNAME 0x1         // ask for the root file system on the console
#define RB_SINGLE 0x2          // single user
#define RB_DFLTROOT 0x20       // mount the root device named in the kernel
#define RB_KDB 0x40            // debugger at boot
#define RB_VERBOSE 0x800
#define RB_CDROM 0x2000        // the root is on a CD
#define RB_INITOPT 0x400000    // extra init option ("-x")
#define RB_BOOTINFO 0x80000000 // the loader passed a full boot-information record

// Tunables: start-up records that copy one kernel-environment value into a
// kernel variable before anything uses it. A missing or malformed value
// leaves the variable at its compiled default.
struct tunable_int {
  const char *path;
  int *var;
};
struct tunable_long {
  const char *path;
  long *var;
};
struct tunable_ulong {
  const char *path;
  u_long *var;
};
struct tunable_str {
  const char *path;
  char *var;
  int size;  // bytes of the destination buffer
};

__BEGIN_DECLS
void tunable_int_init(void *data);
void tunable_long_init(void *data);
void tunable_ulong_init(void *data);
void tunable_str_init(void *data);
__END_DECLS

#define TUNABLE_RECORD_(kind, init, n, ...)                                  \
  static struct tunable_##kind __tunable_##kind##_##n = {__VA_ARGS__};       \
  SYSINIT(__tunable_init_##kind##_##n, SI_SUB_TUNABLES, SI_ORDER_MIDDLE,     \
          init, &__tunable_##kind##_##n)
#define TUNABLE_RECORD(kind, init, n, ...) TUNABLE_RECORD_(kind, init, n, __VA_ARGS__)

#define TUNABLE_INT(path, var) TUNABLE_RECORD(int, tunable_int_init, __LINE__, path, var)
#define TUNABLE_LONG(path, var) TUNABLE_RECORD(long, tunable_long_init, __LINE__, path, var)
#define TUNABLE_ULONG(path, var) TUNABLE_RECORD(ulong, tunable_ulong_init, __LINE__, path, var)
#define TUNABLE_STR(path, var, size) \
  TUNABLE_RECORD(str, tunable_str_init, __LINE__, path, var, static_cast<int>(size))
