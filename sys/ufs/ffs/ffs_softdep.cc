// Soft updates, the shared core: the one lock, the record kinds and their
// memory, the work-item primitives every record goes through, the three
// lookup tables with their racing creation, the counters and tunables, and
// turning soft updates on for a mount.

#include "ufs/ffs/ffs_softdep.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

// Keeps the in-memory records of unfinished metadata writes, one lock for all of them, and the
// tables that find them by inode, file block or disk block. A record is looked up or created
// through a table, hung on a buffer's dependency list or a mount's pending list, and freed once it
// is off its list. Creation drops the lock to allocate, so each lookup searches again before
// inserting. softdep_initialize must run before any lookup, and softdep_mount resets a mount's
// list and counts before records are charged to it. The buffer cache calls back through the hooks
// set in bioops.
MALLOC_DEFINE(M_PAGEDEP, "pagedep", "File page dependencies");
MALLOC_DEFINE(M_INODEDEP, "inodedep", "Inode dependencies");
MALLOC_DEFINE(M_NEWBLK, "newblk", "New block allocation");
MALLOC_DEFINE(M_BMSAFEMAP, "bmsafemap", "Block or frag allocated from cyl group map");
MALLOC_DEFINE(M_ALLOCDIRECT, "allocdirect", "Block or frag dependency for an inode");
MALLOC_DEFINE(M_INDIRDEP, "indirdep", "Indirect block dependencies");
MALLOC_DEFINE(M_ALLOCINDIR, "allocindir", "Block dependency for an indirect block");
MALLOC_DEFINE(M_FREEFRAG, "freefrag", "Previously used frag for an inode");
MALLOC_DEFINE(M_FREEBLKS, "freeblks", "Blocks freed from an inode");
MALLOC_DEFINE(M_FREEFILE, "freefile", "Inode deallocated");
MALLOC_DEFINE(M_DIRADD, "diradd", "New directory entry");
MALLOC_DEFINE(M_MKDIR, "mkdir", "New directory");
MALLOC_DEFINE(M_DIRREM, "dirrem", "Directory entry deleted");
MALLOC_DEFINE(M_NEWDIRBLK, "newdirblk", "Unclaimed new directory block");
MALLOC_DEFINE(M_SAVEDINO, "savedino", "Saved inodes");

// Indexed by the D_ constants, so the order here must match their values. M_SAVEDINO is absent
// because it backs a plain buffer, not a record kind.
struct malloc_type *const memtype[D_LAST + 1] = {
    M_PAGEDEP, M_INODEDEP, M_NEWBLK, M_BMSAFEMAP, M_ALLOCDIRECT, M_INDIRDEP, M_ALLOCINDIR,
    M_FREEFRAG, M_FREEBLKS, M_FREEFILE, M_DIRADD, M_MKDIR, M_DIRREM, M_NEWDIRBLK,
};

const char *TYPENAME(int type) {
  return type >= 0 && type <= D_LAST ? memtype[type]->short_name : "???";
}

struct mtx lk;
MTX_SYSINIT(softdep_lock, &lk, "Softdep Lock", MTX_DEF);

list_head<struct mkdir> mkdirlisthd;
list_head<pagedep> *pagedep_hashtbl;
u_long pagedep_hash;
list_head<inodedep> *inodedep_hashtbl;
u_long inodedep_hash;
list_head<newblk> *newblk_hashtbl;
u_long newblk_hash;

// Raised when inodedep_lookup inserts a record, and compared there with max_softdeps.
int num_inodedep;
int num_dirrem;
int max_softdeps;
int tickdelay = 2;
int maxindirdeps = 50;
int compute_summary_at_mount = 0;
int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit, stat_ino_limit_hit,
    stat_sync_limit_hit, stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;

