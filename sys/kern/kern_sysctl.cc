// The sysctl tree: static nodes of the linker set and dynamic nodes with
// their contexts, lookup by number and by name, the meta-nodes under
// "sysctl", the generic handlers, the request protocol and the system calls.

#include "sys/sysctl.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/vmmeter.h"
#include "vm/vm.h"
#include "vm/vm_extern.h"

// Serves named kernel values through a tree of numbered nodes. Registration keeps each child list
// sorted by number, which the walk in next_ls depends on. kernel_sysctl or userland_sysctl fills a
// sysctl_req with the copy functions for its side and takes sysctllock; sysctl_root then finds the
// node, checks write permission and calls its handler. The handlers here move data through
// SYSCTL_OUT and SYSCTL_IN, which advance the request's cursors. Names are resolved by a meta-node
// in the same tree, and the older kernel-information call is mapped mostly onto numeric paths.
MALLOC_DEFINE(M_SYSCTLOID, "sysctloid", "sysctl dynamic oids");
MALLOC_DEFINE(M_SYSCTLTMP, "sysctltmp", "sysctl temp output buffer");

struct sysctl_oid_list sysctl__children;


namespace {

struct sx sysctllock;
// Automatic numbers start at 256, which leaves the lower ones to nodes that declare a fixed
// number.
int newoid = 256;
bool registered_all;

bool is_node(const struct sysctl_oid *oidp) { return (oidp->oid_kind & CTLTYPE) == CTLTYPE_NODE; }
struct sysctl_oid_list *children_of(struct sysctl_oid *oidp) {
  return static_cast<struct sysctl_oid_list *>(oidp->oid_arg1);
}
// User arguments hold 32-bit addresses; they are widened to a pointer of the kernel's size.
void *uptr(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

// The copy belongs to the node and is freed by sysctl_remove_oid when del is set.
char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  auto *p = static_cast<char *>(malloc(n, M_SYSCTLOID, M_WAITOK));
  bcopy(s, p, n);
  return p;
}

}  // namespace

// ---- registration -------------------------------------------------------

extern "C" struct sysctl_oid *sysctl_find_oidname(const char *name, struct sysctl_oid_list *list) {
  for (struct sysctl_oid *oidp = list->slh_first; oidp != nullptr; oidp = oidp->oid_link)
    if (strcmp(oidp->oid_name, name) == 0) return oidp;
  return nullptr;
}

extern "C" void sysctl_register_oid(struct sysctl_oid *oidp) {
  struct sysctl_oid_list *parent = oidp->oid_parent;
  struct sysctl_oid *p = sysctl_find_oidname(oidp->oid_name, parent);
  // Registering a node name that exists already adds a reference to the old node and leaves oidp
  // unlinked; sysctl_ctx_free relies on this to restore counts. A leaf name that exists is refused
  // with a message only, as the function returns nothing.
  if (p != nullptr) {
    if (is_node(p))
      p->oid_refcnt++;
    else
      printf("can't re-use a leaf (%s)!\n", p->oid_name);
    return;
  }
  // The assigned number is stored in the node, so unlinking and registering it again keeps its
  // place in the order.
  if (oidp->oid_number == OID_AUTO) {
    oidp->oid_number = newoid++;
    if (newoid == 0x7fffffff) panic("out of oids");
  }
  struct sysctl_oid *q = nullptr;
  // q ends as the last entry whose number is not greater: adding 5 to 1, 5, 9 puts it after the
  // existing 5. With no such entry the node becomes the head.
  for (p = parent->slh_first; p != nullptr && p->oid_number <= oidp->oid_number; p = p->oid_link) q = p;
  if (q != nullptr) {
    oidp->oid_link = q->oid_link;
    q->oid_link = oidp;
  } else {
    oidp->oid_link = parent->slh_first;
    parent->slh_first = oidp;
  }
}

extern "C" void sysctl_unregister_oid(struct sysctl_oid *oidp) {
  int error = ENOENT;
  // A number still at OID_AUTO means the node is not linked anywhere.
  if (oidp->oid_number == OID_AUTO) {
    error = EINVAL;
  } else {
    for (struct sysctl_oid **pp = &oidp->oid_parent->slh_first; *pp != nullptr; pp = &(*pp)->oid_link) {
      if (*pp == oidp) {
        *pp = oidp->oid_link;
        error = 0;
        break;
      }
    }
  }
  if (error) printf("%s: failed to unregister sysctl\n", "sysctl_unregister_oid");
}

extern "C" void sysctl_register_all(void *) {
  if (registered_all) return;  // the tree is built once
  registered_all = true;
  sx_init(&sysctllock, "sysctl lock");
  struct sysctl_oid **oidp;
  SET_FOREACH(oidp, sysctl_set) sysctl_register_oid(*oidp);
}
SYSINIT(sysctl, SI_SUB_KMEM, SI_ORDER_ANY, sysctl_register_all, nullptr);

// ---- contexts -----------------------------------------------------------

extern "C" int sysctl_ctx_init(sysctl_ctx_list *ctx) {
  if (ctx == nullptr) return EINVAL;
  ctx->init();
  return 0;
}

