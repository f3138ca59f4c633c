#pragma once
// The kernel environment: the loader's name=value texts, read in place
// early in start-up and from an allocated table afterwards, and the `kenv`
// system call that reads and changes that table from user space.

#include "sys/cdefs.h"
#include "sys/malloc.h"
#include "sys/sx.h"
#include "sys/types.h"

// Actions of the kenv system call.
#define KENV_GET 0
#define KENV_SET 1
#define KENV_UNSET 2
#define KENV_DUMP 3

#define KENV_MNAMELEN 128  // a name with its NUL
#define KENV_MVALLEN 128   // a value with its NUL
#define KENV_SIZE 512      // entries of the dynamic table

struct thread;

// Arguments of the kenv system call as the user stack holds them.
struct kenv_args {
  int32_t what;    // KENV_*
  uint32_t name;   // user address of the name
  uint32_t value;  // user address of the value buffer
  int32_t len;     // its length
};
static_assert(sizeof(struct kenv_args) == 16);

MALLOC_DECLARE(M_KENV);

__BEGIN_DECLS
extern char *kern_envp;    // the static block: NUL-terminated texts, then an empty one
extern int envmode;        // 1: start from static_env instead of the loader's block
extern char static_env[];
extern char **kenvp;       // the dynamic table, NULL-terminated
extern int dynamic_kenv;   // 1 once the table exists
extern struct sx kenv_lock;

// The host C library has its own forms of these three; host sources reach
// the kernel's through their link names (tests/env/kenv_names.h).
#if !defined(HALVERN_HOST_CXX)
char *getenv(const char *name) __kname(getenv);
int setenv(const char *name, const char *value) __kname(setenv);
int unsetenv(const char *name) __kname(unsetenv);
#endif
void freeenv(char *env);
int testenv(const char *name);
int getenv_string(const char *name, char *data, int size);
int getenv_quad(const char *name, quad_t *data);
int getenv_int(const char *name, int *data);
int getenv_long(const char *name, long *data);
int getenv_ulong(const char *name, u_long *data);
char *kernenv_next(char *cp);

void init_dynamic_kenv(void *unused);

[[nodiscard]] int kenv(struct thread *td, struct kenv_args *uap);

// For tests only: frees the dynamic table and forgets the static block.
void kenv_test_reset(void);
__END_DECLS
