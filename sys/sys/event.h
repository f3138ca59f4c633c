#pragma once
// Event notes: the user's kevent record, the notes the kernel keeps per
// (queue, identifier, filter), the note lists of event sources and the
// filter operations.

#include "sys/cdefs.h"
#include "sys/queue.h"
#include "sys/types.h"

struct file;
struct knote;
struct kqueue;
struct taskqueue;
struct thread;
struct timespec;

// System filters: -(slot + 1) of the system filter table.
#define EVFILT_READ (-1)
#define EVFILT_WRITE (-2)
#define EVFILT_AIO (-3)
#define EVFILT_VNODE (-4)
#define EVFILT_PROC (-5)
#define EVFILT_SIGNAL (-6)
#define EVFILT_TIMER (-7)
#define EVFILT_NETDEV (-8)
#define EVFILT_FS (-9)
#define EVFILT_ACK (-10)
#define EVFILT_SYSCOUNT 13

// The user's change and event record: 20 bytes, i386 layout.
struct kevent {
  uint32_t ident;   // descriptor, pid, signal or timer number
  int16_t filter;
  uint16_t flags;   // EV_*
  uint32_t fflags;  // filter-specific flags
  int32_t data;     // filter-specific data
  uint32_t udata;   // returned unchanged
};
static_assert(sizeof(struct kevent) == 20);

#define EV_ADD 0x0001
#define EV_DELETE 0x0002
#define EV_ENABLE 0x0004
#define EV_DISABLE 0x0008
#define EV_ONESHOT 0x0010
#define EV_CLEAR 0x0020
#define EV_SYSFLAGS 0xf000  // cleared in every change
#define EV_FLAG1 0x2000     // registered by the kernel for a forked child
#define EV_ERROR 0x4000
#define EV_EOF 0x8000

// Vnode filter.
#define NOTE_DELETE 0x0001  // the vnode was removed
#define NOTE_WRITE 0x0002   // data changed
#define NOTE_EXTEND 0x0004  // the size grew
#define NOTE_ATTRIB 0x0008  // attributes changed
#define NOTE_LINK 0x0010    // the link count changed
#define NOTE_RENAME 0x0020  // the vnode was renamed
#define NOTE_REVOKE 0x0040  // access was revoked

// Read and write filters.
#define NOTE_LOWAT 0x0001  // data holds the low-water mark

// Process filter.
#define NOTE_EXIT 0x80000000u
#define NOTE_FORK 0x40000000u
#define NOTE_EXEC 0x20000000u
#define NOTE_SIGNAL 0x08000000u  // a signal note: the rest is the signal number
#define NOTE_PCTRLMASK 0xf0000000u
#define NOTE_PDATAMASK 0x000fffffu  // the child's pid in a fork hint
#define NOTE_TRACK 0x00000001u
#define NOTE_TRACKERR 0x00000002u
#define NOTE_CHILD 0x00000004u

// The note list of an event source, locked by the source's own lock.
struct knlist {
  slist_head<struct knote> kl_head;
  void (*kl_lockfn)(void *);
  void (*kl_unlockfn)(void *);
  int (*kl_ownedfn)(void *);
  void *kl_lockobj;
};

struct filterops {
  int32_t f_isfd;                          // identifier is a descriptor
  int (*f_attach)(struct knote *kn);
  void (*f_detach)(struct knote *kn);
  int (*f_event)(struct knote *kn, long hint);
};

struct knote {
  slist_entry<struct knote> kn_qlink;     // kq_fdlists slot or kq_hash bucket
  slist_entry<struct knote> kn_listlink;  // the source's knlist
  struct knlist *kn_list;                 // null when detached
  tailq_entry<struct knote> kn_pendlink;  // kq_pending
  struct kqueue *kn_queue;
  struct kevent kn_event;                 // as it will be returned
  int32_t kn_state;                       // KNS_*, under kq_mutex
  uint32_t kn_savedflags;                 // fflags given at registration
  int32_t kn_saveddata;                   // data given at registration
  void *kn_target;                        // the file (referenced) or the process
  const struct filterops *kn_ops;
  void *kn_extra;                         // filter-private (the timer's callout)
};
#define kn_id kn_event.ident
#define kn_filter kn_event.filter
#define kn_flags kn_event.flags
#define kn_fflags kn_event.fflags
#define kn_data kn_event.data
#define kn_fp(kn) (static_cast<struct file *>((kn)->kn_target))

#define KNS_ACTIVE 0x01
#define KNS_QUEUED 0x02
#define KNS_DISABLED 0x04
#define KNS_DETACHED 0x08
#define KNS_INFLUX 0x10
#define KNS_MARKER 0x20
#define KNS_KQUEUE 0x40
#define KNS_HASKQLOCK 0x80

// Copy operations of kern_kevent: move count records between the caller's
// lists and a kernel buffer, advancing the caller's list.
struct kevent_copyops {
  void *arg;
  int (*k_copyout)(void *arg, struct kevent *kevp, int count);
  int (*k_copyin)(void *arg, struct kevent *kevp, int count);
};

__BEGIN_DECLS
void knote(struct knlist *list, long hint, int islocked);
#define KNOTE_LOCKED(list, hint) knote(list, hint, 1)
#define KNOTE_UNLOCKED(list, hint) knote(list, hint, 0)
void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
                 int (*kl_owned)(void *));
void knlist_add(struct knlist *knl, struct knote *kn, int islocked);
void knlist_remove(struct knlist *knl, struct knote *kn, int islocked);
void knlist_remove_inevent(struct knlist *knl, struct knote *kn);
int knlist_empty(struct knlist *knl);
void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked, int killkn);
#define knlist_clear(knl, islocked) knlist_cleardel((knl), nullptr, (islocked), 0)
#define knlist_delete(knl, td, islocked) knlist_cleardel((knl), (td), (islocked), 1)
void knlist_destroy(struct knlist *knl);
void knote_fdclose(struct thread *td, int fd);
void knote_fork(struct knlist *list, int pid);
[[nodiscard]] int kqueue_add_filteropts(int filt, const struct filterops *filtops);
[[nodiscard]] int kqueue_del_filteropts(int filt);
[[nodiscard]] int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td, int waitok);
[[nodiscard]] int kqueue_aquire(struct file *fp, struct kqueue **kqp);
void kqueue_release(struct kqueue *kq, int locked);
[[nodiscard]] int kern_kevent(struct thread *td, int fd, int nchanges, int nevents, struct kevent_copyops *k_ops,
                              const struct timespec *timeout);
int timertoticks(int ms);
void knote_init(void *);
void kqueue_locks_init(void *);
// The queue of "kqueue taskq": it tells the queues that watch a queue that
// the watched one has events.
extern struct taskqueue *taskqueue_kqueue;
__END_DECLS
