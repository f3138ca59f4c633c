// Soft updates, allocation: what a newly allocated inode or block waits for
// before a pointer to it may reach the disk (its bitmap, and for a block
// its own contents), and the fragment a grown block replaces, released
// once the pointer to its successor is safe.

#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_softdep.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

using newblk_chain = list<newblk, &newblk::nb_hash>;

struct mount *mount_of(struct inode *ip) { return ip->i_vnode->v_mount; }
bool is_directory(const struct inode *ip) { return (ip->i_mode & IFMT) == IFDIR; }

// A directory's block gets a pagedep on the new block's buffer, so that
// entries made in it later find it there.
void attach_pagedep(struct inode *ip, int64_t lbn, struct buf *bp) {
  struct pagedep *pagedep;
  if (pagedep_lookup(ip, lbn, LOOKUP_CREATE, &pagedep) == 0) worklist_insert(&bp->b_dep, &pagedep->pd_list);
}

// Consumes the newblk of a block a pointer now names: unless the bitmap is
// already on disk, the pointer waits for it in the newblk's place (wait
// puts the record on the bitmap's list). Returns the bitmap's buffer, or
// none.
template <class Wait>
struct buf *consume_newblk(struct newblk *newblk, uint16_t *state, Wait wait) {
  struct buf *bitmap = nullptr;
  if (newblk->nb_state == DEPS_WRITTEN) {
    *state |= DEPS_WRITTEN;
  } else {
    struct bmsafemap *bmsafemap = newblk->nb_bmsafemap;
    bitmap = bmsafemap->sm_buf;
    newblk_deps::remove(newblk);
    wait(bmsafemap);
  }
  newblk_chain::remove(newblk);
  free(newblk, M_NEWBLK);
  return bitmap;
}

struct newblk *lost_newblk_check(struct fs *fs, int64_t blkno, const char *msg) {
  struct newblk *newblk;
  if (newblk_lookup(fs, blkno, 0, &newblk) == 0) panic("%s", msg);
  return newblk;
}

// Keeps an inodedep's list of new pointers sorted by logical block; two
// allocations of one block merge.
void insert_sorted(tailq_head<allocdirect> *head, struct allocdirect *adp, const char *lost) {
  auto &q = allocdirect_list::of(*head);
  struct allocdirect *last = q.last();
  if (last == nullptr || last->ad_lbn <= adp->ad_lbn) {
    q.insert_tail(adp);
    if (last != nullptr && last->ad_lbn == adp->ad_lbn) allocdirect_merge(head, adp, last);
    return;
  }
  struct allocdirect *oldadp = nullptr;
  for (struct allocdirect *a : iterate(q))
    if (a->ad_lbn >= adp->ad_lbn) {
      oldadp = a;
      break;
    }
  if (oldadp == nullptr) panic("%s", lost);
  allocdirect_list::insert_before(oldadp, adp);
  if (oldadp->ad_lbn == adp->ad_lbn) allocdirect_merge(head, adp, oldadp);
}

