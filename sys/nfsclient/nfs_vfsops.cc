// The "nfs" file-system type: how mount arguments become a mount's sizes,
// time-outs and cache limits.

#include "nfsclient/nfs_vfsops.h"

#include "nfs/nfsproto.h"
#include "nfsclient/nfs_socket.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "nfsclient/nfs.h"
#include "nfsclient/nfsdiskless.h"
#include "nfsclient/nfsnode.h"
#include "sys/mbuf.h"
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
struct nfs_diskless nfs_diskless;
int nfs_diskless_valid;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, nfs, CTLFLAG_RW, nullptr, "NFS filesystem");
SYSCTL_STRUCT(_vfs_nfs, OID_AUTO, nfsstats, CTLFLAG_RD, &nfsstats, nfsstats, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_test, CTLFLAG_RW, &nfs_realign_test, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_count, CTLFLAG_RW, &nfs_realign_count, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, bufpackets, CTLFLAG_RW, &nfs_bufpackets, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, reconnects, CTLFLAG_RD, &nfs_reconnects, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs3_jukebox_delay, CTLFLAG_RW, &nfs3_jukebox_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinitial, CTLFLAG_RW, &nfs_tprintf_initial_delay, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, downdelayinterval, CTLFLAG_RW, &nfs_tprintf_delay, 0, "");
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
  int n = size & ~(NFS_FABLKSIZE - 1);
  return n > 0 ? n : NFS_FABLKSIZE;
}

// An attribute time-out limit: the argument's when it is given.
int limit(const struct nfs_args *argp, int flag, int value, int dflt) {
  return (argp->flags & flag) && value >= 0 ? value : dflt;
}

}  // namespace

void nfs_decode_args(struct mount *mp, struct nfsmount *nmp, struct nfs_args *argp) {
  bool ro = mp->mnt_optnew != nullptr && vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0);
  if (ro)
    mp->mnt_flag |= MF_READ_ONLY;
  else if (mp->mnt_flag & MF_UPDATE)
    mp->mnt_flag &= ~MF_READ_ONLY;

  int flags = nmp->nm_flag | argp->flags;
  // A stream socket must connect; READDIRPLUS is a version-3 call.
  if (argp->sotype == SOCK_STREAM) flags &= ~NFSMNT_NOCONN;
  if ((flags & NFSMNT_NFSV3) == 0) flags &= ~NFSMNT_RDIRPLUS;
  bool adjsock = ((flags & NFSMNT_RESVPORT) && !(nmp->nm_flag & NFSMNT_RESVPORT)) ||
                 ((flags ^ nmp->nm_flag) & NFSMNT_NOCONN) != 0;
  nmp->nm_flag = flags;

  if ((argp->flags & NFSMNT_TIMEO) && argp->timeo > 0) {
    int t = (timer_hz() * argp->timeo + 5) / 10;
    if (t < timer_hz()) t = timer_hz();
    if (t > 60 * timer_hz()) t = 60 * timer_hz();
    nmp->nm_timeo = t;
  }
  if ((argp->flags & NFSMNT_RETRANS) && argp->retrans > 1)
    nmp->nm_retry = argp->retrans < NFS_MAXREXMIT ? argp->retrans : NFS_MAXREXMIT;

  int maxio = !(flags & NFSMNT_NFSV3) ? NFS_V2MAXDATA : argp->sotype == SOCK_DGRAM ? NFS_MAXDGRAMDATA : NFS_MAXDATA;
  if ((argp->flags & NFSMNT_WSIZE) && argp->wsize > 0) nmp->nm_wsize = blocks_of(argp->wsize);
  nmp->nm_wsize = imin(imin(nmp->nm_wsize, maxio), NFS_MAXBSIZE);
  if ((argp->flags & NFSMNT_RSIZE) && argp->rsize > 0) nmp->nm_rsize = blocks_of(argp->rsize);
  nmp->nm_rsize = imin(imin(nmp->nm_rsize, maxio), NFS_MAXBSIZE);
  if ((argp->flags & NFSMNT_READDIRSIZE) && argp->readdirsize > 0) nmp->nm_readdirsize = argp->readdirsize;
  nmp->nm_readdirsize = imin(imin(nmp->nm_readdirsize, maxio), nmp->nm_rsize);

  nmp->nm_acregmin = limit(argp, NFSMNT_ACREGMIN, argp->acregmin, NFS_MINATTRTIMO);
  nmp->nm_acregmax = limit(argp, NFSMNT_ACREGMAX, argp->acregmax, NFS_MAXATTRTIMO);
  nmp->nm_acdirmin = limit(argp, NFSMNT_ACDIRMIN, argp->acdirmin, NFS_MINDIRATTRTIMO);
  nmp->nm_acdirmax = limit(argp, NFSMNT_ACDIRMAX, argp->acdirmax, NFS_MAXDIRATTRTIMO);
  nmp->nm_acregmin = imin(nmp->nm_acregmin, nmp->nm_acregmax);
  nmp->nm_acdirmin = imin(nmp->nm_acdirmin, nmp->nm_acdirmax);

  if ((argp->flags & NFSMNT_MAXGRPS) && argp->maxgrouplist >= 0)
    nmp->nm_numgrps = imin(argp->maxgrouplist, NFS_MAXGRPS);
  if ((argp->flags & NFSMNT_READAHEAD) && argp->readahead >= 0)
    nmp->nm_readahead = imin(argp->readahead, NFS_MAXRAHEAD);
  if ((argp->flags & NFSMNT_WCOMMITSIZE) && argp->wcommitsize >= 0)
    nmp->nm_wcommitsize = imax(argp->wcommitsize, nmp->nm_wsize);
  if ((argp->flags & NFSMNT_DEADTHRESH) && argp->deadthresh >= 0)
    nmp->nm_deadthresh = imin(argp->deadthresh, NFS_MAXDEADTHRESH);

  adjsock = adjsock || nmp->nm_sotype != argp->sotype || nmp->nm_soproto != argp->proto;
  nmp->nm_sotype = argp->sotype;
  nmp->nm_soproto = argp->proto;

  if (nmp->nm_so != nullptr && adjsock) {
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

int nfs_iosize(struct nfsmount *nmp) {
  int iosize = imax(nmp->nm_rsize, nmp->nm_wsize);
  return imax(iosize, 4096);
}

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
  nfsv3_diskless.root_fhsize = NFSX_V2FH_SIZE;
  bcopy(nfs_diskless.root_fh, nfsv3_diskless.root_fh, NFSX_V2FH_SIZE);
  nfsv3_diskless.root_saddr = nfs_diskless.root_saddr;
  bcopy(nfs_diskless.root_hostnam, nfsv3_diskless.root_hostnam, sizeof nfsv3_diskless.root_hostnam);
  nfsv3_diskless.root_time = nfs_diskless.root_time;
  bcopy(nfs_diskless.my_hostnam, nfsv3_diskless.my_hostnam, sizeof nfsv3_diskless.my_hostnam);
  nfs_diskless_valid = 3;
}

