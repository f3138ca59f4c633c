// System V message queues. Message text lives in a pool of small segments
// allocated once; each message chains the segments it uses. One mutex
// guards every queue, header and segment; it is dropped only around sleeps
// and user copies, while a sender's queue stays locked by its mode bit.

#include "sys/msg.h"

#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"

// Implements the message queue calls over tables that msginit sizes once. A slot in msqids is in
// use while its msg_qbytes is nonzero, and its identifier carries a sequence number that exposes
// stale ones. Sending takes a header and segments from the free lists, fills them from user memory
// and links the header at the queue's tail; receiving unlinks a header, copies it out and gives
// everything back. Blocked callers sleep on the slot's address and recheck their condition after
// each wakeup.
MALLOC_DEFINE(M_MSG, "msg", "SVID compatible message queues");

// Defaults; msginit applies overrides from the kernel environment and recomputes msgmax from
// msgseg and msgssz.
struct msginfo msginfo = {16384, 40, 2048, 40, 8, 2048};

namespace {
constexpr int kMsgPri = 80;

// A header sits on a queue, on the free list, or with one sender or receiver while text is copied;
// msg_next serves both lists.
struct msg {
  struct msg *msg_next;
  int32_t msg_type;
  uint16_t msg_ts;   // text size
  int16_t msg_spot;  // first text segment, -1 for none
  void *msg_reserved;
};

// Real pointers for the queue at the same index in msqids, whose msg_first and msg_last hold only
// 32-bit handles.
struct queue_links {
  struct msg *first, *last;
};

char *msgpool;
int16_t *msgmaps;             // next segment of the same message (or of the free list)
struct msg *msghdrs;
struct msqid_kernel *msqids;  // kern.ipc.msqids exports them raw
struct queue_links *msgq;
// Head of the free segment list, -1 when it is empty.
int16_t free_msgmaps;
int nfree_msgmaps;
struct msg *free_msghdrs;
// Also the interlock handed to msleep, so a wakeup cannot slip in between the test and the sleep.
struct mtx msq_mtx;

uint32_t handle(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Needs msq_mtx. It reuses msg_next for the free list, so a caller walking a queue must read that
// link beforehand. Each segment goes to the front of the free list, its old link being saved
// first.
void msg_freehdr(struct msg *h) {
  while (h->msg_spot != -1) {
    int16_t next = msgmaps[h->msg_spot];
    msgmaps[h->msg_spot] = free_msgmaps;
    free_msgmaps = h->msg_spot;
    nfree_msgmaps++;
    h->msg_spot = next;
  }
  h->msg_ts = 0;
  h->msg_next = free_msghdrs;
  free_msghdrs = h;
}

// The slot of an identifier in use, or null.
struct msqid_kernel *msq_of(int id, int *ix) {
  *ix = IPCID_TO_IX(id);
  if (*ix >= msginfo.msgmni) return nullptr;
  struct msqid_kernel *q = &msqids[*ix];
  // A free slot has a zero msg_qbytes and a reused one has a new sequence number, so an identifier
  // from before a removal fails here.
  if (q->u.msg_qbytes == 0 || q->u.msg_perm.seq != IPCID_TO_SEQ(id)) return nullptr;
  return q;
}

// The queue of an identifier in use, when the caller may access it as mode asks.
int msq_get(struct thread *td, int id, int mode, int *ix, struct msqid_kernel **qp) {
  *qp = msq_of(id, ix);
  return *qp == nullptr ? EINVAL : ipcperm(td, &(*qp)->u.msg_perm, mode);
}

// Must follow a change to a queue's first or last link, or the exported records disagree with
// msgq.
void sync_handles(int ix) {
  msqids[ix].u.msg_first = handle(msgq[ix].first);
  msqids[ix].u.msg_last = handle(msgq[ix].last);
}

int kern_msgctl(struct thread *td, int id, int cmd, struct msqid_ds *ds) {
  int ix = IPCID_TO_IX(id);
  if (ix >= msginfo.msgmni) return EINVAL;
  mtx_guard g(&msq_mtx);
  struct msqid_kernel *q = msq_of(id, &ix);
  if (q == nullptr) return EINVAL;
  int error;
  switch (cmd) {
    case IPC_RMID:
      if ((error = ipcperm(td, &q->u.msg_perm, IPC_M)) != 0) return error;
      for (struct msg *m = msgq[ix].first; m != nullptr;) {
        struct msg *next = m->msg_next;
        msg_freehdr(m);
        m = next;
      }
      msgq[ix] = {};
      q->u.msg_cbytes = q->u.msg_qnum = 0;
      q->u.msg_qbytes = 0;  // the slot is free
      sync_handles(ix);
      wakeup(q);
      return 0;
    case IPC_SET:
      if ((error = ipcperm(td, &q->u.msg_perm, IPC_M)) != 0) return error;
      // The privilege test comes before the clamp: with the queue and msgmnb both at 2048, an
      // ordinary caller asking for 4096 is refused, while the superuser gets 2048.
      if (ds->msg_qbytes > q->u.msg_qbytes && (error = suser(td)) != 0) return error;
      if (ds->msg_qbytes > static_cast<uint32_t>(msginfo.msgmnb)) ds->msg_qbytes = msginfo.msgmnb;
      // Zero would mark the slot free while messages may still be linked to it.
      if (ds->msg_qbytes == 0) return EINVAL;
      q->u.msg_perm.uid = ds->msg_perm.uid;
      q->u.msg_perm.gid = ds->msg_perm.gid;
      // Bits outside 0777 are kept, so the MSG_LOCKED of a send in progress survives.
      q->u.msg_perm.mode = static_cast<uint16_t>((q->u.msg_perm.mode & ~0777) | (ds->msg_perm.mode & 0777));
      q->u.msg_qbytes = ds->msg_qbytes;
      q->u.msg_ctime = static_cast<int32_t>(time_second);
      return 0;
    case IPC_STAT:
      if ((error = ipcperm(td, &q->u.msg_perm, IPC_R)) != 0) return error;
      *ds = q->u;
      return 0;
    default:
      return EINVAL;
  }
}
}  // namespace

extern "C" int sys_msgctl(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  int cmd = static_cast<int>(a[1]);
  struct msqid_ds ds;
  if (cmd == IPC_SET && (error = copyin(uptr(a[2]), &ds, sizeof ds)) != 0) return error;
  error = kern_msgctl(td, static_cast<int>(a[0]), cmd, &ds);
  if (error == 0 && cmd == IPC_STAT) error = copyout(&ds, uptr(a[2]), sizeof ds);
  if (error == 0) td->td_retval[0] = 0;
  return error;
}

extern "C" int sys_msgget(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  auto key = static_cast<int32_t>(a[0]);
  int flags = static_cast<int>(a[1]);
  struct ucred *cred = td->td_ucred;
  mtx_guard g(&msq_mtx);
  int ix = -1;
  if (key != IPC_PRIVATE) {
    // Free slots keep their old key, so msg_qbytes has to be tested as well.
    for (int i = 0; i < msginfo.msgmni; i++)
      if (msqids[i].u.msg_qbytes != 0 && msqids[i].u.msg_perm.key == key) {
        ix = i;
        break;
      }
    if (ix >= 0) {
      if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) return EEXIST;
      if ((error = ipcperm(td, &msqids[ix].u.msg_perm, flags & 0700)) != 0) return error;
      td->td_retval[0] = IXSEQ_TO_IPCID(ix, msqids[ix].u.msg_perm);
      return 0;
    }
  }
  if (key != IPC_PRIVATE && !(flags & IPC_CREAT)) return ENOENT;
  // A removed queue may still be locked by a sender that is copying or sleeping and will touch the
  // slot again, so such a slot is passed over.
  for (int i = 0; i < msginfo.msgmni; i++)
    if (msqids[i].u.msg_qbytes == 0 && !(msqids[i].u.msg_perm.mode & MSG_LOCKED)) {
      ix = i;
      break;
    }
  if (ix < 0) return ENOSPC;
  struct msqid_ds &q = msqids[ix].u;
  q.msg_perm.key = key;
  q.msg_perm.cuid = q.msg_perm.uid = static_cast<uint16_t>(cred->cr_uid);
  q.msg_perm.cgid = q.msg_perm.gid = static_cast<uint16_t>(cred->cr_gid);
  q.msg_perm.mode = static_cast<uint16_t>(flags & 0777);
  // Makes identifiers issued for the slot's previous queue fail in msq_of.
  q.msg_perm.seq = static_cast<uint16_t>((q.msg_perm.seq + 1) % IPC_SEQ_WRAP);
  msgq[ix] = {};
  sync_handles(ix);
  q.msg_cbytes = q.msg_qnum = 0;
  q.msg_qbytes = msginfo.msgmnb;
  q.msg_lspid = q.msg_lrpid = 0;
  q.msg_stime = q.msg_rtime = 0;
  q.msg_ctime = static_cast<int32_t>(time_second);
  td->td_retval[0] = IXSEQ_TO_IPCID(ix, q.msg_perm);
  return 0;
}

