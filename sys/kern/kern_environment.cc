// The kernel environment.
//
// Until kernel memory works, lookups read the loader's block in place (the
// static environment). The start-up record init_dynamic_kenv then copies
// every text into its own allocation in `kenvp`, which from then on is the
// environment: readable, settable and removable, also from user space
// through the kenv system call. Tunable records copy one value each into a
// kernel variable before that variable is used.

#include "sys/kenv.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_KENV, "kenv", "kernel environment");

char *kern_envp;
int envmode = 0;
char static_env[1] = "";  // no built-in environment in this kernel

char **kenvp;
int dynamic_kenv;
struct sx kenv_lock;

namespace {

// The first text of a static block, or NULL for an empty block.
char *first_text(char *block) { return block != nullptr && *block != '\0' ? block : nullptr; }

// The value of `name` in a static block, pointing into the block.
char *static_lookup(const char *name) {
  for (char *cp = first_text(kern_envp); cp != nullptr; cp = kernenv_next(cp)) {
    char *eq = strchr(cp, '=');
    if (eq == nullptr) continue;
    size_t len = static_cast<size_t>(eq - cp);
    if (strncmp(cp, name, len) == 0 && name[len] == '\0') return eq + 1;
  }
  return nullptr;
}

// Index of the entry of `name` in the dynamic table, or -1; kenv_lock held.
// A text's name ends at its first '=', so a name holding one names nothing.
int dynamic_index(const char *name) {
  if (strchr(name, '=') != nullptr) return -1;
  size_t len = strlen(name);
  for (int i = 0; kenvp[i] != nullptr; i++) {
    if (strncmp(kenvp[i], name, len) == 0 && kenvp[i][len] == '=') return i;
  }
  return -1;
}

char *dynamic_lookup(const char *name) {
  char buf[KENV_MVALLEN];
  bool found = false;
  sx_slock(&kenv_lock);
  int i = dynamic_index(name);
  if (i >= 0) {
    strlcpy(buf, kenvp[i] + strlen(name) + 1, sizeof buf);
    found = true;
  }
  sx_sunlock(&kenv_lock);
  if (!found) return nullptr;
  size_t len = strlen(buf) + 1;
  auto *ret = static_cast<char *>(malloc(len, M_KENV, M_WAITOK));
  bcopy(buf, ret, len);
  return ret;
}

// The name of a text for a warning, cut to a readable length.
void warn_ignored(const char *text, const char *why) {
  char name[33];
  size_t n = strcspn(text, "=");
  strlcpy(name, text, MIN(n + 1, sizeof name));
  printf("WARNING: kenv: ignoring %s: %s\n", name, why);
}

// Loader texts the dynamic table cannot hold as they are.
bool fits_dynamic(const char *text) {
  const char *eq = strchr(text, '=');
  if (eq == nullptr) return strlen(text) + 1 <= KENV_MNAMELEN;
  return static_cast<size_t>(eq - text) + 1 <= KENV_MNAMELEN && strlen(eq + 1) + 1 <= KENV_MVALLEN;
}

}  // namespace

extern "C" char *kernenv_next(char *cp) {
  if (cp == nullptr) return nullptr;
  while (*cp != '\0') cp++;
  cp++;
  return *cp == '\0' ? nullptr : cp;
}

extern "C" void init_dynamic_kenv(void *) {
  kenvp = static_cast<char **>(malloc((KENV_SIZE + 1) * sizeof(char *), M_KENV, M_WAITOK | M_ZERO));
  int i = 0;
  for (char *cp = first_text(kern_envp); cp != nullptr; cp = kernenv_next(cp)) {
    // The table holds what setenv would accept; the rest is reported, not
    // truncated, so nothing runs with a value it did not ask for.
    if (i >= KENV_SIZE) {
      warn_ignored(cp, "too many strings");
      continue;
    }
    if (!fits_dynamic(cp)) {
      warn_ignored(cp, "too long");
      continue;
    }
    size_t len = strlen(cp) + 1;
    kenvp[i] = static_cast<char *>(malloc(len, M_KENV, M_WAITOK));
    bcopy(cp, kenvp[i], len);
    i++;
  }
  kenvp[i] = nullptr;
  sx_init(&kenv_lock, "kernel environment");
  dynamic_kenv = 1;
}
SYSINIT(kenv, SI_SUB_KMEM, SI_ORDER_ANY, init_dynamic_kenv, nullptr);

