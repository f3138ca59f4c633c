// Memory disks: units of the "MD" class whose sectors live in kernel
// memory, in an image the boot loader placed in memory, in a file (plain or
// a compressed image) or in a swap-backed memory object. Each unit has its
// own thread that serves its queue; "mdctl" attaches, detaches, queries and
// lists units, and every preloaded image becomes a unit at start-up.

#include "dev/md/md.h"

#include "dev/md/md_compressed.h"
#include "dev/md/md_sectors.h"

#include "geom/geom.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/swap_pager.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/uma.h"

#include "machine/sf_buf.h"

MALLOC_DEFINE(M_MD, "MD disk", "Memory Disk");

struct cdev *status_dev;

// The root-mount candidates are the VFS's; a preloaded md0 names itself first.
extern "C" const char *rootdevnames[2];

int md_debug;
SYSCTL_INT(_debug, OID_AUTO, mddebug, CTLFLAG_RW, &md_debug, 0, "");

namespace {


constexpr int kMdPriority = PRIBIO;
constexpr u_int kDefaultSectorSize = 512;
constexpr int kSectorAlign = 511;  // sector buffers start on 512-byte boundaries


struct md_softc {
  int unit;
  list_entry<md_softc> list;
  struct bio_queue_head bio_queue;  // under queue_mtx
  struct mtx queue_mtx;
  int type;
  off_t mediasize;
  u_int sectorsize;
  int opencount;
  int fwheads;
  int fwsectors;
  u_int flags;
  char name[20];
  struct proc *procp;
  struct g_geom *gp;
  struct g_provider *pp;
  int (*start)(struct md_softc *sc, struct bio *bp);
  // MD_MALLOC
  struct indir *indir;
  uma_zone_t uma;  // one-sector buffers, named after the unit
  // MD_PRELOAD
  u_char *pl_ptr;
  size_t pl_len;
  // MD_VNODE
  struct vnode *vnode;
  char file[MAXPATHLEN];
  struct ucred *cred;  // held; every file I/O of the unit runs with it
  struct vn_compression_state *compression;
  int64_t cmpoffset;   // file offset of a compressed image's header
  // MD_SWAP
  vm_object_t object;
};

list<md_softc, &md_softc::list> md_softc_list;
struct sx md_sx;

// ---- the start routines of the types ------------------------------------

bool uniform(const u_char *p, u_int n) {
  for (u_int i = 1; i < n; i++)
    if (p[i] != p[0]) return false;
  return true;
}

int mdstart_malloc(struct md_softc *sc, struct bio *bp) {
  if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE && bp->bio_cmd != BIO_DELETE) return EOPNOTSUPP;
  u_char *dst = reinterpret_cast<u_char *>(bp->bio_data);
  off_t secno = bp->bio_offset / sc->sectorsize;
  off_t nsec = bp->bio_length / sc->sectorsize;
  int error = 0;
  for (; nsec-- > 0 && error == 0; secno++, dst += sc->sectorsize) {
    uintptr_t osp = s_read(sc->indir, secno);
    if (bp->bio_cmd == BIO_DELETE) {
      if (osp != 0) error = s_write(sc->indir, secno, 0);
    } else if (bp->bio_cmd == BIO_READ) {
      if (osp == 0)
        bzero(dst, sc->sectorsize);
      else if (osp <= MD_LAST_UNIFORM)
        memset(dst, static_cast<int>(osp), sc->sectorsize);
      else
        bcopy(reinterpret_cast<void *>(osp), dst, sc->sectorsize);
      osp = 0;
    } else if ((sc->flags & MD_COMPRESS) && uniform(dst, sc->sectorsize)) {
      uintptr_t value = dst[0];
      if (osp == value)
        osp = 0;
      else
        error = s_write(sc->indir, secno, value);
    } else if (osp > MD_LAST_UNIFORM) {
      bcopy(dst, reinterpret_cast<void *>(osp), sc->sectorsize);
      osp = 0;
    } else {
      void *sp = uma_zalloc(sc->uma, M_NOWAIT);
      if (sp == nullptr) {
        error = ENOSPC;
      } else {
        bcopy(dst, sp, sc->sectorsize);
        error = s_write(sc->indir, secno, reinterpret_cast<uintptr_t>(sp));
        if (error != 0) uma_zfree(sc->uma, sp);
      }
    }
    // The sector's old buffer, when it no longer holds it.
    if (osp > MD_LAST_UNIFORM && error == 0) uma_zfree(sc->uma, reinterpret_cast<void *>(osp));
  }
  bp->bio_resid = 0;
  return error;
}

