// Shared next hops: every routing socket that adds a unicast, discard,
// unilist or indexed next hop of its own is one of its adders and holds one
// reference. The set of adders is a 64-bit pattern; identical patterns are
// interned in one element, so that a next hop keeps only a 16-bit index. A
// backup takes the master's whole pattern with each request and turns the
// difference into references. Also here: the unicast and discard handlers
// and the steps the shared kinds run after add, change and delete.

#include "libkern/itable.h"
#include "libkern/patricia.h"
#include "net/if_local.h"
#include "net/nh_request.h"
#include "net/nh_rusage.h"
#include "net/route.h"
#include "net/rt_neighbours.h"
#include "net/rt_resolve.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Interns 64-bit adder patterns and keeps a next hop's reference count in step with them. An
// element sits in two structures: the patricia tree finds it by pattern, the itable by the 16-bit
// index a next hop stores. Setting, clearing or updating adders moves a next hop from one element
// to another and adjusts both elements' counts. The unicast and discard handlers end in the
// post-add, change and delete steps. Those work on a single adder bit on a master or for a private
// next hop, and on the whole pattern for a public next hop of a backup.
struct rnh_adder_elem {
  struct patnode nh_adder_patnode;
  uint32_t nh_adder_pattern[2];  // bits 0..31, bits 32..63
  // Counts the next hops that store this element's index. The element at index 0 stays at zero and
  // is not released for it.
  uint32_t nh_adder_refcnt;
  uint16_t nh_adder_index;
};
// The tree is set up with key offset 0, so it reads the key from the bytes right behind the node.
// A field placed between the two would become part of the key.
static_assert(offsetof(rnh_adder_elem, nh_adder_pattern) == sizeof(struct patnode),
              "the pattern is the node's key");

struct patroot *nh_adders_patroot;
struct itable16 *nh_adders_itable;
struct hw_token_procs_t *hw_token_procs;


namespace {

constexpr uint16_t kPatternBytes = 8;
// Includes the permanent element at index 0, so an initialised table with no patterns in use
// counts 1.
unsigned elem_count;

// The low word goes first: pattern 0x0000000100000002 gives out[0] = 2 and out[1] = 1. pattern_of
// and get_nh_adders rely on the same order.
void key_of(uint64_t pattern, uint32_t out[2]) {
  out[0] = static_cast<uint32_t>(pattern);
  out[1] = static_cast<uint32_t>(pattern >> 32);
}

uint64_t pattern_of(const rnh_adder_elem *e) {
  return static_cast<uint64_t>(e->nh_adder_pattern[1]) << 32 | e->nh_adder_pattern[0];
}

rnh_adder_elem *elem_at(uint16_t index) {
  return static_cast<rnh_adder_elem *>(itable16_lookup(nh_adders_itable, &index));
}

void assert_that(bool ok, const char *what) {
  if (!ok) panic("Assertion %s failed!", what);
}

bool is_public(const rnh_t *rnh) { return (rnh->rnh_kflags & RNHKF_PRIVATE) == 0; }
bool releasable(const rnh_t *rnh) { return (rnh->rnh_flags & RNHF_RELEASE) != 0; }

// The change reaches the next hop's replication record (public ones only).
void report_change(rnh_t *rnh) {
  // A next hop that has no replication record yet is skipped, as there is nothing to mark as
  // changed.
  if (is_public(rnh) && rnh->rnh_ifstate != nullptr) rts_rnh_ifstate_change(rnh);
}

// rnh_firstref has to run while the count is still zero, so the test comes before the increment.
void take_ref(rnh_t *rnh) {
  if (rnh->rnh_refcnt == 0 && releasable(rnh)) rnh_firstref(rnh);
  rnh->rnh_refcnt++;
}

// A count already at zero stays there instead of wrapping. rnh_noref comes last because the next
// hop may be gone once it returns.
void drop_ref(rnh_t *rnh) {
  if (rnh->rnh_refcnt != 0) rnh->rnh_refcnt--;
  if (rnh->rnh_refcnt == 0 && releasable(rnh)) rnh_noref(rnh);
}

// Both tables must let go of the element before its memory is freed, and itable16_remove still
// reads the index out of it.
void release_elem(rnh_adder_elem *e) {
  (void)patricia_delete(nh_adders_patroot, &e->nh_adder_patnode);
  itable16_remove(nh_adders_itable, &e->nh_adder_index);
  free(e, M_RTNEXTHOP);
  elem_count--;
}

// Yields 1 just for a public next hop on a backup. A private next hop on a backup is handled like
// one on a master, with its own adder bits.
int shared_mode_of(const rnh_t *rnh) { return rt_is_replicated() && is_public(rnh) ? 1 : 0; }

// Step 2 of post-add: a backup takes the master's pattern.
void take_master_pattern(rnh_t *rnh, struct rnh_req_ext *ext) {
  uint64_t pattern;
  // Without a pattern in the request the next hop keeps its present adders and references.
  // RNHKF_ADDERS is set even for an empty pattern, and the delete step later uses it to choose its
  // path.
  if (!shared_mode_of(rnh) || !get_nh_adders(&pattern, ext)) return;
  rnh->rnh_kflags |= RNHKF_ADDERS;
  update_nh_adders(rnh, pattern, 1);
}

int fixup(rnh_t *rnh, struct rnh_req_ext *ext, uint8_t pfe) {
  // Next hops that have neither adders nor an earlier fix-up have nothing to translate, which
  // counts as success.
  if (!(rnh->rnh_kflags & (RNHKF_ADDERS | RNHKF_FIXED_UP))) return 0;
  return fixup_nh_af_iflidx_and_pfe_idl(rnh, ext != nullptr ? ext->rnhx_tlvs : nullptr,
                                        ext != nullptr ? ext->rnhx_ntlvs : 0, RNH_TLV_AF,
                                        RNH_TLV_IFL, pfe);
}

}  // namespace

