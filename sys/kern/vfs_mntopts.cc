// Named mount options: the list a mount request carries, built from the
// caller's name/value pairs, cleaned so that the last word on each option
// wins, merged with the options in force on an update, queried by the file
// systems, and filtered against the names a file system knows. The kernel
// and the file systems' compatibility entry points build such requests with
// `mntarg` lists.

#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"

#include "sys/stdarg.h"

namespace {

// Options every file system accepts.
constexpr const char *global_opts[] = {"fstype", "fspath", "rdonly", "ro", "rw", "suid", "exec", nullptr};

constexpr uint32_t kMaxOptionBytes = 65536;  // one name, one value, or the whole list
constexpr uint32_t kOptionOverhead = 20;     // counted per option against the total

bool has_no_prefix(const char *name) { return name[0] == 'n' && name[1] == 'o'; }

// Same option: the same name, or one is "no" followed by the other.
bool vfs_equalopts(const char *a, const char *b) {
  if (strcmp(a, b) == 0) return true;
  if (has_no_prefix(a) && strcmp(a + 2, b) == 0) return true;
  if (has_no_prefix(b) && strcmp(b + 2, a) == 0) return true;
  return false;
}

bool in_names(const char *const *names, const char *name) {
  for (; *names != nullptr; names++)
    if (strcmp(*names, name) == 0) return true;
  return false;
}

struct mount_option *find_opt(mount_option_list *opts, const char *name) {
  for (struct mount_option *opt : iterate(*opts))
    if (strcmp(opt->name, name) == 0) return opt;
  return nullptr;
}

// A value usable as a string: present and NUL-terminated.
bool is_string_value(const struct mount_option *opt) {
  return opt->len > 0 && static_cast<const char *>(opt->value)[opt->len - 1] == '\0';
}

mount_option_list *new_list() {
  auto *opts = static_cast<mount_option_list *>(malloc(sizeof(mount_option_list), M_MOUNT, M_WAITOK));
  opts->init();
  return opts;
}

struct mount_option *append_opt(mount_option_list *opts, uint32_t namelen) {
  auto *opt = static_cast<struct mount_option *>(malloc(sizeof(struct mount_option), M_MOUNT, M_WAITOK | M_ZERO));
  opt->name = static_cast<char *>(malloc(namelen, M_MOUNT, M_WAITOK));
  opts->insert_tail(opt);
  return opt;
}

// One name/value pair of a transfer descriptor onto the list.
int build_one(mount_option_list *opts, const struct iovec *namev, const struct iovec *valv, int seg,
              uint64_t *total) {
  uint32_t namelen = namev->len, optlen = valv->len;
  *total += uint64_t{namelen} + optlen + kOptionOverhead;
  if (*total > kMaxOptionBytes || namelen > kMaxOptionBytes || optlen > kMaxOptionBytes) return EINVAL;
  if (namelen == 0) return EINVAL;
  struct mount_option *opt = append_opt(opts, namelen);
  if (int error = copyinfrom(namev->base, opt->name, namelen, seg); error != 0) {
    opt->name[0] = '\0';
    return error;
  }
  if (opt->name[namelen - 1] != '\0') {
    opt->name[0] = '\0';
    return EINVAL;
  }
  if (optlen == 0) return 0;
  opt->value = malloc(optlen, M_MOUNT, M_WAITOK);
  opt->len = static_cast<int32_t>(optlen);
  return copyinfrom(valv->base, opt->value, optlen, seg);
}

// A buffer owned by a mntarg, released with it.
void *mntarg_buffer(struct mntarg *ma, size_t len) {
  auto *a = static_cast<struct mntaarg *>(malloc(sizeof(struct mntaarg) + len, M_MOUNT, M_WAITOK | M_ZERO));
  slist<mntaarg, &mntaarg::next>::of(ma->list).insert_head(a);
  return a + 1;
}

struct mntarg *mntarg_get(struct mntarg *ma) {
  if (ma == nullptr) ma = static_cast<struct mntarg *>(malloc(sizeof(struct mntarg), M_MOUNT, M_WAITOK | M_ZERO));
  return ma;
}

}  // namespace

