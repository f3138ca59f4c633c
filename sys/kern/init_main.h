#pragma once
// The start-up unit: the two steps of the start-up driver, the records of the
// banner and the verbose flag, and the search for the init program.

#include "sys/kernel.h"
#include "sys/types.h"

// The services the search for the init program runs on, in the init process:
// stores into its user memory, the exec call and the kernel environment.
struct start_init_ops {
  int (*subyte)(uvaddr_t addr, int byte);       // 0, or -1 on a bad address
  int (*suword)(uvaddr_t addr, uint32_t word);  // 0, or -1 on a bad address
  // Replaces the process image; 0 or an errno.
  int (*execve)(uvaddr_t path, uvaddr_t argv, uvaddr_t envv);
  char *(*getenv)(const char *name);  // a private copy to release, or NULL
  void (*freeenv)(char *value);
};

__BEGIN_DECLS
// Sorts a record list in place by (subsystem, order), unsigned.
void sysinit_sort(struct sysinit **first, struct sysinit **last);
// Sorts and runs the current list (`sysinit` .. `sysinit_end`), switching to
// the pending list whenever a record added records. Never returns.
void sysinit_run(void) __dead2;

void print_caddr_t(void *text);
void set_boot_verbose(void *);

// Builds init's argument block below the user stack top `top` for the
// program named by the `len` characters at `path`; returns the address of
// the argument vector and stores that of the path text in *pathp.
uvaddr_t start_init_args(const struct start_init_ops *ops, uvaddr_t top, const char *path, size_t len,
                         uvaddr_t *pathp);
// Runs the first program of the init path that the exec call accepts,
// building its arguments below `top`; returns once one was started, panics
// "no init" when none was.
void start_init_search(const struct start_init_ops *ops, uvaddr_t top);
__END_DECLS