void rnh_adders_lookup_init(void) {
  // A second start-up of the next-hop tables keeps the patterns in use.
  if (nh_adders_patroot != nullptr && nh_adders_itable != nullptr) return;
  nh_adders_patroot = patricia_root_init(nullptr, 0, kPatternBytes, 0);
  assert_that(nh_adders_patroot != nullptr, "nh_adders_patroot");
  nh_adders_itable = itable16_create(0, 0);
  assert_that(nh_adders_itable != nullptr, "nh_adders_itable");
  itable16_set_packed(nh_adders_itable, 1);
  auto *new_elem = static_cast<rnh_adder_elem *>(malloc(sizeof(rnh_adder_elem), M_RTNEXTHOP,
                                                        M_NOWAIT | M_ZERO));
  assert_that(new_elem != nullptr, "new_elem");
  // The zeroed element stands for the empty pattern. It occupies index 0, so itable16_alloc cannot
  // hand that index to a real pattern and 0 can mean "no adders".
  patricia_node_init_length(&new_elem->nh_adder_patnode, kPatternBytes);
  // assert_that is a function, not a macro, so the insertions written inside its argument are
  // carried out in every build.
  assert_that(patricia_add(nh_adders_patroot, &new_elem->nh_adder_patnode),
              "patricia_add(nh_adders_patroot, &(new_elem->nh_adder_patnode))");
  uint16_t zero_itab_idx = 0;
  assert_that(!itable16_insert(nh_adders_itable, new_elem, &zero_itab_idx),
              "!itable16_insert(nh_adders_itable, new_elem, &zero_itab_idx)");
  elem_count = 1;
}

unsigned rnh_adder_elem_count(void) { return elem_count; }

// An index without an element reads as an empty pattern, so callers cannot tell it from a next hop
// that has no adders.
uint64_t rnh_get_pattern_from_idx(uint16_t index) {
  if (index == 0) return 0;
  rnh_adder_elem *e = elem_at(index);
  if (e == nullptr) {
    kern_log(LOG_DEBUG, "%s(): could not find itable index %u\n", "rnh_get_pattern_from_idx",
             static_cast<unsigned>(index));
    return 0;
  }
  return pattern_of(e);
}

struct rnh_adder_elem *rnh_get_elem_from_adder_pattern(uint64_t pattern) {
  uint32_t key[2];
  key_of(pattern, key);
  // The cast works because the tree node is the first member of the element. A pattern nobody uses
  // gives null.
  return reinterpret_cast<rnh_adder_elem *>(patricia_get(nh_adders_patroot, kPatternBytes, key));
}

uint32_t rnh_adder_elem_refcnt(const struct rnh_adder_elem *elem) {
  return elem != nullptr ? elem->nh_adder_refcnt : 0;
}