struct allocdirect *new_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
                                    long oldsize, uint16_t state) {
  auto *adp = static_cast<struct allocdirect *>(malloc(sizeof(struct allocdirect), M_ALLOCDIRECT,
                                                      M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&adp->ad_list, D_ALLOCDIRECT, mount_of(ip));
  adp->ad_lbn = lbn;
  adp->ad_newblkno = newblkno;
  adp->ad_oldblkno = oldblkno;
  adp->ad_newsize = int32_t(newsize);
  adp->ad_oldsize = int32_t(oldsize);
  adp->ad_list.wk_state = state;
  adp->ad_freefrag = newblkno == oldblkno ? nullptr : newfreefrag(ip, oldblkno, oldsize);
  return adp;
}

struct allocindir *newallocindir(struct inode *ip, int ptrno, int64_t newblkno, int64_t oldblkno) {
  auto *aip = static_cast<struct allocindir *>(malloc(sizeof(struct allocindir), M_ALLOCINDIR,
                                                     M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&aip->ai_list, D_ALLOCINDIR, mount_of(ip));
  aip->ai_list.wk_state = ATTACHED;
  aip->ai_offset = ptrno;
  aip->ai_newblkno = newblkno;
  aip->ai_oldblkno = oldblkno;
  aip->ai_freefrag = newfreefrag(ip, oldblkno, ip->i_fs->fs_blksize);
  return aip;
}

struct indirdep *indirdep_of(struct buf *bp) {
  for (struct worklist *wk : iterate(WORKHEAD(bp->b_dep)))
    if (wk->wk_type == D_INDIRDEP) return WK_RECORD<struct indirdep>(wk);
  return nullptr;
}

// A new indirdep for the indirect block, with its safe copy: a buffer of
// the device at the block's address, locked until the indirdep is done.
struct indirdep *prepare_indirdep(struct buf *bp, struct inode *ip) {
  auto *indirdep = static_cast<struct indirdep *>(malloc(sizeof(struct indirdep), M_INDIRDEP,
                                                        M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&indirdep->ir_list, D_INDIRDEP, mount_of(ip));
  indirdep->ir_list.wk_state = ATTACHED | (I_IS_UFS2(ip) ? 0 : UFS1_POINTERS);
  if (bp->b_blkno == bp->b_lblkno) {
    int64_t blkno;
    (void)ufs_bmaparray(bp->b_vp, bp->b_lblkno, &blkno, nullptr, nullptr, nullptr);
    bp->b_blkno = blkno;
  }
  indirdep->ir_savebp = getblk(ip->i_ump->um_devvp, bp->b_blkno, bp->b_bcount, 0, 0, 0);
  buf_kernproc(indirdep->ir_savebp);
  memcpy(indirdep->ir_savebp->b_data, bp->b_data, size_t(bp->b_bcount));
  return indirdep;
}

// The pointer inside the indirect block: it waits for its bitmap and is
// rolled back to the old value in the safe copy until it may be written.
void setup_allocindir_phase2(struct buf *bp, struct inode *ip, struct allocindir *aip) {
  if (bp->b_lblkno >= 0) panic("setup_allocindir_phase2: not indir blk");
  struct fs *fs = ip->i_fs;
  struct indirdep *newindirdep = nullptr;
  for (;;) {
    mtx_lock(&lk);
    struct indirdep *indirdep = indirdep_of(bp);
    if (indirdep == nullptr && newindirdep != nullptr) {
      worklist_insert(&bp->b_dep, &newindirdep->ir_list);
      indirdep = newindirdep;
      newindirdep = nullptr;
    }
    struct freefrag *freefrag = nullptr;
    if (indirdep != nullptr) {
      struct newblk *newblk = lost_newblk_check(fs, aip->ai_newblkno, "setup_allocindir: lost block");
      aip->ai_buf = consume_newblk(newblk, &aip->ai_list.wk_state, [aip](struct bmsafemap *sm) {
        allocindir_deps::of(sm->sm_allocindirhd).insert_head(aip);
      });
      aip->ai_indirdep = indirdep;
      if (aip->ai_oldblkno != 0) {
        struct allocindir *oldaip = nullptr;
        for (struct allocindir *a : iterate(allocindir_list::of(indirdep->ir_deplisthd)))
          if (a->ai_offset == aip->ai_offset) {
            oldaip = a;
            break;
          }
        if (oldaip != nullptr) {
          if (oldaip->ai_newblkno != aip->ai_oldblkno) panic("setup_allocindir_phase2: blkno");
          freefrag = aip->ai_freefrag;
          aip->ai_oldblkno = oldaip->ai_oldblkno;
          aip->ai_freefrag = oldaip->ai_freefrag;
          oldaip->ai_freefrag = nullptr;
          free_allocindir(oldaip, nullptr);
        }
      }
      allocindir_list::of(indirdep->ir_deplisthd).insert_head(aip);
      char *safe = indirdep->ir_savebp->b_data;
      if (indirdep->ir_list.wk_state & UFS1_POINTERS)
        reinterpret_cast<int32_t *>(safe)[aip->ai_offset] = int32_t(aip->ai_oldblkno);
      else
        reinterpret_cast<int64_t *>(safe)[aip->ai_offset] = aip->ai_oldblkno;
      mtx_unlock(&lk);
      // The intermediate block never reached the disk.
      if (freefrag != nullptr) handle_workitem_freefrag(freefrag);
    } else {
      mtx_unlock(&lk);
    }
    if (newindirdep != nullptr) {
      newindirdep->ir_savebp->b_flags |= B_INVAL | B_NOCACHE;
      brelse(newindirdep->ir_savebp);
      mtx_guard g(&lk);
      workitem_free(&newindirdep->ir_list, D_INDIRDEP);
    }
    if (indirdep != nullptr) return;
    newindirdep = prepare_indirdep(bp, ip);
  }
}

}  // namespace

void softdep_setup_inomapdep(struct buf *bp, struct inode *ip, uint32_t newinum) {
  struct mount *mp = mount_of(ip);
  mtx_guard g(&lk);
  struct inodedep *inodedep;
  if (inodedep_lookup(mp, newinum, LOOKUP_CREATE | LOOKUP_NODELAY, &inodedep) != 0)
    panic("softdep_setup_inomapdep: found inode");
  inodedep->id_buf = bp;
  inodedep->id_list.wk_state &= ~DEPS_WRITTEN;
  struct bmsafemap *bmsafemap = bmsafemap_lookup(mp, bp);
  inodedep_deps::of(bmsafemap->sm_inodedephd).insert_head(inodedep);
}

void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno) {
  struct fs *fs = VFSTOUFS(mp)->um_fs;
  mtx_guard g(&lk);
  struct newblk *newblk;
  if (newblk_lookup(fs, newblkno, LOOKUP_CREATE, &newblk) != 0) panic("softdep_setup_blkmapdep: found block");
  struct bmsafemap *bmsafemap = bmsafemap_lookup(mp, bp);
  newblk->nb_bmsafemap = bmsafemap;
  newblk_deps::of(bmsafemap->sm_newblkhd).insert_head(newblk);
}

struct bmsafemap *bmsafemap_lookup(struct mount *mp, struct buf *bp) {
  mtx_assert(&lk, MA_OWNED);
  for (struct worklist *wk : iterate(WORKHEAD(bp->b_dep)))
    if (wk->wk_type == D_BMSAFEMAP) return WK_RECORD<struct bmsafemap>(wk);
  // The caller holds the buffer locked: nobody else can hang one meanwhile.
  mtx_unlock(&lk);
  auto *bmsafemap = static_cast<struct bmsafemap *>(malloc(sizeof(struct bmsafemap), M_BMSAFEMAP,
                                                          M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&bmsafemap->sm_list, D_BMSAFEMAP, mp);
  bmsafemap->sm_buf = bp;
  mtx_lock(&lk);
  worklist_insert(&bp->b_dep, &bmsafemap->sm_list);
  return bmsafemap;
}

void softdep_setup_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
                               long oldsize, struct buf *bp) {
  struct allocdirect *adp = new_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, ATTACHED);
  mtx_guard g(&lk);
  if (lbn >= UFS_NDADDR && oldblkno != 0) panic("softdep_setup_allocdirect: non-zero indir");
  if (lbn < UFS_NDADDR && is_directory(ip)) attach_pagedep(ip, lbn, bp);
  struct newblk *newblk = lost_newblk_check(ip->i_fs, newblkno, "softdep_setup_allocdirect: lost block");
  adp->ad_buf = consume_newblk(newblk, &adp->ad_list.wk_state, [adp](struct bmsafemap *sm) {
    allocdirect_deps::of(sm->sm_allocdirecthd).insert_head(adp);
  });
  struct inodedep *inodedep;
  (void)inodedep_lookup(mount_of(ip), ip->i_number, LOOKUP_CREATE | LOOKUP_NODELAY, &inodedep);
  adp->ad_inodedep = inodedep;
  worklist_insert(&bp->b_dep, &adp->ad_list);
  insert_sorted(&inodedep->id_newinoupdt, adp, "softdep_setup_allocdirect: lost entry");
}

