// WRITE, straight from the call's buffers, with the stability levels and
// the boot verifier; the gathering path that holds writes for a moment and
// merges contiguous ones of a file into one file-system write; COMMIT.

#include "nfsserver/nfs_srv.h"

#include "sys/buf.h"
#include "sys/bufobj.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vm/vm_object.h"

// Serves WRITE in two ways, and COMMIT. nfsrv_write performs one call at once; nfsrv_writegather
// parks calls on the socket in a queue sorted by deadline and in hash chains sorted by offset
// within a file, merges neighbours with nfsrvw_coalesce and performs the due ones through
// perform_gathered. Both cut the call's buffers down to the data, hand them to write_chain and
// answer with write_reply. nfsrv_commit flushes what unstable writes left in memory. Write and
// commit replies carry the same verifier, by which a client can tell a restart that may have lost
// such data.
int nfs_async;
// Microseconds added to the arrival time to give a gathered write its deadline; a delay of 0 makes
// it due in the call that brings it.
int nfsrvw_procrastinate = 10000;
int nfsrvw_procrastinate_v3;
int notstarted = 1;
namespace {
int nfs_commit_blks, nfs_commit_miss;
}

SYSCTL_DECL(_vfs_nfsrv);
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, async, CTLFLAG_RW, &nfs_async, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, gatherdelay, CTLFLAG_RW, &nfsrvw_procrastinate, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, gatherdelay_v3, CTLFLAG_RW, &nfsrvw_procrastinate_v3, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, commit_blks, CTLFLAG_RW, &nfs_commit_blks, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, commit_miss, CTLFLAG_RW, &nfs_commit_miss, 0, "");

namespace {

constexpr int kUnstable = 0, kDataSync = 1, kFileSync = 2;
// Two presence words, six words for the size and two times before the write, then the full
// attributes after it.
constexpr int kWccSize = 2 * NFSX_UNSIGNED + 6 * NFSX_UNSIGNED + NFSX_V3FATTR;

// The write verifier: the boot time, taken at the first use.
uint32_t nfsver[2];
void put_verifier(uint8_t *p) {
  // Copied once, so a later change of boottime does not alter the verifier while the server runs.
  if (nfsver[0] == 0) {
    nfsver[0] = static_cast<uint32_t>(boottime.tv_sec);
    nfsver[1] = static_cast<uint32_t>(boottime.tv_usec);
  }
  txdr_put(p, nfsver[0]);
  txdr_put(p + NFSX_UNSIGNED, nfsver[1]);
}

// For a call too short to decode: no reply is built, and EBADRPC tells the caller.
int drop_call(struct nfsrv_request *nd) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

// The write's header after the handle: offset, stable level and data
// length into nd. False when the call is cut short.
bool write_header(struct nfsrv_request *nd, struct nfsm_dcursor *d, int *len) {
  if (nd->nd_flag & ND_NFSV3) {
    auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(5 * NFSX_UNSIGNED, d));
    if (tl == nullptr) return false;
    // Words 0 and 1 are the offset, word 2 a count that is not used, word 3 the level and word 4
    // the length of the data.
    nd->nd_off = static_cast<int64_t>(uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + 4));
    nd->nd_stable = static_cast<int>(fxdr_get(tl + 12));
    *len = static_cast<int32_t>(fxdr_get(tl + 16));
  } else {
    auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(4 * NFSX_UNSIGNED, d));
    if (tl == nullptr) return false;
    nd->nd_off = fxdr_get(tl + 4);
    // Version 2 has no level in the call, so the server's setting chooses one.
    nd->nd_stable = nfs_async ? kUnstable : kFileSync;
    *len = static_cast<int32_t>(fxdr_get(tl + 12));
  }
  return true;
}

// Cuts the call's chain down to the len data bytes at the cursor; returns
// the bytes present.
int cut_to_data(struct mbuf *mreq, const struct nfsm_dcursor *d, int len) {
  int present = 0;
  bool started = false;
  for (struct mbuf *m = mreq; m != nullptr; m = m->m_next) {
    if (!started) {
      // Buffers before the cursor are emptied, not freed, so the chain's head stays valid as
      // nd_mreq.
      if (m != d->md) {
        m->m_len = 0;
        continue;
      }
      started = true;
      int skip = static_cast<int>(d->dpos - mtod(m, uint8_t *));
      m->m_data += skip;
      m->m_len -= skip;
    }
    if (present >= len) {
      m->m_len = 0;
      continue;
    }
    // With len 5000 and buffers of 3000 and 4000 bytes, the second is cut to 2000 and later ones
    // to 0.
    if (present + m->m_len > len) m->m_len = len - present;
    present += m->m_len;
  }
  return present;
}