extern "C" struct sysctl_ctx_entry *sysctl_ctx_entry_add(sysctl_ctx_list *ctx, struct sysctl_oid *oidp) {
  if (ctx == nullptr || oidp == nullptr) return nullptr;
  auto *e = static_cast<struct sysctl_ctx_entry *>(malloc(sizeof(struct sysctl_ctx_entry), M_SYSCTLOID, M_WAITOK));
  e->entry = oidp;
  // The newest entry goes first, so sysctl_ctx_free meets children before the parents created
  // earlier.
  ctx->insert_head(e);
  return e;
}

extern "C" struct sysctl_ctx_entry *sysctl_ctx_entry_find(sysctl_ctx_list *ctx, struct sysctl_oid *oidp) {
  if (ctx == nullptr || oidp == nullptr) return nullptr;
  for (struct sysctl_ctx_entry *e = ctx->first(); e != nullptr; e = sysctl_ctx_list::next(e))
    if (e->entry == oidp) return e;
  return nullptr;
}

extern "C" int sysctl_ctx_entry_del(sysctl_ctx_list *ctx, struct sysctl_oid *oidp) {
  if (ctx == nullptr || oidp == nullptr) return EINVAL;
  struct sysctl_ctx_entry *e = sysctl_ctx_entry_find(ctx, oidp);
  if (e == nullptr) return ENOENT;
  ctx->remove(e);
  free(e, M_SYSCTLOID);
  return 0;
}

extern "C" int sysctl_ctx_free(sysctl_ctx_list *ctx) {
  if (ctx == nullptr) return EINVAL;
  // Unlink every node first; if one cannot go, put them all back.
  int error = 0;
  struct sysctl_ctx_entry *e;
  for (e = ctx->first(); e != nullptr; e = sysctl_ctx_list::next(e)) {
    // With del 0 this only unlinks or drops a reference, which can still be undone; nothing is
    // freed.
    error = sysctl_remove_oid(e->entry, 0, 0);
    if (error) break;
  }
  // Restoring starts at the last entry that was taken out and goes back to the head, parents
  // before children. With three entries and a failure at the third, it registers the second, then
  // the first. Without a failure it starts at the end and restores them all, because the loop
  // below removes them again for good.
  struct sysctl_ctx_entry *r = e != nullptr ? sysctl_ctx_list::prev(e) : (ctx->empty() ? nullptr : ctx->last());
  for (; r != nullptr; r = sysctl_ctx_list::prev(r)) sysctl_register_oid(r->entry);
  if (error) return EBUSY;
  for (e = ctx->first(); e != nullptr; e = ctx->first()) {
    // The trial pass showed that this entry can go, so a failure now means the tree is damaged.
    if (sysctl_remove_oid(e->entry, 1, 0) != 0)
      panic("sysctl_remove_oid: corrupt tree, entry: %s", e->entry->oid_name);
    ctx->remove(e);
    free(e, M_SYSCTLOID);
  }
  return 0;
}

// ---- dynamic nodes ------------------------------------------------------

extern "C" int sysctl_remove_oid(struct sysctl_oid *oidp, int del, int recurse) {
  if (oidp == nullptr) return EINVAL;
  // Other nodes come from the linker set as static storage, which must not reach free.
  if ((oidp->oid_kind & CTLFLAG_DYN) == 0) {
    printf("can't remove non-dynamic nodes!\n");
    return EINVAL;
  }
  // Children matter only when the last reference goes; a shared node just loses one count below.
  if (is_node(oidp) && oidp->oid_refcnt == 1) {
    struct sysctl_oid_list *list = children_of(oidp);
    if (list->slh_first != nullptr) {
      if (!recurse) return ENOTEMPTY;
      for (struct sysctl_oid *p = list->slh_first, *n; p != nullptr; p = n) {
        // Read before the call, since del can free the child.
        n = p->oid_link;
        int error = sysctl_remove_oid(p, del, recurse);
        if (error) return error;
      }
    }
    // On a trial run the empty list stays, because the node may be registered again.
    if (del) free(list, M_SYSCTLOID);
  }
  if (oidp->oid_refcnt > 1) {
    oidp->oid_refcnt--;
    return 0;
  }
  if (oidp->oid_refcnt == 0) {
    printf("Warning: bad oid_refcnt=%u (%s)!\n", static_cast<unsigned>(oidp->oid_refcnt), oidp->oid_name);
    return EINVAL;
  }
  // Unlinking comes before the frees, as it searches the parent's list for this very pointer.
  sysctl_unregister_oid(oidp);
  if (del) {
    if (oidp->oid_descr != nullptr) free(const_cast<char *>(oidp->oid_descr), M_SYSCTLOID);
    free(const_cast<char *>(oidp->oid_name), M_SYSCTLOID);
    free(oidp, M_SYSCTLOID);
  }
  return 0;
}