int mdstart_preload(struct md_softc *sc, struct bio *bp) {
  if (bp->bio_cmd == BIO_READ)
    bcopy(sc->pl_ptr + bp->bio_offset, bp->bio_data, static_cast<size_t>(bp->bio_length));
  else if (bp->bio_cmd == BIO_WRITE)
    bcopy(bp->bio_data, sc->pl_ptr + bp->bio_offset, static_cast<size_t>(bp->bio_length));
  bp->bio_resid = 0;
  return 0;
}

// Reads from the unit's file into a kernel buffer with the unit's
// credential, all of the length or an error, with the vnode locked (unless
// this thread holds it already) and under Giant where the file needs it.
int vnread_data(struct md_softc *sc, void *buf, int64_t offset, int len) {
  struct thread *td = curthread;
  struct vnode *vp = sc->vnode;
  bool giant = vfs_lock_giant(vp);
  bool locked = VOP_ISLOCKED(vp, td) == LK_EXCLUSIVE;
  if (!locked) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = vn_rdwr(DIR_READ, vp, buf, len, offset, SEG_SYS, IOF_UNIT | IOF_NODELOCKED, sc->cred, nullptr,
                      nullptr, td);
  if (!locked) (void)VOP_UNLOCK(vp, 0, td);
  vfs_unlock_giant(giant);
  return error;
}

int md_image_read(void *arg, void *buf, int64_t offset, int len) {
  return vnread_data(static_cast<struct md_softc *>(arg), buf, offset, len);
}

int mdstart_vnode(struct md_softc *sc, struct bio *bp) {
  if (sc->flags & MD_COMPRESSED) {
    vn_read_compressed_block(sc->compression, bp);
    // The reader's error is the request's: a failed chunk must not look read.
    return (bp->bio_flags & BIO_ERROR) ? bp->bio_error : 0;
  }
  if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE) return EOPNOTSUPP;
  struct thread *td = curthread;
  struct vnode *vp = sc->vnode;
  struct iovec iov = {bp->bio_data, static_cast<uint32_t>(bp->bio_length)};
  struct uio uio = {&iov, 1, bp->bio_offset, static_cast<int32_t>(bp->bio_length), SEG_SYS,
                    bp->bio_cmd == BIO_READ ? DIR_READ : DIR_WRITE, td};
  bool giant = vfs_lock_giant(vp);
  int error;
  if (bp->bio_cmd == BIO_READ) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_READ(vp, &uio, IOF_DIRECT, sc->cred);
    (void)VOP_UNLOCK(vp, 0, td);
  } else {
    struct mount *mp;
    error = vn_start_write(vp, &mp, WS_WAIT);
    if (error == 0) {
      (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      error = VOP_WRITE(vp, &uio, (sc->flags & MD_ASYNC) ? 0 : IOF_SYNC, sc->cred);
      (void)VOP_UNLOCK(vp, 0, td);
      vn_finished_write(mp);
    }
  }
  vfs_unlock_giant(giant);
  bp->bio_resid = uio.remaining;
  return error;
}