SYSCTL_DECL(_debug);
SYSCTL_DECL(_vfs_ffs);
// Writable at run time: the next inodedep creation sees the new limit, but softdep_initialize
// overwrites whatever was set earlier.
SYSCTL_INT(_debug, OID_AUTO, max_softdeps, CTLFLAG_RW, &max_softdeps, 0, "");
SYSCTL_INT(_debug, OID_AUTO, tickdelay, CTLFLAG_RW, &tickdelay, 0, "");
SYSCTL_INT(_debug, OID_AUTO, maxindirdeps, CTLFLAG_RW, &maxindirdeps, 0, "");
SYSCTL_INT(_debug, OID_AUTO, worklist_push, CTLFLAG_RW, &stat_worklist_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_push, CTLFLAG_RW, &stat_blk_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_push, CTLFLAG_RW, &stat_ino_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_hit, CTLFLAG_RW, &stat_blk_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_hit, CTLFLAG_RW, &stat_ino_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, sync_limit_hit, CTLFLAG_RW, &stat_sync_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, indir_blk_ptrs, CTLFLAG_RW, &stat_indir_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, inode_bitmap, CTLFLAG_RW, &stat_inode_bitmap, 0, "");
SYSCTL_INT(_debug, OID_AUTO, direct_blk_ptrs, CTLFLAG_RW, &stat_direct_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, dir_entry, CTLFLAG_RW, &stat_dir_entry, 0, "");
SYSCTL_INT(_vfs_ffs, OID_AUTO, compute_summary_at_mount, CTLFLAG_RW, &compute_summary_at_mount, 0,
           "Recompute summary at mount");

// ---- work items -----------------------------------------------------------

void worklist_insert(list_head<worklist> *head, struct worklist *item) {
  mtx_assert(&lk, MA_OWNED);
  if (item->wk_state & ON_LIST) panic("worklist_insert: already on list");
  item->wk_state |= ON_LIST;
  WORKHEAD(*head).insert_head(item);
}

// Works for any list because the entry unlinks itself without its head. It leaves
// softdep_worklist_tail and softdep_on_worklist alone, so whoever takes an item off a mount's
// pending list must adjust those separately.
void worklist_remove(struct worklist *item) {
  mtx_assert(&lk, MA_OWNED);
  if ((item->wk_state & ON_LIST) == 0) panic("worklist_remove: not on list");
  item->wk_state &= ~ON_LIST;
  workhead::remove(item);
}

// Takes lk itself, so the caller must not hold it; workitem_free is the opposite and needs it
// held. The record starts off any list, with no state bits set.
void workitem_alloc(struct worklist *item, int type, struct mount *mp) {
  item->wk_type = uint16_t(type);
  item->wk_mp = mp;
  item->wk_state = 0;
  struct ufsmount *ump = VFSTOUFS(mp);
  mtx_guard g(&lk);
  ump->softdep_deps++;
  // Not lowered by workitem_free, so unlike softdep_deps it also keeps counting records that have
  // been freed, including those that lost a creation race.
  ump->softdep_accdeps++;
}

// The header must be the record's first member, because the same pointer is handed to free as the
// start of the allocation. The type picks the malloc type, so a mismatch would charge the wrong
// one.
void workitem_free(struct worklist *item, int type) {
  mtx_assert(&lk, MA_OWNED);
  if (item->wk_state & ON_LIST) panic("workitem_free: still on list");
  if (item->wk_type != type) panic("workitem_free: type mismatch");
  struct ufsmount *ump = VFSTOUFS(item->wk_mp);
  // The last record of a mount wakes sleepers on softdep_deps, but only if softdep_req says that
  // somebody asked.
  if (--ump->softdep_deps == 0 && ump->softdep_req) wakeup(&ump->softdep_deps);
  free(item, memtype[type]);
}

// Appends to the mount's pending list, so items stay in the order they were queued. The list has
// no tail of its own, hence softdep_worklist_tail, which must be null exactly when the list is
// empty.
void add_to_worklist(struct worklist *wk) {
  mtx_assert(&lk, MA_OWNED);
  if (wk->wk_state & ON_LIST) panic("add_to_worklist: already on list");
  struct ufsmount *ump = VFSTOUFS(wk->wk_mp);
  wk->wk_state |= ON_LIST;
  if (ump->softdep_worklist_tail == nullptr)
    WORKHEAD(ump->softdep_workitem_pending).insert_head(wk);
  else
    workhead::insert_after(ump->softdep_worklist_tail, wk);
  ump->softdep_worklist_tail = wk;
  ump->softdep_on_worklist++;
}

