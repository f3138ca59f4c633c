#pragma once
// System V message queues: the queue record, the limits and the calls.

#include "sys/cdefs.h"
#include "sys/ipc.h"

#define MSG_NOERROR 0x1000  // cut a long message to the buffer
#define MSG_LOCKED 0x200    // mode bit: a sender is copying text in

// The queue record as user space sees it: 84 bytes, i386 layout.
struct msqid_ds {
  struct ipc_perm msg_perm;
  uint32_t msg_first;   // kernel handles, opaque
  uint32_t msg_last;
  uint32_t msg_cbytes;  // text bytes queued
  uint32_t msg_qnum;    // messages queued
  uint32_t msg_qbytes;  // capacity; 0: the slot is free
  int32_t msg_lspid;
  int32_t msg_lrpid;
  int32_t msg_stime;
  int32_t msg_pad1;
  int32_t msg_rtime;
  int32_t msg_pad2;
  int32_t msg_ctime;
  int32_t msg_pad4[5];
};
static_assert(sizeof(struct msqid_ds) == 84);

// A slot as the kernel keeps it (and kern.ipc.msqids exports it): 88 bytes.
struct msqid_kernel {
  struct msqid_ds u;
  uint32_t reserved;  // always 0
};
static_assert(sizeof(struct msqid_kernel) == 88);

struct msginfo {
  int msgmax;  // largest message
  int msgmni;  // queue slots
  int msgmnb;  // default and largest capacity of a queue
  int msgtql;  // message headers
  int msgssz;  // segment size, a power of two from 8 to 1024
  int msgseg;  // segments, at most 32767
};
extern struct msginfo msginfo;

__BEGIN_DECLS
int sys_msgsys(struct thread *td, void *args);
int sys_msgctl(struct thread *td, void *args);
int sys_msgget(struct thread *td, void *args);
int sys_msgsnd(struct thread *td, void *args);
int sys_msgrcv(struct thread *td, void *args);
void msginit(void);
[[nodiscard]] int msgunload(void);
int sysvmsg_modload(struct module *mod, int what, void *arg);
__END_DECLS
