/*
 * Gives the kernel typed calls into whichever file system owns a vnode. A caller's
 * VOP_X(arguments) fills a record on its stack, stamps it with the operation's descriptor, and
 * passes it with the first vnode's v_op to VOP_X_APV. Code that handles operations generically
 * sees just the record's head, and uses the descriptor's offsets to find the vnodes, credential or
 * thread behind it. Row order in the table fixes the order of the slots in vop_vector, so moving a
 * row changes the layout of the vectors, and adding one changes the two asserted sizes.
 */
#pragma once
// The vnode operations: one table below describes all fifty (their argument
// records, which arguments are vnodes, result vnodes, credentials, threads
// and component names, and which vnode arguments an operation releases);
// the records, descriptors, vector slots, dispatch entries and convenience
// calls are all generated from it. Included by sys/vnode.h.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstddef>

// Incomplete types are enough here, because the records hold these structures by pointer and never
// by value.
struct acl;
struct buf;
struct bufobj;
struct cluster_save;
struct componentname;
struct flock;
struct knote;
struct label;
struct mount;
struct thread;
struct ucred;
struct uio;
struct vattr;
struct vm_page;
struct vnode;
struct vop_vector;

// The descriptor of one operation. Offsets are byte offsets in the
// operation's argument record; -1 when the record has no such argument.
struct vop_generic_args;
// A handler of this type can serve any operation: it receives the record under its generic type
// and reads a_desc to learn which operation it was given and where the arguments lie.
typedef int vop_bypass_t(struct vop_generic_args *ap);

// An offset is used by adding it to the address of the record. With 8-byte pointers the lookup
// record has a_desc at 0, a_dvp at 8, a_vpp at 16 and a_cnp at 24. It has neither a credential nor
// a thread, so those two offsets are -1 and must be tested before use.
struct vnodeop_desc {
  const char *vdesc_name;
  // The bit number counts vnode arguments, not argument positions. In rename, tdvp is the fourth
  // argument but the third with role V, so it belongs to bit 2.
  int vdesc_flags;                  // bit n: the operation releases vnode argument n
  // The type is vop_bypass_t, which is why VOP_DECLARE also declares an overload of VOP_X_AP that
  // takes the generic record.
  vop_bypass_t *vdesc_call;         // VOP_X_AP: dispatch on the first vnode
  // A list, because the number of vnodes differs by row: remove, link and rmdir have two, rename
  // has four, the rest have one. A walker must check for the end mark before it adds an entry to
  // the record's address.
  const int *vdesc_vp_offsets;      // vnode arguments, ended by VDESC_NO_OFFSET
  // Locates the struct vnode ** argument, so one more dereference than for a vnode argument leads
  // to the result itself. Rows with such an argument are lookup, cachedlookup, create, mknod,
  // mkdir and symlink.
  int vdesc_vpp_offset;             // result vnode
  int vdesc_cred_offset;
  int vdesc_thread_offset;
  // There is room for one name. Rename has two, so its row gives role N to fcnp and marks tcnp
  // with the role for none; generic code finds the source name here and not the target name.
  int vdesc_componentname_offset;
};
// Offsets count up from 0, so a negative value cannot be mistaken for a real one.
#define VDESC_NO_OFFSET -1
// Rename is the one row that sets these, and it sets all four: 0x1 | 0x2 | 0x4 | 0x8 = 0xf. The
// operation consumes the caller's references to those vnodes, so the caller must not release them
// a second time.
#define VDESC_VP0_WILLRELE 0x1
#define VDESC_VP1_WILLRELE 0x2
#define VDESC_VP2_WILLRELE 0x4
#define VDESC_VP3_WILLRELE 0x8

// Every argument record starts like this.
struct vop_generic_args {
  // This member has to stay first in the generated records too. A pointer to any of them is handed
  // around as a pointer to this struct, and a_desc is read through it before the real record type
  // is known.
  struct vnodeop_desc *a_desc;
};

// Declared by hand and not by a table row, so it has no slot in vop_vector and does not count
// towards VOP_NOPERATIONS.
extern struct vnodeop_desc vop_default_desc;

