// FAT nodes: finding or loading the node of a directory entry, writing the
// entry back with its time stamps, truncating and growing files, re-keying
// a node whose entry moved, and the end of a node's life.

#include "fs/msdosfs/denode.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "vm/vm_extern.h"

// Keeps an in-memory node for a directory entry in use and carries changes back to the volume.
// deget finds the node by an identity made from the entry's cluster and offset, or loads it and
// enters it in the vnode hash. Changes set flags, msdosfs_detimes turns them into time stamps, and
// deupdat writes the entry once DN_MODIFIED is set. detrunc and deextend call each other: a longer
// length goes to deextend, and a failed growth is undone by detrunc. msdosfs_inactive frees the
// clusters of an unlinked file, msdosfs_reclaim the node itself.
MALLOC_DEFINE(M_MSDOSFSNODE, "MSDOSFS node", "MSDOSFS vnode private part");

namespace {

constexpr uint16_t kDate1980 = 0x0021;  // 1 January 1980
constexpr uint32_t kWholeChain = 0xffff;

// Nonzero means no match. The hash takes just the low 32 bits of the identity, so nodes with equal
// hash values are told apart here by all 64.
int de_vncmpf(struct vnode *vp, void *arg) {
  return VTODE(vp)->de_inode != *static_cast<uint64_t *>(arg);
}

bool is_root_entry(const msdosfs_volume *pmp, uint32_t dirclust, uint32_t diroffset) {
  if (diroffset != MSDOSFSROOT_OFS) return false;
  return FAT32(pmp) ? dirclust == pmp->pm_rootdirblk : dirclust == MSDOSFSROOT;
}

// de_pmp must be set first: de_entry_cluster reads the FAT type from it.
void DE_INTERNALIZE(msdosfs_node *dep, const struct direntry *dp) {
  memcpy(dep->de_Name, dp->deName, 11);
  dep->de_Attributes = dp->deAttributes;
  dep->de_LowerCase = dp->deLowerCase;
  dep->de_CHun = dp->deCHundredth;
  dep->de_CTime = getushort(dp->deCTime);
  dep->de_CDate = getushort(dp->deCDate);
  dep->de_ADate = getushort(dp->deADate);
  dep->de_MTime = getushort(dp->deMTime);
  dep->de_MDate = getushort(dp->deMDate);
  dep->de_StartCluster = de_entry_cluster(dep->de_pmp, dp);
  dep->de_FileSize = getulong(dp->deFileSize);
}

bool is_fixed_root(struct vnode *vp, const msdosfs_volume *pmp) {
  return (vp->v_vflag & VV_ROOT) != 0 && !FAT32(pmp);
}

}  // namespace

uint32_t de_entry_cluster(const msdosfs_volume *pmp, const struct direntry *dp) {
  uint32_t cn = getushort(dp->deStartCluster);
  if (FAT32(pmp)) cn |= static_cast<uint32_t>(getushort(dp->deHighClust)) << 16;
  return cn;
}

void DE_EXTERNALIZE(struct direntry *dp, const msdosfs_node *dep) {
  memcpy(dp->deName, dep->de_Name, 11);
  dp->deAttributes = dep->de_Attributes;
  dp->deLowerCase = dep->de_LowerCase;
  dp->deCHundredth = dep->de_CHun;
  putushort(dp->deCTime, dep->de_CTime);
  putushort(dp->deCDate, dep->de_CDate);
  putushort(dp->deADate, dep->de_ADate);
  putushort(dp->deHighClust, dep->de_StartCluster >> 16);
  putushort(dp->deMTime, dep->de_MTime);
  putushort(dp->deMDate, dep->de_MDate);
  putushort(dp->deStartCluster, dep->de_StartCluster);
  // A directory's size is stored as 0; deget works it out again from the chain.
  putulong(dp->deFileSize, (dep->de_Attributes & ATTR_DIRECTORY) ? 0 : dep->de_FileSize);
}

