// Event queues: notes per (queue, identifier, filter), the note lists of
// event sources, registration, firing, scanning and the clean-up when
// descriptors and queues close; the system filter table and its filters.

#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/uma.h"

namespace {

using fdnotes = slist<struct knote, &knote::kn_qlink>;
using pendq = tailq<struct knote, &knote::kn_pendlink>;
using kqlist = slist<struct kqueue, &kqueue::kq_next>;

uma_zone_t knote_zone;
struct mtx filterops_lock;

constexpr int kKqPri = 88;


// ---- the system filter table ---------------------------------------------

struct sysfilt {
  const struct filterops *ops;
  int32_t refs;
};
sysfilt sysfilt_ops[EVFILT_SYSCOUNT];

int slot_of(int filt) { return filt >= -EVFILT_SYSCOUNT && filt <= -1 ? ~filt : -1; }

void kq_flux_wakeup(struct kqueue *kq) {
  if (kq->kq_flags & KQF_FLUXWAIT) {
    kq->kq_flags &= ~KQF_FLUXWAIT;
    wakeup(kq);
  }
}

}  // namespace

extern "C" void knote_init(void *) {
  knote_zone = uma_zcreate("KNOTE", sizeof(struct knote), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(knote, SI_SUB_PSEUDO, SI_ORDER_ANY, knote_init, nullptr);

extern "C" void kqueue_locks_init(void *) { mtx_init(&filterops_lock, "protect sysfilt_ops", nullptr, MTX_DEF); }
SYSINIT(kqueue_locks, SI_SUB_LOCK, SI_ORDER_MIDDLE, kqueue_locks_init, nullptr);

void kqueue_fo_release(int filt) {
  int slot = slot_of(filt);
  if (slot < 0) return;
  mtx_guard g(&filterops_lock);
  sysfilt_ops[slot].refs--;
}

// Destroys a note in flux: off its queue's lists, the file and filter
// references released.
void knote_drop(struct knote *kn, struct thread *td) {
  struct kqueue *kq = kn->kn_queue;
  mtx_lock(&kq->kq_mutex);
  if (kn->kn_ops->f_isfd)
    fdnotes::of(kq->kq_fdlists[kn->kn_id]).remove(kn);
  else
    fdnotes::of(kq->kq_hash[(kn->kn_id ^ (kn->kn_id >> 8)) & kq->kq_hashmask]).remove(kn);
  if (kn->kn_state & KNS_QUEUED) {
    pendq::of(kq->kq_pending).remove(kn);
    kn->kn_state &= ~KNS_QUEUED;
    kq->kq_npending--;
  }
  kq_flux_wakeup(kq);
  mtx_unlock(&kq->kq_mutex);
  if (kn->kn_ops->f_isfd) (void)fdrop(kn_fp(kn), td);
  kqueue_fo_release(kn->kn_filter);
  kn->kn_ops = nullptr;
  uma_zfree(knote_zone, kn);
}

extern "C" void knote_fdclose(struct thread *td, int fd) {
  struct filedesc *fdp = td->td_proc->p_fd;
  for (struct kqueue *kq : iterate(kqlist::of(fdp->fd_kqueues))) {
    mtx_lock(&kq->kq_mutex);
    bool dropped = false;
    while (kq->kq_fdslots > fd && !fdnotes::of(kq->kq_fdlists[fd]).empty()) {
      struct knote *kn = kq->kq_fdlists[fd].slh_first;
      if (kn->kn_state & KNS_INFLUX) {
        if (dropped) kq_flux_wakeup(kq);
        kq->kq_flags |= KQF_FLUXWAIT;
        msleep(kq, &kq->kq_mutex, kKqPri, "kqflxwt", 0);
        dropped = false;
        continue;
      }
      kn->kn_state |= KNS_INFLUX;
      mtx_unlock(&kq->kq_mutex);
      if (!(kn->kn_state & KNS_DETACHED) && kn->kn_ops->f_detach != nullptr) kn->kn_ops->f_detach(kn);
      knote_drop(kn, td);
      dropped = true;
      mtx_lock(&kq->kq_mutex);
    }
    kq_flux_wakeup(kq);
    mtx_unlock(&kq->kq_mutex);
  }
}