// Writes the chain's non-empty buffers through one I/O vector.
int write_chain(struct vnode *vp, struct mbuf *m, int64_t off, int len, int stable, struct ucred *cred) {
  int n = 0;
  for (struct mbuf *p = m; p != nullptr; p = p->m_next)
    if (p->m_len > 0) n++;
  auto *iv = static_cast<struct iovec *>(malloc(sizeof(struct iovec) * static_cast<size_t>(imax(n, 1)), M_TEMP,
                                               M_WAITOK));
  int i = 0, total = 0;
  for (struct mbuf *p = m; p != nullptr; p = p->m_next) {
    if (p->m_len <= 0) continue;
    iv[i++] = {mtod(p, uint8_t *), static_cast<uint32_t>(p->m_len)};
    total += p->m_len;
  }
  struct uio io = {};
  io.vectors = iv;
  io.vector_count = n;
  io.offset = off;
  io.remaining = imin(len, total);
  io.space = SEG_SYS;
  io.rw = DIR_WRITE;
  int ioflags = IOF_NODELOCKED;
  // Both stronger levels wait for the disk; an unstable write may stay in memory until a commit.
  if (stable != kUnstable) ioflags |= IOF_SYNC;
  int error = VOP_WRITE(vp, &io, ioflags, cred);
  free(iv, M_TEMP);
  return error;
}

int not_regular(const struct nfsrv_request *nd, const struct vnode *vp) {
  if (nd->nd_flag & ND_NFSV3) return EINVAL;
  return vp->v_type == VDIR ? EISDIR : EACCES;
}

// Under Giant: the attributes before a write (version 3) and whether the
// caller may write the file, the owner of an open file included.
int write_checks(struct nfsrv_request *nd, struct vnode *vp, int rdonly, struct thread *td, struct vattr *forat,
                 int *forat_ret) {
  // Taken before the write, since weak cache consistency lets the client compare the file before
  // and after.
  if (nd->nd_flag & ND_NFSV3) *forat_ret = VOP_GETATTR(vp, forat, nd->nd_cr, td);
  if (vp->v_type != VREG) return not_regular(nd, vp);
  return nfsrv_access_withgiant(vp, VWRITE, nd->nd_cr, rdonly, td, 1);
}

// The reply of a write: version 3 weak cache consistency data and, on
// success, the count, the level and the verifier; version 2 the fattr.
struct mbuf *write_reply(struct nfsrv_request *nd, int error, int forat_ret, const struct vattr *forat,
                         int aftat_ret, const struct vattr *va, int count, int committed) {
  struct nfsm_bcursor b;
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
  struct mbuf *m = nfs_rephead(v3 ? kWccSize + 4 * NFSX_UNSIGNED : NFSX_V2FATTR, nd, error, &b.mb, &b.bpos);
  if (v3) {
    nfsm_srvwcc(nd, forat_ret, forat, aftat_ret, va, &b);
    if (error == 0) {
      auto *p = static_cast<uint8_t *>(nfsm_build_xx(4 * NFSX_UNSIGNED, &b));
      txdr_put(p, static_cast<uint32_t>(count));
      txdr_put(p + 4, static_cast<uint32_t>(committed));
      put_verifier(p + 8);
    }
  } else if (error == 0) {
    nfsm_srvfattr(nd, va, static_cast<uint8_t *>(nfsm_build_xx(NFSX_V2FATTR, &b)));
  }
  return m;
}

// With nfs_async 0 an unstable write is reported as unstable; each other case is reported as
// file-sync.
int committed_level(int stable) { return stable == kUnstable && nfs_async == 0 ? kUnstable : kFileSync; }

}  // namespace

