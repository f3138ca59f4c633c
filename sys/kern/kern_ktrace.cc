// Kernel tracing. Recording points of traced processes fill requests taken
// from a fixed pool and queue them; the one "ktrace" writer thread appends
// them to each process's trace file in queue order, with the credential of
// whoever set the trace. An empty pool drops records, and the next record
// of that process that gets through carries the drop mark.

#include "sys/param.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/ktrace.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// A recording point calls ktr_getrequest, fills the request and hands it to ktr_submitrequest;
// ktr_loop takes it off the queue, writes it with ktr_writerequest and returns it to the pool
// through ktr_freerequest. Each traced process owns one reference to its trace vnode and one to
// its credential, and each request holds its own pair, so a trace can be cleared while records are
// still queued. Where both are taken, the process lock comes before ktrace_mtx, and old references
// are given up after both are released. TDP_INKTRACE marks a thread that is busy in this code.
MALLOC_DEFINE(M_KTRACE, "KTRACE", "KTRACE");

// Counts the requests that exist, whether free, being filled, queued or being written, not the
// free ones alone. ktrace_init allocates this many, and ktrace_resize_pool moves the count by one
// for each request it adds or frees.
u_int ktr_requestpool = 100;
u_int ktr_geniosize = PAGE_SIZE;

// ktrace_mtx guards both lists, the pool size, print_message and every
// process's trace flags, vnode and credential.
struct mtx ktrace_mtx;

