// Control messages of the local domain: descriptors, credentials and time
// stamps converted between the sender's form and the form they wait in a
// receive buffer, where descriptors are references to open files; and the
// collector that finds open files nothing can reach any more because their
// only references travel in messages that sit, in a cycle, in the receive
// buffers of sockets that are themselves in flight.
//
// A file is in flight from internalization until externalization or
// disposal; f_inflight counts its references held so, and unp_rights all of
// them.


#include "kern/uipc_usrreq.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/time.h"

extern "C" {
int unp_rights;
int unp_defer;
int unp_taskcount;
int unp_recycled;
struct task unp_gc_task;
}

namespace {

// f_gcmarks
constexpr int16_t kMark = 0x1;   // reachable
constexpr int16_t kDefer = 0x2;  // reachable, its buffer not scanned yet

constexpr int kHeader = sizeof(struct cmsghdr);

// A control message at p of a buffer with `left` bytes, or null when the
// rest cannot hold one.
const struct cmsghdr *message_at(const uint8_t *p, int left) {
  if (left < kHeader) return nullptr;
  const auto *cm = reinterpret_cast<const struct cmsghdr *>(p);
  if (cm->cmsg_len < static_cast<uint32_t>(kHeader) || cm->cmsg_len > static_cast<uint32_t>(left)) return nullptr;
  return cm;
}

// Bytes from one message to the next; the rest when the padding runs past
// the end.
int advance(const struct cmsghdr *cm, int left) {
  int step = static_cast<int>(CMSG_ALIGN(cm->cmsg_len));
  return step < left ? step : left;
}

// File references of a kernel-form rights message: host pointers, read
// and written bytewise because they start 4 bytes into the data.
int rights_count(const struct cmsghdr *cm) {
  return static_cast<int>((cm->cmsg_len - kHeader) / sizeof(struct file *));
}
struct file *right_at(const struct cmsghdr *cm, int i) {
  struct file *fp;
  memcpy(&fp, reinterpret_cast<const uint8_t *>(cm) + kHeader + i * sizeof fp, sizeof fp);
  return fp;
}
void set_right(struct cmsghdr *cm, int i, struct file *fp) {
  memcpy(reinterpret_cast<uint8_t *>(cm) + kHeader + i * sizeof fp, &fp, sizeof fp);
}

struct filedesc *fdp_of(struct thread *td) { return td->td_proc->p_fd; }

// The rights message of user descriptor numbers at `fds`, as references.
int internalize_rights(struct thread *td, const uint8_t *fds, int count, struct mbuf **out) {
  struct filedesc *fdp = fdp_of(td);
  fdtable_lock(fdp);
  for (int i = 0; i < count; i++) {
    int32_t fd;
    memcpy(&fd, fds + 4 * i, 4);
    struct file *fp = static_cast<uint32_t>(fd) < static_cast<uint32_t>(fdp->fd_tablesize) ? fdp->fd_ofiles[fd]
                                                                                          : nullptr;
    if (fp == nullptr || fp->f_fops == &badfileops) {
      fdtable_unlock(fdp);
      return EBADF;
    }
    if ((fp->f_fops->fo_flags & FOF_PASSABLE) == 0) {
      fdtable_unlock(fdp);
      return EOPNOTSUPP;
    }
  }
  struct mbuf *m = sbcreatecontrol(nullptr, count * static_cast<int>(sizeof(struct file *)), SCM_RIGHTS, SOL_SOCKET);
  if (m == nullptr) {
    fdtable_unlock(fdp);
    return E2BIG;
  }
  auto *cm = mtod(m, struct cmsghdr *);
  for (int i = 0; i < count; i++) {
    int32_t fd;
    memcpy(&fd, fds + 4 * i, 4);
    struct file *fp = fdp->fd_ofiles[fd];
    set_right(cm, i, fp);
    mtx_lock(fp->f_mutexp);
    fp->f_refs++;
    fp->f_inflight++;
    mtx_unlock(fp->f_mutexp);
    unp_rights++;
  }
  fdtable_unlock(fdp);
  *out = m;
  return 0;
}

int internalize_creds(struct thread *td, struct mbuf **out) {
  struct mbuf *m = sbcreatecontrol(nullptr, sizeof(struct cmsgcred), SCM_CREDS, SOL_SOCKET);
  if (m == nullptr) return ENOBUFS;
  struct ucred *cr = td->td_ucred;
  struct cmsgcred cc = {};
  cc.cmcred_pid = td->td_proc->p_pid;
  cc.cmcred_uid = cr->cr_ruid;
  cc.cmcred_euid = cr->cr_uid;
  cc.cmcred_gid = cr->cr_rgid;
  cc.cmcred_ngroups = static_cast<int16_t>(cr->cr_ngroups < CMGROUP_MAX ? cr->cr_ngroups : CMGROUP_MAX);
  for (int i = 0; i < cc.cmcred_ngroups; i++) cc.cmcred_groups[i] = cr->cr_groups[i];
  memcpy(CMSG_DATA(mtod(m, struct cmsghdr *)), &cc, sizeof cc);
  *out = m;
  return 0;
}

int internalize_timestamp(struct mbuf **out) {
  struct timeval tv;
  microtime(&tv);
  struct unp_timestamp ts = {static_cast<int32_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
  struct mbuf *m = sbcreatecontrol(&ts, sizeof ts, SCM_TIMESTAMP, SOL_SOCKET);
  if (m == nullptr) return ENOBUFS;
  *out = m;
  return 0;
}

}  // namespace

extern "C" int unp_internalize(struct mbuf **controlp, struct thread *td) {
  struct mbuf *control = *controlp;
  *controlp = nullptr;
  struct mbuf **out = controlp;
  // One message may span mbufs (an old-form header before its rights), so
  // the chain is read as one run of bytes.
  const int total = static_cast<int>(m_length(control, nullptr));
  uint8_t *flat = nullptr;
  const uint8_t *p;
  if (control->m_next == nullptr) {
    p = mtod(control, const uint8_t *);
  } else {
    flat = static_cast<uint8_t *>(malloc(static_cast<size_t>(total) + 1, M_TEMP, M_WAITOK));
    m_copydata(control, 0, total, flat);
    p = flat;
  }
  int error = 0;
  for (int left = total; left > 0 && error == 0;) {
    const struct cmsghdr *cm = message_at(p, left);
    if (cm == nullptr || cm->cmsg_level != SOL_SOCKET) {
      error = EINVAL;
      break;
    }
    const int datalen = static_cast<int>(cm->cmsg_len) - kHeader;
    switch (cm->cmsg_type) {
      case SCM_CREDS: error = internalize_creds(td, out); break;
      case SCM_RIGHTS: error = internalize_rights(td, p + kHeader, datalen / 4, out); break;
      case SCM_TIMESTAMP: error = internalize_timestamp(out); break;
      default: error = EINVAL; break;
    }
    if (error != 0) break;
    out = &(*out)->m_next;
    int step = advance(cm, left);
    p += step;
    left -= step;
  }
  if (flat != nullptr) free(flat, M_TEMP);
  m_freem(control);
  return error;
}

namespace {

// Installs the files of a kernel-form rights message in the receiving
// thread's table; their numbers go to `out`, or the files are discarded.
int externalize_rights(struct thread *td, const struct cmsghdr *cm, struct mbuf **out) {
  const int n = rights_count(cm);
  struct filedesc *fdp = fdp_of(td);
  fdtable_lock(fdp);
  int error = 0;
  struct mbuf *m = nullptr;
  if (!fdavail(td, n)) {
    error = EMSGSIZE;
  } else if ((m = sbcreatecontrol(nullptr, n * 4, SCM_RIGHTS, SOL_SOCKET)) == nullptr) {
    error = E2BIG;
  }
  if (error != 0) {
    fdtable_unlock(fdp);
    for (int i = 0; i < n; i++) unp_discard(right_at(cm, i));
    return error;
  }
  uint8_t *fds = CMSG_DATA(mtod(m, struct cmsghdr *));
  for (int i = 0; i < n; i++) {
    struct file *fp = right_at(cm, i);
    int fd;
    if (fdalloc(td, 0, &fd) != 0) panic("unp_externalize fdalloc failed");
    fdp->fd_ofiles[fd] = fp;
    mtx_lock(fp->f_mutexp);
    fp->f_inflight--;
    mtx_unlock(fp->f_mutexp);
    unp_rights--;
    int32_t v = fd;
    memcpy(fds + 4 * i, &v, 4);
  }
  fdtable_unlock(fdp);
  *out = m;
  return 0;
}

}  // namespace

extern "C" int unp_externalize(struct mbuf *control, struct mbuf **controlp) {
  struct thread *td = curthread;
  struct mbuf **out = controlp;
  int error = 0;
  for (struct mbuf *m = control; m != nullptr; m = m->m_next) {
    const uint8_t *p = mtod(m, const uint8_t *);
    for (int left = m->m_len; left > 0;) {
      const struct cmsghdr *cm = message_at(p, left);
      if (cm == nullptr) {
        if (error == 0) error = EINVAL;
        break;
      }
      const bool deliver = error == 0 && out != nullptr;
      struct mbuf *result = nullptr;
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        if (!deliver) {
          const int n = rights_count(cm);
          for (int i = 0; i < n; i++) unp_discard(right_at(cm, i));
        } else {
          error = externalize_rights(td, cm, &result);
        }
      } else if (deliver) {
        const int datalen = static_cast<int>(cm->cmsg_len) - kHeader;
        result = sbcreatecontrol(CMSG_DATA(const_cast<struct cmsghdr *>(cm)), datalen, cm->cmsg_type, cm->cmsg_level);
        if (result == nullptr) error = ENOBUFS;
      }
      if (result != nullptr) {
        *out = result;
        out = &result->m_next;
      }
      int step = advance(cm, left);
      p += step;
      left -= step;
    }
  }
  m_freem(control);
  return error;
}

