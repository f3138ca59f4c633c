// The vnode-operation dispatch layer: the descriptors of the fifty
// operations and their dispatch entries, all expanded from the operation
// table of sys/vnode_if.h, and the hooks that post kqueue notes on the
// vnodes an operation changed.

#include "sys/event.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

#include <array>

namespace {

// One argument of a record: its role letter and its offset.
struct vop_arg {
  char role;
  int offset;
};

constexpr int kMaxVnodeArgs = 8;

template <size_t N>
constexpr int role_offset(const vop_arg (&argv)[N], char role) {
  for (const vop_arg &a : argv)
    if (a.role == role) return a.offset;
  return VDESC_NO_OFFSET;
}

template <size_t N>
constexpr std::array<int, kMaxVnodeArgs + 1> vnode_offsets(const vop_arg (&argv)[N]) {
  std::array<int, kMaxVnodeArgs + 1> offs{};
  size_t n = 0;
  for (const vop_arg &a : argv)
    if (a.role == 'V') offs[n++] = a.offset;
  for (; n < offs.size(); n++) offs[n] = VDESC_NO_OFFSET;
  return offs;
}

// ---- notes -----------------------------------------------------------------

bool has_knotes(struct vnode *vp) {
  return vp->v_pollinfo != nullptr && !knlist_empty(&vp->v_pollinfo->vpi_selinfo.si_note);
}

void post_note(struct vnode *vp, long hint, int islocked) {
  if (vp == nullptr || (vp->v_vflag & VV_NONOTES) != 0 || !has_knotes(vp)) return;
  knote(&vp->v_pollinfo->vpi_selinfo.si_note, hint, islocked);
}

// ---- hooks -------------------------------------------------------------------
// Overloads on the record type: the catch-alls do nothing.

inline void vop_pre(void *) {}
inline void vop_post(void *, int) {}

void vop_post(struct vop_create_args *a, int rc) {
  if (rc == 0) post_note(a->a_dvp, NOTE_WRITE, 1);
}
void vop_post(struct vop_mknod_args *a, int rc) {
  if (rc == 0) post_note(a->a_dvp, NOTE_WRITE, 1);
}
void vop_post(struct vop_symlink_args *a, int rc) {
  if (rc == 0) post_note(a->a_dvp, NOTE_WRITE, 1);
}
void vop_post(struct vop_mkdir_args *a, int rc) {
  if (rc == 0) post_note(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
}
void vop_post(struct vop_remove_args *a, int rc) {
  if (rc != 0) return;
  post_note(a->a_dvp, NOTE_WRITE, 1);
  post_note(a->a_vp, NOTE_DELETE, 1);
}
void vop_post(struct vop_rmdir_args *a, int rc) {
  if (rc != 0) return;
  post_note(a->a_dvp, NOTE_WRITE | NOTE_LINK, 1);
  post_note(a->a_vp, NOTE_DELETE, 1);
}
void vop_post(struct vop_link_args *a, int rc) {
  if (rc != 0) return;
  post_note(a->a_vp, NOTE_LINK, 1);
  post_note(a->a_tdvp, NOTE_WRITE, 1);
}
void vop_post(struct vop_setattr_args *a, int rc) {
  if (rc == 0) post_note(a->a_vp, NOTE_ATTRIB, 1);
}

// The rename holds: the post hook recomputes from the unchanged record
// exactly which vnodes the pre hook held.
template <class F>
void rename_holds(struct vop_rename_args *a, F f) {
  if (a->a_fdvp != a->a_tdvp) f(a->a_fdvp);
  if (a->a_fvp != a->a_tvp) f(a->a_fvp);
  f(a->a_tdvp);
  if (a->a_tvp != nullptr) f(a->a_tvp);
}

void vop_pre(struct vop_rename_args *a) { rename_holds(a, vhold); }

// Rename has released its vnodes by now: knote takes the list locks.
void vop_post(struct vop_rename_args *a, int rc) {
  if (rc == 0) {
    post_note(a->a_fdvp, NOTE_WRITE, 0);
    post_note(a->a_tdvp, NOTE_WRITE, 0);
    post_note(a->a_fvp, NOTE_RENAME, 0);
    if (a->a_tvp != nullptr) post_note(a->a_tvp, NOTE_DELETE, 0);
  }
  rename_holds(a, vdrop);
}

// ---- dispatch ----------------------------------------------------------------

template <class A>
using vop_slot = int (*vop_vector::*)(A *);

// Steps 1 and 3: the first vector of the chain with the slot or a bypass
// answers.
template <class A>
int vop_call(const struct vop_vector *vop, A *a, vop_slot<A> slot) {
  while (vop != nullptr && vop->*slot == nullptr && vop->vop_bypass == nullptr) vop = vop->vop_default;
  if (vop == nullptr) panic("vnode operation %s: no routine in the vector chain", a->a_desc->vdesc_name);
  if (vop->*slot != nullptr) return (vop->*slot)(a);
  return vop->vop_bypass(reinterpret_cast<struct vop_generic_args *>(a));
}

// A write posts its own notes: NOTE_WRITE when the offset moved, with
// NOTE_EXTEND when it moved past the old size.
int vop_call_write(const struct vop_vector *vop, struct vop_write_args *a, vop_slot<vop_write_args> slot) {
  struct vnode *vp = a->a_vp;
  int64_t ooffset = 0;
  uint64_t osize = 0;
  if (has_knotes(vp)) {
    struct vattr va;
    int error = VOP_GETATTR(vp, &va, a->a_cred, curthread);
    if (error != 0) return error;
    ooffset = a->a_uio->offset;
    osize = va.va_size;
  }
  int rc = vop_call(vop, a, slot);
  int64_t noffset = a->a_uio->offset;
  if (noffset > ooffset) {
    long hint = NOTE_WRITE;
    if (static_cast<uint64_t>(noffset) > osize) hint |= NOTE_EXTEND;
    post_note(vp, hint, 1);
  }
  return rc;
}

template <class A>
int vop_dispatch(const struct vop_vector *vop, A *a, vop_slot<A> slot) {
  vop_pre(a);
  int rc;
  if constexpr (std::is_same_v<A, struct vop_write_args>)
    rc = vop_call_write(vop, a, slot);
  else
    rc = vop_call(vop, a, slot);
  vop_post(a, rc);
  return rc;
}

}  // namespace

// ---- descriptors and entries -------------------------------------------------

struct vnodeop_desc vop_default_desc = {"default", 0, vop_panic<struct vop_generic_args>, nullptr,
                                        VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET, VDESC_NO_OFFSET};

#define VOP_ARGINFO(op, type, name, role) {#role[0], static_cast<int>(offsetof(struct vop_##op##_args, a_##name))}
#define VOP_FIRST_VNODE(a, ...) VOP_FIRST_NAME(a)

#define VOP_DEFINE(op, OP, flags, ...)                                                              \
  namespace {                                                                                       \
  constexpr vop_arg vop_##op##_argv[] = {VOP_EACH_COMMA(VOP_ARGINFO, op, __VA_ARGS__)};             \
  constexpr std::array<int, kMaxVnodeArgs + 1> vop_##op##_vp_offsets = vnode_offsets(vop_##op##_argv); \
  }                                                                                                 \
  int VOP_##OP##_APV(const struct vop_vector *vop, struct vop_##op##_args *ap) {                    \
    return vop_dispatch(vop, ap, &vop_vector::vop_##op);                                            \
  }                                                                                                 \
  int VOP_##OP##_AP(struct vop_##op##_args *ap) {                                                   \
    return VOP_##OP##_APV(ap->VOP_CAT(a_, VOP_FIRST_NAME(__VA_ARGS__))->v_op, ap);                  \
  }                                                                                                 \
  int VOP_##OP##_AP(struct vop_generic_args *ap) {                                                  \
    return VOP_##OP##_AP(reinterpret_cast<struct vop_##op##_args *>(ap));                           \
  }                                                                                                 \
  struct vnodeop_desc vop_##op##_desc = {                                                           \
      "vop_" #op,                                                                                   \
      flags,                                                                                        \
      static_cast<vop_bypass_t *>(&VOP_##OP##_AP),                                                  \
      vop_##op##_vp_offsets.data(),                                                                 \
      role_offset(vop_##op##_argv, 'R'),                                                            \
      role_offset(vop_##op##_argv, 'C'),                                                            \
      role_offset(vop_##op##_argv, 'T'),                                                            \
      role_offset(vop_##op##_argv, 'N'),                                                            \
  };
VOP_OPERATIONS(VOP_DEFINE)
#undef VOP_DEFINE

#define VOP_DESC_ENTRY(op, OP, flags, ...) &vop_##op##_desc,
struct vnodeop_desc *const vnodeop_descs[VOP_NOPERATIONS] = {VOP_OPERATIONS(VOP_DESC_ENTRY)};
#undef VOP_DESC_ENTRY