int nfsrv_write(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  struct nfsm_dcursor *d = &nd->nd_dc;
  union nfsrv_fharea fh;
  struct vattr va, forat;
  int forat_ret = 1, aftat_ret = 1;
  int error = nfsm_srvmtofh_xx(&fh, nd, d);
  if (error != 0) {
    struct nfsm_bcursor b;
    *mrq = nfsrv_reply(nd, 0, error, &b);
    return 0;
  }
  // Started before the vnode is locked, the order that perform_gathered restores by unlocking, and
  // ended by nfsrv_finishwrite on each later return.
  struct mount *mntp = nfsrv_startwrite(&fh.fh);
  if (mntp == nullptr) {
    *mrq = write_reply(nd, ESTALE, 1, nullptr, 1, nullptr, 0, 0);
    return 0;
  }
  int len = 0;
  if (!write_header(nd, d, &len)) {
    nfsrv_finishwrite(mntp);
    return drop_call(nd);
  }
  const int stable = nd->nd_stable;
  int present = len > 0 ? cut_to_data(nd->nd_mreq, d, len) : 0;
  struct vnode *vp = nullptr;
  if (len > NFS_MAXDATA || len < 0 || present < len) {
    error = EIO;
  } else {
    int rdonly = 0;
    error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
    if (error == 0) {
      nfsrv_giant_enter();
      error = write_checks(nd, vp, rdonly, td, &forat, &forat_ret);
      if (error == 0) {
        if (len > 0) {
          error = write_chain(vp, nd->nd_mreq, nd->nd_off, len, stable, nd->nd_cr);
          nfsrv_giant_leave();
          nfsrvstats.srvvop_writes++;
          nfsrv_giant_enter();
        }
        // A failed write still reports the file as it now stands.
        aftat_ret = VOP_GETATTR(vp, &va, nd->nd_cr, td);
        if (error == 0) error = aftat_ret;
      }
      vput(vp);
      nfsrv_giant_leave();
    }
  }
  *mrq = write_reply(nd, error, forat_ret, &forat, aftat_ret, &va, len, committed_level(stable));
  nfsrv_finishwrite(mntp);
  return 0;
}

int nfsrv_samecred(const struct ucred *cr1, const struct ucred *cr2) {
  if (cr1->cr_uid != cr2->cr_uid || cr1->cr_ngroups != cr2->cr_ngroups) return 0;
  for (int i = 0; i < cr2->cr_ngroups; i++)
    if (cr1->cr_groups[i] != cr2->cr_groups[i]) return 0;
  return 1;
}

// Merges nfsd into owp, which must start no later and reach at least to nfsd's offset. nfsd leaves
// the hash chain and the queue and waits on owp's list for its reply.
void nfsrvw_coalesce(struct nfsrv_request *owp, struct nfsrv_request *nfsd) {
  nfsrv_whash::remove(nfsd);
  nfsd->nd_hash.le_prev = nullptr;
  nfsrv_tq::remove(nfsd);
  if (nfsd->nd_eoff > owp->nd_eoff) {
    // With owp covering 0 to 8192 and nfsd 4096 to 12288, overlap is 4096: that much is cut from
    // the front of nfsd's data, the rest is appended and owp ends at 12288.
    int64_t overlap = owp->nd_eoff - nfsd->nd_off;
    if (overlap < 0) panic("nfsrv_coalesce: bad off");
    if (overlap > 0) m_adj(nfsd->nd_mreq, static_cast<int>(overlap));
    struct mbuf *mp = owp->nd_mreq;
    while (mp->m_next != nullptr) mp = mp->m_next;
    mp->m_next = nfsd->nd_mreq;
    owp->nd_eoff = nfsd->nd_eoff;
  } else {
    m_freem(nfsd->nd_mreq);
  }
  nfsd->nd_mreq = nullptr;
  // The merged write keeps the stronger of the two levels, so no member gets less than it asked
  // for.
  if (nfsd->nd_stable == kFileSync)
    owp->nd_stable = kFileSync;
  else if (nfsd->nd_stable == kDataSync && owp->nd_stable == kUnstable)
    owp->nd_stable = kDataSync;
  nfsrv_tq &owlist = nfsrv_tq::of(owp->nd_coalesce);
  owlist.insert_head(nfsd);
  // Writes merged into the later one join the earlier one's list.
  nfsrv_tq &later = nfsrv_tq::of(nfsd->nd_coalesce);
  // Lists stay one level deep, so that perform_gathered finds each member by walking a single
  // list.
  while (struct nfsrv_request *p = later.first()) {
    nfsrv_tq::remove(p);
    owlist.insert_head(p);
  }
}

