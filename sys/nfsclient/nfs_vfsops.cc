// The "nfs" file-system type: mounting from user arguments or from the
// boot loader's diskless record, how the arguments become a mount's sizes,
// time-outs and cache limits, the server's file-system information and
// statistics, sync, root and unmount.

#include "nfsclient/nfs_vfsops.h"

#include "nfs/nfsproto.h"
#include "nfs4client/nfs4_socket.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsdiskless.h"
#include "nfsclient/nfsnode.h"
#include "nfsclient/nfs_node.h"
#include "kern/uipc_syscalls.h"
#include "machine/clock.h"
#include "sys/buf.h"
#include "sys/mbuf.h"
#include "sys/mib.h"
#include "sys/module.h"
#include "sys/signalvar.h"
#include "sys/ucred.h"
#include "vm/uma.h"
#include "vm/vm_extern.h"
#include "sys/proc.h"
#include "sys/vnode.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/sched.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Filled by the boot loader before start-up; the kernel only reads them.
struct nfsv3_diskless nfsv3_diskless;
// The record in the older format. nfs_mountroot doesn't mount from it directly:
// nfs_convert_diskless copies it into nfsv3_diskless first.
struct nfs_diskless nfs_diskless;
// 0 means no record, and nfs_mountroot gives up; 1 means that only nfs_diskless is filled and must
// be converted; other values use nfsv3_diskless as it stands.
int nfs_diskless_valid;
// When 0, nfs_mount adds NFSMNT_NOCONN to new mounts; nfs_decode_args takes it off again for
// stream sockets.
int nfs_ip_paranoia = 1;

extern uma_zone_t nfsmount_zone;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, nfs, CTLFLAG_RW, nullptr, "NFS filesystem");
SYSCTL_STRUCT(_vfs_nfs, OID_AUTO, nfsstats, CTLFLAG_RD, &nfsstats, nfsstats, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_test, CTLFLAG_RW, &nfs_realign_test, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_count, CTLFLAG_RW, &nfs_realign_count, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, bufpackets, CTLFLAG_RW, &nfs_bufpackets, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, reconnects, CTLFLAG_RD, &nfs_reconnects, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs3_jukebox_delay, CTLFLAG_RW, &nfs3_jukebox_delay, 0, "");
// mountnfs copies this delay and the next into the mount, so a change here reaches only mounts
// made afterwards. VFS_CTL_TIMEO changes the initial delay of an existing one.
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinitial, CTLFLAG_RW, &nfs_tprintf_initial_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinterval, CTLFLAG_RW, &nfs_tprintf_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs_ip_paranoia, CTLFLAG_RW, &nfs_ip_paranoia, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, diskless_valid, CTLFLAG_RD, &nfs_diskless_valid, 0, "");
SYSCTL_STRING(_vfs_nfs, OID_AUTO, diskless_rootpath, CTLFLAG_RD, nfsv3_diskless.root_hostnam, 0, "");
SYSCTL_OPAQUE(_vfs_nfs, OID_AUTO, diskless_rootaddr, CTLFLAG_RD, &nfsv3_diskless.root_saddr,
              sizeof nfsv3_diskless.root_saddr, "%Ssockaddr_in", "");

namespace {

constexpr int NFS_MAXREXMIT = 100;
constexpr int NFS_MAXBSIZE = 65536;
constexpr int NFS_FABLKSIZE = 512;
constexpr int NFS_MAXRAHEAD = 4;
constexpr int NFS_MAXDEADTHRESH = 9;
constexpr int NFSX_V2FH_SIZE = 32;

// Timer units in a second.
int timer_hz() { return hz / (nfs_ticks > 0 ? nfs_ticks : 1); }

// A transfer size as asked, in whole 512-byte blocks, at least one.
int blocks_of(int size) {
  // The mask rounds down: 1000 becomes 512 and 8192 stays. A size below one block, such as 300,
  // masks to 0 and is raised to 512.
  int n = size & ~(NFS_FABLKSIZE - 1);
  return n > 0 ? n : NFS_FABLKSIZE;
}

// An attribute time-out limit: the argument's when it is given.
int limit(const struct nfs_args *argp, int flag, int value, int dflt) {
  // An absent flag gives the default, not the mount's present value, so an update that leaves out
  // a limit resets it. Zero is accepted as a limit; a negative value is not.
  return (argp->flags & flag) && value >= 0 ? value : dflt;
}

}  // namespace

