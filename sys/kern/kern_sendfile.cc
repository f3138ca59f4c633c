// sendfile: a file's pages go from the page cache to a connected stream
// socket without a copy. Each page is wired, mapped into a sendfile buffer
// and hung on an mbuf as read-only external storage; the mapping and the
// wiring go when the last mbuf reference to the page does.

#include "kern/sys_socket.h"
#include "machine/sf_buf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socket_user.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"

// Sends a stretch of a regular file page by page: each turn works out how many bytes of the
// current page to send, gets the page wired and filled, wraps it in an mbuf and hands it to the
// socket's protocol. Headers go in front of the first page's mbuf, and trailers follow through
// kern_writev. Giant is taken first and dropped last, and the send buffer's lock is held across
// the page loop to keep other senders out. Success and failure meet at one exit that adds up the
// byte count and drops the references.
extern "C" int kern_writev(struct thread *td, int fd, struct uio *uio);

namespace {

void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

constexpr int kReadAhead = 65536;  // bytes read around a missing page

// Gives up a page the loop wired; frees it when nothing else has a use for it.
void release_page(vm_page_t pg) {
  mtx_lock(&vm_page_queue_mtx);
  vm_page_unwire(pg, 0);
  // A page with valid contents stays in the cache; one whose read failed is freed unless someone
  // else wires, busies or holds it.
  if (pg->wire_count == 0 && pg->valid == 0 && pg->busy == 0 && (pg->flags & PG_BUSY) == 0 && pg->hold == 0)
    vm_page_free(pg);
  mtx_unlock(&vm_page_queue_mtx);
}

// The page at pindex, resident and wired (allocated when absent).
vm_page_t grab_wired(vm_object_t obj, vm_pindex_t pindex) {
  VM_OBJECT_LOCK(obj);
  for (;;) {
    vm_page_t pg = vm_page_lookup(obj, pindex);
    if (pg == nullptr) {
      pg = vm_page_alloc(obj, pindex, ALLOC_CLASS_NORMAL | ALLOC_WIRED | ALLOC_NO_BUSY);
      if (pg == nullptr) {
        VM_OBJECT_UNLOCK(obj);
        // The object lock cannot be kept while waiting for memory, so the lookup is done again:
        // another thread may have put the page in meanwhile.
        vm_wait();
        VM_OBJECT_LOCK(obj);
        continue;
      }
      VM_OBJECT_UNLOCK(obj);
      return pg;
    }
    mtx_lock(&vm_page_queue_mtx);
    // A true result must leave the object locked and the queue mutex dropped, since the loop goes
    // back to the lookup and takes the mutex again.
    if (vm_page_sleep_if_busy(pg, 1, "sfpbsy")) continue;  // look it up again
    vm_page_wire(pg);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(obj);
    return pg;
  }
}

// Reads the file around off into its pages, through the page cache.
int read_page(struct vnode *vp, vm_object_t obj, vm_page_t pg, int64_t off, struct thread *td) {
  VM_OBJECT_LOCK(obj);
  vm_page_io_start(pg);
  VM_OBJECT_UNLOCK(obj);
  (void)vn_lock(vp, LK_SHARED | LK_RETRY, td);
  uint64_t iosize = vp->v_mount != nullptr ? vp->v_mount->mnt_stat.f_iosize : 0;
  if (iosize == 0) iosize = PAGE_SIZE;
  // The read-ahead hint counts file system blocks: 65536 / 16384 gives 4.
  const int seq = static_cast<int>(kReadAhead / iosize) << IOF_SEQSHIFT;
  int resid;
  // SEG_NOCOPY fills the cache pages without copying out. Asking for resid lets a read cut short
  // by the end of the file succeed.
  int error = vn_rdwr(DIR_READ, vp, nullptr, kReadAhead, static_cast<int64_t>(trunc_page(off)), SEG_NOCOPY,
                      IOF_NODELOCKED | IOF_VMIO | seq, td->td_ucred, nullptr, &resid, td);
  (void)VOP_UNLOCK(vp, 0, td);
  VM_OBJECT_LOCK(obj);
  vm_page_io_finish(pg);
  VM_OBJECT_UNLOCK(obj);
  mbstat.ms_sfiocnt++;
  return error;
}

// Waits for room in the send buffer, or says why sending must stop.
int wait_for_space(struct socket *so) {
  SOCKBUF_LOCK(&so->so_snd);
  for (;;) {
    if (so->so_snd.sb_state & SS_CANTSENDMORE) {
      SOCKBUF_UNLOCK(&so->so_snd);
      return EPIPE;
    }
    if (so->so_error != 0) {
      int error = so->so_error;
      so->so_error = 0;
      SOCKBUF_UNLOCK(&so->so_snd);
      return error;
    }
    if (sbspace(&so->so_snd) >= so->so_snd.sb_lowat) break;
    if (so->so_state & SS_NBIO) {
      SOCKBUF_UNLOCK(&so->so_snd);
      return EAGAIN;
    }
    if (int error = sbwait(&so->so_snd); error != 0) {
      SOCKBUF_UNLOCK(&so->so_snd);
      return error;
    }
  }
  SOCKBUF_UNLOCK(&so->so_snd);
  return 0;
}

// hdtr and sbytes are 32-bit user addresses, 0 when absent; nbytes of 0 means up to the end of the
// file.
struct sendfile_args {
  int fd, s;
  int64_t offset;
  uint32_t nbytes;
  uint32_t hdtr;
  uint32_t sbytes;
  int flags;
};

}  // namespace

