// File associations: hooks register a name and callbacks; user space and
// kernel clients attach data to a file under a hook. Data lives in per-mount
// tables hashed by file id, and /dev/fileassoc loads, reads and deletes it.
// The associations have a lock of their own, so that the privilege check
// and exec can read them while holding a process lock.

#include "sys/fileassoc.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/veriexec.h"
#include "sys/vnode.h"

int fileassoc_debug;
struct mtx fileassoc_mtx;

namespace {

struct hook {
  const char *name;  // null: free slot
  fileassoc_cleanup_t cleanup;
  fileassoc_add_t add;
};

struct alias {
  const char *alias;  // null: free slot
  const char *name;
};

struct slot {
  void *data;
  uint32_t size;
};

struct fileassoc_file {
  uint32_t fileid;
  slot hooks[FILEASSOC_NHOOKS];
  list_entry<fileassoc_file> link;
};
using file_chain = list<fileassoc_file, &fileassoc_file::link>;

struct fileassoc_table {
  list_head<fileassoc_file> *buckets;
  int requested;
  struct mount *mp;
  u_long mask;
  slot tabledata[FILEASSOC_NHOOKS];
  list_entry<fileassoc_table> link;
};
using table_list = list<fileassoc_table, &fileassoc_table::link>;

hook fileassoc_hooks[FILEASSOC_NHOOKS];
int fileassoc_nhooks;
alias fileassoc_aliases[FILEASSOC_NALIASES];
int fileassoc_naliases;
table_list fileassoc_tables;

constexpr uint32_t kFnvBasis = 33554467;
constexpr uint32_t kFnvPrime = 16777619;

void lock_init() {
  if (!mtx_initialized(&fileassoc_mtx)) mtx_init(&fileassoc_mtx, "fileassoc", nullptr, MTX_DEF);
}

// The 32-bit file id widened without sign: an id with the top bit set is
// found like any other.
uint64_t key_of(uint32_t fileid) { return fileid; }

uint32_t bucket_hash(uint64_t key) {
  uint8_t bytes[sizeof key];
  memcpy(bytes, &key, sizeof key);
  uint32_t h = kFnvBasis;
  for (uint8_t b : bytes) {
    h *= kFnvPrime;
    h ^= b;
  }
  return h;
}

bool valid_id(int id) { return id >= 0 && id < FILEASSOC_NHOOKS && fileassoc_hooks[id].name != nullptr; }

fileassoc_table *table_of(struct mount *mp) {
  for (fileassoc_table *t = fileassoc_tables.first(); t != nullptr; t = table_list::next(t))
    if (t->mp == mp) return t;
  return nullptr;
}

fileassoc_file *entry_of(fileassoc_table *t, uint32_t fileid) {
  uint64_t key = key_of(fileid);
  auto &chain = file_chain::of(t->buckets[bucket_hash(key) & t->mask]);
  for (fileassoc_file *e = chain.first(); e != nullptr; e = file_chain::next(e))
    if (e->fileid == static_cast<uint32_t>(key) && (key >> 32) == 0) return e;
  return nullptr;
}

// The file id of the vnode: the hint, or its attributes' id.
int fileid_of(struct vnode *vp, uint32_t hint, uint32_t *fileid) {
  if (hint != 0) {
    *fileid = hint;
    return 0;
  }
  struct vattr va;
  struct thread *td = curthread;
  int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
  if (error == 0) *fileid = static_cast<uint32_t>(va.va_fileid);
  return error;
}

// Runs the hook's clean-up callback on data about to be removed; data of a
// hook without one is the association's own and is freed here.
int cleanup_slot(int id, slot *s, int level) {
  if (s->data == nullptr) return 0;
  if (fileassoc_hooks[id].cleanup != nullptr) {
    if (int error = fileassoc_hooks[id].cleanup(s->data, s->size, level)) return error;
  } else {
    free(s->data, M_TEMP);
  }
  *s = {};
  return 0;
}

// Runs the add callback with the lock dropped (it may allocate); frees what
// it hands back.
int validate(int id, void **data, size_t *size, int level) {
  fileassoc_add_t add = fileassoc_hooks[id].add;
  if (add == nullptr) return 0;
  void *to_free = nullptr;
  mtx_unlock(&fileassoc_mtx);
  int error = add(data, size, level, &to_free);
  if (to_free != nullptr) free(to_free, M_TEMP);
  mtx_lock(&fileassoc_mtx);
  return error;
}

void free_entry(fileassoc_file *e) {
  file_chain::remove(e);
  free(e, M_TEMP);
}

}  // namespace