// Folds the arguments into the mount, for a new mount (after mountnfs has set the defaults) and
// for an update alike. It reports no errors: a value out of range is clamped or ignored. If the
// socket's properties change while one is open, the socket is replaced before the return.
void nfs_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp) {
  bool ro = mp->mnt_optnew != nullptr && vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0);
  // Only an update without "ro" clears the read-only flag. A new mount keeps what its caller set,
  // which is how the diskless root stays read-only although its arguments don't say so.
  if (ro)
    mp->mnt_flag |= MF_READ_ONLY;
  else if (mp->mnt_flag & MF_UPDATE)
    mp->mnt_flag &= ~MF_READ_ONLY;

  // The flags are ORed, so an update can add flags but not remove them by leaving them out. The
  // lines below strip the ones that don't fit the socket type or version.
  int flags = nmp->nm_flag | argp->flags;
  // A stream socket must connect; READDIRPLUS is a version-3 call.
  if (argp->sotype == SOCK_STREAM) flags &= ~NFSMNT_NOCONN;
  const bool v4 = (flags & NFSMNT_NFSV4) != 0;
  if ((flags & NFSMNT_NFSV3) == 0 || v4) flags &= ~NFSMNT_RDIRPLUS;
  // Must be worked out before nm_flag is overwritten, since it compares old with new. Gaining a
  // reserved port or changing NFSMNT_NOCONN calls for a new socket.
  bool adjsock = ((flags & NFSMNT_RESVPORT) && !(nmp->nm_flag & NFSMNT_RESVPORT)) ||
                 ((flags ^ nmp->nm_flag) & NFSMNT_NOCONN) != 0;
  nmp->nm_flag = flags;

  if ((argp->flags & NFSMNT_TIMEO) && argp->timeo > 0) {
    // timeo is in tenths of a second and nm_timeo in timer units, rounded to the nearest and held
    // between 1 and 60 seconds. With 100 units a second, 25 gives 2505 / 10 = 250, while 7 gives
    // 70 and is raised to 100.
    int t = (timer_hz() * argp->timeo + 5) / 10;
    if (t < timer_hz()) t = timer_hz();
    if (t > 60 * timer_hz()) t = 60 * timer_hz();
    nmp->nm_timeo = t;
  }
  // A count of 1 or less is ignored and leaves the present value; larger ones stop at 100.
  if ((argp->flags & NFSMNT_RETRANS) && argp->retrans > 1)
    nmp->nm_retry = argp->retrans < NFS_MAXREXMIT ? argp->retrans : NFS_MAXREXMIT;

  // The ceiling depends on version and socket type. It is applied below even when no size was
  // given, so that defaults and sizes from an earlier mount call also fit.
  int maxio = !(flags & NFSMNT_NFSV3) ? NFS_V2MAXDATA : argp->sotype == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
  if ((argp->flags & NFSMNT_WSIZE) && argp->wsize > 0) nmp->nm_wsize = blocks_of(argp->wsize);
  nmp->nm_wsize = imin(imin(nmp->nm_wsize, maxio), NFS_MAXBSIZE);
  if ((argp->flags & NFSMNT_RSIZE) && argp->rsize > 0) nmp->nm_rsize = blocks_of(argp->rsize);
  nmp->nm_rsize = imin(imin(nmp->nm_rsize, maxio), NFS_MAXBSIZE);
  if ((argp->flags & NFSMNT_READDIRSIZE) && argp->readdirsize > 0) nmp->nm_readdirsize = argp->readdirsize;
  // Needs the final nm_rsize from above, because a directory read may not be larger than an
  // ordinary read.
  nmp->nm_readdirsize = imin(imin(nmp->nm_readdirsize, maxio), nmp->nm_rsize);

  nmp->nm_acregmin = limit(argp, NFSMNT_ACREGMIN, argp->acregmin, NFS_MINATTRTIMO);
  nmp->nm_acregmax = limit(argp, NFSMNT_ACREGMAX, argp->acregmax, NFS_MAXATTRTIMO);
  nmp->nm_acdirmin = limit(argp, NFSMNT_ACDIRMIN, argp->acdirmin, NFS_MINDIRATTRTIMO);
  nmp->nm_acdirmax = limit(argp, NFSMNT_ACDIRMAX, argp->acdirmax, NFS_MAXDIRATTRTIMO);
  // Keeps each minimum at or below its maximum: 30 and 10 become 10 and 10. nfs_getattrcache tests
  // the minimum first and relies on this order for its clamp.
  nmp->nm_acregmin = imin(nmp->nm_acregmin, nmp->nm_acregmax);
  nmp->nm_acdirmin = imin(nmp->nm_acdirmin, nmp->nm_acdirmax);

  if ((argp->flags & NFSMNT_MAXGRPS) && argp->maxgrouplist >= 0)
    nmp->nm_numgrps = imin(argp->maxgrouplist, NFS_MAXGRPS);
  if ((argp->flags & NFSMNT_READAHEAD) && argp->readahead >= 0)
    nmp->nm_readahead = imin(argp->readahead, NFS_MAXRAHEAD);
  // The commit size is never set below one write, so nm_wsize has to be settled first.
  if (!v4 && (argp->flags & NFSMNT_WCOMMITSIZE) && argp->wcommitsize >= 0)
    nmp->nm_wcommitsize = imax(argp->wcommitsize, nmp->nm_wsize);
  if ((argp->flags & NFSMNT_DEADTHRESH) && argp->deadthresh >= 0)
    nmp->nm_deadthresh = imin(argp->deadthresh, NFS_MAXDEADTHRESH);

  // Compared before the new type and protocol are stored. For a new mount mountnfs has already
  // stored both, so they show no change here.
  adjsock = adjsock || nmp->nm_sotype != argp->sotype || nmp->nm_soproto != argp->proto;
  nmp->nm_sotype = argp->sotype;
  nmp->nm_soproto = argp->proto;

  if (v4) {
    // A version-4 mount's socket is its RPC client's.
    if (nmp->nm_rpcclnt.rc_so != nullptr && adjsock) {
      nfs4_safedisconnect(nmp);
      if (nmp->nm_sotype == SOCK_DGRAM) {
        // Leaves only once a connection is made. lbolt wakes its sleepers once a second, which
        // paces the attempts.
        while (nfs4_connect(nmp) != 0) {
          printf("nfs_args: retrying connect\n");
          (void)tsleep(&lbolt, PSOCK, "nfscon", 0);
        }
      }
    }
  } else if (nmp->nm_so != nullptr && adjsock) {
    // The old socket is closed first; the new one is then made with the type, protocol and flags
    // stored above.
    nfs_disconnect(nmp);
    // Datagram mounts keep a connected socket; stream mounts connect on
    // their next call.
    if (nmp->nm_sotype == SOCK_DGRAM) {
      while (nfs_connect(nmp, nullptr) != 0) {
        printf("nfs_args: retrying connect\n");
        (void)tsleep(&lbolt, PSOCK, "nfscon", 0);
      }
    }
  }
}