// On success the caller owns one reference to the element behind *out_index, except for pattern 0,
// which uses index 0 and is not counted. On failure *out_index is left alone.
int rnh_insert_adder_pattern(uint64_t pattern, uint16_t *out_index, int may_wait) {
  if (pattern == 0) {
    *out_index = 0;
    return 0;
  }
  if (rnh_adder_elem *e = rnh_get_elem_from_adder_pattern(pattern)) {
    e->nh_adder_refcnt++;
    *out_index = e->nh_adder_index;
    return 0;
  }
  auto *e = static_cast<rnh_adder_elem *>(
      malloc(sizeof(rnh_adder_elem), M_RTNEXTHOP, (may_wait ? M_WAITOK : M_NOWAIT) | M_ZERO));
  if (e == nullptr && may_wait) panic("Assertion %s failed!", "new_elem");
  int error = e == nullptr ? ENOMEM : itable16_alloc(nh_adders_itable, e, &e->nh_adder_index,
                                                     ITABLE_PUBLIC);
  if (error == 0) {
    // The key must be in place before patricia_add, which sorts the node by it.
    key_of(pattern, e->nh_adder_pattern);
    patricia_node_init_length(&e->nh_adder_patnode, kPatternBytes);
    if (!patricia_add(nh_adders_patroot, &e->nh_adder_patnode)) {
      // Undoes the index allocation, since the element is about to be freed and the table would
      // still point to it.
      itable16_remove(nh_adders_itable, &e->nh_adder_index);
      error = ENOMEM;
    }
  }
  if (error != 0) {
    free(e, M_RTNEXTHOP);
    kern_log(LOG_DEBUG, "%s(): Unable to allocate a new element for pattern 0x%qx\n",
             "rnh_insert_adder_pattern", static_cast<unsigned long long>(pattern));
    return error;
  }
  e->nh_adder_refcnt = 1;
  elem_count++;
  *out_index = e->nh_adder_index;
  return 0;
}

int rnh_update_adder_pattern_refcnt(uint16_t index, int delta) {
  if (index == 0) {
    kern_log(LOG_DEBUG, "%s(): attempt to update the refcount of unused (%uth) itable element\n",
             "rnh_update_adder_pattern_refcnt", static_cast<unsigned>(index));
    return EINVAL;
  }
  rnh_adder_elem *e = elem_at(index);
  if (e == nullptr) return ENOENT;
  // The sum is signed and 64 bits wide, so a large negative delta cannot wrap. With a count of 1
  // and a delta of -3 it is -2, which is stored as 0 and releases the element.
  int64_t count = static_cast<int64_t>(e->nh_adder_refcnt) + delta;
  e->nh_adder_refcnt = count > 0 ? static_cast<uint32_t>(count) : 0;
  if (e->nh_adder_refcnt == 0) release_elem(e);
  return 0;
}

bool is_nh_adder(const rnh_t *rnh, unsigned bit) {
  // The range test comes first because shifting a 64-bit value by 64 or more is undefined. Bits
  // beyond 63 read as not set.
  return bit < 64 && (rnh_get_pattern_from_idx(rnh->rnh_adder_pattern) >> bit & 1) != 0;
}

int set_nh_adder(rnh_t *rnh, unsigned bit, int may_wait) {
  if (bit >= 64) return EINVAL;
  // With adder 1 present the pattern is 0x2, and adding bit 5 makes it 0x22. If the bit was set
  // already, the same element gains one reference and loses one, and the index stays the same.
  uint64_t pattern = rnh_get_pattern_from_idx(rnh->rnh_adder_pattern) | uint64_t{1} << bit;
  uint16_t index;
  // Interned first, so that a failure leaves the old element and index.
  int error = rnh_insert_adder_pattern(pattern, &index, may_wait);
  if (error != 0) return error;
  if (rnh->rnh_adder_pattern != 0) (void)rnh_update_adder_pattern_refcnt(rnh->rnh_adder_pattern, -1);
  rnh->rnh_adder_pattern = index;
  return 0;
}

