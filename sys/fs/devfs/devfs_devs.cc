// Devices as the device file system sees them: each published character
// device gets an inode number and a place on one global list, and every
// mount builds its own directory tree from that list, one change at a time,
// whenever the list's generation moved since it last looked.

#include "fs/devfs/devfs.h"

#include "fs/devfs/devfs_rule.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/unr.h"
#include "sys/vnode.h"

// Publishing or destroying a device here changes its flag, its place on the list and
// devfs_generation; the trees follow later, when devfs_populate runs for a mount and repeats
// devfs_populate_loop until nothing is left to change. A mount's dm_idx picks its slot in a
// device's entry array, and cdp_inuse counts the mounts that claimed one, so a destroyed device
// stays listed until the last of them has let go. The loop drops the device mutex before it
// allocates or frees, then starts over from the head of the list. devfs_alloc has to come before
// devfs_create, which uses the inode allocator that devfs_alloc sets up.
MALLOC_DEFINE(M_DEVFS, "DEVFS", "DEVFS data");
MALLOC_DEFINE(M_CDEVP, "DEVFS1", "DEVFS cdev_priv storage");
MALLOC_DEFINE(M_DEVFS2, "DEVFS2", "DEVFS data 2");
MALLOC_DEFINE(M_DEVFS3, "DEVFS3", "DEVFS data 3");

// Weak, so the symbol is null in a kernel linked without it; devfs_free tests for that before
// calling.
extern "C" void crfree(struct ucred *cr) __attribute__((weak));

u_int devfs_generation;
SYSCTL_NODE(_vfs, OID_AUTO, devfs, CTLFLAG_RW, nullptr, "DEVFS filesystem");
SYSCTL_UINT(_vfs_devfs, OID_AUTO, generation, CTLFLAG_RD, &devfs_generation, 0,
            "DEVFS generation number");