namespace {

// A request is in one place at a time: on the free list, with the thread filling it, on the queue,
// or with the writer. Whoever has taken it off a list may change it without ktrace_mtx, and the
// single ktr_list link is enough for both lists.
struct ktr_request {
  struct ktr_header ktr_header;
  void *ktr_buffer;          // variable data, M_KTRACE, owned
  struct ucred *ktr_cred;    // held
  struct vnode *ktr_vp;      // held; cleared when writes to it failed
  union {
    struct ktr_syscall ktr_syscall;
    struct ktr_sysret ktr_sysret;
    struct ktr_genio ktr_genio;
    struct ktr_psig ktr_psig;
    struct ktr_csw ktr_csw;
  } ktr_data;
  stailq_entry<ktr_request> ktr_list;
};
using reqlist = stailq<ktr_request, &ktr_request::ktr_list>;

// Fixed data after the header, by record type.
constexpr int data_lengths[] = {0, 4, 12, 0, 8, 28, 8, 0};
// Each length is the size of the union member written for that type. A system call has two
// int16_t, so 4; a return has two int16_t and two 32-bit values, so 12. A type added after
// KTR_USER without an entry here stops the build.
static_assert(sizeof(data_lengths) / sizeof(data_lengths[0]) == KTR_USER + 1);

struct cv ktrace_cv;
stailq_head<ktr_request> ktr_free_head, ktr_todo_head;
reqlist &ktr_free() { return reqlist::of(ktr_free_head); }
reqlist &ktr_todo() { return reqlist::of(ktr_todo_head); }
// Allows one console message per shortage: the first thread to find the pool empty clears it, and
// ktrace_resize_pool sets it again.
int print_message = 1;

// Reads the flags without ktrace_mtx, so the answer is a hint that spares the caller some work.
// ktr_getrequest repeats the flag test under the mutex.
bool traces(struct thread *td, int type) {
  return (td->td_proc->p_traceflag & (1 << type)) && (td->td_pflags & TDP_INKTRACE) == 0;
}

void *copy_of(const void *src, size_t len) {
  if (len == 0) return nullptr;
  void *buf = malloc(len, M_KTRACE, M_WAITOK);
  memcpy(buf, src, len);
  return buf;
}

void release_vnode(struct vnode *vp) {
  mtx_lock(&Giant);
  vrele(vp);
  mtx_unlock(&Giant);
}

// A filled request, or none (the type is not traced, or the pool is empty).
// The thread stays marked as inside tracing until the request is submitted.
ktr_request *ktr_getrequest(int type) {
  struct thread *td = curthread;
  struct proc *p = td->td_proc;
  // A caller that gets a request must submit it, and from this same thread: ktr_submitrequest
  // clears the mark on curthread, and a request kept back would be lost to the pool. Both failure
  // paths clear the mark themselves.
  td->td_pflags |= TDP_INKTRACE;
  mtx_lock(&ktrace_mtx);
  // The trace may be cleared at any moment before the mutex is taken, so the bit is tested here. A
  // facility bit is set together with the vnode and credential, which is why both can be
  // referenced below.
  if ((p->p_traceflag & (1 << type)) == 0) {
    mtx_unlock(&ktrace_mtx);
    td->td_pflags &= ~TDP_INKTRACE;
    return nullptr;
  }
  ktr_request *req = ktr_free().first();
  if (req == nullptr) {
    p->p_traceflag |= KTRFAC_DROP;
    // The flag is copied and cleared under the mutex so that one thread wins, and the message is
    // printed after the mutex is released.
    int announce = print_message;
    print_message = 0;
    mtx_unlock(&ktrace_mtx);
    if (announce) printf("Out of ktrace request objects.\n");
    td->td_pflags &= ~TDP_INKTRACE;
    return nullptr;
  }
  ktr_free().remove_head();
  req->ktr_header.ktr_type = static_cast<int16_t>(type);
  // The mark moves from the process to this record, so a run of lost records is reported once, by
  // the first record after the gap.
  if (p->p_traceflag & KTRFAC_DROP) {
    req->ktr_header.ktr_type = static_cast<int16_t>(req->ktr_header.ktr_type | KTR_DROP);
    p->p_traceflag &= ~KTRFAC_DROP;
  }
  // Both references are taken before the mutex is released. After that, ktrops, clear_file or
  // untrace_file may drop the ones the process holds.
  vref(p->p_tracevp);
  req->ktr_vp = p->p_tracevp;
  req->ktr_cred = crhold(p->p_tracecred);
  mtx_unlock(&ktrace_mtx);

  struct timeval tv;
  microtime(&tv);
  req->ktr_header.ktr_sec = static_cast<int32_t>(tv.tv_sec);
  req->ktr_header.ktr_usec = static_cast<int32_t>(tv.tv_usec);
  req->ktr_header.ktr_pid = p->p_pid;
  req->ktr_header.ktr_tid = td->td_tid;
  memcpy(req->ktr_header.ktr_comm, p->p_comm, sizeof req->ktr_header.ktr_comm);
  req->ktr_header.ktr_pad = 0;
  // Requests are reused and still carry the length and buffer pointer of their last record.
  // Without these resets a record with no variable data would write and free that old buffer.
  req->ktr_header.ktr_len = 0;
  req->ktr_buffer = nullptr;
  return req;
}

void ktr_submitrequest(ktr_request *req) {
  mtx_lock(&ktrace_mtx);
  // Queueing and signalling under the mutex that ktr_loop holds while it tests for an empty queue
  // means a wakeup cannot fall between its test and its wait.
  ktr_todo().insert_tail(req);
  cv_signal(&ktrace_cv);
  mtx_unlock(&ktrace_mtx);
  curthread->td_pflags &= ~TDP_INKTRACE;
}

void ktr_freerequest(ktr_request *req) {
  crfree(req->ktr_cred);
  // A null vnode means that untrace_file took this request off the file and has already accounted
  // for its reference.
  if (req->ktr_vp != nullptr) release_vnode(req->ktr_vp);
  if (req->ktr_buffer != nullptr) free(req->ktr_buffer, M_KTRACE);
  mtx_lock(&ktrace_mtx);
  ktr_free().insert_head(req);
  mtx_unlock(&ktrace_mtx);
}

// Records with variable data: the buffer goes with the request, or is
// freed when no request is available.
void submit_with(int type, void *buf, int len, void (*fill)(ktr_request *, const void *), const void *arg) {
  ktr_request *req = ktr_getrequest(type);
  if (req == nullptr) {
    if (buf != nullptr) free(buf, M_KTRACE);
    return;
  }
  // The fill function runs before this call returns, so arg may point at the caller's stack, as it
  // does in ktrsyscall and ktrgenio.
  if (fill != nullptr) fill(req, arg);
  if (len > 0) {
    req->ktr_header.ktr_len = len;
    req->ktr_buffer = buf;
  }
  ktr_submitrequest(req);
}

// After a failed write: nobody traces to vp any more, and queued requests
// for it are dropped. The references they held go here.
void untrace_file(struct vnode *vp) {
  // References are counted in the loops and dropped at the end, because vrele wants Giant and may
  // sleep, which is not allowed under the process lock or ktrace_mtx.
  int refs = 0;
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = proclist::next(p)) {
    PROC_LOCK(p);
    struct ucred *cred = nullptr;
    if (p->p_tracevp == vp) {
      mtx_lock(&ktrace_mtx);
      p->p_tracevp = nullptr;
      p->p_traceflag = 0;
      cred = p->p_tracecred;
      p->p_tracecred = nullptr;
      mtx_unlock(&ktrace_mtx);
      refs++;
    }
    PROC_UNLOCK(p);
    if (cred != nullptr) crfree(cred);
  }
  sx_sunlock(&allproc_lock);
  mtx_lock(&ktrace_mtx);
  // The request whose write failed is already off the queue, so it keeps its vnode here and
  // ktr_freerequest releases that reference later.
  for (ktr_request *req = ktr_todo().first(); req != nullptr; req = reqlist::next(req))
    if (req->ktr_vp == vp) {
      req->ktr_vp = nullptr;
      refs++;
    }
  mtx_unlock(&ktrace_mtx);
  mtx_lock(&Giant);
  while (refs-- > 0) vrele(vp);
  mtx_unlock(&Giant);
}