void msdosfs_detimes(msdosfs_node *dep) {
  if ((dep->de_flag & (DN_UPDATE | DN_CREATE | DN_ACCESS)) == 0) return;
  struct timespec now;
  vfs_timestamp(&now);
  if (dep->de_flag & DN_UPDATE) {
    unix2dostime(&now, &dep->de_MDate, &dep->de_MTime, nullptr);
    dep->de_Attributes |= ATTR_ARCHIVE;
    dep->de_flag |= DN_MODIFIED;
  }
  if ((dep->de_pmp->pm_flags & MSDOSFS_NOWIN95) == 0) {
    if (dep->de_flag & DN_ACCESS) {
      uint16_t adate;
      unix2dostime(&now, &adate, nullptr, nullptr);
      // The access date counts whole days, so further reads on the same day do not dirty the node.
      if (adate != dep->de_ADate) {
        dep->de_ADate = adate;
        dep->de_flag |= DN_MODIFIED;
      }
    }
    if (dep->de_flag & DN_CREATE) {
      unix2dostime(&now, &dep->de_CDate, &dep->de_CTime, &dep->de_CHun);
      dep->de_flag |= DN_MODIFIED;
    }
  }
  dep->de_flag &= ~static_cast<u_long>(DN_UPDATE | DN_CREATE | DN_ACCESS);
}

int deget(msdosfs_volume *pmp, uint32_t dirclust, uint32_t diroffset, msdosfs_node **depp) {
  struct mount *mntp = pmp->pm_mountp;
  struct thread *td = curthread;
  *depp = nullptr;
  // Both names of the FAT32 root must give one identity, or it could get two nodes.
  if (FAT32(pmp) && dirclust == MSDOSFSROOT) dirclust = pmp->pm_rootdirblk;
  uint64_t inode = de_identity(pmp, dirclust, diroffset);

  struct vnode *nvp;
  int error = vfs_hash_get(mntp, static_cast<uint32_t>(inode), LK_EXCLUSIVE, td, &nvp, de_vncmpf, &inode);
  if (error != 0) return error;
  if (nvp != nullptr) {
    *depp = VTODE(nvp);
    return 0;
  }

  // M_ZERO leaves de_pmp null until the node has won its place in the hash; msdosfs_inactive
  // relies on this to spot a node that was never loaded.
  auto *ldep = static_cast<msdosfs_node *>(malloc(sizeof(msdosfs_node), M_MSDOSFSNODE, M_WAITOK | M_ZERO));
  if ((error = getnewvnode("msdosfs", mntp, &msdosfs_vnodeops, &nvp)) != 0) {
    free(ldep, M_MSDOSFSNODE);
    return error;
  }
  nvp->v_data = ldep;
  ldep->de_vnode = nvp;
  ldep->de_flag = 0;
  ldep->de_dirclust = dirclust;
  ldep->de_diroffset = diroffset;
  ldep->de_inode = inode;
  fc_purge(ldep, 0);

  struct vnode *xvp;
  // The allocations since the lookup may sleep, so another thread can have inserted the same
  // entry; its node then comes back in xvp. ldep is not freed here, because it now belongs to nvp
  // and goes in msdosfs_reclaim.
  error = vfs_hash_insert(nvp, static_cast<uint32_t>(inode), LK_EXCLUSIVE, td, &xvp, de_vncmpf, &inode);
  if (error != 0) return error;
  if (xvp != nullptr) {
    *depp = VTODE(xvp);
    return 0;
  }
  ldep->de_pmp = pmp;
  ldep->de_refcnt = 1;

  if (is_root_entry(pmp, dirclust, diroffset)) {
    nvp->v_vflag |= VV_ROOT;
    ldep->de_Attributes = ATTR_DIRECTORY;
    ldep->de_LowerCase = 0;
    if (FAT32(pmp)) {
      ldep->de_StartCluster = pmp->pm_rootdirblk;
    } else {
      ldep->de_StartCluster = MSDOSFSROOT;
      ldep->de_FileSize = pmp->pm_rootdirsize * DEV_BSIZE;
    }
    ldep->de_CHun = 0;
    ldep->de_CTime = 0;
    ldep->de_CDate = kDate1980;
    ldep->de_ADate = kDate1980;
    ldep->de_MTime = 0;
    ldep->de_MDate = kDate1980;
  } else {
    struct buf *bp;
    struct direntry *direntptr;
    if ((error = readep(pmp, dirclust, diroffset, &bp, &direntptr)) != 0) {
      // Going inactive recycles a node whose name starts so.
      ldep->de_Name[0] = SLOT_DELETED;
      vput(nvp);
      return error;
    }
    DE_INTERNALIZE(ldep, direntptr);
    brelse(bp);
  }

  if (ldep->de_Attributes & ATTR_DIRECTORY) {
    // An entry at offset 0 counts as the directory's own '.', which must start at the cluster it
    // lies in.
    if (diroffset == 0 && ldep->de_StartCluster != dirclust) {
      printf("deget(): . entry at clust %ld != %ld\n", static_cast<long>(dirclust),
             static_cast<long>(ldep->de_StartCluster));
      ldep->de_StartCluster = dirclust;
    }
    nvp->v_type = VDIR;
    if (ldep->de_StartCluster != MSDOSFSROOT) {
      uint32_t size;
      // Directory entries carry no size, so the chain is measured by asking for a cluster past its
      // end: E2BIG is the expected result, with the cluster count in size. Three clusters and a
      // pm_cnshift of 12 give 3 << 12 = 12288 bytes.
      error = pcbmap(ldep, kWholeChain, nullptr, &size, nullptr);
      if (error == E2BIG)
        ldep->de_FileSize = size << pmp->pm_cnshift;
      else
        printf("deget(): pcbmap returned %d\n", error);
    }
  } else {
    nvp->v_type = VREG;
  }
  ldep->de_modrev = init_va_filerev();
  *depp = ldep;
  return 0;
}

