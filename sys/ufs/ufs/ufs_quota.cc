// Disk quotas: the cache of quota records, charging sectors and inodes
// against their limits, turning quotas on and off for a volume, and
// reading and setting limits and usage.

#include "ufs/ufs/quota.h"

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"

// Keeps quota records in memory for as long as inodes use them and judges each growth in sectors
// or inodes against the limits in them. dqget finds a record by quota file and id, or reads it in,
// and counts a reference; charge changes usage in memory and marks the record DQ_MOD; dqsync,
// often by way of dqrele, writes it back. One mutex covers the cache and is dropped for file I/O,
// during which DQ_LOCK marks the record busy. quotaon must set a volume's quota file before its
// inodes can gain records, and quotaoff takes the records away before closing that file.
MALLOC_DEFINE(M_DQUOT, "UFS quota", "UFS quota entries");

int unprivileged_get_quota = 0;
SYSCTL_DECL(_security_bsd);
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_get_quota, CTLFLAG_RW, &unprivileged_get_quota, 0,
           "Unprivileged processes may retrieve quotas for other uids and gids");

// numdquot counts the records allocated; desireddquot is the number up to which dqget allocates a
// new one instead of recycling, and dqget raises it under demand.
uint32_t numdquot, desireddquot = 5;

namespace {

const char *const quotatypes[] = {"user", "group", "undefined"};

struct mtx dq_mtx;
struct dquot **dqhashtbl;
uint32_t dqhash;  // the table's mask
// Records with no references wait here, oldest first. They may still be in the hash table, so
// dqget can take one back into use without reading the file.
struct dquot *dqfree_head, **dqfree_tail = &dqfree_head;

// The shift drops low address bits, which differ little between vnodes, and adding the id puts
// neighbouring ids in neighbouring buckets. With a mask of 1023, ids 1000 and 1001 of one quota
// file land side by side, wrapping at the end of the table.
struct dquot **dqhash_bucket(struct vnode *vp, uint32_t id) {
  return &dqhashtbl[((uintptr_t(vp) >> 8) + id) & dqhash];
}

// dq_hprev holds the address of the pointer that leads to this record, either the bucket or the
// previous record's dq_hnext, so removal needs neither a search nor the bucket.
void hash_insert(struct dquot **bucket, struct dquot *dq) {
  dq->dq_hnext = *bucket;
  if (*bucket != nullptr) (*bucket)->dq_hprev = &dq->dq_hnext;
  *bucket = dq;
  dq->dq_hprev = bucket;
}
void hash_remove(struct dquot *dq) {
  // A null dq_hprev means the record is not hashed. Removal has to tolerate that, because dqflush
  // unhashes records that stay on the free list and dqget unhashes again whatever it recycles.
  if (dq->dq_hprev == nullptr) return;
  if (dq->dq_hnext != nullptr) dq->dq_hnext->dq_hprev = dq->dq_hprev;
  *dq->dq_hprev = dq->dq_hnext;
  dq->dq_hprev = nullptr;
  dq->dq_hnext = nullptr;
}
// Appending at the tail while dqget takes from the head means the record unused for longest is
// recycled first.
void free_append(struct dquot *dq) {
  dq->dq_fnext = nullptr;
  dq->dq_fprev = dqfree_tail;
  *dqfree_tail = dq;
  dqfree_tail = &dq->dq_fnext;
}
void free_remove(struct dquot *dq) {
  if (dq->dq_fprev == nullptr) return;
  // When the last record leaves, the tail must move back to the pointer that led to it, or the
  // next append would write through a removed record.
  if (dq->dq_fnext != nullptr)
    dq->dq_fnext->dq_fprev = dq->dq_fprev;
  else
    dqfree_tail = dq->dq_fprev;
  *dq->dq_fprev = dq->dq_fnext;
  dq->dq_fprev = nullptr;
  dq->dq_fnext = nullptr;
}

// Waits while the record's I/O is in progress (the cache lock held).
void dqwait(struct dquot *dq, const char *wmesg) {
  // msleep gives up the mutex while asleep and holds it again on return, so the flag is tested
  // afresh each time. Whatever a caller read from the record before this call may have changed
  // after it.
  while (dq->dq_flags & DQ_LOCK) {
    dq->dq_flags |= DQ_WANT;
    (void)msleep(dq, &dq_mtx, PRIBIO + 1, wmesg, 0);
  }
}

// One record of the quota file, read or written with the file locked.
int dq_io(enum uio_rw rw, struct vnode *dqvp, struct dquot *dq, struct vnode *given) {
  // The caller passes the vnode it already has locked, or null. If that is the quota file itself,
  // it must not be locked a second time here, nor unlocked on the way out.
  if (dqvp != given) (void)vn_lock(dqvp, LK_EXCLUSIVE | LK_RETRY, curthread);
  int resid = 0;
  // The file is an array indexed by id, so the record for id 3 starts at three record sizes. The
  // I/O runs with the credentials saved by quotaon, not those of whoever caused it.
  int error = vn_rdwr(rw, dqvp, &dq->dq_dqb, int(sizeof dq->dq_dqb), int64_t(dq->dq_id) * int64_t(sizeof(dqblk)),
                      SEG_SYS, IOF_NODELOCKED, dq->dq_ump->um_cred[dq->dq_type], nullptr, &resid, curthread);
  if (dqvp != given) (void)VOP_UNLOCK(dqvp, 0, curthread);
  // Nothing read at all means the id lies past the end of the file, so it has no record yet. That
  // is not an error: a zeroed record stands for no usage and no limits.
  if (error == 0 && rw == DIR_READ && resid == int(sizeof dq->dq_dqb)) memset(&dq->dq_dqb, 0, sizeof dq->dq_dqb);
  if (error == 0 && rw == DIR_WRITE && resid != 0) error = EIO;
  return error;
}

// Whether the caller is the owner of the inode, to whom messages go.
bool owner_calls(struct inode *ip, struct ucred *cred) { return cred != nullptr && ip->i_uid == cred->cr_uid; }

const char *mount_point(struct dquot *dq) { return dq->dq_ump->um_mountp->mnt_stat.f_mntonname; }

// The limit rule for sectors (blocks) or inodes.
int chkdqchg(struct inode *ip, int64_t change, struct ucred *cred, int type, bool inodes) {
  struct dquot *dq = ip->i_dquot[type];
  struct dqblk &b = dq->dq_dqb;
  int64_t cur = inodes ? b.dqb_curinodes : b.dqb_curblocks;
  int64_t hard = inodes ? b.dqb_ihardlimit : b.dqb_bhardlimit;
  int64_t soft = inodes ? b.dqb_isoftlimit : b.dqb_bsoftlimit;
  int32_t &deadline = inodes ? b.dqb_itime : b.dqb_btime;
  uint16_t reported = inodes ? DQ_INODS : DQ_BLKS;
  const char *what = inodes ? "inode" : "disk";
  int64_t ncur = cur + change;
  // Reaching the hard limit already counts as exceeding it: with a limit of 100 and usage 90, a
  // change of 9 passes and a change of 10 gives EDQUOT.
  if (hard != 0 && ncur >= hard) {
    // The flag keeps a program that goes on writing from flooding its terminal: the owner is told
    // once, and again only after the flag has been cleared, as by a drop in usage.
    if ((dq->dq_flags & reported) == 0 && owner_calls(ip, cred)) {
      uprintf("\n%s: write failed, %s %s limit reached\n", mount_point(dq), quotatypes[type], what);
      dq->dq_flags |= reported;
    }
    return EDQUOT;
  }
  if (soft != 0 && ncur >= soft) {
    // The change that crosses the soft limit is granted and starts the clock. With a soft limit of
    // 100 and usage 95, a change of 10 gives 105 and sets the deadline to now plus the grace
    // period; later growth passes until that time is over.
    if (cur < soft) {
      int64_t grace = inodes ? dq->dq_ump->um_itime[type] : dq->dq_ump->um_btime[type];
      deadline = int32_t(time_second + grace);
      if (owner_calls(ip, cred))
        uprintf("\n%s: warning, %s %s\n", mount_point(dq), quotatypes[type],
                inodes ? "inode quota exceeded" : "disk quota exceeded");
      return 0;
    }
    if (time_second > deadline) {
      if ((dq->dq_flags & reported) == 0 && owner_calls(ip, cred)) {
        uprintf("\n%s: write failed, %s %s\n", mount_point(dq), quotatypes[type],
                inodes ? "inode quota exceeded for too long" : "disk quota exceeded for too long");
        dq->dq_flags |= reported;
      }
      return EDQUOT;
    }
  }
  return 0;
}

// Charges a change in sectors or inodes.
int charge(struct inode *ip, int64_t change, struct ucred *cred, int flags, bool inodes, const char *w1,
           const char *w2) {
  if (change == 0) return 0;
  mtx_lock(&dq_mtx);
  if (change < 0) {
    // Giving space back is never refused, so there is no limit check, and usage stops at 0 instead
    // of wrapping: usage 8 with a change of -16 becomes 0. Clearing the flag lets the owner be
    // warned again next time.
    for (struct dquot *dq : ip->i_dquot) {
      if (dq == nullptr) continue;
      dqwait(dq, w1);
      uint32_t &cur = inodes ? dq->dq_dqb.dqb_curinodes : dq->dq_dqb.dqb_curblocks;
      cur = int64_t(cur) + change >= 0 ? uint32_t(int64_t(cur) + change) : 0;
      dq->dq_flags &= uint16_t(~(inodes ? DQ_INODS : DQ_BLKS));
      dq->dq_flags |= DQ_MOD;
    }
    mtx_unlock(&dq_mtx);
    return 0;
  }
  // FORCE and superuser credentials skip the limits, while a null credential does not. All types
  // are checked before any is charged, so a refusal by the group quota does not leave the user's
  // usage raised.
  if ((flags & FORCE) == 0 && (cred == nullptr || suser_cred(cred, 0) != 0)) {
    for (int type = 0; type < MAXQUOTAS; ++type) {
      if (ip->i_dquot[type] == nullptr) continue;
      if (int error = chkdqchg(ip, change, cred, type, inodes); error != 0) {
        mtx_unlock(&dq_mtx);
        return error;
      }
    }
  }
  for (int type = 0; type < MAXQUOTAS; ++type) {
    struct dquot *dq = ip->i_dquot[type];
    if (dq == nullptr) continue;
    dqwait(dq, w2);
    struct dqblk &b = dq->dq_dqb;
    uint32_t &cur = inodes ? b.dqb_curinodes : b.dqb_curblocks;
    uint32_t soft = inodes ? b.dqb_isoftlimit : b.dqb_bsoftlimit;
    // chkdqchg starts the deadline only for checked charges. Doing it here as well covers forced
    // and superuser charges, which can also carry usage over the soft limit.
    if (soft != 0 && int64_t(cur) + change >= soft && cur < soft) {
      int64_t grace = inodes ? dq->dq_ump->um_itime[type] : dq->dq_ump->um_btime[type];
      (inodes ? b.dqb_itime : b.dqb_btime) = int32_t(time_second + grace);
    }
    cur = uint32_t(int64_t(cur) + change);
    dq->dq_flags |= DQ_MOD;
  }
  mtx_unlock(&dq_mtx);
  return 0;
}

bool all_limits_zero(const struct dqblk &b) {
  return b.dqb_bsoftlimit == 0 && b.dqb_bhardlimit == 0 && b.dqb_isoftlimit == 0 && b.dqb_ihardlimit == 0;
}

void clear_reported(struct dquot *dq) {
  const struct dqblk &b = dq->dq_dqb;
  if (b.dqb_curblocks < b.dqb_bsoftlimit) dq->dq_flags &= uint16_t(~DQ_BLKS);
  if (b.dqb_curinodes < b.dqb_isoftlimit) dq->dq_flags &= uint16_t(~DQ_INODS);
}

}  // namespace