int vfs_buildopts(struct uio *auio, mount_option_list **options) {
  mount_option_list *opts = new_list();
  uint64_t total = 0;
  int error = 0;
  if (auio->vector_count % 2 != 0) error = EINVAL;  // a name without its value buffer
  for (int i = 0; error == 0 && i + 1 < auio->vector_count; i += 2)
    error = build_one(opts, &auio->vectors[i], &auio->vectors[i + 1], auio->space, &total);
  if (error != 0) {
    vfs_freeopts(opts);
    return error;
  }
  vfs_sanitizeopts(opts);
  *options = opts;
  return 0;
}

void vfs_freeopt(mount_option_list *opts, struct mount_option *opt) {
  opts->remove(opt);
  free(opt->name, M_MOUNT);
  if (opt->value != nullptr) free(opt->value, M_MOUNT);
  free(opt, M_MOUNT);
}

void vfs_freeopts(mount_option_list *opts) {
  while (!opts->empty()) vfs_freeopt(opts, opts->first());
  free(opts, M_MOUNT);
}

// From the last option back, drop every earlier option equal to it, so the
// last occurrence of an option, in either sense, is the one kept.
void vfs_sanitizeopts(mount_option_list *opts) {
  for (struct mount_option *opt = opts->last(); opt != nullptr; opt = mount_option_list::prev(opt)) {
    for (struct mount_option *earlier = mount_option_list::prev(opt), *before; earlier != nullptr;
         earlier = before) {
      before = mount_option_list::prev(earlier);
      if (vfs_equalopts(opt->name, earlier->name)) vfs_freeopt(opts, earlier);
    }
  }
}

// An update's new options `toopts` take over the old options `opts` they do
// not override. A new "noX" over an old "X" leaves neither (the flag word
// carries the change); likewise a new "X" over an old "noX" drops the old
// one, so that the merged list never states both senses.
void vfs_mergeopts(mount_option_list *toopts, mount_option_list *opts) {
  for (struct mount_option *opt : iterate(*opts)) {
    if (find_opt(toopts, opt->name) != nullptr) continue;
    if (has_no_prefix(opt->name) && find_opt(toopts, opt->name + 2) != nullptr) continue;
    size_t namelen = strlen(opt->name) + 3;
    char *noname = static_cast<char *>(malloc(namelen, M_TEMP, M_WAITOK));
    snprintf(noname, namelen, "no%s", opt->name);
    struct mount_option *no = find_opt(toopts, noname);
    free(noname, M_TEMP);
    if (no != nullptr) {
      vfs_freeopt(toopts, no);
      continue;
    }
    struct mount_option *copy = append_opt(toopts, static_cast<uint32_t>(strlen(opt->name) + 1));
    strcpy(copy->name, opt->name);
    if (opt->len > 0) {
      copy->value = malloc(static_cast<size_t>(opt->len), M_MOUNT, M_WAITOK);
      bcopy(opt->value, copy->value, static_cast<size_t>(opt->len));
      copy->len = opt->len;
    }
  }
}

int vfs_getopt(mount_option_list *opts, const char *name, void **buf, int *len) {
  struct mount_option *opt = find_opt(opts, name);
  if (opt == nullptr) return ENOENT;
  if (buf != nullptr) *buf = opt->value;
  if (len != nullptr) *len = opt->len;
  return 0;
}

char *vfs_getopts(mount_option_list *opts, const char *name, int *error) {
  *error = 0;
  struct mount_option *opt = find_opt(opts, name);
  if (opt == nullptr) return nullptr;
  if (!is_string_value(opt)) {
    *error = EINVAL;
    return nullptr;
  }
  return static_cast<char *>(opt->value);
}

