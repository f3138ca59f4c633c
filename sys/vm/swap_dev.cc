// Swap devices: adding one (a disk through the storage framework, or a
// regular file of a network file system through its vnode), removing one
// after every page stored on it has been brought back, the two transfer
// back-ends the swap pager's I/O goes through, and the statistics.

#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vmmeter.h"
#include "sys/vnode.h"
#include "fs/devfs/devfs.h"
#include "geom/geom.h"
#include "geom/geom_dev.h"
#include "vm/swap_pager.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"

namespace {

constexpr uint64_t kMaxUnitBlocks = 0x4000000;  // 512-byte blocks per device at most
constexpr int kBlocksPerPage = PAGE_SIZE / DEV_BSIZE;
constexpr int kLabelPages = 2;                 // kept free of swap at a device's start
constexpr int kSyscallPri = 159;
constexpr int kSwapInfoVersion = 1;

int swdev_syscall_active;  // under Giant

void swapgeom_orphan(struct g_consumer *cp);

struct g_class g_swap_class = [] {
  struct g_class c = {};
  c.name = "SWAP";
  c.version = G_VERSION;
  c.orphan = swapgeom_orphan;
  return c;
}();
struct g_geom *swapgeom;  // "swap", made on the first disk and kept

// One swapon or swapoff at a time. Giant held.
void syscall_enter(const char *wmesg) {
  while (swdev_syscall_active) tsleep(&swdev_syscall_active, kSyscallPri, wmesg, 0);
  swdev_syscall_active = 1;
}
void syscall_leave() {
  swdev_syscall_active = 0;
  wakeup_one(&swdev_syscall_active);
}

// Disk devices.

void swapgeom_done(struct bio *bio) {
  auto *bp = static_cast<struct buf *>(bio->bio_caller2);
  bp->b_ioflags = bio->bio_flags;
  if (bio->bio_error != 0) bp->b_ioflags |= BIO_ERROR;
  bp->b_resid = bp->b_bcount - static_cast<int32_t>(bio->bio_completed);
  bp->b_error = bio->bio_error;
  bufdone(bp);
  g_destroy_bio(bio);
}

void swapgeom_strategy(struct buf *bp, struct swdev *sp) {
  auto *cp = static_cast<struct g_consumer *>(sp->sw_id);
  if (cp == nullptr) {
    bp->b_error = ENXIO;
    bp->b_ioflags |= BIO_ERROR;
    bufdone(bp);
    return;
  }
  struct bio *bio = g_new_bio();
  bio->bio_cmd = bp->b_iocmd;
  bio->bio_data = bp->b_data;
  bio->bio_offset = (bp->b_blkno - sp->sw_first) * static_cast<int64_t>(PAGE_SIZE);
  bio->bio_length = bp->b_bcount;
  bio->bio_done = swapgeom_done;
  bio->bio_caller2 = bp;
  g_io_request(bio, cp);
}

// Transfers in flight may still hold the consumer, so it stays attached
// until the device is removed.
void swapgeom_orphan(struct g_consumer *cp) {
  mtx_guard g(&sw_dev_mtx);
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp)) {
    if (sp->sw_id != cp) continue;
    sp->sw_id = nullptr;
    sp->sw_gone = cp;
  }
}

void swapgeom_close_ev(void *arg, int) {
  auto *cp = static_cast<struct g_consumer *>(arg);
  (void)g_access(cp, -1, -1, 0);
  (void)g_detach(cp);
  g_destroy_consumer(cp);
}

// The device's node keeps the reference swapon took, as a file's vnode does.
void swapgeom_close(struct thread *, struct swdev *sp) {
  void *cp = sp->sw_id != nullptr ? sp->sw_id : sp->sw_gone;
  if (cp != nullptr) (void)g_waitfor_event(swapgeom_close_ev, cp, M_WAITOK, nullptr);
  if (sp->sw_vp != nullptr) vrele(sp->sw_vp);
}

struct swapongeom_args {
  struct vnode *vp;
  int error;
};

