// The name cache: (directory, name) → vnode, or → "does not exist", so that
// a caching file system answers repeated lookups without reading its
// directory. Negative entries are kept below a share of all entries; a
// directory with cached children is held so it is not recycled under them.
// Walking the entries backwards gives a vnode's path (__getcwd, vn_fullpath).

#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/uma.h"

// Keeps entries that map a name in a directory to a vnode or to a known absence, and answers
// lookups and path queries from them. cache_enter links an entry into three lists at once: its
// hash bucket, its parent's list, and either the named vnode's list or the negative queue;
// cache_zap undoes all three. File systems arrive through vfs_cache_lookup, which tries
// cache_lookup first and calls the file system's own search on a miss. vn_fullpath1 follows the
// same entries from child to parent. cache_lock guards the lists, the counts and v_dd, so an entry
// pointer is good only while it is held.
MALLOC_DEFINE(M_VFSCACHE, "vfscache", "VFS name cache entries");

// One cached name.
struct nc_entry {
  list_entry<nc_entry> nc_hash;   // chain of the hash bucket
  // A directory is held for as long as this list is non-empty: one hold per directory, however
  // many children are cached.
  list_entry<nc_entry> nc_src;    // entries of the same parent
  // nc_vp decides which of the two queues this links into, so nc_vp must not change while the
  // entry is linked.
  tailq_entry<nc_entry> nc_dst;   // entries naming the same vnode, or the negative queue
  struct vnode *nc_dvp;           // parent directory
  // cache_enter takes no reference or hold on this vnode; cache_purge has to remove the entry
  // before the vnode is reused for something else.
  struct vnode *nc_vp;            // the vnode named; null for a negative entry
  uint8_t nc_flag;                // NCF_WHITE
  uint8_t nc_nlen;
  char nc_name[1];                // nc_nlen bytes, no terminator
};

namespace {

constexpr uint8_t NCF_WHITE = 0x1;
constexpr int kSmallName = 32;
constexpr int kLargeName = NAME_MAX;
// Allocation size for a name. Names of up to 32 bytes come from the small zone, a 33-byte name
// from the large one; cache_zap picks the zone again from nc_nlen, so both tests must agree.
constexpr size_t entry_size(int namelen) { return offsetof(nc_entry, nc_name) + namelen; }

using nc_bucket = list<nc_entry, &nc_entry::nc_hash>;
using nc_srclist = list<nc_entry, &nc_entry::nc_src>;
using nc_dstq = tailq<nc_entry, &nc_entry::nc_dst>;

nc_srclist &src_of(struct vnode *vp) { return nc_srclist::of(vp->v_cache_src); }
nc_dstq &dst_of(struct vnode *vp) { return nc_dstq::of(vp->v_cache_dst); }

uma_zone_t cache_zone_small;
uma_zone_t cache_zone_large;

}  // namespace

// Guarded by cache_lock.
list_head<nc_entry> *nchashtbl;
// A mask, not a count: with 1024 buckets it is 1023, and loops over the table run to nchash
// inclusive.
u_long nchash;
tailq_head<nc_entry> ncneg;
// numcache counts negative entries too; numcachehv counts directories held because they have
// cached children.
u_long numcache, numneg, numcachehv;
// A negative entry is evicted when numneg * ncnegfactor exceeds numcache. Zero makes that test
// false and lifts the limit.
u_long ncnegfactor = 16;
// Clearing this makes lookups miss and cache_enter do nothing, but existing entries stay linked
// and show up again when it is set. The purge functions ignore it, so entries are still removed
// while caching is off.
int doingcache = 1;
struct mtx cache_lock;
MTX_SYSINIT(vfscache, &cache_lock, "Name Cache", MTX_DEF);

// Positive hits, negative hits, bad hits, false hits, misses, long names,
// second-pass hits, two-pass lookups.
struct nchstats {
  uint32_t ncs_goodhits, ncs_neghits, ncs_badhits, ncs_falsehits, ncs_miss, ncs_long, ncs_pass2, ncs_2passes;
} nchstats;
static_assert(sizeof(struct nchstats) == 32);