// Must run before any other routine here. The table size is a power of two so that size minus one
// works as a mask: 1000 desired vnodes give 1024 buckets and a mask of 1023.
void dqinit(void) {
  mtx_init(&dq_mtx, "dquot", nullptr, MTX_DEF);
  uint32_t n = 16;
  while (n < uint32_t(desiredvnodes)) n <<= 1;
  dqhashtbl = static_cast<struct dquot **>(malloc(n * sizeof(struct dquot *), M_DQUOT, M_WAITOK | M_ZERO));
  dqhash = n - 1;
  dqfree_head = nullptr;
  dqfree_tail = &dqfree_head;
}

// Frees the records on the free list, so references must have been released first. The table can
// go before them because free_remove does not touch the hash links.
void dquninit(void) {
  free(dqhashtbl, M_DQUOT);
  dqhashtbl = nullptr;
  while (struct dquot *dq = dqfree_head) {
    free_remove(dq);
    free(dq, M_DQUOT);
    numdquot--;
  }
  mtx_destroy(&dq_mtx);
}

// On success the caller owns a reference and must drop it with dqrele; on failure the result is
// null. EINVAL also covers a type whose quotas are off or being turned off, which getinoquota
// relies on. The vnode passed is the one the caller has locked, or null.
int dqget(struct vnode *vp, uint32_t id, struct ufsmount *ump, int type, struct dquot **dqp) {
  *dqp = nullptr;
  if (type < 0 || type >= MAXQUOTAS) return EINVAL;
  struct vnode *dqvp = ump->um_quotas[type];
  if (dqvp == nullptr || (ump->um_qflags[type] & QTF_CLOSING)) return EINVAL;
  mtx_lock(&dq_mtx);
  struct dquot **bucket = dqhash_bucket(dqvp, id);
  for (struct dquot *dq = *bucket; dq != nullptr; dq = dq->dq_hnext) {
    // Buckets are shared between volumes and types. Comparing the quota file settles both at once,
    // and a null dq_ump marks a record that belongs to no volume.
    if (dq->dq_id != id || dq->dq_ump == nullptr || dq->dq_ump->um_quotas[dq->dq_type] != dqvp) continue;
    // An unreferenced record is still on the free list and must leave it before the count rises,
    // or it could be recycled while in use. The count is raised before the wait for the same
    // reason.
    if (dq->dq_cnt == 0) free_remove(dq);
    dq->dq_cnt++;
    dqwait(dq, "dqget");
    mtx_unlock(&dq_mtx);
    *dqp = dq;
    return 0;
  }
  // With nothing to recycle, the target grows by 5 until the number of records reaches MAXQUOTAS
  // times the desired vnodes. The first lookup thus raises it from 5 to 10 and allocates; at the
  // cap, an empty free list ends in EUSERS.
  if (dqfree_head == nullptr && numdquot < MAXQUOTAS * uint32_t(desiredvnodes)) desireddquot += 5;
  struct dquot *dq;
  if (numdquot < desireddquot) {
    dq = static_cast<struct dquot *>(malloc(sizeof *dq, M_DQUOT, M_WAITOK | M_ZERO));
    numdquot++;
  } else {
    dq = dqfree_head;
    if (dq == nullptr) {
      mtx_unlock(&dq_mtx);
      tablefull("dquot");
      return EUSERS;
    }
    if (dq->dq_cnt != 0 || (dq->dq_flags & DQ_MOD)) panic("dqget: free dquot isn't");
    free_remove(dq);
    hash_remove(dq);
    memset(dq, 0, sizeof *dq);
  }
  // The record is hashed and marked DQ_LOCK before the mutex is dropped for the read. A second
  // lookup of the same id then finds it and waits, instead of building a duplicate with its own
  // usage count.
  hash_insert(bucket, dq);
  dq->dq_cnt = 1;
  dq->dq_flags = DQ_LOCK;
  dq->dq_id = id;
  dq->dq_ump = ump;
  dq->dq_type = uint16_t(type);
  mtx_unlock(&dq_mtx);
  int error = dq_io(DIR_READ, dqvp, dq, vp);
  mtx_lock(&dq_mtx);
  if (dq->dq_flags & DQ_WANT) wakeup(dq);
  dq->dq_flags = 0;
  if (error != 0) {
    hash_remove(dq);
    dq->dq_cnt--;
    dq->dq_ump = nullptr;
    free_append(dq);
    mtx_unlock(&dq_mtx);
    return error;
  }
  if (all_limits_zero(dq->dq_dqb)) dq->dq_flags |= DQ_FAKE;
  // Record 0 is left out because its two times are grace periods, which quotaon reads as such; a
  // deadline put there would be taken for a very long grace period.
  if (dq->dq_id != 0) {
    if (dq->dq_dqb.dqb_btime == 0) dq->dq_dqb.dqb_btime = int32_t(time_second + ump->um_btime[type]);
    if (dq->dq_dqb.dqb_itime == 0) dq->dq_dqb.dqb_itime = int32_t(time_second + ump->um_itime[type]);
  }
  mtx_unlock(&dq_mtx);
  *dqp = dq;
  return 0;
}