namespace {

using cdevp_tailq = tailq<cdev_priv, &cdev_priv::cdp_list>;
// An empty tail queue whose last pointer refers to its own head, so insert_tail works without an
// init call.
cdevp_tailq cdevp_list = {{nullptr, &cdevp_list.tqh_first}};

// 3 .. INT32_MAX. The device mutex is not reachable from here, so the
// allocator keeps its own, taken inside the device mutex when both are held.
struct unrhdr *devfs_inos;
struct mtx devfs_inos_mtx;
struct unrhdr *devfs_unr;   // mount indexes
struct mtx devfs_unr_mtx;

// Inodes are kept in int32_t fields and alloc_unr reports failure as a negative int, so numbers
// must stay within the positive signed range.
constexpr int kInoMax = 2147483647;

cdev_priv *cdev2priv(struct cdev *dev) { return static_cast<cdev_priv *>(dev->si_devfs_rec); }

// Runs from the SYSINIT, devfs_alloc or take_ino, whichever comes first; later calls find the
// allocator and return.
void devfs_inos_init() {
  if (devfs_inos != nullptr) return;
  mtx_init(&devfs_inos_mtx, "devfs_inos", nullptr, MTX_DEF);
  devfs_inos = new_unrhdr(DEVFS_ROOTINO + 1, kInoMax, &devfs_inos_mtx);
}

void devfs_devs_init(void *) { devfs_inos_init(); }
SYSINIT(devfs_devs, SI_SUB_DEVFS, SI_ORDER_FIRST, devfs_devs_init, nullptr);

// Eight bytes of fixed fields, then the name with its terminating NUL, rounded up to a multiple of
// four. A name of 3 gives 8 + 4 = 12, one of 4 gives 8 + 8 = 16.
int dirent_reclen(int namelen) { return 8 + ((namelen + 4) & ~3); }

// The inode of a directory or link made by the tree, which it owns.
int take_ino() {
  devfs_inos_init();
  return alloc_unr(devfs_inos);
}

// Grows a device's entry array to hold the mount's slot; the device mutex
// is not held on entry or exit.
void devfs_metoo(cdev_priv *cdp, struct devfs_mnt *dm) {
  int idx = static_cast<int>(dm->dm_idx);
  // An M_WAITOK allocation may sleep, so it is made before the mutex is taken and the size is
  // tested again afterwards.
  auto **dep = static_cast<struct devfs_dirent **>(
      malloc(sizeof(struct devfs_dirent *) * (idx + 1), M_DEVFS2, M_WAITOK | M_ZERO));
  dev_lock();
  if (idx <= cdp->cdp_maxdirent) {  // another mount grew it meanwhile
    dev_unlock();
    free(dep, M_DEVFS2);
    return;
  }
  bcopy(cdp->cdp_dirents, dep, sizeof(struct devfs_dirent *) * (cdp->cdp_maxdirent + 1));
  // With cdp_maxdirent 0 the array is cdp_dirent0 inside the record, which must not be freed.
  // Growing from 0 for index 3 allocates four slots, copies one and frees nothing; growing again
  // for index 5 copies four and frees the previous array.
  struct devfs_dirent **old = cdp->cdp_maxdirent > 0 ? cdp->cdp_dirents : nullptr;
  cdp->cdp_dirents = dep;
  cdp->cdp_maxdirent = idx;
  dev_unlock();
  if (old != nullptr) free(old, M_DEVFS2);
}

struct devfs_dirent *&slot(cdev_priv *cdp, struct devfs_mnt *dm) {
  return cdp->cdp_dirents[dm->dm_idx];
}
// The bound is tested first because the array may still be too short for this mount's index.
bool has_slot(cdev_priv *cdp, struct devfs_mnt *dm) {
  return static_cast<int>(dm->dm_idx) <= cdp->cdp_maxdirent && slot(cdp, dm) != nullptr;
}

// The directory a device's name lies in, made as needed; *leaf is set to
// the last component.
struct devfs_dirent *walk_name(struct devfs_mnt *dm, const char *name, const char **leaf) {
  struct devfs_dirent *dd = dm->dm_rootdir;
  // For "a/b/c" this finds or makes "a" in the root and "b" in "a", and leaves the leaf at "c". A
  // name without a slash stays in the root.
  for (const char *q; (q = strchr(name, '/')) != nullptr; name = q + 1) {
    int len = static_cast<int>(q - name);
    struct devfs_dirent *de = devfs_find(dd, name, len);
    if (de == nullptr) de = devfs_vmkdir(dm, name, len, dd, 0);
    dd = de;
  }
  *leaf = name;
  return dd;
}

// The entry a mount makes for a device.
void add_device_entry(struct devfs_mnt *dm, cdev_priv *cdp) {
  struct cdev *dev = &cdp->cdp_c;
  const char *leaf;
  struct devfs_dirent *dd = walk_name(dm, dev->si_name, &leaf);
  struct devfs_dirent *de = devfs_newdirent(leaf, static_cast<int>(strlen(leaf)));
  if (dev->si_flags & SI_ALIAS) {
    de->de_uid = 0;
    de->de_gid = 0;
    de->de_mode = 0755;
    de->de_dirent->d_type = DT_LNK;
    // An alias becomes a symbolic link whose text is the parent device's name, copied so that the
    // entry owns it and devfs_delete can free it.
    const char *target = dev->si_parent->si_name;
    size_t len = strlen(target) + 1;
    de->de_symlink = static_cast<char *>(malloc(len, M_DEVFS, M_WAITOK));
    bcopy(target, de->de_symlink, len);
  } else {
    de->de_uid = dev->si_uid;
    de->de_gid = dev->si_gid;
    de->de_mode = dev->si_mode;
    de->de_dirent->d_type = DT_CHR;
  }
  de->de_inode = cdp->cdp_inode;
  de->de_dirent->d_fileno = static_cast<uint32_t>(cdp->cdp_inode);
  de->de_cdp = cdp;
  de->de_dir = dd;
  devfs_dlist::of(dd->de_dlist).insert_tail(de);
  devfs_rules_apply(dm, de);
  dev_lock();
  // The slot is filled last, once the entry is complete and linked into its directory. If the
  // device was destroyed meanwhile, the next pass sees it inactive with a slot and takes the entry
  // out again.
  slot(cdp, dm) = de;
  dev_unlock();
}

// One change of a mount's tree: 1 after a change, 0 when it is up to date.
int devfs_populate_loop(struct devfs_mnt *dm, bool cleanup) {
  dev_lock();
  for (cdev_priv *cdp = cdevp_list.first(); cdp != nullptr; cdp = cdevp_tailq::next(cdp)) {
    bool active = (cdp->cdp_flags & CDP_ACTIVE) != 0;
    if ((cleanup || !active) && has_slot(cdp, dm)) {
      struct devfs_dirent *de = slot(cdp, dm);
      // Slot and count are given up under the mutex, before the entry is taken apart. With two
      // mounts holding a destroyed device, the first takes cdp_inuse from 2 to 1, the second to 0,
      // and its next pass unlists the device.
      slot(cdp, dm) = nullptr;
      cdp->cdp_inuse--;
      dev_unlock();
      devfs_dlist::of(de->de_dir->de_dlist).remove(de);
      de->de_cdp = nullptr;
      de->de_inode = 0;  // the number stays with the device
      devfs_delete(dm, de);
      return 1;
    }
    if (!active && cdp->cdp_inuse == 0) {
      cdevp_list.remove(cdp);
      dev_unlock();
      // Gives back the list's reference, taken in devfs_create. It may be the last, so the record
      // is not touched afterwards.
      dev_rel(&cdp->cdp_c);
      return 1;
    }
    if (cleanup || !active || has_slot(cdp, dm)) continue;
    // Claimed before the mutex is dropped: a non-zero count keeps devfs_destroy from unlisting the
    // device while the entry is being made.
    cdp->cdp_inuse++;
    dev_unlock();
    if (static_cast<int>(dm->dm_idx) > cdp->cdp_maxdirent) devfs_metoo(cdp, dm);
    add_device_entry(dm, cdp);
    return 1;
  }
  dev_unlock();
  return 0;
}

}  // namespace

