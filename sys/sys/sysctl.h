#pragma once
// The sysctl tree: named, numbered kernel variables and handlers.

#include "sys/cdefs.h"
#include "sys/linker_set.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct thread;
struct sysctl_oid;
struct sysctl_req;

struct sysctl_oid_list {
  struct sysctl_oid *slh_first;
};

#define SYSCTL_HANDLER_ARGS struct sysctl_oid *oidp, void *arg1, int arg2, struct sysctl_req *req
typedef int sysctl_handler_t(SYSCTL_HANDLER_ARGS);

struct sysctl_oid {
  struct sysctl_oid_list *oid_parent;  // the child list that holds this node
  struct sysctl_oid *oid_link;         // next sibling
  int32_t oid_number;
  uint32_t oid_kind;                   // type in bits 0-3, flags above
  void *oid_arg1;
  int32_t oid_arg2;
  const char *oid_name;
  sysctl_handler_t *oid_handler;
  const char *oid_fmt;
  int32_t oid_refcnt;
  const char *oid_descr;
};

struct sysctl_req {
  struct thread *td;
  int lock;
  void *oldptr;
  size_t oldlen;
  size_t oldidx;
  int (*oldfunc)(struct sysctl_req *, const void *, size_t);
  const void *newptr;
  size_t newlen;
  size_t newidx;
  int (*newfunc)(struct sysctl_req *, void *, size_t);
  size_t validlen;
  int flags;
};

#define CTLTYPE 0xf
#define CTLTYPE_NODE 1
#define CTLTYPE_INT 2
#define CTLTYPE_STRING 3
#define CTLTYPE_QUAD 4
#define CTLTYPE_OPAQUE 5
#define CTLTYPE_STRUCT CTLTYPE_OPAQUE
#define CTLTYPE_UINT 6
#define CTLTYPE_LONG 7
#define CTLTYPE_ULONG 8

#define CTLFLAG_RD 0x80000000u
#define CTLFLAG_WR 0x40000000u
#define CTLFLAG_RW (CTLFLAG_RD | CTLFLAG_WR)
#define CTLFLAG_NOLOCK 0x20000000u
#define CTLFLAG_ANYBODY 0x10000000u
#define CTLFLAG_SECURE 0x08000000u
#define CTLFLAG_PRISON 0x04000000u
#define CTLFLAG_DYN 0x02000000u
#define CTLFLAG_SKIP 0x01000000u
#define CTLMASK_SECURE 0x00f00000u
#define CTLFLAG_TUN 0x00080000u
#define CTLSHIFT_SECURE 20
// Secure at level 1: writes are refused while the secure level is above 1.
#define CTLFLAG_SECURE1 (CTLFLAG_SECURE | (1u << CTLSHIFT_SECURE))

#define OID_AUTO (-1)

#define CTL_KERN 1
#define CTL_VM 2
#define CTL_VFS 3
#define CTL_NET 4
#define CTL_DEBUG 5
#define CTL_HW 6
#define CTL_MACHDEP 7
#define CTL_USER 8
#define CTL_P1003_1B 9

#define CTL_MAXNAME 24  // components of a number path

// Lock states of a request.
#define REQ_UNLOCKED 0
#define REQ_LOCKED 1
#define REQ_WIRED 2

// A context: the dynamic nodes one owner created, newest first.
struct sysctl_ctx_entry {
  struct sysctl_oid *entry;
  tailq_entry<sysctl_ctx_entry> link;
};
using sysctl_ctx_list = tailq<sysctl_ctx_entry, &sysctl_ctx_entry::link>;

#define SYSCTL_OUT(r, p, l) ((r)->oldfunc)((r), (p), (l))
#define SYSCTL_IN(r, p, l) ((r)->newfunc)((r), (p), (l))

// The child list of a node: sysctl_<parent>_children. SYSCTL_CHILDREN of a
// static node is &sysctl_<node>_children.
#define SYSCTL_DECL(name) extern struct sysctl_oid_list sysctl_##name##_children
#define SYSCTL_STATIC_CHILDREN(oid_name) (&sysctl_##oid_name##_children)