extern "C" void freeenv(char *env) {
  if (dynamic_kenv) free(env, M_KENV);
}

extern "C" char *getenv(const char *name) {
  return dynamic_kenv ? dynamic_lookup(name) : static_lookup(name);
}

extern "C" int testenv(const char *name) {
  if (!dynamic_kenv) return static_lookup(name) != nullptr;
  sx_slock(&kenv_lock);
  int i = dynamic_index(name);
  sx_sunlock(&kenv_lock);
  return i >= 0;
}

extern "C" int setenv(const char *name, const char *value) {
  if (!dynamic_kenv) panic("%s: called before SI_SUB_KMEM", __func__);
  size_t namelen = strlen(name) + 1;
  size_t vallen = strlen(value) + 1;
  if (namelen > KENV_MNAMELEN || vallen > KENV_MVALLEN || strchr(name, '=') != nullptr) return -1;
  auto *buf = static_cast<char *>(malloc(namelen + vallen, M_KENV, M_WAITOK));
  snprintf(buf, namelen + vallen, "%s=%s", name, value);

  char *old = nullptr;
  sx_xlock(&kenv_lock);
  int i = dynamic_index(name);
  if (i >= 0) {
    old = kenvp[i];
    kenvp[i] = buf;
  } else {
    for (i = 0; kenvp[i] != nullptr; i++) {
    }
    if (i >= KENV_SIZE) {
      sx_xunlock(&kenv_lock);
      free(buf, M_KENV);
      return -1;
    }
    kenvp[i] = buf;
    kenvp[i + 1] = nullptr;
  }
  sx_xunlock(&kenv_lock);
  free(old, M_KENV);
  return 0;
}

extern "C" int unsetenv(const char *name) {
  if (!dynamic_kenv) panic("%s: called before SI_SUB_KMEM", __func__);
  sx_xlock(&kenv_lock);
  int i = dynamic_index(name);
  if (i < 0) {
    sx_xunlock(&kenv_lock);
    return -1;
  }
  char *old = kenvp[i];
  for (; kenvp[i] != nullptr; i++) kenvp[i] = kenvp[i + 1];
  sx_xunlock(&kenv_lock);
  free(old, M_KENV);
  return 0;
}

extern "C" int getenv_string(const char *name, char *data, int size) {
  char *value = getenv(name);
  if (value == nullptr) return 0;
  if (size > 0) strlcpy(data, value, static_cast<size_t>(size));
  freeenv(value);
  return 1;
}

// A number in the base its prefix selects, optionally followed by one
// binary-multiple suffix (K, M, G or T in either case).
extern "C" int getenv_quad(const char *name, quad_t *data) {
  char *value = getenv(name);
  if (value == nullptr) return 0;
  char *end;
  quad_t q = strtoq(value, &end, 0);
  int ok = end != value;
  int shift = 0;
  if (ok && *end != '\0') {
    switch (*end) {
      case 'T': case 't': shift = 40; break;
      case 'G': case 'g': shift = 30; break;
      case 'M': case 'm': shift = 20; break;
      case 'K': case 'k': shift = 10; break;
      default: ok = 0; break;
    }
    if (end[1] != '\0') ok = 0;
  }
  freeenv(value);
  if (!ok) return 0;
  *data = static_cast<quad_t>(static_cast<u_quad_t>(q) << shift);
  return 1;
}

// The 32-bit getters keep the low 32 bits on every target.
extern "C" int getenv_int(const char *name, int *data) {
  quad_t q;
  if (!getenv_quad(name, &q)) return 0;
  *data = static_cast<int32_t>(q);
  return 1;
}

extern "C" int getenv_long(const char *name, long *data) {
  quad_t q;
  if (!getenv_quad(name, &q)) return 0;
  *data = static_cast<int32_t>(q);
  return 1;
}

extern "C" int getenv_ulong(const char *name, u_long *data) {
  quad_t q;
  if (!getenv_quad(name, &q)) return 0;
  *data = static_cast<uint32_t>(q);
  return 1;
}