void ktr_writerequest(ktr_request *req) {
  struct vnode *vp = req->ktr_vp;
  if (vp == nullptr) return;
  struct thread *td = curthread;
  struct ucred *cred = req->ktr_cred;
  struct ktr_header *kth = &req->ktr_header;
  // The cast to uint16_t comes before the mask so that a negative int16_t is not sign-extended
  // into the table index; the mask then removes the drop mark.
  int datalen = data_lengths[static_cast<uint16_t>(kth->ktr_type) & ~KTR_DROP];
  int buflen = kth->ktr_len;
  // The header's length covers the fixed and the variable data but not the header. A KTR_GENIO
  // record with 100 bytes of data gets 8 + 100 = 108, and is written as three pieces: header,
  // union, buffer.
  kth->ktr_len += datalen;
  struct iovec iov[3];
  int n = 0;
  iov[n++] = {kth, sizeof *kth};
  if (datalen > 0) iov[n++] = {&req->ktr_data, static_cast<uint32_t>(datalen)};
  if (buflen > 0) iov[n++] = {req->ktr_buffer, static_cast<uint32_t>(buflen)};
  struct uio auio = {iov, n, 0, static_cast<int32_t>(sizeof *kth) + datalen + buflen, SEG_SYS, DIR_WRITE, td};

  mtx_lock(&Giant);
  struct mount *mp = nullptr;
  (void)vn_start_write(vp, &mp, WS_WAIT);
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  (void)VOP_LEASE(vp, td, cred, LEASE_WRITE);
  // With IOF_APPEND the data goes to the end of the file, so the zero offset in auio does not
  // matter. IOF_UNIT asks for the record to be written as one unit.
  int error = VOP_WRITE(vp, &auio, IOF_UNIT | IOF_APPEND, cred);
  (void)VOP_UNLOCK(vp, 0, td);
  vn_finished_write(mp);
  mtx_unlock(&Giant);
  if (error == 0) return;
  kern_log(LOG_NOTICE, "ktrace write failed, errno %d, tracing stopped\n", error);
  untrace_file(vp);
}

// The writer: one request at a time, in queue order, under the
// credential of the request.
void ktr_loop(void *) {
  // Remembers the thread's own credential, which must be back in place before ktr_freerequest
  // drops the request's reference; otherwise td_ucred could point at a freed credential.
  struct thread *td = curthread;
  struct ucred *cred = td->td_ucred;
  for (;;) {
    mtx_lock(&ktrace_mtx);
    while (ktr_todo().empty()) cv_wait(&ktrace_cv, &ktrace_mtx);
    ktr_request *req = ktr_todo().first();
    ktr_todo().remove_head();
    mtx_unlock(&ktrace_mtx);
    td->td_ucred = req->ktr_cred;
    ktr_writerequest(req);
    td->td_ucred = cred;
    ktr_freerequest(req);
  }
}