extern "C" struct mbuf *unp_addsockcred(struct thread *td, struct mbuf *control) {
  struct ucred *cr = td->td_ucred;
  const int ngroups = cr->cr_ngroups < CMGROUP_MAX ? cr->cr_ngroups : CMGROUP_MAX;
  struct mbuf *m = sbcreatecontrol(nullptr, static_cast<int>(SOCKCREDSIZE(ngroups)), SCM_CREDS, SOL_SOCKET);
  if (m == nullptr) return control;
  uint8_t *d = CMSG_DATA(mtod(m, struct cmsghdr *));
  uint32_t head[5] = {cr->cr_ruid, cr->cr_uid, cr->cr_rgid, cr->cr_groups[0], static_cast<uint32_t>(ngroups)};
  memcpy(d, head, sizeof head);
  for (int i = 0; i < ngroups; i++) {
    uint32_t g = cr->cr_groups[i];
    memcpy(d + sizeof head + 4 * i, &g, 4);
  }
  if (control == nullptr) return m;
  struct mbuf *last = control;
  while (last->m_next != nullptr) last = last->m_next;
  last->m_next = m;
  return control;
}

extern "C" void unp_scan(struct mbuf *m0, void (*op)(struct file *)) {
  for (; m0 != nullptr; m0 = m0->m_nextpkt) {
    for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
      if (m->m_type != MT_CONTROL) continue;
      const uint8_t *p = mtod(m, const uint8_t *);
      for (int left = m->m_len; left > 0;) {
        const struct cmsghdr *cm = message_at(p, left);
        if (cm == nullptr) break;
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
          const int n = rights_count(cm);
          for (int i = 0; i < n; i++) op(right_at(cm, i));
        }
        int step = advance(cm, left);
        p += step;
        left -= step;
      }
    }
  }
}