// The request page by page through the unit's memory object, each page
// mapped on its own through a mapping private to this processor.
int mdstart_swap(struct md_softc *sc, struct bio *bp) {
  struct thread *td = curthread;
  vm_object_t object = sc->object;
  vm_pindex_t first = static_cast<vm_pindex_t>(bp->bio_offset / PAGE_SIZE);
  vm_pindex_t last = static_cast<vm_pindex_t>((bp->bio_offset + bp->bio_length - 1) / PAGE_SIZE);
  size_t offs = static_cast<size_t>(bp->bio_offset % PAGE_SIZE);
  size_t lastend = static_cast<size_t>((bp->bio_offset + bp->bio_length - 1) % PAGE_SIZE) + 1;
  char *p = bp->bio_data;
  int rv = PAGER_OK;
  VM_OBJECT_LOCK(object);
  vm_object_pip_add(object, 1);
  for (vm_pindex_t i = first; i <= last; i++) {
    size_t len = i == last ? lastend - offs : PAGE_SIZE - offs;
    vm_page_t m = vm_page_grab(object, i, ALLOC_CLASS_NORMAL | ALLOC_RETRY);
    VM_OBJECT_UNLOCK(object);
    td->td_pinned++;
    struct sf_buf *sf = sf_buf_alloc(m, SFB_CPUPRIVATE);
    VM_OBJECT_LOCK(object);
    bool fill = m->valid != VM_PAGE_BITS_ALL &&
                (bp->bio_cmd == BIO_READ || (bp->bio_cmd == BIO_WRITE && (offs != 0 || len != PAGE_SIZE)));
    if (fill) {
      // What the pager does not hold reads as zeros.
      if (vm_pager_has_page(object, i, nullptr, nullptr)) {
        rv = vm_pager_get_pages(object, &m, 1, 0);
        m = vm_page_lookup(object, i);
      }
      if (rv == PAGER_OK) vm_page_zero_invalid(m, 1);
    }
    if (rv == PAGER_OK) {
      auto *page = reinterpret_cast<char *>(sf_buf_kva(sf));
      if (bp->bio_cmd == BIO_READ) {
        bcopy(page + offs, p, len);
      } else if (bp->bio_cmd == BIO_WRITE) {
        bcopy(p, page + offs, len);
        m->valid = VM_PAGE_BITS_ALL;
      }
    }
    sf_buf_free(sf);
    td->td_pinned--;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    vm_page_activate(m);
    if (bp->bio_cmd == BIO_WRITE && rv == PAGER_OK) vm_page_dirty(m);
    mtx_unlock(&vm_page_queue_mtx);
    if (rv != PAGER_OK) break;
    p += len;
    offs = 0;
  }
  vm_object_pip_subtract(object, 1);
  vm_object_set_writeable_dirty(object);
  VM_OBJECT_UNLOCK(object);
  bp->bio_resid = 0;
  return rv == PAGER_OK ? 0 : ENOSPC;
}

// ---- the class ------------------------------------------------------------

void g_md_init(struct g_class *mp);
void g_md_fini(struct g_class *mp);

void g_md_start(struct bio *bp) {
  auto *sc = static_cast<struct md_softc *>(bp->bio_to->geom->softc);
  mtx_lock(&sc->queue_mtx);
  bioq_disksort(&sc->bio_queue, bp);
  mtx_unlock(&sc->queue_mtx);
  wakeup(sc);
}

int g_md_access(struct g_provider *pp, int r, int w, int e) {
  auto *sc = static_cast<struct md_softc *>(pp->geom->softc);
  // A unit being destroyed lets its users close.
  if (sc == nullptr) return (r <= 0 && w <= 0 && e <= 0) ? 0 : ENXIO;
  r += pp->acr;
  w += pp->acw;
  e += pp->ace;
  if ((sc->flags & MD_READONLY) != 0 && w > 0) return EROFS;
  if ((pp->acr + pp->acw + pp->ace) == 0 && (r + w + e) > 0)
    sc->opencount = 1;
  else if ((pp->acr + pp->acw + pp->ace) > 0 && (r + w + e) == 0)
    sc->opencount = 0;
  return 0;
}

}  // namespace

struct g_class g_md_class = {
    .name = "MD",
    .version = G_VERSION,
    .init = g_md_init,
    .fini = g_md_fini,
    .start = g_md_start,
    .access = g_md_access,
};
DECLARE_GEOM_CLASS(g_md_class, g_md);