int deupdat(msdosfs_node *dep, int waitfor) {
  if (dep->de_pmp->pm_flags & MSDOSFS_RONLY) return 0;
  msdosfs_detimes(dep);
  if ((dep->de_flag & DN_MODIFIED) == 0) return 0;
  dep->de_flag &= ~static_cast<u_long>(DN_MODIFIED);
  if (dep->de_Attributes & ATTR_DIRECTORY) return 0;
  if (dep->de_refcnt <= 0) return 0;
  struct buf *bp;
  struct direntry *dirp;
  if (int error = readde(dep, &bp, &dirp); error != 0) return error;
  DE_EXTERNALIZE(dirp, dep);
  if (waitfor) return bwrite(bp);
  bdwrite(bp);
  return 0;
}

int detrunc(msdosfs_node *dep, uint32_t length, int flags, struct ucred *cred, struct thread *td) {
  msdosfs_volume *pmp = dep->de_pmp;
  struct vnode *vp = DETOV(dep);
  bool isadir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
  if (is_fixed_root(vp, pmp)) {
    printf("detrunc(): can't truncate root directory, clust %ld, offset %ld\n", static_cast<long>(dep->de_dirclust),
           static_cast<long>(dep->de_diroffset));
    return EINVAL;
  }
  if (dep->de_FileSize < length) {
    vnode_pager_setsize(vp, length);
    return deextend(dep, length, cred);
  }

  // eofentry becomes the last cluster kept and chaintofree the first one to drop; CLUST_EOFE means
  // that no cluster is kept.
  uint32_t chaintofree = 0, eofentry = CLUST_EOFE;
  int error;
  if (length == 0) {
    chaintofree = dep->de_StartCluster;
    dep->de_StartCluster = 0;
  } else if ((error = pcbmap(dep, de_clcount(pmp, length) - 1, nullptr, &eofentry, nullptr)) != 0) {
    return error;
  }
  fc_purge(dep, de_clcount(pmp, length));

  // The rest of the last cluster kept is cleared, so that growing the file
  // again shows zeroes and a directory no stale entries.
  if (uint32_t boff = length & pmp->pm_crbomask; boff != 0) {
    struct buf *bp;
    if (isadir)
      error = bread(pmp->pm_devvp, cntobn(pmp, eofentry), int(pmp->pm_bpcluster), cred, &bp);
    else
      error = bread(vp, de_cluster(pmp, length), int(pmp->pm_bpcluster), cred, &bp);
    if (error != 0) {
      brelse(bp);
      return error;
    }
    // With 4096-byte clusters a length of 5000 gives boff 904, so bytes 904 to 4095 are cleared.
    memset(bp->b_data + boff, 0, pmp->pm_bpcluster - boff);
    if (flags & IOF_SYNC)
      (void)bwrite(bp);
    else
      bdwrite(bp);
  }

  // The order matters from here: buffers past the new end are dropped and a linked file's entry is
  // written before the chain is cut and freed. Otherwise old data could be written into reused
  // clusters, or an entry on disk could still lead to them after a crash.
  dep->de_FileSize = length;
  if (!isadir) dep->de_flag |= DN_UPDATE | DN_MODIFIED;
  int allerror = vtruncbuf(vp, cred, td, length, int(pmp->pm_bpcluster));
  error = deupdat(dep, 1);
  if (error != 0 && allerror == 0) allerror = error;

  if (eofentry != CLUST_EOFE) {
    // Marks the last kept cluster as the end and fetches its old successor into chaintofree in one
    // call.
    if ((error = fatentry(FAT_GET_AND_SET, pmp, eofentry, &chaintofree, CLUST_EOFE)) != 0) return error;
    dep->de_fc[FC_LASTFC] = {de_cluster(pmp, length - 1), eofentry};
  }
  // Nothing is freed if the file had no clusters or the chain already ended at the cluster kept.
  if (chaintofree != 0 && !MSDOSFSEOF(chaintofree, pmp->pm_fatmask)) {
    error = freeclusterchain(pmp, chaintofree);
    if (error != 0 && allerror == 0) allerror = error;
  }
  return allerror;
}

