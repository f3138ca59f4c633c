#pragma once
// Path lookup: the request a caller fills and hands to namei, the component
// record the file systems' lookup and directory operations see, and the
// routines that walk a path, repeat a last component and release a result.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "sys/uio.h"

struct thread;
struct ucred;
struct vnode;

// One component of a path, as the file systems see it.
struct componentname {
  uint32_t cn_nameiop;     // LOOKUP, CREATE, DELETE, RENAME
  uint32_t cn_flags;       // CN_* below
  struct thread *cn_thread;
  struct ucred *cn_cred;   // set by namei from the thread
  int32_t cn_lkflags;      // lock type of the walk: LK_SHARED or LK_EXCLUSIVE
  char *cn_pnbuf;          // the whole path: a MAXPATHLEN item of the "NAMEI" zone
  char *cn_nameptr;        // first character of this component in cn_pnbuf
  int32_t cn_namelen;      // its length, no terminator
  int32_t cn_consume;      // characters a file system took beyond the component
};

// A lookup request, owned by the caller (usually on its stack).
struct nameidata {
  const char *ni_dirp;          // the path, in the space ni_segflg names
  enum uio_seg ni_segflg;       // SEG_USER or SEG_SYS
  struct vnode *ni_startdir;    // in: where lookup starts; out with SAVESTART: the parent, referenced
  struct vnode *ni_rootdir;     // the process's root directory
  struct vnode *ni_topdir;      // the process's jail top directory
  struct vnode *ni_vp;          // the vnode of the last component, or null
  struct vnode *ni_dvp;         // the directory that holds it
  uint32_t ni_pathlen;          // bytes still to walk, terminator included
  char *ni_next;                // just behind the current component and its slashes
  int32_t ni_loopcnt;           // symbolic links followed so far
  struct componentname ni_cnd;
};

// Operations.
#define LOOKUP 0
#define CREATE 1
#define DELETE 2
#define RENAME 3

// cn_flags. Caller flags are set before namei; the walk sets or clears the
// lookup flags; the rest pass through to the file system.
#define CN_LOCK_LEAF 0x00000004        // return the result locked
#define CN_LOCK_PARENT 0x00000008      // return the parent locked
#define CN_WANT_PARENT 0x00000010      // return the parent referenced, unlocked
#define CN_NO_CACHE 0x00000020         // never cache the last component
#define CN_FOLLOW 0x00000040           // follow a symbolic link as last component
#define CN_SHARED_LEAF 0x00000100      // a shared lock on the result is enough
#define CN_READ_ONLY 0x00000200        // a read-only export: no create, delete or rename
#define CN_HAS_BUFFER 0x00000400       // the caller owns cn_pnbuf (NDFREE releases it)
#define CN_SAVE_NAME 0x00000800        // keep the path buffer after success
#define SAVESTART 0x00001000           // keep the buffer and a referenced parent in ni_startdir
#define CN_IS_DOTDOT 0x00002000        // the component is ".."
#define CN_MAKE_ENTRY 0x00004000       // the file system may cache this component
#define CN_IS_LAST 0x00008000          // the component is the last one
#define CN_IS_SYMLINK 0x00010000       // the result is a link to follow
#define CN_IS_WHITEOUT 0x00020000      // the name is a whiteout
#define CN_DO_WHITEOUT 0x00040000      // the file system also finds whiteouts
#define CN_WILL_BE_DIR 0x00080000      // created as a directory: a trailing slash is fine
#define CN_OPENING 0x00200000          // the lookup is for an open
#define CN_NO_CROSS_MOUNT 0x00400000   // neither enter nor leave a mounted file system
#define CN_MPSAFE 0x01000000           // the caller runs without Giant
#define CN_GIANT_HELD 0x02000000       // out: the lookup holds Giant for the caller

// NDFREE options: each keeps what it names.
#define ND_KEEP_PARENT_REF 0x01
#define ND_KEEP_PARENT_LOCK 0x02
#define ND_KEEP_LEAF_REF 0x04
#define ND_KEEP_LEAF_LOCK 0x08
#define ND_KEEP_START 0x10
#define ND_KEEP_BUFFER 0x20
#define ND_ONLY_BUFFER 0xDF  // release the path buffer only

#define MAXPATHLEN 1024  // longest path, terminator included
#define MAXSYMLINKS 32   // links followed by one namei
#define NAME_MAX 255     // longest component

inline void NDINIT(struct nameidata *ndp, uint32_t op, uint32_t flags, enum uio_seg seg, const char *path,
                   struct thread *td) {
  *ndp = {};
  ndp->ni_cnd.cn_nameiop = op;
  ndp->ni_cnd.cn_flags = flags;
  ndp->ni_segflg = seg;
  ndp->ni_dirp = path;
  ndp->ni_cnd.cn_thread = td;
}

// Whether the lookup left Giant for the caller to release.
inline bool NDHASGIANT(const struct nameidata *ndp) { return (ndp->ni_cnd.cn_flags & CN_GIANT_HELD) != 0; }

struct uma_zone;
extern struct uma_zone *namei_zone;  // "NAMEI": MAXPATHLEN-byte path buffers
extern int lookup_shared;            // vfs.lookup_shared
extern struct vnode *rootvnode;      // the root directory of the system

[[nodiscard]] int namei(struct nameidata *ndp);
[[nodiscard]] int lookup(struct nameidata *ndp);
// The text of the symbolic link a walk stopped at, in front of the rest of
// its path in the path buffer; ENOENT for an empty link, ENAMETOOLONG when
// the whole would not fit.
[[nodiscard]] int namei_splice_link(struct nameidata *ndp);
[[nodiscard]] int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
void NDFREE(struct nameidata *ndp, u_int flags);
[[nodiscard]] int kern_alternate_path(struct thread *td, const char *prefix, const char *path, enum uio_seg pathseg,
                                      char **pathbuf, int create);
void nameiinit(void *);

// Giant by the rule of the file systems: taken when the vnode's file system
// needs it; the result says whether it was.
bool vfs_lock_giant(struct vnode *vp);
void vfs_unlock_giant(bool held);

// ---- the name cache --------------------------------------------------------

struct vop_lookup_args;
struct mtx;
extern struct mtx cache_lock;  // "Name Cache": every structure of the cache
extern int doingcache;        // debug.vfscache
extern u_long ncnegfactor;    // debug.ncnegfactor
extern u_long numcache, numneg, numcachehv;

void nchinit(void *);
// 0: a miss, search the directory; -1: *vpp holds the vnode, referenced and
// locked as cn_lkflags asks; ENOENT: the name is known not to exist.
[[nodiscard]] int cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp);
void cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp);
int cache_leaf_test(struct vnode *vp);
// The lookup operation of caching file systems; their search is the
// cached-lookup operation.
int vfs_cache_lookup(struct vop_lookup_args *ap);

[[nodiscard]] int vn_fullpath1(struct thread *td, struct vnode *vp, struct vnode *rdir, char *buf, char **retbuf,
                               u_int buflen);
[[nodiscard]] int vn_fullpath(struct thread *td, struct vnode *vn, char **retbuf, char **freebuf);
[[nodiscard]] int kern___getcwd(struct thread *td, char *buf, enum uio_seg bufseg, u_int buflen);