namespace {

void md_kthread(void *arg) {
  auto *sc = static_cast<struct md_softc *>(arg);
  mtx_lock_spin(&sched_lock);
  sched_prio(curthread, kMdPriority);
  mtx_unlock_spin(&sched_lock);
  bool giant = sc->type == MD_VNODE;
  if (giant) mtx_lock(&Giant);
  for (;;) {
    mtx_lock(&sc->queue_mtx);
    if (sc->flags & MD_SHUTDOWN) {
      sc->procp = nullptr;
      wakeup(&sc->procp);
      mtx_unlock(&sc->queue_mtx);
      if (giant) mtx_unlock(&Giant);
      kthread_exit(0);
      return;
    }
    struct bio *bp = bioq_takefirst(&sc->bio_queue);
    if (bp == nullptr) {
      msleep(sc, &sc->queue_mtx, PRIBIO, "mdwait", 0);
      mtx_unlock(&sc->queue_mtx);
      continue;
    }
    mtx_unlock(&sc->queue_mtx);
    int error;
    if (bp->bio_cmd == BIO_GETATTR) {
      if (sc->fwsectors != 0 && sc->fwheads != 0 &&
          (g_handleattr_int(bp, "GEOM::fwsectors", sc->fwsectors) ||
           g_handleattr_int(bp, "GEOM::fwheads", sc->fwheads)))
        continue;
      error = EOPNOTSUPP;
    } else {
      error = sc->start(sc, bp);
    }
    bp->bio_completed = bp->bio_length;
    g_io_deliver(bp, error);
  }
}

struct md_softc *mdfind(int unit) {
  for (struct md_softc *sc : iterate(md_softc_list))
    if (sc->unit == unit) return sc;
  return nullptr;
}

struct md_softc *mdnew(int unit, int *errp, int type) {
  if (mdfind(unit) != nullptr) {
    *errp = EBUSY;
    return nullptr;
  }
  auto *sc = static_cast<struct md_softc *>(malloc(sizeof(struct md_softc), M_MD, M_WAITOK | M_ZERO));
  sc->type = type;
  bioq_init(&sc->bio_queue);
  mtx_init(&sc->queue_mtx, "md bio queue", nullptr, MTX_DEF);
  sc->unit = unit;
  snprintf(sc->name, sizeof sc->name, "md%d", unit);
  md_softc_list.insert_head(sc);
  int error = kthread_create(md_kthread, sc, &sc->procp, 0, 0, "%s", sc->name);
  if (error == 0) return sc;
  decltype(md_softc_list)::remove(sc);
  mtx_destroy(&sc->queue_mtx);
  free(sc, M_MD);
  *errp = error;
  return nullptr;
}

void mdinit(struct md_softc *sc) {
  g_topology_guard g;
  struct g_geom *gp = g_new_geomf(&g_md_class, "md%d", sc->unit);
  gp->softc = sc;
  struct g_provider *pp = g_new_providerf(gp, "md%d", sc->unit);
  pp->mediasize = sc->mediasize;
  pp->sectorsize = sc->sectorsize;
  sc->gp = gp;
  sc->pp = pp;
  g_error_provider(pp, 0);
}

int mddestroy(struct md_softc *sc) {
  if (sc->gp != nullptr) {
    g_topology_guard g;
    sc->gp->softc = nullptr;
    g_wither_geom(sc->gp, ENXIO);
    sc->gp = nullptr;
    sc->pp = nullptr;
  }
  mtx_lock(&sc->queue_mtx);
  sc->flags |= MD_SHUTDOWN;
  wakeup(sc);
  while (sc->procp != nullptr) msleep(&sc->procp, &sc->queue_mtx, kMdPriority, "mddestroy", hz / 10);
  mtx_unlock(&sc->queue_mtx);
  mtx_destroy(&sc->queue_mtx);
  struct thread *td = curthread;
  if (sc->vnode != nullptr) {
    bool giant = vfs_lock_giant(sc->vnode);
    (void)vn_close(sc->vnode, (sc->flags & MD_READONLY) ? FMODE_READ : (FMODE_READ | FMODE_WRITE), sc->cred, td);
    vfs_unlock_giant(giant);
  }
  if (sc->cred != nullptr) crfree(sc->cred);
  if (sc->object != nullptr) vm_object_deallocate(sc->object);
  if (sc->indir != nullptr) destroy_indir(sc->indir, sc->uma);
  if (sc->uma != nullptr) uma_zdestroy(sc->uma);
  vn_compression_free(sc->compression);
  decltype(md_softc_list)::remove(sc);
  free(sc, M_MD);
  return 0;
}

int mdcreate_malloc(struct md_softc *sc, struct md_ioctl *mdio) {
  if (mdio->md_options & ~(MD_AUTOUNIT | MD_COMPRESS | MD_RESERVE)) return EINVAL;
  if (mdio->md_sectorsize != 0 && (mdio->md_sectorsize & (mdio->md_sectorsize - 1)) != 0) return EINVAL;
  // Reserved sectors are allocated buffers; uniform compression would free them.
  if (mdio->md_options & MD_RESERVE) mdio->md_options &= ~MD_COMPRESS;
  if (mdio->md_fwsectors != 0) sc->fwsectors = mdio->md_fwsectors;
  if (mdio->md_fwheads != 0) sc->fwheads = mdio->md_fwheads;
  sc->flags = mdio->md_options & (MD_COMPRESS | MD_FORCE);
  sc->indir = dimension(sc->mediasize / sc->sectorsize);
  sc->uma = uma_zcreate(sc->name, sc->sectorsize, nullptr, nullptr, nullptr, nullptr, kSectorAlign, 0);
  sc->start = mdstart_malloc;
  if ((mdio->md_options & MD_RESERVE) == 0) return 0;
  off_t nsectors = sc->mediasize / sc->sectorsize;
  for (off_t u = 0; u < nsectors; u++) {
    void *sp = uma_zalloc(sc->uma, M_NOWAIT | M_ZERO);
    if (sp == nullptr) return ENOMEM;
    int error = s_write(sc->indir, u, reinterpret_cast<uintptr_t>(sp));
    if (error != 0) {
      uma_zfree(sc->uma, sp);
      return error;
    }
  }
  return 0;
}

int mdcreate_preload(struct md_softc *sc, struct md_ioctl *mdio) {
  if (mdio->md_options & ~(MD_AUTOUNIT | MD_FORCE)) return EINVAL;
  sc->flags = mdio->md_options & MD_FORCE;
  // Kernel addresses fit in 32 bits on both targets.
  sc->pl_ptr = reinterpret_cast<u_char *>(static_cast<uintptr_t>(mdio->md_base & 0xffffffffu));
  sc->pl_len = static_cast<size_t>(sc->mediasize);
  sc->start = mdstart_preload;
  return 0;
}

// Gives the unit its own reference to cred; for a file, reads its first
// sector with it, so that file systems that check a credential at first
// use see it now.
int mdsetcred(struct md_softc *sc, struct ucred *cred) {
  struct ucred *old = sc->cred;
  sc->cred = crhold(cred);
  if (old != nullptr) crfree(old);
  if (sc->vnode == nullptr) return 0;
  void *tmp = malloc(sc->sectorsize, M_TEMP, M_WAITOK);
  struct thread *td = curthread;
  struct vnode *vp = sc->vnode;
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  struct iovec iov = {tmp, sc->sectorsize};
  struct uio uio = {&iov, 1, 0, static_cast<int32_t>(sc->sectorsize), SEG_SYS, DIR_READ, td};
  int error = VOP_READ(vp, &uio, 0, sc->cred);
  (void)VOP_UNLOCK(vp, 0, td);
  free(tmp, M_TEMP);
  return error;
}

int mdcreate_vnode(struct md_softc *sc, struct md_ioctl *mdio) {
  struct thread *td = curthread;
  size_t copied;
  int error = copyinstr(reinterpret_cast<const void *>(static_cast<uintptr_t>(mdio->md_file)), sc->file,
                        sizeof sc->file, &copied);
  if (error != 0) return error;
  int flags = (mdio->md_options & MD_READONLY) ? FMODE_READ : (FMODE_READ | FMODE_WRITE);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, sc->file, td);
  error = vn_open(&nd, &flags, 0, -1);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  struct vattr va;
  if (vp->v_type != VREG)
    error = EINVAL;
  else
    error = VOP_GETATTR(vp, &va, td->td_ucred, td);
  (void)VOP_UNLOCK(vp, 0, td);
  if (error != 0) {
    (void)vn_close(vp, flags, td->td_ucred, td);
    vfs_unlock_giant(giant);
    return error;
  }
  vfs_unlock_giant(giant);
  if (mdio->md_fwsectors != 0) sc->fwsectors = mdio->md_fwsectors;
  if (mdio->md_fwheads != 0) sc->fwheads = mdio->md_fwheads;
  sc->flags = mdio->md_options & (MD_FORCE | MD_ASYNC | MD_COMPRESSED);
  if ((flags & FMODE_WRITE) == 0) sc->flags |= MD_READONLY;
  sc->vnode = vp;
  sc->start = mdstart_vnode;
  // From here on mddestroy closes the file.
  error = mdsetcred(sc, td->td_ucred);
  if (error != 0) return error;
  if (sc->mediasize == 0) sc->mediasize = static_cast<off_t>(va.va_size);
  if (sc->flags & MD_COMPRESSED) {
    struct md_image_source src = {md_image_read, sc};
    int64_t size = sc->mediasize;
    error = vninit_compression(&sc->compression, &src, sc->cmpoffset, &size);
    if (error != 0) return error;
    sc->mediasize = size;
  }
  return 0;
}

