#pragma once
// The NFS version 2/3 client's interface to the rest of the kernel: its
// statistics, the attribute cache, directory cookies, and the XDR routines
// that move handles and attributes between chains and nodes.

#include <cstdint>

#include "nfs/nfs_common.h"
#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/types.h"

struct mount;
struct nfsnode;
struct vattr;
struct vnode;
struct vop_vector;
struct vfsconf;

// Client statistics, 46 counters exported as "vfs.nfs.nfsstats".
struct nfsstats {
  int32_t attrcache_hits, attrcache_misses;
  int32_t lookupcache_hits, lookupcache_misses;
  int32_t direofcache_hits, direofcache_misses;
  int32_t accesscache_hits, accesscache_misses;
  int32_t biocache_reads, read_bios, read_physios;
  int32_t biocache_writes, write_bios, write_physios;
  int32_t biocache_readlinks, readlink_bios;
  int32_t biocache_readdirs, readdir_bios;
  int32_t rpcretries, rpcrequests, rpctimeouts, rpcunexpected, rpcinvalid;
  int32_t rpccnt[NFS_NPROCS];
};
static_assert(sizeof(struct nfsstats) == 46 * 4);
extern struct nfsstats nfsstats;

MALLOC_DECLARE(M_NFSDIROFF);
MALLOC_DECLARE(M_NFSREQ);
MALLOC_DECLARE(M_NFSBIGFH);

// The FIFO vector of NFS nodes.
extern const struct vop_vector nfs_fifoops;

// A mount speaks version 3.
bool nfs_isv3(struct vnode *vp);

__BEGIN_DECLS
// The file-system table's init and uninit slots.
int nfs_init(struct vfsconf *vfsp);
int nfs_uninit(struct vfsconf *vfsp);
[[nodiscard]] int nfs_loadattrcache(struct vnode **vpp, struct nfsm_dcursor *d, struct vattr *vaper, int dontshrink);
[[nodiscard]] int nfs_getattrcache(struct vnode *vp, struct vattr *vaper);
uint64_t *nfs_getcookie(struct nfsnode *np, int64_t off, int add);
void nfs_invaldir(struct vnode *vp);
// After the server's write verifier changed: buffers of the mount that wait
// for a commit are to be written again.
void nfs_clearcommit(struct mount *mp);

int nfsm_fhtom_xx(struct vnode *v, int v3, struct nfsm_bcursor *b);
[[nodiscard]] int nfsm_getfh_xx(uint8_t **f, int *s, int v3, struct nfsm_dcursor *d);
// The optional handle and attributes of a created object: *f says whether
// *v is the new node, with its attributes loaded.
[[nodiscard]] int nfsm_mtofh_xx(struct vnode *d, struct vnode **v, int v3, int *f, struct nfsm_dcursor *dc);
[[nodiscard]] int nfsm_loadattr_xx(struct vnode **v, struct vattr *va, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_postop_attr_xx(struct vnode **v, int *f, struct nfsm_dcursor *d);
[[nodiscard]] int nfsm_wcc_data_xx(struct vnode **v, int *f, struct nfsm_dcursor *d);
void nfsm_v3attrbuild_xx(struct vattr *va, int full, struct nfsm_bcursor *b);
__END_DECLS