void swapongeom_ev(void *arg, int) {
  auto *a = static_cast<swapongeom_args *>(arg);
  struct g_provider *pp = g_dev_getprovider(a->vp->v_rdev);
  if (pp == nullptr) {
    a->error = ENODEV;
    return;
  }
  {
    mtx_guard g(&sw_dev_mtx);
    for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp)) {
      auto *cp = static_cast<struct g_consumer *>(sp->sw_id);
      if (sp->sw_strategy == swapgeom_strategy && cp != nullptr && cp->provider == pp) {
        a->error = EBUSY;
        return;
      }
    }
  }
  if (swapgeom == nullptr) swapgeom = g_new_geomf(&g_swap_class, "swap");
  struct g_consumer *cp = g_new_consumer(swapgeom);
  int error = g_attach(cp, pp);
  // Not exclusive: crash-dump tools may still write to the device.
  if (error == 0 && (error = g_access(cp, 1, 1, 0)) != 0) (void)g_detach(cp);
  if (error != 0) {
    g_destroy_consumer(cp);
    a->error = error;
    return;
  }
  uint64_t nblks = static_cast<uint64_t>(pp->mediasize) / DEV_BSIZE;
  swaponsomething(a->vp, cp, nblks, swapgeom_strategy, swapgeom_close, static_cast<uint32_t>(dev2udev(a->vp->v_rdev)));
  a->error = 0;
}

int swapongeom(struct thread *td, struct vnode *vp) {
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  swapongeom_args a = {vp, 0};
  int error = g_waitfor_event(swapongeom_ev, &a, M_WAITOK, nullptr);
  (void)VOP_UNLOCK(vp, 0, td);
  return error != 0 ? error : a.error;
}

// Files of a network file system.

void swapdev_strategy(struct buf *bp, struct swdev *sp) {
  auto *vp = static_cast<struct vnode *>(sp->sw_id);
  bp->b_blkno = (bp->b_blkno - sp->sw_first) * kBlocksPerPage;
  vhold(vp);
  if (bp->b_iocmd == BIO_WRITE) {
    if (bp->b_bufobj != nullptr) bufobj_wdrop(bp->b_bufobj);
    bufobj_wref(&vp->v_bufobj);
  }
  bp->b_vp = vp;
  bp->b_bufobj = &vp->v_bufobj;
  bp->b_iooffset = dbtob(bp->b_blkno);
  bstrategy(bp);
}

void swapdev_close(struct thread *td, struct swdev *sp) {
  auto *vp = static_cast<struct vnode *>(sp->sw_vp);
  (void)VOP_CLOSE(vp, FFLAGS(O_RDWR), td->td_ucred, td);
  vrele(vp);
}

}  // namespace

extern "C" int swaponvp(struct thread *td, struct vnode *vp, uint64_t nblks) {
  if (nblks == 0) return ENXIO;
  {
    mtx_guard g(&sw_dev_mtx);
    for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp))
      if (sp->sw_id == vp) return EBUSY;
  }
  (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = VOP_OPEN(vp, FFLAGS(O_RDWR), td->td_ucred, td, -1);
  (void)VOP_UNLOCK(vp, 0, td);
  if (error != 0) return error;
  swaponsomething(vp, vp, nblks, swapdev_strategy, swapdev_close, SWAPDEV_NODEV);
  return 0;
}

namespace {

bool network_file(struct vnode *vp) {
  return vp->v_type == VREG && vp->v_mount != nullptr && vp->v_mount->mnt_vfc != nullptr &&
         (vp->v_mount->mnt_vfc->vfc_flags & VFC_NETWORK) != 0;
}

// Looks the path up, following symbolic links; the vnode comes back
// referenced and unlocked.
int lookup_path(struct thread *td, const char *path, enum uio_seg seg, struct vnode **vpp) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, seg, path, td);
  int error = namei(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  if (error == 0) *vpp = nd.ni_vp;
  return error;
}

int swapon_vnode(struct thread *td, struct vnode *vp) {
  int error;
  if (vn_isdisk(vp, &error)) return swapongeom(td, vp);
  if (error == ENOTBLK && network_file(vp)) {
    struct vattr attr;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
    error = VOP_GETATTR(vp, &attr, td->td_ucred, td);
    (void)VOP_UNLOCK(vp, 0, td);
    if (error == 0) error = swaponvp(td, vp, attr.va_size / DEV_BSIZE);
  }
  return error;
}

// Removal.

// Fills every free block of a closing device, dmmax at a time, so that
// nothing more is allocated on it. sw_dev_mtx held.
void fill_device(struct swdev *sp) {
  for (int64_t b = 0; b < sp->sw_nblks; b += dmmax) {
    int64_t n = sp->sw_nblks - b < dmmax ? sp->sw_nblks - b : dmmax;
    swap_pager_avail -= static_cast<int>(blist_fill(sp->sw_blist, b, n));
  }
}

