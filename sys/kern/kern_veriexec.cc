// Verified execution: per-file-system tables of SHA-1 and SHA-256
// fingerprints, loaded from user space through /dev/veriexec, against which
// programs, interpreters and files opened for verification are checked. The
// result of a check is cached in the vnode's fp_status until something
// (a new vnode, a load for the file, an open for writing) resets it.

#include "sys/veriexec.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/exec_verified.h"
#include "sys/file.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// The digest interface of libcrypto, declared here because its headers
// would bring the host C library's declarations into kernel code. Only the
// hosted kernel links libcrypto; the freestanding i386 image has no C
// library for it to stand on and computes no digests.
#if defined(HALVERN_HOSTED)
extern "C" {
// Keeps two lists of per-device tables, one of them for entries loaded with VERIEXEC_FILE, and
// hashes a file to compare it with its entry. Loads arrive through veriexec_ioctl and
// veriexec_load, which resets the vnode's cached status. When check_veriexec finds that status
// unset, it calls evaluate_status to look up the entry, hash the file and store a verdict, and
// then turns the verdict into an errno according to the enforcement state. ve_mutex guards the
// lists and is dropped around sleeping allocations and frees. A load must come before activation,
// and checks do nothing until activation.
struct evp_md_st;
struct evp_md_ctx_st;
struct engine_st;
typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;
const EVP_MD *EVP_sha1(void);
const EVP_MD *EVP_sha256(void);
EVP_MD_CTX *EVP_MD_CTX_new(void);
void EVP_MD_CTX_free(EVP_MD_CTX *ctx);
int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, struct engine_st *impl);
int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *d, size_t cnt);
int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s);
}
#else
// No digest is computed in this build, so the stubs return null just to give hash_file an
// argument; it answers EOPNOTSUPP without looking at it.
struct evp_md_st;
typedef struct evp_md_st EVP_MD;
static const EVP_MD *EVP_sha1(void) { return nullptr; }
static const EVP_MD *EVP_sha256(void) { return nullptr; }
#endif

int veriexec_state;
int veriexec_debug;
veriexec_devhead veriexec_dev_head;
veriexec_devhead veriexec_file_dev_head;
struct mtx ve_mutex;