namespace {

bool same_handle(const struct nfsrv_request *a, const struct nfsrv_request *b) {
  return bcmp(&a->nd_fh, &b->nd_fh, NFSX_V3FH) == 0;
}

// Different files can share a chain, so its users compare handles as well.
list_head<nfsrv_request> &delay_chain(struct nfsrv_socket *slp, const struct fhandle *fh) {
  uint32_t w;
  memcpy(&w, fh->fh_fid.fid_data, sizeof w);
  return slp->ns_wdelayhash[w % NFS_WDELAYHASHSIZ];
}

// Queues nd in the gather queue by its deadline.
void queue_by_deadline(struct nfsrv_socket *slp, struct nfsrv_request *nd) {
  nfsrv_tq &q = gather_queue(slp);
  struct nfsrv_request *p = q.first(), *last = nullptr;
  // The sort is needed because the two delays differ: a version 3 write with delay 0 goes ahead of
  // version 2 writes still waiting. Answered requests carry time 0 and sort first.
  for (; p != nullptr && p->nd_time < nd->nd_time; p = nfsrv_tq::next(p)) last = p;
  if (last == nullptr)
    q.insert_head(nd);
  else
    nfsrv_tq::insert_after(last, nd);
}

// Performs one merged write and stores the replies of it and of every
// write it took over.
void perform_gathered(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td) {
  nfsrv_tq::remove(nd);
  // A null le_prev marks a request that is on no hash chain.
  if (nd->nd_hash.le_prev != nullptr) {
    nfsrv_whash::remove(nd);
    nd->nd_hash.le_prev = nullptr;
  }
  // The data chain is taken from nd here, so write_reply finds no buffers left to free.
  struct mbuf *mp = nd->nd_mreq;
  nd->nd_mreq = nullptr;
  struct vattr va, forat;
  int forat_ret = 1, aftat_ret = 1;
  struct vnode *vp = nullptr;
  int rdonly = 0;
  int error = nfsrv_fhtovp(&nd->nd_fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error == 0) {
    nfsrv_giant_enter();
    error = write_checks(nd, vp, rdonly, td, &forat, &forat_ret);
    const int64_t len = nd->nd_eoff - nd->nd_off;
    if (error == 0 && len > 0) {
      struct mount *mntp = nullptr;
      // The vnode is already locked, so this must not wait; on refusal the vnode is unlocked for
      // the wait and locked again afterwards.
      if (vn_start_write(vp, &mntp, WS_NOWAIT) != 0) {
        (void)VOP_UNLOCK(vp, 0, td);
        error = vn_start_write(nullptr, &mntp, WS_WAIT);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
      }
      if (error == 0) {
        error = write_chain(vp, mp, nd->nd_off, static_cast<int>(len), nd->nd_stable, nd->nd_cr);
        nfsrvstats.srvvop_writes++;
        vn_finished_write(mntp);
      }
    }
    m_freem(mp);
    mp = nullptr;
    aftat_ret = VOP_GETATTR(vp, &va, nd->nd_cr, td);
    vput(vp);
    nfsrv_giant_leave();
  }
  m_freem(mp);
  // One reply per write of the group, all with the attributes of the one
  // file write.
  nfsrv_tq &group = nfsrv_tq::of(nd->nd_coalesce);
  for (struct nfsrv_request *p = nd; p != nullptr; p = p == nd ? group.first() : nfsrv_tq::next(p)) {
    if (p->nd_mrep != nullptr) panic("nfsrv_write: nd_mrep not free");
    // The count is each call's own nd_len, not the merged length, while the level is the merged
    // one.
    p->nd_mrep = write_reply(p, error, forat_ret, &forat, aftat_ret, &va, p->nd_len, nd->nd_stable);
  }
  nfsrv_tq &q = gather_queue(slp);
  while (struct nfsrv_request *p = group.first()) {
    nfsrv_tq::remove(p);
    // Time 0 and the head of the queue let the final loop of nfsrv_writegather find these replies
    // first; nd goes in last and so comes out first.
    p->nd_time = 0;
    q.insert_head(p);
  }
  nd->nd_time = 0;
  q.insert_head(nd);
}

}  // namespace

