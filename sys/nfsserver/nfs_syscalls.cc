// The NFS server's sockets and threads: the lists they hang on, the lock
// that guards them and the hand-out of sockets with work to idle threads.

#include "nfsserver/nfs_srv.h"

#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NFSSVC, "NFS srvsock", "NFS server socket");
MALLOC_DEFINE(M_NFSD, "NFS daemon", "NFS server thread and cache entry");

struct mtx nfsd_mtx;
MTX_SYSINIT(nfsd_mtx, &nfsd_mtx, "nfsd_mtx", MTX_DEF);

struct nfsrvstats nfsrvstats;
// Calls from ports 1024 and above get AUTH_TOOWEAK (all but NULL).
int nfs_privport;

SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, nfsrv, CTLFLAG_RW, nullptr, "NFS server");
SYSCTL_STRUCT(_vfs_nfsrv, OID_AUTO, nfsrvstats, CTLFLAG_RD, &nfsrvstats, nfsrvstats, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, nfs_privport, CTLFLAG_RW, &nfs_privport, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, realign_test, CTLFLAG_RW, &nfsrv_realign_test, 0, "");
SYSCTL_INT(_vfs_nfsrv, OID_AUTO, realign_count, CTLFLAG_RW, &nfsrv_realign_count, 0, "");

tailq<nfsrv_socket, &nfsrv_socket::ns_chain> nfssvc_sockhead;
int nfssvc_sockhead_flag;
tailq<nfsd_thread, &nfsd_thread::nfsd_chain> nfsd_head;
int nfsd_head_flag;

void nfsrv_wakenfsd(struct nfsrv_socket *slp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if ((slp->ns_flag & SLP_VALID) == 0) return;
  for (struct nfsd_thread *nd = nfsd_head.first(); nd != nullptr; nd = nfsd_head.next(nd)) {
    if ((nd->nfsd_flag & NFSD_WAITING) == 0) continue;
    nd->nfsd_flag &= ~NFSD_WAITING;
    if (nd->nfsd_slp != nullptr) panic("nfsd wakeup");
    slp->ns_sref++;
    nd->nfsd_slp = slp;
    wakeup(nd);
    return;
  }
  slp->ns_flag |= SLP_DOREC;
  nfsd_head_flag |= NFSD_CHECKSLP;
}