// Called and returning with ktrace_mtx held; the pool size it reached.
u_int ktrace_resize_pool(u_int newsize) {
  mtx_assert(&ktrace_mtx, MA_OWNED);
  print_message = 1;
  // Shrinking takes free requests alone and stops when none is left. With a pool of 100 of which
  // 30 are in use, a request for 10 frees 70 and returns 30. The mutex is released around each
  // free, so the condition is tested afresh every round.
  if (newsize < ktr_requestpool) {
    while (ktr_requestpool > newsize) {
      ktr_request *req = ktr_free().first();
      if (req == nullptr) break;
      ktr_free().remove_head();
      ktr_requestpool--;
      mtx_unlock(&ktrace_mtx);
      free(req, M_KTRACE);
      mtx_lock(&ktrace_mtx);
    }
  } else {
    // malloc with M_WAITOK may sleep, so the mutex is released around it. The number to add is
    // fixed at the start, while the count is raised one by one as requests really join the list.
    for (u_int missing = newsize - ktr_requestpool; missing > 0; missing--) {
      mtx_unlock(&ktrace_mtx);
      auto *req = static_cast<ktr_request *>(malloc(sizeof(ktr_request), M_KTRACE, M_WAITOK | M_ZERO));
      mtx_lock(&ktrace_mtx);
      ktr_free().insert_head(req);
      ktr_requestpool++;
    }
  }
  return ktr_requestpool;
}

// A read returns the current size. A write returns the old size and then resizes; shrinking less
// far than asked is not an error.
int sysctl_kern_ktrace_request_pool(SYSCTL_HANDLER_ARGS) {
  u_int oldsize;
  if (req->newptr == nullptr) {
    mtx_lock(&ktrace_mtx);
    oldsize = ktr_requestpool;
    mtx_unlock(&ktrace_mtx);
    return SYSCTL_OUT(req, &oldsize, sizeof oldsize);
  }
  u_int wantsize;
  int error = SYSCTL_IN(req, &wantsize, sizeof wantsize);
  if (error != 0) return error;
  struct thread *td = curthread;
  td->td_pflags |= TDP_INKTRACE;
  mtx_lock(&ktrace_mtx);
  oldsize = ktr_requestpool;
  u_int newsize = ktrace_resize_pool(wantsize);
  mtx_unlock(&ktrace_mtx);
  td->td_pflags &= ~TDP_INKTRACE;
  error = SYSCTL_OUT(req, &oldsize, sizeof oldsize);
  if (error != 0) return error;
  if (wantsize > oldsize && newsize < wantsize) return ENOSPC;
  return 0;
}

// Whether td may change p's tracing (p locked).
bool ktrcanset(struct thread *td, struct proc *p) {
  mtx_assert(&p->p_mtx, MA_OWNED);
  // Once a superuser has set the trace, changing it takes superuser rights as well as the usual
  // right to debug the process.
  if ((p->p_traceflag & static_cast<int>(KTRFAC_ROOT)) && suser_cred(td->td_ucred, SUSER_ALLOWJAIL) != 0)
    return false;
  return p_candebug(td, p) == 0;
}