// ---- hooks ----

void fileassoc_init(void) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  for (auto &h : fileassoc_hooks) h = {};
  fileassoc_nhooks = 0;
}

int fileassoc_lookup_id(const char *name) {
  for (int i = 0; i < FILEASSOC_NHOOKS; i++)
    if (fileassoc_hooks[i].name != nullptr && strcmp(fileassoc_hooks[i].name, name) == 0) return i;
  for (const alias &a : fileassoc_aliases)
    if (a.alias != nullptr && strcmp(a.alias, name) == 0) return fileassoc_lookup_id(a.name);
  return -1;
}

int fileassoc_register(const char *name, fileassoc_cleanup_t cleanup, fileassoc_add_t add) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  if (fileassoc_nhooks >= FILEASSOC_NHOOKS) return -1;
  if (fileassoc_lookup_id(name) != -1) return -1;
  for (const alias &a : fileassoc_aliases)
    if (a.alias != nullptr && strcmp(a.alias, name) == 0) return -1;
  for (int i = 0; i < FILEASSOC_NHOOKS; i++)
    if (fileassoc_hooks[i].name == nullptr) {
      fileassoc_hooks[i] = {name, cleanup, add};
      fileassoc_nhooks++;
      return i;
    }
  return -1;
}

int fileassoc_deregister(int id) {
  if (id < 0 || id >= FILEASSOC_NHOOKS) return EINVAL;
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  if (fileassoc_hooks[id].name == nullptr) return 0;
  for (alias &a : fileassoc_aliases)
    if (a.alias != nullptr && strcmp(a.name, fileassoc_hooks[id].name) == 0) {
      a = {};
      fileassoc_naliases--;
    }
  fileassoc_hooks[id] = {};
  fileassoc_nhooks--;
  return 0;
}

int fileassoc_register_alias(const char *alias_name, const char *name) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  if (fileassoc_naliases >= FILEASSOC_NALIASES) return -1;
  if (fileassoc_lookup_id(alias_name) != -1) return -1;
  int id = fileassoc_lookup_id(name);
  if (id == -1) return -1;
  for (alias &a : fileassoc_aliases)
    if (a.alias == nullptr) {
      a = {alias_name, name};
      fileassoc_naliases++;
      return id;
    }
  return -1;
}

int fileassoc_deregister_alias(const char *alias_name) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  for (alias &a : fileassoc_aliases)
    if (a.alias != nullptr && strcmp(a.alias, alias_name) == 0) {
      a = {};
      fileassoc_naliases--;
      return 0;
    }
  return -1;
}

// ---- file data ----

void *fileassoc_lookup_hint(struct vnode *vp, int id, uint32_t fileid, size_t *size_out) {
  lock_init();
  if (vp == nullptr || fileid_of(vp, fileid, &fileid) != 0) return nullptr;
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = valid_id(id) ? table_of(vp->v_mount) : nullptr;
  fileassoc_file *e = t != nullptr ? entry_of(t, fileid) : nullptr;
  if (size_out != nullptr) *size_out = e != nullptr ? e->hooks[id].size : 0;
  return e != nullptr ? e->hooks[id].data : nullptr;
}

void *fileassoc_lookup(struct vnode *vp, int id, size_t *size_out) {
  return fileassoc_lookup_hint(vp, id, 0, size_out);
}

namespace {

// Stores *data as the file's data under `id`; on failure *data is what is
// left for the caller to free (null when a callback took it).
int add_file_data(struct vnode *vp, int id, void **data, size_t size, uint32_t fileid) {
  if (!valid_id(id)) return EINVAL;
  if (int error = fileid_of(vp, fileid, &fileid)) return error;
  auto *spare = static_cast<fileassoc_file *>(malloc(sizeof(fileassoc_file), M_TEMP, M_WAITOK | M_ZERO));
  mtx_guard g(&fileassoc_mtx);
  int error = 0;
  for (int pass = 0; pass < 2 && error == 0; pass++) {
    // The lock is dropped for the add callback: the second pass looks again.
    fileassoc_table *t = table_of(vp->v_mount);
    fileassoc_file *e = t != nullptr ? entry_of(t, fileid) : nullptr;
    if (t == nullptr)
      error = ENOTDIR;
    else if (e != nullptr && e->hooks[id].data != nullptr)
      error = EEXIST;
    else if (pass == 0)
      error = validate(id, data, &size, FILEASSOC_LEVEL_FILE);
    else if (*data == nullptr || size == 0)
      error = EFAULT;
    else {
      if (e == nullptr) {
        e = spare;
        spare = nullptr;
        e->fileid = fileid;
        file_chain::of(t->buckets[bucket_hash(key_of(fileid)) & t->mask]).insert_head(e);
      }
      e->hooks[id] = {*data, static_cast<uint32_t>(size)};
      *data = nullptr;
      break;
    }
  }
  if (spare != nullptr) free(spare, M_TEMP);
  return error;
}

}  // namespace

