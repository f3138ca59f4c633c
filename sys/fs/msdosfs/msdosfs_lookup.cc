// FAT directory entries: looking a name up (and finding room for a new
// entry on the way), writing an entry with its long-name slots, removing
// one, reading an entry's block, unique short names, and the checks of
// rename, rmdir and mount.

#include "fs/msdosfs/denode.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Searches and edits directories as arrays of fixed-size entries, in which a long name fills slots
// just before its short entry. msdosfs_lookup leaves its result in the directory node's
// de_fndoffset and de_fndcnt, and createde and removede act on these, so the directory must not
// change between the two steps. Directory clusters are located with pcbmap and read through the
// device vnode. A node is identified by the cluster and offset of its entry, or for a directory by
// its own first cluster, and the root has a special pair. The remaining checks scan entries
// through walk_dir or climb by "..".
constexpr uint32_t kEntrySize = sizeof(struct direntry);
// Names on disk are 11 bytes padded with blanks and without a terminator, so they are compared
// over the full 11 bytes.
constexpr uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
constexpr uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// dirofs may count from the start of the directory; masking leaves the offset within its cluster,
// which is what bp must hold.
struct direntry *bptoep(const msdosfs_volume *pmp, struct buf *bp, uint32_t dirofs) {
  return reinterpret_cast<struct direntry *>(bp->b_data + (dirofs & pmp->pm_crbomask));
}

struct direntry *entries(struct buf *bp) { return reinterpret_cast<struct direntry *>(bp->b_data); }

// As with read_block, a failed read leaves no buffer for the caller to release.
int read_dir_block(msdosfs_volume *pmp, int64_t bn, int size, struct buf **bpp) {
  int error = bread(pmp->pm_devvp, bn, size, nullptr, bpp);
  if (error != 0) {
    brelse(*bpp);
    *bpp = nullptr;
  }
  return error;
}

// Calls fn(entry) for each entry of each cluster of a directory until it
// returns true; 0 when fn stopped or the chain ended, else the error.
template <class F>
int walk_dir(msdosfs_node *dep, F fn, bool *stopped) {
  msdosfs_volume *pmp = dep->de_pmp;
  *stopped = false;
  for (uint32_t cn = 0;; cn++) {
    int64_t bn;
    int blsize;
    int error = pcbmap(dep, cn, &bn, nullptr, &blsize);
    // E2BIG is the normal end of the directory and is reported as success, with *stopped still
    // false.
    if (error != 0) return error == E2BIG ? 0 : error;
    struct buf *bp;
    if ((error = read_dir_block(pmp, bn, blsize, &bp)) != 0) return error;
    // Uses the size pcbmap gave, because the last cluster of a fixed root can be short.
    for (int i = 0; i < blsize / int(kEntrySize); i++) {
      if (fn(&entries(bp)[i])) {
        // The buffer is released as soon as fn stops the walk, so fn must copy out what it needs
        // and not keep the entry pointer.
        brelse(bp);
        *stopped = true;
        return 0;
      }
    }
    brelse(bp);
  }
}

bool is_dot_name(const struct componentname *cnp) {
  return cnp->cn_nameptr[0] == '.' &&
         (cnp->cn_namelen == 1 || (cnp->cn_namelen == 2 && cnp->cn_nameptr[1] == '.'));
}

const uint8_t *uname(const struct componentname *cnp) { return reinterpret_cast<const uint8_t *>(cnp->cn_nameptr); }

}  // namespace

// ---- lookup ----------------------------------------------------------------------