// Takes a new write in *ndp, or null to serve only what is already queued. Hands back at most one
// finished request with its reply; further replies stay queued for later calls.
int nfsrv_writegather(struct nfsrv_request **ndp, struct nfsrv_socket *slp, struct thread *td,
                      struct mbuf **mrq) {
  *mrq = nullptr;
  if (*ndp != nullptr) {
    struct nfsrv_request *nd = *ndp;
    *ndp = nullptr;
    nd->nd_coalesce.lh_first = nullptr;
    nd->nd_hash.le_prev = nullptr;
    nd->nd_mrep = nullptr;
    nd->nd_stable = kFileSync;
    const bool v3 = (nd->nd_flag & ND_NFSV3) != 0;
    nd->nd_time = nfs_curusec() + static_cast<uint64_t>(v3 ? nfsrvw_procrastinate_v3 : nfsrvw_procrastinate);
    struct nfsm_dcursor *d = &nd->nd_dc;
    union nfsrv_fharea fh;
    int len = 0;
    bool bad = nfsm_srvmtofh_xx(&fh, nd, d) != 0 || !write_header(nd, d, &len);
    if (!bad) {
      nd->nd_fh = fh.fh;
      nd->nd_len = len;
      nd->nd_eoff = nd->nd_off + len;
      int present = len > 0 ? cut_to_data(nd->nd_mreq, d, len) : 0;
      bad = len > NFS_MAXDATA || len < 0 || present < len;
    }
    if (bad) {
      // Queued like the others but already answered, so it leaves through the common exit;
      // write_reply cleared nd_mreq, which keeps it off the hash chain.
      nd->nd_len = 0;
      nd->nd_mrep = write_reply(nd, EIO, 1, nullptr, 1, nullptr, 0, 0);
      nd->nd_time = 0;
    }
    queue_by_deadline(slp, nd);
    if (nd->nd_mreq != nullptr) {
      // Behind the writes of other files and the earlier ones of this file.
      nfsrv_whash &chain = nfsrv_whash::of(delay_chain(slp, &nd->nd_fh));
      struct nfsrv_request *owp = chain.first(), *before = nullptr;
      while (owp != nullptr && !same_handle(owp, nd)) {
        before = owp;
        owp = nfsrv_whash::next(owp);
      }
      // Stops before the first write of this file at the same or a higher offset, which keeps the
      // file's writes in offset order.
      while (owp != nullptr && same_handle(owp, nd) && owp->nd_off < nd->nd_off) {
        before = owp;
        owp = nfsrv_whash::next(owp);
      }
      if (before != nullptr)
        nfsrv_whash::insert_after(before, nd);
      else
        chain.insert_head(nd);
      if (before != nullptr) {
        struct nfsrv_request *p = nd;
        // One write can close a gap: with 0 to 8192 and 16384 to 24576 queued, the arrival of 8192
        // to 16384 is merged into the first, whose new end then meets the second.
        while (p != nullptr && before->nd_eoff >= p->nd_off && same_handle(before, p)) {
          // Fetched first, since merging takes p off the chain.
          struct nfsrv_request *next = nfsrv_whash::next(p);
          if (nfsrv_samecred(before->nd_cr, p->nd_cr)) nfsrvw_coalesce(before, p);
          p = next;
        }
      }
    }
  }
  // The due writes, oldest first; answered ones are passed over.
  for (;;) {
    // The time and the queue's head are read afresh each round, as perform_gathered rearranges the
    // queue and other writes can fall due while it runs.
    const uint64_t now = nfs_curusec();
    struct nfsrv_request *nd = gather_queue(slp).first();
    while (nd != nullptr && nd->nd_time <= now && nd->nd_mrep != nullptr) nd = nfsrv_tq::next(nd);
    if (nd == nullptr || nd->nd_time > now) break;
    perform_gathered(nd, slp, td);
  }
  for (struct nfsrv_request *nd = gather_queue(slp).first(); nd != nullptr; nd = nfsrv_tq::next(nd)) {
    if (nd->nd_mrep != nullptr) {
      nfsrv_tq::remove(nd);
      *mrq = nd->nd_mrep;
      nd->nd_mrep = nullptr;
      *ndp = nd;
      break;
    }
  }
  return 0;
}