extern "C" void unp_dispose(struct mbuf *m) {
  if (m != nullptr) unp_scan(m, unp_discard);
}

extern "C" void unp_discard(struct file *fp) {
  mtx_lock(&unp_mtx);
  mtx_lock(fp->f_mutexp);
  fp->f_inflight--;
  mtx_unlock(fp->f_mutexp);
  unp_rights--;
  mtx_unlock(&unp_mtx);
  (void)closef(fp, nullptr);
}

extern "C" void unp_freerights(struct file **rp, int count) {
  for (int i = 0; i < count; i++) {
    struct file *fp = rp[i];
    rp[i] = nullptr;
    unp_discard(fp);
  }
}

extern "C" void unp_mark(struct file *fp) {
  mtx_guard g(fp->f_mutexp);
  if (fp->f_gcmarks & kMark) return;
  unp_defer++;
  fp->f_gcmarks |= kMark | kDefer;
}

namespace {

// The local socket behind a file whose protocol carries rights, or null.
struct socket *rights_socket(struct file *fp) {
  if (fp->f_kind != FTYPE_SOCKET || fp->f_object == nullptr) return nullptr;
  auto *so = static_cast<struct socket *>(fp->f_object);
  const struct protosw *pr = so->so_proto;
  if (pr->pr_domain != &localdomain || (pr->pr_flags & PR_RIGHTS) == 0) return nullptr;
  return so;
}

// One pass over every file: what is reachable gets marked and its buffer
// scanned, marking what that holds for the next pass.
void mark_pass() {
  for (struct file *fp : iterate(filehead)) {
    mtx_lock(fp->f_mutexp);
    if (fp->f_refs == 0) {
      if (fp->f_gcmarks & kDefer) unp_defer--;
      fp->f_gcmarks &= ~(kMark | kDefer);
      mtx_unlock(fp->f_mutexp);
      continue;
    }
    if (fp->f_gcmarks & kDefer) {
      fp->f_gcmarks &= ~kDefer;
      unp_defer--;
    } else if ((fp->f_gcmarks & kMark) || fp->f_refs == fp->f_inflight) {
      // Already done, or only messages hold it: reachable only if a
      // reachable buffer holds one of them.
      mtx_unlock(fp->f_mutexp);
      continue;
    } else {
      fp->f_gcmarks |= kMark;
    }
    mtx_unlock(fp->f_mutexp);
    struct socket *so = rights_socket(fp);
    if (so == nullptr) continue;
    SOCKBUF_LOCK(&so->so_rcv);
    unp_scan(so->so_rcv.sb_mb, unp_mark);
    SOCKBUF_UNLOCK(&so->so_rcv);
  }
}

}  // namespace

