#pragma once
// The NFS server's records: the sockets handed in by the server daemon, the
// threads serving inside nfssvc, the calls being served and the records
// queued between them; the RPC intake that cuts, aligns and parses calls and
// builds the reply headers.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/ucred.h"

struct mbuf;
struct sockaddr;
struct socket;
struct file;
struct thread;

MALLOC_DECLARE(M_NFSRVDESC);
MALLOC_DECLARE(M_NFSSVC);
MALLOC_DECLARE(M_NFSD);

// Guards every server record and list; never held together with Giant.
extern struct mtx nfsd_mtx;

// The 28-byte server file handle: file-system id and the file id its file
// system gives.
#define NFSX_V3FHMAX 64
struct fhandle_fid {
  uint16_t fid_len;
  uint16_t fid_reserved;
  uint8_t fid_data[16];
};
struct fhandle {
  int32_t fh_fsid[2];
  struct fhandle_fid fh_fid;
};
static_assert(sizeof(struct fhandle) == 28);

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
  struct ucred nd_cr;
};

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
extern const int nfsrv_nfsv3_procid[NFS_NPROCS];

__BEGIN_DECLS
void nfsrv_rcv(struct socket *so, void *arg, int waitflag);
[[nodiscard]] int nfsrv_getstream(struct nfsrv_socket *slp, int waitflag);
void nfsrv_realign(struct mbuf **pm, int hsiz);
[[nodiscard]] int nfsrv_dorec(struct nfsrv_socket *slp, struct nfsd_thread *nfsd, struct nfsrv_request **ndp);
[[nodiscard]] int nfs_getreq(struct nfsrv_request *nd, struct nfsd_thread *nfsd, int has_header);
struct mbuf *nfs_rephead(int siz, struct nfsrv_request *nd, int err, struct mbuf **mbp, uint8_t **bposp);
[[nodiscard]] int nfsrv_send(struct socket *so, struct sockaddr *nam, struct mbuf *top);
void nfsrv_wakenfsd(struct nfsrv_socket *slp);

int nfsrv_errmap(const struct nfsrv_request *nd, int err);
void nfsrvw_sort(gid_t *list, int num);
__END_DECLS