// The larger transfer size, but at least 4096: sizes of 1024 and 512 give 4096, 32768 and 8192
// give 32768. Callers recompute f_iosize with it, because nfs_fsinfo may lower the sizes.
int nfs_iosize(struct nfsmount *nmp) {
  int iosize = imax(nmp->nm_rsize, nmp->nm_wsize);
  return imax(iosize, 4096);
}

// Copies the old argument layout field by field and stamps it with the current version. Fields
// that have no line here, such as the attribute time-outs and wcommitsize, stay zero from the
// clearing.
void nfs_convert_oargs(struct nfs_args *args, const struct onfs_args *oargs) {
  *args = {};
  args->version = NFS_ARGSVERSION;
  args->addr = oargs->addr;
  args->addrlen = oargs->addrlen;
  args->sotype = oargs->sotype;
  args->proto = oargs->proto;
  args->fh = oargs->fh;
  args->fhsize = oargs->fhsize;
  args->flags = oargs->flags;
  args->wsize = oargs->wsize;
  args->rsize = oargs->rsize;
  args->readdirsize = oargs->readdirsize;
  args->timeo = oargs->timeo;
  args->retrans = oargs->retrans;
  args->maxgrouplist = oargs->maxgrouplist;
  args->readahead = oargs->readahead;
  args->deadthresh = oargs->deadthresh;
  args->hostname = oargs->hostname;
}

void nfs_convert_diskless(void) {
  nfsv3_diskless.myif = nfs_diskless.myif;
  nfsv3_diskless.mygateway = nfs_diskless.mygateway;
  nfs_convert_oargs(&nfsv3_diskless.root_args, &nfs_diskless.root_args);
  // The handle is copied as a fixed 32 bytes. nfs_mountroot later takes this length over the one
  // in root_args.
  nfsv3_diskless.root_fhsize = NFSX_V2FH_SIZE;
  bcopy(nfs_diskless.root_fh, nfsv3_diskless.root_fh, NFSX_V2FH_SIZE);
  nfsv3_diskless.root_saddr = nfs_diskless.root_saddr;
  bcopy(nfs_diskless.root_hostnam, nfsv3_diskless.root_hostnam, sizeof nfsv3_diskless.root_hostnam);
  nfsv3_diskless.root_time = nfs_diskless.root_time;
  bcopy(nfs_diskless.my_hostnam, nfsv3_diskless.my_hostnam, sizeof nfsv3_diskless.my_hostnam);
  // Neither 0 nor 1, so a later nfs_mountroot uses the converted record without converting it
  // again.
  nfs_diskless_valid = 3;
}

namespace {

// A server's size, largest or preferred, lowers one of ours: rounded up to
// whole `unit`s when preferred, down when largest (or taken as it is when
// smaller than a unit).
void lower_to_preferred(int *size, uint32_t pref, int unit, int least) {
  // With a unit of 512, a preference of 1000 against 8192 gives 1511 masked to 1024. Preferences
  // below `least`, zero included, are ignored, and a size is not raised to meet a larger
  // preference. The mask needs a power of two as unit.
  if (pref < static_cast<uint32_t>(*size) && pref >= static_cast<uint32_t>(least))
    *size = static_cast<int>((pref + static_cast<uint32_t>(unit) - 1) & ~static_cast<uint32_t>(unit - 1));
}
void lower_to_largest(int *size, uint32_t max, int unit) {
  // Zero counts as no limit. With a unit of 512, a limit of 1000 gives 512; a limit of 300 would
  // mask to 0, so 300 itself is taken.
  if (max < static_cast<uint32_t>(*size) && max > 0) {
    *size = static_cast<int>(max & ~static_cast<uint32_t>(unit - 1));
    if (*size == 0) *size = static_cast<int>(max);
  }
}

}  // namespace

