#pragma once
// Advisory locks of NFS version 2/3 files, settled by a user-space lock
// daemon: the requests it reads from /dev/nfslock and the answers it writes
// back, both in their i386 layout, and the kernel's side of the exchange.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"
#include "sys/fcntl.h"
#include "sys/ucred.h"

struct cdev;
struct proc;
struct thread;
struct uio;
struct vop_advlock_args;

#define NFSLOCK_REQ_VERSION 3
#define NFSLOCK_ANS_VERSION 1

// A request as the daemon reads it.
struct nfslock_req {
  uint32_t nl_link[2];  // queue-link bytes of the record format: always zero
  int32_t nl_version;
  int32_t nl_pid;
  int32_t nl_start_sec, nl_start_usec;  // the requester's start time
  int32_t nl_seq;
  struct flock nl_fl;
  int32_t nl_wait;     // F_WAIT when the caller waits for a conflict to go
  int32_t nl_getlk;    // 1 for a get-lock request
  uint8_t nl_addr[128];  // the server's socket address
  int32_t nl_nfsv3;    // NFSMNT_NFSV3 on a version-3 mount
  int32_t nl_fh_len;
  struct xucred nl_cred;
  uint8_t nl_fh[128];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct nfslock_req) == 404);
static_assert(offsetof(struct nfslock_req, nl_fl) == 28);
static_assert(offsetof(struct nfslock_req, nl_addr) == 60);
static_assert(offsetof(struct nfslock_req, nl_cred) == 196);
static_assert(offsetof(struct nfslock_req, nl_fh) == 276);

// An answer as the daemon writes it.
struct nfslock_ans {
  int32_t la_version;
  int32_t la_pid;
  int32_t la_start_sec, la_start_usec;
  int32_t la_seq;  // -1: whatever the process waits for
  int32_t la_errno;
  int32_t la_getlk_pid_set;
  int32_t la_getlk_pid;
};
static_assert(sizeof(struct nfslock_ans) == 32);

// What a process keeps between its lock requests.
struct nlminfo {
  int msg_seq;  // last sequence number sent
  int retcode;  // result of the last answer
  int set_getlk_pid;
  int getlk_pid;
  int32_t start_sec, start_usec;  // start time: uptime at creation plus boot time
  int answered;  // an answer came since the last request was sent
};

__BEGIN_DECLS
int nfslock_open(struct cdev *dev, int oflags, int devtype, struct thread *td);
int nfslock_close(struct cdev *dev, int fflag, int devtype, struct thread *td);
int nfslock_read(struct cdev *dev, struct uio *uio, int ioflag);
int nfslock_write(struct cdev *dev, struct uio *uio, int ioflag);
[[nodiscard]] int nfslock_send(const struct nfslock_req *msg);
[[nodiscard]] int nfs_dolock(struct vop_advlock_args *ap);
[[nodiscard]] int nfslockdans(struct thread *td, const struct nfslock_ans *ansp);
void nlminfo_release(struct proc *p);
int nfslock_modevent(struct module *mod, int type, void *data);
__END_DECLS
