#pragma once
// /dev/ixp: per-FPC-slot reader/writer locks, owned by process ids, for
// the programs that load and drive the packet processors, with clean-up
// when a holder or the registered supervisor exits.

#include <cstdint>

#include "sys/conf.h"

struct proc;

// One slot's record.
struct pfpc_lock {
  int32_t need_reload;
  int32_t unlock_requests;
  int32_t readers[5];  // process ids, 0 free
  int32_t writer;      // process id, 0 none
};
static_assert(sizeof(struct pfpc_lock) == 32);

constexpr unsigned long PFPC_READ_LOCK = 0xc0047801, PFPC_WRITE_LOCK = 0xc0047802,
                        PFPC_COND_READ_LOCK = 0xc0047803, PFPC_RELEASE_LOCK = 0xc0047804,
                        PFPC_SET_NEED_RELOAD = 0xc0047805, PFPC_CLR_NEED_RELOAD = 0xc0047806,
                        PFPC_CLEANUP_REGISTER = 0xc0047807, PFPC_LOCK_LOG = 0xc0047808,
                        PFPC_REQUEST_UNLOCK = 0xc0047809, PFPC_GET_UNLOCK_REQUESTS = 0xc004780a,
                        PFPC_SET_INFO = 0xc008780b;

__BEGIN_DECLS
extern struct pfpc_lock *pfpc_locks;
extern uint32_t *pfpc_info;
extern int pfpc_nslots;
extern int pfpc_locking;
extern int pfpc_debug_enabled;
extern struct proc *pfpc_cleanup_proc;
extern struct cdevsw pfpc_cdevsw;

void pfpc_init(void *);
d_open_t pfpc_open;
d_close_t pfpc_close;
d_ioctl_t pfpc_ioctl;
void pfpc_r_lock(int slot, int *result);
void pfpc_w_lock(int slot, int *result);
int pfpc_cond_read_lock(int slot, int *result);
void pfpc_release_lock(int slot);
void pfpc_clr_need_reload_flag(int slot);
void pfpc_cleanup_register(void);
void clean_up_pfpcs(void *arg, struct proc *p);
int pci_get_logical_slot(int bus, int device);
// Frees the records and forgets the registration (tests).
void pfpc_reset(void);
__END_DECLS