namespace {

// A server's size, largest or preferred, lowers one of ours: rounded up to
// whole `unit`s when preferred, down when largest (or taken as it is when
// smaller than a unit).
void lower_to_preferred(int *size, uint32_t pref, int unit, int least) {
  if (pref < static_cast<uint32_t>(*size) && pref >= static_cast<uint32_t>(least))
    *size = static_cast<int>((pref + static_cast<uint32_t>(unit) - 1) & ~static_cast<uint32_t>(unit - 1));
}
void lower_to_largest(int *size, uint32_t max, int unit) {
  if (max < static_cast<uint32_t>(*size) && max > 0) {
    *size = static_cast<int>(max & ~static_cast<uint32_t>(unit - 1));
    if (*size == 0) *size = static_cast<int>(max);
  }
}

}  // namespace

int nfs_fsinfo(struct nfsmount *nmp, struct vnode *vp, struct ucred *cred, struct thread *td) {
  struct __sigset oldset;
  nfs_set_sigmask(td, &oldset);
  nfsstats.rpccnt[NFSPROC_FSINFO]++;
  struct mbuf *mreq = nfsm_reqhead(vp, NFSPROC_FSINFO, NFSX_UNSIGNED + NFSX_V3FHMAX);
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  int error = nfsm_fhtom_xx(vp, 1, &b);
  struct mbuf *mrep = nullptr;
  struct nfsm_dcursor d = {};
  if (error != 0) {
    m_freem(mreq);
  } else {
    error = nfs_request(vp, mreq, NFSPROC_FSINFO, td, cred, &mrep, &d);
  }
  if (error == 0 || (error & NFSERR_RETERR)) {
    bool server_error = error != 0;
    error &= ~NFSERR_RETERR;
    struct vnode *v = vp;
    int attrflag;
    int derror = nfsm_postop_attr_xx(&v, &attrflag, &d);
    if (!server_error) error = derror;
    uint8_t *tl = nullptr;
    if (error == 0 && (tl = static_cast<uint8_t *>(nfsm_dissect_xx(48, &d))) == nullptr) error = EBADRPC;
    if (error == 0) {
      // Largest and preferred read, read multiple, largest and preferred
      // write, write multiple, preferred directory read, largest file size.
      lower_to_preferred(&nmp->nm_wsize, fxdr_get(tl + 16), NFS_FABLKSIZE, NFS_FABLKSIZE);
      lower_to_largest(&nmp->nm_wsize, fxdr_get(tl + 12), NFS_FABLKSIZE);
      lower_to_preferred(&nmp->nm_rsize, fxdr_get(tl + 4), NFS_FABLKSIZE, NFS_FABLKSIZE);
      lower_to_largest(&nmp->nm_rsize, fxdr_get(tl), NFS_FABLKSIZE);
      lower_to_preferred(&nmp->nm_readdirsize, fxdr_get(tl + 24), NFS_DIRBLKSIZ, NFS_DIRBLKSIZ);
      lower_to_largest(&nmp->nm_readdirsize, fxdr_get(tl), NFS_DIRBLKSIZ);
      uint64_t maxfsize = static_cast<uint64_t>(fxdr_get(tl + 28)) << 32 | fxdr_get(tl + 32);
      if (maxfsize > 0 && maxfsize < nmp->nm_maxfilesize) nmp->nm_maxfilesize = maxfsize;
      if (nmp->nm_mountp != nullptr) nmp->nm_mountp->mnt_stat.f_iosize = static_cast<uint64_t>(nfs_iosize(nmp));
      nmp->nm_state |= NFSSTA_GOTFSINFO;
    }
  }
  m_freem(mrep);
  nfs_restore_sigmask(td, &oldset);
  return error;
}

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