// Runs when the last mbuf reference goes, and by hand when no mbuf could be had. The page must be
// fetched before sf_buf_free gives up the buffer. A page that still has an object stays cached;
// one that lost it during the send is freed here with its last wiring.
extern "C" void sf_buf_mext(void *, void *arg) {
  auto *sf = static_cast<struct sf_buf *>(arg);
  vm_page_t pg = sf_buf_page(sf);
  sf_buf_free(sf);
  mtx_lock(&vm_page_queue_mtx);
  vm_page_unwire(pg, 0);
  if (pg->wire_count == 0 && pg->object == nullptr) vm_page_free(pg);
  mtx_unlock(&vm_page_queue_mtx);
}

namespace {

int do_sendfile(struct thread *td, const struct sendfile_args &uap, bool compat) {
  struct vnode *vp = nullptr;
  struct socket *so = nullptr;
  struct uio *hdr_uio = nullptr, *trl_uio = nullptr;
  struct mbuf *m_header = nullptr;
  vm_object_t obj = nullptr;
  struct sf_hdtr hdtr = {};
  int64_t sbytes = 0, hdtr_size = 0, hdrlen = 0;
  bool headers_sent = false, locked = false;
  int error;

  mtx_lock(&Giant);
  if ((error = fgetvp_read(td, uap.fd, &vp)) != 0) goto done;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  if (vp->v_type == VREG) obj = vp->v_object;
  (void)VOP_UNLOCK(vp, 0, td);
  if (obj == nullptr) {
    error = EINVAL;
    goto done;
  }
  if ((error = fgetsock(td, uap.s, &so, nullptr)) != 0) goto done;
  if (so->so_type != SOCK_STREAM) {
    error = EINVAL;
    goto done;
  }
  if ((so->so_state & SS_ISCONNECTED) == 0) {
    error = ENOTCONN;
    goto done;
  }
  if (uap.offset < 0) {
    error = EINVAL;
    goto done;
  }

  if (uap.hdtr != 0) {
    if ((error = copyin(uptr(uap.hdtr), &hdtr, sizeof(hdtr))) != 0) goto done;
    if (hdtr.headers != 0) {
      if ((error = copyinuio(uptr(hdtr.headers), static_cast<u_int>(hdtr.hdr_cnt), &hdr_uio)) != 0) goto done;
      hdr_uio->td = td;
      hdr_uio->rw = DIR_WRITE;
      if (hdr_uio->remaining > 0) {
        m_header = m_uiotombuf(hdr_uio, M_NOWAIT, 0, 0);
        if (m_header == nullptr) {
          error = ENOBUFS;
          goto done;
        }
        hdrlen = m_length(m_header, nullptr);
        if (compat) sbytes += hdrlen;
      }
    }
  }

  SOCKBUF_LOCK(&so->so_snd);
  error = sblock(&so->so_snd, M_WAITOK);
  SOCKBUF_UNLOCK(&so->so_snd);
  if (error != 0) goto done;
  locked = true;

  for (int64_t off = uap.offset, sent = 0;;) {
    // Read again on each turn, so a change in size takes effect at the next page. With 4096-byte
    // pages, size 10000, offset 5000 and nbytes 0, xfsize is cut from 5000 to 4096 and then to
    // 3192, the rest of the page; the next turn sends 1808 and the one after finds 0.
    const int64_t objsize = static_cast<int64_t>(obj->pager_private);
    const int pgoff = static_cast<int>(off & PAGE_MASK);
    int64_t xfsize = objsize - off;
    if (xfsize > PAGE_SIZE) xfsize = PAGE_SIZE;
    if (xfsize > PAGE_SIZE - pgoff) xfsize = PAGE_SIZE - pgoff;
    if (uap.nbytes != 0 && static_cast<int64_t>(uap.nbytes) - sent < xfsize)
      xfsize = static_cast<int64_t>(uap.nbytes) - sent;
    struct mbuf *m = nullptr;
    if (xfsize <= 0) {
      // Past the end: what is left to send is the headers alone.
      if (m_header == nullptr) break;
      m = m_header;
      m_header = nullptr;
    } else {
      // Turns away a full non-blocking socket before the page is wired and perhaps read from disk.
      if ((so->so_state & SS_NBIO) && sbspace(&so->so_snd) <= 0) {
        error = (so->so_snd.sb_state & SS_CANTSENDMORE) ? EPIPE : EAGAIN;
        break;
      }
      vm_page_t pg = grab_wired(obj, static_cast<vm_pindex_t>(off >> PAGE_SHIFT));
      if (!vm_page_is_valid(pg, pgoff, static_cast<int>(xfsize))) {
        error = (uap.flags & SF_NODISKIO) ? EBUSY : read_page(vp, obj, pg, off, td);
        if (error != 0) {
          release_page(pg);
          break;
        }
      }
      struct sf_buf *sf = sf_buf_alloc(pg, SFB_CATCH);
      if (sf == nullptr) {
        mbstat.ms_sfallocfail++;
        release_page(pg);
        error = EINTR;
        break;
      }
      m = m_header != nullptr ? m_getone(M_WAITOK, MT_DATA) : m_gethead(M_WAITOK, MT_DATA);
      if (m == nullptr) {
        sf_buf_mext(nullptr, sf);
        error = ENOBUFS;
        break;
      }
      // From here the mbuf owns the buffer and the wiring, so freeing the mbuf is enough on later
      // errors.
      m_extadd(m, reinterpret_cast<uint8_t *>(sf_buf_kva(sf)), PAGE_SIZE, sf_buf_mext, sf, M_RDONLY, EXT_SENDFILE);
      m->m_data = reinterpret_cast<uint8_t *>(sf_buf_kva(sf)) + pgoff;
      m->m_len = static_cast<int32_t>(xfsize);
      if (m_header != nullptr) {
        m_cat(m_header, m);
        m = m_header;
        m_header = nullptr;
        (void)m_fixhdr(m);
      } else {
        m->m_pkthdr.len = static_cast<int32_t>(xfsize);
      }
    }
    if ((error = wait_for_space(so)) != 0) {
      m_freem(m);
      break;
    }
    // The protocol owns m from this call on, so a failure does not free it here.
    if ((error = so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, td)) != 0) break;
    headers_sent = true;
    if (xfsize <= 0) break;
    off += xfsize;
    sent += xfsize;
    sbytes += xfsize;
  }
  // kern_writev sends on the same socket and needs this lock, so it is given up before the
  // trailers.
  SOCKBUF_LOCK(&so->so_snd);
  sbunlock(&so->so_snd);
  SOCKBUF_UNLOCK(&so->so_snd);
  locked = false;