int msdosfs_lookup(struct vop_cachedlookup_args *ap) {
  // Finds a name in a locked directory and returns its vnode. When the last component is missing
  // and is to be created, the result is EJUSTRETURN, with the chosen place stored in the directory
  // node.
  struct vnode *vdp = ap->a_dvp;
  struct vnode **vpp = ap->a_vpp;
  struct componentname *cnp = ap->a_cnp;
  struct thread *td = cnp->cn_thread;
  uint32_t flags = cnp->cn_flags;
  uint32_t nameiop = cnp->cn_nameiop;
  bool islastcn = (flags & CN_IS_LAST) != 0;
  msdosfs_node *dp = VTODE(vdp);
  msdosfs_volume *pmp = dp->de_pmp;
  *vpp = nullptr;

  uint32_t isadir, scn, cluster = 0, blkoff = 0;
  if ((vdp->v_vflag & VV_ROOT) && is_dot_name(cnp)) {
    // The root holds no "." or ".." entries: both name the root.
    isadir = ATTR_DIRECTORY;
    scn = MSDOSFSROOT;
    cluster = MSDOSFSROOT;
    blkoff = MSDOSFSROOT_OFS;
  } else {
    uint8_t dosfilename[12];
    int wincnt = 1;
    bool olddos = true;
    // The result decides how entries are matched and how many are needed. With 1 the short entry
    // is enough; with 2 long-name slots are wanted too, but the short name may still match; with 3
    // only the long name can match. The added 1 is the short entry itself.
    switch (unix2dosfn(uname(cnp), dosfilename, cnp->cn_namelen, 0, pmp)) {
      case 0:
        return EINVAL;
      case 1:
        break;
      case 2:
        wincnt = winSlotCnt(uname(cnp), cnp->cn_namelen, pmp) + 1;
        break;
      case 3:
        olddos = false;
        wincnt = winSlotCnt(uname(cnp), cnp->cn_namelen, pmp) + 1;
        break;
    }
    // On short-name mounts the slots are neither matched nor written, so one entry suffices and
    // the short name alone decides.
    if (pmp->pm_flags & MSDOSFS_SHORTNAME) {
      wincnt = 1;
      olddos = true;
    }
    int unlen = winLenFixup(uname(cnp), cnp->cn_namelen);

    // Room for a new entry is looked for only when one may be made.
    int slotcount = ((nameiop == CREATE || nameiop == RENAME) && islastcn) ? 0 : wincnt;
    uint32_t slotoffset = 0;
    // -1 means that no long name is pending. It is restored at each entry that breaks a sequence
    // of slots, so that a stale name is not matched with a later short entry.
    int chksum = -1;
    uint32_t diroff = 0;
    struct direntry *dep = nullptr;
    struct buf *bp = nullptr;
    bool found = false;
    mbnambuf_init();
    for (uint32_t frcn = 0; !found; frcn++) {
      int64_t bn;
      int blsize;
      int error = pcbmap(dp, frcn, &bn, &cluster, &blsize);
      if (error == E2BIG) break;
      if (error != 0) return error;
      if ((error = read_dir_block(pmp, bn, blsize, &bp)) != 0) return error;
      for (blkoff = 0; blkoff < uint32_t(blsize); blkoff += kEntrySize, diroff += kEntrySize) {
        dep = reinterpret_cast<struct direntry *>(bp->b_data + blkoff);
        if (dep->deName[0] == SLOT_EMPTY || dep->deName[0] == SLOT_DELETED) {
          chksum = -1;
          mbnambuf_init();
          // Counts adjacent free entries until enough are found, while slotoffset follows the last
          // one, where the short entry will go. After that the place stays fixed, so the first fit
          // is used.
          if (slotcount < wincnt) {
            slotcount++;
            slotoffset = diroff;
          }
          // SLOT_EMPTY also means that nothing after it is in use, so the search can end here.
          if (dep->deName[0] == SLOT_EMPTY) break;
          continue;
        }
        // A used entry breaks a run of free ones that is still too short; a run already long
        // enough is kept.
        if (slotcount < wincnt) slotcount = 0;
        if (dep->deAttributes == ATTR_WIN95) {
          if ((pmp->pm_flags & MSDOSFS_SHORTNAME) == 0)
            chksum = win2unixfn(reinterpret_cast<struct winentry *>(dep), chksum, pmp);
          continue;
        }
        chksum = winChkName(uname(cnp), unlen, chksum, pmp);
        // A result of -2 rejects the entry without trying its short name, and volume labels are
        // not files.
        if (chksum == -2 || (dep->deAttributes & ATTR_VOLUME)) {
          chksum = -1;
          continue;
        }
        // The checksum kept in the slots must match the one computed from this short name.
        // Otherwise the slots belong to some other entry, for example one deleted by a system that
        // ignores long names.
        bool chksum_ok = chksum == winChksum(dep->deName);
        if (!chksum_ok && (!olddos || bcmp(dosfilename, dep->deName, 11) != 0)) {
          chksum = -1;
          continue;
        }
        // removede and createde start from this offset, so it has to point at the short entry and
        // not at its first slot.
        dp->de_fndoffset = diroff;
        dp->de_fndcnt = (chksum_ok && nameiop == RENAME) ? wincnt - 1 : 0;
        found = true;
        break;
      }
      if (!found) {
        // blkoff short of the block size means that the inner loop broke off at a free entry, so
        // later clusters need not be read.
        bool at_end = blkoff < uint32_t(blsize);  // stopped at a free entry
        brelse(bp);
        bp = nullptr;
        if (at_end) break;
      }
    }

    if (!found) {
      // Where a new entry would go, its long-name slots before it.
      if (slotcount == 0) {
        slotcount = 1;
        slotoffset = diroff;
      }
      // Leaves room for slots not yet counted. If wincnt is 3 and the only free entry counted is
      // the end marker at 320, the short entry goes at 320 + 64 = 384 and its slots at 352 and
      // 320.
      if (wincnt > slotcount) slotoffset += kEntrySize * uint32_t(wincnt - slotcount);
      // A directory whose reference count is zero has been removed, so nothing may be created in
      // it and the answer is ENOENT.
      if ((nameiop == CREATE || nameiop == RENAME) && islastcn && dp->de_refcnt != 0) {
        if (int error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td); error != 0) return error;
        dp->de_fndoffset = slotoffset;
        dp->de_fndcnt = wincnt - 1;
        cnp->cn_flags |= CN_SAVE_NAME;
        return EJUSTRETURN;
      }
      return ENOENT;
    }

    isadir = dep->deAttributes & ATTR_DIRECTORY;
    scn = de_entry_cluster(pmp, dep);
    // The FAT32 root can appear by its real cluster number. It is mapped to MSDOSFSROOT so that
    // the root is always fetched under one identity and does not get two nodes.
    if (FAT32(pmp) && scn == pmp->pm_rootdirblk) scn = MSDOSFSROOT;
    if (isadir) {
      cluster = scn;
      blkoff = cluster == MSDOSFSROOT ? MSDOSFSROOT_OFS : 0;
    } else if (cluster == MSDOSFSROOT) {
      // Clusters of the fixed root have no number of their own, so the offset must count from the
      // start of the directory.
      blkoff = diroff;
    }
    brelse(bp);
  }

  // Turned back to the real cluster number, because that is what de_StartCluster is compared with
  // on the next line.
  if (FAT32(pmp) && scn == MSDOSFSROOT) scn = pmp->pm_rootdirblk;
  bool is_self = isadir && dp->de_StartCluster == scn;
  msdosfs_node *tdp;
  int error;

  if (nameiop == DELETE && islastcn) {
    if (blkoff == MSDOSFSROOT_OFS) return EROFS;
    if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0) return error;
    // The name refers to the directory already held, so it gets one more reference. Fetching it
    // with deget would try to take a lock this thread already owns.
    if (is_self) {
      vref(vdp);
      *vpp = vdp;
      return 0;
    }
    if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
    *vpp = DETOV(tdp);
    return 0;
  }

  if (nameiop == RENAME && islastcn) {
    if (blkoff == MSDOSFSROOT_OFS) return EROFS;
    if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0) return error;
    // The directory itself cannot be renamed through its own "." entry.
    if (is_self) return EISDIR;
    if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
    *vpp = DETOV(tdp);
    cnp->cn_flags |= CN_SAVE_NAME;
    return 0;
  }

  // The parent is unlocked while it is fetched; the root's ".." is the root
  // itself, already locked, and is taken as "." is.
  if ((flags & CN_IS_DOTDOT) && !is_self) {
    (void)VOP_UNLOCK(vdp, 0, td);
    // Locks are taken from parent to child. Waiting for the parent while holding the child could
    // deadlock with a lookup coming down, so the child is locked again only afterwards, even if
    // deget failed.
    error = deget(pmp, cluster, blkoff, &tdp);
    (void)vn_lock(vdp, LK_EXCLUSIVE | LK_RETRY, td);
    if (error != 0) return error;
    *vpp = DETOV(tdp);
  } else if (is_self) {
    vref(vdp);
    *vpp = vdp;
  } else {
    if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0) return error;
    *vpp = DETOV(tdp);
  }
  if (cnp->cn_flags & CN_MAKE_ENTRY) cache_enter(vdp, *vpp, cnp);
  return 0;
}