// Sets or clears facilities of one process: 1 when allowed.
int ktrops(struct thread *td, struct proc *p, int ops, int facs, struct vnode *vp) {
  // The replaced vnode and credential are kept here and released at the end, when neither the
  // process lock nor ktrace_mtx is held.
  struct vnode *oldvp = nullptr;
  struct ucred *oldcred = nullptr;
  PROC_LOCK(p);
  if (!ktrcanset(td, p)) {
    PROC_UNLOCK(p);
    return 0;
  }
  mtx_lock(&ktrace_mtx);
  if (ops == KTROP_SET) {
    // Setting the same file again takes no second reference, so a process holds exactly one
    // however often facilities are added.
    if (p->p_tracevp != vp) {
      vref(vp);
      oldvp = p->p_tracevp;
      p->p_tracevp = vp;
    }
    if (p->p_tracecred != td->td_ucred) {
      oldcred = p->p_tracecred;
      p->p_tracecred = crhold(td->td_ucred);
    }
    p->p_traceflag |= facs;
    if (td->td_ucred->cr_uid == 0) p->p_traceflag |= static_cast<int>(KTRFAC_ROOT);
  } else if (((p->p_traceflag &= ~facs) & KTRFAC_MASK) == 0) {
    // Reached when clearing leaves no bit of KTRFAC_MASK: the remaining flags go too, and the
    // process gives up its file and credential.
    p->p_traceflag = 0;
    oldvp = p->p_tracevp;
    p->p_tracevp = nullptr;
    oldcred = p->p_tracecred;
    p->p_tracecred = nullptr;
  }
  mtx_unlock(&ktrace_mtx);
  PROC_UNLOCK(p);
  if (oldvp != nullptr) {
    bool giant = vfs_lock_giant(oldvp);
    vrele(oldvp);
    vfs_unlock_giant(giant);
  }
  if (oldcred != nullptr) crfree(oldcred);
  return 1;
}

// ktrops on top and every descendant, depth first (proctree_lock held).
int ktrsetchildren(struct thread *td, struct proc *top, int ops, int facs, struct vnode *vp) {
  using children = list<proc, &proc::p_sibling>;
  // Walks the tree without recursion: down to the first child, else to the next sibling, else up
  // until a parent has one. For top with children A and B, and C below A, the order is top, A, C,
  // B. The result is 1 if the change was allowed for at least one process.
  struct proc *p = top;
  int ret = 0;
  for (;;) {
    ret |= ktrops(td, p, ops, facs, vp);
    if (!children::of(p->p_children).empty()) {
      p = children::of(p->p_children).first();
      continue;
    }
    for (;;) {
      if (p == top) return ret;
      if (children::next(p) != nullptr) {
        p = children::next(p);
        break;
      }
      p = p->p_pptr;
    }
  }
}

// Stops every trace to vp that td may clear; EPERM when some are kept.
int clear_file(struct thread *td, struct vnode *vp) {
  int error = 0;
  sx_slock(&allproc_lock);
  for (struct proc *p = allproc.lh_first; p != nullptr; p = proclist::next(p)) {
    PROC_LOCK(p);
    if (p->p_tracevp != vp) {
      PROC_UNLOCK(p);
      continue;
    }
    if (!ktrcanset(td, p)) {
      PROC_UNLOCK(p);
      error = EPERM;
      continue;
    }
    mtx_lock(&ktrace_mtx);
    // The credential is taken out of the process under the mutex but freed last, since vn_close
    // still uses it.
    struct ucred *cred = p->p_tracecred;
    p->p_tracecred = nullptr;
    p->p_tracevp = nullptr;
    p->p_traceflag = 0;
    mtx_unlock(&ktrace_mtx);
    PROC_UNLOCK(p);
    // The trace's reference was never an open for writing.
    mtx_lock(&Giant);
    (void)vn_close(vp, FMODE_READ, cred, td);
    mtx_unlock(&Giant);
    crfree(cred);
  }
  sx_sunlock(&allproc_lock);
  return error;
}

// Applies the operation to a group or one process (proctree_lock held);
// 0 or the lookup's error, with *ret the or of the applications.
int apply(struct thread *td, int pid, int ops, int facs, bool descend, struct vnode *vp, int *ret) {
  auto one = [&](struct proc *p) {
    *ret |= descend ? ktrsetchildren(td, p, ops, facs, vp) : ktrops(td, p, ops, facs, vp);
  };
  // A negative number names a process group: -20 means group 20. Members the caller may not see
  // are skipped, and a group with no visible member looks like one that does not exist.
  if (pid < 0) {
    struct pgrp *pg = pgfind(-pid);
    if (pg == nullptr) return ESRCH;
    // The members are stable under proctree_lock.
    PGRP_UNLOCK(pg);
    int found = 0;
    using members = list<proc, &proc::p_pglist>;
    for (struct proc *p = members::of(pg->pg_members).first(); p != nullptr; p = members::next(p)) {
      PROC_LOCK(p);
      int error = p_cansee(td, p);
      PROC_UNLOCK(p);
      if (error != 0) continue;
      found++;
      one(p);
    }
    return found == 0 ? ESRCH : 0;
  }
  struct proc *p = pfind(pid);
  if (p == nullptr) return ESRCH;
  int error = p_cansee(td, p);
  PROC_UNLOCK(p);
  if (error != 0) return error;
  one(p);
  return 0;
}

}  // namespace

