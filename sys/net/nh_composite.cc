// Composite next hops: built by a daemon from other next hops. The record
// owns copies of its parameters; the components are referenced unless the
// function says they are only named (3 and 4), the derived next hops are
// the platform's. A change references the new components before it drops
// the old ones, and releases the old derived next hops only once the change
// has been acknowledged.

#include "net/nh_composite.h"

#include "net/if_var.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Creates, changes, deletes and walks composite next hops. A request enters at rnh_comp_request,
// which parses its elements into borrowed pointers, applies the rules for master and backup, and
// passes them to comp_add, comp_change or comp_delete. Parameters are copied first, then component
// references are taken, then the platform supplies derived next hops and accepts the result; until
// that point a failure is rolled back. After it the composite is announced, and an error there
// panics. Lookup helpers follow chains to their last next hop, and a deferred callback drops
// derived next hops that a change replaced.
int debug_rnh_comp;
SYSCTL_INT(_net, OID_AUTO, rnh_comp_debug, CTLFLAG_RW, &debug_rnh_comp, 0, "composite next-hop debug logs");

namespace {

constexpr int kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpGet = 4, kOpGetNext = 5;
constexpr uint16_t kTableNone = 0xffff;
// Nesting limits for the two chain walks. chain_components also picks the function name for its
// log line by comparing with kFinalDepth, so the two values must differ.
constexpr int kFinalDepth = 5, kFwdDepth = 6;
constexpr uint8_t kAfLabel = 37;
// Extended composites take their index from a range of their own; the private bit is passed to the
// general allocator.
constexpr uint8_t kXf2Extended = 0x02, kXf2Private = 0x04;
unsigned comp_count;

// Valid because rnhc_head is the first member of rnh_comp; a null next hop stays null for the same
// reason.
rnh_comp *as_comp(rnh_t *rnh) { return reinterpret_cast<rnh_comp *>(rnh); }
const rnh_comp *as_comp(const rnh_t *rnh) { return reinterpret_cast<const rnh_comp *>(rnh); }

// Accepts null, so the result of an index lookup can be tested directly.
bool is_comp(const rnh_t *rnh) { return rnh != nullptr && rnh->rnh_type == RNH_COMPOSITE; }
// Functions 3 and 4 only name their components.
bool names_only(uint16_t func) { return func == 3 || func == 4; }
// A composite without a function counts as holding its components.
bool names_only(const rnh_comp *c) { return c->rnh_comp_func != nullptr && names_only(*c->rnh_comp_func); }

void release_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

template <class T>
T *copy_block(const void *src, size_t len) {
  auto *p = static_cast<T *>(malloc(len, M_RTNEXTHOP, M_NOWAIT));
  if (p != nullptr) __builtin_memcpy(p, src, len);
  return p;
}

rnh_comp_idlist *copy_list(const rnh_comp_tlv_list *l, int *error) {
  // Computed in 64 bits so that a huge count cannot wrap to a small allocation. A count of
  // 0x40000000 needs more than 4 GB and is reported as ENOMEM.
  uint64_t size = sizeof(rnh_comp_idlist) + uint64_t{l->count} * sizeof(uint32_t);
  auto *out = size <= UINT32_MAX ? static_cast<rnh_comp_idlist *>(malloc(size, M_RTNEXTHOP, M_NOWAIT))
                                 : nullptr;
  if (out == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  // The indexes sit in the same block behind the header, so a single free releases the list.
  out->nhs = out->ids;
  out->count = l->count;
  __builtin_memcpy(out->ids, l->nhs, l->count * sizeof(uint32_t));
  return out;
}

// The blocks of one generation of parameters.
struct blocks {
  uint16_t *func = nullptr;
  rnh_comp_idlist *nhs = nullptr;
  rnh_comp_opaque *opaque = nullptr;
  rnh_comp_idlist *derived = nullptr;
  uint16_t *param2 = nullptr;
  // Frees the blocks but leaves the pointers as they are, so a caller that goes on using the
  // structure must reset it.
  void free_all() { nh_comp_free_tlv_components(func, nhs, opaque, derived, param2); }
};

// All or nothing: if one copy fails, those already made are freed and *b is left empty. The
// sources stay the request's.
int copy_parms(const rnh_comp_parms *p, blocks *b) {
  int error = 0;
  auto fail = [&](int e) {
    b->free_all();
    *b = {};
    return e;
  };
  if (p->func != nullptr && (b->func = copy_block<uint16_t>(p->func, sizeof(uint16_t))) == nullptr)
    return fail(ENOMEM);
  if (p->nhs != nullptr && (b->nhs = copy_list(p->nhs, &error)) == nullptr) return fail(error);
  if (p->derived != nullptr && (b->derived = copy_list(p->derived, &error)) == nullptr) return fail(error);
  // Empty opaque data gets no block, because nh_comp_free_tlv_components panics on a block of
  // length 0.
  if (p->opaque != nullptr && p->opaque->data_len != 0) {
    uint32_t n = p->opaque->data_len;
    b->opaque = static_cast<rnh_comp_opaque *>(malloc(sizeof(rnh_comp_opaque) + n, M_RTNEXTHOP, M_NOWAIT));
    if (b->opaque == nullptr) return fail(ENOMEM);
    b->opaque->data = b->opaque->bytes;
    b->opaque->nhc_opaque_data_len = n;
    __builtin_memcpy(b->opaque->bytes, p->opaque->data, n);
  }
  if (p->param2 != nullptr && (b->param2 = copy_block<uint16_t>(p->param2, sizeof(uint16_t))) == nullptr)
    return fail(ENOMEM);
  return 0;
}

// Copies pointers, not contents: the result shares its blocks with the composite, and one of the
// two must not free them while the other still uses them.
blocks current_blocks(const rnh_comp *c) {
  blocks b;
  b.func = c->rnh_comp_func;
  b.nhs = c->rnh_comp_nh_list;
  b.opaque = c->rnh_comp_opaque;
  b.derived = c->rnh_comp_derived_nh_list;
  b.param2 = c->rnh_comp_param2;
  return b;
}

// Overwrites the pointers without freeing the old blocks; the caller must have kept or freed them
// beforehand.
void store_blocks(rnh_comp *c, const blocks &b) {
  c->rnh_comp_func = b.func;
  c->rnh_comp_nh_list = b.nhs;
  c->rnh_comp_opaque = b.opaque;
  c->rnh_comp_derived_nh_list = b.derived;
  c->rnh_comp_param2 = b.param2;
}

// A missing list needs no references, so it counts as success.
int list_ref(const rnh_comp_idlist *l) { return l != nullptr ? nh_comp_subnh_ref(l->count, l->nhs, 0, nullptr) : 0; }
int list_unref(const rnh_comp_idlist *l) { return l != nullptr ? nh_comp_subnh_ref(0, nullptr, l->count, l->nhs) : 0; }

// The platform's answer and the list must agree: a list exactly when derived next hops are
// required. A mismatch would leave references nobody accounts for.
void check_derived(int required, const rnh_comp *c) {
  bool has = c->rnh_comp_derived_nh_list != nullptr;
  if (!((!required && !has) || (required && has)))
    panic("Assertion %s failed!",
          "(!derived_nh_required && !rnh_comp->rnh_comp_derived_nh_list) || "
          "(derived_nh_required && rnh_comp->rnh_comp_derived_nh_list)");
}

// The family record of an add (step 3); *local says it is the table's.
int add_family(const rnh_req *req, struct iff **out, bool *local) {
  *out = nullptr;
  *local = false;
  if (req->rnhr_ifl_index != 0 && req->rnhr_af != 0) {
    struct iff *iff = rt_iff_lookup(req->rnhr_af, req->rnhr_ifl_index);
    // Without a family record the interface itself is looked up, so that the next test can tell a
    // real device from one with device index 0.
    const ifl_t *ifl = iff != nullptr ? iff->iff_ifl
                                      : (rt_ifl_exists(req->rnhr_ifl_index) ? ifl_lookup_index(req->rnhr_ifl_index)
                                                                            : nullptr);
    if (ifl != nullptr && ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_index != 0) {
      // On a real device the family must be configured. A device with index 0 falls through to the
      // table's local record instead.
      if (iff == nullptr) return ENOENT;
      *out = iff;
      return 0;
    }
  }
  struct rtb *rtb = rt_table_get(req->rnhr_af, req->rnhr_rtb_id);
  *out = rtb != nullptr ? rt_table_local_iff(rtb, req->rnhr_af) : nullptr;
  // A table was named but has no local record for the family. With kTableNone or family 0 the
  // composite is allowed to have no interface record.
  if (*out == nullptr && req->rnhr_rtb_id != kTableNone && req->rnhr_af != 0) return ENOENT;
  *local = *out != nullptr;
  return 0;
}

// Each failure path undoes what was done so far. The steps run in order of how hard they are to
// undo, and the record is attached only after the platform has accepted it.
int comp_add(rnh_req *req, const rnh_comp_parms *p) {
  uint8_t xf2 = static_cast<uint8_t>(req->rnhr_xflags2);
  rnh_comp *c;
  if (xf2 & kXf2Extended) {
    c = static_cast<rnh_comp *>(malloc(sizeof(rnh_comp), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
    if (c == nullptr) return ENOMEM;
    // The block came from malloc directly and has no index yet, so it is freed here rather than
    // through rnh_free.
    if (int error = rnh_index_alloc(&c->rnhc_head, req->rnhr_index, NHID_RANGE_EXTENDED)) {
      free(c, M_RTNEXTHOP);
      return error;
    }
  } else {
    c = as_comp(rnh_alloc2(sizeof(rnh_comp), req->rnhr_index, (xf2 & kXf2Private) != 0));
  }
  // Catches a failed rnh_alloc2; the extended branch has dealt with its own failure.
  if (c == nullptr) return ENOMEM;
  rnh_t *head = &c->rnhc_head;
  uint8_t af = req->rnhr_af_override != 0 ? req->rnhr_af_override : req->rnhr_af;
  head->rnh_output = rnh_comp_output;
  head->rnh_free_func = rnh_comp_free;
  head->rnh_refcnt = 1;  // the creator's
  head->rnh_type = RNH_COMPOSITE;
  // RNHF_RELEASE is forced on, so that a composite whose count falls to zero is released whatever
  // flags the request had.
  head->rnh_flags = static_cast<uint8_t>(req->rnhr_flags | RNHF_RELEASE);
  head->rnh_xflags2 = xf2;
  head->rnh_rtb_id = req->rnhr_rtb_id;
  head->rnh_af = af;

  struct iff *iff = nullptr;
  bool local = false;
  if (int error = add_family(req, &iff, &local)) {
    rnh_free(head);
    return error;
  }
  head->rnh_iff = iff;
  if (int error = rnh_comp_setup_parms(kOpAdd, head, p)) {
    // rnh_comp_setup_parms stores nothing when it fails, so there are no blocks to free.
    rnh_free(head);
    return error;
  }
  // Read after the parameters are stored, because it depends on the function now in the composite.
  bool counted = !names_only(c);
  auto fail = [&](int error, bool derived_held) {
    if (counted) (void)list_unref(c->rnh_comp_nh_list);
    if (derived_held) (void)list_unref(c->rnh_comp_derived_nh_list);
    current_blocks(c).free_all();
    // Clears the pointers to the freed blocks before rnh_free gets the record, so they cannot be
    // freed again.
    store_blocks(c, {});
    rnh_free(head);
    return error;
  };
  if (counted)
    if (int error = list_ref(c->rnh_comp_nh_list)) {
      // nh_comp_subnh_ref has already given back the references it took, so fail must not drop
      // them a second time.
      counted = false;
      return fail(error, false);
    }
  // The derived list a backup is handed holds no references: the platform
  // takes them, or builds the next hops and a list of its own.
  rnh_comp_idlist *given = c->rnh_comp_derived_nh_list;
  int required = 0;
  if (int error = rnh_comp_alloc_derived_nh(kOpAdd, head, given, &required)) return fail(error, false);
  check_derived(required, c);
  // The platform has put a list of its own in place, so the copied one is just memory: it is freed
  // without dropping references.
  if (given != nullptr && c->rnh_comp_derived_nh_list != given) free(given, M_RTNEXTHOP);
  // From here the derived next hops hold references, hence the true argument.
  if (int error = rnh_comp_platform_proc_add(req, head)) return fail(error, true);

  rnh_attach(head);
  if (req->rnhr_af_override != 0) head->rnh_af = req->rnhr_af_override;
  rnh_change(head);
  // The composite is already attached and has no rollback path any more, so an error is fatal.
  if (int error = rnh_comp_send(head->rnh_index, kOpAdd))
    panic("%s(): returns unexpected err (%d)\n", "rnh_comp_request", error);
  if (local) {
    if (struct rtb *rtb = rt_table_get(rt_iff_af(iff), req->rnhr_rtb_id)) {
      rtb->rtb_refcnt++;
      // Records that this composite holds a table reference, so that the count can be returned
      // when the composite goes.
      head->rnh_kflags |= RNHKF_RTB_REF;
    }
  }
  comp_count++;
  *req->rnhr_result = head;
  return 0;
}

// Works with two snapshots of the block pointers, kept and now. A parameter the request omits has
// the same pointer in both, and that equality decides what is freed, referenced or restored.
int comp_change(rnh_req *req, rnh_t *rnh, const rnh_comp_parms *p) {
  rnh_comp *c = as_comp(rnh);
  blocks kept = current_blocks(c);
  // Taken before the new parameters are stored, because the old function decides whether the old
  // components hold references.
  bool old_counted = !names_only(c);
  if (int error = rnh_comp_setup_parms(kOpChange, rnh, p)) return error;
  blocks now = current_blocks(c);
  bool new_counted = !names_only(c);
  // Tells whether the derived next hops must be rebuilt. A backup compares the derived list it was
  // sent with its own; a master compares the components and the function they are derived from.
  bool differs;
  if (rt_is_replicated())
    differs = is_diff_nhids(kept.derived, now.derived, 1);
  else
    differs = is_diff_nhids(kept.nhs, now.nhs, 0) || (kept.func != nullptr) != (now.func != nullptr) ||
              (kept.func != nullptr && *kept.func != *now.func);
  // New references before the old ones go, so a next hop in both lists
  // never reaches zero.
  bool reref = now.nhs != kept.nhs || old_counted != new_counted;
  // A backup's new derived list holds no references yet; the derived list
  // the platform leaves holds the platform's.
  rnh_comp_idlist *given = now.derived != kept.derived ? now.derived : nullptr;
  // The derived list the composite will end up with. It starts as the old one and moves on only
  // after the platform has succeeded, so fail knows what to release.
  rnh_comp_idlist *derived = kept.derived;
  bool nhs_held = false;
  auto fail = [&](int error) {
    if (nhs_held) (void)list_unref(now.nhs);
    if (derived != kept.derived && derived != nullptr) {
      (void)list_unref(derived);
      if (derived != given) free(derived, M_RTNEXTHOP);
    }
    // Collects just the blocks this change brought in. Blocks shared with the old generation must
    // survive, since the composite goes back to them.
    blocks fresh;
    if (now.func != kept.func) fresh.func = now.func;
    if (now.nhs != kept.nhs) fresh.nhs = now.nhs;
    if (now.opaque != kept.opaque) fresh.opaque = now.opaque;
    fresh.derived = given;
    if (now.param2 != kept.param2) fresh.param2 = now.param2;
    fresh.free_all();
    store_blocks(c, kept);
    return error;
  };
  if (reref && new_counted) {
    if (int error = list_ref(now.nhs)) return fail(error);
    nhs_held = true;
  }
  if (given != nullptr && !differs) {
    // The same derived next hops again: the composite keeps its list.
    c->rnh_comp_derived_nh_list = kept.derived;
    // Memory only: the new list never got references, so none are dropped.
    free(given, M_RTNEXTHOP);
    given = nullptr;
  }
  if (differs) {
    int required = 0;
    // If this fails, derived still equals the old list, so fail drops no derived references.
    if (int error = rnh_comp_alloc_derived_nh(kOpChange, rnh, given, &required)) return fail(error);
    derived = c->rnh_comp_derived_nh_list;
    check_derived(required, c);
  }
  if (int error = rnh_comp_platform_proc_change(req, rnh)) return fail(error);
  // Follows the last step that can fail and comes after the new references, so the old components
  // are let go once nothing needs rolling back.
  if (reref && old_counted) (void)list_unref(kept.nhs);
  // The platform built its own list, so the array from the request is no longer needed.
  if (given != nullptr && derived != given) free(given, M_RTNEXTHOP);
  rnh_change(rnh);
  if (int error = rnh_comp_send(rnh->rnh_index, kOpChange))
    panic("%s(): returns unexpected err = %d\n", "rnh_comp_request", error);
  // A replaced derived list is released once the change is acknowledged.
  if (derived != kept.derived && kept.derived != nullptr)
    if (rnh_comp_delay_unref(rnh, kOpChange, kept.derived) != 0) panic("Assertion %s failed!", "!err");
  // The old derived list is left out on purpose: rnh_comp_delay_unref now owns it and frees it
  // later.
  blocks replaced;
  if (now.func != kept.func) replaced.func = kept.func;
  if (now.nhs != kept.nhs) replaced.nhs = kept.nhs;
  if (now.opaque != kept.opaque) replaced.opaque = kept.opaque;
  if (now.param2 != kept.param2) replaced.param2 = kept.param2;
  replaced.free_all();
  *req->rnhr_result = rnh;
  return 0;
}

int comp_delete(rnh_t *rnh) {
  // The flag makes sure the creator's reference is dropped once, however often the delete comes. A
  // repeat is an error on a master; on a backup it releases a composite that nobody holds.
  if (rnh->rnh_kflags & RNHKF_DELETING) {
    if (!rt_is_replicated()) return ENOENT;
    release_unheld(rnh);
    return 0;
  }
  // Set before the unhold, since the composite may no longer exist afterwards.
  rnh->rnh_kflags |= RNHKF_DELETING;
  rnh_unhold(rnh);  // the creator's
  return 0;
}

// Returns the component list if the next hop is a chain that may be followed, otherwise null.
// Depth starts at 0, so a limit of 5 lets levels 0 to 4 through and ends the recursion on nested
// composites.
const rnh_comp_idlist *chain_components(rnh_t *rnh, int depth, int limit) {
  if (!is_comp(rnh)) return nullptr;
  if (depth >= limit) {
    kern_log(LOG_ERR, "%s(): Too many composition levels found at NH idx %u, type %u\n",
             limit == kFinalDepth ? "rnh_comp_get_final_nh" : "rnh_comp_get_fwding_nh", rnh->rnh_index,
             static_cast<unsigned>(rnh->rnh_type));
    return nullptr;
  }
  const rnh_comp *c = as_comp(rnh);
  if (c->rnh_comp_func == nullptr) panic("Assertion %s failed!", "comp_func");
  if (*c->rnh_comp_func != RNH_COMP_FUNC_CHAIN || c->rnh_comp_nh_list == nullptr) return nullptr;
  return c->rnh_comp_nh_list;
}

// Follows the last component of each chain. If a chain is {10, 20} and 20 is itself a chain {30,
// 31}, the search continues with 31.
rnh_t *final_nh(struct rtentry *rt, rnh_t *rnh, int use_first, struct rtb *rtb, int depth) {
  const rnh_comp_idlist *l = chain_components(rnh, depth, kFinalDepth);
  if (l == nullptr || l->count == 0) return nullptr;
  rnh_t *last = nhid_lookup_idx(l->nhs[l->count - 1]);
  if (is_comp(last)) return final_nh(rt, last, use_first, rtb, depth + 1);
  return rnh_get_final_nh(rt, last, use_first, rtb);
}

}  // namespace

// The result points into the request's elements and is valid only as long as they are. Unknown
// types are skipped, and if a type occurs twice the later element wins.
int rnh_comp_parms_from_tlvs(const struct rnh_tlv *const *tlvs, unsigned count, struct rnh_comp_parms *out) {
  *out = {};
  for (unsigned i = 0; tlvs != nullptr && i < count; i++) {
    const rnh_tlv *t = tlvs[i];
    if (t == nullptr) continue;
    if (t->tlv_value == nullptr) return EINVAL;
    switch (t->tlv_type) {
      case RNH_COMP_TLV_FUNC: case RNH_COMP_TLV_PARAM2: {
        if (t->tlv_len < sizeof(uint16_t)) return EINVAL;
        const auto *v = static_cast<const uint16_t *>(t->tlv_value);
        (t->tlv_type == RNH_COMP_TLV_FUNC ? out->func : out->param2) = v;
        break;
      }
      case RNH_COMP_TLV_NHS: case RNH_COMP_TLV_DERIVED: {
        if (t->tlv_len < sizeof(rnh_comp_tlv_list)) return EINVAL;
        const auto *l = static_cast<const rnh_comp_tlv_list *>(t->tlv_value);
        // An empty list cannot be stored: released lists always hold indexes.
        if (l->count == 0 || l->nhs == nullptr) return EINVAL;
        (t->tlv_type == RNH_COMP_TLV_NHS ? out->nhs : out->derived) = l;
        break;
      }
      case RNH_COMP_TLV_OPAQUE: {
        if (t->tlv_len < sizeof(rnh_comp_tlv_opaque)) return EINVAL;
        const auto *o = static_cast<const rnh_comp_tlv_opaque *>(t->tlv_value);
        // Opaque data of length 0 is accepted without a pointer; copy_parms then stores nothing
        // for it.
        if (o->data_len != 0 && o->data == nullptr) return EINVAL;
        out->opaque = o;
        break;
      }
      default: break;
    }
  }
  return 0;
}

// Stores copies of the parameters given and leaves the others alone. All checks come before the
// first store, so a failure leaves the composite unchanged. Replaced blocks are not freed, so a
// caller that changes a composite must have saved them.
int rnh_comp_setup_parms(int op, rnh_t *rnh, const struct rnh_comp_parms *p) {
  rnh_comp *c = as_comp(rnh);
  blocks b;
  if (int error = copy_parms(p, &b)) return error;
  if (b.nhs != nullptr) {
    // The function arriving with the list counts before the stored one, because it will govern the
    // new components.
    const uint16_t *func = b.func != nullptr ? b.func : c->rnh_comp_func;
    if (func == nullptr) {
      b.free_all();
      return EINVAL;
    }
    // Components that are merely named may refer to next hops that do not exist; counted ones must
    // all be found.
    if (!names_only(*func))
      if (int error = check_nh_ids(b.nhs)) {
        b.free_all();
        return error;
      }
  }
  if (b.func != nullptr) c->rnh_comp_func = b.func;
  if (b.nhs != nullptr) c->rnh_comp_nh_list = b.nhs;
  if (b.opaque != nullptr) c->rnh_comp_opaque = b.opaque;
  if (b.derived != nullptr) c->rnh_comp_derived_nh_list = b.derived;
  if (b.param2 != nullptr) c->rnh_comp_param2 = b.param2;
  (void)op;
  return 0;
}

int check_nh_ids(const struct rnh_comp_idlist *list) {
  for (uint32_t i = 0; list != nullptr && i < list->count; i++)
    if (nhid_lookup_idx(list->nhs[i]) == nullptr) return ENOENT;
  return 0;
}

// Takes all new references before dropping any, so a next hop named in both lists stays held. An
// index listed twice is counted twice. If an added index is unknown, the references taken so far
// are returned and nothing is dropped.
int nh_comp_subnh_ref(uint32_t add_count, const uint32_t *add, uint32_t drop_count, const uint32_t *drop) {
  for (uint32_t i = 0; i < add_count; i++) {
    rnh_t *nh = nhid_lookup_idx(add[i]);
    if (nh == nullptr) {
      for (uint32_t j = 0; j < i; j++) rnh_unhold(nhid_lookup_idx(add[j]));
      return ENOENT;
    }
    rnh_hold(nh);
  }
  for (uint32_t i = 0; i < drop_count; i++) {
    rnh_t *nh = nhid_lookup_idx(drop[i]);
    // A held next hop cannot have disappeared, so a failed lookup means the counts are broken.
    if (nh == nullptr) panic("Assertion %s failed!", "rnh");
    // This may release the next hop. The index is therefore looked up again before the pointer is
    // read.
    rnh_unhold(nh);
    // A master's next hop that only adder 1 still holds goes with it.
    if (!rt_is_replicated() && nhid_lookup_idx(drop[i]) == nh && is_nh_adder(nh, 1) && nh->rnh_refcnt == 1)
      rnh_unhold(nh);
  }
  return 0;
}

// Order matters: {10, 11} and {11, 10} differ. The same list, or none on both sides, is no
// difference, and one missing list is.
bool is_diff_nhids(const struct rnh_comp_idlist *old_nhs, const struct rnh_comp_idlist *new_nhs, unsigned kind) {
  if (old_nhs == new_nhs) return false;
  if ((old_nhs == nullptr) != (new_nhs == nullptr)) return true;
  if (kind > 1) panic("%s(): Unknown next hop list type %u.\n", "is_diff_nhids", kind);
  if (old_nhs->count != new_nhs->count) return true;
  for (uint32_t i = 0; i < old_nhs->count; i++)
    if (old_nhs->nhs[i] != new_nhs->nhs[i]) return true;
  return false;
}

rnh_t *rnh_comp_get_nth_component(rnh_t *rnh, uint32_t n) {
  if (!is_comp(rnh)) return nullptr;
  const rnh_comp_idlist *l = as_comp(rnh)->rnh_comp_nh_list;
  // Counting starts at 0; a position past the end gives null.
  return l != nullptr && n < l->count ? nhid_lookup_idx(l->nhs[n]) : nullptr;
}

rnh_t *rnh_comp_get_final_nh(struct rtentry *rt, rnh_t *comp, void *use_first, struct rtb *rtb) {
  // Only whether use_first is null matters; what it points to is not read.
  return final_nh(rt, comp, use_first != nullptr, rtb, 0);
}

rnh_t *rnh_comp_get_fwding_nh(rnh_t *rnh, int depth) {
  const rnh_comp_idlist *l = chain_components(rnh, depth, kFwdDepth);
  if (l == nullptr || l->count == 0) return nullptr;
  rnh_t *last = nhid_lookup_idx(l->nhs[l->count - 1]);
  if (is_comp(last)) return rnh_comp_get_fwding_nh(last, depth + 1);
  // The depth is passed on, so the nesting limit keeps counting outside this function.
  return rnh_get_forwarding_nh(last, depth);
}

// Visits the components first, then the derived next hops, and stops at the first error. A
// composite that only names its components has nothing to visit and succeeds.
int rnh_comp_traverse(rnh_t *rnh, struct rnh_traverse_arg *arg, rnh_traverse_fn fn) {
  if (!is_comp(rnh) || as_comp(rnh)->rnh_comp_func == nullptr) return EINVAL;
  const rnh_comp *c = as_comp(rnh);
  if (names_only(c)) return 0;
  const rnh_comp_idlist *lists[] = {c->rnh_comp_nh_list, c->rnh_comp_derived_nh_list};
  for (const rnh_comp_idlist *l : lists)
    for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
      rnh_t *nh = nhid_lookup_idx(l->nhs[i]);
      if (nh == nullptr) return ENOENT;
      if (int error = rnh_traverse(nh, arg, fn)) return error;
    }
  return 0;
}

int rnh_comp_output(rnh_t *rnh, struct mbuf *m, int arg) {
  if (!is_comp(rnh) || as_comp(rnh)->rnh_comp_func == nullptr) return EINVAL;
  int error;
  if (*as_comp(rnh)->rnh_comp_func != RNH_COMP_FUNC_CHAIN) {
    kern_log(LOG_ERR, "%s(): discarding packet for now\n", "rnh_comp_output");
    error = EOPNOTSUPP;
  } else if (rnh->rnh_iff == nullptr) {
    kern_log(LOG_ERR, "%s(): rnh %u: no iff context for chaining; discarding packet \n", "rnh_comp_output",
             rnh->rnh_index);
    error = ENOENT;
  } else if (rt_iff_af(rnh->rnh_iff) == kAfLabel) {
    // The one path that hands the packet on for sending. The others set an error, meet at
    // discard_output below and return that error, not the result of discarding.
    return tag_send_nh_chain(rnh, m, arg);
  } else {
    kern_log(LOG_ERR, "%s(): rnh %u: no af %u iff context for chaining; discarding packet \n", "rnh_comp_output",
             rnh->rnh_index, static_cast<unsigned>(rt_iff_af(rnh->rnh_iff)));
    error = EOPNOTSUPP;
  }
  (void)discard_output(rnh, m, arg);
  return error;
}

// Walks from the composite with a callback that receives the composite's own family. comp_add and
// comp_change panic on a nonzero return.
int rnh_comp_send(nh_idx_t index, int op) {
  rnh_t *rnh = nhid_lookup_idx(index);
  if (!is_comp(rnh)) return EINVAL;
  if (op != kOpAdd && op != kOpChange) return EOPNOTSUPP;
  // A change reaches clients through the record its add made.
  if (op == kOpChange && rnh->rnh_ifstate == nullptr && rts_ifstate_methods_of(RTS_IFSTATE_RNH) != nullptr)
    panic("Assertion %s failed!", "rnh_glob->rnh_ifstate");
  struct rnh_traverse_arg arg = {rnh->rnh_af, 0, 1, nullptr};
  return rnh_traverse(rnh, &arg, rnh_set_af_flags_and_pfe);
}

namespace {
// The delayed release of a replaced derived list, hung on the composite's
// replication record.
struct rnhc_substr {
  // Must stay the first member, because rnh_comp_substruct_free casts the node back to the whole
  // record.
  struct rts_ifs_subs node;
  struct rnh_comp_idlist *rnhc_deriv_list;
};

void log_ids(const rnh_comp_idlist *l) {
  for (uint32_t i = 0; i < l->count; i++) kern_log(LOG_DEBUG, "%u, ", l->nhs[i]);
  kern_log(LOG_DEBUG, "\n");
}
}  // namespace

// Takes over the old derived list: the list and its references belong to the record made here, and
// the caller must not touch them again. The operation argument is not used.
int rnh_comp_delay_unref(rnh_t *rnh, int, struct rnh_comp_idlist *old_derived) {
  if (old_derived == nullptr) return 0;
  if (debug_rnh_comp) {
    kern_log(LOG_DEBUG, "Delaying unref of NH %u, NHs: ", rnh->rnh_index);
    log_ids(old_derived);
  }
  // M_WAITOK may sleep but does not return null, so the result is used unchecked.
  auto *r = static_cast<rnhc_substr *>(malloc(sizeof(rnhc_substr), M_IFSTATE, M_WAITOK | M_ZERO));
  r->node.kind = RTS_SUBS_COMP_DERIVED;
  // The record is released by the code that calls done; the callback frees just the list inside
  // it.
  r->node.free_when_done = 1;
  r->node.done = rnh_comp_substruct_free;
  r->rnhc_deriv_list = old_derived;
  // Each old derived next hop keeps its reference until every client has
  // read the change.
  if (rnh->rnh_ifstate == nullptr)
    rts_unrecorded_subs(&r->node);
  else
    (void)rts_ifstate_substruct_request(rnh->rnh_ifstate, &r->node, IFS_MSG_ADD);
  return 0;
}

void rnh_comp_substruct_free(struct rts_ifs_subs *node, int, int) {
  struct rnh_comp_idlist *l = reinterpret_cast<rnhc_substr *>(node)->rnhc_deriv_list;
  if (debug_rnh_comp) {
    kern_log(LOG_DEBUG, "Delay-unref-callback NHs: ");
    log_ids(l);
  }
  // Drops one reference per entry, matching the one each derived next hop was given when it joined
  // the list.
  for (uint32_t i = 0; i < l->count; i++) {
    rnh_t *nh = nhid_lookup_idx(l->nhs[i]);
    if (nh == nullptr) panic("Assertion %s failed!", "rnh");
    rnh_unhold(nh);
  }
  free(l, M_RTNEXTHOP);
}

// Any argument may be null. A list or opaque block with a count of 0 panics, since the parser and
// copy_parms do not let such a block come into being.
void nh_comp_free_tlv_components(uint16_t *func, struct rnh_comp_idlist *nhs, struct rnh_comp_opaque *opaque,
                                 struct rnh_comp_idlist *derived, uint16_t *param2) {
  if (nhs != nullptr && nhs->count == 0) panic("Assertion %s failed!", "comp_nh_list->num_nhs");
  if (opaque != nullptr && opaque->nhc_opaque_data_len == 0)
    panic("Assertion %s failed!", "comp_opaque_data->nhc_opaque_data_len");
  if (derived != nullptr && derived->count == 0)
    panic("Assertion %s failed!", "comp_deriv_nh_list->num_derived_nh_idx");
  void *owned[] = {func, nhs, opaque, derived, param2};
  for (void *p : owned)
    if (p != nullptr) free(p, M_RTNEXTHOP);
}

// Counterpart of comp_add. The references go by the same rule that took them, and the lists must
// still exist for that, so the blocks are freed afterwards.
void rnh_comp_free(rnh_t *rnh) {
  rnh_comp *c = as_comp(rnh);
  rnh_delete(rnh);
  int error = names_only(c) ? 0 : list_unref(c->rnh_comp_nh_list);
  if (error == 0) error = list_unref(c->rnh_comp_derived_nh_list);
  if (error != 0) panic("Assertion %s failed!", "!err");
  current_blocks(c).free_all();
  // Derived next hops are the platform's, not counted with the daemons'.
  if (!(rnh->rnh_kflags & RNHKF_NO_PROPAGATE)) comp_count--;
  // The record goes last, as its flags are still read just above.
  free(c, M_RTNEXTHOP);
}

unsigned rnh_comp_count(void) { return comp_count; }

int rnh_comp_request(struct rnh_req *req) {
  int op = static_cast<int>(req->rnhr_op);
  // Operation 0 is accepted and does nothing.
  if (op == 0) return 0;
  if (op == kOpGet || op == kOpGetNext) return EOPNOTSUPP;
  if (op != kOpAdd && op != kOpChange && op != kOpDelete) return EOPNOTSUPP;
  rnh_comp_parms p;
  const rnh_req_ext *ext = req->rnhr_ext;
  if (int error = rnh_comp_parms_from_tlvs(ext != nullptr ? ext->rnhx_comp_tlvs : nullptr,
                                           ext != nullptr ? ext->rnhx_ncomp_tlvs : 0, &p))
    return error;
  bool master = !rt_is_replicated();
  // Index 0 looks nothing up. rnh stays null, which change and delete refuse through is_comp,
  // while an add does not use it.
  rnh_t *rnh = req->rnhr_index != 0 ? nhid_lookup_idx(req->rnhr_index) : nullptr;
  switch (op) {
    case kOpAdd:
      if (p.nhs == nullptr || p.func == nullptr) return EINVAL;
      // On a master a supplied derived list is accepted from adder 1 alone; a backup takes it from
      // any adder.
      if (master && p.derived != nullptr && req->rnhr_adder != 1) return EINVAL;
      return comp_add(req, &p);
    case kOpChange:
      if (!is_comp(rnh)) return EINVAL;
      // On a master a composite that only names its components cannot be changed, and derived next
      // hops cannot be supplied. A backup accepts both.
      if (master && (names_only(as_comp(rnh)) || p.derived != nullptr)) return EINVAL;
      return comp_change(req, rnh, &p);
    default:
      // A composite that only names its components cannot be deleted by request, on a master or a
      // backup.
      if (!is_comp(rnh) || names_only(as_comp(rnh))) return EINVAL;
      return comp_delete(rnh);
  }
}