// The data belongs to the association whatever the outcome: what is not
// stored is freed.
int fileassoc_add_hint(struct vnode *vp, int id, void *data, size_t size, uint32_t fileid) {
  lock_init();
  int error = add_file_data(vp, id, &data, size, fileid);
  if (error != 0 && data != nullptr) free(data, M_TEMP);
  return error;
}

int fileassoc_add(struct vnode *vp, int id, void *data, size_t size) {
  return fileassoc_add_hint(vp, id, data, size, 0);
}

int fileassoc_clear(struct vnode *vp, int id) {
  lock_init();
  uint32_t fileid;
  if (int error = fileid_of(vp, 0, &fileid)) return error;
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = valid_id(id) ? table_of(vp->v_mount) : nullptr;
  fileassoc_file *e = t != nullptr ? entry_of(t, fileid) : nullptr;
  if (e == nullptr) return ENOENT;
  return cleanup_slot(id, &e->hooks[id], FILEASSOC_LEVEL_FILE);
}

int fileassoc_file_delete(struct vnode *vp) {
  lock_init();
  uint32_t fileid;
  if (int error = fileid_of(vp, 0, &fileid)) return error;
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = table_of(vp->v_mount);
  fileassoc_file *e = t != nullptr ? entry_of(t, fileid) : nullptr;
  if (e == nullptr) return ENOENT;
  for (int i = 0; i < FILEASSOC_NHOOKS; i++)
    if (valid_id(i))
      if (int error = cleanup_slot(i, &e->hooks[i], FILEASSOC_LEVEL_FILE)) return error;
  free_entry(e);
  return 0;
}

// ---- tables ----

int fileassoc_table_add(struct mount *mp, int size) {
  if (size < 1 || size > FILEASSOC_MAXBUCKETS) return EINVAL;
  lock_init();
  auto *t = static_cast<fileassoc_table *>(malloc(sizeof(fileassoc_table), M_TEMP, M_WAITOK | M_ZERO));
  t->buckets = static_cast<list_head<fileassoc_file> *>(hashinit(size, M_TEMP, &t->mask));
  t->requested = size;
  t->mp = mp;
  mtx_lock(&fileassoc_mtx);
  if (table_of(mp) != nullptr) {
    mtx_unlock(&fileassoc_mtx);
    hashdestroy(t->buckets, M_TEMP, t->mask);
    free(t, M_TEMP);
    return EEXIST;
  }
  fileassoc_tables.insert_head(t);
  mtx_unlock(&fileassoc_mtx);
  return 0;
}

namespace {

template <class F>
int each_entry(fileassoc_table *t, F f) {
  for (u_long b = 0; b <= t->mask; b++) {
    auto &chain = file_chain::of(t->buckets[b]);
    for (fileassoc_file *e = chain.first(), *n; e != nullptr; e = n) {
      n = file_chain::next(e);
      if (int error = f(e)) return error;
    }
  }
  return 0;
}

}  // namespace

int fileassoc_table_delete(struct mount *mp) {
  lock_init();
  mtx_lock(&fileassoc_mtx);
  fileassoc_table *t = table_of(mp);
  int error = t == nullptr ? EEXIST : 0;
  if (error == 0)
    error = each_entry(t, [](fileassoc_file *e) {
      for (int i = 0; i < FILEASSOC_NHOOKS; i++)
        if (valid_id(i))
          if (int err = cleanup_slot(i, &e->hooks[i], FILEASSOC_LEVEL_FILE)) return err;
      free_entry(e);
      return 0;
    });
  for (int i = 0; error == 0 && i < FILEASSOC_NHOOKS; i++)
    if (valid_id(i)) error = cleanup_slot(i, &t->tabledata[i], FILEASSOC_LEVEL_TABLE);
  if (error != 0) {
    mtx_unlock(&fileassoc_mtx);
    return error;
  }
  table_list::remove(t);
  mtx_unlock(&fileassoc_mtx);
  hashdestroy(t->buckets, M_TEMP, t->mask);
  free(t, M_TEMP);
  return 0;
}

