// Soft updates, directories: a new entry reaches the disk only after the
// inode it names (and a new directory's entry only after that directory's
// first block and its parent's raised link count); a removed name's inode
// loses its link only after the block without the name is on disk; a
// directory's new direct block keeps its entries tracked until the
// directory's inode points to it on disk.

#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

using dirrem_list = list<dirrem, &dirrem::dm_next>;
using mkdir_list = list<struct mkdir, &mkdir::md_mkdirs>;
using pagedep_chain = list<struct pagedep, &pagedep::pd_hash>;

inline constexpr uint32_t WINO = 1;  // the whiteout inode

int DIRADDHASH(int32_t offset) { return (offset >> 2) % DAHASHSZ; }

struct mount *mount_of(struct inode *ip) { return ip->i_vnode->v_mount; }

template <class T>
T *new_record(struct malloc_type *type, int kind, struct mount *mp) {
  auto *r = static_cast<T *>(malloc(sizeof(T), type, M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(reinterpret_cast<struct worklist *>(r), kind, mp);
  return r;
}

// The addition of the entry at an offset of the block: on its bucket first,
// then among those that wait only for the block's write.
struct diradd *diradd_at(struct pagedep *pagedep, int32_t offset) {
  for (struct diradd *dap : iterate(diradd_pdlist::of(pagedep->pd_diraddhd[DIRADDHASH(offset)])))
    if (dap->da_offset == offset) return dap;
  for (struct diradd *dap : iterate(diradd_pdlist::of(pagedep->pd_pendinghd)))
    if (dap->da_offset == offset) return dap;
  return nullptr;
}

struct pagedep *attached_pagedep(struct inode *dp, int64_t lbn, struct buf *bp) {
  struct pagedep *pagedep;
  if (pagedep_lookup(dp, lbn, LOOKUP_CREATE, &pagedep) == 0) worklist_insert(&bp->b_dep, &pagedep->pd_list);
  return pagedep;
}

void set_stored_nlink(struct inode *ip, int16_t nlink) {
  ip->i_nlink = nlink;
  if (I_IS_UFS2(ip))
    ip->i_din.din2->di_nlink = nlink;
  else
    ip->i_din.din1->di_nlink = nlink;
  ip->i_flag |= IN_CHANGE;
}

}  // namespace

int softdep_setup_directory_add(struct buf *bp, struct inode *dp, int64_t diroffset, uint32_t newinum,
                                struct buf *newdirbp, int isnewblk) {
  if (newinum == WINO) {
    if (newdirbp != nullptr) bdwrite(newdirbp);
    return 0;
  }
  struct mount *mp = mount_of(dp);
  struct fs *fs = dp->i_fs;
  int64_t lbn = lblkno(fs, diroffset);
  int32_t offset = int32_t(blkoff(fs, diroffset));
  auto *dap = new_record<struct diradd>(M_DIRADD, D_DIRADD, mp);
  dap->da_offset = offset;
  dap->da_newinum = newinum;
  dap->da_list.wk_state = ATTACHED;
  struct newdirblk *newdirblk = nullptr;
  if (isnewblk && lbn < UFS_NDADDR && fragoff(fs, diroffset) == 0)
    newdirblk = new_record<struct newdirblk>(M_NEWDIRBLK, D_NEWDIRBLK, mp);
  if (newdirbp == nullptr) {
    dap->da_list.wk_state |= DEPS_WRITTEN;
    mtx_lock(&lk);
  } else {
    // A new directory: its "." and ".." block and its parent's raised link
    // count must be on disk before its name.
    dap->da_list.wk_state |= MKDIR_BODY | MKDIR_PARENT;
    auto *mkdir1 = new_record<struct mkdir>(M_MKDIR, D_MKDIR, mp);
    mkdir1->md_list.wk_state = MKDIR_BODY;
    mkdir1->md_diradd = dap;
    mkdir1->md_buf = newdirbp;
    auto *mkdir2 = new_record<struct mkdir>(M_MKDIR, D_MKDIR, mp);
    mkdir2->md_list.wk_state = MKDIR_PARENT;
    mkdir2->md_diradd = dap;
    mtx_lock(&lk);
    mkdir_list::of(mkdirlisthd).insert_head(mkdir1);
    worklist_insert(&newdirbp->b_dep, &mkdir1->md_list);
    mtx_unlock(&lk);
    bdwrite(newdirbp);
    mtx_lock(&lk);
    struct inodedep *inodedep;
    if (inodedep_lookup(mp, dp->i_number, 0, &inodedep) == 0 ||
        (inodedep->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
      dap->da_list.wk_state &= ~MKDIR_PARENT;
      workitem_free(&mkdir2->md_list, D_MKDIR);
    } else {
      mkdir_list::of(mkdirlisthd).insert_head(mkdir2);
      worklist_insert(&inodedep->id_bufwait, &mkdir2->md_list);
    }
  }
  struct pagedep *pagedep = attached_pagedep(dp, lbn, bp);
  dap->da_un.dau_pagedep = pagedep;
  diradd_pdlist::of(pagedep->pd_diraddhd[DIRADDHASH(offset)]).insert_head(dap);
  struct inodedep *inodedep;
  (void)inodedep_lookup(mp, newinum, LOOKUP_CREATE, &inodedep);
  if ((inodedep->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN)
    diradd_inode_written(dap, inodedep);
  else
    worklist_insert(&inodedep->id_bufwait, &dap->da_list);
  if (isnewblk) {
    // Past the direct blocks the caller writes the block and syncs the
    // directory itself.
    if (lbn >= UFS_NDADDR) {
      mtx_unlock(&lk);
      return offset == 0 ? 1 : 0;
    }
    if (fragoff(fs, diroffset) != 0) {
      mtx_unlock(&lk);
      return 0;
    }
    if (pagedep->pd_list.wk_state & FRESH_BLOCK) {
      workitem_free(&newdirblk->db_list, D_NEWDIRBLK);
      mtx_unlock(&lk);
      return 0;
    }
    if (inodedep_lookup(mp, dp->i_number, 0, &inodedep) == 0) panic("softdep_setup_directory_add: lost inodedep");
    struct allocdirect *adp = allocdirect_list::of(inodedep->id_newinoupdt).last();
    if (adp == nullptr || adp->ad_lbn != lbn) panic("softdep_setup_directory_add: lost entry");
    pagedep->pd_list.wk_state |= FRESH_BLOCK;
    newdirblk->db_pagedep = pagedep;
    worklist_insert(&adp->ad_newdirblk, &newdirblk->db_list);
  }
  mtx_unlock(&lk);
  return 0;
}

void softdep_change_directoryentry_offset(struct inode *dp, char *base, char *oldloc, char *newloc, int entrysize) {
  struct fs *fs = dp->i_fs;
  int64_t lbn = lblkno(fs, dp->i_diroffset);
  int32_t offset = int32_t(blkoff(fs, dp->i_diroffset));
  mtx_guard g(&lk);
  struct pagedep *pagedep;
  if (pagedep_lookup(dp, lbn, 0, &pagedep) != 0) {
    int32_t oldoffset = offset + int32_t(oldloc - base), newoffset = offset + int32_t(newloc - base);
    struct diradd *found = nullptr;
    for (struct diradd *dap : iterate(diradd_pdlist::of(pagedep->pd_diraddhd[DIRADDHASH(oldoffset)])))
      if (dap->da_offset == oldoffset) {
        found = dap;
        break;
      }
    if (found != nullptr) {
      found->da_offset = newoffset;
      if (DIRADDHASH(newoffset) != DIRADDHASH(oldoffset)) {
        diradd_pdlist::remove(found);
        diradd_pdlist::of(pagedep->pd_diraddhd[DIRADDHASH(newoffset)]).insert_head(found);
      }
    } else {
      for (struct diradd *dap : iterate(diradd_pdlist::of(pagedep->pd_pendinghd)))
        if (dap->da_offset == oldoffset) {
          dap->da_offset = newoffset;
          break;
        }
    }
  }
  memmove(newloc, oldloc, size_t(entrysize));
}

struct dirrem *newdirrem(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir, struct dirrem **prevdirremp) {
  if (ip == nullptr) panic("newdirrem: whiteout");
  struct mount *mp = mount_of(dp);
  mtx_lock(&lk);
  if (num_dirrem > max_softdeps / 2) (void)request_cleanup(mp, CLEAN_REMOVES);
  num_dirrem++;
  mtx_unlock(&lk);
  auto *dirrem = new_record<struct dirrem>(M_DIRREM, D_DIRREM, mp);
  dirrem->dm_list.wk_state = isrmdir ? DIR_REMOVAL : 0;
  dirrem->dm_oldinum = ip->i_number;
  *prevdirremp = nullptr;
  struct fs *fs = dp->i_fs;
  int64_t lbn = lblkno(fs, dp->i_diroffset);
  int32_t offset = int32_t(blkoff(fs, dp->i_diroffset));
  mtx_lock(&lk);
  struct pagedep *pagedep = attached_pagedep(dp, lbn, bp);
  dirrem->dm_un.dmu_pagedep = pagedep;
  struct diradd *dap = diradd_at(pagedep, offset);
  if (dap == nullptr) return dirrem;
  // The name never reached the disk: nothing waits for its removal.
  if ((dap->da_list.wk_state & ATTACHED) == 0) panic("newdirrem: not ATTACHED");
  if (dap->da_newinum != ip->i_number)
    panic("newdirrem: inum %d should be %d", int(ip->i_number), int(dap->da_newinum));
  if (dap->da_list.wk_state & NAME_CHANGE) {
    *prevdirremp = dap->da_un.dau_previous;
    dap->da_list.wk_state &= ~NAME_CHANGE;
    dap->da_un.dau_pagedep = pagedep;
  }
  dirrem->dm_list.wk_state |= WRITTEN;
  free_diradd(dap);
  return dirrem;
}

void softdep_setup_remove(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir) {
  struct dirrem *prevdirrem;
  struct dirrem *dirrem = newdirrem(bp, dp, ip, isrmdir, &prevdirrem);
  struct pagedep *pagedep = dirrem->dm_un.dmu_pagedep;
  if ((dirrem->dm_list.wk_state & WRITTEN) == 0) {
    dirrem_list::of(pagedep->pd_dirremhd).insert_head(dirrem);
    mtx_unlock(&lk);
    return;
  }
  // The older name the cancelled one replaced is still on disk.
  if (prevdirrem != nullptr) dirrem_list::of(pagedep->pd_dirremhd).insert_head(prevdirrem);
  dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
  mtx_unlock(&lk);
  handle_workitem_remove(dirrem, nullptr);
}

void softdep_setup_directory_change(struct buf *bp, struct inode *dp, struct inode *ip, uint32_t newinum,
                                    int isrmdir) {
  struct mount *mp = mount_of(dp);
  int32_t offset = int32_t(blkoff(dp->i_fs, dp->i_diroffset));
  struct diradd *dap = nullptr;
  if (newinum != WINO) {
    dap = new_record<struct diradd>(M_DIRADD, D_DIRADD, mp);
    dap->da_list.wk_state = NAME_CHANGE | ATTACHED | DEPS_WRITTEN;
    dap->da_offset = offset;
    dap->da_newinum = newinum;
  }
  struct dirrem *prevdirrem;
  struct dirrem *dirrem = newdirrem(bp, dp, ip, isrmdir, &prevdirrem);
  struct pagedep *pagedep = dirrem->dm_un.dmu_pagedep;
  // A directory moved to another parent: its ".." needs no follow-up here.
  if (isrmdir > 1) dirrem->dm_list.wk_state |= NAME_CHANGE;
  if (dap == nullptr) {
    if ((dirrem->dm_list.wk_state & WRITTEN) == 0) {
      dirrem_list::of(pagedep->pd_dirremhd).insert_head(dirrem);
    } else {
      dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
      add_to_worklist(&dirrem->dm_list);
    }
    mtx_unlock(&lk);
    return;
  }
  if ((dirrem->dm_list.wk_state & WRITTEN) == 0) {
    // A roll-back of the entry restores the inode it names on disk.
    dap->da_un.dau_previous = dirrem;
  } else {
    if (prevdirrem != nullptr) {
      dap->da_un.dau_previous = prevdirrem;
    } else {
      dap->da_list.wk_state &= ~NAME_CHANGE;
      dap->da_un.dau_pagedep = pagedep;
    }
    dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
    add_to_worklist(&dirrem->dm_list);
  }
  struct inodedep *inodedep;
  if (inodedep_lookup(mp, newinum, LOOKUP_CREATE, &inodedep) == 0 ||
      (inodedep->id_list.wk_state & ALL_WRITTEN) == ALL_WRITTEN) {
    dap->da_list.wk_state |= WRITTEN;
    diradd_pdlist::of(pagedep->pd_pendinghd).insert_head(dap);
    worklist_insert(&inodedep->id_pendinghd, &dap->da_list);
  } else {
    diradd_pdlist::of(pagedep->pd_diraddhd[DIRADDHASH(offset)]).insert_head(dap);
    worklist_insert(&inodedep->id_bufwait, &dap->da_list);
  }
  mtx_unlock(&lk);
}

void softdep_change_linkcnt(struct inode *ip) {
  mtx_guard g(&lk);
  struct inodedep *inodedep;
  (void)inodedep_lookup(mount_of(ip), ip->i_number, LOOKUP_CREATE, &inodedep);
  if (ip->i_nlink < ip->i_effnlink) panic("softdep_change_linkcnt: bad delta");
  inodedep->id_nlinkdelta = int16_t(ip->i_nlink - ip->i_effnlink);
}

void handle_workitem_remove(struct dirrem *dirrem, struct vnode *xp) {
  struct mount *mp = dirrem->dm_list.wk_mp;
  struct vnode *vp = xp;
  if (vp == nullptr) {
    if (int error = ffs_vget(mp, dirrem->dm_oldinum, LK_EXCLUSIVE, &vp); error != 0) {
      softdep_error("handle_workitem_remove: vget", error);
      return;
    }
  }
  struct inode *ip = VTOI(vp);
  mtx_lock(&lk);
  struct inodedep *inodedep;
  if (inodedep_lookup(mp, dirrem->dm_oldinum, 0, &inodedep) == 0) panic("handle_workitem_remove: lost inodedep");
  if ((dirrem->dm_list.wk_state & DIR_REMOVAL) == 0) {
    set_stored_nlink(ip, int16_t(ip->i_nlink - 1));
    if (ip->i_nlink < ip->i_effnlink) panic("handle_workitem_remove: bad file delta");
    inodedep->id_nlinkdelta = int16_t(ip->i_nlink - ip->i_effnlink);
    num_dirrem--;
    workitem_free(&dirrem->dm_list, D_DIRREM);
    mtx_unlock(&lk);
    vput(vp);
    return;
  }
  // A directory loses its name and its "." at once, then its contents.
  set_stored_nlink(ip, int16_t(ip->i_nlink - 2));
  if (ip->i_nlink < ip->i_effnlink) panic("handle_workitem_remove: bad dir delta");
  inodedep->id_nlinkdelta = int16_t(ip->i_nlink - ip->i_effnlink);
  mtx_unlock(&lk);
  if (int error = ffs_truncate(vp, 0, 0, curthread->td_ucred, curthread); error != 0)
    softdep_error("handle_workitem_remove: truncate", error);
  mtx_lock(&lk);
  if (dirrem->dm_list.wk_state & NAME_CHANGE) {
    num_dirrem--;
    workitem_free(&dirrem->dm_list, D_DIRREM);
    mtx_unlock(&lk);
    vput(vp);
    return;
  }
  // The same record then drops the parent's link for "..", once the
  // truncated directory is on disk.
  dirrem->dm_list.wk_state = 0;
  dirrem->dm_oldinum = dirrem->dm_un.dmu_dirinum;
  if (inodedep_lookup(mp, ip->i_number, 0, &inodedep) == 0 || check_inode_unwritten(inodedep)) {
    mtx_unlock(&lk);
    vput(vp);
    handle_workitem_remove(dirrem, nullptr);
    return;
  }
  worklist_insert(&inodedep->id_inowait, &dirrem->dm_list);
  mtx_unlock(&lk);
  ip->i_flag |= IN_CHANGE;
  (void)ffs_update(vp, 0);
  vput(vp);
}

void free_diradd(struct diradd *dap) {
  mtx_assert(&lk, MA_OWNED);
  if (dap->da_list.wk_state & ON_LIST) worklist_remove(&dap->da_list);
  diradd_pdlist::remove(dap);
  if (dap->da_list.wk_state & NAME_CHANGE) {
    struct dirrem *dirrem = dap->da_un.dau_previous;
    struct pagedep *pagedep = dirrem->dm_un.dmu_pagedep;
    dirrem->dm_un.dmu_dirinum = pagedep->pd_ino;
    add_to_worklist(&dirrem->dm_list);
  }
  struct inodedep *inodedep;
  if (inodedep_lookup(dap->da_list.wk_mp, dap->da_newinum, 0, &inodedep) != 0) (void)free_inodedep(inodedep);
  if (dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) {
    for (struct mkdir *mkdir = mkdirlisthd.lh_first, *next; mkdir != nullptr; mkdir = next) {
      next = mkdir_list::next(mkdir);
      if (mkdir->md_diradd != dap) continue;
      dap->da_list.wk_state &= uint16_t(~mkdir->md_list.wk_state);
      worklist_remove(&mkdir->md_list);
      mkdir_list::remove(mkdir);
      workitem_free(&mkdir->md_list, D_MKDIR);
    }
    if (dap->da_list.wk_state & (MKDIR_PARENT | MKDIR_BODY)) panic("free_diradd: unfound ref");
  }
  workitem_free(&dap->da_list, D_DIRADD);
}

void free_newdirblk(struct newdirblk *newdirblk) {
  mtx_assert(&lk, MA_OWNED);
  struct pagedep *pagedep = newdirblk->db_pagedep;
  pagedep->pd_list.wk_state &= ~FRESH_BLOCK;
  // With no write of the block pending, what waited for the block's claim
  // is done.
  if ((pagedep->pd_list.wk_state & ON_LIST) == 0)
    while (struct diradd *dap = pagedep->pd_pendinghd.lh_first) free_diradd(dap);
  bool empty = true;
  for (auto &head : pagedep->pd_diraddhd) empty &= head.lh_first == nullptr;
  if (empty && (pagedep->pd_list.wk_state & ON_LIST) == 0) {
    pagedep_chain::remove(pagedep);
    workitem_free(&pagedep->pd_list, D_PAGEDEP);
  }
  workitem_free(&newdirblk->db_list, D_NEWDIRBLK);
}

int check_inode_unwritten(struct inodedep *inodedep) {
  mtx_assert(&lk, MA_OWNED);
  if ((inodedep->id_list.wk_state & DEPS_WRITTEN) || inodedep->id_pendinghd.lh_first != nullptr ||
      inodedep->id_bufwait.lh_first != nullptr || inodedep->id_inowait.lh_first != nullptr ||
      inodedep->id_inoupdt.tqh_first != nullptr || inodedep->id_newinoupdt.tqh_first != nullptr ||
      inodedep->id_extupdt.tqh_first != nullptr || inodedep->id_newextupdt.tqh_first != nullptr ||
      inodedep->id_nlinkdelta != 0)
    return 0;
  // Another thread is making the zeroed copy with lk dropped.
  if ((inodedep->id_list.wk_state & WRITE_STARTED) && inodedep->id_savedino == nullptr) return 0;
  inodedep->id_list.wk_state |= ALL_WRITTEN;
  inodedep_deps::remove(inodedep);
  inodedep->id_buf = nullptr;
  if (inodedep->id_list.wk_state & ON_LIST) worklist_remove(&inodedep->id_list);
  if (inodedep->id_savedino != nullptr) {
    free(inodedep->id_savedino, M_SAVEDINO);
    inodedep->id_savedino = nullptr;
  }
  if (free_inodedep(inodedep) == 0) panic("check_inode_unwritten: busy inode");
  return 1;
}
