#pragma once
// Soft updates: the dependency records that order a mount's metadata
// writes, the work-item primitives, the lookup tables and the entry points
// the rest of UFS calls.

#include "sys/buf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

struct fs;
struct inode;
struct mount;
struct proc;
struct thread;
struct ucred;
struct vnode;

// Record kinds; the malloc type's name is what messages print.
inline constexpr uint16_t D_PAGEDEP = 0;
inline constexpr uint16_t D_INODEDEP = 1;
inline constexpr uint16_t D_NEWBLK = 2;
inline constexpr uint16_t D_BMSAFEMAP = 3;
inline constexpr uint16_t D_ALLOCDIRECT = 4;
inline constexpr uint16_t D_INDIRDEP = 5;
inline constexpr uint16_t D_ALLOCINDIR = 6;
inline constexpr uint16_t D_FREEFRAG = 7;
inline constexpr uint16_t D_FREEBLKS = 8;
inline constexpr uint16_t D_FREEFILE = 9;
inline constexpr uint16_t D_DIRADD = 10;
inline constexpr uint16_t D_MKDIR = 11;
inline constexpr uint16_t D_DIRREM = 12;
inline constexpr uint16_t D_NEWDIRBLK = 13;
inline constexpr uint16_t D_LAST = D_NEWDIRBLK;
inline constexpr uint16_t D_MARKER = 14;  // a place holder while walking a buffer's list

// State bits; what each means depends on the record.
inline constexpr uint16_t ATTACHED = 0x0001;
inline constexpr uint16_t ROLLED_BACK = 0x0002;
inline constexpr uint16_t WRITTEN = 0x0004;
inline constexpr uint16_t DEPS_WRITTEN = 0x0008;
inline constexpr uint16_t MKDIR_PARENT = 0x0010;
inline constexpr uint16_t MKDIR_BODY = 0x0020;
inline constexpr uint16_t DIR_REMOVAL = 0x0040;
inline constexpr uint16_t NAME_CHANGE = 0x0080;
inline constexpr uint16_t DISCARDED = 0x0100;
inline constexpr uint16_t WRITE_STARTED = 0x0200;
inline constexpr uint16_t SPACE_HELD = 0x0400;
inline constexpr uint16_t FRESH_BLOCK = 0x0800;
inline constexpr uint16_t IN_SERVICE = 0x1000;
inline constexpr uint16_t UFS1_POINTERS = 0x2000;
inline constexpr uint16_t EXT_AREA = 0x4000;
inline constexpr uint16_t ON_LIST = 0x8000;
inline constexpr uint16_t ALL_WRITTEN = ATTACHED | WRITTEN | DEPS_WRITTEN;

// Lookup flags.
inline constexpr int LOOKUP_CREATE = 0x1;
inline constexpr int LOOKUP_NODELAY = 0x2;  // inodedep only: never wait for a clean-up

// What request_cleanup is asked to reduce.
inline constexpr int CLEAN_INODES = 1;
inline constexpr int CLEAN_REMOVES = 2;
inline constexpr int CLEAN_REMOVES_WAIT = 3;

// The header of every record but newblk. All records, lists and tables are
// guarded by lk.
struct worklist {
  struct mount *wk_mp;
  list_entry<worklist> wk_list;
  uint16_t wk_type;
  uint16_t wk_state;
};
using workhead = list<worklist, &worklist::wk_list>;
inline workhead &WORKHEAD(list_head<worklist> &h) { return workhead::of(h); }

struct diradd;
struct dirrem;
struct allocdirect;
struct allocindir;
struct freefrag;
struct newdirblk;

inline constexpr int DAHASHSZ = 5;  // addition lists of a pagedep

struct pagedep {
  struct worklist pd_list;
  list_entry<pagedep> pd_hash;
  uint32_t pd_ino;
  int64_t pd_lbn;
  list_head<dirrem> pd_dirremhd;
  list_head<diradd> pd_diraddhd[DAHASHSZ];
  list_head<diradd> pd_pendinghd;
};

struct inodedep {
  struct worklist id_list;
  list_entry<inodedep> id_hash;
  struct fs *id_fs;
  uint32_t id_ino;
  int16_t id_nlinkdelta;
  list_entry<inodedep> id_deps;  // on the bmsafemap's inodedep list
  struct buf *id_buf;
  int32_t id_savedextsize;
  int64_t id_savedsize;
  list_head<worklist> id_pendinghd;  // diradds, through their headers
  list_head<worklist> id_bufwait;
  list_head<worklist> id_inowait;
  tailq_head<allocdirect> id_inoupdt;
  tailq_head<allocdirect> id_newinoupdt;
  tailq_head<allocdirect> id_extupdt;
  tailq_head<allocdirect> id_newextupdt;
  void *id_savedino;  // the on-disk inode while it is written as zeros
};