int fileassoc_table_run(struct mount *mp, int id, fileassoc_fn_t fn) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = table_of(mp);
  if (t == nullptr) return EEXIST;
  if (!valid_id(id)) return EINVAL;
  return each_entry(t, [id, fn](fileassoc_file *e) {
    if (e->hooks[id].data != nullptr) fn(e->hooks[id].data, e->hooks[id].size);
    return 0;
  });
}

int fileassoc_table_clear(struct mount *mp, int id) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = table_of(mp);
  if (t == nullptr) return EEXIST;
  if (!valid_id(id)) return EINVAL;
  if (int error = each_entry(t, [id](fileassoc_file *e) { return cleanup_slot(id, &e->hooks[id], FILEASSOC_LEVEL_FILE); }))
    return error;
  return cleanup_slot(id, &t->tabledata[id], FILEASSOC_LEVEL_TABLE);
}

int fileassoc_tabledata_add(struct mount *mp, int id, void *data, size_t size) {
  lock_init();
  int error = 0;
  {
    mtx_guard g(&fileassoc_mtx);
    if (table_of(mp) == nullptr)
      error = EFAULT;
    else if (!valid_id(id))
      error = EINVAL;
    else if ((error = validate(id, &data, &size, FILEASSOC_LEVEL_TABLE)) == 0) {
      fileassoc_table *t = table_of(mp);
      if (t == nullptr || data == nullptr || size == 0)
        error = EFAULT;
      else if (t->tabledata[id].data != nullptr)
        error = EEXIST;
      else {
        t->tabledata[id] = {data, static_cast<uint32_t>(size)};
        data = nullptr;
      }
    }
  }
  if (error != 0 && data != nullptr) free(data, M_TEMP);
  return error;
}

int fileassoc_tabledata_clear(struct mount *mp, int id) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = table_of(mp);
  if (t == nullptr) return EFAULT;
  if (!valid_id(id)) return EINVAL;
  return cleanup_slot(id, &t->tabledata[id], FILEASSOC_LEVEL_TABLE);
}

void *fileassoc_tabledata_lookup(struct mount *mp, int id, size_t *size_out) {
  lock_init();
  mtx_guard g(&fileassoc_mtx);
  fileassoc_table *t = valid_id(id) ? table_of(mp) : nullptr;
  if (size_out != nullptr) *size_out = t != nullptr ? t->tabledata[id].size : 0;
  return t != nullptr ? t->tabledata[id].data : nullptr;
}

// ---- /dev/fileassoc ----