void softdep_setup_allocext(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
                            long oldsize, struct buf *bp) {
  struct allocdirect *adp = new_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, ATTACHED | EXT_AREA);
  mtx_guard g(&lk);
  struct inodedep *inodedep;
  (void)inodedep_lookup(mount_of(ip), ip->i_number, LOOKUP_CREATE | LOOKUP_NODELAY, &inodedep);
  adp->ad_inodedep = inodedep;
  struct newblk *newblk = lost_newblk_check(ip->i_fs, newblkno, "softdep_setup_allocext: lost block");
  adp->ad_buf = consume_newblk(newblk, &adp->ad_list.wk_state, [adp](struct bmsafemap *sm) {
    allocdirect_deps::of(sm->sm_allocdirecthd).insert_head(adp);
  });
  worklist_insert(&bp->b_dep, &adp->ad_list);
  if (lbn >= UFS_NXADDR) panic("softdep_setup_allocext: lbn %lld > NXADDR", (long long)lbn);
  insert_sorted(&inodedep->id_newextupdt, adp, "softdep_setup_allocext: lost entry");
}

void softdep_setup_allocindir_page(struct inode *ip, int64_t lbn, struct buf *bp, int ptrno, int64_t newblkno,
                                   int64_t oldblkno, struct buf *nbp) {
  struct allocindir *aip = newallocindir(ip, ptrno, newblkno, oldblkno);
  mtx_lock(&lk);
  if (is_directory(ip)) attach_pagedep(ip, lbn, nbp);
  worklist_insert(&nbp->b_dep, &aip->ai_list);
  mtx_unlock(&lk);
  setup_allocindir_phase2(bp, ip, aip);
}

