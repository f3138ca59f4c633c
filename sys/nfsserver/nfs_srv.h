#pragma once
// The NFS server's records: the sockets handed in by the server daemon, the
// threads serving inside nfssvc, the calls being served and the records
// queued between them; the RPC intake that cuts, aligns and parses calls and
// builds the reply headers.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/ucred.h"

struct mbuf;
struct sockaddr;
struct vattr;
struct vnode;
struct socket;
struct file;
struct thread;
struct callout;

MALLOC_DECLARE(M_NFSRVDESC);
MALLOC_DECLARE(M_NFSSVC);
MALLOC_DECLARE(M_NFSD);

// Guards every server record and list; never held together with Giant.
extern struct mtx nfsd_mtx;

// Procedures keep a handle in an area this long; version 2 sends the first
// 32 bytes of it, version 3 the 28 of the handle.
#define NFSX_V3FHMAX 64
#define NFSX_V2FH 32
#define NFSX_V3FH 28
union nfsrv_fharea {
  struct fhandle fh;
  uint8_t bytes[NFSX_V3FHMAX];
};

// Export flags the mount's export check gives.
#define MF_EXRDONLY 0x00000080
#define MF_EXPORTANON 0x00000400

// Attribute records on the wire.
#define NFSX_V2FATTR 68
#define NFSX_V3FATTR 84

// A complete RPC record waiting for a thread.
struct nfsrv_record {
  stailq_entry<nfsrv_record> nr_link;
  struct sockaddr *nr_address;  // datagram sender, owned (M_SONAME); none on streams
  struct mbuf *nr_packet;
};

// Socket flags.
#define SLP_VALID 0x01
#define SLP_DOREC 0x02
#define SLP_NEEDQ 0x04
#define SLP_DISCONN 0x08
#define SLP_GETSTREAM 0x10
#define SLP_LASTFRAG 0x20
#define SLP_ALLFLAGS 0xff

// Send lock bits.
#define SLP_SENDLOCK 0x01000000
#define SLP_WANTSEND 0x02000000

#define NFS_WDELAYHASHSIZ 16

struct nfsrv_request;

struct nfsrv_socket {
  tailq_entry<nfsrv_socket> ns_chain;
  struct file *ns_fp;
  struct socket *ns_so;
  struct sockaddr *ns_nam;  // peer of a connected socket, owned
  struct mbuf *ns_raw, *ns_rawend;
  stailq<nfsrv_record, &nfsrv_record::nr_link> ns_rec;
  struct mbuf *ns_frag;
  int ns_flag;
  int ns_sendlock;
  int ns_cc;      // bytes in ns_raw
  int ns_reclen;  // bytes still due of the current fragment; 0: a mark is due
  uint32_t ns_sref;
  list_head<nfsrv_request> ns_tq;
  list_head<nfsrv_request> ns_wdelayhash[NFS_WDELAYHASHSIZ];
};

// Thread flags.
#define NFSD_WAITING 0x01
#define NFSD_REQINPROG 0x02

struct nfsd_thread {
  tailq_entry<nfsd_thread> nfsd_chain;
  int nfsd_flag;
  struct nfsrv_socket *nfsd_slp;
  struct thread *nfsd_td;
};

// nfsd_head_flag: some socket has records that no idle thread took.
#define NFSD_CHECKSLP 0x01

// nfssvc_sockhead_flag: the lists are being set up or torn down, and a
// caller waits for that to end.
#define SLP_INIT 0x01
#define SLP_WANTINIT 0x02

// nfssvc flags.
#define NFSSVC_NFSD 0x004
#define NFSSVC_ADDSOCK 0x008

extern tailq<nfsrv_socket, &nfsrv_socket::ns_chain> nfssvc_sockhead;
extern int nfssvc_sockhead_flag;
extern tailq<nfsd_thread, &nfsd_thread::nfsd_chain> nfsd_head;
extern int nfsd_head_flag;

// Request flags.
#define ND_NFSV3 0x08

struct nfsrv_request {
  uint64_t nd_time;  // write-gather deadline, microseconds
  int64_t nd_off, nd_eoff;
  list_entry<nfsrv_request> nd_hash, nd_tq;
  list_head<nfsrv_request> nd_coalesce;
  struct mbuf *nd_mrep;
  struct nfsm_dcursor nd_dc;
  struct mbuf *nd_mreq;
  struct sockaddr *nd_nam;   // the call's source
  struct sockaddr *nd_nam2;  // datagram sender, owned; none on streams
  uint32_t nd_procnum;
  int nd_stable;
  int nd_flag;
  int nd_len;
  int nd_repstat;
  uint32_t nd_retxid;
  struct fhandle nd_fh;
  // The caller's identity from AUTH_UNIX, mapped by the export: a
  // credential of its own (one reference, the request's), since the file
  // systems hold the credentials they are given, e.g. in buffers.
  struct ucred *nd_cr;
};