extern "C" void unp_gc(void *, int) {
  unp_taskcount++;
  unp_defer = 0;
  sx_slock(&filelist_lock);
  for (struct file *fp : iterate(filehead)) {
    mtx_guard g(fp->f_mutexp);
    fp->f_gcmarks &= ~(kMark | kDefer);
  }
  do {
    mark_pass();
  } while (unp_defer != 0);
  sx_sunlock(&filelist_lock);

  // The unreachable files, each held once more so that none goes while
  // the buffers that hold them are flushed.
  struct file **found = nullptr;
  int nfound = 0;
  for (int slack = 20;; slack += 20) {
    int room = openfiles + slack;
    found = static_cast<struct file **>(malloc(static_cast<size_t>(room) * sizeof(struct file *), M_TEMP, M_WAITOK));
    sx_slock(&filelist_lock);
    if (openfiles > room) {
      sx_sunlock(&filelist_lock);
      free(found, M_TEMP);
      continue;
    }
    for (struct file *fp : iterate(filehead)) {
      mtx_guard g(fp->f_mutexp);
      if (fp->f_refs == 0 || fp->f_refs != fp->f_inflight || (fp->f_gcmarks & kMark)) continue;
      fp->f_refs++;
      found[nfound++] = fp;
    }
    sx_sunlock(&filelist_lock);
    break;
  }
  // Flushing a buffer disposes of the rights it held, which breaks the
  // cycles; the extra references then close the files.
  for (int i = 0; i < nfound; i++)
    if (found[i]->f_kind == FTYPE_SOCKET && found[i]->f_object != nullptr)
      sorflush(static_cast<struct socket *>(found[i]->f_object));
  for (int i = 0; i < nfound; i++) {
    (void)closef(found[i], nullptr);
    unp_recycled++;
  }
  free(found, M_TEMP);
}