extern "C" int sys_msgsnd(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  int id = static_cast<int>(a[0]);
  uint32_t user = a[1];
  uint32_t size = a[2];
  int flags = static_cast<int>(a[3]);
  int ix;
  struct msqid_kernel *q;
  mtx_guard g(&msq_mtx);
  if ((error = msq_get(td, id, IPC_W, &ix, &q)) != 0) return error;
  // Rounds up: 20 bytes in segments of 8 take 3, and an empty message takes none.
  uint32_t segs_needed = (size + msginfo.msgssz - 1) / msginfo.msgssz;

  for (;;) {
    // Tested on each pass because IPC_SET may lower the limit during a sleep, and waiting for room
    // would then be pointless.
    if (size > q->u.msg_qbytes) return EINVAL;
    bool need_more = (q->u.msg_perm.mode & MSG_LOCKED) || size + q->u.msg_cbytes > q->u.msg_qbytes ||
                     segs_needed > static_cast<uint32_t>(nfree_msgmaps) || free_msghdrs == nullptr;
    if (!need_more) break;
    if (flags & IPC_NOWAIT) return EAGAIN;
    bool we_own_it = false;
    // The first sender to wait locks the queue for itself, and later ones see the bit and wait
    // too. Only the sender that set it clears it after the sleep.
    if (!(q->u.msg_perm.mode & MSG_LOCKED)) {
      q->u.msg_perm.mode |= MSG_LOCKED;
      we_own_it = true;
    }
    error = msleep(q, &msq_mtx, kMsgPri | PCATCH, "msgwait", 0);
    if (we_own_it) q->u.msg_perm.mode &= ~MSG_LOCKED;
    if (error != 0) return EINTR;
    if (q->u.msg_qbytes == 0) return EIDRM;
  }

  q->u.msg_perm.mode |= MSG_LOCKED;
  struct msg *h = free_msghdrs;
  free_msghdrs = h->msg_next;
  h->msg_spot = -1;
  h->msg_ts = static_cast<uint16_t>(size);
  // Moves segments from the free list to the front of this message's chain. With 0, 1 and 2 free
  // in that order and three needed, the chain becomes 2, 1, 0, then -1. The order does not matter,
  // because the copies in and out both walk the same chain.
  for (uint32_t i = 0; i < segs_needed; i++) {
    int16_t next = free_msgmaps;
    free_msgmaps = msgmaps[next];
    nfree_msgmaps--;
    msgmaps[next] = h->msg_spot;
    h->msg_spot = next;
  }

  // Copy in with the mutex dropped; the locked bit keeps the slot ours.
  auto fail = [&](int err) {
    // Needs msq_mtx, so an error from the copy is handled only after the mutex is taken again.
    msg_freehdr(h);
    q->u.msg_perm.mode &= ~MSG_LOCKED;
    wakeup(q);
    return err;
  };
  // The guard unlocks on return, so the mutex must be held again before any return below.
  mtx_unlock(&msq_mtx);
  int32_t type;
  error = copyin(uptr(user), &type, sizeof type);
  // Zero and negative types are selectors in msgrcv, so a message cannot carry one.
  if (error == 0 && type < 1) error = EINVAL;
  user += sizeof type;
  int left = static_cast<int>(size);
  for (int16_t spot = h->msg_spot; error == 0 && left > 0; spot = msgmaps[spot]) {
    int n = MIN(left, msginfo.msgssz);
    error = copyin(uptr(user), &msgpool[spot * msginfo.msgssz], static_cast<size_t>(n));
    user += static_cast<uint32_t>(n);
    left -= n;
  }
  mtx_lock(&msq_mtx);
  if (error != 0) return fail(error);
  h->msg_type = type;
  q->u.msg_perm.mode &= ~MSG_LOCKED;
  // The queue may have been removed during the copy. The locked slot could not be reused by
  // msgget, so a zero msg_qbytes is enough to tell.
  if (q->u.msg_qbytes == 0) return fail(EIDRM);

  if (msgq[ix].first == nullptr)
    msgq[ix].first = h;
  else
    msgq[ix].last->msg_next = h;
  h->msg_next = nullptr;
  msgq[ix].last = h;
  sync_handles(ix);
  q->u.msg_cbytes += size;
  q->u.msg_qnum++;
  q->u.msg_lspid = td->td_proc->p_pid;
  q->u.msg_stime = static_cast<int32_t>(time_second);
  wakeup(q);
  td->td_retval[0] = 0;
  return 0;
}