void clear_nh_adder(rnh_t *rnh, unsigned bit, int may_wait) {
  if (bit >= 64) return;
  // The new pattern is worked out before the old reference goes, because dropping the last one
  // frees the element that the stored index names.
  uint64_t pattern = rnh_get_pattern_from_idx(rnh->rnh_adder_pattern) & ~(uint64_t{1} << bit);
  if (rnh->rnh_adder_pattern != 0) (void)rnh_update_adder_pattern_refcnt(rnh->rnh_adder_pattern, -1);
  uint16_t index = 0;
  if (rnh_insert_adder_pattern(pattern, &index, may_wait) != 0) index = 0;
  rnh->rnh_adder_pattern = index;
}

void remove_adder_refcount_for_nh(rnh_t *rnh) {
  if (rnh->rnh_adder_pattern != 0) (void)rnh_update_adder_pattern_refcnt(rnh->rnh_adder_pattern, -1);
  // Clearing the index makes a second call harmless: it finds 0 and drops nothing.
  rnh->rnh_adder_pattern = 0;
}

unsigned count_nh_adders_in_pattern(uint64_t pattern) {
  unsigned n = 0;
  // Adds up table entries byte by byte: 0x0103 looks up 0x03 and 0x01 and gives 2 + 1 = 3.
  for (int i = 0; i < 8; i++) n += bits_set_in_byte[(pattern >> (8 * i)) & 0xff];
  return n;
}

unsigned count_nh_adders(const rnh_t *rnh) {
  return count_nh_adders_in_pattern(rnh_get_pattern_from_idx(rnh->rnh_adder_pattern));
}

// Returns 1 if the request carries a pattern, even an empty one, and otherwise 0 with *out
// untouched. A value longer than eight bytes is accepted and its tail ignored.
int get_nh_adders(uint64_t *out, const struct rnh_req_ext *ext) {
  const struct rnh_tlv *t = rnh_find_tlv(ext, RNH_TLV_ADDERS);
  if (t == nullptr || t->tlv_len < 8 || t->tlv_value == nullptr) return 0;
  uint32_t w[2];
  // Copied rather than read through a cast, so the value needs no particular alignment.
  __builtin_memcpy(w, t->tlv_value, sizeof w);
  *out = static_cast<uint64_t>(w[1]) << 32 | w[0];
  return 1;
}

// Swaps the whole pattern and moves the reference count by the net difference. From 0x06 to 0x38,
// three adders come and two go, so one reference is taken. Working with the net avoids passing
// through zero, and so a release, on the way.
void update_nh_adders(rnh_t *rnh, uint64_t pattern, int may_wait) {
  if (!rt_is_replicated()) panic("Assertion %s failed!", "IS_REPLICATED()");
  uint64_t old = rnh_get_pattern_from_idx(rnh->rnh_adder_pattern);
  if (pattern == old) {
    report_change(rnh);
    // An empty pattern that stays empty changes no count, so a next hop that nobody holds is
    // released here or not at all by this call.
    if (pattern == 0 && releasable(rnh) && rnh->rnh_refcnt == 0) rnh_noref(rnh);
    return;
  }
  unsigned added = count_nh_adders_in_pattern(pattern & ~old);
  unsigned removed = count_nh_adders_in_pattern(old & ~pattern);
  if (rnh->rnh_adder_pattern != 0) (void)rnh_update_adder_pattern_refcnt(rnh->rnh_adder_pattern, -1);
  uint16_t index = 0;
  if (rnh_insert_adder_pattern(pattern, &index, may_wait) != 0) index = 0;
  rnh->rnh_adder_pattern = index;
  report_change(rnh);
  if (added > removed) {
    // Going through take_ref one at a time lets the first reference from zero run rnh_firstref.
    for (unsigned i = 0; i < added - removed; i++) take_ref(rnh);
    return;
  }
  unsigned drop = removed - added;
  // Checked before the subtraction, because the unsigned count would wrap below zero.
  if (rnh->rnh_refcnt < drop) panic("%s(): nh refcnt inconsistent\n", "update_nh_adders");
  // As many adders came as went, so the count is right already and a next hop at zero is not
  // released.
  if (drop == 0) return;
  rnh->rnh_refcnt -= drop;
  if (rnh->rnh_refcnt == 0 && releasable(rnh)) rnh_noref(rnh);
}

