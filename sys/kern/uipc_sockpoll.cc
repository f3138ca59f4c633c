// Readiness of a socket: what poll and select see, and the kqueue read,
// write and listen filters hung on the socket's buffers.

#include "netrtsock/rts_ifstate_ready.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/poll.h"
#include "sys/protosw.h"
#include "sys/selinfo.h"
#include "sys/socketvar.h"

namespace {

// Decides whether a socket can be read, written or accepted from, both for a single poll and for
// registered knotes. sopoll tests the predicates under both buffer locks and, when nothing is
// ready, records the thread on a buffer's selinfo before the locks drop. soo_kqfilter picks a
// filter table and hangs the knote on the matching buffer's list, and that table's event routine
// recomputes readiness later. SB_SEL and SB_KNOTE mark a buffer that has such waiters.
constexpr int kReadSide = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND | POLLINIGNEOF;

bool has_complete(const struct socket *so) { return so->so_comp.tqh_first != nullptr; }

// End of stream is left out so that sopoll can answer POLLINIGNEOF with this test alone; readable
// adds it. A pending error counts as ready because a read would return at once with it.
bool data_ready(const struct socket *so) {
  return so->so_rcv.sb_cc >= static_cast<u_int>(so->so_rcv.sb_lowat) || has_complete(so) || so->so_error != 0;
}

bool readable(const struct socket *so) { return data_ready(so) || (so->so_rcv.sb_state & SS_CANTRCVMORE); }

bool may_send(const struct socket *so) {
  return (so->so_state & SS_ISCONNECTED) != 0 || (so->so_proto->pr_flags & PR_CONNREQUIRED) == 0;
}

bool writable(const struct socket *so) {
  const long space = sbspace(&so->so_snd);
  // The separate test for space > 0 keeps a full buffer from passing when sb_lowat is zero. A
  // shut-down or failed socket counts as writable since a write would not block on it.
  return (space > 0 && space >= so->so_snd.sb_lowat && may_send(so)) || (so->so_snd.sb_state & SS_CANTSENDMORE) ||
         so->so_error != 0;
}

struct socket *socket_of(struct knote *kn) { return static_cast<struct socket *>(kn_fp(kn)->f_object); }

// ---- kqueue filters (the event routines run with the buffer's lock held) ---

void filt_detach_from(struct sockbuf *sb, struct knote *kn) {
  // The lock is taken here, so the 1 passed to knlist_remove says the list is already locked.
  // SB_KNOTE stays set until the last knote leaves.
  mtx_guard g(SOCKBUF_MTX(sb));
  knlist_remove(&sb->sb_sel.si_note, kn, 1);
  if (knlist_empty(&sb->sb_sel.si_note)) sb->sb_flags &= ~SB_KNOTE;
}

void filt_sordetach(struct knote *kn) { filt_detach_from(&socket_of(kn)->so_rcv, kn); }
void filt_sowdetach(struct knote *kn) { filt_detach_from(&socket_of(kn)->so_snd, kn); }

int filt_soread(struct knote *kn, long) {
  struct socket *so = socket_of(kn);
  // Control bytes are not reported as data: with sb_cc 120 and sb_ctl 20 the knote shows 100.
  kn->kn_data = static_cast<int32_t>(so->so_rcv.sb_cc - so->so_rcv.sb_ctl);
  if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
    kn->kn_flags |= EV_EOF;
    kn->kn_fflags = so->so_error;
    return 1;
  }
  if (so->so_error != 0) return 1;
  if ((so->so_options & SO_RTS_ASYNC) && rts_ifstate_ready(so)) return 1;
  if (kn->kn_savedflags & NOTE_LOWAT) return kn->kn_data >= kn->kn_saveddata;
  return so->so_rcv.sb_cc >= static_cast<u_int>(so->so_rcv.sb_lowat);
}

int filt_sowrite(struct knote *kn, long) {
  struct socket *so = socket_of(kn);
  kn->kn_data = static_cast<int32_t>(sbspace(&so->so_snd));
  if (so->so_snd.sb_state & SS_CANTSENDMORE) {
    kn->kn_flags |= EV_EOF;
    kn->kn_fflags = so->so_error;
    return 1;
  }
  if (so->so_error != 0) return 1;
  if (!may_send(so)) return 0;
  // No space means not ready, even if the mark compared below is zero.
  if (kn->kn_data == 0) return 0;
  if (kn->kn_savedflags & NOTE_LOWAT) return kn->kn_data >= kn->kn_saveddata;
  return kn->kn_data >= so->so_snd.sb_lowat;
}

int filt_solisten(struct knote *kn, long) {
  struct socket *so = socket_of(kn);
  kn->kn_data = so->so_qlen;
  return has_complete(so);
}

constexpr struct filterops solisten_filtops = {1, nullptr, filt_sordetach, filt_solisten};
constexpr struct filterops soread_filtops = {1, nullptr, filt_sordetach, filt_soread};
constexpr struct filterops sowrite_filtops = {1, nullptr, filt_sowdetach, filt_sowrite};

}  // namespace

extern "C" int sopoll(struct socket *so, int events, struct ucred *, struct thread *td) {
  // Both locks stay held from the tests through selrecord, so a change in either buffer cannot
  // slip in between and leave the thread asleep.
  mtx_guard gs(SOCKBUF_MTX(&so->so_snd));
  mtx_guard gr(SOCKBUF_MTX(&so->so_rcv));
  int revents = 0;
  if ((events & (POLLIN | POLLRDNORM)) && readable(so)) revents |= events & (POLLIN | POLLRDNORM);
  if ((events & POLLINIGNEOF) && data_ready(so)) revents |= POLLINIGNEOF;
  if ((events & (POLLOUT | POLLWRNORM)) && writable(so)) revents |= events & (POLLOUT | POLLWRNORM);
  if ((events & (POLLPRI | POLLRDBAND)) && (so->so_oobmark != 0 || (so->so_rcv.sb_state & SS_RCVATMARK)))
    revents |= events & (POLLPRI | POLLRDBAND);
  if (revents == 0) {
    if (events & kReadSide) {
      selrecord(td, &so->so_rcv.sb_sel);
      so->so_rcv.sb_flags |= SB_SEL;
    }
    if (events & POLLOUT) {
      selrecord(td, &so->so_snd.sb_sel);
      so->so_snd.sb_flags |= SB_SEL;
    }
  }
  return revents;
}

extern "C" int soo_kqfilter(struct file *fp, struct knote *kn) {
  auto *so = static_cast<struct socket *>(fp->f_object);
  struct sockbuf *sb;
  switch (kn->kn_filter) {
    case EVFILT_READ:
      kn->kn_ops = (so->so_options & SO_ACCEPTCONN) ? &solisten_filtops : &soread_filtops;
      sb = &so->so_rcv;
      break;
    case EVFILT_WRITE:
      kn->kn_ops = &sowrite_filtops;
      sb = &so->so_snd;
      break;
    default:
      return EINVAL;
  }
  mtx_guard g(SOCKBUF_MTX(sb));
  // The buffer locked here must be the one that the chosen table's detach routine uses, or the
  // knote would be removed from the wrong list.
  knlist_add(&sb->sb_sel.si_note, kn, 1);
  sb->sb_flags |= SB_KNOTE;
  return 0;
}
