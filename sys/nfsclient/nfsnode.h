#pragma once
// The NFS client's node: one per file it knows, hung off the file's vnode
// and found by the server's file handle; its cached attributes, directory
// cookies and the record of a file hidden by a remove while open.

#include <cstdint>

#include "nfs4client/nfs4.h"
#include "sys/lockmgr.h"
#include "sys/time.h"
#include "sys/types.h"
#include "sys/vnode.h"

struct lockf;
struct mount;
struct ucred;

#define NFS_MAXFHSIZE 128  // largest handle kept inside the node
#define NFSX_V2FH 32
#define NFSX_V3FHMAX 64
#define NFS_DIRBLKSIZ 4096
#define NFSNUMCOOKIES 31

// Node flags.
#define NTRUNCOPEN 0x0010  // version 4: an open system call's open has emptied the file on the server
#define NMODIFIED 0x0004  // local changes the server may not have
#define NWRITEERR 0x0008  // an asynchronous write failed
#define NACC 0x0100       // FIFO: accessed
#define NUPD 0x0200       // FIFO: updated
#define NCHG 0x0400       // FIFO: times changed
#define NCREATED 0x0800   // version 4: made open by create; the next open sends nothing
#define NTRUNCATE 0x1000  // version 4: the write open exists only for a size change
#define NSIZECHANGED 0x2000  // the server reported a new size: cached data must go
#define NNONCACHE 0x4000     // open for direct I/O

// Server cookies at which the reads of a directory's blocks start: block k
// of the list holds those of directory blocks 31k + 1 to 31k + 31.
struct nfs_cookieblk {
  struct nfs_cookieblk *ncb_next;
  int ncb_count;  // slots in use
  uint64_t ncb_cookies[NFSNUMCOOKIES];
};

// A file removed while open lives on under a hidden name until its last
// deactivation, which removes that name.
struct sillyrename {
  struct ucred *s_cred;   // held
  struct vnode *s_dvp;    // referenced
  int (*s_removeit)(struct sillyrename *sp);
  long s_namlen;
  char s_name[32];
};

struct nfsnode {
  uint64_t n_size;  // may run ahead of the server while writes are pending
  uint64_t n_brev, n_lrev;
  struct vattr n_vattr;
  time_t n_attrstamp;  // when n_vattr was loaded; 0 asks the server next time
  uint32_t n_mode;     // ACCESS result for n_modeuid
  uid_t n_modeuid;
  time_t n_modestamp;  // 0: n_mode is stale
  struct utimespec n_mtime;  // server modification time our cached data is valid for
  time_t n_ctime;            // server change time when a name-cache entry was made
  time_t n_expiry;
  uint8_t *n_fhp;  // n_fh or a block of its own
  struct vnode *n_vnode;
  struct vnode *n_dvp;
  struct lockf *n_lockf;
  int n_error;  // last asynchronous write error
  union {
    struct utimespec nf_atim;  // FIFO: local access time
    uint64_t nd_cookieverf;    // directory: cookie verifier
  } n_un1;
  union {
    struct utimespec nf_mtim;  // FIFO: local modification time
    uint64_t nd_direof;        // directory: offset of its end, 0 not yet found
  } n_un2;
  union {
    struct sillyrename *nf_silly;
    struct nfs_cookieblk *nd_cook;
  } n_un3;
  int16_t n_fhsize;
  int16_t n_flag;
  uint8_t n_fh[NFS_MAXFHSIZE];
  struct lockmgr_lock n_rslock;  // serialises size changes at end of file
  uint64_t ra_expect_lbn;        // next read-ahead block
  int n_directio_opens;
  // Version 4 only: the server's open state of the file for reading and
  // for writing, and the name it was last found or made under in n_dvp.
  struct nfs4_fctx n_rfc, n_wfc;
  char *n_name;  // M_NFSREQ
  int n_namelen;
};

#define n_atim n_un1.nf_atim
#define n_mtim n_un2.nf_mtim
#define n_sillyrename n_un3.nf_silly
#define n_cookieverf n_un1.nd_cookieverf
#define n_direofoffset n_un2.nd_direof
#define n_cookies n_un3.nd_cook

inline struct nfsnode *VTONFS(struct vnode *vp) { return static_cast<struct nfsnode *>(vp->v_data); }
inline struct vnode *NFSTOV(struct nfsnode *np) { return np->n_vnode; }

extern const uint64_t nfs_nullcookie;
