#pragma once
// The node of a FAT file and the routines of the FAT file system's parts:
// cluster chains and allocation, nodes and their directory entries, and the
// directory-entry operations of lookup, creation and removal.

#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "sys/types.h"
#include "sys/vnode.h"

struct buf;
struct componentname;
struct lockf;
struct thread;
struct ucred;
struct vnode;
struct vop_vector;

// Node flags.
#define DN_UPDATE 0x4    // the modification time is to be set
#define DN_CREATE 0x8    // the creation time is to be set
#define DN_ACCESS 0x10   // the access date is to be set
#define DN_MODIFIED 0x20 // the directory entry must be written
#define DN_RENAME 0x40   // a rename of this directory is under way

// The FAT cache: slot 0 the last cluster mapped, slot 1 the file's last.
#define FC_LASTMAP 0
#define FC_LASTFC 1
#define FC_SIZE 2
#define FCE_EMPTY 0xffffffffu

struct fatcache {
  uint32_t fc_frcn;  // index of the cluster in the file
  uint32_t fc_fsrcn; // the volume's cluster
};

// Cluster numbers.
#define MSDOSFSFREE 0u
#define MSDOSFSROOT 0u          // start cluster of the fixed root directory
#define MSDOSFSROOT_OFS 0x1fffffffu  // entry offset that stands for the root itself
#define CLUST_FIRST 2u
#define CLUST_RSRVD 0xfffffff6u  // at and above: reserved, bad or end of chain
#define CLUST_EOFS 0xfffffff8u
#define CLUST_EOFE 0xffffffffu
inline bool MSDOSFSEOF(uint32_t cn, uint32_t fatmask) {
  return ((cn | ~fatmask) & CLUST_EOFS) == CLUST_EOFS;
}

struct msdosfs_node {
  struct vnode *de_vnode;
  u_long de_flag;
  struct cdev *de_dev;        // never filled
  uint32_t de_dirclust;       // cluster of the directory holding the entry; 0: fixed root
  uint32_t de_diroffset;      // offset of the entry there
  uint32_t de_fndoffset;      // directories: where the last lookup found or placed an entry
  int de_fndcnt;              // directories: long-name slots before it
  long de_refcnt;             // 1 while an entry describes the file
  struct msdosfs_volume *de_pmp;
  uint8_t de_Name[12];
  uint8_t de_Attributes;
  uint8_t de_LowerCase;
  uint8_t de_CHun;
  uint16_t de_CTime, de_CDate, de_ADate, de_MTime, de_MDate;
  uint32_t de_StartCluster;
  uint32_t de_FileSize;
  struct fatcache de_fc[FC_SIZE];
  uint64_t de_modrev;
  struct lockf *de_lockf;
  uint64_t de_inode;          // the vnode-hash key
};

inline msdosfs_node *VTODE(struct vnode *vp) { return static_cast<msdosfs_node *>(vp->v_data); }
inline struct vnode *DETOV(msdosfs_node *dep) { return dep->de_vnode; }

inline uint64_t de_identity(const msdosfs_volume *pmp, uint32_t cluster, uint32_t offset) {
  return static_cast<uint64_t>(pmp->pm_bpcluster) * cluster + offset;
}

extern const struct vop_vector msdosfs_vnodeops;

// ---- the FAT -----------------------------------------------------------------

// fatentry functions.
#define FAT_GET 0x0001
#define FAT_SET 0x0002
#define FAT_GET_AND_SET (FAT_GET | FAT_SET)

// extendfile flags.
#define DE_CLEAR 1

[[nodiscard]] int pcbmap(msdosfs_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp, int *sp);
void fc_lookup(msdosfs_node *dep, uint32_t findcn, uint32_t *frcnp, uint32_t *fsrcnp);
void fc_purge(msdosfs_node *dep, u_int frcn);
[[nodiscard]] int fatentry(int function, msdosfs_volume *pmp, uint32_t cn, uint32_t *oldcontents,
                           uint32_t newcontents);
[[nodiscard]] int fatchain(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith);
uint32_t chainlength(msdosfs_volume *pmp, uint32_t start, uint32_t count);
[[nodiscard]] int chainalloc(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith,
                             uint32_t *retcluster, uint32_t *got);
[[nodiscard]] int clusteralloc(msdosfs_volume *pmp, uint32_t start, uint32_t count, uint32_t fillwith,
                               uint32_t *retcluster, uint32_t *got);
[[nodiscard]] int clusterfree(msdosfs_volume *pmp, uint32_t cluster, uint32_t *oldcnp);
[[nodiscard]] int freeclusterchain(msdosfs_volume *pmp, uint32_t startcluster);
[[nodiscard]] int fillinusemap(msdosfs_volume *pmp);
[[nodiscard]] int extendfile(msdosfs_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp, int flags);
void updatefats(msdosfs_volume *pmp, struct buf *bp, int64_t fatbn);
[[nodiscard]] int markvoldirty(msdosfs_volume *pmp, int dirty);

// ---- nodes -----------------------------------------------------------------

[[nodiscard]] int deget(msdosfs_volume *pmp, uint32_t dirclust, uint32_t diroffset, msdosfs_node **depp);
[[nodiscard]] int deupdat(msdosfs_node *dep, int waitfor);
[[nodiscard]] int detrunc(msdosfs_node *dep, uint32_t length, int flags, struct ucred *cred, struct thread *td);
[[nodiscard]] int deextend(msdosfs_node *dep, uint32_t length, struct ucred *cred);
void reinsert(msdosfs_node *dep);
// Applies the time marks with one current time.
void msdosfs_detimes(msdosfs_node *dep);
// Copies a node's fields into its directory entry.
void DE_EXTERNALIZE(struct direntry *dp, const msdosfs_node *dep);

// ---- directory entries ------------------------------------------------------

[[nodiscard]] int createde(msdosfs_node *dep, msdosfs_node *ddep, msdosfs_node **depp, struct componentname *cnp);
[[nodiscard]] int removede(msdosfs_node *pdep, msdosfs_node *dep);
[[nodiscard]] int readep(msdosfs_volume *pmp, uint32_t dirclust, uint32_t diroffset, struct buf **bpp,
                         struct direntry **epp);
[[nodiscard]] int readde(msdosfs_node *dep, struct buf **bpp, struct direntry **epp);
[[nodiscard]] int uniqdosname(msdosfs_node *dep, struct componentname *cnp, uint8_t *cp);
int dosdirempty(msdosfs_node *dep);
[[nodiscard]] int doscheckpath(msdosfs_node *source, msdosfs_node *target);
int findwin95(msdosfs_node *dep);
int msdosfs_lookup(struct vop_cachedlookup_args *ap);

// The start cluster an entry records (with the high half on FAT32).
uint32_t de_entry_cluster(const msdosfs_volume *pmp, const struct direntry *dp);

int msdosfs_inactive(struct vop_inactive_args *ap);
int msdosfs_reclaim(struct vop_reclaim_args *ap);