extern "C" struct sysctl_oid *sysctl_add_oid(sysctl_ctx_list *ctx, struct sysctl_oid_list *parent, int number,
                                             const char *name, int kind, void *arg1, int arg2,
                                             sysctl_handler_t *handler, const char *fmt, const char *descr) {
  if (parent == nullptr) return nullptr;
  struct sysctl_oid *oidp = sysctl_find_oidname(name, parent);
  if (oidp != nullptr) {
    if (!is_node(oidp)) {
      printf("can't re-use a leaf (%s)!\n", name);
      return nullptr;
    }
    // An existing node is shared: the handler, number, kind and description passed here are
    // ignored. Each such call needs its own sysctl_remove_oid, or a context entry that does it.
    oidp->oid_refcnt++;
    if (ctx != nullptr) sysctl_ctx_entry_add(ctx, oidp);
    return oidp;
  }
  oidp = static_cast<struct sysctl_oid *>(malloc(sizeof(struct sysctl_oid), M_SYSCTLOID, M_WAITOK | M_ZERO));
  oidp->oid_parent = parent;
  oidp->oid_number = number;
  oidp->oid_refcnt = 1;
  // Name and description are copied, but oid_fmt keeps the caller's pointer, so the format must
  // outlive the node.
  oidp->oid_name = dup_text(name);
  oidp->oid_handler = handler;
  oidp->oid_kind = static_cast<uint32_t>(kind) | CTLFLAG_DYN;
  if (is_node(oidp)) {
    auto *list = static_cast<struct sysctl_oid_list *>(
        malloc(sizeof(struct sysctl_oid_list), M_SYSCTLOID, M_WAITOK | M_ZERO));
    // A node owns its child list in oid_arg1, so the arg1 and arg2 passed in are not used.
    oidp->oid_arg1 = list;
  } else {
    oidp->oid_arg1 = arg1;
    oidp->oid_arg2 = arg2;
  }
  oidp->oid_fmt = fmt;
  if (descr != nullptr) oidp->oid_descr = dup_text(descr);
  if (ctx != nullptr) sysctl_ctx_entry_add(ctx, oidp);
  sysctl_register_oid(oidp);
  return oidp;
}

extern "C" int sysctl_move_oid(struct sysctl_oid *oidp, struct sysctl_oid_list *parent) {
  if (oidp->oid_parent == parent) return 0;
  if (sysctl_find_oidname(oidp->oid_name, parent) != nullptr) return EEXIST;
  // Must run before the parent and number change: it looks in oid_parent's list and rejects
  // OID_AUTO. A fresh number is then drawn, since the old one may be taken under the new parent.
  sysctl_unregister_oid(oidp);
  oidp->oid_parent = parent;
  oidp->oid_number = OID_AUTO;
  sysctl_register_oid(oidp);
  return 0;
}

// ---- handlers -----------------------------------------------------------

extern "C" int sysctl_handle_int(SYSCTL_HANDLER_ARGS) {
  // Without a variable the node is a constant held in arg2; it can be read, and a write gets
  // EPERM.
  int32_t tmp = arg2;
  int error = SYSCTL_OUT(req, arg1 != nullptr ? arg1 : &tmp, sizeof(int32_t));
  if (error || req->newptr == nullptr) return error;
  if (arg1 == nullptr) return EPERM;
  return SYSCTL_IN(req, arg1, sizeof(int32_t));
}

extern "C" int sysctl_handle_char(SYSCTL_HANDLER_ARGS) {
  // The caller sees a 32-bit integer though one byte is stored; a new value keeps its low 8 bits,
  // so 300 becomes 44.
  int32_t tmp = arg1 != nullptr ? *static_cast<uint8_t *>(arg1) : static_cast<uint8_t>(arg2);
  int error = SYSCTL_OUT(req, &tmp, sizeof tmp);
  if (error || req->newptr == nullptr) return error;
  if (arg1 == nullptr) return EPERM;
  error = SYSCTL_IN(req, &tmp, sizeof tmp);
  if (error == 0) *static_cast<uint8_t *>(arg1) = static_cast<uint8_t>(tmp);
  return error;
}

extern "C" int sysctl_handle_long(SYSCTL_HANDLER_ARGS) {
  if (arg1 == nullptr) return EINVAL;
  int error = SYSCTL_OUT(req, arg1, sizeof(int32_t));
  if (error || req->newptr == nullptr) return error;
  return SYSCTL_IN(req, arg1, sizeof(int32_t));
}

extern "C" int sysctl_handle_quad(SYSCTL_HANDLER_ARGS) {
  if (arg1 == nullptr) return EINVAL;
  int error = SYSCTL_OUT(req, arg1, sizeof(int64_t));
  if (error || req->newptr == nullptr) return error;
  return SYSCTL_IN(req, arg1, sizeof(int64_t));
}

extern "C" int sysctl_handle_string(SYSCTL_HANDLER_ARGS) {
  char *s = static_cast<char *>(arg1);
  // Output a snapshot, so a string that changes while it is copied out
  // cannot lose its NUL.
  char *tmp;
  size_t outlen;
  for (;;) {
    outlen = strlen(s) + 1;
    tmp = static_cast<char *>(malloc(outlen, M_SYSCTLTMP, M_WAITOK));
    // strlcpy returns the source length; if the string grew since strlen, that is outlen or more,
    // and the copy is made again with a larger buffer.
    if (strlcpy(tmp, s, outlen) < outlen) break;
    free(tmp, M_SYSCTLTMP);
  }
  int error = SYSCTL_OUT(req, tmp, outlen);
  free(tmp, M_SYSCTLTMP);
  if (error || req->newptr == nullptr) return error;
  size_t n = req->newlen - req->newidx;
  // arg2 is the buffer size and one byte is kept for the NUL: with 16, up to 15 characters are
  // accepted; with 0, each write is refused.
  if (n >= static_cast<size_t>(arg2)) return EINVAL;
  error = SYSCTL_IN(req, s, n);
  s[n] = '\0';
  return error;
}

