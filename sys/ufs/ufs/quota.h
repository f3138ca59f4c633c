#pragma once
// Disk quotas of UFS volumes: per-user and per-group limits on 512-byte
// sectors and inodes, kept one 32-byte record per id in a quota file and
// cached in memory. The file system does not call these entry points
// itself; code loaded into the kernel that sets up the cache does.

#include <cstdint>

#include "sys/types.h"

struct inode;
struct mount;
struct thread;
struct ucred;
struct ufsmount;
struct vnode;

inline constexpr int MAXQUOTAS = 2;
inline constexpr int USRQUOTA = 0;
inline constexpr int GRPQUOTA = 1;

// The record of the quota file (id n at n * 32).
struct dqblk {
  uint32_t dqb_bhardlimit;  // sectors
  uint32_t dqb_bsoftlimit;
  uint32_t dqb_curblocks;
  uint32_t dqb_ihardlimit;  // inodes
  uint32_t dqb_isoftlimit;
  uint32_t dqb_curinodes;
  int32_t dqb_btime;  // when the sector soft limit turns hard
  int32_t dqb_itime;
};
static_assert(sizeof(struct dqblk) == 32);

// One cached record.
struct dquot {
  struct dquot *dq_hnext, **dq_hprev;  // hash chain (dq_hprev null: not hashed)
  struct dquot *dq_fnext, **dq_fprev;  // free list (dq_fprev null: not on it)
  uint16_t dq_flags;                   // DQ_* below
  uint16_t dq_type;
  uint32_t dq_cnt;  // references
  uint32_t dq_id;
  struct ufsmount *dq_ump;
  struct dqblk dq_dqb;
};

inline constexpr uint16_t DQ_LOCK = 0x01;
inline constexpr uint16_t DQ_WANT = 0x02;
inline constexpr uint16_t DQ_MOD = 0x04;
inline constexpr uint16_t DQ_FAKE = 0x08;
inline constexpr uint16_t DQ_BLKS = 0x10;
inline constexpr uint16_t DQ_INODS = 0x20;

// um_qflags.
inline constexpr char QTF_OPENING = 0x01;
inline constexpr char QTF_CLOSING = 0x02;

inline constexpr int FORCE = 0x01;  // chkdq / chkiq: no limit checks

inline constexpr int64_t MAX_DQ_TIME = 604800;  // default grace, seconds
inline constexpr int64_t MAX_IQ_TIME = 604800;

extern int unprivileged_get_quota;  // security.bsd.unprivileged_get_quota
extern uint32_t numdquot, desireddquot;

void dqinit(void);
void dquninit(void);
[[nodiscard]] int dqget(struct vnode *vp, uint32_t id, struct ufsmount *ump, int type, struct dquot **dqp);
void dqrele(struct vnode *vp, struct dquot *dq);
[[nodiscard]] int dqsync(struct vnode *vp, struct dquot *dq);
void dqflush(struct vnode *vp);
[[nodiscard]] int getinoquota(struct inode *ip);
[[nodiscard]] int chkdq(struct inode *ip, int64_t change, struct ucred *cred, int flags);
[[nodiscard]] int chkiq(struct inode *ip, int32_t change, struct ucred *cred, int flags);
[[nodiscard]] int quotaon(struct thread *td, struct mount *mp, int type, const char *fname);
[[nodiscard]] int quotaoff(struct thread *td, struct mount *mp, int type);
[[nodiscard]] int getquota(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr);
[[nodiscard]] int setquota(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr);
[[nodiscard]] int setuse(struct thread *td, struct mount *mp, uint32_t id, int type, void *addr);
[[nodiscard]] int qsync(struct mount *mp);