// The vnode passed is the one the caller has locked, or null, and goes on to the write. A null
// record is accepted and ignored.
void dqrele(struct vnode *vp, struct dquot *dq) {
  if (dq == nullptr) return;
  mtx_lock(&dq_mtx);
  if (dq->dq_cnt > 1) {
    dq->dq_cnt--;
    mtx_unlock(&dq_mtx);
    return;
  }
  // dqsync takes the mutex itself, so it is released here. The count stays at 1 during the write,
  // which keeps the record off the free list; dqget panics if it finds a changed record there.
  mtx_unlock(&dq_mtx);
  if (dq->dq_flags & DQ_MOD) (void)dqsync(vp, dq);
  mtx_lock(&dq_mtx);
  if (--dq->dq_cnt == 0) free_append(dq);
  mtx_unlock(&dq_mtx);
}

int dqsync(struct vnode *vp, struct dquot *dq) {
  if (dq == nullptr) panic("dqsync: dquot");
  if ((dq->dq_flags & DQ_MOD) == 0) return 0;
  struct vnode *dqvp = dq->dq_ump != nullptr ? dq->dq_ump->um_quotas[dq->dq_type] : nullptr;
  if (dqvp == nullptr) panic("dqsync: file");
  mtx_lock(&dq_mtx);
  dqwait(dq, "dqsync");
  // Tested again because the wait may have been for another thread's write of the same record,
  // which leaves nothing to do.
  if ((dq->dq_flags & DQ_MOD) == 0) {
    mtx_unlock(&dq_mtx);
    return 0;
  }
  dq->dq_flags |= DQ_LOCK;
  mtx_unlock(&dq_mtx);
  int error = dq_io(DIR_WRITE, dqvp, dq, vp);
  mtx_lock(&dq_mtx);
  if (dq->dq_flags & DQ_WANT) wakeup(dq);
  dq->dq_flags &= uint16_t(~(DQ_MOD | DQ_LOCK | DQ_WANT));
  mtx_unlock(&dq_mtx);
  return error;
}