// A socket's gather queue (ordered by deadline) and a merged write's list
// of the writes it took over share the queue link; the delay hash chains
// use the hash link, unlinked when le_prev is null.
using nfsrv_tq = list<nfsrv_request, &nfsrv_request::nd_tq>;
using nfsrv_whash = list<nfsrv_request, &nfsrv_request::nd_hash>;
inline nfsrv_tq &gather_queue(struct nfsrv_socket *slp) { return nfsrv_tq::of(slp->ns_tq); }

// Reply status markers: an accepted reply without results, and an RPC
// authentication error carrying the auth_stat in the low bits.
#define NFSERR_RETVOID 0x20000000
#define NFSERR_AUTHERR 0x40000000
#define AUTH_REJECTCRED 2
#define AUTH_TOOWEAK 5

// Largest credential or verifier body a call may carry, and machine name.
#define RPCAUTH_MAXSIZ 400
#define NFS_MAXNAMLEN 255

// The server's statistics.
struct nfsrvstats {
  int32_t srvrpc_errs;
  int32_t srv_errs;
  int32_t srvcache_inproghits;
  int32_t srvcache_idemdonehits;
  int32_t srvcache_nonidemdonehits;
  int32_t srvcache_misses;
  int32_t srvvop_writes;
  int32_t srvrpccnt[NFS_NPROCS];
};
static_assert(sizeof(struct nfsrvstats) == 120);
extern struct nfsrvstats nfsrvstats;

extern int nfsrv_realign_test, nfsrv_realign_count;
extern int nfs_privport;
extern int nfsrv_numnfsd, nfsd_waiting, nfsrv_ticks;
extern struct callout nfsrv_callout;
// Write gathering: the delays of version 2 and 3 writes (microseconds),
// and the gate that keeps every write on the direct path while set.
extern int nfsrvw_procrastinate, nfsrvw_procrastinate_v3, notstarted;
extern int nfs_async;
extern const int nfsrv_nfsv3_procid[NFS_NPROCS];

__BEGIN_DECLS
void nfsrv_rcv(struct socket *so, void *arg, int waitflag);
[[nodiscard]] int nfsrv_getstream(struct nfsrv_socket *slp, int waitflag);
void nfsrv_realign(struct mbuf **pm, int hsiz);
// Releases a request and its credential.
void nfsrv_freereq(struct nfsrv_request *nd);
[[nodiscard]] int nfsrv_dorec(struct nfsrv_socket *slp, struct nfsd_thread *nfsd, struct nfsrv_request **ndp);
[[nodiscard]] int nfs_getreq(struct nfsrv_request *nd, struct nfsd_thread *nfsd, int has_header);
struct mbuf *nfs_rephead(int siz, struct nfsrv_request *nd, int err, struct mbuf **mbp, uint8_t **bposp);
[[nodiscard]] int nfsrv_send(struct socket *so, struct sockaddr *nam, struct mbuf *top);
void nfsrv_wakenfsd(struct nfsrv_socket *slp);
int nfs_slplock(struct nfsrv_socket *slp, int wait);
void nfs_slpunlock(struct nfsrv_socket *slp);
void nfsrv_zapsock(struct nfsrv_socket *slp);
void nfsrv_slpderef(struct nfsrv_socket *slp);
void nfsrv_init(int terminating);
void nfsrv_timer(void *arg);
[[nodiscard]] int nfssvc_addsock(struct file *fp, struct sockaddr *mynam, struct thread *td);
int nfssvc_nfsd(struct thread *td);
int nfssvc(struct thread *td, const uint32_t *args);
struct module;
int nfsrv_modevent(struct module *mod, int type, void *data);

int nfsrv_errmap(const struct nfsrv_request *nd, int err);

// File handles in requests and replies.
[[nodiscard]] int nfsm_srvmtofh_xx(union nfsrv_fharea *fhp, const struct nfsrv_request *nd, struct nfsm_dcursor *d);
void nfsm_srvfhtom_xx(const union nfsrv_fharea *fhp, int v3, struct nfsm_bcursor *b);
void nfsm_srvpostop_fh_xx(const struct fhandle *fhp, struct nfsm_bcursor *b);
int nfs_ispublicfh(const struct fhandle *fhp);
// The vnode a handle names, referenced (and locked when lockflag is set),
// with the export's rules applied to the credential.
[[nodiscard]] int nfsrv_fhtovp(struct fhandle *fhp, int lockflag, struct vnode **vpp, struct ucred *cred,
                               struct nfsrv_socket *slp, struct sockaddr *nam, int *rdonlyp, int pubflag);