int devfs_take_ino(void) { return take_ino(); }

extern "C" struct cdev *devfs_alloc(void) {
  devfs_inos_init();
  auto *cdp = static_cast<cdev_priv *>(malloc(sizeof(cdev_priv), M_CDEVP, M_WAITOK | M_ZERO));
  struct cdev *dev = &cdp->cdp_c;
  dev->si_devfs_rec = cdp;
  dev->si_name = dev->si_namebuf;
  // The first slot lives in the record itself, so a device seen just by mount index 0 needs no
  // separate array.
  cdp->cdp_dirents = &cdp->cdp_dirent0;
  cdp->cdp_maxdirent = 0;
  return dev;
}

extern "C" void devfs_free(struct cdev *dev) {
  cdev_priv *cdp = cdev2priv(dev);
  if (dev->si_cred != nullptr && crfree != nullptr) crfree(dev->si_cred);
  // The number is held until the record goes, so it cannot be given to another device while
  // references remain. Zero means the device was never published.
  if (cdp->cdp_inode > 0) free_unr(devfs_inos, static_cast<u_int>(cdp->cdp_inode));
  if (cdp->cdp_maxdirent > 0) free(cdp->cdp_dirents, M_DEVFS2);
  free(cdp, M_CDEVP);
}

extern "C" void devfs_create(struct cdev *dev) {
  cdev_priv *cdp = cdev2priv(dev);
  int ino = alloc_unr(devfs_inos);
  if (ino < 0) {
    // Out of numbers: the device stays unpublished.
    printf("devfs: no inode number left for %s\n", dev->si_name);
    return;
  }
  // Without this flag, as after a failed allocation above, devfs_destroy returns without touching
  // the list or the reference count.
  cdp->cdp_flags |= CDP_ACTIVE;
  cdp->cdp_inode = ino;
  dev_refl(dev);
  cdevp_list.insert_tail(cdp);
  devfs_generation++;
}

extern "C" void devfs_destroy(struct cdev *dev) {
  cdev_priv *cdp = cdev2priv(dev);
  // A second destroy, or one of an unpublished device, changes nothing.
  if ((cdp->cdp_flags & CDP_ACTIVE) == 0) return;
  cdp->cdp_flags &= ~CDP_ACTIVE;
  devfs_generation++;
  // No mount holds an entry: nothing is left for a population to remove,
  // so the list lets go of the device now. The caller holds the device
  // mutex and frees the record when this was the last reference.
  if (cdp->cdp_inuse == 0) {
    cdevp_list.remove(cdp);
    dev->si_refcount--;
  }
}

int dev2udev(struct cdev *dev) {
  if (dev == nullptr) return -1;
  return cdev2priv(dev)->cdp_inode;
}

// Destroyed devices can linger on the list until the mounts drop their entries, so the active flag
// is tested along with the name.
extern "C" struct cdev *dev_lookup_name(const char *name) {
  struct cdev *found = nullptr;
  dev_lock();
  for (cdev_priv *cdp = cdevp_list.first(); cdp != nullptr; cdp = cdevp_tailq::next(cdp))
    if ((cdp->cdp_flags & CDP_ACTIVE) && strcmp(cdp->cdp_c.si_name, name) == 0) {
      found = &cdp->cdp_c;
      break;
    }
  dev_unlock();
  return found;
}

// ---- the tree of a mount ----------------------------------------------------