extern "C" void ktrace_init(void *) {
  mtx_init(&ktrace_mtx, "ktrace", nullptr, MTX_DEF | MTX_QUIET);
  cv_init(&ktrace_cv, "ktrace");
  ktr_free().init();
  ktr_todo().init();
  int v;
  // The boot settings replace the defaults before the pool is allocated from them. The writer
  // thread starts last, when the mutex, the condition variable and both lists are ready for it.
  if (getenv_int("kern.ktrace.request_pool", &v)) ktr_requestpool = static_cast<u_int>(v);
  if (getenv_int("kern.ktrace.genio_size", &v)) ktr_geniosize = static_cast<u_int>(v);
  for (u_int i = 0; i < ktr_requestpool; i++)
    ktr_free().insert_head(static_cast<ktr_request *>(malloc(sizeof(ktr_request), M_KTRACE, M_WAITOK | M_ZERO)));
  if (kthread_create(ktr_loop, nullptr, nullptr, RFHIGHPID, 0, "ktrace") != 0)
    panic("ktrace_init: cannot start the writer");
}

SYSINIT(ktrace_init, SI_SUB_KTRACE, SI_ORDER_ANY, ktrace_init, nullptr);

SYSCTL_NODE(_kern, OID_AUTO, ktrace, CTLFLAG_RD, nullptr, "KTRACE options");
SYSCTL_UINT(_kern_ktrace, OID_AUTO, genio_size, CTLFLAG_RW, &ktr_geniosize, 0,
            "Maximum size of genio event payload");
SYSCTL_PROC(_kern_ktrace, OID_AUTO, request_pool, CTLTYPE_UINT | CTLFLAG_RW, &ktr_requestpool, 0,
            sysctl_kern_ktrace_request_pool, "IU", "");

// ---- recording points ------------------------------------------------------

extern "C" void ktrsyscall(int code, int narg, const int32_t args[]) {
  // The arguments are the variable part. Three of them make 12 bytes, which with the 4 fixed bytes
  // gives a ktr_len of 16.
  int len = narg * static_cast<int>(sizeof(int32_t));
  void *buf = copy_of(args, static_cast<size_t>(len));
  struct call {
    int code, narg;
  } c = {code, narg};
  submit_with(KTR_SYSCALL, buf, len, [](ktr_request *req, const void *arg) {
    auto *c = static_cast<const call *>(arg);
    req->ktr_data.ktr_syscall = {static_cast<int16_t>(c->code), static_cast<int16_t>(c->narg)};
  }, &c);
}

extern "C" void ktrsysret(int code, int error, int32_t retval) {
  ktr_request *req = ktr_getrequest(KTR_SYSRET);
  if (req == nullptr) return;
  req->ktr_data.ktr_sysret = {static_cast<int16_t>(code), 0, error, retval};
  ktr_submitrequest(req);
}

extern "C" void ktrnamei(const char *path) {
  // The path is recorded without its terminating NUL; ktr_len alone tells where it ends.
  int len = static_cast<int>(strlen(path));
  submit_with(KTR_NAMEI, copy_of(path, static_cast<size_t>(len)), len, nullptr, nullptr);
}