namespace {
u_long numcalls, dothits, dotdothits, numchecks, nummiss, nummisszap, numposzaps, numposhits, numnegzaps,
    numneghits;
// Reasons a path walk fails: 1 is a directory without a known parent (v_dd null), 2 a vnode that
// no entry names, 4 a buffer too small.
u_int numfullpathcalls, numfullpathfail1, numfullpathfail2, numfullpathfail4, numfullpathfound;
int vnsize = sizeof(struct vnode);
int ncsize = offsetof(nc_entry, nc_name);

nc_dstq &negq() { return nc_dstq::of(ncneg); }
}  // namespace

int disablecwd;
int disablefullpath;

namespace {

// The bucket of a name in a directory: an FNV-1 step over the name, then
// over the bytes of the directory's address as they lie in memory.
nc_bucket &bucket_of(struct vnode *dvp, const char *name, int len) {
  uint32_t h = 0x2000023;
  auto step = [&h](uint8_t b) { h = (h * 0x01000193u) ^ b; };
  for (int i = 0; i < len; i++) step(static_cast<uint8_t>(name[i]));
  auto *a = reinterpret_cast<const uint8_t *>(&dvp);
  // Four bytes of the pointer variable itself are hashed, not the vnode's contents. Insertion and
  // lookup must both hash through here, or entries become unreachable.
  for (size_t i = 0; i < sizeof(uint32_t); i++) step(a[i]);
  return nc_bucket::of(nchashtbl[h & nchash]);
}

// Removes an entry under cache_lock.
void cache_zap(nc_entry *ncp) {
  nc_bucket::remove(ncp);
  nc_srclist::remove(ncp);
  // Saved now because the entry is freed before vdrop needs the directory.
  struct vnode *dvp = ncp->nc_dvp;
  bool drop_parent = false;
  if (src_of(dvp).empty()) {
    drop_parent = true;
    numcachehv--;
  }
  if (ncp->nc_vp != nullptr) {
    dst_of(ncp->nc_vp).remove(ncp);
    // With its entry gone the vnode no longer has a known parent: a ".." lookup in it misses, and
    // a path walk through it fails, until cache_enter sets v_dd again.
    ncp->nc_vp->v_dd = nullptr;
  } else {
    negq().remove(ncp);
    numneg--;
  }
  numcache--;
  uma_zfree(ncp->nc_nlen <= kSmallName ? cache_zone_small : cache_zone_large, ncp);
  if (drop_parent) vdrop(dvp);
}

bool is_dot(const struct componentname *cnp) { return cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.'; }
bool is_dotdot(const struct componentname *cnp) {
  return cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.';
}

}  // namespace

SYSCTL_INT(_debug, OID_AUTO, vfscache, CTLFLAG_RW, &doingcache, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, ncnegfactor, CTLFLAG_RW, &ncnegfactor, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, nchash, CTLFLAG_RD, &nchash, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
SYSCTL_ULONG(_debug, OID_AUTO, numcachehv, CTLFLAG_RD, &numcachehv, 0, "");
SYSCTL_INT(_debug, OID_AUTO, vnsize, CTLFLAG_RD, &vnsize, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ncsize, CTLFLAG_RD, &ncsize, 0, "");
SYSCTL_INT(_debug, OID_AUTO, disablecwd, CTLFLAG_RW, &disablecwd, 0, "Disable the getcwd syscall");
SYSCTL_INT(_debug, OID_AUTO, disablefullpath, CTLFLAG_RW, &disablefullpath, 0, "Disable the vn_fullpath function");

SYSCTL_NODE(_vfs, OID_AUTO, cache, CTLFLAG_RW, nullptr, "Name cache statistics");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numneg, CTLFLAG_RD, &numneg, 0, "");
SYSCTL_ULONG(_vfs_cache, OID_AUTO, numcache, CTLFLAG_RD, &numcache, 0, "");
// The argument is both the variable and the visible sysctl name, so renaming a counter changes
// what user programs see.
#define NC_COUNTER(name) SYSCTL_ULONG(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
NC_COUNTER(numcalls);
NC_COUNTER(dothits);
NC_COUNTER(dotdothits);
NC_COUNTER(numchecks);
NC_COUNTER(nummiss);
NC_COUNTER(nummisszap);
NC_COUNTER(numposzaps);
NC_COUNTER(numposhits);
NC_COUNTER(numnegzaps);
NC_COUNTER(numneghits);
#define NC_PATHCOUNTER(name) SYSCTL_UINT(_vfs_cache, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
NC_PATHCOUNTER(numfullpathcalls);
NC_PATHCOUNTER(numfullpathfail1);
NC_PATHCOUNTER(numfullpathfail2);
NC_PATHCOUNTER(numfullpathfail4);
NC_PATHCOUNTER(numfullpathfound);
SYSCTL_OPAQUE(_vfs_cache, OID_AUTO, nchstats, CTLFLAG_RD, &nchstats, sizeof(nchstats), "LU",
              "VFS cache effectiveness statistics");

namespace {

// Chain lengths of the buckets, taken one bucket at a time under the lock.
int bucket_length(u_long i) {
  mtx_guard g(&cache_lock);
  int n = 0;
  for (nc_entry *ncp = nchashtbl[i].lh_first; ncp != nullptr; ncp = nc_bucket::next(ncp)) n++;
  return n;
}

int sysctl_debug_hashstat_rawnchash(SYSCTL_HANDLER_ARGS) {
  u_long buckets = nchash + 1;
  // Without an output buffer the caller is asking for the size. Otherwise each count is copied out
  // after bucket_length has dropped the lock, so the counts are not one snapshot of the table.
  if (req->oldptr == nullptr) return SYSCTL_OUT(req, nullptr, buckets * sizeof(int));
  for (u_long i = 0; i < buckets; i++) {
    int count = bucket_length(i);
    int error = SYSCTL_OUT(req, &count, sizeof count);
    if (error != 0) return error;
  }
  return 0;
}

int sysctl_debug_hashstat_nchash(SYSCTL_HANDLER_ARGS) {
  if (req->oldptr == nullptr) return SYSCTL_OUT(req, nullptr, 4 * sizeof(int));
  int buckets = static_cast<int>(nchash + 1), used = 0, longest = 0;
  for (int i = 0; i < buckets; i++) {
    int count = bucket_length(static_cast<u_long>(i));
    if (count != 0) used++;
    if (count > longest) longest = count;
  }
  // The last value is the share of used buckets in hundredths of a percent: 512 used of 2048 gives
  // 2500. The product is taken in 64 bits because 300000 * 10000 would overflow an int.
  int out[4] = {buckets, used, longest, static_cast<int>(static_cast<int64_t>(used) * 10000 / buckets)};
  return SYSCTL_OUT(req, out, sizeof out);
}

}  // namespace

SYSCTL_NODE(_debug, OID_AUTO, hashstat, CTLFLAG_RW, nullptr, "hash table stats");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, rawnchash, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0,
            sysctl_debug_hashstat_rawnchash, "S,int", "nchash chain lengths");