int mdcreate_swap(struct md_softc *sc, struct md_ioctl *mdio) {
  // The object holds whole pages only.
  if (sc->mediasize == 0 || (sc->mediasize % PAGE_SIZE) != 0) return EDOM;
  if (mdio->md_fwsectors != 0) sc->fwsectors = mdio->md_fwsectors;
  if (mdio->md_fwheads != 0) sc->fwheads = mdio->md_fwheads;
  uint64_t npages = static_cast<uint64_t>(sc->mediasize) / PAGE_SIZE;
  sc->object = vm_pager_allocate(OBJT_SWAP, nullptr, npages * PAGE_SIZE, VM_PROT_ALL, 0);
  if (sc->object == nullptr) return ENOMEM;
  sc->flags = mdio->md_options & MD_FORCE;
  sc->start = mdstart_swap;
  int error = 0;
  if ((mdio->md_options & MD_RESERVE) && swap_pager_reserve(sc->object, 0, npages) < 0) error = EDOM;
  if (error == 0) error = mdsetcred(sc, curthread->td_ucred);
  if (error != 0) {
    vm_object_deallocate(sc->object);
    sc->object = nullptr;
  }
  return error;
}

int xmdctlioctl_attach(struct md_ioctl *mdio) {
  int (*setup)(struct md_softc *, struct md_ioctl *);
  switch (mdio->md_type) {
    case MD_MALLOC: setup = mdcreate_malloc; break;
    case MD_PRELOAD: setup = mdcreate_preload; break;
    case MD_VNODE: setup = mdcreate_vnode; break;
    case MD_SWAP: setup = mdcreate_swap; break;
    default: return EINVAL;
  }
  int unit = static_cast<int>(mdio->md_unit);
  if (mdio->md_options & MD_AUTOUNIT) {
    unit = 0;
    for (struct md_softc *sc : iterate(md_softc_list))
      if (sc->unit >= unit) unit = sc->unit + 1;
  }
  int error = 0;
  struct md_softc *sc = mdnew(unit, &error, static_cast<int>(mdio->md_type));
  if (sc == nullptr) return error;
  if (mdio->md_options & MD_AUTOUNIT) mdio->md_unit = static_cast<uint32_t>(sc->unit);
  if (mdio->md_cmpoffset != 0) sc->cmpoffset = mdio->md_cmpoffset;
  sc->mediasize = mdio->md_mediasize;
  sc->sectorsize = mdio->md_sectorsize == 0 ? kDefaultSectorSize : mdio->md_sectorsize;
  error = setup(sc, mdio);
  if (error != 0) {
    mddestroy(sc);
    return error;
  }
  // Whole sectors only: the backing store was sized from the size as given.
  sc->mediasize -= sc->mediasize % sc->sectorsize;
  mdinit(sc);
  return 0;
}