extern "C" int sysctl_handle_opaque(SYSCTL_HANDLER_ARGS) {
  // A copy that slept may have let the data change under it: copy again,
  // up to three times in all, while the copy was interrupted by a switch.
  // With one processor the thread was switched out exactly when the
  // system's switch count moved.
  struct sysctl_req saved = *req;
  int error;
  for (int tries = 1;; tries++) {
    uint32_t before = cnt.v_swtch;
    error = SYSCTL_OUT(req, arg1, static_cast<size_t>(arg2));
    if (error) return error;
    if (cnt.v_swtch == before || tries >= 3) break;
    *req = saved;
  }
  if (req->newptr == nullptr) return error;
  return SYSCTL_IN(req, arg1, static_cast<size_t>(arg2));
}

extern "C" int sysctl_msec_to_ticks(SYSCTL_HANDLER_ARGS) {
  int32_t *ticksp = static_cast<int32_t *>(oidp->oid_arg1);
  // Widened to 64 bits before multiplying. With hz 100, 25 ticks read as 250 ms; writing 15 ms
  // stores 1 tick, while 9 ms comes out as 0 and is refused.
  int32_t ms = static_cast<int32_t>(static_cast<int64_t>(*ticksp) * 1000 / hz);
  int error = sysctl_handle_int(oidp, &ms, 0, req);
  if (error || req->newptr == nullptr) return error;
  int64_t t = static_cast<int64_t>(ms) * hz / 1000;
  if (t < 1) return EINVAL;
  *ticksp = static_cast<int32_t>(t);
  return 0;
}

// Wiring of user pages, from the virtual memory system.
extern "C" {
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);
}

// ---- lookup and dispatch ------------------------------------------------

extern "C" int sysctl_find_oid(int *name, u_int namelen, struct sysctl_oid **noid, int *nindx,
                               struct sysctl_req *req) {
  struct sysctl_oid *oidp = sysctl__children.slh_first;
  u_int indx = 0;
  if (oidp == nullptr) return ENOENT;
  // Only the components the caller gave are read: a meta-node asked about
  // no name at all has nothing to find.
  while (oidp != nullptr && indx < namelen && indx < CTL_MAXNAME) {
    if (oidp->oid_number == name[indx]) {
      indx++;
      // A flag on a parent also applies to what lies below it, as each matched component is
      // checked.
      if (oidp->oid_kind & CTLFLAG_NOLOCK) req->lock = REQ_UNLOCKED;
      if (is_node(oidp)) {
        if (oidp->oid_handler != nullptr || indx == namelen) {
          *noid = oidp;
          if (nindx != nullptr) *nindx = static_cast<int>(indx);
          return 0;
        }
        oidp = children_of(oidp)->slh_first;
      } else if (indx == namelen) {
        *noid = oidp;
        if (nindx != nullptr) *nindx = static_cast<int>(indx);
        return 0;
      } else {
        return ENOTDIR;
      }
    } else {
      oidp = oidp->oid_link;
    }
  }
  return ENOENT;
}

extern "C" int sysctl_root(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int *name = static_cast<int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  struct sysctl_oid *oid;
  int indx;
  int error = sysctl_find_oid(name, namelen, &oid, &indx, req);
  if (error) return error;
  if (is_node(oid) && oid->oid_handler == nullptr) return EISDIR;
  if (req->newptr != nullptr) {
    if ((oid->oid_kind & CTLFLAG_WR) == 0) return EPERM;
    // A request without a thread is the kernel's own: it needs no privilege,
    // but the secure level still holds.
    struct ucred *cred = req->td != nullptr ? req->td->td_ucred : nullptr;
    if (oid->oid_kind & CTLFLAG_SECURE) {
      // The kind word carries the highest secure level at which writing is still allowed.
      error = securelevel_gt(cred, static_cast<int>((oid->oid_kind & CTLMASK_SECURE) >> CTLSHIFT_SECURE));
      if (error) return error;
    }
    if ((oid->oid_kind & CTLFLAG_ANYBODY) == 0 && req->td != nullptr) {
      error = suser_cred(cred, (oid->oid_kind & CTLFLAG_PRISON) ? 1 : 0);
      if (error) return error;
    }
  }
  if (oid->oid_handler == nullptr) return EINVAL;
  // A node's handler gets the unmatched part of the name and its length instead of the node's own
  // arguments.
  if (is_node(oid)) return oid->oid_handler(oid, name + indx, static_cast<int>(namelen) - indx, req);
  return oid->oid_handler(oid, oid->oid_arg1, oid->oid_arg2, req);
}

// ---- copy operations ----------------------------------------------------