// The operation table. One row per operation, in slot order:
//   X(name, NAME, release flags, (type, argument, role), ...)
// Roles: V vnode, R result vnode, C credential, T thread, N component name,
// _ none. The record member of argument `x` is `a_x`.
#define VOP_OPERATIONS(X)                                                                            \
  X(islocked, ISLOCKED, 0, (struct vnode *, vp, V), (struct thread *, td, T))                        \
  X(lookup, LOOKUP, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),                          \
    (struct componentname *, cnp, N))                                                                \
  X(cachedlookup, CACHEDLOOKUP, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),              \
    (struct componentname *, cnp, N))                                                                \
  X(create, CREATE, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),                          \
    (struct componentname *, cnp, N), (struct vattr *, vap, _))                                      \
  X(whiteout, WHITEOUT, 0, (struct vnode *, dvp, V), (struct componentname *, cnp, N),               \
    (int, flags, _))                                                                                 \
  X(mknod, MKNOD, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),                            \
    (struct componentname *, cnp, N), (struct vattr *, vap, _))                                      \
  X(open, OPEN, 0, (struct vnode *, vp, V), (int, mode, _), (struct ucred *, cred, C),               \
    (struct thread *, td, T), (int, fdidx, _))                                                       \
  X(close, CLOSE, 0, (struct vnode *, vp, V), (int, fflag, _), (struct ucred *, cred, C),            \
    (struct thread *, td, T))                                                                        \
  X(access, ACCESS, 0, (struct vnode *, vp, V), (int, mode, _), (struct ucred *, cred, C),           \
    (struct thread *, td, T))                                                                        \
  X(getattr, GETATTR, 0, (struct vnode *, vp, V), (struct vattr *, vap, _),                          \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(setattr, SETATTR, 0, (struct vnode *, vp, V), (struct vattr *, vap, _),                          \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(read, READ, 0, (struct vnode *, vp, V), (struct uio *, uio, _), (int, ioflag, _),                \
    (struct ucred *, cred, C))                                                                       \
  X(write, WRITE, 0, (struct vnode *, vp, V), (struct uio *, uio, _), (int, ioflag, _),              \
    (struct ucred *, cred, C))                                                                       \
  X(lease, LEASE, 0, (struct vnode *, vp, V), (struct thread *, td, T), (struct ucred *, cred, C),   \
    (int, flag, _))                                                                                  \
  X(ioctl, IOCTL, 0, (struct vnode *, vp, V), (u_long, command, _), (void *, data, _),               \
    (int, fflag, _), (struct ucred *, cred, C), (struct thread *, td, T))                            \
  X(poll, POLL, 0, (struct vnode *, vp, V), (int, events, _), (struct ucred *, cred, C),             \
    (struct thread *, td, T))                                                                        \
  X(kqfilter, KQFILTER, 0, (struct vnode *, vp, V), (struct knote *, kn, _))                         \
  X(revoke, REVOKE, 0, (struct vnode *, vp, V), (int, flags, _))                                     \
  X(fsync, FSYNC, 0, (struct vnode *, vp, V), (int, waitfor, _), (struct thread *, td, T))           \
  X(remove, REMOVE, 0, (struct vnode *, dvp, V), (struct vnode *, vp, V),                            \
    (struct componentname *, cnp, N))                                                                \
  X(link, LINK, 0, (struct vnode *, tdvp, V), (struct vnode *, vp, V),                               \
    (struct componentname *, cnp, N))                                                                \
  X(rename, RENAME,                                                                                  \
    VDESC_VP0_WILLRELE | VDESC_VP1_WILLRELE | VDESC_VP2_WILLRELE | VDESC_VP3_WILLRELE,               \
    (struct vnode *, fdvp, V), (struct vnode *, fvp, V), (struct componentname *, fcnp, N),          \
    (struct vnode *, tdvp, V), (struct vnode *, tvp, V), (struct componentname *, tcnp, _))          \
  X(mkdir, MKDIR, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),                            \
    (struct componentname *, cnp, N), (struct vattr *, vap, _))                                      \
  X(rmdir, RMDIR, 0, (struct vnode *, dvp, V), (struct vnode *, vp, V),                              \
    (struct componentname *, cnp, N))                                                                \
  X(symlink, SYMLINK, 0, (struct vnode *, dvp, V), (struct vnode **, vpp, R),                        \
    (struct componentname *, cnp, N), (struct vattr *, vap, _), (char *, target, _))                 \
  X(readdir, READDIR, 0, (struct vnode *, vp, V), (struct uio *, uio, _), (struct ucred *, cred, C), \
    (int *, eofflag, _), (int *, ncookies, _), (uint32_t **, cookies, _))                            \
  X(readlink, READLINK, 0, (struct vnode *, vp, V), (struct uio *, uio, _),                          \
    (struct ucred *, cred, C))                                                                       \
  X(inactive, INACTIVE, 0, (struct vnode *, vp, V), (struct thread *, td, T))                        \
  X(reclaim, RECLAIM, 0, (struct vnode *, vp, V), (struct thread *, td, T))                          \
  X(lock, LOCK, 0, (struct vnode *, vp, V), (int, flags, _), (struct thread *, td, T))               \
  X(unlock, UNLOCK, 0, (struct vnode *, vp, V), (int, flags, _), (struct thread *, td, T))           \
  X(bmap, BMAP, 0, (struct vnode *, vp, V), (int64_t, bn, _), (struct bufobj **, bop, _),            \
    (int64_t *, bnp, _), (int *, runp, _), (int *, runb, _))                                         \
  X(strategy, STRATEGY, 0, (struct vnode *, vp, V), (struct buf *, bp, _))                           \
  X(getwritemount, GETWRITEMOUNT, 0, (struct vnode *, vp, V), (struct mount **, mpp, _))             \
  X(print, PRINT, 0, (struct vnode *, vp, V))                                                        \
  X(pathconf, PATHCONF, 0, (struct vnode *, vp, V), (int, name, _), (int *, retval, _))              \
  X(advlock, ADVLOCK, 0, (struct vnode *, vp, V), (void *, id, _), (int, op, _),                     \
    (struct flock *, fl, _), (int, flags, _))                                                        \
  X(reallocblks, REALLOCBLKS, 0, (struct vnode *, vp, V), (struct cluster_save *, buflist, _))       \
  X(getpages, GETPAGES, 0, (struct vnode *, vp, V), (struct vm_page **, m, _), (int, count, _),      \
    (int, reqpage, _), (vm_ooffset_t, offset, _))                                                    \
  X(putpages, PUTPAGES, 0, (struct vnode *, vp, V), (struct vm_page **, m, _), (int, count, _),      \
    (int, sync, _), (int *, rtvals, _), (vm_ooffset_t, offset, _))                                   \
  X(getacl, GETACL, 0, (struct vnode *, vp, V), (int, type, _), (struct acl *, aclp, _),             \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(setacl, SETACL, 0, (struct vnode *, vp, V), (int, type, _), (struct acl *, aclp, _),             \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(aclcheck, ACLCHECK, 0, (struct vnode *, vp, V), (int, type, _), (struct acl *, aclp, _),         \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(closeextattr, CLOSEEXTATTR, 0, (struct vnode *, vp, V), (int, commit, _),                        \
    (struct ucred *, cred, C), (struct thread *, td, T))                                             \
  X(getextattr, GETEXTATTR, 0, (struct vnode *, vp, V), (int, attrnamespace, _),                     \
    (const char *, name, _), (struct uio *, uio, _), (size_t *, size, _), (struct ucred *, cred, C), \
    (struct thread *, td, T))                                                                        \
  X(listextattr, LISTEXTATTR, 0, (struct vnode *, vp, V), (int, attrnamespace, _),                   \
    (struct uio *, uio, _), (size_t *, size, _), (struct ucred *, cred, C), (struct thread *, td, T)) \
  X(openextattr, OPENEXTATTR, 0, (struct vnode *, vp, V), (struct ucred *, cred, C),                 \
    (struct thread *, td, T))                                                                        \
  X(deleteextattr, DELETEEXTATTR, 0, (struct vnode *, vp, V), (int, attrnamespace, _),               \
    (const char *, name, _), (struct ucred *, cred, C), (struct thread *, td, T))                    \
  X(setextattr, SETEXTATTR, 0, (struct vnode *, vp, V), (int, attrnamespace, _),                     \
    (const char *, name, _), (struct uio *, uio, _), (struct ucred *, cred, C),                      \
    (struct thread *, td, T))                                                                        \
  X(setlabel, SETLABEL, 0, (struct vnode *, vp, V), (struct label *, label, _),                      \
    (struct ucred *, cred, C), (struct thread *, td, T))

// ---- expansion helpers ----------------------------------------------------

// VOP_EACH(M, op, args...) applies M(op, type, name, role) to every
// (type, name, role) triple; VOP_EACH_COMMA separates the results by commas.
#define VOP_ARGC_(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
// The arguments push the falling list to the right, and N is whatever lands in ninth place. With
// three triples, places 4 to 8 take 8, 7, 6, 5, 4 and N is 3. A triple counts as one argument
// since its commas are inside parentheses. The limit is eight; the longest row, getextattr, has
// seven.
#define VOP_ARGC(...) VOP_ARGC_(__VA_ARGS__, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// The pasting operator uses its operands unexpanded, so VOP_CAT passes them through one more macro
// first. Without that step VOP_EACH would build a name out of the text VOP_ARGC instead of the
// number it yields.
#define VOP_CAT_(a, b) a##b
#define VOP_CAT(a, b) VOP_CAT_(a, b)
// Putting VOP_UNPAREN in front of the triple strips its parentheses: (struct vnode *, vp, V)
// becomes three bare arguments. They reach VOP_CALL3_ as one argument list of unknown length, and
// the rescan into VOP_CALL3__ then splits them into type, name and role.
#define VOP_CALL3(M, op, t) VOP_CALL3_(M, op, VOP_UNPAREN t)
#define VOP_UNPAREN(...) __VA_ARGS__
#define VOP_CALL3_(M, op, ...) VOP_CALL3__(M, op, __VA_ARGS__)
#define VOP_CALL3__(M, op, type, name, role) M(op, type, name, role)

// A macro is not expanded again inside its own expansion, so repetition needs one rung per length,
// each handling its first triple and passing the others down. Triples come out in table order,
// which gives the record members that order. A row with more than eight arguments needs new rungs
// and a longer VOP_ARGC.
#define VOP_EACH_1(M, op, a) VOP_CALL3(M, op, a)
#define VOP_EACH_2(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_1(M, op, __VA_ARGS__)
#define VOP_EACH_3(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_2(M, op, __VA_ARGS__)
#define VOP_EACH_4(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_3(M, op, __VA_ARGS__)
#define VOP_EACH_5(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_4(M, op, __VA_ARGS__)
#define VOP_EACH_6(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_5(M, op, __VA_ARGS__)
#define VOP_EACH_7(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_6(M, op, __VA_ARGS__)
#define VOP_EACH_8(M, op, a, ...) VOP_CALL3(M, op, a) VOP_EACH_7(M, op, __VA_ARGS__)
// For lookup, with three triples, the pasted name is VOP_EACH_3, which then receives the same
// arguments.
#define VOP_EACH(M, op, ...) VOP_CAT(VOP_EACH_, VOP_ARGC(__VA_ARGS__))(M, op, __VA_ARGS__)

// The second ladder exists for parameter lists, where a comma must stand between items and not
// after the last. For islocked with VOP_PARAM it yields: struct vnode * vp, struct thread * td.
#define VOP_EACHC_1(M, op, a) VOP_CALL3(M, op, a)
#define VOP_EACHC_2(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_1(M, op, __VA_ARGS__)
#define VOP_EACHC_3(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_2(M, op, __VA_ARGS__)
#define VOP_EACHC_4(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_3(M, op, __VA_ARGS__)
#define VOP_EACHC_5(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_4(M, op, __VA_ARGS__)
#define VOP_EACHC_6(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_5(M, op, __VA_ARGS__)
#define VOP_EACHC_7(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_6(M, op, __VA_ARGS__)
#define VOP_EACHC_8(M, op, a, ...) VOP_CALL3(M, op, a), VOP_EACHC_7(M, op, __VA_ARGS__)
#define VOP_EACH_COMMA(M, op, ...) VOP_CAT(VOP_EACHC_, VOP_ARGC(__VA_ARGS__))(M, op, __VA_ARGS__)

// The first argument's name (always the vnode that dispatches).
#define VOP_FIRST_NAME(a, ...) VOP_FIRST_NAME_ a
// VOP_FIRST_NAME writes this macro's name before the first triple, whose own parentheses turn it
// into a call, and the second field comes out. For lookup that is dvp; for rename it is fdvp, so
// the source directory's vector handles a rename.
#define VOP_FIRST_NAME_(type, name, role) name

// These three share the four-parameter shape that VOP_CALL3__ calls, even though op and role go
// unused. The type is written in full before the name, so a table type must be one that works that
// way: pointers and scalars do, arrays and function pointers would need a typedef.
#define VOP_MEMBER(op, type, name, role) type a_##name;
#define VOP_PARAM(op, type, name, role) type name
// Relies on a local record called a in the function being generated, so no argument in the table
// may itself be named a.
#define VOP_STORE(op, type, name, role) a.a_##name = name;

// ---- records, slot types and entries --------------------------------------

#define VOP_DECLARE(op, OP, flags, ...)                                         \
  struct vop_##op##_args {                                                      \
    struct vnodeop_desc *a_desc;                                                \
    VOP_EACH(VOP_MEMBER, op, __VA_ARGS__)                                       \
  };                                                                            \
  typedef int vop_##op##_t(struct vop_##op##_args *ap);                         \
  extern struct vnodeop_desc vop_##op##_desc;                                   \
  int VOP_##OP##_APV(const struct vop_vector *vop, struct vop_##op##_args *ap); \
  int VOP_##OP##_AP(struct vop_##op##_args *ap);                                \
  int VOP_##OP##_AP(struct vop_generic_args *ap);
// Each row yields its record, handler type, descriptor and three prototypes. VOP_X_APV is told
// which vector to use, so a caller may dispatch on one other than the vnode's own; the two
// VOP_X_AP overloads take just the record, once typed and once generic.
VOP_OPERATIONS(VOP_DECLARE)
#undef VOP_DECLARE

// The number of operations.
#define VOP_COUNT_ONE(op, OP, flags, ...) +1
inline constexpr int VOP_NOPERATIONS = 0 VOP_OPERATIONS(VOP_COUNT_ONE);
#undef VOP_COUNT_ONE
// Each row contributes a +1 to the sum, so a row added or dropped by accident stops the build
// here. A deliberate change must update this number and the vector size below.
static_assert(VOP_NOPERATIONS == 50);

// Every descriptor in slot order; the test and the stacking layers walk it.
extern struct vnodeop_desc *const vnodeop_descs[VOP_NOPERATIONS];

// An operation vector: parent, bypass, then one slot per operation in table
// order. Vectors are static, const and never freed; a slot left empty falls
// through to the parent unless the vector has a bypass.
struct vop_vector {
  // The parent is a complete vector, so it can have a parent and a bypass of its own.
  const struct vop_vector *vop_default;
  vop_bypass_t *vop_bypass;
// Each slot is typed with its own operation's record, so putting a handler in the wrong slot is a
// compile error and not a misread record at run time.
#define VOP_SLOT(op, OP, flags, ...) vop_##op##_t *vop_##op;
  VOP_OPERATIONS(VOP_SLOT)
#undef VOP_SLOT
};
// Parent, bypass and fifty slots make 52 pointers with no padding between them. The slot of table
// row n, counted from 0, is therefore pointer n + 2 of the vector.
static_assert(sizeof(struct vop_vector) == 52 * sizeof(void *));

// Convenience calls: VOP_X(arguments...) builds the record on the stack and
// dispatches it on the first vnode's vector. They need the complete vnode,
// so sys/vnode.h includes this header after the record. The entries carry
// no [[nodiscard]]: the results of unlock and print are routinely dropped.
#define VOP_CONVENIENCE(op, OP, flags, ...)                                     \
  inline int VOP_##OP(VOP_EACH_COMMA(VOP_PARAM, op, __VA_ARGS__)) { \
    struct vop_##op##_args a;                                                   \
    a.a_desc = &vop_##op##_desc;                                                \
    VOP_EACH(VOP_STORE, op, __VA_ARGS__)                                        \
    return VOP_##OP##_APV(VOP_FIRST_NAME(__VA_ARGS__)->v_op, &a);               \
  }