// Detaches every cached record of one quota file, which must have no references left. The records
// stay on the free list for reuse, but a later lookup can no longer match them.
void dqflush(struct vnode *vp) {
  mtx_lock(&dq_mtx);
  for (int64_t i = dqhash; i >= 0; --i) {
    for (struct dquot *dq = dqhashtbl[i], *next; dq != nullptr; dq = next) {
      next = dq->dq_hnext;
      if (dq->dq_ump == nullptr || dq->dq_ump->um_quotas[dq->dq_type] != vp) continue;
      if (dq->dq_cnt != 0) panic("dqflush: stray dquot");
      hash_remove(dq);
      dq->dq_ump = nullptr;
    }
  }
  mtx_unlock(&dq_mtx);
}

// Attaches the records for the inode's owner and group, keeping those already there. If one type
// fails, records attached earlier stay attached.
int getinoquota(struct inode *ip) {
  struct ufsmount *ump = ip->i_ump;
  struct vnode *vp = ip->i_vnode;
  const uint32_t ids[MAXQUOTAS] = {ip->i_uid, ip->i_gid};
  for (int type = 0; type < MAXQUOTAS; ++type) {
    if (ip->i_dquot[type] != nullptr) continue;
    int error = dqget(vp, ids[type], ump, type, &ip->i_dquot[type]);
    // EINVAL only means that this type has no usable quota file, so the inode goes without a
    // record for it and charge skips the empty slot.
    if (error != 0 && error != EINVAL) return error;
  }
  return 0;
}