extern "C" int sys_msgrcv(struct thread *td, void *argp) {
  auto *a = static_cast<const uint32_t *>(argp);
  int error = sysvipc_jail_check(td);
  if (error != 0) return error;
  int id = static_cast<int>(a[0]);
  uint32_t user = a[1];
  uint32_t size = a[2];
  auto type = static_cast<int32_t>(a[3]);
  int flags = static_cast<int>(a[4]);
  int ix;
  struct msqid_kernel *q;
  mtx_guard g(&msq_mtx);
  if ((error = msq_get(td, id, IPC_R, &ix, &q)) != 0) return error;
  // Saved to tell this queue from a later one in the same slot after a sleep.
  uint16_t seq = q->u.msg_perm.seq;

  struct msg *h = nullptr;
  for (;;) {
    // prev addresses the link that leads to m, so unlinking works alike for the first and later
    // messages; last trails as m's predecessor.
    struct msg **prev = &msgq[ix].first, *last = nullptr;
    for (struct msg *m = msgq[ix].first; m != nullptr; last = m, prev = &m->msg_next, m = m->msg_next) {
      bool wanted = type == 0 || (type > 0 && m->msg_type == type) || (type < 0 && m->msg_type <= -type);
      if (!wanted) continue;
      // Nothing is unlinked yet, so the message stays queued for a larger buffer.
      if (m->msg_ts > size && !(flags & MSG_NOERROR)) return E2BIG;
      *prev = m->msg_next;
      // When the tail leaves, its predecessor takes over, or null if it was the only message.
      if (msgq[ix].last == m) msgq[ix].last = last;
      h = m;
      break;
    }
    if (h != nullptr) break;
    if (flags & IPC_NOWAIT) return ENOMSG;
    error = msleep(q, &msq_mtx, kMsgPri | PCATCH, "msgwait", 0);
    if (error != 0) return EINTR;
    if (q->u.msg_qbytes == 0 || q->u.msg_perm.seq != seq) return EIDRM;
  }
  sync_handles(ix);
  q->u.msg_cbytes -= h->msg_ts;
  q->u.msg_qnum--;
  q->u.msg_lrpid = td->td_proc->p_pid;
  q->u.msg_rtime = static_cast<int32_t>(time_second);

  // With MSG_NOERROR, a 20-byte message read with size 12 returns 12 and the rest is dropped.
  uint32_t n = MIN(size, static_cast<uint32_t>(h->msg_ts));
  // The header is off the queue, so no other caller can reach it or its segments during the copy.
  mtx_unlock(&msq_mtx);
  error = copyout(&h->msg_type, uptr(user), sizeof h->msg_type);
  user += sizeof h->msg_type;
  uint32_t done = 0;
  for (int16_t spot = h->msg_spot; error == 0 && done < n; spot = msgmaps[spot]) {
    uint32_t piece = MIN(n - done, static_cast<uint32_t>(msginfo.msgssz));
    error = copyout(&msgpool[spot * msginfo.msgssz], uptr(user + done), piece);
    done += piece;
  }
  mtx_lock(&msq_mtx);
  // Released even if the copy failed, because the message has already left the queue.
  msg_freehdr(h);
  wakeup(q);
  if (error != 0) return error;
  td->td_retval[0] = static_cast<int32_t>(n);
  return 0;
}