// ---- entries ----------------------------------------------------------------------

int createde(msdosfs_node *dep, msdosfs_node *ddep, msdosfs_node **depp, struct componentname *cnp) {
  // Writes the entry of dep into ddep at the place the last lookup chose, followed by its
  // long-name slots. With a non-null depp it also returns the new node.
  msdosfs_volume *pmp = ddep->de_pmp;
  int error;
  // The short entry has the highest offset, so testing it covers the slots as well. With 4096-byte
  // clusters, a size of 4096 and an entry at 4160, 4160 + 32 - 4096 = 96 bytes are missing, which
  // takes one cluster.
  if (ddep->de_fndoffset >= ddep->de_FileSize) {
    uint32_t grow = de_clcount(pmp, ddep->de_fndoffset + kEntrySize - ddep->de_FileSize);
    if ((error = extendfile(ddep, grow, nullptr, nullptr, DE_CLEAR)) != 0) {
      (void)detrunc(ddep, ddep->de_FileSize, 0, nullptr, nullptr);
      return error;
    }
    ddep->de_FileSize += grow << pmp->pm_cnshift;
  }

  int64_t bn;
  int blsize;
  uint32_t dirclust;
  if ((error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, &dirclust, &blsize)) != 0) return error;
  // Saved now because the slot loop below moves de_fndoffset backwards, while the new node is
  // identified by its short entry.
  uint32_t diroffset = ddep->de_fndoffset;
  if (dirclust != MSDOSFSROOT) diroffset &= pmp->pm_crbomask;
  struct buf *bp;
  if ((error = read_dir_block(pmp, bn, blsize, &bp)) != 0) return error;
  struct direntry *ndep = bptoep(pmp, bp, ddep->de_fndoffset);
  DE_EXTERNALIZE(ndep, dep);

  // Long-name slots go backwards from the entry: slot 1 right before it.
  if (ddep->de_fndcnt > 0) {
    // Each slot carries the checksum of the short name, which lets lookup tell that they belong
    // together.
    uint8_t chksum = winChksum(ndep->deName);
    for (int cnt = 1; ddep->de_fndcnt-- > 0; cnt++) {
      // The next slot lies in the previous cluster of the directory. Clusters need not be adjacent
      // on disk, so this block is written and the earlier one found through pcbmap.
      if ((ddep->de_fndoffset & pmp->pm_crbomask) == 0) {
        if ((error = bwrite(bp)) != 0) return error;
        ddep->de_fndoffset -= kEntrySize;
        if ((error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, nullptr, &blsize)) != 0) return error;
        if ((error = read_dir_block(pmp, bn, blsize, &bp)) != 0) return error;
        ndep = bptoep(pmp, bp, ddep->de_fndoffset);
      } else {
        ndep--;
        ddep->de_fndoffset -= kEntrySize;
      }
      if (!unix2winfn(uname(cnp), cnp->cn_namelen, reinterpret_cast<struct winentry *>(ndep), cnt, chksum, pmp))
        break;
    }
  }
  if ((error = bwrite(bp)) != 0) return error;

  if (depp == nullptr) return 0;
  // A directory is identified by its own first cluster and offset 0, not by the place of its
  // entry, so that every path to it gives the same node.
  if (dep->de_Attributes & ATTR_DIRECTORY) {
    dirclust = dep->de_StartCluster;
    if (FAT32(pmp) && dirclust == pmp->pm_rootdirblk) dirclust = MSDOSFSROOT;
    diroffset = dirclust == MSDOSFSROOT ? MSDOSFSROOT_OFS : 0;
  }
  return deget(pmp, dirclust, diroffset, depp);
}