int xmdctlioctl(u_long cmd, caddr_t addr) {
  auto *mdio = reinterpret_cast<struct md_ioctl *>(addr);
  if (mdio->md_version != MDIOVERSION) return EINVAL;
  switch (cmd) {
    case MDIOCATTACH:
      return xmdctlioctl_attach(mdio);
    case MDIOCDETACH: {
      if (mdio->md_mediasize != 0 || mdio->md_options != 0) return EINVAL;
      struct md_softc *sc = mdfind(static_cast<int>(mdio->md_unit));
      if (sc == nullptr) return ENOENT;
      if (sc->opencount != 0 && (sc->flags & MD_FORCE) == 0) return EBUSY;
      return mddestroy(sc);
    }
    case MDIOCQUERY: {
      struct md_softc *sc = mdfind(static_cast<int>(mdio->md_unit));
      if (sc == nullptr) return ENOENT;
      mdio->md_type = static_cast<uint32_t>(sc->type);
      mdio->md_options = sc->flags;
      mdio->md_mediasize = sc->mediasize;
      mdio->md_sectorsize = sc->sectorsize;
      if (sc->type == MD_VNODE)
        return copyout(sc->file, reinterpret_cast<void *>(static_cast<uintptr_t>(mdio->md_file)),
                       strlen(sc->file) + 1);
      return 0;
    }
    case MDIOCLIST: {
      int i = 1;
      for (struct md_softc *sc : iterate(md_softc_list)) {
        if (i == MD_LIST_MAX + 1) {
          mdio->md_pad[i] = -1;
          break;
        }
        mdio->md_pad[i++] = sc->unit;
      }
      mdio->md_pad[0] = i - 1;
      return 0;
    }
    default:
      return ENOIOCTL;
  }
}