SYSCTL_PROC(_debug_hashstat, OID_AUTO, nchash, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0,
            sysctl_debug_hashstat_nchash, "I", "nchash chain lengths");

void nchinit(void *) {
  negq().init();
  cache_zone_small = uma_zcreate("S VFS Cache", entry_size(kSmallName), nullptr, nullptr, nullptr, nullptr,
                                 UMA_ALIGN_PTR, ZONE_ZEROFILL);
  cache_zone_large = uma_zcreate("L VFS Cache", entry_size(kLargeName), nullptr, nullptr, nullptr, nullptr,
                                 UMA_ALIGN_PTR, ZONE_ZEROFILL);
  nchashtbl = static_cast<list_head<nc_entry> *>(hashinit(desiredvnodes * 2, M_VFSCACHE, &nchash));
}
SYSINIT(vfs_cache, SI_SUB_VFS, SI_ORDER_SECOND, nchinit, nullptr);

// Returns 0 for a miss, -1 for a hit with *vpp referenced, and ENOENT for a negative hit.
int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp) {
  if (!doingcache) {
    cnp->cn_flags &= ~CN_MAKE_ENTRY;
    return 0;
  }
  struct thread *td = cnp->cn_thread;
retry:
  mtx_lock(&cache_lock);
  numcalls++;
  if (is_dot(cnp)) {
    *vpp = dvp;
    dothits++;
  } else if (is_dotdot(cnp)) {
    dotdothits++;
    // ".." has no entry of its own; the answer is the parent kept in v_dd.
    if (dvp->v_dd == nullptr || (cnp->cn_flags & CN_MAKE_ENTRY) == 0) {
      mtx_unlock(&cache_lock);
      return 0;
    }
    *vpp = dvp->v_dd;
  } else {
    nc_entry *ncp;
    for (ncp = bucket_of(dvp, cnp->cn_nameptr, cnp->cn_namelen).first(); ncp != nullptr; ncp = nc_bucket::next(ncp)) {
      numchecks++;
      if (ncp->nc_dvp == dvp && ncp->nc_nlen == cnp->cn_namelen &&
          memcmp(ncp->nc_name, cnp->cn_nameptr, ncp->nc_nlen) == 0)
        break;
    }
    if (ncp == nullptr) {
      if (cnp->cn_flags & CN_MAKE_ENTRY)
        nummiss++;
      else
        nummisszap++;
      nchstats.ncs_miss++;
      mtx_unlock(&cache_lock);
      return 0;
    }
    // The caller does not want this name cached, so a found entry, positive or negative, is
    // dropped and the file system is asked.
    if ((cnp->cn_flags & CN_MAKE_ENTRY) == 0) {
      numposzaps++;
      nchstats.ncs_badhits++;
      cache_zap(ncp);
      mtx_unlock(&cache_lock);
      return 0;
    }
    if (ncp->nc_vp != nullptr) {
      numposhits++;
      nchstats.ncs_goodhits++;
      *vpp = ncp->nc_vp;
    } else if (cnp->cn_nameiop == CREATE) {
      // The name is about to be created, so the record of its absence is dropped and the lookup
      // goes on to the file system.
      numnegzaps++;
      nchstats.ncs_badhits++;
      cache_zap(ncp);
      mtx_unlock(&cache_lock);
      return 0;
    } else {
      numneghits++;
      nchstats.ncs_neghits++;
      // Moving the entry to the tail keeps the queue in order of last use; cache_enter evicts from
      // the head.
      negq().remove(ncp);
      negq().insert_tail(ncp);
      if (ncp->nc_flag & NCF_WHITE) cnp->cn_flags |= CN_IS_WHITEOUT;
      mtx_unlock(&cache_lock);
      return ENOENT;
    }
  }

  // A hit.
  if (*vpp == dvp) {
    // Looking up "." adds a reference and applies no lock flags, since the caller is already
    // working with dvp.
    vref(dvp);
    mtx_unlock(&cache_lock);
    return -1;
  }
  bool dotdot = (cnp->cn_flags & CN_IS_DOTDOT) != 0;
  // The child is unlocked before its parent is locked, because locks are taken from parent to
  // child and the reverse could deadlock.
  if (dotdot) (void)VOP_UNLOCK(dvp, 0, td);
  // The interlock is taken before cache_lock is dropped, so the vnode cannot be recycled in
  // between; vget releases it.
  VI_LOCK(*vpp);
  mtx_unlock(&cache_lock);
  int error = vget(*vpp, cnp->cn_lkflags | LK_INTERLOCK, td);
  if (dotdot) (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY, td);
  if (error != 0) {
    *vpp = nullptr;
    // vget failed, so the vnode may be on its way out. dvp is locked again by now, and the search
    // restarts from the state it began in.
    goto retry;
  }
  return -1;
}