namespace {

using inode_list = list<veriexec_inode, &veriexec_inode::link>;

constexpr int kReadPiece = 4096;

// Zero marks an unknown type. fingerprintcmp depends on that to refuse such an entry instead of
// comparing no bytes, which memcmp would report as equal.
int digest_length(uint8_t type) {
  switch (type) {
    case FINGERPRINT_TYPE_SHA1: return 20;
    case FINGERPRINT_TYPE_SHA256: return 32;
    default: return 0;
  }
}

// The lookup, unmount, device and attach calls each run this first, so it does not matter which of
// them starts first; the test keeps the lock from being initialised twice.
void ve_mutex_init() {
  if (!mtx_initialized(&ve_mutex)) mtx_init(&ve_mutex, "ve_mutex", nullptr, MTX_DEF);
}

veriexec_devhead &list_for(uint8_t flags) {
  return (flags & VERIEXEC_FILE) ? veriexec_file_dev_head : veriexec_dev_head;
}

veriexec_dev *lookup_dev(veriexec_devhead *head, uint32_t dev) {
  for (veriexec_dev *d = head->first(); d != nullptr; d = veriexec_devhead::next(d))
    if (d->dev == dev) return d;
  return nullptr;
}

veriexec_inode *lookup_inode(veriexec_dev *d, uint32_t inode) {
  for (veriexec_inode *e = d->inodes.lh_first; e != nullptr; e = inode_list::next(e))
    if (e->inode == inode) return e;
  return nullptr;
}

// The table of `dev` in the list, created when absent. Called and returns
// with ve_mutex held; the allocation may drop it (then the search repeats).
veriexec_dev *find_veriexec_dev(uint32_t dev, veriexec_devhead *head) {
  // Holds the memory from the sleeping allocation across the retry. It is either linked as the new
  // table or freed when another thread added the table meanwhile.
  veriexec_dev *spare = nullptr;
  for (;;) {
    if (veriexec_dev *d = lookup_dev(head, dev)) {
      if (spare != nullptr) {
        mtx_unlock(&ve_mutex);
        free(spare, M_TEMP);
        mtx_lock(&ve_mutex);
      }
      return d;
    }
    // The first try does not sleep, so the lock can be kept; just when it fails is the lock
    // dropped for an allocation that may sleep.
    if (spare == nullptr) spare = static_cast<veriexec_dev *>(malloc(sizeof *spare, M_TEMP, M_NOWAIT | M_ZERO));
    if (spare != nullptr) {
      spare->dev = dev;
      head->insert_head(spare);
      return spare;
    }
    mtx_unlock(&ve_mutex);
    spare = static_cast<veriexec_dev *>(malloc(sizeof *spare, M_TEMP, M_WAITOK | M_ZERO));
    mtx_lock(&ve_mutex);
  }
}

// Adds or updates the entry of `inode`, with ve_mutex held (it may be
// dropped around a sleeping allocation).
void add_veriexec_inode(veriexec_dev *table, uint32_t inode, const unsigned char *fingerprint, uint8_t flags,
                        uint8_t type, bool replace) {
  veriexec_inode *spare = nullptr;
  for (;;) {
    if (veriexec_inode *e = lookup_inode(table, inode)) {
      // An update overwrites an existing entry. A plain load leaves its fingerprint and type alone
      // and can merely add flags, and that just when the new flags include VERIEXEC_INDIRECT;
      // otherwise it changes nothing and still succeeds.
      if (replace) {
        e->flags = flags;
        e->type = type;
        memcpy(e->fingerprint, fingerprint, VERIEXEC_MAXDIGEST);
      } else if (flags & VERIEXEC_INDIRECT) {
        e->flags |= flags;
      }
      if (spare != nullptr) {
        mtx_unlock(&ve_mutex);
        free(spare, M_TEMP);
        mtx_lock(&ve_mutex);
      }
      return;
    }
    if (spare == nullptr) spare = static_cast<veriexec_inode *>(malloc(sizeof *spare, M_TEMP, M_NOWAIT | M_ZERO));
    if (spare != nullptr) {
      spare->inode = inode;
      spare->flags = flags;
      spare->type = type;
      // VERIEXEC_MAXDIGEST bytes are copied whatever the type, so the source must be that long
      // even for a 20-byte SHA-1 digest.
      memcpy(spare->fingerprint, fingerprint, VERIEXEC_MAXDIGEST);
      inode_list::of(table->inodes).insert_head(spare);
      return;
    }
    mtx_unlock(&ve_mutex);
    spare = static_cast<veriexec_inode *>(malloc(sizeof *spare, M_TEMP, M_WAITOK | M_ZERO));
    mtx_lock(&ve_mutex);
  }
}

// Unlinks and frees the table of `dev`; ENOENT when there is none. Called
// with ve_mutex held, which is dropped while freeing.
int free_veriexec_dev(uint32_t dev, veriexec_devhead *head) {
  veriexec_dev *d = lookup_dev(head, dev);
  if (d == nullptr) return ENOENT;
  // Unlinking comes first, under the lock: no later search can reach the table, and its entries
  // are then freed with the lock dropped.
  veriexec_devhead::remove(d);
  mtx_unlock(&ve_mutex);
  inode_list::of(d->inodes).foreach_safe([](veriexec_inode *e) { free(e, M_TEMP); });
  free(d, M_TEMP);
  mtx_lock(&ve_mutex);
  return 0;
}

// Hashes the first `size` bytes of the locked vnode with `md`.
int hash_file(const EVP_MD *md, struct vnode *vp, struct thread *td, uint64_t size, unsigned char *digest) {
#if defined(HALVERN_HOSTED)
  auto *buf = static_cast<char *>(malloc(kReadPiece, M_TEMP, M_WAITOK));
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  int error = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 ? 0 : ENOMEM;
  for (uint64_t off = 0; error == 0 && off < size;) {
    // The last piece is cut to what remains: for a size of 5000 the reads ask for 4096 and then
    // 904 bytes.
    int len = size - off < kReadPiece ? static_cast<int>(size - off) : kReadPiece;
    int resid = 0;
    // IOF_NODELOCKED says that the caller already holds the vnode lock, so the read must not take
    // it again.
    error = vn_rdwr(DIR_READ, vp, buf, len, static_cast<int64_t>(off), SEG_SYS, IOF_NODELOCKED, td->td_ucred,
                    nullptr, &resid, td);
    if (error != 0) break;
    int got = len - resid;
    if (got <= 0) break;  // the file is shorter than its attributes said
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(got));
    off += static_cast<uint64_t>(got);
  }
  if (error == 0) EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  free(buf, M_TEMP);
  return error;
#else
  (void)md, (void)vp, (void)td, (void)size, (void)digest;
  return EOPNOTSUPP;
#endif
}

}  // namespace