int rnh_dc_post_add_processing(uint32_t adder, rnh_t *rnh, struct rnh_req_ext *ext) {
  if (!shared_mode_of(rnh)) {
    // An adder holds one reference at most, so a second add by the same one is refused before
    // anything is counted.
    if (is_nh_adder(rnh, adder)) return EACCES;
    take_ref(rnh);
    if (int error = set_nh_adder(rnh, adder, 1)) {
      // Gives back the reference just taken. A next hop that nobody else holds is thereby passed
      // to rnh_noref if it is releasable.
      drop_ref(rnh);
      return error;
    }
    rnh->rnh_kflags |= RNHKF_ADDERS;
    report_change(rnh);
  } else {
    take_master_pattern(rnh, ext);
  }
  return fixup(rnh, ext, (rnh->rnh_kflags & RNHKF_ADDERS) ? 1 : 0);
}

int rnh_dc_change_processing(rnh_t *rnh, struct rnh_req_ext *ext) {
  take_master_pattern(rnh, ext);
  return fixup(rnh, ext, rnh->rnh_pfe);
}

// Reverses the post-add step: one adder's bit and reference on a master, the entire pattern with
// its references on a backup.
int rnh_dc_delete_processing(uint32_t adder, rnh_t *rnh) {
  if (!shared_mode_of(rnh)) {
    if (!is_nh_adder(rnh, adder)) return EPERM;
    clear_nh_adder(rnh, adder, 1);
    report_change(rnh);
    // Last, because dropping the final reference may end the next hop, and report_change still has
    // to read it.
    drop_ref(rnh);
    return 0;
  }
  if (rnh->rnh_kflags & RNHKF_ADDERS) {
    // An empty pattern turns each adder bit that was set into a dropped reference.
    update_nh_adders(rnh, 0, 1);
    return 0;
  }
  if (!releasable(rnh)) return EOPNOTSUPP;
  // No adders were recorded here, so other holders decide: with references left, the delete
  // succeeds and the next hop stays.
  if (rnh->rnh_refcnt == 0) rnh_noref(rnh);
  return 0;
}

// ------------------------------------------------------------ unicast

namespace {

int unicast_add(struct rnh_unicast_req *ur, struct rtb *rtb) {
  if (rt_is_replicated()) {
    if (ur->ur_agg_child != 0) {
      *ur->ur_result = nullptr;
      return rnhagg_request(1, ur->ur_index, ur->ur_agg_parent, ur->ur_agg_child);
    }
    if (ur->ur_ext != nullptr && (ur->ur_ext->rnhm_kflags & RNHM_KF_CONTAINER)) {
      int error = rnh_cont_request(1, ur->ur_ifl_index, ur->ur_index, ur->ur_ext, ur->ur_cont_arg);
      if (error != 0) return error;
      // Without the replay flag the container request was the whole job and no next hop is
      // returned. With it, the ordinary add follows.
      if (!(ur->ur_ext->rnhm_kflags & RNHM_KF_REPLAY)) {
        *ur->ur_result = nullptr;
        return 0;
      }
    }
  }
  rnh_t *rnh = nullptr;
  int error = rt_nhfind(rtb, ur->ur_ifl_index, ur->ur_gateway, ur->ur_flags, ur->ur_xflags2,
                        ur->ur_index, static_cast<uint8_t>(ur->ur_count), ur->ur_data, &rnh,
                        ur->ur_tag, ur->ur_af, 0);
  // A search that succeeds without a next hop is turned into an error, as the steps below
  // dereference the result.
  if (error == 0 && rnh == nullptr) error = ENOENT;
  if (error != 0) return error;
  *ur->ur_result = rnh;
  rnh->rnh_req_info = ur->ur_req_info;
  error = rnh_dc_post_add_processing(ur->ur_adder, rnh, ur->ur_ext);
  if (error == 0 && ur->ur_ext != nullptr) error = rnh_subnh_change_request(rnh, ur->ur_ext);
  return error;
}

int unicast_change(struct rnh_unicast_req *ur) {
  rnh_t *rnh = ur->ur_rnh;
  int result = 0;
  // A true return means the interface family handled the change and left its error in result. On a
  // backup a public next hop still goes on, to take over the master's pattern.
  if (rt_iff_nhchange(rnh->rnh_iff, rnh, ur->ur_ext, &result)) {
    if (result != 0 || !rt_is_replicated() || !is_public(rnh)) return result;
  } else if (!rt_is_replicated()) {
    return EOPNOTSUPP;
  }
  if (!is_public(rnh)) return EOPNOTSUPP;
  struct rnh_req_ext *ext = ur->ur_ext;
  const ifl_t *unit = rnh->rnh_iff != nullptr ? rnh->rnh_iff->iff_ifl : nullptr;
  if (ext != nullptr && (ext->rnhm_kflags & RNHM_KF_CONTAINER) && unit != nullptr) {
    int error = rnh_cont_request(2, unit->ifl_index, rnh->rnh_index, ext, ur->ur_cont_arg);
    if (error != 0 || !(ext->rnhm_kflags & RNHM_KF_REPLAY)) return error;
  }
  return rnh_dc_change_processing(rnh, ext);
}

int unicast_delete(struct rnh_unicast_req *ur) {
  if (rt_is_replicated() && ur->ur_agg_child != 0)
    return rnhagg_request(3, ur->ur_index, ur->ur_agg_parent, ur->ur_agg_child);
  return rnh_dc_delete_processing(ur->ur_adder, ur->ur_rnh);
}

}  // namespace