void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp) {
  if (!doingcache || is_dot(cnp)) return;
  if (is_dotdot(cnp)) {
    mtx_guard g(&cache_lock);
    // Recorded only while some entry names dvp, because zapping that entry is what clears v_dd
    // again.
    if (!dst_of(dvp).empty()) dvp->v_dd = vp;
    return;
  }
  int len = cnp->cn_namelen;
  // This allocation may sleep, so it precedes the mutex.
  auto *ncp = static_cast<nc_entry *>(uma_zalloc(len <= kSmallName ? cache_zone_small : cache_zone_large, M_WAITOK));
  mtx_lock(&cache_lock);
  numcache++;
  ncp->nc_flag = 0;
  if (vp == nullptr) {
    numneg++;
    if (cnp->cn_flags & CN_IS_WHITEOUT) ncp->nc_flag |= NCF_WHITE;
  } else if (vp->v_type == VDIR) {
    // A directory has one parent, so it can be stored in the vnode. Other vnodes may have several
    // names and get null.
    vp->v_dd = dvp;
  } else {
    vp->v_dd = nullptr;
  }
  ncp->nc_vp = vp;
  ncp->nc_dvp = dvp;
  ncp->nc_nlen = static_cast<uint8_t>(len);
  memcpy(ncp->nc_name, cnp->cn_nameptr, len);
  bucket_of(dvp, ncp->nc_name, len).insert_head(ncp);
  bool hold_parent = src_of(dvp).empty();
  if (hold_parent) numcachehv++;
  src_of(dvp).insert_head(ncp);
  if (vp != nullptr)
    dst_of(vp).insert_head(ncp);
  else
    negq().insert_tail(ncp);
  // The hold must come before the eviction below: the evicted entry may be dvp's only child, and
  // cache_zap would then drop a hold not yet taken.
  if (hold_parent) vhold(dvp);
  // With a factor of 16 and 100 entries, six negative ones stay (96) and a seventh (112) evicts
  // the oldest. Below 16 entries, even a lone negative entry is removed as soon as it is entered.
  if (numneg * ncnegfactor > numcache) cache_zap(negq().first());
  mtx_unlock(&cache_lock);
}