// Moves the whole list in order: a, b, c on oldbp become a, b, c on newbp. Inserting each at the
// head would reverse them. The target must start empty, as no merging is done.
void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp) {
  if (newbp->b_dep.lh_first != nullptr) panic("softdep_move_dependencies: need merge code");
  mtx_guard g(&lk);
  struct worklist *tail = nullptr;
  // Relinked directly: each item stays ON_LIST throughout.
  while (struct worklist *wk = oldbp->b_dep.lh_first) {
    workhead::remove(wk);
    if (tail == nullptr)
      WORKHEAD(newbp->b_dep).insert_head(wk);
    else
      workhead::insert_after(tail, wk);
    tail = wk;
  }
}

void softdep_error(const char *func, int error) {
  printf("%s: got error %d while accessing filesystem\n", func, error);
}

// ---- lookup tables --------------------------------------------------------

namespace {

// Addresses hash as unsigned 32-bit numbers.
uint32_t addr32(const void *p) { return uint32_t(uintptr_t(p)); }

// The address is shifted by 13 to drop its low bits, then the inode and block numbers spread
// neighbours over adjacent buckets. Cutting lbn to 32 bits can only cause collisions, which
// pagedep_find resolves by comparing full keys.
list_head<pagedep> &pagedep_bucket(struct mount *mp, uint32_t ino, int64_t lbn) {
  return pagedep_hashtbl[((addr32(mp) >> 13) + ino + uint32_t(lbn)) & pagedep_hash];
}
// With low address bits 0x26000, the shift gives 19; inode 5 makes 24, and a mask of 15 selects
// bucket 8.
list_head<inodedep> &inodedep_bucket(struct fs *fs, uint32_t ino) {
  return inodedep_hashtbl[((addr32(fs) >> 13) + ino) & inodedep_hash];
}
list_head<newblk> &newblk_bucket(struct fs *fs, int64_t blkno) {
  return newblk_hashtbl[((addr32(fs) >> 13) + uint32_t(blkno)) & newblk_hash];
}

using pagedep_chain = list<pagedep, &pagedep::pd_hash>;
using inodedep_chain = list<inodedep, &inodedep::id_hash>;
using newblk_chain = list<newblk, &newblk::nb_hash>;

struct pagedep *pagedep_find(list_head<pagedep> &b, struct mount *mp, uint32_t ino, int64_t lbn) {
  for (struct pagedep *p : iterate(pagedep_chain::of(b)))
    if (p->pd_ino == ino && p->pd_lbn == lbn && p->pd_list.wk_mp == mp) return p;
  return nullptr;
}
struct inodedep *inodedep_find(list_head<inodedep> &b, struct fs *fs, uint32_t ino) {
  for (struct inodedep *p : iterate(inodedep_chain::of(b)))
    if (p->id_ino == ino && p->id_fs == fs) return p;
  return nullptr;
}
struct newblk *newblk_find(list_head<newblk> &b, struct fs *fs, int64_t blkno) {
  for (struct newblk *p : iterate(newblk_chain::of(b)))
    if (p->nb_newblkno == blkno && p->nb_fs == fs) return p;
  return nullptr;
}

// A pagedep that is new to its buffer is reported as new, so that the
// caller hangs it there.
int pagedep_found(struct pagedep *p, int flags) {
  return (flags & LOOKUP_CREATE) && (p->pd_list.wk_state & ON_LIST) == 0 ? 0 : 1;
}

// The allocation may sleep: lk is dropped around it.
void *alloc_unlocked(size_t size, struct malloc_type *type) {
  mtx_unlock(&lk);
  void *p = malloc(size, type, M_WAITOK | M_USE_RESERVE | M_ZERO);
  mtx_lock(&lk);
  return p;
}

}  // namespace