int chkdq(struct inode *ip, int64_t change, struct ucred *cred, int flags) {
  return charge(ip, change, cred, flags, false, "chkdq1", "chkdq2");
}

int chkiq(struct inode *ip, int32_t change, struct ucred *cred, int flags) {
  return charge(ip, change, cred, flags, true, "chkiq1", "chkiq2");
}

int quotaon(struct thread *td, struct mount *mp, int type, const char *fname) {
  if (int error = suser(td); error != 0) return error;
  if (type < 0 || type >= MAXQUOTAS) return EINVAL;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_USER, fname, td);
  int flags = FREAD | FWRITE;
  if (int error = vn_open(&nd, &flags, 0, -1); error != 0) return error;
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  (void)VOP_UNLOCK(vp, 0, td);
  if (vp->v_type != VREG) {
    (void)vn_close(vp, FREAD | FWRITE, td->td_ucred, td);
    return EACCES;
  }
  // Any earlier quota file is turned off before MF_QUOTA is set below, since quotaoff clears that
  // flag when no type remains on.
  if (ump->um_quotas[type] != nullptr) (void)quotaoff(td, mp, type);
  ump->um_qflags[type] |= QTF_OPENING;
  MNT_ILOCK(mp);
  mp->mnt_flag |= MF_QUOTA;
  MNT_IUNLOCK(mp);
  vp->v_vflag |= VV_SYSTEM;
  ump->um_quotas[type] = vp;
  ump->um_cred[type] = crhold(td->td_ucred);
  ump->um_btime[type] = MAX_DQ_TIME;
  ump->um_itime[type] = MAX_IQ_TIME;
  // Record 0 holds the file's grace periods.
  struct dquot *dq;
  // The defaults are in place before this lookup, and the file's own periods replace them only
  // where they are above zero. A null vnode is passed because the quota file was unlocked after
  // opening.
  if (dqget(nullptr, 0, ump, type, &dq) == 0) {
    if (dq->dq_dqb.dqb_btime > 0) ump->um_btime[type] = dq->dq_dqb.dqb_btime;
    if (dq->dq_dqb.dqb_itime > 0) ump->um_itime[type] = dq->dq_dqb.dqb_itime;
    dqrele(nullptr, dq);
  }
  int error = 0;
  struct vnode *mvp = nullptr;
  MNT_ILOCK(mp);
  for (struct vnode *xp = __mnt_vnode_first(&mvp, mp); xp != nullptr; xp = __mnt_vnode_next(&mvp, mp)) {
    // Files already open for writing need their records now, so that further growth is charged.
    // The quota file itself is left out.
    if (xp->v_type == VNON || xp->v_writecount == 0 || xp == vp) continue;
    // The reference keeps the vnode from going away while the mount lock is dropped, which is
    // needed because locking the vnode and reading a record can sleep.
    vref(xp);
    MNT_IUNLOCK(mp);
    (void)vn_lock(xp, LK_EXCLUSIVE | LK_RETRY, td);
    error = getinoquota(VTOI(xp));
    vput(xp);
    MNT_ILOCK(mp);
    if (error != 0) {
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      break;
    }
  }
  MNT_IUNLOCK(mp);
  ump->um_qflags[type] &= ~QTF_OPENING;
  // Undoes the whole start, releasing the records already attached to other inodes.
  if (error != 0) (void)quotaoff(td, mp, type);
  return error;
}