extern "C" int sha1_fingerprint(struct vnode *vp, struct thread *td, uint64_t size, unsigned char *digest) {
  return hash_file(EVP_sha1(), vp, td, size, digest);
}

extern "C" int sha256_fingerprint(struct vnode *vp, struct thread *td, uint64_t size, unsigned char *digest) {
  return hash_file(EVP_sha256(), vp, td, size, digest);
}

// The type stored in the entry picks the hash. An unknown type gives EINVAL, which check_veriexec
// passes on even when nothing is enforced.
int evaluate_fingerprint(struct vnode *vp, const struct veriexec_inode *ent, struct thread *td, uint64_t size,
                         unsigned char *digest) {
  switch (ent->type) {
    case FINGERPRINT_TYPE_SHA1: return sha1_fingerprint(vp, td, size, digest);
    case FINGERPRINT_TYPE_SHA256: return sha256_fingerprint(vp, td, size, digest);
    default: return EINVAL;
  }
}

// Returns zero for a match, in the manner of memcmp, and counts an unknown type as a mismatch.
// Just the digest's own length is compared: 20 bytes for SHA-1, even though the stored array is
// longer.
int fingerprintcmp(const struct veriexec_inode *ent, const unsigned char *digest) {
  int len = digest_length(ent->type);
  if (len == 0) {
    kern_log(LOG_ERR, "veriexec: fingerprintcmp: unknown fingerprint type %d", ent->type);
    return 1;
  }
  return memcmp(ent->fingerprint, digest, static_cast<size_t>(len));
}

// Returns `copy` when there is an entry and null otherwise. found_dev reports whether the device
// has a table in this list, so a caller can tell a missing entry from a missing device.
struct veriexec_inode *get_veriexec_inode(veriexec_devhead *head, uint32_t dev, uint32_t inode, int *found_dev,
                                          struct veriexec_inode *copy) {
  ve_mutex_init();
  mtx_guard g(&ve_mutex);
  veriexec_dev *d = lookup_dev(head, dev);
  if (found_dev != nullptr) *found_dev = d != nullptr;
  veriexec_inode *e = d != nullptr ? lookup_inode(d, inode) : nullptr;
  if (e == nullptr) return nullptr;
  // A load may overwrite the entry once the lock is gone: the caller gets
  // its own copy.
  *copy = *e;
  // The copy is on no list, so its link is cleared rather than left pointing at live entries.
  copy->link = {};
  return copy;
}

int veriexec_unmounted(uint32_t dev, struct thread *) {
  ve_mutex_init();
  mtx_guard g(&ve_mutex);
  (void)free_veriexec_dev(dev, &veriexec_dev_head);
  (void)free_veriexec_dev(dev, &veriexec_file_dev_head);
  return 0;
}