struct devfs_dirent *devfs_newdirent(const char *name, int namelen) {
  int reclen = dirent_reclen(namelen);
  auto *de = static_cast<struct devfs_dirent *>(
      malloc(sizeof(struct devfs_dirent) + reclen, M_DEVFS3, M_WAITOK | M_ZERO));
  de->de_dirent = reinterpret_cast<struct dirent *>(de + 1);
  de->de_dirent->d_namlen = static_cast<uint8_t>(namelen);
  de->de_dirent->d_reclen = static_cast<uint16_t>(reclen);
  bcopy(name, de->de_dirent->d_name, namelen);
  de->de_dirent->d_name[namelen] = '\0';
  devfs_dlist::of(de->de_dlist).init();
  de->de_links = 1;
  struct timespec now;
  getnanotime(&now);
  de->de_atime = de->de_mtime = de->de_ctime = now;
  return de;
}

// Lengths are compared first, so the name may be a piece of a longer path and "tty" does not match
// "ttyv0".
struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name, int namelen) {
  for (struct devfs_dirent *de = devfs_dlist::of(dd->de_dlist).first(); de != nullptr;
       de = devfs_dlist::next(de)) {
    if (de->de_dirent->d_namlen == namelen && bcmp(name, de->de_dirent->d_name, namelen) == 0)
      return de;
  }
  return nullptr;
}

struct devfs_dirent *devfs_vmkdir(struct devfs_mnt *dm, const char *name, int namelen,
                                  struct devfs_dirent *dotdot, u_int inode) {
  (void)dm;
  struct devfs_dirent *dd = devfs_newdirent(name, namelen);
  dd->de_dirent->d_type = DT_DIR;
  dd->de_mode = 0555;
  dd->de_links = 2;
  // A directory's de_dir is itself, unlike a device entry's, which is the directory holding it.
  // The parent is reached through the ".." entry.
  dd->de_dir = dd;
  // The root brings its fixed inode, which lies below the allocator's range; other directories
  // pass 0 and own a number that devfs_delete returns.
  dd->de_inode = inode != 0 ? static_cast<int32_t>(inode) : take_ino();
  dd->de_dirent->d_fileno = static_cast<uint32_t>(dd->de_inode);
  struct {
    const char *name;
    int len;
    uint32_t flag;
    // The directory the entry leads to; for the root, ".." leads back to the root.
    struct devfs_dirent *dir;
  } const dots[] = {{".", 1, DE_DOT, dd}, {"..", 2, DE_DOTDOT, dotdot != nullptr ? dotdot : dd}};
  for (const auto &d : dots) {
    struct devfs_dirent *de = devfs_newdirent(d.name, d.len);
    de->de_dirent->d_type = DT_DIR;
    de->de_flags |= d.flag;
    de->de_dir = d.dir;
    de->de_inode = 0;
    devfs_dlist::of(dd->de_dlist).insert_tail(de);
  }
  if (dotdot != nullptr) {
    devfs_dlist::of(dotdot->de_dlist).insert_tail(dd);
    dotdot->de_links++;
  }
  return dd;
}

// Does not unlink the entry: the caller must have removed it from its directory's list first.
void devfs_delete(struct devfs_mnt *, struct devfs_dirent *de) {
  if (de->de_symlink != nullptr) free(de->de_symlink, M_DEVFS);
  if (struct vnode *vp = de->de_vnode; vp != nullptr) {
    vhold(vp);
    // The link back to the entry is cut before vgone, so reclaiming the vnode cannot reach memory
    // about to be freed. The hold keeps the vnode itself valid until vdrop.
    vp->v_data = nullptr;
    vgone(vp);
    vdrop(vp);
    de->de_vnode = nullptr;
  }
  // Device entries arrive here with inode 0, since their number belongs to the device. Dot entries
  // also carry 0, and the root's number never came from the allocator.
  if (de->de_inode > DEVFS_ROOTINO) {
    free_unr(devfs_inos, static_cast<u_int>(de->de_inode));
    de->de_inode = 0;
  }
  free(de, M_DEVFS3);
}

// Empties the directory depth first, then frees it.
void devfs_purge(struct devfs_mnt *dm, struct devfs_dirent *dd) {
  auto &entries = devfs_dlist::of(dd->de_dlist);
  while (struct devfs_dirent *de = entries.first()) {
    entries.remove(de);
    if ((de->de_flags & (DE_DOT | DE_DOTDOT)) || de->de_dirent->d_type != DT_DIR)
      devfs_delete(dm, de);
    else
      devfs_purge(dm, de);
  }
  devfs_delete(dm, dd);
}