int quotaoff(struct thread *td, struct mount *mp, int type) {
  if (int error = suser(td); error != 0) return error;
  if (type < 0 || type >= MAXQUOTAS) return EINVAL;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct vnode *qvp = ump->um_quotas[type];
  if (qvp == nullptr) return 0;
  // From here dqget refuses this type with EINVAL, so inodes do not pick up new records while the
  // loop strips the old ones.
  ump->um_qflags[type] |= QTF_CLOSING;
  struct vnode *mvp = nullptr;
  MNT_ILOCK(mp);
  for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
    if (vp->v_type == VNON || vp->v_data == nullptr) continue;
    struct inode *ip = VTOI(vp);
    struct dquot *dq = ip->i_dquot[type];
    if (dq == nullptr) continue;
    // The slot is emptied before the reference is dropped, so the inode does not point at a record
    // that may be recycled.
    ip->i_dquot[type] = nullptr;
    MNT_IUNLOCK(mp);
    dqrele(vp, dq);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  // The file and credential stay in um_quotas and um_cred until this is done: dqrele may still
  // write records through them, and dqflush picks its records by comparing um_quotas.
  dqflush(qvp);
  qvp->v_vflag &= ~VV_SYSTEM;
  int error = vn_close(qvp, FREAD | FWRITE, td->td_ucred, td);
  ump->um_quotas[type] = nullptr;
  crfree(ump->um_cred[type]);
  ump->um_cred[type] = nullptr;
  ump->um_qflags[type] &= ~QTF_CLOSING;
  bool any = false;
  for (struct vnode *q : ump->um_quotas) any = any || q != nullptr;
  if (!any) {
    MNT_ILOCK(mp);
    mp->mnt_flag &= ~MF_QUOTA;
    MNT_IUNLOCK(mp);
  }
  return error;
}