// "file='...' dev=... inode=... uid=... pid=..." of the exec.
extern "C" const char *identify_error(struct image_params *imgp) {
  // One static buffer serves all calls, so the text lasts just until the next call; the callers
  // here pass it straight to kern_log. snprintf cuts a path that is too long.
  static char buf[1152];
  struct proc *p = imgp->proc;
  const char *path = imgp->args != nullptr && imgp->args->fname != nullptr ? imgp->args->fname : "";
  snprintf(buf, sizeof buf, "file='%s' dev=%u inode=%lu uid=%u pid=%u", path,
           static_cast<uint32_t>(imgp->attr->va_fsid), static_cast<unsigned long>(static_cast<uint32_t>(imgp->attr->va_fileid)),
           p != nullptr && p->p_ucred != nullptr ? p->p_ucred->cr_ruid : 0u,
           p != nullptr ? static_cast<uint32_t>(p->p_pid) : 0u);
  return buf;
}

namespace {

void hex(char *out, const unsigned char *d, int len) {
  for (int i = 0; i < len; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
  out[2 * len] = '\0';
}

// Step 2 of the exec check: the status of the image's vnode.
int evaluate_status(struct image_params *imgp, int flag, struct thread *td) {
  struct vnode *vp = imgp->vp;
  // The tables are keyed by 32-bit numbers, so both attributes are narrowed here exactly as in
  // veriexec_load; a difference between the two places could make lookups miss.
  auto dev = static_cast<uint32_t>(imgp->attr->va_fsid);
  auto ino = static_cast<uint32_t>(imgp->attr->va_fileid);
  int debug = veriexec_debug;
  if (debug >= 4) printf("looking for loaded signature\n");
  int found_dev = 0;
  struct veriexec_inode ent;
  struct veriexec_inode *e = get_veriexec_inode(&veriexec_dev_head, dev, ino, &found_dev, &ent);
  if (e == nullptr && flag != 0) e = get_veriexec_inode(&veriexec_file_dev_head, dev, ino, &found_dev, &ent);
  // A missing entry is a verdict, not an error: it is stored in the vnode and 0 is returned, and
  // check_veriexec decides whether it refuses the exec.
  if (e == nullptr) {
    if (found_dev) {
      if (debug >= 4) printf("No fingerprint entry found\n");
      vp->fp_status = FINGERPRINT_NO_ENTRY;
    } else {
      if (debug >= 4) printf("No device entry found\n");
      vp->fp_status = FINGERPRINT_NO_DEVICE;
    }
    return 0;
  }
  if (debug >= 4) printf("found matching inode number %lu\n", static_cast<unsigned long>(ino));
  unsigned char digest[VERIEXEC_MAXDIGEST] = {};
  int error = evaluate_fingerprint(vp, e, td, imgp->attr->va_size, digest);
  // An error leaves fp_status at FINGERPRINT_INVALID, so the next exec evaluates the file again
  // instead of finding a verdict that was never reached.
  if (error != 0) return error;
  if (fingerprintcmp(e, digest) != 0) {
    if (debug >= 4) printf("Evaluated fingerprint match failed\n");
    vp->fp_status = FINGERPRINT_MISMATCH;
    char stored[2 * VERIEXEC_MAXDIGEST + 1], computed[2 * VERIEXEC_MAXDIGEST + 1];
    int len = digest_length(e->type);
    hex(stored, e->fingerprint, len);
    hex(computed, digest, len);
    kern_log(LOG_ERR, "veriexec: fingerprint for %s %s != %s\n", identify_error(imgp), stored, computed);
    return -1;  // logged here, where both digests are at hand
  }
  if (e->flags & VERIEXEC_INDIRECT) {
    if (debug >= 4) printf("Evaluated indirect fingerprint matches\n");
    vp->fp_status = FINGERPRINT_INDIRECT_ONLY;
  } else {
    if (debug >= 5) printf("Evaluated fingerprint matches\n");
    vp->fp_status = FINGERPRINT_MATCHED;
  }
  // These vnode flags are set after a match, direct or indirect; a mismatch has already returned.
  if (e->flags & VERIEXEC_NOTRACE) vp->v_vflag |= VV_NOTRACE;
  if (e->flags & VERIEXEC_TRUSTED) vp->v_vflag |= VV_VERIFIED;
  return 0;
}

}  // namespace

int check_veriexec(struct image_params *imgp, int flag, struct thread *td) {
  if ((veriexec_state & VERIEXEC_STATE_ACTIVE) == 0) return 0;
  struct vnode *vp = imgp->vp;
  if (vp->fp_status == FINGERPRINT_INVALID) {
    int error = evaluate_status(imgp, flag, td);
    // Positive values are real errors and refuse the exec in any mode. The -1 of a mismatch goes
    // on to the switch below, where the enforcement rule is applied to the stored status.
    if (error > 0) return error;
  }
  // A securelevel above 1 or the ENFORCE bit makes verdicts binding. With neither, a bad verdict
  // lets the program run, apart from an invalid or unknown status, which is refused in both modes.
  bool strict = securelevel > 1 || (veriexec_state & VERIEXEC_STATE_ENFORCE) != 0;
  switch (vp->fp_status) {
    case FINGERPRINT_INVALID:
      kern_log(LOG_ERR, "veriexec: got unexpected FINGERPRINT_INVALID: %s\n", identify_error(imgp));
      return EPERM;
    case FINGERPRINT_MATCHED:
      return 0;
    case FINGERPRINT_INDIRECT_ONLY: {
      // An indirect-only file may run when the image is marked as interpreted. Started directly,
      // it is logged with its parent and grandparent and refused in strict mode.
      if (imgp->interpreted) return 0;
      struct proc *p = imgp->proc;
      struct proc *pp = p != nullptr ? p->p_pptr : nullptr;
      struct proc *gp = pp != nullptr ? pp->p_pptr : nullptr;
      kern_log(LOG_ERR, "veriexec: attempted direct execution of %s  ppid=%u gppid=%u\n", identify_error(imgp),
               pp != nullptr ? static_cast<uint32_t>(pp->p_pid) : 0u, gp != nullptr ? static_cast<uint32_t>(gp->p_pid) : 0u);
      return strict ? EPERM : 0;
    }
    case FINGERPRINT_MISMATCH:
      // The digests were logged when the mismatch was found; a cached
      // status is refused again without them.
      return strict ? EAUTH : 0;
    case FINGERPRINT_NO_ENTRY:
      kern_log(LOG_ERR, "veriexec: no fingerprint for %s\n", identify_error(imgp));
      return strict ? EAUTH : 0;
    case FINGERPRINT_NO_DEVICE:
      kern_log(LOG_ERR, "veriexec: no signatures for device. %s\n", identify_error(imgp));
      return strict ? EAUTH : 0;
    default:
      kern_log(LOG_ERR, "veriexec: invalid fp_status field for vnode %p\n", static_cast<void *>(vp));
      return EPERM;
  }
}

// ---- /dev/veriexec ----

namespace {

int veriexec_load(const struct veriexec_params *params, bool replace, struct thread *td) {
  {
    // This scope ends before the file is opened: opening a path can sleep, and a mutex of this
    // kind must not be held across a sleep.
    mtx_guard g(&ve_mutex);
    if (veriexec_state & VERIEXEC_STATE_LOCKED) return EPERM;
    if (veriexec_debug >= 4)
      printf("veriexec_ioctl: got cmd 0x%lx for file %s\n", replace ? 0x84225308ul : 0x84225301ul, params->file);
  }
  char path[VERIEXEC_PATHLEN];
  strlcpy(path, params->file, sizeof path);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, 0, SEG_SYS, path, td);
  int flags = FMODE_READ;
  int error = vn_open(&nd, &flags, 0, -1);
  if (error != 0) return error;
  bool giant = NDHASGIANT(&nd);
  NDFREE(&nd, ND_ONLY_BUFFER);
  struct vnode *vp = nd.ni_vp;
  struct vattr va;
  error = VOP_GETATTR(vp, &va, td->td_ucred, td);
  // Done while the vnode is still locked. A verdict reached with an older entry must not outlive
  // the load, so the next check has to evaluate the file anew.
  vp->fp_status = FINGERPRINT_INVALID;
  (void)VOP_UNLOCK(vp, 0, td);
  (void)vn_close(vp, FMODE_READ, td->td_ucred, td);
  vfs_unlock_giant(giant);
  if (error != 0) return error;
  mtx_guard g(&ve_mutex);
  // The entry is filed by device and file number; the path serves just to reach the file and is
  // not kept.
  veriexec_dev *table = find_veriexec_dev(static_cast<uint32_t>(va.va_fsid), &list_for(params->flags));
  add_veriexec_inode(table, static_cast<uint32_t>(va.va_fileid), params->fingerprint, params->flags, params->type,
                     replace);
  veriexec_state |= VERIEXEC_STATE_LOADED;
  return 0;
}

}  // namespace