struct newblk {
  list_entry<newblk> nb_hash;
  struct fs *nb_fs;
  int32_t nb_state;
  int64_t nb_newblkno;
  list_entry<newblk> nb_deps;
  struct bmsafemap *nb_bmsafemap;
};

struct bmsafemap {
  struct worklist sm_list;
  struct buf *sm_buf;
  list_head<allocdirect> sm_allocdirecthd;
  list_head<allocindir> sm_allocindirhd;
  list_head<inodedep> sm_inodedephd;
  list_head<newblk> sm_newblkhd;
};

struct allocdirect {
  struct worklist ad_list;
  tailq_entry<allocdirect> ad_next;
  int64_t ad_lbn;
  int64_t ad_newblkno;
  int64_t ad_oldblkno;
  int32_t ad_newsize;
  int32_t ad_oldsize;
  list_entry<allocdirect> ad_deps;
  struct buf *ad_buf;
  struct inodedep *ad_inodedep;
  struct freefrag *ad_freefrag;
  list_head<worklist> ad_newdirblk;
};

struct indirdep {
  struct worklist ir_list;
  char *ir_saveddata;
  struct buf *ir_savebp;
  list_head<allocindir> ir_donehd;
  list_head<allocindir> ir_deplisthd;
};

struct allocindir {
  struct worklist ai_list;
  list_entry<allocindir> ai_next;
  int32_t ai_offset;
  int64_t ai_newblkno;
  int64_t ai_oldblkno;
  struct freefrag *ai_freefrag;
  struct indirdep *ai_indirdep;
  list_entry<allocindir> ai_deps;
  struct buf *ai_buf;
};

struct freefrag {
  struct worklist ff_list;
  int64_t ff_blkno;
  int32_t ff_fragsize;
  uint32_t ff_inum;
};

struct freeblks {
  struct worklist fb_list;
  uint32_t fb_previousinum;
  uint32_t fb_uid;
  struct vnode *fb_devvp;
  int32_t fb_oldextsize;
  int64_t fb_oldsize;
  int64_t fb_chkcnt;
  int64_t fb_dblks[UFS_NDADDR];
  int64_t fb_iblks[UFS_NIADDR];
  int64_t fb_eblks[UFS_NXADDR];
};

struct freefile {
  struct worklist fx_list;
  uint16_t fx_mode;
  uint32_t fx_oldinum;
  struct vnode *fx_devvp;
};

struct diradd {
  struct worklist da_list;
  list_entry<diradd> da_pdlist;
  int32_t da_offset;
  uint32_t da_newinum;
  union {
    struct dirrem *dau_previous;   // with NAME_CHANGE
    struct pagedep *dau_pagedep;   // otherwise
  } da_un;
};

struct mkdir {
  struct worklist md_list;
  struct diradd *md_diradd;
  struct buf *md_buf;
  list_entry<struct mkdir> md_mkdirs;
};

struct dirrem {
  struct worklist dm_list;
  list_entry<dirrem> dm_next;
  uint32_t dm_oldinum;
  union {
    struct pagedep *dmu_pagedep;  // while waiting for the block's write
    uint32_t dmu_dirinum;         // once queued: the parent directory
  } dm_un;
};

struct newdirblk {
  struct worklist db_list;
  struct pagedep *db_pagedep;
};

// The lists the records are linked on.
using diradd_pdlist = ::list<diradd, &diradd::da_pdlist>;
using allocindir_list = ::list<allocindir, &allocindir::ai_next>;
using allocdirect_list = ::tailq<allocdirect, &allocdirect::ad_next>;
using inodedep_deps = ::list<inodedep, &inodedep::id_deps>;
using newblk_deps = ::list<newblk, &newblk::nb_deps>;
using allocdirect_deps = ::list<allocdirect, &allocdirect::ad_deps>;
using allocindir_deps = ::list<allocindir, &allocindir::ai_deps>;

// The record that begins with a header: every kind but newblk.
template <class T>
inline T *WK_RECORD(struct worklist *wk) {
  return reinterpret_cast<T *>(wk);
}

