#pragma once
// The mount record of the "nfs" type: the arguments in force, the
// transport's state and estimators, the sizes and cache limits, and the
// queue of buffers for the I/O daemons.

#include <cstdint>

#include "rpc/rpcclnt.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/queue.h"

struct socket;
struct sockaddr;
struct thread;
struct ucred;
struct uio;
struct vnode;

// The calls buffered I/O makes to the server: version 2 and 3 mounts share
// one table (nfs_rpcops), version 4 mounts have their own.
struct nfs_rpcops {
  int (*nr_readrpc)(struct vnode *vp, struct uio *uiop, struct ucred *cred);
  int (*nr_writerpc)(struct vnode *vp, struct uio *uiop, struct ucred *cred, int *iomode, int *must_commit);
  int (*nr_writebp)(struct buf *bp, int force, struct thread *td);
  int (*nr_readlinkrpc)(struct vnode *vp, struct uio *uiop, struct ucred *cred);
  void (*nr_invaldir)(struct vnode *vp);
  int (*nr_commit)(struct vnode *vp, uint64_t offset, int cnt, struct ucred *cred, struct thread *td);
};
extern const struct nfs_rpcops nfs_rpcops;

// nm_state.
#define NFSSTA_HASWRITEVERF 0x00040000
#define NFSSTA_GOTFSINFO 0x00100000
#define NFSSTA_SNDLOCK 0x01000000
#define NFSSTA_WANTSND 0x02000000
#define NFSSTA_TIMEO 0x10000000

struct nfsmount {
  int nm_flag;   // NFSMNT_* in force
  int nm_state;  // NFSSTA_*
  struct mount *nm_mountp;
  int nm_numgrps;  // groups beyond the first sent in credentials
  uint8_t nm_fh[128];
  int nm_fhsize;
  struct socket *nm_so;  // none while disconnected
  int nm_sotype, nm_soproto, nm_soflags;
  struct sockaddr *nm_nam;
  int nm_timeo;  // fixed time-out, timer units
  int nm_retry;
  int nm_rtblidx;
  int nm_srtt[4];  // smoothed round trip per timing class
  int nm_sdrtt[4];
  int nm_sent;  // calls in the window, units of 256
  int nm_cwnd;  // congestion window, units of 256
  int nm_timeouts;
  int nm_deadthresh;
  int nm_rsize, nm_wsize, nm_readdirsize;
  int nm_readahead;
  int nm_wcommitsize;
  int nm_acdirmin, nm_acdirmax;  // seconds
  int nm_acregmin, nm_acregmax;
  uint8_t nm_verf[8];  // the server's last write verifier
  tailq_head<struct buf> nm_bufq;
  int16_t nm_bufqlen;
  int16_t nm_bufqwant;
  int nm_bufqiods;
  uint64_t nm_maxfilesize;
  const struct nfs_rpcops *nm_rpcops;
  int nm_tprintf_initial_delay, nm_tprintf_delay;  // seconds
  struct {
    int rs_resid;  // bytes of the current record still to come
    int rs_flags;  // NFS_TCP_*
    struct mtx rs_mtx;  // stream mounts only
  } nm_nfstcpstate;
  // Version 4 only.
  struct rpcclnt nm_rpcclnt;  // owns the socket of a version-4 mount
  uint64_t nm_clientid;   // 0 until the server gave one
  uint32_t nm_fsid[2];    // low words of the server's file-system id
  uint32_t nm_lease_time;  // seconds
  time_t nm_last_renewal;
};

// nm_nfstcpstate.rs_flags.
#define NFS_TCP_EXPECT_RPCMARKER 0x01
#define NFS_TCP_FORCE_RECONNECT 0x02

// Attribute time-out defaults and bounds, seconds.
#define NFS_MINATTRTIMO 3
#define NFS_MAXATTRTIMO 60
#define NFS_MINDIRATTRTIMO 30
#define NFS_MAXDIRATTRTIMO 60

inline struct nfsmount *VFSTONFS(struct mount *mp) { return static_cast<struct nfsmount *>(mp->mnt_data); }