namespace {

int sysctl_old_kernel(struct sysctl_req *req, const void *p, size_t l) {
  size_t i = 0;
  if (req->oldptr != nullptr) {
    i = l;
    // With oldlen 10, oldidx 8 and l 4, two bytes are copied, oldidx becomes 12 and the result is
    // ENOMEM.
    if (req->oldlen <= req->oldidx)
      i = 0;
    else if (i > req->oldlen - req->oldidx)
      i = req->oldlen - req->oldidx;
    if (i > 0) bcopy(p, static_cast<char *>(req->oldptr) + req->oldidx, i);
  }
  // Counts the full length even when less or nothing was copied, so the caller learns the size
  // needed.
  req->oldidx += l;
  if (req->oldptr != nullptr && i != l) return ENOMEM;
  return 0;
}

int sysctl_new_kernel(struct sysctl_req *req, void *p, size_t l) {
  if (req->newptr == nullptr) return 0;
  if (req->newlen - req->newidx < l) return EINVAL;
  bcopy(static_cast<const char *>(req->newptr) + req->newidx, p, l);
  req->newidx += l;
  return 0;
}

int sysctl_old_user(struct sysctl_req *req, const void *p, size_t l) {
  size_t i = req->oldidx;
  req->oldidx += l;
  if (req->oldptr == nullptr) return 0;
  // validlen, not oldlen, is the limit: sysctl_wire_old_buffer may have lowered it. Writing 0
  // bytes at the end still succeeds.
  if (i >= req->validlen) return l > 0 ? ENOMEM : 0;
  size_t len = req->validlen - i;
  if (len > l) len = l;
  int error = len > 0 ? copyout(p, static_cast<char *>(req->oldptr) + i, len) : 0;
  if (error) return error;
  return len < l ? ENOMEM : 0;
}

int sysctl_new_user(struct sysctl_req *req, void *p, size_t l) {
  if (req->newptr == nullptr) return 0;
  if (req->newlen - req->newidx < l) return EINVAL;
  int error = copyin(static_cast<const char *>(req->newptr) + req->newidx, p, l);
  req->newidx += l;
  return error;
}

// A wired output buffer is unwired when the request is over.
void finish_request(struct sysctl_req *req) {
  // validlen is the wired length here, set together with REQ_WIRED; 0 means that nothing was
  // wired.
  if (req->lock == REQ_WIRED && req->validlen != 0) vsunlock(req->oldptr, req->validlen);
}

}  // namespace

extern "C" int sysctl_wire_old_buffer(struct sysctl_req *req, size_t len) {
  size_t wiredlen = (len > 0 && len < req->oldlen) ? len : req->oldlen;
  // Applies only to requests that copy out to user memory, and only once: the state is REQ_WIRED
  // afterwards, so a second call changes nothing.
  if (req->lock == REQ_LOCKED && req->oldptr != nullptr && req->oldfunc == sysctl_old_user) {
    if (wiredlen != 0) {
      int error = vslock(req->oldptr, wiredlen);
      if (error != 0) {
        if (error != ENOMEM) return error;
        wiredlen = 0;  // over the wiring limit: nothing may be copied out
      }
      // Touch each page, so that a copy under a mutex finds it present.
      auto *p = static_cast<char *>(req->oldptr);
      for (size_t i = 0; i < wiredlen; i += PAGE_SIZE) {
        // Writing back the byte just read faults the page in for writing too; a negative result
        // marks an unreadable address and is skipped.
        int b = fubyte(p + i);
        if (b >= 0) (void)subyte(p + i, b);
      }
    }
    req->lock = REQ_WIRED;
    req->validlen = wiredlen;
  }
  return 0;
}

extern "C" int kernel_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp,
                             const void *new_, size_t newlen, size_t *retval, int flags) {
  struct sysctl_req req = {};
  req.td = td;
  req.flags = flags;
  if (oldlenp != nullptr) req.oldlen = *oldlenp;
  req.validlen = req.oldlen;
  if (old != nullptr) req.oldptr = old;
  if (new_ != nullptr) {
    req.newlen = newlen;
    req.newptr = new_;
  }
  req.oldfunc = sysctl_old_kernel;
  req.newfunc = sysctl_new_kernel;
  req.lock = REQ_LOCKED;
  // A request made before the start-up record (a test of one subsystem)
  // builds the tree first.
  if (!registered_all) sysctl_register_all(nullptr);
  // Reads take the lock exclusively as well, so requests run one at a time.
  sx_xlock(&sysctllock);
  int error = sysctl_root(nullptr, name, static_cast<int>(namelen), &req);
  finish_request(&req);
  sx_xunlock(&sysctllock);
  if (error && error != ENOMEM) return error;
  // Needing 12 bytes with a buffer of 10 gives 10; without a buffer it gives 12, which is how a
  // caller asks for the size.
  if (retval != nullptr) *retval = (req.oldptr != nullptr && req.oldidx > req.validlen) ? req.validlen : req.oldidx;
  return error;
}

extern "C" int kernel_sysctlbyname(struct thread *td, const char *name, void *old, size_t *oldlenp,
                                   const void *new_, size_t newlen, size_t *retval, int flags) {
  int oid[CTL_MAXNAME + 2];
  // The path of the name2oid meta-node: the text goes in as the new value and the number path
  // comes back as the old one.
  int qoid[2] = {0, 3};
  size_t oidlen = CTL_MAXNAME * sizeof(int);
  size_t plen = 0;
  int error = kernel_sysctl(td, qoid, 2, oid, &oidlen, name, strlen(name), &plen, flags);
  if (error) return error;
  // The lock is dropped between the two calls, so the node may be gone by now; the second lookup
  // starts from the root again.
  return kernel_sysctl(td, oid, static_cast<u_int>(plen / sizeof(int)), old, oldlenp, new_, newlen, retval,
                       flags);
}