extern "C" int sys_msgsys(struct thread *td, void *argp) {
  // Indexed by the first argument word, so the order is fixed for callers: 2 runs sys_msgsnd on
  // the words after it.
  static constexpr sy_call_t *calls[] = {sys_msgctl, sys_msgget, sys_msgsnd, sys_msgrcv};
  return sysvipc_dispatch(td, static_cast<uint32_t *>(argp), calls, sizeof calls / sizeof calls[0]);
}

extern "C" void msginit(void) {
  getenv_int("kern.ipc.msgseg", &msginfo.msgseg);
  getenv_int("kern.ipc.msgssz", &msginfo.msgssz);
  getenv_int("kern.ipc.msgmni", &msginfo.msgmni);
  getenv_int("kern.ipc.msgmnb", &msginfo.msgmnb);
  getenv_int("kern.ipc.msgtql", &msginfo.msgtql);
  // Derived after the overrides because it sizes the pool below.
  msginfo.msgmax = msginfo.msgseg * msginfo.msgssz;
  bool power = false;
  for (int i = 8; i <= 1024; i <<= 1) power |= msginfo.msgssz == i;
  if (!power) panic("msginfo.msgssz not a small power of 2");
  // Segment indices are int16_t, with -1 as the end mark.
  if (msginfo.msgseg > 32767) panic("msginfo.msgseg > 32767");
  msgpool = static_cast<char *>(malloc(static_cast<size_t>(msginfo.msgmax), M_MSG, M_WAITOK));
  msgmaps = static_cast<int16_t *>(malloc(sizeof(int16_t) * msginfo.msgseg, M_MSG, M_WAITOK));
  msghdrs = static_cast<struct msg *>(malloc(sizeof(struct msg) * msginfo.msgtql, M_MSG, M_WAITOK | M_ZERO));
  msqids = static_cast<struct msqid_kernel *>(
      malloc(sizeof(struct msqid_kernel) * msginfo.msgmni, M_MSG, M_WAITOK | M_ZERO));
  msgq = static_cast<struct queue_links *>(malloc(sizeof(struct queue_links) * msginfo.msgmni, M_MSG, M_WAITOK | M_ZERO));
  for (int i = 0; i < msginfo.msgseg; i++) msgmaps[i] = static_cast<int16_t>(i + 1 < msginfo.msgseg ? i + 1 : -1);
  free_msgmaps = 0;
  nfree_msgmaps = msginfo.msgseg;
  free_msghdrs = nullptr;
  for (int i = msginfo.msgtql - 1; i >= 0; i--) {
    msghdrs[i].msg_spot = -1;
    msghdrs[i].msg_next = free_msghdrs;
    free_msghdrs = &msghdrs[i];
  }
  mtx_init(&msq_mtx, "msq", nullptr, MTX_DEF);
}

