// ISO 9660 volumes: the scan of the volume descriptors, the choice between
// plain ISO 9660, Rock Ridge and Joliet (or High Sierra), and the volume
// record every node of the mount refers to.

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_rrip.h"
#include "isofs/cd9660/iso.h"
#include "fs/devfs/devfs.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "isofs/cd9660/cd9660_node.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/iconv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Mounts a CD-ROM volume from a disk device, read-only, and serves the volume-wide calls on it. A
// mount runs from cd9660_mount, which checks flags, device and rights, to iso_mountfs, which opens
// the device through GEOM and gathers the options, and on to iso_read_volume, which builds the
// cd9660_volume. That record hangs on mnt_data, where root, statfs and unmount find it.
// cd9660_cmount turns the 32-bit argument record into options and enters by the same route.
// Unmount takes things down only after the vnodes are flushed.
MALLOC_DEFINE(M_ISOFSMNT, "ISOFS mount", "ISOFS mount structure");

namespace {

// Device blocks in one descriptor sector; sector numbers are multiplied by it because
// cd9660_devread is given device block numbers.
constexpr int kSectorBlocks = ISO_SECTOR_SIZE >> DEV_BSHIFT;

// Where a descriptor's fields lie: ISO 9660 or High Sierra.
struct vd_layout {
  // Byte offsets from the start of the descriptor sector, so one reading path in iso_read_volume
  // serves both formats.
  int type, space, block_size, root;
};
constexpr vd_layout kIsoLayout = {0, ISO_VD_SPACE, ISO_VD_BLOCK_SIZE, ISO_VD_ROOT};
constexpr vd_layout kHsLayout = {HS_VD_TYPE, HS_VD_SPACE, HS_VD_BLOCK_SIZE, HS_VD_ROOT};

constexpr struct {
  char seq[3];
  int level;
} kJolietEscapes[] = {{{'%', '/', '@'}, 1}, {{'%', '/', 'C'}, 2}, {{'%', '/', 'E'}, 3}};

// Level 0 means the supplementary descriptor is not used as Joliet, and iso_read_volume then keeps
// the primary root.
int joliet_level_of(const uint8_t *sup, int flags) {
  if (flags & CD9660_NOJOLIET) return 0;
  int level = 0;
  for (const auto &e : kJolietEscapes)
    if (bcmp(sup + ISO_VD_ESCAPES, e.seq, 3) == 0) level = e.level;
  // Unregistered escape sequences are trusted only when asked.
  if ((sup[ISO_VD_FLAGS] & 1) != 0 && (flags & CD9660_BROKENJOLIET) == 0) level = 0;
  return level;
}

// The descriptors a scan keeps.
struct vd_scan {
  // Both buffers belong to the caller of scan_descriptors, even when the scan fails halfway;
  // iso_read_volume releases them on its error path.
  struct buf *pri = nullptr;
  struct buf *sup = nullptr;
  bool high_sierra = false;
  int joliet_level = 0;
};

const uint8_t *data(struct buf *bp) { return reinterpret_cast<const uint8_t *>(bp->b_data); }

int scan_descriptors(struct vnode *devvp, int start, int flags, vd_scan *vs) {
  // The sector range is inclusive and counts from the session's start, so a later session on a
  // disc is scanned at its own descriptors.
  for (int sector = start + ISO_DESC_FIRST; sector <= start + ISO_DESC_LAST; sector++) {
    struct buf *bp;
    int error = cd9660_devread(devvp, int64_t(sector) * kSectorBlocks, ISO_SECTOR_SIZE, &bp);
    if (error != 0) return error;
    const uint8_t *vd = data(bp);
    // The identifier sits at byte 1 in ISO 9660 and at byte 9 in High Sierra. A sector with
    // neither ends the scan with EINVAL, even if a primary descriptor was already found.
    if (bcmp(vd + 1, "CD001", 5) != 0) {
      if (bcmp(vd + 9, "CDROM", 5) != 0) {
        cd9660_brelse(bp, false);
        return EINVAL;
      }
      vs->high_sierra = true;
    }
    // The format must be settled first, because the type byte lies elsewhere in a High Sierra
    // descriptor.
    int type = vd[vs->high_sierra ? HS_VD_TYPE : 0];
    bool kept = false;
    // The first descriptor of each kind wins. Later ones are released below, and a second
    // supplementary descriptor is not looked at even if the first gave level 0.
    if (type == ISO_VD_PRIMARY && vs->pri == nullptr) {
      vs->pri = bp;
      kept = true;
    } else if (type == ISO_VD_SUPPLEMENTARY && vs->sup == nullptr) {
      vs->sup = bp;
      vs->joliet_level = joliet_level_of(vd, flags);
      kept = true;
    }
    if (!kept) cd9660_brelse(bp, false);
    if (type == ISO_VD_END) break;
  }
  return vs->pri == nullptr ? EINVAL : 0;
}

bool valid_block_size(int size) {
  // Shifts and masks are derived from the size, so it must be a power of two: 2048 & 2047 is 0,
  // but 1536 & 1535 is 1024 and is refused.
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The record is copied into the volume, so it outlives the descriptor buffer. A second call
// replaces the root, which is how a Joliet volume switches to its own directory tree.
void take_root(cd9660_volume *imp, const uint8_t *record) {
  bcopy(record, imp->root, sizeof(imp->root));
  imp->root_extent = static_cast<int>(iso_le32(imp->root + ISO_DR_EXTENT));
  imp->root_size = static_cast<int>(iso_le32(imp->root + ISO_DR_SIZE));
}

// Decides Rock Ridge on the root's "." record.
int probe_rock_ridge(cd9660_volume *imp) {
  struct buf *bp;
  // Extended attribute blocks come before the directory's data, so they are skipped to reach the
  // block that starts with the "." record.
  int lbn = imp->root_extent + imp->root[ISO_DR_EXTATTR];
  int error = cd9660_lblkread(imp, lbn, &bp);
  if (error != 0) return error;
  int skip = cd9660_rrip_offset(data(bp), imp);
  // The outcome is written into the flags for record_kind to read. A failed probe sets
  // CD9660_NORRIP; a successful one clears CD9660_GENS, since record_kind chooses Rock Ridge only
  // with both bits clear.
  if (skip < 0) {
    imp->im_flags |= CD9660_NORRIP;
  } else {
    imp->rr_skip = skip;
    imp->im_flags &= ~CD9660_GENS;
  }
  cd9660_brelse(bp, true);
  return 0;
}

enum cd9660_kind record_kind(const vd_scan &vs, int flags) {
  if (vs.high_sierra) return CD9660_FT_HSIERRA;
  bool norrip = (flags & CD9660_NORRIP) != 0, gens = (flags & CD9660_GENS) != 0;
  if (!norrip && !gens) return CD9660_FT_RRIP;
  // Without Rock Ridge, CD9660_GENS alone decides between the plain ISO kind and the default one.
  return norrip && gens ? CD9660_FT_9660 : CD9660_FT_DEFAULT;
}

}  // namespace

// On success *impp is a new volume that the caller frees with iso_free_volume; on failure it stays
// null. The device must already be open for reading.
int iso_read_volume(struct vnode *devvp, const iso_mount_args *args, cd9660_volume **impp) {
  *impp = nullptr;
  int start = args->ssector;
  vd_scan vs;
  cd9660_volume *imp = nullptr;
  int error = scan_descriptors(devvp, start, args->flags, &vs);
  if (error != 0) goto out;
  {
    const vd_layout &lay = vs.high_sierra ? kHsLayout : kIsoLayout;
    const uint8_t *pri = data(vs.pri);
    int bsize = static_cast<int>(iso_le16(pri + lay.block_size));
    if (!valid_block_size(bsize)) {
      error = EINVAL;
      goto out;
    }
    // The zeroed memory matters: iso_free_volume may run before the conversion handles are opened
    // and tells by null which ones to close.
    imp = static_cast<cd9660_volume *>(malloc(sizeof(*imp), M_ISOFSMNT, M_WAITOK | M_ZERO));
    imp->im_devvp = devvp;
    imp->logical_block_size = bsize;
    imp->im_bshift = __builtin_ctz(static_cast<unsigned>(bsize));
    imp->im_bmask = bsize - 1;
    // The recorded size counts from the session's start, so adding the start sector gives the end
    // of the volume on the whole disc.
    imp->volume_space_size = static_cast<int>(iso_le32(pri + lay.space)) + start;
    take_root(imp, pri + lay.root);
    cd9660_brelse(vs.pri, true);
    // Cleared so that a later jump to out does not release the buffer a second time.
    vs.pri = nullptr;
  }
  // CD9660_BROKENJOLIET is left out, as only the descriptor scan needs it, and that reads
  // args->flags directly.
  imp->im_flags = args->flags & (CD9660_NORRIP | CD9660_GENS | CD9660_EXTATT |
                                 CD9660_NOJOLIET | CD9660_KICONV);
  if ((imp->im_flags & CD9660_NORRIP) == 0 && (error = probe_rock_ridge(imp)) != 0) goto out;

  if ((imp->im_flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr) {
    if (args->cs_local == nullptr || args->cs_disk == nullptr) {
      error = EINVAL;
      goto out;
    }
    // The first call opens the conversion from the disk's character set to the local one, the
    // second the reverse; listing needs the former, lookup both.
    cd9660_iconv->open(args->cs_local, args->cs_disk, &imp->im_d2l);
    cd9660_iconv->open(args->cs_disk, args->cs_local, &imp->im_l2d);
  }

  // Must follow the probe, which may have changed the two flags this choice rests on.
  imp->iso_ftype = record_kind(vs, imp->im_flags);
  if (bootverbose && imp->iso_ftype == CD9660_FT_HSIERRA)
    kern_log(LOG_INFO, "cd9660: High Sierra Format\n");
  if (bootverbose && imp->iso_ftype == CD9660_FT_RRIP)
    kern_log(LOG_INFO, "cd9660: RockRidge Extension\n");

  // Rock Ridge wins over Joliet.
  if (imp->iso_ftype != CD9660_FT_RRIP && vs.joliet_level > 0) {
    if (bootverbose) kern_log(LOG_INFO, "cd9660: Joliet Extension (Level %d)\n", vs.joliet_level);
    // The supplementary buffer has to be held until this copy is made, which is why its release
    // waits until below.
    take_root(imp, data(vs.sup) + ISO_VD_ROOT);
    imp->joliet_level = vs.joliet_level;
  }
  cd9660_brelse(vs.sup, true);
  *impp = imp;
  return 0;

out:
  cd9660_brelse(vs.pri, false);
  cd9660_brelse(vs.sup, false);
  if (imp != nullptr) iso_free_volume(imp);
  return error;
}

// Frees the handles and the record only. The GEOM consumer and the device reference are the
// business of iso_mountfs, cd9660_mount and cd9660_unmount.
void iso_free_volume(cd9660_volume *imp) {
  if ((imp->im_flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr) {
    if (imp->im_d2l != nullptr) cd9660_iconv->close(imp->im_d2l);
    if (imp->im_l2d != nullptr) cd9660_iconv->close(imp->im_l2d);
  }
  free(imp, M_ISOFSMNT);
}

// ---- the mount ----------------------------------------------------------------

namespace {

// Each bit is set exactly when the option of that name is present; the
// older call writes "rrip", "nogens" and the like for the cleared states.
constexpr struct {
  const char *name;
  int bit;
} kOptionBits[] = {
    {"norrip", CD9660_NORRIP},   {"gens", CD9660_GENS},
    {"extatt", CD9660_EXTATT},   {"nojoliet", CD9660_NOJOLIET},
    {"brokenjoliet", CD9660_BROKENJOLIET}, {"kiconv", CD9660_KICONV},
};

constexpr int kMaxIosize = 131072;

bool has_opt(mount_option_list *opts, const char *name) {
  // Only presence counts, so no value or length is asked for.
  return vfs_getopt(opts, name, nullptr, nullptr) == 0;
}

cd9660_volume *volume(struct mount *mp) { return static_cast<cd9660_volume *>(mp->mnt_data); }

// The device vnode a "from" path names, referenced and unlocked.
int cd9660_lookup_device(const char *path, struct thread *td, struct vnode **vpp) {
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, path, td);
  int error = namei(&nd);
  *vpp = nullptr;
  if (error != 0) return error;
  // Frees just the path buffer of the lookup; the vnode reference passes to the caller, who must
  // drop it with vrele.
  NDFREE(&nd, ND_ONLY_BUFFER);
  *vpp = nd.ni_vp;
  return 0;
}

}  // namespace

// The caller's reference on devvp becomes the mount's on success and remains the caller's on
// failure. Once the device is open, each error path has to close the consumer.
int iso_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td) {
  struct cdev *dev = devvp->v_rdev;
  struct g_consumer *cp = nullptr;
  (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
  int error = g_vfs_topology_call([&] { return g_vfs_open(devvp, &cp, "cd9660", 0); });
  (void)VOP_UNLOCK(devvp, 0, td);
  if (error != 0) return error;

  if (dev->si_iosize_max != 0) mp->mnt_iosize_max = static_cast<uint32_t>(dev->si_iosize_max);
  if (mp->mnt_iosize_max > kMaxIosize) mp->mnt_iosize_max = kMaxIosize;

  mount_option_list *opts = mp->mnt_optnew;
  iso_mount_args args = {};
  for (const auto &o : kOptionBits)
    if (has_opt(opts, o.name)) args.flags |= o.bit;
  // A missing or unreadable number means the session starts at sector 0.
  if (vfs_scanopt(opts, "ssector", "%d", &args.ssector) != 1) args.ssector = 0;
  // With conversion asked for and available, both character sets are required. Without a converter
  // the option has no effect and neither name is looked up.
  if ((args.flags & CD9660_KICONV) != 0 && cd9660_iconv != nullptr) {
    args.cs_local = vfs_getopts(opts, "cs_local", &error);
    if (error == 0) args.cs_disk = vfs_getopts(opts, "cs_disk", &error);
    if (error != 0) {
      g_vfs_close_giant(cp, td);
      return error;
    }
  }

  cd9660_volume *imp;
  if ((error = iso_read_volume(devvp, &args, &imp)) != 0) {
    g_vfs_close_giant(cp, td);
    return error;
  }
  imp->im_cp = cp;
  imp->im_bo = &devvp->v_bufobj;
  imp->im_mountp = mp;
  imp->im_dev = dev;
  imp->im_devvp = devvp;
  // Set only after the volume is complete, so a failed mount leaves no pointer to a freed record.
  mp->mnt_data = imp;
  mp->mnt_stat.f_fsid.val[0] = dev2udev(dev);
  mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
  mp->mnt_stat.f_iosize = static_cast<uint64_t>(imp->logical_block_size);
  mp->mnt_maxsymlinklen = 0;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_LOCAL;
  MNT_IUNLOCK(mp);
  return 0;
}

namespace {

int cd9660_mount(struct mount *mp, struct thread *td) {
  if ((mp->mnt_flag & MF_READ_ONLY) == 0) return EROFS;
  int error;
  char *fspec = vfs_getopts(mp->mnt_optnew, "from", &error);
  if (error != 0) return error;
  if (fspec == nullptr) return EINVAL;
  if (mp->mnt_flag & MF_UPDATE) {
    void *exp;
    int len;
    // An export request ends the update here. A record of another size, or one whose first word is
    // zero, falls through to the device check.
    if (vfs_getopt(mp->mnt_optnew, "export", &exp, &len) == 0 &&
        len == static_cast<int>(sizeof(struct export_args)) && *static_cast<uint32_t *>(exp) != 0)
      return vfs_export(mp, static_cast<struct export_args *>(exp));
  }

  struct vnode *devvp;
  if ((error = cd9660_lookup_device(fspec, td, &devvp)) != 0) return error;
  if (!vn_isdisk(devvp, &error)) {
    vrele(devvp);
    return error;
  }
  // Reading the disk needs read access to its node, or privilege.
  (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY, td);
  error = VOP_ACCESS(devvp, VREAD, td->td_ucred, td);
  if (error != 0) error = suser(td);
  if (error != 0) {
    vput(devvp);
    return error;
  }
  (void)VOP_UNLOCK(devvp, 0, td);

  if ((mp->mnt_flag & MF_UPDATE) == 0) {
    error = iso_mountfs(devvp, mp, td);
  } else {
    // An update must name the device already mounted. The lookup took an extra reference, dropped
    // here on a match and in the error path below otherwise.
    if (devvp != volume(mp)->im_devvp) error = EINVAL;
    else vrele(devvp);  // the mount holds the device already
  }
  if (error != 0) {
    vrele(devvp);
    return error;
  }
  vfs_mountedfrom(mp, fspec);
  return 0;
}

// The older call: its argument record becomes an option list.
int cd9660_cmount(struct mntarg *ma, void *data, int flags, struct thread *td) {
  struct {
    uint32_t fspec;
    struct export_args exp;
    uint32_t flags;
    uint32_t ssector;
    uint32_t cs_disk;
    uint32_t cs_local;
  } args;
  // The record holds 32-bit user addresses, so its size must not drift with the kernel's pointer
  // width; copyin would otherwise read misplaced fields.
  static_assert(sizeof(args) == 128);
  int error = copyin(data, &args, sizeof(args));
  if (error != 0) return error;
  auto user = [](uint32_t uaddr) { return reinterpret_cast<const void *>(uintptr_t(uaddr)); };
  ma = mount_argsu(ma, "from", user(args.fspec), MAXPATHLEN);
  ma = mount_arg(ma, "export", &args.exp, sizeof(args.exp));
  if (args.cs_disk != 0) ma = mount_argsu(ma, "cs_disk", user(args.cs_disk), 64);
  if (args.cs_local != 0) ma = mount_argsu(ma, "cs_local", user(args.cs_local), 64);
  ma = mount_argf(ma, "ssector", "%u", args.ssector);
  // mount_argb drops the "no" when its flag is set.
  ma = mount_argb(ma, !(args.flags & CD9660_NORRIP), "norrip");
  // Options named without "no" pass their flag as it is, the others inverted. A set CD9660_GENS
  // turns "nogens" into "gens", and a set CD9660_NORRIP keeps "norrip" whole, matching
  // kOptionBits.
  ma = mount_argb(ma, args.flags & CD9660_GENS, "nogens");
  ma = mount_argb(ma, args.flags & CD9660_EXTATT, "noextatt");
  ma = mount_argb(ma, !(args.flags & CD9660_NOJOLIET), "nojoliet");
  ma = mount_argb(ma, args.flags & CD9660_BROKENJOLIET, "nobrokenjoliet");
  ma = mount_argb(ma, args.flags & CD9660_KICONV, "nokiconv");
  return kernel_mount(ma, static_cast<uint32_t>(flags));
}

int cd9660_unmount(struct mount *mp, int mntflags, struct thread *td) {
  // Comes first because nodes point to the volume and the device. Unless forced, a busy vnode
  // makes this fail and the mount stays intact.
  int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td);
  if (error != 0) return error;
  cd9660_volume *imp = volume(mp);
  // Kept in a local for the release below; the consumer is closed while the device vnode is still
  // referenced, and the volume goes last.
  struct vnode *devvp = imp->im_devvp;
  g_vfs_close_giant(imp->im_cp, td);
  vrele(devvp);
  iso_free_volume(imp);
  mp->mnt_data = nullptr;
  MNT_ILOCK(mp);
  mp->mnt_flag &= ~MF_LOCAL;
  MNT_IUNLOCK(mp);
  return 0;
}

int cd9660_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *) {
  // The root's number is derived from the saved record, so after a switch to Joliet this yields
  // the Joliet root. The vnode comes back exclusively locked whatever flags says.
  cd9660_volume *imp = volume(mp);
  // A Rock Ridge root takes its attributes from its own "." record.
  return cd9660_vget_internal(mp, isodirino(imp->root, imp), LK_EXCLUSIVE, vpp,
                              imp->iso_ftype == CD9660_FT_RRIP, imp->root);
}

int cd9660_statfs(struct mount *mp, struct statfs *sbp, struct thread *) {
  cd9660_volume *imp = volume(mp);
  sbp->f_bsize = static_cast<uint64_t>(imp->logical_block_size);
  sbp->f_iosize = static_cast<uint64_t>(imp->logical_block_size);
  sbp->f_blocks = static_cast<uint64_t>(imp->volume_space_size);
  // A read-only medium has no free space to offer, and files are not counted.
  sbp->f_bfree = 0;
  sbp->f_bavail = 0;
  sbp->f_files = 0;
  sbp->f_ffree = 0;
  return 0;
}

int cd9660_vget(struct mount *mp, ino_t ino, int flags, struct vnode **vpp) {
  // With only a number at hand no directory record is passed, unlike in cd9660_root.
  return cd9660_vget_internal(mp, static_cast<uint32_t>(ino), flags, vpp, false, nullptr);
}

// Turns a file handle back into a locked, referenced vnode, using the number that cd9660_vptofh
// stored in it.
int cd9660_fhtovp(struct mount *mp, struct fid *fhp, struct vnode **vpp) {
  cd9660_fid ifh;
  bcopy(fhp, &ifh, sizeof(ifh));
  struct vnode *nvp;
  int error = VFS_VGET(mp, ifh.cfid_ino, LK_EXCLUSIVE, &nvp);
  if (error != 0) {
    *vpp = nullptr;
    return error;
  }
  auto *ip = static_cast<cd9660_node *>(nvp->v_data);
  if (ip->inode_mode == 0) {  // the record no longer describes a file
    vput(nvp);
    *vpp = nullptr;
    return ESTALE;
  }
  cd9660_create_vobject(nvp, ip);
  *vpp = nvp;
  return 0;
}

int cd9660_vptofh(struct vnode *vp, struct fid *fhp) {
  auto *ip = static_cast<cd9660_node *>(vp->v_data);
  cd9660_fid ifh = {sizeof(cd9660_fid), 0, ip->i_number, static_cast<int32_t>(ip->iso_start)};
  bcopy(&ifh, fhp, sizeof(ifh));
  return 0;
}

struct vfsops cd9660_vfsops = {
    .vfs_mount = cd9660_mount,
    .vfs_cmount = cd9660_cmount,
    .vfs_unmount = cd9660_unmount,
    .vfs_root = cd9660_root,
    .vfs_statfs = cd9660_statfs,
    .vfs_vget = cd9660_vget,
    .vfs_fhtovp = cd9660_fhtovp,
    .vfs_vptofh = cd9660_vptofh,
};

}  // namespace

// The type number is assigned when the file system is registered, and iso_mountfs then uses it as
// the second half of the file system id.
struct vfsconf cd9660_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "cd9660",
    .vfc_vfsops = &cd9660_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_READ_ONLY,
};

namespace {
moduledata_t cd9660_mod = {"cd9660", vfs_modevent, &cd9660_vfsconf};
}  // namespace
DECLARE_MODULE(cd9660, cd9660_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