int deextend(msdosfs_node *dep, uint32_t length, struct ucred *cred) {
  msdosfs_volume *pmp = dep->de_pmp;
  if (is_fixed_root(DETOV(dep), pmp)) return EINVAL;
  if (dep->de_Attributes & ATTR_DIRECTORY) return EISDIR;
  if (length <= dep->de_FileSize) panic("deextend: file too large");
  // Zero when the growth stays in the last cluster: going from 5000 to 8000 bytes with 4096-byte
  // clusters is 2 - 2.
  uint32_t count = de_clcount(pmp, length) - de_clcount(pmp, dep->de_FileSize);
  if (count > 0) {
    if (count > pmp->pm_freeclustercount) return ENOSPC;
    // de_FileSize still holds the old length, so on failure detrunc drops what was added and
    // cannot come back into deextend.
    if (int error = extendfile(dep, count, nullptr, nullptr, DE_CLEAR); error != 0) {
      (void)detrunc(dep, dep->de_FileSize, 0, cred, nullptr);
      return error;
    }
  }
  dep->de_FileSize = length;
  dep->de_flag |= DN_UPDATE | DN_MODIFIED;
  return deupdat(dep, 1);
}

// The caller sets de_dirclust and de_diroffset to the new place first. Without the rehash, deget
// would look under the new identity and miss this node.
void reinsert(msdosfs_node *dep) {
  dep->de_inode = de_identity(dep->de_pmp, dep->de_dirclust, dep->de_diroffset);
  vfs_hash_rehash(DETOV(dep), static_cast<uint32_t>(dep->de_inode));
}

int msdosfs_inactive(struct vop_inactive_args *ap) {
  struct vnode *vp = ap->a_vp;
  msdosfs_node *dep = VTODE(vp);
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "msdosfs_inactive(): pushing active");
  if (dep->de_pmp == nullptr) {  // lost the race to load the entry: never a file
    vrecycle(vp, ap->a_td);
    return 0;
  }
  int error = 0;
  if (dep->de_Name[0] != SLOT_DELETED) {
    // An unlinked file keeps its clusters until its last user is gone; they are freed here.
    if (dep->de_refcnt <= 0 && (vp->v_mount->mnt_flag & MF_READ_ONLY) == 0) {
      error = detrunc(dep, 0, 0, nullptr, ap->a_td);
      dep->de_flag |= DN_UPDATE;
      // Makes the test below recycle the vnode, so that a later deget for this slot loads the
      // entry afresh.
      dep->de_Name[0] = SLOT_DELETED;
    }
    (void)deupdat(dep, 0);
  }
  if (dep->de_Name[0] == SLOT_DELETED) vrecycle(vp, ap->a_td);
  return error;
}

int msdosfs_reclaim(struct vop_reclaim_args *ap) {
  struct vnode *vp = ap->a_vp;
  if (prtactive && vrefcnt(vp) != 0) vn_printf(vp, "%s\n", "msdosfs_reclaim(): pushing active");
  vnode_destroy_vobject(vp);
  // Must come before the free, because a hash lookup compares through v_data.
  vfs_hash_remove(vp);
  free(vp->v_data, M_MSDOSFSNODE);
  vp->v_data = nullptr;
  return 0;
}