int swapoff_device(struct thread *td, struct swdev *sp) {
  {
    mtx_guard g(&sw_dev_mtx);
    // What a disk that has gone held cannot be read back: it stays until its
    // owners let it go, and their faults on it keep failing.
    if (sp->sw_id == nullptr && sp->sw_used != 0) return EBUSY;
    if (cnt.v_free_count + cnt.v_cache_count + static_cast<u_int>(swap_pager_avail) <
        static_cast<u_int>(NSWAP_LOWAT + sp->sw_nblks))
      return ENOMEM;
    sp->sw_flags |= SW_CLOSING;
    fill_device(sp);
  }
  swap_pager_swapoff(sp);
  sp->sw_close(td, sp);
  sp->sw_id = nullptr;
  {
    mtx_guard g(&sw_dev_mtx);
    swtailq.remove(sp);
    if (--nswapdev == 0) {
      swap_pager_full = 2;
      swap_pager_almost_full = 1;
    }
    if (swdevhd == sp) swdevhd = nullptr;
  }
  blist_destroy(sp->sw_blist);
  if (sp->sw_path != nullptr) free(sp->sw_path, M_SWAP);
  free(sp, M_SWAP);
  return 0;
}

// The device added by `path` whose disk has gone, or null.
swdev *gone_by_path(const char *path) {
  mtx_guard g(&sw_dev_mtx);
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp))
    if (sp->sw_id == nullptr && sp->sw_path != nullptr && strcmp(sp->sw_path, path) == 0) return sp;
  return nullptr;
}

// Records the path a device was added by: its newest device is vp's.
void record_path(struct vnode *vp, const char *path) {
  size_t len = strlen(path) + 1;
  auto *copy = static_cast<char *>(malloc(len, M_SWAP, M_WAITOK));
  memcpy(copy, path, len);
  mtx_guard g(&sw_dev_mtx);
  swdev *sp = swtailq.last();
  if (sp != nullptr && sp->sw_vp == vp && sp->sw_path == nullptr) {
    sp->sw_path = copy;
    copy = nullptr;
  }
  if (copy != nullptr) free(copy, M_SWAP);
}

// Brings a path into kernel memory: it is looked up, and kept, from there.
int path_in(const char *path, enum uio_seg seg, char **out) {
  auto *buf = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  int error = seg == SEG_USER ? copyinstr(path, buf, MAXPATHLEN, nullptr) : copystr(path, buf, MAXPATHLEN, nullptr);
  if (error != 0) {
    free(buf, M_TEMP);
    return error;
  }
  *out = buf;
  return 0;
}

}  // namespace

extern "C" void swaponsomething(struct vnode *vp, void *id, uint64_t nblks, sw_strategy_t *strategy,
                                sw_close_t *close, uint32_t dev) {
  if (nblks > kMaxUnitBlocks) {
    nblks = kMaxUnitBlocks;
    printf("WARNING: reducing size to maximum of %lu blocks per swap unit\n", static_cast<unsigned long>(nblks));
  }
  auto pages = static_cast<int>(nblks / kBlocksPerPage);
  auto *sp = static_cast<swdev *>(malloc(sizeof(swdev), M_SWAP, M_WAITOK | M_ZERO));
  sp->sw_vp = vp;
  sp->sw_id = id;
  sp->sw_dev = dev;
  sp->sw_flags = 0;
  sp->sw_nblks = pages;
  sp->sw_used = 0;
  sp->sw_strategy = strategy;
  sp->sw_close = close;
  // Everything allocated, then all but the first pages freed: a disk label
  // at the start of the device survives.
  sp->sw_blist = blist_create(pages);
  if (pages > kLabelPages) blist_free(sp->sw_blist, kLabelPages, pages - kLabelPages);

  mtx_guard g(&sw_dev_mtx);
  int32_t first = 0;
  for (swdev *t = swtailq.first(); t != nullptr; t = swtailq.next(t))
    if (t->sw_end >= first) first = t->sw_end + 1;
  sp->sw_first = first;
  sp->sw_end = first + pages;
  swtailq.insert_tail(sp);
  nswapdev++;
  // Only the blocks the bitmap hands out count as free (removal takes back
  // exactly those): the label pages are never available.
  swap_pager_avail += pages > kLabelPages ? pages - kLabelPages : 0;
  swp_sizecheck();
}

namespace {

// Runs one swapon or swapoff step under Giant, for a privileged caller,
// serialised against the others.
template <class F>
int serialised(struct thread *td, const char *wmesg, F body) {
  mtx_lock(&Giant);
  int error = priv_check(td, PRIV_ROOT);
  if (error == 0) {
    syscall_enter(wmesg);
    error = body();
    syscall_leave();
  }
  mtx_unlock(&Giant);
  return error;
}

}  // namespace