// Global state, guarded by lk.
extern struct mtx lk;
extern int max_softdeps, tickdelay, maxindirdeps, compute_summary_at_mount;
extern int num_inodedep, num_dirrem;
extern int stat_worklist_push, stat_blk_limit_push, stat_ino_limit_push, stat_blk_limit_hit,
    stat_ino_limit_hit, stat_sync_limit_hit, stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs,
    stat_dir_entry;
extern list_head<struct mkdir> mkdirlisthd;
extern list_head<pagedep> *pagedep_hashtbl;
extern u_long pagedep_hash;
extern list_head<inodedep> *inodedep_hashtbl;
extern u_long inodedep_hash;
extern list_head<newblk> *newblk_hashtbl;
extern u_long newblk_hash;
extern struct malloc_type *const memtype[D_LAST + 1];
MALLOC_DECLARE(M_PAGEDEP);
MALLOC_DECLARE(M_INODEDEP);
MALLOC_DECLARE(M_NEWBLK);
MALLOC_DECLARE(M_BMSAFEMAP);
MALLOC_DECLARE(M_ALLOCDIRECT);
MALLOC_DECLARE(M_INDIRDEP);
MALLOC_DECLARE(M_ALLOCINDIR);
MALLOC_DECLARE(M_FREEFRAG);
MALLOC_DECLARE(M_FREEBLKS);
MALLOC_DECLARE(M_FREEFILE);
MALLOC_DECLARE(M_DIRADD);
MALLOC_DECLARE(M_MKDIR);
MALLOC_DECLARE(M_DIRREM);
MALLOC_DECLARE(M_NEWDIRBLK);
MALLOC_DECLARE(M_SAVEDINO);

// Whether the file's mount orders its metadata writes with soft updates.
inline bool softdep_in_use(const struct inode *ip);

// The name of a kind, "???" outside the table.
const char *TYPENAME(int type);

// Work items.
void worklist_insert(list_head<worklist> *head, struct worklist *item);
void worklist_remove(struct worklist *item);
void workitem_alloc(struct worklist *item, int type, struct mount *mp);
void workitem_free(struct worklist *item, int type);
void add_to_worklist(struct worklist *wk);

// Lookups, under lk; 1 when an existing record was found, else 0.
int pagedep_lookup(struct inode *ip, int64_t lbn, int flags, struct pagedep **pagedeppp);
int inodedep_lookup(struct mount *mp, uint32_t inum, int flags, struct inodedep **inodedeppp);
int newblk_lookup(struct fs *fs, int64_t newblkno, int flags, struct newblk **newblkpp);

void softdep_initialize(void);
void softdep_uninitialize(void);
[[nodiscard]] int softdep_mount(struct vnode *devvp, struct mount *mp, struct fs *fs, struct ucred *cred);
void softdep_error(const char *func, int error);

// fsync support and throttling.
[[nodiscard]] int softdep_fsync(struct vnode *vp);
[[nodiscard]] int softdep_sync_metadata(struct vnode *vp);
void softdep_fsync_mountdev(struct vnode *vp);
int flush_inodedep_deps(struct mount *mp, uint32_t ino);                              // under lk
int flush_deplist(tailq_head<allocdirect> *listhead, int waitfor, int *errorp);       // under lk
int flush_pagedep_deps(struct vnode *pvp, struct mount *mp, list_head<diradd> *diraddhdp);  // under lk
int softdep_slowdown(struct vnode *vp);
int softdep_request_cleanup(struct fs *fs, struct vnode *vp);  // with the UFS lock held
// Asks for dependency work to be done so that a limit is met again; may
// sleep. Called with lk held.
int request_cleanup(struct mount *mp, int resource);
void pause_timer(void *arg);
void drain_output(struct vnode *vp);  // with the vnode's interlock held

// Allocation dependencies: the bitmap and the new block's contents a new
// pointer waits for, and the fragment a grown block replaces.
void softdep_setup_inomapdep(struct buf *bp, struct inode *ip, uint32_t newinum);
void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno);
void softdep_setup_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
                               long oldsize, struct buf *bp);
void softdep_setup_allocext(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
                            long oldsize, struct buf *bp);
void softdep_setup_allocindir_page(struct inode *ip, int64_t lbn, struct buf *bp, int ptrno, int64_t newblkno,
                                   int64_t oldblkno, struct buf *nbp);
void softdep_setup_allocindir_meta(struct buf *nbp, struct inode *ip, struct buf *bp, int ptrno,
                                   int64_t newblkno);