// On a miss without LOOKUP_CREATE the result is 0 and the pointer null; with the flag, the pointer
// is set whatever the result.
int pagedep_lookup(struct inode *ip, int64_t lbn, int flags, struct pagedep **pagedeppp) {
  mtx_assert(&lk, MA_OWNED);
  struct mount *mp = ip->i_vnode->v_mount;
  list_head<pagedep> &b = pagedep_bucket(mp, ip->i_number, lbn);
  struct pagedep *p = pagedep_find(b, mp, ip->i_number, lbn);
  if (p != nullptr) {
    *pagedeppp = p;
    return pagedep_found(p, flags);
  }
  if ((flags & LOOKUP_CREATE) == 0) {
    *pagedeppp = nullptr;
    return 0;
  }
  // A sleeping allocation is not allowed with a mutex held, and workitem_alloc takes lk itself.
  mtx_unlock(&lk);
  auto *np = static_cast<struct pagedep *>(malloc(sizeof(struct pagedep), M_PAGEDEP,
                                                 M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&np->pd_list, D_PAGEDEP, mp);
  mtx_lock(&lk);
  // Another thread may have inserted the same page while lk was dropped. Keeping both would split
  // its dependencies over two records, so the new one is freed and the existing one returned.
  if ((p = pagedep_find(b, mp, ip->i_number, lbn)) != nullptr) {
    workitem_free(&np->pd_list, D_PAGEDEP);
    *pagedeppp = p;
    return pagedep_found(p, flags);
  }
  np->pd_ino = ip->i_number;
  np->pd_lbn = lbn;
  pagedep_chain::of(b).insert_head(np);
  *pagedeppp = np;
  return 0;
}

// Unlike pagedep_lookup, it returns 1 for any existing record, whether or not that record is on a
// list.
int inodedep_lookup(struct mount *mp, uint32_t inum, int flags, struct inodedep **inodedeppp) {
  mtx_assert(&lk, MA_OWNED);
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  list_head<inodedep> &b = inodedep_bucket(fs, inum);
  struct inodedep *p = inodedep_find(b, fs, inum);
  if (p != nullptr) {
    *inodedeppp = p;
    return 1;
  }
  if ((flags & LOOKUP_CREATE) == 0) {
    *inodedeppp = nullptr;
    return 0;
  }
  // Only creation is throttled, and only once the count exceeds the limit. The call may sleep,
  // which the second search below also covers. LOOKUP_NODELAY is for callers that cannot wait.
  if (num_inodedep > max_softdeps && (flags & LOOKUP_NODELAY) == 0) (void)request_cleanup(mp, CLEAN_INODES);
  mtx_unlock(&lk);
  auto *np = static_cast<struct inodedep *>(malloc(sizeof(struct inodedep), M_INODEDEP,
                                                  M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&np->id_list, D_INODEDEP, mp);
  mtx_lock(&lk);
  if ((p = inodedep_find(b, fs, inum)) != nullptr) {
    workitem_free(&np->id_list, D_INODEDEP);
    *inodedeppp = p;
    return 1;
  }
  np->id_fs = fs;
  np->id_ino = inum;
  // Nothing is outstanding yet, so the record starts complete. With DEPS_WRITTEN set,
  // softdep_count_dependencies counts no roll-back for it.
  np->id_list.wk_state = ALL_WRITTEN;
  np->id_nlinkdelta = 0;
  np->id_savedino = nullptr;
  // Minus one marks that no size is saved, as zero is a valid size.
  np->id_savedsize = -1;
  np->id_savedextsize = -1;
  np->id_buf = nullptr;
  // A tail queue's tail pointer must point at its own head, so zeroed memory is not an empty
  // queue. The plain lists need no such step.
  allocdirect_list::of(np->id_inoupdt).init();
  allocdirect_list::of(np->id_newinoupdt).init();
  allocdirect_list::of(np->id_extupdt).init();
  allocdirect_list::of(np->id_newextupdt).init();
  num_inodedep++;
  inodedep_chain::of(b).insert_head(np);
  *inodedeppp = np;
  return 0;
}

// A newblk has no worklist header, so it is not charged to a mount's softdep_deps and a losing
// copy goes straight to free.
int newblk_lookup(struct fs *fs, int64_t newblkno, int flags, struct newblk **newblkpp) {
  mtx_assert(&lk, MA_OWNED);
  list_head<newblk> &b = newblk_bucket(fs, newblkno);
  struct newblk *p = newblk_find(b, fs, newblkno);
  if (p != nullptr) {
    *newblkpp = p;
    return 1;
  }
  if ((flags & LOOKUP_CREATE) == 0) {
    *newblkpp = nullptr;
    return 0;
  }
  auto *np = static_cast<struct newblk *>(alloc_unlocked(sizeof(struct newblk), M_NEWBLK));
  if ((p = newblk_find(b, fs, newblkno)) != nullptr) {
    free(np, M_NEWBLK);
    *newblkpp = p;
    return 1;
  }
  np->nb_fs = fs;
  np->nb_newblkno = newblkno;
  np->nb_state = 0;
  newblk_chain::of(b).insert_head(np);
  *newblkpp = np;
  return 0;
}

// ---- start-up and mount ---------------------------------------------------

void softdep_initialize(void) {
  mkdirlisthd.lh_first = nullptr;
  max_softdeps = desiredvnodes * 4;
  pagedep_hashtbl = static_cast<list_head<pagedep> *>(hashinit(desiredvnodes / 5, M_PAGEDEP, &pagedep_hash));
  inodedep_hashtbl = static_cast<list_head<inodedep> *>(hashinit(desiredvnodes, M_INODEDEP, &inodedep_hash));
  newblk_hashtbl = static_cast<list_head<newblk> *>(hashinit(64, M_NEWBLK, &newblk_hash));
  // The tables must exist before these are set, since from here on the buffer cache can call in.
  bioops.io_start = softdep_disk_io_initiation;
  bioops.io_complete = softdep_disk_write_complete;
  bioops.io_deallocate = softdep_deallocate_dependencies;
  bioops.io_countdeps = softdep_count_dependencies;
}

void softdep_uninitialize(void) {
  hashdestroy(pagedep_hashtbl, M_PAGEDEP, pagedep_hash);
  hashdestroy(inodedep_hashtbl, M_INODEDEP, inodedep_hash);
  hashdestroy(newblk_hashtbl, M_NEWBLK, newblk_hash);
  pagedep_hashtbl = nullptr;
  inodedep_hashtbl = nullptr;
  newblk_hashtbl = nullptr;
}

// Returns 0, or the error of a failed group read.
int softdep_mount(struct vnode *devvp, struct mount *mp, struct fs *fs, struct ucred *cred) {
  MNT_ILOCK(mp);
  // MF_SOFTDEP is the flag softdep_in_use tests. Async is cleared in the same locked step, so the
  // two are not seen together.
  mp->mnt_flag = (mp->mnt_flag & ~MF_ASYNC) | MF_SOFTDEP;
  MNT_IUNLOCK(mp);
  struct ufsmount *ump = VFSTOUFS(mp);
  mtx_lock(&lk);
  ump->softdep_workitem_pending.lh_first = nullptr;
  ump->softdep_worklist_tail = nullptr;
  ump->softdep_on_worklist = 0;
  ump->softdep_deps = 0;
  mtx_unlock(&lk);
  // By default the superblock totals are left as they are; reading every group happens only when
  // asked for and the volume was not cleanly unmounted.
  if (compute_summary_at_mount == 0 || fs->fs_cleanflag != 0) return 0;
  // The totals of an unclean volume are rebuilt from its groups.
  struct csum_total cstotal = {};
  for (int32_t cyl = 0; cyl < fs->fs_ngroups; cyl++) {
    struct buf *bp;
    int error = bread(devvp, fsbtodb(fs, cgtod(fs, cyl)), fs->fs_cgblksize, cred, &bp);
    if (error != 0) {
      brelse(bp);
      return error;
    }
    const struct cg *cgp = reinterpret_cast<const struct cg *>(bp->b_data);
    cstotal.sum_freefrags += cgp->cg_sum.sum_freefrags;
    cstotal.sum_freeblks += cgp->cg_sum.sum_freeblks;
    cstotal.sum_freeinos += cgp->cg_sum.sum_freeinos;
    cstotal.sum_ndirs += cgp->cg_sum.sum_ndirs;
    // The per-group summary is refreshed along with the sum, so both come from the same read.
    ump->um_csp[cyl] = cgp->cg_sum;
    brelse(bp);
  }
  if (memcmp(&cstotal, &fs->fs_totals, sizeof(cstotal)) != 0)
    printf("%s: superblock summary recomputed\n", reinterpret_cast<const char *>(fs->fs_mountpath));
  // Stored only after all groups were read, so a read error leaves the old totals in place. The
  // comparison above decides only whether a message is printed.
  fs->fs_totals = cstotal;
  return 0;
}

// ---- the buffer-cache hooks -----------------------------------------------

void softdep_deallocate_dependencies(struct buf *bp) {
  if ((bp->b_ioflags & BIO_ERROR) == 0) panic("softdep_deallocate_dependencies: dangling deps");
  struct worklist *wk = bp->b_dep.lh_first;
  softdep_error(wk != nullptr && wk->wk_mp != nullptr ? wk->wk_mp->mnt_stat.f_mntonname : "(unknown)",
                bp->b_error);
  panic("softdep_deallocate_dependencies: unrecovered I/O error");
}

// Counts what would have to be rolled back if the buffer were written now. An inodedep adds at
// most 3, one per test, however long its queues; indirect pointers and directory entries add one
// each. An inodedep with only id_inoupdt filled plus an indirdep with three pointers gives 4, or 1
// when wantcount is 0.
int softdep_count_dependencies(struct buf *bp, int wantcount) {
  int retval = 0;
  mtx_guard g(&lk);
  // One roll-back counted; without wantcount the answer is only whether
  // there is any.
  auto one = [&] { return ++retval, wantcount == 0; };
  for (struct worklist *wk : iterate(WORKHEAD(bp->b_dep))) {
    switch (wk->wk_type) {
      case D_INODEDEP: {
        auto *inodedep = WK_RECORD<struct inodedep>(wk);
        if ((inodedep->id_list.wk_state & DEPS_WRITTEN) == 0 && one()) return retval;
        if (inodedep->id_inoupdt.tqh_first != nullptr && one()) return retval;
        if (inodedep->id_extupdt.tqh_first != nullptr && one()) return retval;
        break;
      }
      case D_INDIRDEP: {
        auto *indirdep = WK_RECORD<struct indirdep>(wk);
        for (struct allocindir *aip : iterate(allocindir_list::of(indirdep->ir_deplisthd))) {
          (void)aip;
          if (one()) return retval;
        }
        break;
      }
      case D_PAGEDEP: {
        auto *pagedep = WK_RECORD<struct pagedep>(wk);
        // Entries on pd_pendinghd are not counted, only those on the hashed addition lists.
        for (auto &head : pagedep->pd_diraddhd)
          for (struct diradd *dap : iterate(diradd_pdlist::of(head))) {
            (void)dap;
            if (one()) return retval;
          }
        break;
      }
      // These kinds can hang on a buffer but never need its contents rolled back.
      case D_BMSAFEMAP:
      case D_ALLOCDIRECT:
      case D_ALLOCINDIR:
      case D_MKDIR:
        break;
      default:
        panic("softdep_check_for_rollback: Unexpected type %s", TYPENAME(wk->wk_type));
    }
  }
  return retval;
}