// Asks a version 3 server for its limits and lowers the mount's sizes to match. Success sets
// NFSSTA_GOTFSINFO; until then nfs_root and nfs_statfs call this again. The signal mask is changed
// for the whole call, so every path runs down to the restore at the end.
int nfs_fsinfo(struct nfsmount *nmp, struct vnode *vp, struct ucred *cred, struct thread *td) {
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  nfsstats.rpccnt[NFSPROC_FSINFO]++;
  struct mbuf *mreq = nfsm_reqhead(vp, NFSPROC_FSINFO, NFSX_UNSIGNED + NFSX_V3FHMAX);
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  int error = nfsm_fhtom_xx(vp, 1, &b);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  // A handle that could not be encoded leaves the request with us to free; once passed to
  // nfs_request it is consumed, whatever the result.
  if (error != 0) {
    m_freem(mreq);
  } else {
    error = nfs_request(vp, mreq, NFSPROC_FSINFO, td, cred, &mrep, &d);
  }
  // A plain error brings no reply to decode. One marked NFSERR_RETERR came from the server with a
  // reply, whose attributes are still worth loading into the cache.
  if (error == 0 || (error & NFSERR_RETERR)) {
    bool server_error = error != 0;
    error &= ~NFSERR_RETERR;
    struct vnode *v = vp;
    int attrflag;
    int derror = nfsm_postop_attr_xx(&v, &attrflag, &d);
    // The server's own error takes precedence over a decoding error; only a successful call
    // reports the latter.
    if (!server_error) error = derror;
    uint8_t *tl = nullptr;
    // The fixed part of the reply is twelve words, and tl stays valid only as long as mrep.
    if (error == 0 && (tl = static_cast<uint8_t *>(nfsm_dissect_xx(48, &d))) == nullptr) error = EBADRPC;
    if (error == 0) {
      // Largest and preferred read, read multiple, largest and preferred
      // write, write multiple, preferred directory read, largest file size.
      lower_to_preferred(&nmp->nm_wsize, fxdr_get(tl + 16), NFS_FABLKSIZE, NFS_FABLKSIZE);
      // The largest size goes second so that it has the last word over the rounding up. If both
      // are 1000, the preferred size gives 1024 and this step then brings it down to 512.
      lower_to_largest(&nmp->nm_wsize, fxdr_get(tl + 12), NFS_FABLKSIZE);
      lower_to_preferred(&nmp->nm_rsize, fxdr_get(tl + 4), NFS_FABLKSIZE, NFS_FABLKSIZE);
      lower_to_largest(&nmp->nm_rsize, fxdr_get(tl), NFS_FABLKSIZE);
      lower_to_preferred(&nmp->nm_readdirsize, fxdr_get(tl + 24), NFS_DIRBLKSIZ, NFS_DIRBLKSIZ);
      // The reply has no separate maximum for directory reads, so the largest read at offset 0
      // bounds them as well.
      lower_to_largest(&nmp->nm_readdirsize, fxdr_get(tl), NFS_DIRBLKSIZ);
      uint64_t maxfsize = static_cast<uint64_t>(fxdr_get(tl + 28)) << 32 | fxdr_get(tl + 32);
      // Only ever lowers the limit set by mountnfs; zero is ignored.
      if (maxfsize > 0 && maxfsize < nmp->nm_maxfilesize) nmp->nm_maxfilesize = maxfsize;
      if (nmp->nm_mountp != nullptr) nmp->nm_mountp->mnt_stat.f_iosize = static_cast<uint64_t>(nfs_iosize(nmp));
      nmp->nm_state |= NFSSTA_GOTFSINFO;
    }
  }
  m_freem(mrep);
  nfs_restore_sigmask(td, &oldset);
  return error;
}

// Answers whether the server is responding, and reads or sets the mount's initial delay for "not
// responding" messages. Other operations get ENOTSUP.
int nfs_sysctl(struct mount *mp, int op, struct sysctl_req *req) {
  struct nfsmount *nmp = VFSTONFS(mp);
  int error;
  switch (op) {
    case VFS_CTL_QUERY: {
      struct vfsquery vq = {};
      if (nmp->nm_state & NFSSTA_TIMEO) vq.vq_flags |= VQ_NOTRESP;
      return SYSCTL_OUT(req, &vq, sizeof vq);
    }
    case VFS_CTL_TIMEO:
      // The old value goes out before the new one comes in, so one request can fetch and replace
      // it. Reading needs no privilege; writing has to pass vfs_suser.
      if (req->oldptr != nullptr) {
        error = SYSCTL_OUT(req, &nmp->nm_tprintf_initial_delay, sizeof nmp->nm_tprintf_initial_delay);
        if (error != 0) return error;
      }
      if (req->newptr != nullptr) {
        error = vfs_suser(mp, req->td);
        if (error != 0) return error;
        error = SYSCTL_IN(req, &nmp->nm_tprintf_initial_delay, sizeof nmp->nm_tprintf_initial_delay);
        if (error != 0) return error;
        if (nmp->nm_tprintf_initial_delay < 0) nmp->nm_tprintf_initial_delay = 0;
      }
      return 0;
    default:
      return ENOTSUP;
  }
}

// Writes out the dirty vnodes of a mount. A failed fsync doesn't stop the walk; the last error
// seen is returned.
int nfs_sync_vnodes(struct mount *mp, int waitfor, struct thread *td) {
  int allerror = 0;
  struct vnode *vp, *mvp;
  MNT_ILOCK(mp);
loop:
  MNT_VNODE_FOREACH(vp, mp, mvp) {
    VI_LOCK(vp);
    // Locked vnodes are passed over rather than waited for. With MNT_LAZY every vnode is skipped,
    // so a lazy sync writes nothing.
    if (VOP_ISLOCKED(vp, nullptr) || vp->v_bufobj.bo_dirty.bv_cnt == 0 || waitfor == MNT_LAZY) {
      VI_UNLOCK(vp);
      continue;
    }
    // vget and the fsync may sleep, so the mount's interlock can't be held across them. The
    // vnode's interlock is still held here and is handed to vget by LK_INTERLOCK.
    MNT_IUNLOCK(mp);
    if (vget(vp, LK_EXCLUSIVE | LK_INTERLOCK, td) != 0) {
      MNT_ILOCK(mp);
      // The walk must be ended under the mount's interlock, which is why it is retaken first. The
      // scan then starts over, and vnodes that are clean by now are skipped.
      MNT_VNODE_FOREACH_ABORT_ILOCKED(mp, mvp);
      goto loop;
    }
    int error = VOP_FSYNC(vp, waitfor, td);
    if (error != 0) allerror = error;
    vput(vp);
    MNT_ILOCK(mp);
  }
  MNT_IUNLOCK(mp);
  return allerror;
}