void softdep_setup_allocindir_meta(struct buf *nbp, struct inode *ip, struct buf *bp, int ptrno,
                                   int64_t newblkno) {
  struct allocindir *aip = newallocindir(ip, ptrno, newblkno, 0);
  mtx_lock(&lk);
  worklist_insert(&nbp->b_dep, &aip->ai_list);
  mtx_unlock(&lk);
  setup_allocindir_phase2(bp, ip, aip);
}

void allocdirect_merge(tailq_head<allocdirect> *adphead, struct allocdirect *newadp, struct allocdirect *oldadp) {
  mtx_assert(&lk, MA_OWNED);
  if (newadp->ad_oldblkno != oldadp->ad_newblkno || newadp->ad_oldsize != oldadp->ad_newsize ||
      newadp->ad_lbn >= UFS_NDADDR)
    panic("%s %jd != new %jd || old size %ld != new %ld", "allocdirect_merge: old blkno",
          intmax_t(newadp->ad_oldblkno), intmax_t(oldadp->ad_newblkno), long(newadp->ad_oldsize),
          long(oldadp->ad_newsize));
  // The pair rolls back to what is on disk: the older one's old block.
  newadp->ad_oldblkno = oldadp->ad_oldblkno;
  newadp->ad_oldsize = oldadp->ad_oldsize;
  // The on-disk fragment is freed with the newer record; the intermediate
  // one with the older. A fragment extended in place has nothing to swap.
  if (oldadp->ad_freefrag != nullptr || oldadp->ad_oldblkno == 0) {
    struct freefrag *freefrag = newadp->ad_freefrag;
    newadp->ad_freefrag = oldadp->ad_freefrag;
    oldadp->ad_freefrag = freefrag;
  }
  if (struct worklist *wk = oldadp->ad_newdirblk.lh_first; wk != nullptr) {
    if (newadp->ad_newdirblk.lh_first != nullptr) panic("allocdirect_merge: extra newdirblk");
    worklist_remove(wk);
    worklist_insert(&newadp->ad_newdirblk, wk);
  }
  free_allocdirect(adphead, oldadp, 0);
}