  if (error == 0 && hdtr.trailers != 0) {
    if ((error = copyinuio(uptr(hdtr.trailers), static_cast<u_int>(hdtr.trl_cnt), &trl_uio)) != 0) goto done;
    trl_uio->td = td;
    if ((error = kern_writev(td, uap.s, trl_uio)) != 0) goto done;
    if (compat)
      sbytes += td->td_retval[0];
    else
      hdtr_size += td->td_retval[0];
  }

done:
  if (locked) {
    SOCKBUF_LOCK(&so->so_snd);
    sbunlock(&so->so_snd);
    SOCKBUF_UNLOCK(&so->so_snd);
  }
  if (headers_sent) {
    // With 100 header bytes and 3000 from the file, this brings the total to 3100; compat counted
    // the 100 early and takes them back below when nothing was sent.
    if (!compat) hdtr_size += hdrlen;
  } else if (compat) {
    sbytes -= hdrlen;
  }
  if (error == 0) td->td_retval[0] = 0;
  // Written on errors too, so that the caller can tell how far a partial send got.
  if (uap.sbytes != 0) {
    int64_t total = compat ? sbytes : sbytes + hdtr_size;
    (void)copyout(&total, uptr(uap.sbytes), sizeof(total));
  }
  if (vp != nullptr) vrele(vp);
  if (so != nullptr) fputsock(so);
  if (hdr_uio != nullptr) free(hdr_uio, M_IOV);
  if (trl_uio != nullptr) free(trl_uio, M_IOV);
  m_freem(m_header);
  mtx_unlock(&Giant);
  // A restarted call would begin at the original offset and send the same bytes again.
  return error == ERESTART ? EINTR : error;
}

// The 64-bit offset fills two words, low half first: a[2] = 0 and a[3] = 1 give 4294967296.
sendfile_args decode(const uint32_t *a) {
  return {static_cast<int>(a[0]), static_cast<int>(a[1]),
          static_cast<int64_t>(uint64_t{a[2]} | uint64_t{a[3]} << 32), a[4], a[5], a[6], static_cast<int>(a[7])};
}

}  // namespace

extern "C" int sys_sendfile(struct thread *td, const uint32_t *a) { return do_sendfile(td, decode(a), false); }
extern "C" int sys_halvern4_sendfile(struct thread *td, const uint32_t *a) {
  return do_sendfile(td, decode(a), true);
}