void cache_purge(struct vnode *vp) {
  // Both directions go: names inside vp, then names of vp. Each cache_zap unlinks the first entry,
  // which ends the loops.
  mtx_guard g(&cache_lock);
  while (!src_of(vp).empty()) cache_zap(src_of(vp).first());
  while (!dst_of(vp).empty()) cache_zap(dst_of(vp).first());
  vp->v_dd = nullptr;
}

void cache_purgevfs(struct mount *mp) {
  mtx_guard g(&cache_lock);
  nc_bucket doomed;
  doomed.init();
  for (long i = static_cast<long>(nchash); i >= 0; i--) {
    nc_bucket &b = nc_bucket::of(nchashtbl[i]);
    b.foreach_safe([&](nc_entry *ncp) {
      // Entries are chosen by the mount of their parent directory. They are only moved here and
      // freed afterwards, so the walk does not lose its place.
      if (ncp->nc_dvp->v_mount != mp) return;
      nc_bucket::remove(ncp);
      doomed.insert_head(ncp);
    });
  }
  // cache_zap unlinks from the bucket the entry is on: the private list.
  while (!doomed.empty()) cache_zap(doomed.first());
}

int cache_leaf_test(struct vnode *vp) {
  // Returns -1 if a cached child is a directory. Zero says nothing about children that are not
  // cached.
  mtx_guard g(&cache_lock);
  for (nc_entry *ncp = src_of(vp).first(); ncp != nullptr; ncp = nc_srclist::next(ncp))
    if (ncp->nc_vp != nullptr && ncp->nc_vp->v_type == VDIR) return -1;
  return 0;
}

int vfs_cache_lookup(struct vop_lookup_args *ap) {
  struct vnode *dvp = ap->a_dvp;
  struct vnode **vpp = ap->a_vpp;
  struct componentname *cnp = ap->a_cnp;
  *vpp = nullptr;
  if (dvp->v_type != VDIR) return ENOTDIR;
  if ((cnp->cn_flags & CN_IS_LAST) && dvp->v_mount != nullptr && (dvp->v_mount->mnt_flag & MF_READ_ONLY) &&
      (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME))
    return EROFS;
  // Search permission is checked before the cache is consulted, so a hit cannot bypass it.
  int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, cnp->cn_thread);
  if (error != 0) return error;
  error = cache_lookup(dvp, vpp, cnp);
  if (error == 0) return VOP_CACHEDLOOKUP(dvp, vpp, cnp);
  if (error == ENOENT) return ENOENT;
  return 0;
}

// ---- paths from the cache ------------------------------------------------------

namespace {

// Puts a name in front of *bp, which must stay beyond buf.
int prepend(char **bp, char *buf, const char *name, int len) {
  // Copies backwards from the terminator. In an 8-byte buffer "bin" leaves "/bin" at offset 3;
  // "usr" then fills the last three bytes, its slash does not fit, and the result is ENOMEM. A
  // failed call leaves a partial name behind.
  for (int i = len - 1; i >= 0; i--) {
    if (*bp == buf) return ENOMEM;
    *--*bp = name[i];
  }
  if (*bp == buf) return ENOMEM;
  *--*bp = '/';
  return 0;
}

}  // namespace