// Marks the entry that the last lookup found in pdep, and its slots, as deleted. The file's
// clusters are not touched here; only the reference count of dep is lowered.
int removede(msdosfs_node *pdep, msdosfs_node *dep) {
  msdosfs_volume *pmp = pdep->de_pmp;
  uint32_t offset = pdep->de_fndoffset;
  bool nowin95 = (pmp->pm_flags & MSDOSFS_NOWIN95) != 0;
  dep->de_refcnt--;
  for (;;) {
    int64_t bn;
    int blsize;
    int error = pcbmap(pdep, de_cluster(pmp, offset), &bn, nullptr, &blsize);
    if (error != 0) return error;
    struct buf *bp;
    if ((error = read_dir_block(pmp, bn, blsize, &bp)) != 0) return error;
    struct direntry *ep = bptoep(pmp, bp, offset);
    // Coming back into an earlier cluster: its last entry must be a slot.
    if (ep->deAttributes != ATTR_WIN95 && offset != pdep->de_fndoffset) {
      brelse(bp);
      break;
    }
    // Every slot right before the entry goes, whoever's it is.
    bool earlier_cluster = false;
    for (;;) {
      ep->deName[0] = SLOT_DELETED;
      // Without long-name support the preceding entries are left alone.
      if (nowin95) break;
      if ((offset & pmp->pm_crbomask) == 0) {
        // At the first entry of a cluster more slots may lie at the end of the previous one,
        // unless this is the start of the directory.
        earlier_cluster = offset != 0;
        break;
      }
      if (ep[-1].deAttributes != ATTR_WIN95) break;
      offset -= kEntrySize;
      ep--;
    }
    if ((error = bwrite(bp)) != 0) return error;
    if (!earlier_cluster) break;
    // Steps to the last entry of the previous cluster, where the test at the top of the loop
    // decides whether it is a slot.
    offset -= kEntrySize;
  }
  return 0;
}