extern "C" int userland_sysctl(struct thread *td, int *name, u_int namelen, void *old, size_t *oldlenp,
                               int inkernel, const void *new_, size_t newlen, size_t *retval, int flags) {
  struct sysctl_req req = {};
  req.td = td;
  req.flags = flags;
  if (oldlenp != nullptr) {
    if (inkernel) {
      req.oldlen = *oldlenp;
    } else {
      uint32_t l;
      int error = copyin(oldlenp, &l, sizeof l);
      if (error) return error;
      req.oldlen = l;
    }
  }
  req.validlen = req.oldlen;
  // The whole old buffer must be writable user memory before anything is
  // written to it.
  if (old != nullptr) {
    if (!inkernel && !useracc(old, static_cast<int>(req.oldlen), VM_PROT_WRITE)) return EFAULT;
    req.oldptr = old;
  }
  if (new_ != nullptr) {
    if (!inkernel && !useracc(const_cast<void *>(new_), static_cast<int>(newlen), VM_PROT_READ)) return EFAULT;
    req.newlen = newlen;
    req.newptr = new_;
  }
  req.oldfunc = sysctl_old_user;
  req.newfunc = sysctl_new_user;
  req.lock = REQ_LOCKED;
  if (!registered_all) sysctl_register_all(nullptr);
  int error;
  sx_xlock(&sysctllock);
  do {
    // A handler that returns EAGAIN is run again from the start, so both cursors go back to 0.
    req.oldidx = 0;
    req.newidx = 0;
    error = sysctl_root(nullptr, name, static_cast<int>(namelen), &req);
  } while (error == EAGAIN);
  finish_request(&req);
  sx_xunlock(&sysctllock);
  if (error && error != ENOMEM) return error;
  if (retval != nullptr) *retval = (req.oldptr != nullptr && req.oldidx > req.validlen) ? req.validlen : req.oldidx;
  return error;
}

extern "C" int __sysctl(struct thread *td, struct sysctl_args *uap) {
  int name[CTL_MAXNAME];
  // The upper bound protects the array on the stack; a name of a single component is refused.
  if (uap->namelen > CTL_MAXNAME || uap->namelen < 2) return EINVAL;
  int error = copyin(uptr(uap->name), name, uap->namelen * sizeof(int));
  if (error) return error;
  mtx_lock(&Giant);
  size_t j = 0;
  error = userland_sysctl(td, name, uap->namelen, uptr(uap->old), static_cast<size_t *>(uptr(uap->oldlenp)), 0,
                          uptr(uap->new_), uap->newlen, &j, 0);
  // ENOMEM also writes the length back; if that copy fails, its own error is returned instead.
  if ((error == 0 || error == ENOMEM) && uap->oldlenp != 0) {
    uint32_t l = static_cast<uint32_t>(j);
    int e = copyout(&l, uptr(uap->oldlenp), sizeof l);
    if (e) error = e;
  }
  mtx_unlock(&Giant);
  return error;
}

// ---- the meta-nodes -----------------------------------------------------

SYSCTL_NODE(, 0, sysctl, CTLFLAG_RW, nullptr, "Sysctl internal magic");

