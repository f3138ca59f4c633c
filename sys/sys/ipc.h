#pragma once
// System V IPC: the permission record every family's status record starts
// with, the identifier rule, the flags and commands the families share,
// and the permission check.

#include "sys/cdefs.h"
#include "sys/types.h"

struct ipc_perm {
  uint16_t cuid;  // creator
  uint16_t cgid;
  uint16_t uid;   // owner
  uint16_t gid;
  uint16_t mode;  // low nine bits: permissions; above: each family's state bits
  uint16_t seq;   // slot sequence
  int32_t key;    // IPC_PRIVATE: none
};
static_assert(sizeof(struct ipc_perm) == 16);

#define IPC_PRIVATE 0

// Flags.
#define IPC_CREAT 0x0200
#define IPC_EXCL 0x0400
#define IPC_NOWAIT 0x0800

// Commands.
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3

// Access asked of ipcperm.
#define IPC_R 000400
#define IPC_W 000200
#define IPC_M 010000

// Identifiers: the slot's sequence above its index.
#define IPCID_TO_IX(id) ((id) & 0xffff)
#define IPCID_TO_SEQ(id) (((id) >> 16) & 0xffff)
#define IXSEQ_TO_IPCID(ix, perm) ((static_cast<int>((perm).seq) << 16) | ((ix) & 0xffff))
#define IPC_SEQ_WRAP 32768  // sequences count modulo this

struct thread;

extern int jail_sysvipc_allowed;  // jailed processes may use System V IPC

__BEGIN_DECLS
[[nodiscard]] int ipcperm(struct thread *td, struct ipc_perm *perm, int mode);
// ENOSYS for a jailed caller unless jail_sysvipc_allowed.
[[nodiscard]] int sysvipc_jail_check(struct thread *td);
// A family's multiplexed call: args[0] picks one of n calls, which gets the
// words after it; any other value is EINVAL.
[[nodiscard]] int sysvipc_dispatch(struct thread *td, uint32_t *args, int (*const *calls)(struct thread *, void *),
                                   u_int n);
// A family module's events: load runs init, unload runs unload, shutdown
// does nothing, anything else is EINVAL.
[[nodiscard]] int sysvipc_modevent(int what, void (*init)(void), int (*unload)(void));
__END_DECLS

// A System V call registered as a system-call module at its fixed number,
// running under Giant: NAME is the call and the module, sys_NAME its handler
// (thread, argument words).
#define SYSV_SYSCALL_MODULE(NAME, NUMBER, NARGS)                                                   \
  static int NAME##_number = NUMBER;                                                              \
  static struct sysent NAME##_sysent = {NARGS, sys_##NAME, 0};                                          \
  static struct syscall_module_data NAME##_syscall_data = {nullptr, nullptr, &NAME##_number,      \
                                                           &NAME##_sysent, {}};                   \
  static moduledata_t NAME##_moddata = {#NAME, syscall_module_handler, &NAME##_syscall_data};     \
  DECLARE_MODULE(NAME##_mod, NAME##_moddata, SI_SUB_DRIVERS, SI_ORDER_MIDDLE)