int vfs_flagopt(mount_option_list *opts, const char *name, uint32_t *w, uint32_t val) {
  if (find_opt(opts, name) != nullptr) {
    if (w != nullptr) *w |= val;
    return 1;
  }
  if (w != nullptr) *w &= ~val;
  return 0;
}

int vfs_scanopt(mount_option_list *opts, const char *name, const char *fmt, ...) {
  struct mount_option *opt = find_opt(opts, name);
  if (opt == nullptr || !is_string_value(opt)) return 0;
  va_list ap;
  va_start(ap, fmt);
  int n = vsscanf(static_cast<const char *>(opt->value), fmt, ap);
  va_end(ap);
  return n;
}

int vfs_copyopt(mount_option_list *opts, const char *name, void *dest, int len) {
  struct mount_option *opt = find_opt(opts, name);
  if (opt == nullptr) return ENOENT;
  if (opt->len != len) return EINVAL;
  bcopy(opt->value, dest, static_cast<size_t>(len));
  return 0;
}

int vfs_filteropt(mount_option_list *opts, const char **legal) {
  for (struct mount_option *opt : iterate(*opts)) {
    const char *p = has_no_prefix(opt->name) ? opt->name + 2 : opt->name;
    if (in_names(global_opts, p) || in_names(legal, p)) continue;
    printf("mount option <%s> is unknown\n", p);
    return EINVAL;
  }
  return 0;
}

// ---- mntarg --------------------------------------------------------------

struct mntarg *mount_arg(struct mntarg *ma, const char *name, const void *val, int len) {
  ma = mntarg_get(ma);
  if (ma->error != 0) return ma;
  ma->v = static_cast<struct iovec *>(
      realloc(ma->v, sizeof(struct iovec) * static_cast<size_t>(ma->len + 2), M_MOUNT, M_WAITOK));
  ma->v[ma->len].base = const_cast<char *>(name);
  ma->v[ma->len].len = static_cast<uint32_t>(strlen(name) + 1);
  ma->v[ma->len + 1].base = const_cast<void *>(val);
  if (len < 0) len = val != nullptr ? static_cast<int>(strlen(static_cast<const char *>(val)) + 1) : 0;
  ma->v[ma->len + 1].len = static_cast<uint32_t>(len);
  ma->len += 2;
  return ma;
}

struct mntarg *mount_argb(struct mntarg *ma, int flag, const char *name) {
  return mount_arg(ma, flag ? name + 2 : name, nullptr, 0);
}

struct mntarg *mount_argf(struct mntarg *ma, const char *name, const char *fmt, ...) {
  ma = mntarg_get(ma);
  if (ma->error != 0) return ma;
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  va_list ap;
  va_start(ap, fmt);
  sbuf_vprintf(sb, fmt, ap);
  va_end(ap);
  sbuf_finish(sb);
  size_t len = static_cast<size_t>(sbuf_len(sb)) + 1;
  void *buf = mntarg_buffer(ma, len);
  bcopy(sbuf_data(sb), buf, len);
  sbuf_delete(sb);
  return mount_arg(ma, name, buf, static_cast<int>(len));
}

struct mntarg *mount_argsu(struct mntarg *ma, const char *name, const void *uval, int len) {
  ma = mntarg_get(ma);
  if (ma->error != 0 || uval == nullptr) return ma;
  if (len < 0) {
    ma->error = EINVAL;
    return ma;
  }
  void *buf = mntarg_buffer(ma, static_cast<size_t>(len));
  ma->error = copyinstr(uval, buf, static_cast<size_t>(len), nullptr);
  return mount_arg(ma, name, buf, -1);
}

void free_mntarg(struct mntarg *ma) {
  if (ma == nullptr) return;
  auto &list = slist<mntaarg, &mntaarg::next>::of(ma->list);
  while (struct mntaarg *a = list.first()) {
    list.remove_head();
    free(a, M_MOUNT);
  }
  if (ma->v != nullptr) free(ma->v, M_MOUNT);
  free(ma, M_MOUNT);
}