namespace {

int sysctl_sysctl_name(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int *name = static_cast<int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  struct sysctl_oid_list *lsp = &sysctl__children;
  int error = 0;
  char buf[10];
  while (namelen) {
    struct sysctl_oid *oid = nullptr;
    if (lsp != nullptr) {
      for (oid = lsp->slh_first; oid != nullptr && oid->oid_number != *name; oid = oid->oid_link) {
      }
    }
    // An unknown number is printed in decimal, and because lsp then becomes null, so is everything
    // after it: 1.9999.5 gives kern.9999.5.
    if (oid == nullptr) {
      snprintf(buf, sizeof buf, "%d", *name);
      if (req->oldidx) error = SYSCTL_OUT(req, ".", 1);
      if (!error) error = SYSCTL_OUT(req, buf, strlen(buf));
      if (error) return error;
      namelen--;
      name++;
      lsp = nullptr;
      continue;
    }
    if (req->oldidx) error = SYSCTL_OUT(req, ".", 1);
    if (!error) error = SYSCTL_OUT(req, oid->oid_name, strlen(oid->oid_name));
    if (error) return error;
    namelen--;
    name++;
    // Numbers below a handler are its arguments and have no names, so they print as numbers.
    lsp = (is_node(oid) && oid->oid_handler == nullptr) ? children_of(oid) : nullptr;
  }
  return SYSCTL_OUT(req, "", 1);
}

// Marks where a path ends: the walk and the name lookup do not go below such a node.
bool leaf_or_handler(struct sysctl_oid *oidp) { return !is_node(oidp) || oidp->oid_handler != nullptr; }

// Depth-first search for the leaf after the path `name`; 0 when found.
int next_ls(struct sysctl_oid_list *lsp, int *name, u_int namelen, int *next, int *len, int level,
            struct sysctl_oid **oidpp) {
  *len = level;
  // Needs the ascending order kept by sysctl_register_oid. With leaves 1.1, 1.2 and 2.1, a search
  // after 1.2 descends into 1, passes both leaves and returns 1; the next sibling, 2, is then
  // searched with namelen 0 and gives 2.1, with *len 2.
  for (struct sysctl_oid *oidp = lsp->slh_first; oidp != nullptr; oidp = oidp->oid_link) {
    *next = oidp->oid_number;
    *oidpp = oidp;
    if (oidp->oid_kind & CTLFLAG_SKIP) continue;
    if (namelen == 0) {
      if (leaf_or_handler(oidp)) return 0;
      if (!next_ls(children_of(oidp), nullptr, 0, next + 1, len, level + 1, oidpp)) return 0;
      *len = level;
      continue;
    }
    if (oidp->oid_number < *name) continue;
    if (oidp->oid_number > *name) {
      if (leaf_or_handler(oidp)) return 0;
      if (!next_ls(children_of(oidp), name + 1, namelen - 1, next + 1, len, level + 1, oidpp)) return 0;
    } else {
      // The caller already has this entry, so the search moves on to its next sibling.
      if (leaf_or_handler(oidp)) continue;
      if (!next_ls(children_of(oidp), name + 1, namelen - 1, next + 1, len, level + 1, oidpp)) return 0;
    }
    // Nothing left below this level: later siblings are taken from their
    // first leaf.
    namelen = 1;
    *len = level;
  }
  return 1;
}

int sysctl_sysctl_next(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  int *name = static_cast<int *>(arg1);
  u_int namelen = static_cast<u_int>(arg2);
  int given[CTL_MAXNAME] = {};
  // Hides the counter of the same name; this one receives the path found.
  int newoid[CTL_MAXNAME] = {};
  int len = 0;
  struct sysctl_oid *last = nullptr;
  if (namelen > CTL_MAXNAME) namelen = CTL_MAXNAME;
  for (u_int i = 0; i < namelen; i++) given[i] = name[i];
  if (next_ls(&sysctl__children, given, namelen, newoid, &len, 1, &last)) return ENOENT;
  // Getting the same path back would make a caller that steps through the tree loop forever, so it
  // is reported and ends the walk.
  if (static_cast<u_int>(len) == namelen) {
    u_int i = 0;
    while (i < namelen && newoid[i] == given[i]) i++;
    if (i == namelen) {
      printf("Bad oid %s", last != nullptr ? last->oid_name : "");
      for (i = 0; i < namelen; i++) printf(":0x%x", static_cast<unsigned>(given[i]));
      printf("\n");
      return ENOENT;
    }
  }
  return SYSCTL_OUT(req, newoid, static_cast<size_t>(len) * sizeof(int));
}

int name2oid(char *name, int *oid, int *len, struct sysctl_oid **oidpp) {
  if (*name == '\0') return ENOENT;
  size_t n = strlen(name);
  // One trailing dot is dropped, so "kern." finds "kern". The text is cut up in place here and by
  // strsep, hence the writable argument.
  if (name[n - 1] == '.') name[n - 1] = '\0';
  struct sysctl_oid_list *lsp = &sysctl__children;
  *len = 0;
  char *p = name;
  for (char *comp = strsep(&p, "."); comp != nullptr; comp = strsep(&p, ".")) {
    if (*len == CTL_MAXNAME) return ENOENT;
    if (lsp == nullptr) return ENOENT;
    struct sysctl_oid *oidp = sysctl_find_oidname(comp, lsp);
    if (oidp == nullptr) return ENOENT;
    *oid++ = oidp->oid_number;
    (*len)++;
    if (p == nullptr) {
      if (oidpp != nullptr) *oidpp = oidp;
      return 0;
    }
    lsp = leaf_or_handler(oidp) ? nullptr : children_of(oidp);
  }
  return ENOENT;
}

int sysctl_sysctl_name2oid(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  (void)arg1;
  (void)arg2;
  size_t n = req->newlen;
  if (n == 0) return ENOENT;
  if (n >= 1024) return ENAMETOOLONG;
  // Names of common length are resolved on the stack, so that looking a
  // node up does not itself change what the memory statistics nodes report.
  char small[128];
  // The limit leaves room for the NUL added below: 127 characters still fit on the stack.
  auto *p = n < sizeof small ? small : static_cast<char *>(malloc(n + 1, M_SYSCTL, M_WAITOK));
  int error = SYSCTL_IN(req, p, n);
  if (error) {
    if (p != small) free(p, M_SYSCTL);
    return error;
  }
  p[n] = '\0';
  int oid[CTL_MAXNAME];
  int len = 0;
  error = name2oid(p, oid, &len, nullptr);
  if (p != small) free(p, M_SYSCTL);
  if (error) return error;
  return SYSCTL_OUT(req, oid, static_cast<size_t>(len) * sizeof(int));
}

int sysctl_sysctl_oidfmt(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  struct sysctl_oid *oid;
  int error = sysctl_find_oid(static_cast<int *>(arg1), static_cast<u_int>(arg2), &oid, nullptr, req);
  if (error) return error;
  if (oid->oid_fmt == nullptr) return ENOENT;
  uint32_t kind = oid->oid_kind;
  // The reply is the kind word followed directly by the format string with its NUL.
  error = SYSCTL_OUT(req, &kind, sizeof kind);
  if (error) return error;
  return SYSCTL_OUT(req, oid->oid_fmt, strlen(oid->oid_fmt) + 1);
}

int sysctl_sysctl_oiddescr(SYSCTL_HANDLER_ARGS) {
  (void)oidp;
  struct sysctl_oid *oid;
  int error = sysctl_find_oid(static_cast<int *>(arg1), static_cast<u_int>(arg2), &oid, nullptr, req);
  if (error) return error;
  if (oid->oid_descr == nullptr) return ENOENT;
  return SYSCTL_OUT(req, oid->oid_descr, strlen(oid->oid_descr) + 1);
}

}  // namespace