// Turns the argument structure of the old mount call into an "nfs_args" option. Only the structure
// itself is copied in: the addresses inside it still point to user memory, and nfs_mount fetches
// what they refer to.
int nfs_cmount_args(struct mntarg *ma, void *data, int flags, struct thread *) {
  struct nfs_args args;
  int error = copyin(data, &args, sizeof args);
  if (error != 0) return error;
  ma = mount_arg(ma, "nfs_args", &args, sizeof args);
  return kernel_mount(ma, static_cast<uint32_t>(flags));
}

// ---- mounting --------------------------------------------------------------

namespace {

constexpr int NFS_MAXFHSIZE_ARG = 64;  // the largest handle a mount takes
constexpr int NFS_HOSTNAMELEN = 88;    // the mount source, with its zero
constexpr int NFS_DEFRAHEAD = 1;
constexpr int NFS_DEFDEADTHRESH = 9;
constexpr int NFS_DEFGRPS = 16;
constexpr int NFS_DEFRETRANS = 10;
constexpr int NFS_DEFSIZE = 8192;
constexpr int NFS_MAXSTREAMSIZE = 32768;

// The option names handed to vfs_filteropt, closed by the null entry. nfs_mount takes its settings
// from "nfs_args".
const char *nfs_opts[] = {"from", "nfs_args", nullptr};

int nfs_mountroot(struct mount *mp, struct thread *td);

}  // namespace

// Builds the mount: defaults, then arguments, then the connection, then the root node. It owns
// `nam` from the call on: kept in nm_nam on success, freed on failure and for an update. The
// caller must have checked that argp->fhsize fits nm_fh. On success *vpp is the root, referenced
// but unlocked.
int mountnfs(struct nfs_args *argp, struct mount *mp, struct sockaddr *nam, const uint8_t *fh, const char *hst,
             struct vnode **vpp, struct ucred *cred) {
  if (mp->mnt_flag & MF_UPDATE) {
    struct nfsmount *nmp = VFSTONFS(mp);
    free(nam, M_SONAME);
    return nmp != nullptr ? 0 : EIO;
  }
  auto *nmp = static_cast<struct nfsmount *>(uma_zalloc(nfsmount_zone, M_WAITOK | M_ZERO));
  // An empty tail queue's last pointer refers to its own head, so zeroed memory alone is not a
  // valid empty queue.
  nmp->nm_bufq.tqh_first = nullptr;
  nmp->nm_bufq.tqh_last = &nmp->nm_bufq.tqh_first;
  // Set early because VFSTONFS(mp) reads it, and the node and attribute code called below depends
  // on that.
  mp->mnt_data = nmp;
  vfs_getnewfsid(mp);
  nmp->nm_mountp = mp;
  bool v3 = (argp->flags & NFSMNT_NFSV3) != 0;
  // 2^40 - 1 bytes for version 3, which nfs_fsinfo may lower. Version 2 carries sizes in a single
  // 32-bit word, hence 4 GiB - 1.
  nmp->nm_maxfilesize = v3 ? (uint64_t{1} << 40) - 1 : 0xffffffffu;
  if (argp->flags & NFSMNT_RTBLIDX) nmp->nm_rtblidx = argp->rtblidx;
  nmp->nm_timeo = timer_hz();
  nmp->nm_retry = NFS_DEFRETRANS;
  nmp->nm_wsize = nmp->nm_rsize = v3 && argp->sotype == SOCK_STREAM ? NFS_MAXSTREAMSIZE : NFS_DEFSIZE;
  // Shares the buffer space out by the number of vnodes: 100000 vnodes give one hundredth of it.
  // The floor of 1 avoids a division by zero below 1000 vnodes.
  nmp->nm_wcommitsize = hibufspace / imax(desiredvnodes / 1000, 1);
  nmp->nm_readdirsize = NFS_DEFSIZE;
  nmp->nm_numgrps = NFS_DEFGRPS;
  nmp->nm_readahead = NFS_DEFRAHEAD;
  nmp->nm_deadthresh = NFS_DEFDEADTHRESH;
  nmp->nm_tprintf_delay = imax(nfs_tprintf_delay, 0);
  nmp->nm_tprintf_initial_delay = imax(nfs_tprintf_initial_delay, 0);
  nmp->nm_fhsize = argp->fhsize;
  bcopy(fh, nmp->nm_fh, static_cast<size_t>(argp->fhsize));
  strlcpy(mp->mnt_stat.f_mntfromname, hst, imin(NFS_HOSTNAMELEN, MNAMELEN));
  nmp->nm_nam = nam;
  nmp->nm_sotype = argp->sotype;
  nmp->nm_soproto = argp->proto;
  nmp->nm_rpcops = &nfs_rpcops;

  // Has to follow the defaults, since most arguments only override a value when given, and the
  // clamps work on whatever is there.
  nfs_decode_args(mp, nmp, argp);

  int error = 0;
  // Done before the first jump to `bad`, so that the destroy there always has an initialised
  // mutex.
  if (nmp->nm_sotype == SOCK_STREAM) mtx_init(&nmp->nm_nfstcpstate.rs_mtx, "NFS/TCP state lock", nullptr, MTX_DEF);
  // Datagram mounts connect now; stream mounts at their first call, so
  // that an unreachable server does not hold up the mount.
  if (nmp->nm_sotype == SOCK_DGRAM && (error = nfs_connect(nmp, nullptr)) != 0) goto bad;

  mp->mnt_stat.f_iosize = static_cast<uint64_t>(nfs_iosize(nmp));
  {
    struct nfsnode *np;
    if ((error = nfs_nget(mp, nmp->nm_fh, nmp->nm_fhsize, &np)) != 0) goto bad;
    *vpp = NFSTOV(np);
    struct thread *td = curthread;
    // What the server says of itself; a failure here is not fatal, the
    // first root lookup or statistics request asks again.
    if (v3) {
      (void)nfs_fsinfo(nmp, *vpp, cred, td);
    } else {
      struct vattr attrs;
      (void)VOP_GETATTR(*vpp, &attrs, cred, td);
    }
    // The mount keeps this reference on its root until unmount.
    (void)VOP_UNLOCK(*vpp, 0, td);
  }
  return 0;

// Undoes the set-up in reverse: the connection goes while nmp and its address still exist, and
// mnt_data is cleared before the structure is freed. The caller must not free `nam` again.
bad:
  nfs_disconnect(nmp);
  if (nmp->nm_sotype == SOCK_STREAM) mtx_destroy(&nmp->nm_nfstcpstate.rs_mtx);
  mp->mnt_data = nullptr;
  uma_zfree(nfsmount_zone, nmp);
  free(nam, M_SONAME);
  return error;
}