// A caller may read its own uid or a group it belongs to; other ids need superuser rights unless
// the sysctl is on. An id the file has no record for is answered with zero usage and limits.
int getquota(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr) {
  struct ucred *cred = td->td_ucred;
  switch (type) {
    case USRQUOTA:
      if (cred->cr_uid != id && !unprivileged_get_quota)
        if (int error = suser_cred(cred, 0); error != 0) return error;
      break;
    case GRPQUOTA:
      if (!groupmember(id, cred) && !unprivileged_get_quota)
        if (int error = suser_cred(cred, 0); error != 0) return error;
      break;
    default:
      return EINVAL;
  }
  struct dquot *dq;
  if (int error = dqget(nullptr, id, VFSTOUFS(mp), type, &dq); error != 0) return error;
  int error = copyout(&dq->dq_dqb, addr, sizeof(struct dqblk));
  dqrele(nullptr, dq);
  return error;
}

int setquota(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr) {
  if (int error = suser(td); error != 0) return error;
  struct dqblk newlim;
  if (int error = copyin(addr, &newlim, sizeof newlim); error != 0) return error;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct dquot *dq;
  if (int error = dqget(nullptr, id, ump, type, &dq); error != 0) return error;
  mtx_lock(&dq_mtx);
  dqwait(dq, "setqta");
  struct dqblk &b = dq->dq_dqb;
  // Usage stays; so do the deadlines, but for id 0 the times given are the
  // grace periods.
  newlim.dqb_curblocks = b.dqb_curblocks;
  newlim.dqb_curinodes = b.dqb_curinodes;
  if (dq->dq_id != 0) {
    newlim.dqb_btime = b.dqb_btime;
    newlim.dqb_itime = b.dqb_itime;
  } else {
    ump->um_btime[type] = newlim.dqb_btime;
    ump->um_itime[type] = newlim.dqb_itime;
  }
  // A new deadline starts only if the new soft limit puts the id over for the first time. With
  // usage 80, lowering the limit from 100 to 50 starts one; lowering it from 60 to 50 keeps the
  // old deadline, as the id was already over.
  if (newlim.dqb_bsoftlimit != 0 && b.dqb_curblocks >= newlim.dqb_bsoftlimit &&
      (b.dqb_bsoftlimit == 0 || b.dqb_curblocks < b.dqb_bsoftlimit))
    newlim.dqb_btime = int32_t(time_second + ump->um_btime[type]);
  if (newlim.dqb_isoftlimit != 0 && b.dqb_curinodes >= newlim.dqb_isoftlimit &&
      (b.dqb_isoftlimit == 0 || b.dqb_curinodes < b.dqb_isoftlimit))
    newlim.dqb_itime = int32_t(time_second + ump->um_itime[type]);
  b = newlim;
  clear_reported(dq);
  if (all_limits_zero(b))
    dq->dq_flags |= DQ_FAKE;
  else
    dq->dq_flags &= uint16_t(~DQ_FAKE);
  dq->dq_flags |= DQ_MOD;
  mtx_unlock(&dq_mtx);
  dqrele(nullptr, dq);
  return 0;
}