// A node with a handler, so that the path being asked about can follow its own number.
SYSCTL_NODE(_sysctl, 1, name, CTLFLAG_RD, sysctl_sysctl_name, "");
SYSCTL_NODE(_sysctl, 2, next, CTLFLAG_RD, sysctl_sysctl_next, "");
// Looking a name up counts as a write, so CTLFLAG_ANYBODY is what lets unprivileged callers do it.
// The number 3 is built into kernel_sysctlbyname.
SYSCTL_PROC(_sysctl, 3, name2oid, CTLFLAG_RW | CTLFLAG_ANYBODY, nullptr, 0, sysctl_sysctl_name2oid, "I", "");
SYSCTL_NODE(_sysctl, 4, oidfmt, CTLFLAG_RD, sysctl_sysctl_oidfmt, "");
SYSCTL_NODE(_sysctl, 5, oiddescr, CTLFLAG_RD, sysctl_sysctl_oiddescr, "");

// ---- the old kernel-information call ------------------------------------

namespace {

// The legacy system-information record: 23 little-endian words, then the
// strings it points at.
constexpr size_t kSysinfoSize = 92;
constexpr size_t kSysinfoStrings = 80;

int sysinfo_record(struct getkerninfo_args *uap, size_t *needed, size_t *sizep) {
  uint32_t words[23] = {};
  char strings[kSysinfoStrings];
  size_t off = 0;
  const char *texts[3] = {ostype, osrelease, machine};
  uint32_t at[3];
  for (int i = 0; i < 3; i++) {
    size_t n = strlen(texts[i]) + 1;
    // A string that does not fit is cut and ended with a NUL inside the space left; once the space
    // is used up, n is 0 and nothing is stored.
    if (off + n > kSysinfoStrings) n = kSysinfoStrings - off;
    bcopy(texts[i], strings + off, n);
    if (n > 0) strings[off + n - 1] = '\0';
    // Offsets count from the start of the record: a first string of 8 bytes puts the second at
    // 100.
    at[i] = static_cast<uint32_t>(kSysinfoSize + off);
    off += n;
  }
  words[0] = at[2];  // machine
  words[8] = at[0];  // system type
  words[9] = at[1];  // release
  *needed = kSysinfoSize + off;
  *sizep = *needed;
  if (uap->where == 0 || uap->size == 0) return 0;
  uint32_t size;
  int error = copyin(uptr(uap->size), &size, sizeof size);
  if (error) return error;
  // The cap keeps the copy inside the strings written above; the rest of the array is
  // uninitialised.
  if (size > *needed) size = static_cast<uint32_t>(*needed);
  *sizep = size;
  // A size of 100 copies the 92 bytes of words, then 8 bytes of strings.
  size_t head = size < kSysinfoSize ? size : kSysinfoSize;
  error = copyout(words, uptr(uap->where), head);
  if (error == 0 && size > kSysinfoSize)
    error = copyout(strings, static_cast<char *>(uptr(uap->where)) + kSysinfoSize, size - kSysinfoSize);
  return error;
}

}  // namespace

extern "C" int ogetkerninfo(struct thread *td, struct getkerninfo_args *uap) {
  int name[6];
  u_int len = 0;
  size_t size = 0, needed = 0;
  bool computed = false;
  int error = 0;
  uint32_t op = static_cast<uint32_t>(uap->op);
  mtx_lock(&Giant);
  // The second byte of op picks the group, and in the first two groups the low byte goes on as a
  // parameter. The 0x0100 group passes the third byte too: 0x020103 gives 2 in name[3] and 3 in
  // name[4].
  switch (op & 0xff00) {
    case 0x0000:
      name[0] = CTL_KERN, name[1] = 14, name[2] = static_cast<int>(op & 0xff), name[3] = uap->arg;
      len = 4;
      break;
    case 0x0100:
      name[0] = CTL_NET, name[1] = 17, name[2] = 0, name[3] = static_cast<int>((op >> 16) & 0xff);
      name[4] = static_cast<int>(op & 0xff), name[5] = uap->arg;
      len = 6;
      break;
    case 0x0200:
      name[0] = CTL_KERN, name[1] = 13, len = 2;
      break;
    case 0x0300:
      name[0] = CTL_KERN, name[1] = 15, len = 2;
      break;
    case 0x0400:
      name[0] = CTL_VM, name[1] = 1, len = 2;
      break;
    case 0x0500:
      name[0] = CTL_VM, name[1] = 2, len = 2;
      break;
    case 0x0600:
      name[0] = CTL_KERN, name[1] = 12, len = 2;
      break;
    case KINFO_BSDI_SYSINFO:
      error = sysinfo_record(uap, &needed, &size);
      computed = true;
      break;
    default:
      error = EOPNOTSUPP;
      break;
  }
  if (!computed && error == 0)
    error = userland_sysctl(td, name, len, uptr(uap->where), static_cast<size_t *>(uptr(uap->size)), 0,
                            nullptr, 0, &size, 0);
  if (error == 0) {
    // The computed record returns its full length even if less was copied; size is what goes back
    // through uap->size.
    size_t result = computed ? needed : size;
    if (td != nullptr) td->td_retval[0] = static_cast<int32_t>(result);
    if (uap->size != 0) {
      uint32_t s = static_cast<uint32_t>(size);
      error = copyout(&s, uptr(uap->size), sizeof s);
    }
  }
  mtx_unlock(&Giant);
  return error;
}