extern "C" void tunable_int_init(void *data) {
  auto *d = static_cast<struct tunable_int *>(data);
  getenv_int(d->path, d->var);
}

extern "C" void tunable_long_init(void *data) {
  auto *d = static_cast<struct tunable_long *>(data);
  getenv_long(d->path, d->var);
}

extern "C" void tunable_ulong_init(void *data) {
  auto *d = static_cast<struct tunable_ulong *>(data);
  getenv_ulong(d->path, d->var);
}

extern "C" void tunable_str_init(void *data) {
  auto *d = static_cast<struct tunable_str *>(data);
  getenv_string(d->path, d->var, d->size);
}

namespace {

uvaddr_t user_addr(uvaddr_t base, size_t off) { return base + static_cast<uvaddr_t>(off); }
void *uptr(uvaddr_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// Copies every entry out, as far as the buffer reaches; the result is 0 when
// all of it fit, else the size a complete dump needs.
int kenv_dump(struct thread *td, struct kenv_args *uap) {
  KASSERT(dynamic_kenv, ("kenv: no dynamic environment"));
  size_t room = uap->len > 0 ? static_cast<size_t>(uap->len) : 0;
  size_t done = 0, needed = 0;
  int error = 0;
  sx_slock(&kenv_lock);
  for (int i = 0; kenvp[i] != nullptr; i++) {
    size_t len = strlen(kenvp[i]) + 1;
    needed += len;
    len = MIN(len, room - done);
    if (uap->value != 0 && len > 0) {
      error = copyout(kenvp[i], uptr(user_addr(uap->value, done)), len);
      if (error) break;
      done += len;
    }
  }
  sx_sunlock(&kenv_lock);
  td->td_retval[0] = done == needed ? 0 : static_cast<int32_t>(needed);
  return error;
}

int kenv_get(struct thread *td, struct kenv_args *uap, const char *name) {
  if (uap->len < 0) return EINVAL;  // a negative length would size the copy-out from garbage
  char *value = getenv(name);
  if (value == nullptr) return ENOENT;
  size_t len = MIN(strlen(value) + 1, static_cast<size_t>(uap->len));
  int error = copyout(value, uptr(uap->value), len);
  freeenv(value);
  if (error == 0) td->td_retval[0] = static_cast<int32_t>(len);
  return error;
}

int kenv_set(struct kenv_args *uap, const char *name) {
  if (uap->len <= 0) return EINVAL;
  size_t len = MIN(static_cast<size_t>(uap->len), size_t{KENV_MVALLEN});
  auto *value = static_cast<char *>(malloc(len, M_TEMP, M_WAITOK));
  int error = copyinstr(uptr(uap->value), value, len, nullptr);
  // The only way setenv fails here is a full table: say so rather than
  // report a value as set that is not.
  if (error == 0 && setenv(name, value) != 0) error = ENOMEM;
  free(value, M_TEMP);
  return error;
}

}  // namespace

extern "C" int kenv(struct thread *td, struct kenv_args *uap) {
  if (uap->what == KENV_DUMP) return kenv_dump(td, uap);
  if (uap->what == KENV_SET || uap->what == KENV_UNSET) {
    int error = suser(td);
    if (error) return error;
  }
  auto *name = static_cast<char *>(malloc(KENV_MNAMELEN, M_TEMP, M_WAITOK));
  int error = copyinstr(uptr(uap->name), name, KENV_MNAMELEN, nullptr);
  if (error == 0) {
    switch (uap->what) {
      case KENV_GET: error = kenv_get(td, uap, name); break;
      case KENV_SET: error = kenv_set(uap, name); break;
      case KENV_UNSET: error = unsetenv(name) != 0 ? ENOENT : 0; break;
      default: error = EINVAL; break;
    }
  }
  free(name, M_TEMP);
  return error;
}

// Returns the environment to its state before init_dynamic_kenv, so that
// each test starts from a static block of its own.
extern "C" void kenv_test_reset(void) {
  if (dynamic_kenv) {
    for (int i = 0; kenvp[i] != nullptr; i++) free(kenvp[i], M_KENV);
    free(kenvp, M_KENV);
    sx_destroy(&kenv_lock);
  }
  kenvp = nullptr;
  dynamic_kenv = 0;
  kern_envp = nullptr;
}
