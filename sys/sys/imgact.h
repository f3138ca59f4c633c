#pragma once
// The state of one exec, shared by exec and the image activators, and the
// list of activators.

#include "sys/cdefs.h"
#include "sys/provider_info.h"
#include "sys/types.h"

struct nameidata;

struct proc;
struct thread;
struct vnode;
struct vattr;
struct vm_object;
struct sf_buf;
struct sysentvec;

// Sizes of the argument block: the strings, the path, then an
// interpreter's name and its arguments.
#define ARG_MAX 262144
#define EXEC_PATH_MAX 1024
#define EXEC_INTERP_MAX 4096
#define EXEC_ARGBUF_SIZE (ARG_MAX + EXEC_PATH_MAX + EXEC_INTERP_MAX)  // 0x41400
static_assert(EXEC_ARGBUF_SIZE == 0x41400);

// Words reserved for the auxiliary vector when the activator leaves the
// count at 0.
#define AT_COUNT_DEFAULT 30

// The argument block of one exec.
struct image_args {
  char *buf;          // EXEC_ARGBUF_SIZE bytes from the exec submap
  char *begin_argv;   // first argument string (= buf)
  char *begin_envv;   // first environment string
  char *endp;         // next free byte of the string area
  char *fname;        // the path being executed (buf + ARG_MAX)
  int32_t stringspace;  // bytes still free in the string area
  int32_t argc;
  int32_t envc;
};

struct image_params {
  struct proc *proc;           // the process that executes
  void *execlabel;             // always null
  struct vnode *vp;            // the file, locked while the state exists
  struct vm_object *object;    // its memory object, referenced
  struct vattr *attr;          // its attributes
  const char *image_header;    // the mapped first page
  uint32_t entry_addr;         // user entry point
  uint8_t vmspace_destroyed;   // from here on a failure kills the process
  uint8_t interpreted;         // a script: restart with interpreter_name
  char *interpreter_name;      // EXEC_INTERP_MAX bytes of the argument block
  void *auxargs;               // the ELF activator's auxiliary record
  struct sf_buf *firstpage;    // the mapping of the first page, or null
  uint32_t ps_strings;         // last argument of the register set-up (0)
  uint32_t auxarg_size;        // words for the auxiliary vector; 0 means 30
  struct image_args *args;
};

// An activator: 0 when it took the image, -1 when the image is not of its
// kind, else an errno.
struct execsw {
  int (*ex_imgact)(struct image_params *imgp);
  const char *ex_name;
};

// Where the process-strings record points (user layout).
struct ps_strings {
  uint32_t ps_argvstr;   // the argument vector
  int32_t ps_nargvstr;
  uint32_t ps_envstr;    // the environment vector
  int32_t ps_nenvstr;
};
static_assert(sizeof(struct ps_strings) == 16);

// Segments of an exec's path argument.
#define EXEC_SEG_USER 0
#define EXEC_SEG_KERNEL 1

__BEGIN_DECLS
// The activators, null-terminated; replaced whole on every change.
extern const struct execsw **execsw;
extern int ps_arg_cache_limit;

// fname is a kernel address with EXEC_SEG_KERNEL, else a user address.
[[nodiscard]] int exec_copyin_args(struct image_args *args, const char *fname, int segflg, uint32_t argv,
                                   uint32_t envv);
void exec_free_args(struct image_args *args);
[[nodiscard]] int kern_execve(struct thread *td, struct image_args *args, void *mac);
int sys_execve(struct thread *td, void *uap);
int __mac_execve(struct thread *td, void *uap);
[[nodiscard]] int exec_check_permissions(struct image_params *imgp);
[[nodiscard]] int exec_map_first_page(struct image_params *imgp);
void exec_unmap_first_page(struct image_params *imgp);
[[nodiscard]] int exec_new_vmspace(struct image_params *imgp, struct sysentvec *sv);
uint32_t exec_copyout_strings(struct image_params *imgp);
[[nodiscard]] int exec_register(const struct execsw *execsw_arg);
[[nodiscard]] int exec_unregister(const struct execsw *execsw_arg);
// Looks an image's path up (a kernel address), following links, the leaf
// locked; `opening` marks a lookup that opens the file. 0 or an errno.
[[nodiscard]] int exec_namei(struct nameidata *nd, const char *path, bool opening, struct thread *td);
// The load and unload events of an activator's module: register or
// unregister it, printing the given message when that fails.
int exec_module_event(const struct execsw *es, int type, const char *load_failed, const char *unload_failed);
void exec_setregs(struct thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);

// The execution policy's steps of an exec (the provider and origin marks
// of the file are in sys/provider_info.h): the policy decision (process lock held; EPERM refuses the
// exec) and, once the new image is in place, the policy's resource limits.
[[nodiscard]] int policy_eng_at_exec(struct image_params *imgp, struct proc *p);
[[nodiscard]] int policy_eng_enforce_resource_limit(struct thread *td);

// The activators.
int exec_shell_imgact(struct image_params *imgp);
int exec_elf32_imgact(struct image_params *imgp);
__END_DECLS