extern "C" void ktrgenio(int fd, int rw, struct uio *uio, int error) {
  // Owns the uio and frees it on every path. A transfer that failed leaves no record.
  if (error != 0) {
    free(uio, M_IOV);
    return;
  }
  uio->offset = 0;
  // The direction is that of the copy made here, not of the traced call: DIR_WRITE makes uiomove
  // copy from the described memory into buf. The traced direction is in rw.
  uio->rw = DIR_WRITE;
  // Longer transfers are cut. With ktr_geniosize at 4096, a transfer of 10000 bytes records its
  // first 4096.
  int len = uio->remaining < static_cast<int32_t>(ktr_geniosize) ? uio->remaining
                                                                  : static_cast<int32_t>(ktr_geniosize);
  void *buf = len > 0 ? malloc(static_cast<size_t>(len), M_KTRACE, M_WAITOK) : nullptr;
  error = uiomove(buf, len, uio);
  free(uio, M_IOV);
  if (error != 0) {
    if (buf != nullptr) free(buf, M_KTRACE);
    return;
  }
  struct ktr_genio g = {fd, rw};
  submit_with(KTR_GENIO, buf, len, [](ktr_request *req, const void *arg) {
    req->ktr_data.ktr_genio = *static_cast<const struct ktr_genio *>(arg);
  }, &g);
}

extern "C" struct uio *ktrgenio_copy(struct thread *td, struct uio *uio) {
  // Taken before the transfer, since the transfer uses up the caller's uio. A null result means
  // nothing is to be recorded, and ktrgenio_done accepts it.
  return (td->td_proc->p_traceflag & KTRFAC_GENIO) && (td->td_pflags & TDP_INKTRACE) == 0 ? cloneuio(uio) : nullptr;
}

extern "C" void ktrgenio_done(int fd, int rw, struct uio *copy, int32_t done, int error) {
  if (copy == nullptr) return;
  // The copy still has the requested length; this limits it to the bytes that were really moved.
  copy->remaining = done;
  ktrgenio(fd, rw, copy, error);
}

extern "C" void ktrpsig(int sig, uint32_t action, const struct __sigset *mask, int code) {
  ktr_request *req = ktr_getrequest(KTR_PSIG);
  if (req == nullptr) return;
  // The number as it is: a byte's sign extension would make 128 negative.
  req->ktr_data.ktr_psig = {sig, action, code, *mask};
  ktr_submitrequest(req);
}

extern "C" void ktrcsw(int out, int user) {
  ktr_request *req = ktr_getrequest(KTR_CSW);
  if (req == nullptr) return;
  req->ktr_data.ktr_csw = {out, user};
  ktr_submitrequest(req);
}

// ---- the process side --------------------------------------------------------

extern "C" int ktrace_isroot(struct proc *p) { return (p->p_traceflag & static_cast<int>(KTRFAC_ROOT)) != 0; }

// Both callers hold the process lock, under which the inherit bit and the
// trace file change: an untraced process needs no trace mutex.
extern "C" void ktrace_fork(struct proc *parent, struct proc *child) {
  if ((parent->p_traceflag & KTRFAC_INHERIT) == 0) return;
  mtx_lock(&ktrace_mtx);
  // ktr_getrequest changes KTRFAC_DROP under ktrace_mtx without the process lock, so the flags are
  // copied under the mutex. The child gets references of its own to the vnode and credential.
  if (parent->p_traceflag & KTRFAC_INHERIT) {
    child->p_traceflag = parent->p_traceflag;
    if ((child->p_tracevp = parent->p_tracevp) != nullptr) vref(child->p_tracevp);
    if ((child->p_tracecred = parent->p_tracecred) != nullptr) (void)crhold(child->p_tracecred);
  }
  mtx_unlock(&ktrace_mtx);
}

// Hands the process's two references to the caller, which passes them to ktrace_release. Keeping
// the two steps apart lets the caller drop its locks before vrele runs.
extern "C" void ktrace_detach(struct proc *p, struct vnode **vpp, struct ucred **credp) {
  *vpp = nullptr;
  *credp = nullptr;
  if (p->p_tracevp == nullptr && p->p_traceflag == 0) return;
  mtx_lock(&ktrace_mtx);
  p->p_traceflag = 0;
  *vpp = p->p_tracevp;
  p->p_tracevp = nullptr;
  *credp = p->p_tracecred;
  p->p_tracecred = nullptr;
  mtx_unlock(&ktrace_mtx);
}

extern "C" void ktrace_release(struct vnode *vp, struct ucred *cred) {
  if (vp != nullptr) {
    bool giant = vfs_lock_giant(vp);
    vrele(vp);
    vfs_unlock_giant(giant);
  }
  if (cred != nullptr) crfree(cred);
}