namespace {

// Whether verified execution holds a fingerprint for the file.
int fingerprinted(struct vnode *vp, struct thread *td, bool *result) {
  switch (vp->fp_status) {
    case FINGERPRINT_MATCHED:
    case FINGERPRINT_INDIRECT_ONLY:
    case FINGERPRINT_MISMATCH:
      *result = true;
      return 0;
    case FINGERPRINT_INVALID: {
      struct vattr va;
      if (int error = VOP_GETATTR(vp, &va, td->td_ucred, td)) return error;
      struct veriexec_inode copy;
      *result = get_veriexec_inode(&veriexec_dev_head, static_cast<uint32_t>(va.va_fsid),
                                   static_cast<uint32_t>(va.va_fileid), nullptr, &copy) != nullptr;
      return 0;
    }
    default:
      *result = false;
      return 0;
  }
}

int lookup_path(const char *path, struct thread *td, struct vnode **vpp) {
  char buf[FILEASSOC_PATHLEN];
  strlcpy(buf, path, sizeof buf);
  struct nameidata nd;
  NDINIT(&nd, LOOKUP, CN_FOLLOW, SEG_SYS, buf, td);
  mtx_lock(&Giant);
  int error = namei(&nd);
  if (error == 0) NDFREE(&nd, ND_ONLY_BUFFER);
  mtx_unlock(&Giant);
  if (error == 0) *vpp = nd.ni_vp;
  return error;
}

void release(struct vnode *vp) {
  mtx_lock(&Giant);
  vrele(vp);
  mtx_unlock(&Giant);
}

int record_command(uint32_t cmd, struct fileassoc_args *args, struct thread *td) {
  bool attach = cmd == FILEASSOC_ADD || cmd == FILEASSOC_ADD_CHECKED;
  if (attach && (veriexec_state & VERIEXEC_STATE_LOCKED)) return EPERM;
  if (cmd == FILEASSOC_ADD_CHECKED && (veriexec_state & VERIEXEC_STATE_ACTIVE) && securelevel >= 1) return EPERM;
  args->path[FILEASSOC_PATHLEN - 1] = '\0';
  args->hook[FILEASSOC_HOOKLEN - 1] = '\0';
  int id = fileassoc_lookup_id(args->hook);
  if (id == -1) return ENOATTR;
  if (attach && args->size > FILEASSOC_MAXDATA) return EINVAL;
  if (fileassoc_debug >= 4) printf("fileassoc_ioctl: got cmd 0x%lx for file %s\n", static_cast<u_long>(cmd), args->path);
  struct vnode *vp;
  if (int error = lookup_path(args->path, td, &vp)) return error;
  int error = 0;
  if (attach) {
    if (args->size == 0) {
      error = fileassoc_clear(vp, id);
    } else {
      void *copy = malloc(args->size, M_TEMP, M_WAITOK);
      memcpy(copy, args->data, args->size);
      error = fileassoc_add(vp, id, copy, args->size);
    }
  } else if (cmd == FILEASSOC_GET) {
    size_t size = 0;
    uint32_t fileid = 0;
    error = fileid_of(vp, 0, &fileid);
    mtx_lock(&fileassoc_mtx);
    void *data = error == 0 ? fileassoc_lookup_hint(vp, id, fileid, &size) : nullptr;
    if (error != 0) {
    } else if (data == nullptr) {
      error = ENOENT;
    } else {
      memcpy(args->data, data, size < FILEASSOC_MAXDATA ? size : FILEASSOC_MAXDATA);
      args->size = static_cast<uint32_t>(size);
    }
    mtx_unlock(&fileassoc_mtx);
  } else {
    bool has_fingerprint = false;
    if (veriexec_state & VERIEXEC_STATE_ACTIVE) error = fingerprinted(vp, td, &has_fingerprint);
    if (error == 0 && has_fingerprint) {
      if (fileassoc_debug >= 4)
        printf("fileassoc_ioctl: veriexec active and file %s has a fingerprint, deletion of fileassoc hook %s denied.\n",
               args->path, args->hook);
      error = EPERM;
    }
    if (error == 0) error = fileassoc_file_delete(vp);
  }
  release(vp);
  return error;
}

}  // namespace

int fileassoc_ioctl(struct cdev *, u_long cmd, caddr_t data, int, struct thread *td) {
  lock_init();
  switch (static_cast<uint32_t>(cmd)) {
    case FILEASSOC_ADD_CHECKED:
    case FILEASSOC_GET:
    case FILEASSOC_ADD:
    case FILEASSOC_DELETE:
      return record_command(static_cast<uint32_t>(cmd), reinterpret_cast<struct fileassoc_args *>(data), td);
    case FILEASSOC_DEBUG_ON: {
      int *level = reinterpret_cast<int *>(data);
      fileassoc_debug = *level >= 1 ? *level : fileassoc_debug + 1;
      *level = fileassoc_debug;
      return 0;
    }
    case FILEASSOC_DEBUG_OFF:
      fileassoc_debug = 0;
      return 0;
    case FILEASSOC_TABLE_ADD: {
      auto *args = reinterpret_cast<struct fileassoc_table_args *>(data);
      args->path[FILEASSOC_PATHLEN - 1] = '\0';
      if (fileassoc_debug >= 4) printf("fileassoc_ioctl: got cmd 0x%lx for file %s\n", cmd, args->path);
      struct vnode *vp;
      if (int error = lookup_path(args->path, td, &vp)) return error;
      int buckets = args->buckets > FILEASSOC_MAXBUCKETS ? -1 : static_cast<int>(args->buckets);
      int error = fileassoc_table_add(vp->v_mount, buckets);
      release(vp);
      return error;
    }
    default:
      return ENODEV;
  }
}

namespace {

int fileassoc_open(struct cdev *, int, int, struct thread *) { return 0; }
int fileassoc_close(struct cdev *, int, int, struct thread *) { return 0; }

struct cdevsw fileassoc_cdevsw = {D_VERSION,       0,       "fileassoc",    fileassoc_open, nullptr,
                                  fileassoc_close, nullptr, nullptr,        fileassoc_ioctl};

void fileassoc_drvinit(void *) { make_dev(&fileassoc_cdevsw, 0, 0, 0, 0600, "fileassoc"); }

}  // namespace

SYSINIT(fileassocdev, SI_SUB_PSEUDO, SI_ORDER_ANY, fileassoc_drvinit, nullptr);