int mdctlioctl(struct cdev *dev, u_long cmd, caddr_t addr, int flags, struct thread *td) {
  if (md_debug)
    printf("mdctlioctl(%s %lx %p %x %p)\n", devtoname(dev), cmd, static_cast<void *>(addr), flags,
           static_cast<void *>(td));
  sx_xlock(&md_sx);
  int error = xmdctlioctl(cmd, addr);
  sx_xunlock(&md_sx);
  return error;
}

struct cdevsw mdctl_cdevsw = {
    .d_version = D_VERSION,
    .d_name = "md",
    .d_ioctl = mdctlioctl,
};

void g_md_init(struct g_class *) {
  g_topology_unlock();
  sx_init(&md_sx, "MD config lock");
  for (caddr_t mod = preload_search_next_name(nullptr); mod != nullptr; mod = preload_search_next_name(mod)) {
    const char *name = preload_search_info(mod, MODINFO_NAME);
    const char *type = preload_search_info(mod, MODINFO_TYPE);
    if (name == nullptr || type == nullptr) continue;
    if (strcmp(type, "md_image") != 0 && strcmp(type, "mfs_root") != 0) continue;
    caddr_t c = preload_search_info(mod, MODINFO_ADDR);
    caddr_t s = preload_search_info(mod, MODINFO_SIZE);
    if (c == nullptr || s == nullptr) continue;
    uint32_t addr, len;
    memcpy(&addr, c, sizeof addr);
    memcpy(&len, s, sizeof len);
    auto *ptr = reinterpret_cast<u_char *>(static_cast<uintptr_t>(addr));
    int unit = 0;
    for (struct md_softc *sc : iterate(md_softc_list))
      if (sc->unit >= unit) unit = sc->unit + 1;
    printf("%s%d: Preloaded image <%s> %d bytes at %p\n", "md", unit, name, static_cast<int>(len),
           static_cast<void *>(ptr));
    sx_xlock(&md_sx);
    md_preloaded(ptr, len);
    sx_xunlock(&md_sx);
  }
  status_dev = make_dev(&mdctl_cdevsw, 0xffff00ff, 0, 0, 0600, "mdctl");
  g_topology_lock();
}

void g_md_fini(struct g_class *) {
  sx_destroy(&md_sx);
  if (status_dev != nullptr) destroy_dev(status_dev);
  status_dev = nullptr;
}

}  // namespace

extern "C" void md_preloaded(u_char *image, size_t length) {
  int unit = 0;
  for (struct md_softc *sc : iterate(md_softc_list))
    if (sc->unit >= unit) unit = sc->unit + 1;
  int error;
  struct md_softc *sc = mdnew(unit, &error, MD_PRELOAD);
  if (sc == nullptr) return;
  sc->mediasize = static_cast<off_t>(length);
  sc->sectorsize = kDefaultSectorSize;
  sc->pl_ptr = image;
  sc->pl_len = length;
  sc->start = mdstart_preload;
  if (sc->unit == 0) rootdevnames[0] = "ufs:/dev/md0";
  sc->mediasize -= sc->mediasize % sc->sectorsize;
  mdinit(sc);
}