int nfsrv_commit(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq) {
  if ((nd->nd_flag & ND_NFSV3) == 0) panic("nfsrv_commit: v3 proc called on a v2 connection");
  struct nfsm_dcursor *d = &nd->nd_dc;
  union nfsrv_fharea fh;
  struct nfsm_bcursor b;
  int error = nfsm_srvmtofh_xx(&fh, nd, d);
  if (error != 0) {
    *mrq = nfsrv_reply(nd, 0, error, &b);
    return 0;
  }
  struct mount *mp = nfsrv_startwrite(&fh.fh);
  if (mp == nullptr) {
    *mrq = nfsrv_reply(nd, kWccSize, ESTALE, &b);
    nfsm_srvwcc(nd, 1, nullptr, 1, nullptr, &b);
    return 0;
  }
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx_nonblock(3 * NFSX_UNSIGNED, d));
  if (tl == nullptr) {
    nfsrv_finishwrite(mp);
    return drop_call(nd);
  }
  int64_t off = static_cast<int64_t>(uint64_t{fxdr_get(tl)} << 32 | fxdr_get(tl + 4));
  int64_t cnt = static_cast<int32_t>(fxdr_get(tl + 8));
  struct vnode *vp = nullptr;
  int rdonly = 0;
  struct vattr bfor, aft;
  int for_ret = 1, aft_ret = 1;
  error = nfsrv_fhtovp(&fh.fh, 1, &vp, nd->nd_cr, slp, nd->nd_nam, &rdonly, 1);
  if (error == 0) {
    nfsrv_giant_enter();
    for_ret = VOP_GETATTR(vp, &bfor, nd->nd_cr, td);
    vm_object_t obj = vp->v_object;
    const bool dirty = obj != nullptr && (obj->flags & OBJ_MAYBE_DIRTY) != 0;
    // Above 1 MB the whole file is synced instead of searching the range block by block.
    if (cnt > 1024 * 1024) {
      if (dirty) {
        VM_OBJECT_LOCK(obj);
        vm_object_page_clean(obj, 0, 0, CLEAN_SYNC);
        VM_OBJECT_UNLOCK(obj);
      }
      error = VOP_FSYNC(vp, MNT_WAIT, td);
    } else {
      const int64_t iosize = vp->v_mount->mnt_stat.f_iosize > 0 ? static_cast<int64_t>(vp->v_mount->mnt_stat.f_iosize) : 512;
      // The start moves down to a block and page boundary and cnt grows as much, so the end stays
      // put. With blocks of 16384, offset 20000 and count 1000, off becomes 16384, cnt 4616 and
      // lblkno 1, and one block is looked up.
      if (off % iosize != 0) {
        cnt += off % iosize;
        off -= off % iosize;
      }
      if (off % PAGE_SIZE != 0) {
        cnt += off % PAGE_SIZE;
        off -= off % PAGE_SIZE;
      }
      int64_t lblkno = off / iosize;
      if (dirty) {
        VM_OBJECT_LOCK(obj);
        vm_pindex_t end = cnt > 0 ? static_cast<vm_pindex_t>((off + cnt + PAGE_SIZE - 1) / PAGE_SIZE) : 0;
        vm_object_page_clean(obj, static_cast<vm_pindex_t>(off / PAGE_SIZE), end, CLEAN_SYNC);
        VM_OBJECT_UNLOCK(obj);
      }
      VI_LOCK(vp);
      while (cnt > 0) {
        // The lookup needs the vnode interlock, and buf_lock gives it up, so each path below takes
        // it again.
        struct buf *bp = gbincore(&vp->v_bufobj, lblkno);
        if (bp != nullptr) {
          // ENOLCK means that the lock was slept for; the buffer may have changed meanwhile, so
          // the same block is looked up again.
          if (buf_lock(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) {
            VI_LOCK(vp);
            continue;
          }
          // Only a delayed write that is still valid has something to flush; clearing B_ASYNC
          // makes bwrite wait for the disk.
          if ((bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI) {
            bremfree(bp);
            bp->b_flags &= ~B_ASYNC;
            (void)bwrite(bp);
            ++nfs_commit_miss;
          } else {
            buf_unlock(bp);
          }
          VI_LOCK(vp);
        }
        ++nfs_commit_blks;
        if (cnt < iosize) break;
        cnt -= iosize;
        ++lblkno;
      }
      VI_UNLOCK(vp);
    }
    aft_ret = VOP_GETATTR(vp, &aft, nd->nd_cr, td);
    vput(vp);
    nfsrv_giant_leave();
  }
  *mrq = nfsrv_reply(nd, kWccSize + 2 * NFSX_UNSIGNED, error, &b);
  nfsm_srvwcc(nd, for_ret, &bfor, aft_ret, &aft, &b);
  if (error == 0) put_verifier(static_cast<uint8_t *>(nfsm_build_xx(2 * NFSX_UNSIGNED, &b)));
  nfsrv_finishwrite(mp);
  return 0;
}