// Reads the directory block holding one entry. On success *bpp belongs to the caller, and *epp
// points into it, so it is valid only until that buffer is released.
int readep(msdosfs_volume *pmp, uint32_t dirclust, uint32_t diroffset, struct buf **bpp, struct direntry **epp) {
  *bpp = nullptr;
  uint32_t blsize = pmp->pm_bpcluster;
  uint32_t clusterstart = diroffset & ~pmp->pm_crbomask;
  int64_t bn;
  if (dirclust == MSDOSFSROOT) {
    uint32_t rootbytes = pmp->pm_rootdirsize * DEV_BSIZE;
    if (diroffset >= rootbytes) return EINVAL;
    // A fixed root may end inside a cluster. With 14336 bytes and 4096-byte clusters, offset 13000
    // starts at 12288 and only 2048 bytes are read.
    if (rootbytes - clusterstart < blsize) blsize = rootbytes - clusterstart;
    bn = pmp->pm_rootdirblk + (clusterstart >> pmp->pm_bnshift);
  } else {
    // Outside the root diroffset counts within the cluster, so a value of a whole cluster or more
    // cannot be valid.
    if (dirclust < CLUST_FIRST || dirclust > pmp->pm_maxcluster || diroffset >= pmp->pm_bpcluster) return EINVAL;
    bn = cntobn(pmp, dirclust);
  }
  if (int error = read_dir_block(pmp, bn, int(blsize), bpp); error != 0) return error;
  if (epp != nullptr) *epp = bptoep(pmp, *bpp, diroffset);
  return 0;
}

int readde(msdosfs_node *dep, struct buf **bpp, struct direntry **epp) {
  return readep(dep->de_pmp, dep->de_dirclust, dep->de_diroffset, bpp, epp);
}

// Builds an 11-byte short name in cp that no entry of dep uses, trying generation numbers from 1
// upwards. Each attempt scans the directory again.
int uniqdosname(msdosfs_node *dep, struct componentname *cnp, uint8_t *cp) {
  msdosfs_volume *pmp = dep->de_pmp;
  if (pmp->pm_flags & MSDOSFS_SHORTNAME) return unix2dosfn(uname(cnp), cp, cnp->cn_namelen, 0, pmp) ? 0 : EINVAL;
  for (u_int gen = 1;; gen++) {
    // Failing at the first generation means the name cannot be converted at all; failing later
    // means the numbers have run out.
    if (!unix2dosfn(uname(cnp), cp, cnp->cn_namelen, gen, pmp)) return gen == 1 ? EINVAL : EEXIST;
    bool taken = false;
    bool stopped;
    int error = walk_dir(dep, [&](struct direntry *e) {
      if (e->deName[0] == SLOT_EMPTY) return true;
      // Long-name slots carry the volume bit in their attribute value as well, so this skips them
      // along with labels.
      if (e->deAttributes & ATTR_VOLUME) return false;
      taken = bcmp(e->deName, cp, 11) == 0;
      return taken;
    }, &stopped);
    if (error != 0) return error;
    if (!taken) return 0;
  }
}