// ---- system calls ------------------------------------------------------------

extern "C" int kern_ktrace(struct thread *td, const char *fname, enum uio_seg seg, int uops, int ufacs, int pid) {
  // A caller cannot ask for KTRFAC_ROOT; ktrops sets it from the credential. If it was the sole
  // bit given, nothing is left and the call fails with EINVAL.
  int facs = ufacs & ~static_cast<int>(KTRFAC_ROOT);
  int ops = KTROP(uops);
  bool descend = (uops & KTRFLAG_DESCEND) != 0;
  if (ops != KTROP_CLEARFILE && facs == 0) return EINVAL;

  td->td_pflags |= TDP_INKTRACE;
  struct vnode *vp = nullptr;
  int error = 0;
  // Clearing by process needs no file, so vp stays null and the name is ignored. Otherwise the
  // file must exist and open for reading and writing, and O_NOFOLLOW refuses a symbolic link as
  // its last component.
  if (ops != KTROP_CLEAR) {
    struct nameidata nd;
    NDINIT(&nd, LOOKUP, 0, seg, fname, td);
    int flags = FMODE_READ | FMODE_WRITE | O_NOFOLLOW;
    error = vn_open(&nd, &flags, 0, -1);
    if (error != 0) {
      td->td_pflags &= ~TDP_INKTRACE;
      return error;
    }
    bool giant = NDHASGIANT(&nd);
    NDFREE(&nd, ND_ONLY_BUFFER);
    vp = nd.ni_vp;
    (void)VOP_UNLOCK(vp, 0, td);
    if (vp->v_type != VREG) {
      (void)vn_close(vp, FMODE_READ | FMODE_WRITE, td->td_ucred, td);
      vfs_unlock_giant(giant);
      td->td_pflags &= ~TDP_INKTRACE;
      return EACCES;
    }
    vfs_unlock_giant(giant);
  }

  if (ops == KTROP_CLEARFILE) {
    error = clear_file(td, vp);
  } else {
    int ret = 0;
    sx_slock(&proctree_lock);
    error = apply(td, pid, ops, facs, descend, vp, &ret);
    sx_sunlock(&proctree_lock);
    // Processes were found, but the caller was allowed to change none of them. A single success is
    // enough for the call to succeed.
    if (error == 0 && ret == 0) error = EPERM;
  }

  // Ends the open made above. Traced processes keep the vnode through the references ktrops took.
  if (vp != nullptr) {
    mtx_lock(&Giant);
    (void)vn_close(vp, FMODE_WRITE | FMODE_READ, td->td_ucred, td);
    mtx_unlock(&Giant);
  }
  td->td_pflags &= ~TDP_INKTRACE;
  return error;
}

// ktrace: file name, operation, facilities, process id.
extern "C" int sys_ktrace(struct thread *td, const uint32_t *args) {
  return kern_ktrace(td, reinterpret_cast<const char *>(static_cast<uintptr_t>(args[0])), SEG_USER,
                     static_cast<int>(args[1]), static_cast<int>(args[2]), static_cast<int>(args[3]));
}

// utrace: address, length.
extern "C" int sys_utrace(struct thread *td, const uint32_t *args) {
  if (!traces(td, KTR_USER)) return 0;
  uint32_t len = args[1];
  if (len > KTR_USER_MAXLEN) return EINVAL;
  void *buf = len > 0 ? malloc(len, M_KTRACE, M_WAITOK) : nullptr;
  int error = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(args[0])), buf, len);
  if (error != 0) {
    if (buf != nullptr) free(buf, M_KTRACE);
    return error;
  }
  // The user data is copied in first, so a bad address fails before a request is taken. From here
  // on the buffer belongs to the request, or is freed if there is none.
  ktr_request *req = ktr_getrequest(KTR_USER);
  if (req == nullptr) {
    if (buf != nullptr) free(buf, M_KTRACE);
    return ENOMEM;
  }
  req->ktr_buffer = buf;
  req->ktr_header.ktr_len = static_cast<int32_t>(len);
  ktr_submitrequest(req);
  return 0;
}