extern "C" int msgunload(void) {
  // A locked slot means a sender is still inside sys_msgsnd, even if its queue was removed, and
  // will use the tables again.
  for (int i = 0; i < msginfo.msgmni; i++)
    if (msqids[i].u.msg_qbytes != 0 || (msqids[i].u.msg_perm.mode & MSG_LOCKED)) return EBUSY;
  free(msgpool, M_MSG);
  free(msgmaps, M_MSG);
  free(msghdrs, M_MSG);
  free(msqids, M_MSG);
  free(msgq, M_MSG);
  msgpool = nullptr;
  msqids = nullptr;
  mtx_destroy(&msq_mtx);
  return 0;
}

extern "C" int sysvmsg_modload(struct module *, int what, void *) { return sysvipc_modevent(what, msginit, msgunload); }

namespace {
int sysctl_msqids(SYSCTL_HANDLER_ARGS) {
  return SYSCTL_OUT(req, msqids, sizeof(struct msqid_kernel) * static_cast<size_t>(msginfo.msgmni));
}
moduledata_t sysvmsg_mod = {"sysvmsg", sysvmsg_modload, nullptr};
}  // namespace

SYSCTL_DECL(_kern_ipc);
// Not tunable by itself, since msginit derives it.
SYSCTL_INT(_kern_ipc, OID_AUTO, msgmax, CTLFLAG_RD, &msginfo.msgmax, 0, "Maximum message size");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgmni, CTLFLAG_RD | CTLFLAG_TUN, &msginfo.msgmni, 0,
           "Number of message queue identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgmnb, CTLFLAG_RD | CTLFLAG_TUN, &msginfo.msgmnb, 0,
           "Maximum number of bytes in a queue");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgtql, CTLFLAG_RD | CTLFLAG_TUN, &msginfo.msgtql, 0,
           "Maximum number of messages in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgssz, CTLFLAG_RD | CTLFLAG_TUN, &msginfo.msgssz, 0, "Size of a message segment");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgseg, CTLFLAG_RD | CTLFLAG_TUN, &msginfo.msgseg, 0, "Number of message segments");
SYSCTL_PROC(_kern_ipc, OID_AUTO, msqids, CTLFLAG_RD | CTLTYPE_OPAQUE, nullptr, 0, sysctl_msqids, "", "Message queue IDs");

// The last number matches the argument words the handlers read; msgsys takes one more than msgrcv
// for its selector.
SYSV_SYSCALL_MODULE(msgsys, 170, 6);
SYSV_SYSCALL_MODULE(msgctl, 224, 3);
SYSV_SYSCALL_MODULE(msgget, 225, 2);
SYSV_SYSCALL_MODULE(msgsnd, 226, 4);
SYSV_SYSCALL_MODULE(msgrcv, 227, 5);
DECLARE_MODULE(sysvmsg, sysvmsg_mod, SI_SUB_SYSV_MSG, SI_ORDER_FIRST);
MODULE_VERSION(sysvmsg, 1);