// The mount of a handle, held for writing (nothing when no mount has it),
// and its release.
struct mount *nfsrv_startwrite(const struct fhandle *fhp);
void nfsrv_finishwrite(struct mount *mp);
struct nameidata;
// Looks up the name of len bytes at the cursor in the directory the handle
// names; the directory comes back referenced in *retdirp.
[[nodiscard]] int nfs_namei(struct nameidata *ndp, struct fhandle *fhp, int len, struct nfsrv_socket *slp,
                            struct sockaddr *nam, struct nfsm_dcursor *d, struct vnode **retdirp, int v3,
                            struct vattr *retdirattrp, int *retdirattr_retp, struct thread *td, int pubflag);
[[nodiscard]] int nfsrv_access_withgiant(struct vnode *vp, int flags, struct ucred *cred, int rdonly,
                                         struct thread *td, int override);
[[nodiscard]] int nfsrv_access(struct vnode *vp, int flags, struct ucred *cred, int rdonly, struct thread *td,
                               int override);

// Attributes in replies.
void nfsm_srvfattr(const struct nfsrv_request *nd, const struct vattr *vap, uint8_t *fp);
void nfsm_srvpostopattr(const struct nfsrv_request *nd, int after_ret, const struct vattr *after,
                        struct nfsm_bcursor *b);

void nfsm_srvwcc(const struct nfsrv_request *nd, int before_ret, const struct vattr *before, int after_ret,
                 const struct vattr *after, struct nfsm_bcursor *b);

// Argument decoding: a length within (0, m]; a name length (ENAMETOOLONG
// above m); a version 3 sattr3 into a cleared vattr.
[[nodiscard]] int nfsm_srvstrsiz_xx(int *s, int m, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_srvnamesiz_xx(int *s, int m, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_srvsattr_xx(struct vattr *a, struct nfsm_dcursor *d);

// The next word of a reply built in clusters: a fresh cluster is linked
// when *bp has reached *be (nfsd_mtx dropped around the allocation when
// droplock is set).
uint8_t *nfsm_clget_xx(struct nfsm_bcursor *b, struct mbuf **mp, uint8_t **bp, uint8_t **be, int droplock);

// Vnode work: nfsd_mtx dropped and Giant taken, and back.
inline void nfsrv_giant_enter() {
  mtx_unlock(&nfsd_mtx);
  mtx_lock(&Giant);
}
inline void nfsrv_giant_leave() {
  mtx_unlock(&Giant);
  mtx_lock(&nfsd_mtx);
}

// Trims len bytes off the chain's end and zeroes the last nul bytes left.
void nfsm_adj(struct mbuf *mp, int len, int nul);

// The reply's start for a procedure: the request chain released and the
// header built with the error; the cursor after it.
struct mbuf *nfsrv_reply(struct nfsrv_request *nd, int siz, int err, struct nfsm_bcursor *b);

// The procedures, by version 3 number.
using nfsrv_proc_t = int(struct nfsrv_request *nd, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq);
nfsrv_proc_t nfsrv_null, nfsrv_noop, nfsrv_getattr, nfsrv_setattr, nfsrv_lookup, nfsrv3_access, nfsrv_readlink,
    nfsrv_read, nfsrv_write, nfsrv_create, nfsrv_mkdir, nfsrv_symlink, nfsrv_mknod, nfsrv_remove, nfsrv_rmdir,
    nfsrv_rename, nfsrv_link, nfsrv_readdir, nfsrv_readdirplus, nfsrv_statfs, nfsrv_fsinfo, nfsrv_pathconf,
    nfsrv_commit;
extern nfsrv_proc_t *const nfsrv3_procs[NFS_NPROCS];
// The gathering path of writes: takes the thread's new request (or none,
// when gathered writes are due) and may hand back a finished one with its
// reply.
int nfsrv_writegather(struct nfsrv_request **ndp, struct nfsrv_socket *slp, struct thread *td, struct mbuf **mrq);
void nfsrvw_coalesce(struct nfsrv_request *owp, struct nfsrv_request *nfsd);
int nfsrv_samecred(const struct ucred *cr1, const struct ucred *cr2);
void nfsrvw_sort(gid_t *list, int num);
// A fresh credential of one reference with the identity and sorted groups
// of another; for modules.
void nfsrv_setcred(const struct ucred *incred, struct ucred *outcred);
__END_DECLS