extern "C" int kern_swapon(struct thread *td, const char *path, enum uio_seg seg) {
  return serialised(td, "swpon", [&] {
    if (!swap_pager_zone_ready()) return ENOMEM;
    char *kpath;
    int error = path_in(path, seg, &kpath);
    if (error != 0) return error;
    struct vnode *vp;
    error = lookup_path(td, kpath, SEG_SYS, &vp);
    if (error == 0) {
      error = swapon_vnode(td, vp);
      if (error == 0)
        record_path(vp, kpath);
      else
        vrele(vp);
    }
    free(kpath, M_TEMP);
    return error;
  });
}

// A device is found by the vnode its path names; a disk that has gone took
// its node along, and is found by the path it was added by.
extern "C" int kern_swapoff(struct thread *td, const char *path, enum uio_seg seg) {
  return serialised(td, "swpoff", [&] {
    char *kpath;
    int error = path_in(path, seg, &kpath);
    if (error != 0) return error;
    struct vnode *vp = nullptr;
    error = lookup_path(td, kpath, SEG_SYS, &vp);
    swdev *sp = nullptr;
    if (error == 0) {
      mtx_guard g(&sw_dev_mtx);
      for (sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp))
        if (sp->sw_vp == vp) break;
    }
    if (sp == nullptr) sp = gone_by_path(kpath);
    if (vp != nullptr) vrele(vp);
    free(kpath, M_TEMP);
    if (sp == nullptr) return error != 0 ? error : EINVAL;
    return swapoff_device(td, sp);
  });
}

extern "C" int sys_swapon(struct thread *td, const uint32_t *a) {
  return kern_swapon(td, reinterpret_cast<const char *>(static_cast<uintptr_t>(a[0])), SEG_USER);
}
extern "C" int sys_swapoff(struct thread *td, const uint32_t *a) {
  return kern_swapoff(td, reinterpret_cast<const char *>(static_cast<uintptr_t>(a[0])), SEG_USER);
}

// Statistics.

namespace {

// vm.swap_info.N, as user space reads it.
struct swap_info_entry {
  uint32_t version;
  uint32_t dev;
  uint32_t flags;
  int32_t nblks;
  int32_t used;
};
static_assert(sizeof(swap_info_entry) == 20);

int sysctl_vm_swap_info(SYSCTL_HANDLER_ARGS) {
  auto *name = static_cast<int *>(arg1);
  if (arg2 != 1) return EINVAL;
  mtx_lock(&sw_dev_mtx);
  int n = 0;
  for (swdev *sp = swtailq.first(); sp != nullptr; sp = swtailq.next(sp), n++) {
    if (n != name[0]) continue;
    swap_info_entry e = {kSwapInfoVersion, sp->sw_dev, static_cast<uint32_t>(sp->sw_flags), sp->sw_nblks,
                         sp->sw_used};
    mtx_unlock(&sw_dev_mtx);
    return SYSCTL_OUT(req, &e, sizeof e);
  }
  mtx_unlock(&sw_dev_mtx);
  return ENOENT;
}

int sysctl_reset_swap_peak(SYSCTL_HANDLER_ARGS) {
  int value = 0;
  int error = sysctl_handle_int(oidp, &value, 0, req);
  if (error != 0) return error;
  if (value != 1) return EINVAL;
  int peak;
  {
    mtx_guard g(&sw_dev_mtx);
    peak = peak_swap_used = cur_swap_used;
  }
  kern_log(LOG_INFO, "Peak swap counter is reset to %d.\n", peak);
  return 0;
}

}  // namespace

SYSCTL_NODE(_vm, OID_AUTO, swap_info, CTLFLAG_RD, sysctl_vm_swap_info, "Swap statistics by device");
SYSCTL_INT(_vm, OID_AUTO, nswapdev, CTLFLAG_RD, &nswapdev, 0, "Number of swap devices");
SYSCTL_INT(_vm, OID_AUTO, dmmax, CTLFLAG_RD, &dmmax, 0, "Maximum size of a swap block");
SYSCTL_INT(_vm, OID_AUTO, cur_swap_used, CTLFLAG_RD, &cur_swap_used, 0, "Current swap space utilization (in pages");
SYSCTL_INT(_vm, OID_AUTO, peak_swap_used, CTLFLAG_RD, &peak_swap_used, 0, "Max swap space utilization (in pages");
SYSCTL_PROC(_vm, OID_AUTO, reset_swap_peak, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_reset_swap_peak, "I",
            "Reset swap peak mark");
DECLARE_GEOM_CLASS(g_swap_class, g_class);