// Under lk.
struct bmsafemap *bmsafemap_lookup(struct mount *mp, struct buf *bp);
void allocdirect_merge(tailq_head<allocdirect> *adphead, struct allocdirect *newadp, struct allocdirect *oldadp);
void free_allocdirect(tailq_head<allocdirect> *adphead, struct allocdirect *adp, int delay);
void free_allocindir(struct allocindir *aip, struct inodedep *inodedep);
void merge_inode_lists(tailq_head<allocdirect> *newlisthead, tailq_head<allocdirect> *oldlisthead);
void free_newdirblk(struct newdirblk *newdirblk);
// Without lk: they allocate, or release the fragment.
struct freefrag *newfreefrag(struct inode *ip, int64_t blkno, long size);
void handle_workitem_freefrag(struct freefrag *freefrag);

// Directory dependencies: a new entry waits for its inode (and a new
// directory's first block and its parent's link count); a removed name's
// link count drops after the block without it is on disk.
[[nodiscard]] int softdep_setup_directory_add(struct buf *bp, struct inode *dp, int64_t diroffset, uint32_t newinum,
                                              struct buf *newdirbp, int isnewblk);
void softdep_change_directoryentry_offset(struct inode *dp, char *base, char *oldloc, char *newloc, int entrysize);
void softdep_setup_remove(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir);
void softdep_setup_directory_change(struct buf *bp, struct inode *dp, struct inode *ip, uint32_t newinum,
                                    int isrmdir);
void softdep_change_linkcnt(struct inode *ip);
// Returns with lk held.
struct dirrem *newdirrem(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir, struct dirrem **prevdirremp);
void handle_workitem_remove(struct dirrem *dirrem, struct vnode *xp);
// Under lk.
void free_diradd(struct diradd *dap);
// Under lk: 1 when the inode never reached the disk and its record was
// dropped.
int check_inode_unwritten(struct inodedep *inodedep);

// Write start and completion.
void handle_allocdirect_partdone(struct allocdirect *adp);
void handle_allocindir_partdone(struct allocindir *aip);
void diradd_inode_written(struct diradd *dap, struct inodedep *inodedep);
void handle_written_mkdir(struct mkdir *mkdir, int type);
void softdep_load_inodeblock(struct inode *ip);
void softdep_update_inodeblock(struct inode *ip, struct buf *bp, int waitfor);
// Under lk: 1 when the inodedep had nothing left and was freed.
int free_inodedep(struct inodedep *inodedep);
// The buffer locked and off its free list when it is a delayed write that
// can be had, else none; mtx is held and may be dropped while waiting.
struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor);

// Release of blocks and inodes: the zeroed inode reaches the disk before
// what it named is freed. softdep_setup_freeblocks fails, changing nothing,
// when the inode's block cannot be read.
[[nodiscard]] int softdep_setup_freeblocks(struct inode *ip, int64_t length, int flags);
void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode);
void softdep_releasefile(struct inode *ip);
void deallocate_dependencies(struct buf *bp, struct inodedep *inodedep);  // under lk
void handle_workitem_freeblocks(struct freeblks *freeblks, int flags);
void handle_workitem_freefile(struct freefile *freefile);
int indir_trunc(struct freeblks *freeblks, int64_t dbn, int level, int64_t lbn, int64_t *countp);

// The work list and the flush thread.
extern int req_pending, req_clear_inodedeps, req_clear_remove, proc_waiting;
extern struct proc *softdepproc;
void softdep_flush(void);
int softdep_speedup(void);  // under lk
int softdep_process_worklist(struct mount *mp, int full);
int process_worklist_item(struct mount *mp, int flags);  // under lk
[[nodiscard]] int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td);
[[nodiscard]] int softdep_flushfiles(struct mount *oldmnt, int flags, struct thread *td);
[[nodiscard]] int softdep_waitidle(struct mount *mp);
int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int softdep_deps, int softdep_accdeps,
                          int secondary_writes, int secondary_accwrites);
void softdep_get_depcounts(struct mount *mp, int *softdep_depsp, int *softdep_accdepsp);
// Throttling's clean-up passes, under lk.
void clear_inodedeps(struct thread *td);
void clear_remove(struct thread *td);

// Hands every dependency of a buffer to the copy that is written in its
// place, or back.
void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp);

// The buffer-cache hooks.
void softdep_disk_io_initiation(struct buf *bp);
void softdep_disk_write_complete(struct buf *bp);
void softdep_deallocate_dependencies(struct buf *bp);
int softdep_count_dependencies(struct buf *bp, int wantcount);

inline bool softdep_in_use(const struct inode *ip) { return (ip->i_ump->um_mountp->mnt_flag & MF_SOFTDEP) != 0; }