#define SYSCTL_OID(parent, nbr, name, kind, a1, a2, handler, fmt, descr)        \
  static struct sysctl_oid sysctl_##parent##_##name = {                         \
      &sysctl_##parent##_children, nullptr, nbr, (uint32_t)(kind), (void *)(a1), \
      (int32_t)(a2), #name, handler, fmt, 0, descr};                            \
  DATA_SET(sysctl_set, sysctl_##parent##_##name)

#define SYSCTL_NODE(parent, nbr, name, access, handler, descr)                     \
  struct sysctl_oid_list sysctl_##parent##_##name##_children;                      \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_NODE | (access),                           \
             (void *)&sysctl_##parent##_##name##_children, 0, handler, "N", descr)

#define SYSCTL_INT(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_INT | (access), ptr, val, sysctl_handle_int, "I", descr)
#define SYSCTL_UINT(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_UINT | (access), ptr, val, sysctl_handle_int, "IU", descr)
#define SYSCTL_LONG(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_LONG | (access), ptr, val, sysctl_handle_long, "L", descr)
#define SYSCTL_ULONG(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_ULONG | (access), ptr, val, sysctl_handle_long, "LU", descr)
#define SYSCTL_QUAD(parent, nbr, name, access, ptr, val, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_QUAD | (access), ptr, val, sysctl_handle_quad, "Q", descr)
#define SYSCTL_STRING(parent, nbr, name, access, arg, len, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_STRING | (access), arg, len, sysctl_handle_string, "A", descr)
#define SYSCTL_OPAQUE(parent, nbr, name, access, ptr, len, fmt, descr) \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr, len, sysctl_handle_opaque, fmt, descr)
#define SYSCTL_STRUCT(parent, nbr, name, access, ptr, type, descr)                              \
  SYSCTL_OID(parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr, sizeof(struct type), sysctl_handle_opaque, \
             "S," #type, descr)
#define SYSCTL_PROC(parent, nbr, name, access, ptr, arg, handler, fmt, descr) \
  SYSCTL_OID(parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

// Dynamic nodes, made at run time and recorded in a context.
#define SYSCTL_CHILDREN(oidp) (reinterpret_cast<struct sysctl_oid_list *>((oidp)->oid_arg1))
#define SYSCTL_ADD_OID(ctx, parent, nbr, name, kind, a1, a2, handler, fmt, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, kind, a1, a2, handler, fmt, descr)
#define SYSCTL_ADD_NODE(ctx, parent, nbr, name, access, handler, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_NODE | (access), nullptr, 0, handler, "N", descr)
#define SYSCTL_ADD_INT(ctx, parent, nbr, name, access, ptr, val, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_INT | (access), ptr, val, sysctl_handle_int, "I", descr)
#define SYSCTL_ADD_UINT(ctx, parent, nbr, name, access, ptr, val, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_UINT | (access), ptr, val, sysctl_handle_int, "IU", descr)
#define SYSCTL_ADD_LONG(ctx, parent, nbr, name, access, ptr, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_LONG | (access), ptr, 0, sysctl_handle_long, "L", descr)
#define SYSCTL_ADD_ULONG(ctx, parent, nbr, name, access, ptr, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_ULONG | (access), ptr, 0, sysctl_handle_long, "LU", descr)
#define SYSCTL_ADD_STRING(ctx, parent, nbr, name, access, arg, len, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_STRING | (access), arg, len, sysctl_handle_string, "A", descr)
#define SYSCTL_ADD_OPAQUE(ctx, parent, nbr, name, access, ptr, len, fmt, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, CTLTYPE_OPAQUE | (access), ptr, len, sysctl_handle_opaque, fmt, descr)
#define SYSCTL_ADD_PROC(ctx, parent, nbr, name, access, ptr, arg, handler, fmt, descr) \
  sysctl_add_oid(ctx, parent, nbr, name, (access), ptr, arg, handler, fmt, descr)

SET_DECLARE(sysctl_set, struct sysctl_oid);

MALLOC_DECLARE(M_SYSCTL);
MALLOC_DECLARE(M_SYSCTLOID);
MALLOC_DECLARE(M_SYSCTLTMP);

// Arguments of the system calls, as 32-bit words of user memory.
struct sysctl_args {
  uint32_t name;     // user address of the number path
  uint32_t namelen;
  uint32_t old;      // user address of the output buffer, or 0
  uint32_t oldlenp;  // user address of its 4-byte length, or 0
  uint32_t new_;     // user address of the new value, or 0
  uint32_t newlen;
};
static_assert(sizeof(struct sysctl_args) == 24);

struct getkerninfo_args {
  int32_t op;
  uint32_t where;  // user address of the output, or 0
  uint32_t size;   // user address of the 4-byte size, or 0
  int32_t arg;
};
static_assert(sizeof(struct getkerninfo_args) == 16);

#define KINFO_BSDI_SYSINFO 0x6500u

__BEGIN_DECLS
extern struct sysctl_oid_list sysctl__children;
SYSCTL_DECL(_kern);
SYSCTL_DECL(_vm);
SYSCTL_DECL(_vfs);
SYSCTL_DECL(_net);
SYSCTL_DECL(_debug);
SYSCTL_DECL(_hw);
SYSCTL_DECL(_machdep);
SYSCTL_DECL(_user);
SYSCTL_DECL(_security);
SYSCTL_DECL(_security_bsd);

SYSCTL_DECL(_sysctl);
SYSCTL_DECL(_debug_sizeof);

int sysctl_handle_int(SYSCTL_HANDLER_ARGS);
int sysctl_handle_char(SYSCTL_HANDLER_ARGS);
// "Long" nodes move 4 bytes: their variables are 32-bit words.
int sysctl_handle_long(SYSCTL_HANDLER_ARGS);
int sysctl_handle_quad(SYSCTL_HANDLER_ARGS);
int sysctl_handle_string(SYSCTL_HANDLER_ARGS);
int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS);
int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS);

// Registration and removal.
void sysctl_register_all(void *arg);
void sysctl_register_oid(struct sysctl_oid *oidp);
void sysctl_unregister_oid(struct sysctl_oid *oidp);
struct sysctl_oid *sysctl_find_oidname(const char *name, struct sysctl_oid_list *list);
struct sysctl_oid *sysctl_add_oid(sysctl_ctx_list *ctx, struct sysctl_oid_list *parent, int number,
                                  const char *name, int kind, void *arg1, int arg2,
                                  sysctl_handler_t *handler, const char *fmt, const char *descr);
int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse);
int sysctl_move_oid(struct sysctl_oid *oidp, struct sysctl_oid_list *parent);
int sysctl_ctx_init(sysctl_ctx_list *ctx);
struct sysctl_ctx_entry *sysctl_ctx_entry_add(sysctl_ctx_list *ctx, struct sysctl_oid *oidp);
struct sysctl_ctx_entry *sysctl_ctx_entry_find(sysctl_ctx_list *ctx, struct sysctl_oid *oidp);
int sysctl_ctx_entry_del(sysctl_ctx_list *ctx, struct sysctl_oid *oidp);
int sysctl_ctx_free(sysctl_ctx_list *ctx);

// Requests.
int sysctl_find_oid(int *name, u_int namelen, struct sysctl_oid **noid, int *nindx, struct sysctl_req *req);
int sysctl_root(SYSCTL_HANDLER_ARGS);
int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len);
int kernel_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp, const void *new_,
                  size_t newlen, size_t *retval, int flags);
// A request on behalf of user space: old, oldlenp and new_ are user
// addresses, unless inkernel says oldlenp is a kernel pointer.
int userland_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp, int inkernel,
                    const void *new_, size_t newlen, size_t *retval, int flags);
int __sysctl(struct thread *td, struct sysctl_args *uap) __kname(__sysctl);
int ogetkerninfo(struct thread *td, struct getkerninfo_args *uap);

// A request from inside the kernel on kernel buffers, by dotted name.
int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                        const void *new_, size_t newlen, size_t *retval, int flags);
__END_DECLS