void free_allocdirect(tailq_head<allocdirect> *adphead, struct allocdirect *adp, int delay) {
  mtx_assert(&lk, MA_OWNED);
  if ((adp->ad_list.wk_state & DEPS_WRITTEN) == 0) allocdirect_deps::remove(adp);
  allocdirect_list::of(*adphead).remove(adp);
  if ((adp->ad_list.wk_state & WRITTEN) == 0) worklist_remove(&adp->ad_list);
  struct inodedep *inodedep = adp->ad_inodedep;
  if (adp->ad_freefrag != nullptr) {
    if (delay)
      worklist_insert(&inodedep->id_bufwait, &adp->ad_freefrag->ff_list);
    else
      add_to_worklist(&adp->ad_freefrag->ff_list);
  }
  if (struct worklist *wk = adp->ad_newdirblk.lh_first; wk != nullptr) {
    worklist_remove(wk);
    if (adp->ad_newdirblk.lh_first != nullptr) panic("free_allocdirect: extra newdirblk");
    if (delay)
      worklist_insert(&inodedep->id_bufwait, wk);
    else
      free_newdirblk(WK_RECORD<struct newdirblk>(wk));
  }
  workitem_free(&adp->ad_list, D_ALLOCDIRECT);
}

void free_allocindir(struct allocindir *aip, struct inodedep *inodedep) {
  mtx_assert(&lk, MA_OWNED);
  if ((aip->ai_list.wk_state & DEPS_WRITTEN) == 0) allocindir_deps::remove(aip);
  if (aip->ai_list.wk_state & ON_LIST) worklist_remove(&aip->ai_list);
  allocindir_list::remove(aip);
  if (struct freefrag *freefrag = aip->ai_freefrag; freefrag != nullptr) {
    if (inodedep != nullptr)
      worklist_insert(&inodedep->id_bufwait, &freefrag->ff_list);
    else
      add_to_worklist(&freefrag->ff_list);
  }
  workitem_free(&aip->ai_list, D_ALLOCINDIR);
}

void merge_inode_lists(tailq_head<allocdirect> *newlisthead, tailq_head<allocdirect> *oldlisthead) {
  mtx_assert(&lk, MA_OWNED);
  auto &newq = allocdirect_list::of(*newlisthead);
  auto &oldq = allocdirect_list::of(*oldlisthead);
  struct allocdirect *listadp = oldq.first(), *newadp = newq.first();
  while (newadp != nullptr && listadp != nullptr) {
    if (listadp->ad_lbn < newadp->ad_lbn) {
      listadp = allocdirect_list::next(listadp);
      continue;
    }
    newq.remove(newadp);
    allocdirect_list::insert_before(listadp, newadp);
    if (listadp->ad_lbn == newadp->ad_lbn) {
      allocdirect_merge(oldlisthead, newadp, listadp);
      listadp = newadp;
    }
    newadp = newq.first();
  }
  oldq.concat(newq);
}

struct freefrag *newfreefrag(struct inode *ip, int64_t blkno, long size) {
  if (blkno == 0) return nullptr;
  struct fs *fs = ip->i_fs;
  if (fragnum(fs, blkno) + numfrags(fs, size) > fs->fs_fpb) panic("newfreefrag: frag size");
  auto *freefrag = static_cast<struct freefrag *>(malloc(sizeof(struct freefrag), M_FREEFRAG,
                                                        M_WAITOK | M_USE_RESERVE | M_ZERO));
  workitem_alloc(&freefrag->ff_list, D_FREEFRAG, mount_of(ip));
  freefrag->ff_inum = ip->i_number;
  freefrag->ff_blkno = blkno;
  freefrag->ff_fragsize = int32_t(size);
  return freefrag;
}

void handle_workitem_freefrag(struct freefrag *freefrag) {
  struct ufsmount *ump = VFSTOUFS(freefrag->ff_list.wk_mp);
  ffs_blkfree(ump, ump->um_fs, ump->um_devvp, freefrag->ff_blkno, freefrag->ff_fragsize, freefrag->ff_inum);
  mtx_guard g(&lk);
  workitem_free(&freefrag->ff_list, D_FREEFRAG);
}