int veriexec_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  ve_mutex_init();
  switch (static_cast<uint32_t>(cmd)) {
    case VERIEXEC_LOAD:
      if (securelevel >= 1) return EPERM;
      return veriexec_load(reinterpret_cast<const struct veriexec_params *>(data), false, td);
    case VERIEXEC_UPDATE:
      return veriexec_load(reinterpret_cast<const struct veriexec_params *>(data), true, td);
    case VERIEXEC_ACTIVE:
    case VERIEXEC_ENFORCE: {
      mtx_guard g(&ve_mutex);
      // Activation before any load is refused: with empty tables no file has an entry, and strict
      // mode would refuse programs for that reason.
      if ((veriexec_state & VERIEXEC_STATE_LOADED) == 0) return EINVAL;
      veriexec_state |= VERIEXEC_STATE_ACTIVE;
      if (cmd == VERIEXEC_ENFORCE) veriexec_state |= VERIEXEC_STATE_ENFORCE;
      return 0;
    }
    case VERIEXEC_LOCK: {
      mtx_guard g(&ve_mutex);
      // Later loads and updates return EPERM, and none of the commands here clears the bit.
      veriexec_state |= VERIEXEC_STATE_LOCKED;
      return 0;
    }
    case VERIEXEC_DEBUG_ON: {
      mtx_guard g(&ve_mutex);
      int *level = reinterpret_cast<int *>(data);
      // A level of 1 or more is taken as given, and anything less raises the present level by one:
      // with 4 in force, 0 gives 5. The resulting level goes back to the caller.
      veriexec_debug = *level >= 1 ? *level : veriexec_debug + 1;
      *level = veriexec_debug;
      return 0;
    }
    case VERIEXEC_DEBUG_OFF: {
      mtx_guard g(&ve_mutex);
      veriexec_debug = 0;
      return 0;
    }
    case VERIEXEC_GETSTATE: {
      mtx_guard g(&ve_mutex);
      *reinterpret_cast<int *>(data) = veriexec_state;
      return 0;
    }
    default:
      return ENODEV;
  }
}

// Resets both lists and clears the state bits, so it has to come before the first load.
void verifiedexecattach(void *) {
  ve_mutex_init();
  mtx_guard g(&ve_mutex);
  veriexec_dev_head.init();
  veriexec_file_dev_head.init();
  veriexec_state = 0;
  veriexec_debug = 0;
}

namespace {

struct cdevsw veriexec_cdevsw = {D_VERSION, 0, "veriexec", nullptr, nullptr, nullptr, nullptr, nullptr, veriexec_ioctl};

void veriexec_drvinit(void *) {
  verifiedexecattach(nullptr);
  // The device is made after the lists and state are set up, so no command reaches them earlier.
  // Owner 0 and mode 0600 leave opening it to the superuser.
  make_dev(&veriexec_cdevsw, 0, 0, 0, 0600, "veriexec");
}

}  // namespace

SYSINIT(veriexec, SI_SUB_PSEUDO, SI_ORDER_ANY, veriexec_drvinit, nullptr);