// Takes only the two usage figures from the caller's record; its limits and times are ignored. The
// new usage is not checked against any limit.
int setuse(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr) {
  if (int error = suser(td); error != 0) return error;
  struct dqblk usage;
  if (int error = copyin(addr, &usage, sizeof usage); error != 0) return error;
  struct ufsmount *ump = VFSTOUFS(mp);
  struct dquot *dq;
  if (int error = dqget(nullptr, id, ump, type, &dq); error != 0) return error;
  mtx_lock(&dq_mtx);
  dqwait(dq, "setuse");
  struct dqblk &b = dq->dq_dqb;
  // Compares the old usage with the new, so it has to come before the assignments below. Usage
  // going from 40 to 60 under a soft limit of 50 starts a deadline; going from 60 to 70 leaves the
  // running one.
  if (b.dqb_bsoftlimit != 0 && b.dqb_curblocks < b.dqb_bsoftlimit && usage.dqb_curblocks >= b.dqb_bsoftlimit)
    b.dqb_btime = int32_t(time_second + ump->um_btime[type]);
  if (b.dqb_isoftlimit != 0 && b.dqb_curinodes < b.dqb_isoftlimit && usage.dqb_curinodes >= b.dqb_isoftlimit)
    b.dqb_itime = int32_t(time_second + ump->um_itime[type]);
  b.dqb_curblocks = usage.dqb_curblocks;
  b.dqb_curinodes = usage.dqb_curinodes;
  clear_reported(dq);
  dq->dq_flags |= DQ_MOD;
  mtx_unlock(&dq_mtx);
  dqrele(nullptr, dq);
  return 0;
}

// Writes changed records by walking the volume's vnodes, so it reaches those attached to an inode.
// Write errors are dropped and the result is 0.
int qsync(struct mount *mp) {
  struct ufsmount *ump = VFSTOUFS(mp);
  bool any = false;
  for (struct vnode *q : ump->um_quotas) any = any || q != nullptr;
  if (!any) return 0;
  struct vnode *mvp = nullptr;
  MNT_ILOCK(mp);
  for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
    if (vp->v_type == VNON || vp->v_data == nullptr) continue;
    vref(vp);
    MNT_IUNLOCK(mp);
    // Does not wait for a busy vnode. Its records keep DQ_MOD and are written by a later pass or
    // by the last dqrele.
    if (vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, curthread) == 0) {
      for (struct dquot *dq : VTOI(vp)->i_dquot)
        if (dq != nullptr && (dq->dq_flags & DQ_MOD)) (void)dqsync(vp, dq);
      // vput gives up both the lock and the reference; where the lock was not obtained, vrele
      // gives up the reference alone.
      vput(vp);
    } else {
      vrele(vp);
    }
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  return 0;
}