// True if nothing but "." and ".." is in use. A read error gives false, so a directory that could
// not be checked does not count as empty.
int dosdirempty(msdosfs_node *dep) {
  bool empty = true, stopped;
  int error = walk_dir(dep, [&](struct direntry *e) {
    if (e->deName[0] == SLOT_DELETED || (e->deAttributes & ATTR_VOLUME)) return false;
    if (e->deName[0] == SLOT_EMPTY) return true;
    if (bcmp(e->deName, kDotName, 11) != 0 && bcmp(e->deName, kDotDotName, 11) != 0) {
      empty = false;
      return true;
    }
    return false;
  }, &stopped);
  return error == 0 && empty;
}

// Checks that source is not target or one of its ancestors, since moving a directory below itself
// would cut the tree loose. It climbs from target by ".." to the root. The reference and lock on
// target are used up whatever the result.
int doscheckpath(msdosfs_node *source, msdosfs_node *target) {
  msdosfs_node *dep = target;
  msdosfs_volume *pmp = target->de_pmp;
  struct buf *bp = nullptr;
  int error = 0;
  if ((target->de_Attributes & ATTR_DIRECTORY) == 0 || (source->de_Attributes & ATTR_DIRECTORY) == 0) {
    error = ENOTDIR;
  } else if (dep->de_StartCluster == source->de_StartCluster) {
    error = EEXIST;
  } else if (dep->de_StartCluster != MSDOSFSROOT &&
             !(FAT32(pmp) && dep->de_StartCluster == pmp->pm_rootdirblk)) {
    for (;;) {
      if ((dep->de_Attributes & ATTR_DIRECTORY) == 0) {
        error = ENOTDIR;
        break;
      }
      if ((error = read_dir_block(pmp, cntobn(pmp, dep->de_StartCluster), int(pmp->pm_bpcluster), &bp)) != 0)
        break;
      // In a directory other than the root, ".." is the second entry, so reading the first cluster
      // is enough.
      struct direntry *ep = &entries(bp)[1];
      if ((ep->deAttributes & ATTR_DIRECTORY) == 0 || bcmp(ep->deName, kDotDotName, 11) != 0) {
        error = ENOTDIR;
        break;
      }
      uint32_t scn = de_entry_cluster(pmp, ep);
      // Source lies on the path from target to the root, so the move would create a loop.
      if (scn == source->de_StartCluster) {
        error = EINVAL;
        break;
      }
      if (scn == MSDOSFSROOT || (FAT32(pmp) && scn == pmp->pm_rootdirblk)) break;
      // The child is let go before its parent is fetched, so two directories are never locked by
      // this walk at the same time.
      vput(DETOV(dep));
      brelse(bp);
      bp = nullptr;
      if ((error = deget(pmp, scn, 0, &dep)) != 0) {
        // The old node has been released already, so the pointer is cleared to keep the code at
        // the end from releasing it again.
        dep = nullptr;
        break;
      }
    }
  }
  if (bp != nullptr) brelse(bp);
  if (error == ENOTDIR) printf("doscheckpath(): .. not a directory?\n");
  if (dep != nullptr) vput(DETOV(dep));
  return error;
}

// Tells whether a directory shows signs of long names. One slot settles it as 1; live entries
// without any slot give 0; and a directory with no live entries gives 1. Read errors count as the
// end of the directory.
int findwin95(msdosfs_node *dep) {
  int win95 = 1;
  bool stopped;
  (void)walk_dir(dep, [&](struct direntry *e) {
    if (e->deName[0] == SLOT_EMPTY) return true;
    if (e->deName[0] == SLOT_DELETED) return false;
    if (e->deAttributes == ATTR_WIN95) {
      win95 = 1;
      return true;
    }
    win95 = 0;
    return false;
  }, &stopped);
  return win95;
}