namespace {

// Entry point for mounts by option list. The root file system is taken from the boot record; the
// rest is either an update, which only re-reads the arguments, or a new mount, for which
// everything the arguments point to is copied in before mountnfs runs.
int nfs_mount(struct mount *mp, struct thread *td) {
  if (vfs_filteropt(mp->mnt_optnew, nfs_opts) != 0) return EINVAL;
  if (mp->mnt_flag & MF_ROOTFS) return nfs_mountroot(mp, td);
  struct nfs_args args;
  int error = vfs_copyopt(mp->mnt_optnew, "nfs_args", &args, sizeof args);
  if (error != 0) return error;
  if (args.version != NFS_ARGSVERSION) return EPROGMISMATCH;
  if (mp->mnt_flag & MF_UPDATE) {
    struct nfsmount *nmp = VFSTONFS(mp);
    if (nmp == nullptr) return EIO;
    // The version and where locks are kept stay as mounted.
    constexpr int kKept = NFSMNT_NFSV3 | NFSMNT_NOLOCKD;
    // Both bits come from the mount, not the request. Otherwise the OR in nfs_decode_args would
    // let an update turn a version 2 mount into version 3.
    args.flags = (args.flags & ~kKept) | (nmp->nm_flag & kKept);
    nfs_decode_args(mp, nmp, &args);
    return 0;
  }
  if (nfs_ip_paranoia == 0) args.flags |= NFSMNT_NOCONN;
  // The cast also catches negative lengths: -1 becomes 4294967295 and is refused. This must
  // precede the copy into the fixed array below.
  if (static_cast<uint32_t>(args.fhsize) > NFS_MAXFHSIZE_ARG) return EINVAL;
  uint8_t fh[NFS_MAXFHSIZE_ARG];
  // The structure holds user addresses as 32-bit numbers; this widens them to pointers for the
  // copyin family, and they must not be dereferenced directly.
  auto user = [](uint32_t uaddr) { return reinterpret_cast<const void *>(uintptr_t(uaddr)); };
  if ((error = copyin(user(args.fh), fh, static_cast<size_t>(args.fhsize))) != 0) return error;
  char hst[NFS_HOSTNAMELEN];
  size_t len;
  if ((error = copyinstr(user(args.hostname), hst, NFS_HOSTNAMELEN - 1, &len)) != 0) return error;
  // len counts the terminating zero, so "server:/export" gives 15 and the other 73 bytes are
  // cleared; no stale stack contents remain in hst.
  bzero(hst + len, NFS_HOSTNAMELEN - len);
  struct sockaddr *nam;
  // Fetched last, as it allocates `nam`: no failure can come between here and mountnfs, which
  // takes it over.
  if ((error = getsockaddr(&nam, user(args.addr), static_cast<size_t>(args.addrlen))) != 0) return error;
  struct vnode *vp;
  return mountnfs(&args, mp, nam, fh, hst, &vp, td->td_ucred);
}

int nfs_cmount(struct mntarg *ma, void *data, int flags, struct thread *td) {
  return nfs_cmount_args(ma, data, flags, td);
}

// Takes the mount apart once its vnodes are gone. If cancelling or flushing fails, it returns with
// the connection and the mount structure still in place.
int nfs_unmount(struct mount *mp, int mntflags, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(mp);
  int error;
  // A forced unmount ends outstanding calls first, because threads waiting on a silent server
  // could keep vnodes busy and stall the flush.
  if ((mntflags & MF_FORCE) && (error = nfs_nmcancelreqs(nmp)) != 0) return error;
  // The root's reference is the mount's own.
  if ((error = vflush(mp, 1, (mntflags & MF_FORCE) ? FLUSH_FORCE : 0, td)) != 0) return error;
  // Only after the flush, which may still have to write to the server. The address and the mutex
  // go after the socket that uses them.
  nfs_disconnect(nmp);
  free(nmp->nm_nam, M_SONAME);
  if (nmp->nm_sotype == SOCK_STREAM) mtx_destroy(&nmp->nm_nfstcpstate.rs_mtx);
  mp->mnt_data = nullptr;
  uma_zfree(nfsmount_zone, nmp);
  return 0;
}

int nfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(mp);
  struct nfsnode *np;
  int error = nfs_nget(mp, nmp->nm_fh, nmp->nm_fhsize, &np);
  if (error != 0) return error;
  struct vnode *vp = NFSTOV(np);
  // Retries the query if the one at mount time failed. Its result is ignored, so a server that
  // doesn't answer it won't make the root lookup fail.
  if ((nmp->nm_flag & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
    (void)nfs_fsinfo(nmp, vp, curthread->td_ucred, td);
  // No attributes have set the type yet, and a mount's root is treated as a directory meanwhile; a
  // later reply goes through nfs_loadattrcache, which can replace it.
  if (vp->v_type == VNON) vp->v_type = VDIR;
  vp->v_vflag |= VV_ROOT;
  *vpp = vp;
  return 0;
}

// Gets the server's space and file counts through the root vnode. nfs_nget comes before the signal
// mask is changed, so its early return has nothing to restore; from then on every path reaches the
// clean-up at the end.
int nfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td) {
  struct nfsmount *nmp = VFSTONFS(mp);
  bool v3 = (nmp->nm_flag & NFSMNT_NFSV3) != 0;
  struct ucred *cred = td->td_ucred;
  struct nfsnode *np;
  int error = nfs_nget(mp, nmp->nm_fh, nmp->nm_fhsize, &np);
  if (error != 0) return error;
  struct vnode *vp = NFSTOV(np);
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  if (v3 && !(nmp->nm_state & NFSSTA_GOTFSINFO)) (void)nfs_fsinfo(nmp, vp, cred, td);
  nfsstats.rpccnt[NFSPROC_FSSTAT]++;
  struct mbuf *mreq = nfsm_reqhead(vp, NFSPROC_FSSTAT, NFSX_UNSIGNED + NFSX_V3FHMAX);
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  error = nfsm_fhtom_xx(vp, v3, &b);
  if (error != 0)
    m_freem(mreq);
  else
    error = nfs_request(vp, mreq, NFSPROC_FSSTAT, td, cred, &mrep, &d);
  if (error == 0 || (error & NFSERR_RETERR)) {
    bool server_error = error != 0;
    error &= ~NFSERR_RETERR;
    int derror = 0;
    // Only a version 3 reply puts attributes ahead of the figures, and they must be consumed even
    // after a server error would end the decoding.
    if (v3) {
      struct vnode *v = vp;
      int attrflag;
      derror = nfsm_postop_attr_xx(&v, &attrflag, &d);
    }
    if (!server_error) error = derror;
    uint8_t *tl = nullptr;
    // Version 3 sends six 64-bit counts and one word, 52 bytes; version 2 sends five words, 20
    // bytes.
    if (error == 0 && (tl = static_cast<uint8_t *>(nfsm_dissect_xx(v3 ? 52 : 20, &d))) == nullptr) error = EBADRPC;
    if (error == 0) {
      sbp->f_iosize = static_cast<uint64_t>(nfs_iosize(nmp));
      auto hyper = [](const uint8_t *p) { return static_cast<uint64_t>(fxdr_get(p)) << 32 | fxdr_get(p + 4); };
      if (v3) {
        sbp->f_bsize = NFS_FABLKSIZE;
        // Version 3 counts bytes, reported here in 512-byte blocks: 1048576 bytes become 2048
        // blocks.
        sbp->f_blocks = hyper(tl) / NFS_FABLKSIZE;
        sbp->f_bfree = hyper(tl + 8) / NFS_FABLKSIZE;
        sbp->f_bavail = static_cast<int64_t>(hyper(tl + 16) / NFS_FABLKSIZE);
        // Takes the low word of the 64-bit count without its top bit, so the result lies between 0
        // and 2147483647.
        sbp->f_files = fxdr_get(tl + 28) & 0x7fffffffu;
        sbp->f_ffree = fxdr_get(tl + 36) & 0x7fffffffu;
      } else {
        // Version 2 gives its own block size, and its counts are already in those blocks. The
        // first word, the transfer size, is skipped, and there are no file counts to report.
        sbp->f_bsize = fxdr_get(tl + 4);
        sbp->f_blocks = fxdr_get(tl + 8);
        sbp->f_bfree = fxdr_get(tl + 12);
        sbp->f_bavail = fxdr_get(tl + 16);
        sbp->f_files = 0;
        sbp->f_ffree = 0;
      }
    }
  }
  m_freem(mrep);
  nfs_restore_sigmask(td, &oldset);
  // Drops both the lock and the reference that nfs_nget gave.
  vput(vp);
  return error;
}

int nfs_sync(struct mount *mp, int waitfor, struct thread *td) { return nfs_sync_vnodes(mp, waitfor, td); }

// Records the type number given at registration before the client's shared state is set up;
// nfs_uninit_type puts it back to -1 before tearing that down.
int nfs_init_type(struct vfsconf *vfsp) {
  nfs_mount_type = vfsp->vfc_typenum;
  return nfs_init(vfsp);
}

int nfs_uninit_type(struct vfsconf *vfsp) {
  nfs_mount_type = -1;
  return nfs_uninit(vfsp);
}

// A root mount from the boot loader's record: read-only, with the
// record's arguments, handle and server.
int nfs_mountdiskless(const char *path, struct sockaddr_in *sin, struct nfs_args *args, const uint8_t *fh,
                      struct thread *td, struct vnode **vpp, struct mount *mp) {
  // The flags are assigned, not ORed: a leftover MF_UPDATE would send mountnfs down its update
  // branch instead of building a mount.
  mp->mnt_kern_flag = 0;
  mp->mnt_flag = MF_READ_ONLY;
  // A copy, because mountnfs takes over the address and frees it in the end, while sin points into
  // the static boot record.
  struct sockaddr *nam = sodupsockaddr(reinterpret_cast<struct sockaddr *>(sin), M_WAITOK);
  int error = mountnfs(args, mp, nam, fh, path, vpp, td->td_ucred);
  if (error != 0) printf("nfs_mountroot: mount %s on /: %d\n", path, error);
  return error;
}

// Mounts the root from the boot record, then sets the host name and the clock from it. These last
// two happen only after the mount has succeeded.
int nfs_mountroot(struct mount *mp, struct thread *td) {
  struct nfsv3_diskless *nd = &nfsv3_diskless;
  if (nfs_diskless_valid == 0) return -1;
  if (nfs_diskless_valid == 1) nfs_convert_diskless();
  // The interface is the boot environment's; only its family is checked.
  // A gateway in the record adds no route: routes come from the routing
  // socket.
  int family = nd->myif.bytes[NFS_IFRA_FAMILY];
  struct socket *so;
  // The socket serves only as a probe that the family is supported, and is closed at once. Without
  // it no root can be mounted, hence the panic.
  int error = socreate(family, &so, SOCK_DGRAM, 0, td->td_ucred, td);
  if (error != 0) panic("nfs_mountroot: socreate(%04x): %d", family, error);
  (void)soclose(so);

  nd->root_args.fhsize = nd->root_fhsize;
  // This path bypasses the length check in nfs_mount, so the handle's size is checked here before
  // mountnfs copies it. The value is signed, so negatives are tested separately.
  if (nd->root_args.fhsize < 0 || nd->root_args.fhsize > NFS_MAXFHSIZE_ARG) return EINVAL;
  char buf[128];
  const auto *a = reinterpret_cast<const uint8_t *>(&nd->root_saddr.sin_addr);
  // One byte longer than the record's field, so that a name filling the whole field still gets a
  // terminator.
  char path[sizeof nd->root_hostnam + 1];
  bcopy(nd->root_hostnam, path, sizeof nd->root_hostnam);
  path[sizeof nd->root_hostnam] = '\0';
  snprintf(buf, sizeof buf, "%ld.%ld.%ld.%ld:%s", static_cast<long>(a[0]), static_cast<long>(a[1]),
           static_cast<long>(a[2]), static_cast<long>(a[3]), path);
  printf("NFS ROOT: %s\n", buf);
  struct vnode *vp;
  if ((error = nfs_mountdiskless(buf, &nd->root_saddr, &nd->root_args, nd->root_fh, td, &vp, mp)) != 0)
    return error;
  // strlcpy reads its source up to a zero, so the record's name must be terminated first, even if
  // that costs its last character.
  nd->my_hostnam[sizeof nd->my_hostnam - 1] = '\0';
  strlcpy(hostname, nd->my_hostnam, MAXHOSTNAMELEN);
  // The record keeps the time in network order.
  inittodr(static_cast<time_t>(ntohl(static_cast<uint32_t>(nd->root_time))));
  return 0;
}

struct vfsops nfs_vfsops = {
    .vfs_mount = nfs_mount,
    .vfs_cmount = nfs_cmount,
    .vfs_unmount = nfs_unmount,
    .vfs_root = nfs_root,
    .vfs_statfs = nfs_statfs,
    .vfs_sync = nfs_sync,
    .vfs_init = nfs_init_type,
    .vfs_uninit = nfs_uninit_type,
    .vfs_sysctl = nfs_sysctl,
};

}  // namespace

// -1 while the type is not initialised; nfs_init_type stores the real number.
int nfs_mount_type = -1;

struct vfsconf nfs_vfsconf = {
    .vfc_version = VFS_VERSION,
    .vfc_name = "nfs",
    .vfc_vfsops = &nfs_vfsops,
    .vfc_typenum = -1,
    .vfc_flags = VFC_NETWORK,
};

namespace {
// vfs_modevent gets nfs_vfsconf as its argument and registers or removes the type when the module
// is loaded or unloaded.
moduledata_t nfs_mod = {"nfs", vfs_modevent, &nfs_vfsconf};
}  // namespace
DECLARE_MODULE(nfs, nfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
MODULE_VERSION(nfs, 1);