int vn_fullpath1(struct thread *, struct vnode *vp, struct vnode *rdir, char *buf, char **retbuf, u_int buflen) {
  char *bp = buf + buflen - 1;
  *bp = '\0';
  bool slash_prefixed = false;
  int error = 0;
  mtx_lock(&cache_lock);
  numfullpathcalls++;
  if (vp->v_type != VDIR) {
    // The most recently entered name is used, so a file with several links may be reported under
    // any of them.
    nc_entry *ncp = dst_of(vp).first();
    if (ncp == nullptr) {
      numfullpathfail2++;
      error = ENOENT;
    } else if ((error = prepend(&bp, buf, ncp->nc_name, ncp->nc_nlen)) != 0) {
      numfullpathfail4++;
    } else {
      slash_prefixed = true;
      vp = ncp->nc_dvp;
    }
  }
  while (error == 0 && vp != rdir && vp != rootvnode) {
    // The root of a mounted file system has no name there; the walk steps to the directory it
    // covers, whose entry supplies the name.
    if (vp->v_vflag & VV_ROOT) {
      if (vp->v_iflag & VI_DOOMED) {
        error = EBADF;
        break;
      }
      if (vp->v_mount == nullptr || vp->v_mount->mnt_vnodecovered == nullptr) break;
      vp = vp->v_mount->mnt_vnodecovered;
      continue;
    }
    if (vp->v_dd == nullptr) {
      numfullpathfail1++;
      error = ENOTDIR;
      break;
    }
    nc_entry *ncp = dst_of(vp).first();
    if (ncp == nullptr) {
      numfullpathfail2++;
      error = ENOENT;
      break;
    }
    if ((error = prepend(&bp, buf, ncp->nc_name, ncp->nc_nlen)) != 0) {
      numfullpathfail4++;
      break;
    }
    slash_prefixed = true;
    vp = ncp->nc_dvp;
  }
  // No component was added, as when vp is the root itself: the path is "/".
  if (error == 0 && !slash_prefixed) {
    if (bp == buf) {
      numfullpathfail4++;
      error = ENOMEM;
    } else {
      *--bp = '/';
    }
  }
  if (error != 0) {
    mtx_unlock(&cache_lock);
    return error;
  }
  numfullpathfound++;
  mtx_unlock(&cache_lock);
  *retbuf = bp;
  return 0;
}

int kern___getcwd(struct thread *td, char *buf, enum uio_seg bufseg, u_int buflen) {
  if (disablecwd) return ENODEV;
  // The shortest result, "/" and its terminator, takes two bytes.
  if (buflen < 2) return EINVAL;
  if (buflen > MAXPATHLEN) buflen = MAXPATHLEN;
  char *tmpbuf = static_cast<char *>(malloc(buflen, M_TEMP, M_WAITOK));
  struct filedesc *fdp = td->td_proc->p_fd;
  char *bp;
  mtx_lock(&Giant);
  // The table lock keeps the current and root directories from changing during the walk. The copy
  // to the user waits until the locks are dropped, as it may fault.
  fdtable_lock_fast(fdp);
  int error = vn_fullpath1(td, fdp->fd_curdir, fdp->fd_rootdir, tmpbuf, &bp, buflen);
  fdtable_unlock_fast(fdp);
  mtx_unlock(&Giant);
  if (error == 0) {
    size_t len = strlen(bp) + 1;
    if (bufseg == SEG_SYS)
      memcpy(buf, bp, len);
    else
      error = copyout(bp, buf, len);
  }
  free(tmpbuf, M_TEMP);
  return error;
}

extern "C" int sys___getcwd(struct thread *td, const uint32_t *args) {
  return kern___getcwd(td, reinterpret_cast<char *>(static_cast<uintptr_t>(args[0])), SEG_USER, args[1]);
}

int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf) {
  // On success *retbuf points into the middle of the allocation, so the caller must free *freebuf
  // (M_TEMP) instead. On failure the buffer is freed here and *freebuf is not set.
  if (disablefullpath) return ENODEV;
  if (vn == nullptr) return EINVAL;
  char *buf = static_cast<char *>(malloc(MAXPATHLEN, M_TEMP, M_WAITOK));
  struct filedesc *fdp = td->td_proc->p_fd;
  mtx_lock(&Giant);
  fdtable_lock_fast(fdp);
  int error = vn_fullpath1(td, vn, fdp->fd_rootdir, buf, retbuf, MAXPATHLEN);
  fdtable_unlock_fast(fdp);
  mtx_unlock(&Giant);
  if (error == 0)
    *freebuf = buf;
  else
    free(buf, M_TEMP);
  return error;
}