void devfs_populate(struct devfs_mnt *dm) {
  if (dm->dm_generation == devfs_generation) return;
  while (devfs_populate_loop(dm, false)) continue;
  dm->dm_generation = devfs_generation;
}

// Device entries must go first: the loop clears their slots and inode numbers. Purging them
// directly would leave slots pointing at freed entries and return numbers the devices still own.
void devfs_cleanup(struct devfs_mnt *dm) {
  while (devfs_populate_loop(dm, true)) continue;
  devfs_purge(dm, dm->dm_rootdir);
  dm->dm_rootdir = nullptr;
}

struct devfs_mnt *devfs_mnt_alloc(struct mount *mp) {
  if (devfs_unr == nullptr) {
    mtx_init(&devfs_unr_mtx, "devfs_unr", nullptr, MTX_DEF);
    devfs_unr = new_unrhdr(0, kInoMax, &devfs_unr_mtx);
  }
  auto *dm = static_cast<struct devfs_mnt *>(malloc(sizeof(struct devfs_mnt), M_DEVFS, M_WAITOK | M_ZERO));
  dm->dm_idx = static_cast<u_int>(alloc_unr(devfs_unr));
  dm->dm_mount = mp;
  sx_init_flags(&dm->dm_lock, "devfsmount", 0);
  dm->dm_rootdir = devfs_vmkdir(dm, nullptr, 0, nullptr, DEVFS_ROOTINO);
  // With a generation of 0 the unsigned subtraction wraps to the largest value, which still
  // differs.
  dm->dm_generation = devfs_generation - 1;  // populate at first use
  return dm;
}

void devfs_mnt_free(struct devfs_mnt *dm) {
  if (dm->dm_rootdir != nullptr) devfs_cleanup(dm);
  devfs_rules_cleanup(dm);
  sx_destroy(&dm->dm_lock);
  // The index is returned after the cleanup has emptied its slots; a new mount given the same
  // index would otherwise take the old entries for its own.
  free_unr(devfs_unr, dm->dm_idx);
  free(dm, M_DEVFS);
}

// Fills the buffer from the end towards the front, climbing to the root. For "v0" in directory
// "pts", the name starts at 61, the slash is at 60 and "pts" starts at 57, so the result is buf +
// 57, "pts/v0" without a leading slash. At most 63 characters fit.
char *devfs_fqpn(char *buf, struct devfs_mnt *dm, struct devfs_dirent *dd, const char *name,
                 int namelen) {
  int i = DEVFS_PATH_MAX - 1;
  buf[i] = '\0';
  i -= namelen;
  if (i < 0) return nullptr;
  bcopy(name, buf + i, namelen);
  while (dd != dm->dm_rootdir) {
    i--;
    if (i < 0) return nullptr;
    buf[i] = '/';
    i -= dd->de_dirent->d_namlen;
    if (i < 0) return nullptr;
    bcopy(dd->de_dirent->d_name, buf + i, dd->de_dirent->d_namlen);
    dd = devfs_dlist::next(devfs_dlist::of(dd->de_dlist).first())->de_dir;  // ".."
  }
  return buf + i;
}

// ---- kern.devname -----------------------------------------------------------

namespace {

int sysctl_devname(SYSCTL_HANDLER_ARGS) {
  (void)oidp, (void)arg1, (void)arg2;
  int32_t ud;
  int error = SYSCTL_IN(req, &ud, sizeof(ud));
  if (error != 0) return error;
  // This is the value dev2udev gives for a null device.
  if (ud == -1) return EINVAL;
  char name[sizeof(((struct cdev *)nullptr)->si_namebuf)];
  bool found = false;
  dev_lock();
  for (cdev_priv *cdp = cdevp_list.first(); cdp != nullptr; cdp = cdevp_tailq::next(cdp))
    if (cdp->cdp_inode == ud) {
      // The name is copied under the mutex because the device may go away after the unlock, and
      // copying out to the caller may sleep.
      strlcpy(name, cdp->cdp_c.si_name, sizeof(name));
      found = true;
      break;
    }
  dev_unlock();
  if (!found) return ENOENT;
  return SYSCTL_OUT(req, name, strlen(name) + 1);
}

}  // namespace

SYSCTL_PROC(_kern, OID_AUTO, devname, CTLTYPE_OPAQUE | CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0,
            sysctl_devname, "", "devname(3) handler");