int rnh_unicast_request(struct rnh_unicast_req *ur) {
  struct rtb *rtb = rt_table_get(ur->ur_af, ur->ur_rtb_id);
  // Whether the request concerns a private next hop is derived from its parameters, since an add
  // has no next hop to ask yet. The permission check then precedes any change of state.
  bool priv = rt_unicast_request_is_private(rtb, ur->ur_ifl_index, ur->ur_gateway,
                                            static_cast<uint8_t>(ur->ur_count), ur->ur_tag);
  if (!rts_rtcb_op_ok(current_rtcb, priv, static_cast<int>(ur->ur_op))) return ENOENT;
  switch (ur->ur_op) {
    case 1: return unicast_add(ur, rtb);
    // A change or delete without a next hop is a successful no-op.
    case 2: return ur->ur_rnh != nullptr ? unicast_change(ur) : 0;
    case 3: return ur->ur_rnh != nullptr ? unicast_delete(ur) : 0;
    default: return EOPNOTSUPP;
  }
}

int rnh_subnh_change_request(rnh_t *rnh, struct rnh_req_ext *ext) {
  const struct rnh_tlv *t = rnh_find_tlv(ext, RNH_TLV_SUBNH);
  // A backup may be sent requests without this element and has nothing to do then. On a master the
  // element is the purpose of the call.
  if (t == nullptr) return rt_is_replicated() ? 0 : EOPNOTSUPP;
  uint32_t index = 0;
  if (t->tlv_len < sizeof index || t->tlv_value == nullptr) return EINVAL;
  __builtin_memcpy(&index, t->tlv_value, sizeof index);
  // Index 0 is accepted and stored as "none"; any other value must name an existing next hop.
  if (index != 0 && nhid_lookup_idx(index) == nullptr) return EINVAL;
  rnh->rnh_subnh_index = index;
  // The token is computed after the new index is stored, so the hook sees the updated next hop.
  if (hw_token_procs != nullptr && hw_token_procs->htp_token != nullptr)
    rnh->rnh_token = hw_token_procs->htp_token(rnh);
  rnh_change(rnh);
  return 0;
}

// ------------------------------------------------------------ discard

int rnh_discard_request(int op, uint16_t rtb_id, uint8_t af, uint32_t adder, nh_idx_t index,
                        uint8_t flags, rnh_t *rnh, rnh_t **result, struct rnh_req_ext *ext) {
  // Delete is tested first because it is open to masters too and needs no flag. Add and change are
  // limited to a backup whose request carries RNHR_F_BACKUP_DISCARD.
  if (op == 3 && rnh != nullptr) return rnh_dc_delete_processing(adder, rnh);
  if (!rt_is_replicated() || !(flags & RNHR_F_BACKUP_DISCARD)) return EOPNOTSUPP;
  switch (op) {
    case 1: {
      if (index == 0) return EINVAL;
      rnh_t *nh = nullptr;
      if (int error = rnh_alloc_dead_nexthop(rt_table_get(af, rtb_id), index, &nh)) return error;
      *result = nh;
      return rnh_dc_post_add_processing(adder, nh, ext);
    }
    case 2: return rnh != nullptr ? rnh_dc_change_processing(rnh, ext) : ENOENT;
    default: return EOPNOTSUPP;
  }
}
