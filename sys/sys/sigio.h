#pragma once
// Owners of asynchronous-I/O signals: the record an object (pipe, socket,
// terminal, event queue, capture or log device) keeps for the process or
// process group that receives its SIGIO, linked on the owner's list so the
// owner's going away removes it. sigio_lock guards every object's pointer
// and the back references.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct proc;
struct pgrp;
struct ucred;
struct mtx;

struct sigio {
  union {
    struct proc *siu_proc;  // sio_id > 0
    struct pgrp *siu_pgrp;  // sio_id < 0
  } sio_owner;
  slist_entry<struct sigio> sio_link;  // on the owner's list of records
  struct sigio **sio_backref;          // the object's pointer to this record
  struct ucred *sio_cred;              // of the thread that set the owner, referenced
  pid_t sio_id;                        // process id, or minus the group id
};
#define sio_proc sio_owner.siu_proc
#define sio_pgrp sio_owner.siu_pgrp

// The owner argument of fsetown for a process group given by its own id,
// as the group-owner ioctls take it. INT32_MIN has no negation: it stays
// as it is, and fsetown refuses it.
static inline pid_t sigio_group_owner(pid_t pgrp) { return pgrp == INT32_MIN ? INT32_MIN : -pgrp; }

#undef SIGIO
#define SIGIO 23

__BEGIN_DECLS
extern struct mtx sigio_lock;
// 0 (pgid 0 removes the owner), ESRCH (no such process or group, or the
// process is exiting), EPERM (another session than the caller's) or EINVAL
// (INT32_MIN, whose negation is no group id).
int fsetown(pid_t pgid, struct sigio **sigiop);
void funsetown(struct sigio **sigiop);
pid_t fgetown(struct sigio **sigiop);
// Removes every record of a process's or group's list (the owner goes).
void funsetownlst(slist_head<struct sigio> *sigiolst);
void pgsigio(struct sigio **sigiop, int sig, int checkctty);
__END_DECLS
