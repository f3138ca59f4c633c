// The configured PPP options of a unit, kept for the user-space PPP
// daemon. Unit configuration stores them, each block made on first use;
// every unit information reply hands them back, passwords included, since
// that reply is how the configured credentials reach the daemon. The
// routing socket hides those passwords from readers that may not change
// the configuration, through the secret walk at the end of this file.

#include "net/if_uppp_options.h"

#include "net/if_uppp.h"

#include "net/if_ppp.h"
#include "net/if_sppp.h"
#include "net/if_unit.h"
#include "net/if_mlsubr.h"
#include "net/if_spppsubr.h"
#include "netrtsock/rts_ifmsg_build.h"
#include "netrtsock/rtsm.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <cstdarg>

namespace {

// Passed to ifl_change after a stored option really changed, so a repeated configuration with the
// same values announces nothing.
constexpr uint32_t kAnnounce = 16;  // unit change bit of a configuration change
// Both limits count characters without the terminator, so the longest accepted string still leaves
// one byte of its field for the zero.
constexpr unsigned kProfileMax = UPPP_ACCESS_PROFILE_LEN - 1, kNameMax = UPPP_NAME_LEN - 1;

// The unit itself must not be NULL; it may lack a device, and "?" then keeps the log format
// intact.
const char *dev_name(const ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "?"; }

void unexpected(const char *fn, const ifl_t *ifl) {
  kern_log(LOG_WARNING, "%s: Unexpected TLV on IFL %s.%u\n", fn, dev_name(ifl), ifl->ifl_subunit);
}

// Makes a block on first use and keeps an existing one with its contents, so callers may run it
// before every store. A new block is all zeroes, which is the value the first record is compared
// with. The allocation does not sleep, so ENOMEM is a normal result and leaves the slot NULL.
template <typename T>
int alloc_block(T **slot, bool allowed) {
  if (!allowed) return EOPNOTSUPP;
  if (*slot != nullptr) return 0;
  *slot = static_cast<T *>(malloc(sizeof(T), M_IFLOGICAL, M_NOWAIT | M_ZERO));
  return *slot != nullptr ? 0 : ENOMEM;
}

// Clearing the slot lets a second call do nothing and makes the next allocation start again from a
// zeroed block.
template <typename T>
void free_block(T **slot) {
  if (*slot == nullptr) return;
  free(*slot, M_IFLOGICAL);
  *slot = nullptr;
}

// A string of the record fits its field: at most `max` characters before
// the terminator the daemon sends with it.
bool fits(const uint8_t *s, uint32_t len, unsigned max) {
  // An empty string may come with a NULL pointer, since take() does not read the source when the
  // length is zero.
  if (len == 0) return true;
  if (s == nullptr) return false;
  // One trailing zero is not counted. With a max of 5, "alice" passes both as 5 bytes and as 6
  // with its terminator, while 6 bytes without a terminator count as 6 characters and fail.
  uint32_t chars = s[len - 1] == 0 ? len - 1 : len;
  return chars <= max;
}

// The field's value as the record gives it: the copy always ends with a
// terminator inside the field.
void take(char *field, unsigned size, const uint8_t *s, uint32_t len) {
  // Clearing the whole field first supplies the terminator and gives the unused tail a fixed
  // value, which same() relies on when it compares complete fields.
  memset(field, 0, size);
  // A length equal to the field size passes fits() when the last byte is the terminator; the copy
  // then stops one byte short and the zero from the memset stands in its place.
  if (len != 0) memcpy(field, s, len < size ? len : size - 1);
}

// Builds the field as take() would store it and compares all of its bytes, so "abc" sent as 3
// bytes or as 4 with a terminator counts as the same value. The size must not exceed
// UPPP_NAME_LEN, the size of the scratch buffer.
bool same(const char *field, unsigned size, const uint8_t *s, uint32_t len) {
  char v[UPPP_NAME_LEN];
  take(v, size, s, len);
  return memcmp(field, v, size) == 0;
}

// Storing and replying both ask this, so the option is reported for exactly the kinds of unit that
// can store it.
bool no_term_allowed(const ifl_t *ifl) {
  return (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == UPPP_DEVKIND_NO_TERM) || ifl->ifl_encap == 55 ||
         ifl->ifl_encap == 12;
}


// Each option record: 0, an errno, and whether it changed what is stored.
int restart_timers(ifl_t *ifl, const struct uppp_restart_timers &r, bool *changed) {
  uppp_trace("IFL %s.%u: IFTLV_UPPP_OPT_RESTART_TIMERS: lcp_restart_timer %d, ncp_restart_timer %d\n", dev_name(ifl),
        ifl->ifl_subunit, r.lcp_restart_timer, r.ncp_restart_timer);
  struct uppp_restart_block want = {r.lcp_restart_timer, r.ncp_restart_timer};
  struct uppp_restart_block *have;
  // A bundle unit keeps its timers inside its bundle part, while a PPP unit has a separate block
  // made on demand.
  if (uppp_ifl_is_bundle(ifl)) {
    struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
    if (b == nullptr) return ENOMEM;
    // The has_restart mark tells timers of zero from timers never set. Without it a first request
    // of 0 and 0 would match the zeroed part, return here and never appear in a reply.
    if (b->has_restart && memcmp(&b->restart, &want, sizeof want) == 0) return 0;
    b->restart = want;
    b->has_restart = 1;
    *changed = true;
    return 0;
  }
  // Success also proves that the unit has PPP state with a timer block, so the next line needs no
  // NULL checks.
  if (int e = uppp_ifl_alloc_restart_timers(ifl); e != 0) return e;
  have = ppp_ifl_of(ifl)->pp_restart;
  // A fresh block holds zeroes, so a first request of 0 and 0 counts as no change; the block now
  // exists, though, and replies will carry it.
  if (memcmp(have, &want, sizeof want) == 0) return 0;
  *have = want;
  *changed = true;
  return 0;
}

// The flag is raised but never lowered here, so a change made by an earlier record of the same
// request survives later records that change nothing.
void byte_option(uint8_t *have, uint8_t want, bool *changed) {
  if (*have == want) return;
  *have = want;
  *changed = true;
}

// No password is logged.
void pap_debug(const ifl_t *ifl, const struct uppp_pap_block *p) {
  uppp_trace("IFL %s.%u: IFTLV_UPPP_OPT_PAP: access_profile %s, local_name %s, passive %d\n", dev_name(ifl),
        ifl->ifl_subunit, p->access_profile, p->local_name, p->passive);
}

int pap(ifl_t *ifl, const struct if_ppp_pap_options_msg &r, bool *changed) {
  // Every string is checked before the block is made or written, so EINVAL leaves the stored
  // credentials as they were.
  if (!fits(r.access_profile, r.access_profile_len, kProfileMax) || !fits(r.local_name, r.local_name_len, kNameMax) ||
      !fits(r.local_password, r.local_password_len, kNameMax) ||
      !fits(r.default_password, r.default_password_len, kNameMax))
    return EINVAL;
  if (int e = uppp_ifl_alloc_pap(ifl); e != 0) return e;
  struct uppp_pap_block *p = ppp_ifl_of(ifl)->pp_pap;
  // The passwords take part in the comparison, so a change of password alone is still stored and
  // announced.
  if (same(p->access_profile, sizeof p->access_profile, r.access_profile, r.access_profile_len) &&
      same(p->local_name, sizeof p->local_name, r.local_name, r.local_name_len) &&
      same(p->local_password, sizeof p->local_password, r.local_password, r.local_password_len) &&
      same(p->default_password, sizeof p->default_password, r.default_password, r.default_password_len) &&
      p->passive == r.passive) {
    pap_debug(ifl, p);
    return 0;
  }
  take(p->access_profile, sizeof p->access_profile, r.access_profile, r.access_profile_len);
  take(p->local_name, sizeof p->local_name, r.local_name, r.local_name_len);
  take(p->local_password, sizeof p->local_password, r.local_password, r.local_password_len);
  take(p->default_password, sizeof p->default_password, r.default_password, r.default_password_len);
  p->passive = r.passive;
  *changed = true;
  pap_debug(ifl, p);
  return 0;
}

// Stores one record by its type. A record that does not apply to the unit is mostly accepted and
// ignored, but PAP on a bundle unit fails with EOPNOTSUPP from the allocation, which ends the
// whole request.
int option(ifl_t *ifl, const struct ppp_options_info &o, bool *changed) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  const bool bundle = uppp_ifl_is_bundle(ifl);
  switch (o.type) {
    case UPPP_OPT_RESTART_TIMERS: return restart_timers(ifl, o.u.uppp_restart_timers, changed);
    case UPPP_OPT_NO_TERM_REQUEST:
      uppp_trace("IFL %s.%u: IFTLV_UPPP_OPT_NO_TERM_REQUEST: no_term_request %d\n", dev_name(ifl), ifl->ifl_subunit,
            o.u.uppp_no_term_req.no_term_request);
      // Other kinds of unit accept the record and drop it, and replies leave the option out for
      // them.
      if (no_term_allowed(ifl) && pp != nullptr) byte_option(&pp->pp_no_term_req, o.u.uppp_no_term_req.no_term_request, changed);
      return 0;
    case UPPP_OPT_FAST_ROUTE_ADD:
      uppp_trace("IFL %s.%u: IFTLV_UPPP_OPT_FAST_ROUTE_ADD: fast_route_add %d\n", dev_name(ifl), ifl->ifl_subunit,
            o.u.uppp_fast_route_add.fast_route_add);
      // The value lives in the bundle part, so for a PPP unit the record succeeds without storing
      // anything.
      if (bundle) {
        struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
        if (b == nullptr) return ENOMEM;
        byte_option(&b->fast_route_add, o.u.uppp_fast_route_add.fast_route_add, changed);
      }
      return 0;
    case UPPP_OPT_PAP: return pap(ifl, o.u.if_ppp_pap_options_msg, changed);
    case UPPP_OPT_COMMON:
      uppp_trace("IFL %s.%u: IFTLV_UPPP_OPT_COMMON: loopback clear_timer %d \n", dev_name(ifl), ifl->ifl_subunit,
            o.u.uppp_common_options.loopback_clear_timer);
      // Bundle units are turned away with success before the allocation, which would answer
      // EOPNOTSUPP for them.
      if (bundle) return 0;
      if (int e = uppp_ifl_alloc_common_options(ifl); e != 0) return e;
      // The block is a single byte holding the timer value. The allocation succeeded, so neither
      // pp nor pp_common is NULL here.
      byte_option(pp->pp_common, o.u.uppp_common_options.loopback_clear_timer, changed);
      return 0;
    // Unknown types are skipped, so they do not stop the records after them from being stored.
    default: return 0;
  }
}

// ---- replies ----

// Message memory of the reply in append mode, NULL when the reply has no
// list or memory runs out.
struct mbuf **reply_list(struct ifd_devinfo_buf *info) {
  // The other modes of the buffer are refused before idb_data is read as a message chain.
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return nullptr;
  auto **list = static_cast<struct mbuf **>(info->idb_data);
  return list != nullptr && *list != nullptr ? list : nullptr;
}

uint8_t *copy_string(struct mbuf **list, const char *field, uint32_t *len) {
  // The reported length includes the terminator: "abc" gives 4 and an empty field gives 1. A
  // length of 0 therefore means in a reply that memory ran out.
  uint32_t n = static_cast<uint32_t>(strlen(field)) + 1;
  auto *p = static_cast<uint8_t *>(rts_idl_alloc(n, list));
  if (p == nullptr) {
    *len = 0;
    return nullptr;
  }
  memcpy(p, field, n);
  *len = n;
  return p;
}

// The message header is taken from the start of the chain at the time of the call, and the same
// chain supplies the memory for the added record.
int add_info(struct mbuf **list, struct rts_msg_info *rec) {
  return rts_ifmsg_info_add(mtod(*list, struct rts_hdr *), rec, list);
}

}  // namespace

extern "C" {

// Judged by the encapsulation alone: a bundle unit may still have no bundle state, which
// uppp_bundle_part_of answers with NULL.
bool uppp_ifl_is_bundle(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_encap == UPPP_ENCAP_BUNDLE; }

// Bundle units are left out even if is_ppp_ifl accepts them. A true result also promises PPP
// state, so callers may use ppp_ifl_of without another check.
bool uppp_ifl_is_ppp_unit(ifl_t *ifl) {
  return ifl != nullptr && !uppp_ifl_is_bundle(ifl) && is_ppp_ifl(ifl) && ppp_ifl_of(ifl) != nullptr;
}

bool uppp_ifl_is_bundle_member(ifl_t *ifl) {
  const struct ppp_ifl *pp = ifl != nullptr ? ppp_ifl_of(ifl) : nullptr;
  return pp != nullptr && (pp->pp_lflags & PP_BUNDLED) != 0;
}

// Makes the part on first use, even when the caller just wants to read it. NULL means that the
// unit is no bundle unit, that its bundle state is absent or that memory ran out; callers which
// already know it is a bundle report ENOMEM.
struct uppp_bundle_part *uppp_bundle_part_of(ifl_t *ifl) {
  if (!uppp_ifl_is_bundle(ifl)) return nullptr;
  struct ml_bundle *b = ml_bundle_of(ifl);
  if (b == nullptr) return nullptr;
  if (b->ml_uppp == nullptr)
    b->ml_uppp = static_cast<struct uppp_bundle_part *>(malloc(sizeof(struct uppp_bundle_part), M_IFFAMILY,
                                                              M_NOWAIT | M_ZERO));
  return b->ml_uppp;
}

void uppp_bundle_part_free(struct uppp_bundle_part *part) {
  if (part == nullptr) return;
  // The profile is a separate allocation with its own malloc type and must go first, as the part
  // holds the pointer to it.
  if (part->destprof != nullptr) free(part->destprof, M_DESTPROF);
  free(part, M_IFFAMILY);
}

// ---- blocks ----

int uppp_ifl_alloc_common_options(ifl_t *ifl) {
  // The unit test comes before the slot address is formed, since taking it needs PPP state. The
  // allocators below follow the same pattern.
  struct ppp_ifl *pp = uppp_ifl_is_ppp_unit(ifl) ? ppp_ifl_of(ifl) : nullptr;
  return pp == nullptr ? EOPNOTSUPP : alloc_block(&pp->pp_common, true);
}

int uppp_ifl_alloc_restart_timers(ifl_t *ifl) {
  // Bundle timers are embedded in the part, so having the part is all the allocation they need;
  // has_restart stays unset until a value is stored.
  if (uppp_ifl_is_bundle(ifl)) return uppp_bundle_part_of(ifl) != nullptr ? 0 : ENOMEM;
  struct ppp_ifl *pp = uppp_ifl_is_ppp_unit(ifl) ? ppp_ifl_of(ifl) : nullptr;
  return pp == nullptr ? EOPNOTSUPP : alloc_block(&pp->pp_restart, true);
}

int uppp_ifl_alloc_pap(ifl_t *ifl) {
  struct ppp_ifl *pp = uppp_ifl_is_ppp_unit(ifl) ? ppp_ifl_of(ifl) : nullptr;
  return pp == nullptr ? EOPNOTSUPP : alloc_block(&pp->pp_pap, true);
}

int uppp_ifl_alloc_chap(ifl_t *ifl) {
  struct ppp_ifl *pp = uppp_ifl_is_ppp_unit(ifl) ? ppp_ifl_of(ifl) : nullptr;
  return pp == nullptr ? EOPNOTSUPP : alloc_block(&pp->pp_chap, true);
}

void uppp_ifl_free_common_options(ifl_t *ifl) {
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) free_block(&pp->pp_common);
}
void uppp_ifl_free_restart_timers(ifl_t *ifl) {
  if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) free_block(&pp->pp_restart);
}
// The passwords do not outlive their block in freed memory.
void uppp_ifl_free_pap(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || pp->pp_pap == nullptr) return;
  memset(pp->pp_pap, 0, sizeof *pp->pp_pap);
  free_block(&pp->pp_pap);
}
void uppp_ifl_free_chap(ifl_t *ifl) {
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  if (pp == nullptr || pp->pp_chap == nullptr) return;
  memset(pp->pp_chap, 0, sizeof *pp->pp_chap);
  free_block(&pp->pp_chap);
}

// Each step clears its slot, so a repeated call finds nothing to free. For a bundle unit the part
// itself stays, with its restart timers and fast route setting, until uppp_bundle_part_free.
void uppp_ifl_free_options(ifl_t *ifl) {
  uppp_del_dest_profile(ifl);
  uppp_ifl_free_common_options(ifl);
  uppp_ifl_free_restart_timers(ifl);
  uppp_ifl_free_pap(ifl);
  uppp_ifl_free_chap(ifl);
}

// ---- storing ----

int uppp_ifl_ppp_options_tlv(ifl_t *ifl, const struct if_ppp_options *options) {
  if (!uppp_ifl_is_ppp_unit(ifl) && !uppp_ifl_is_bundle(ifl)) {
    unexpected("uppp_ifl_ppp_options_tlv", ifl);
    return EOPNOTSUPP;
  }
  if (options == nullptr) return 0;
  // The loop below runs to count, while options_count is the size of the pointer array, so a
  // larger count would read past its end.
  if (options->count > options->options_count) {
    kern_log(LOG_ERR, "%s: number of messages greater than allocated buffer.\n", "uppp_ifl_ppp_options_tlv");
    return EINVAL;
  }
  bool changed = false;
  for (uint32_t i = 0; i < options->count; i++) {
    const struct ppp_options_info *o = options->options != nullptr ? options->options[i] : nullptr;
    // Empty slots in the array are allowed and skipped.
    if (o == nullptr) continue;
    if (int e = option(ifl, *o, &changed); e != 0) return e;
  }
  // All records share one flag, so a request that changes several options is announced once, after
  // the last record.
  if (changed) ifl_change(ifl, kAnnounce);
  return 0;
}

// Follows the same order as the PAP record: check every string, make the block, compare, then
// store. Bundle units are refused here, while the other options accept them in part.
int uppp_handle_chap_options(ifl_t *ifl, const struct if_ppp_chap_options_msg *r) {
  if (!uppp_ifl_is_ppp_unit(ifl)) {
    unexpected("uppp_handle_chap_options", ifl);
    return EOPNOTSUPP;
  }
  if (r == nullptr) return 0;
  if (!fits(r->access_profile, r->access_profile_len, kProfileMax) || !fits(r->local_name, r->local_name_len, kNameMax) ||
      !fits(r->default_password, r->default_password_len, kNameMax))
    return EINVAL;
  if (int e = uppp_ifl_alloc_chap(ifl); e != 0) return e;
  struct uppp_chap_block *c = ppp_ifl_of(ifl)->pp_chap;
  // An identical record returns before the announcement and the trace line.
  if (same(c->access_profile, sizeof c->access_profile, r->access_profile, r->access_profile_len) &&
      same(c->local_name, sizeof c->local_name, r->local_name, r->local_name_len) &&
      same(c->default_password, sizeof c->default_password, r->default_password, r->default_password_len) &&
      c->passive == r->passive)
    return 0;
  take(c->access_profile, sizeof c->access_profile, r->access_profile, r->access_profile_len);
  take(c->local_name, sizeof c->local_name, r->local_name, r->local_name_len);
  take(c->default_password, sizeof c->default_password, r->default_password, r->default_password_len);
  c->passive = r->passive;
  ifl_change(ifl, kAnnounce);
  // The trace prints the stored copies, which are always terminated, and leaves the password out.
  uppp_trace("IFL %s.%u: IFTLV_TYPE_PPP_CHAP_OPTIONS_T: access_profile %s, local_name %s, passive %d\n", dev_name(ifl),
        ifl->ifl_subunit, c->access_profile, c->local_name, c->passive);
  return 0;
}

// ---- replies ----

int uppp_ifl_conf_ppp_options_info(ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct mbuf **list = reply_list(info);
  if (list == nullptr) return 0;
  const bool bundle = uppp_ifl_is_bundle(ifl);
  struct ppp_ifl *pp = bundle ? nullptr : ppp_ifl_of(ifl);
  struct uppp_bundle_part *b = bundle ? uppp_bundle_part_of(ifl) : nullptr;
  // One of the two is set from here on, so a NULL pp means that b is valid; the timer lines below
  // depend on that.
  if (pp == nullptr && b == nullptr) return 0;
  const bool common = pp != nullptr && pp->pp_common != nullptr;
  const bool restart = pp != nullptr ? pp->pp_restart != nullptr : b->has_restart != 0;
  const bool no_term = pp != nullptr && no_term_allowed(ifl);
  const bool pap = pp != nullptr && pp->pp_pap != nullptr;
  // Each flag adds 1 for one branch below, and the sum sizes both arrays. A unit with common
  // options and PAP gives 2 and fills items 0 and 1. A new option needs its flag in this sum as
  // well as its branch, or the items overrun the array.
  const uint32_t count = common + restart + no_term + bundle + pap;
  if (count == 0) return 0;
  auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  auto **slots = static_cast<struct ppp_options_info **>(rts_idl_alloc(count * sizeof(void *), list));
  auto *items = static_cast<struct ppp_options_info *>(rts_idl_alloc(count * sizeof(struct ppp_options_info), list));
  // Pieces already obtained are message memory of the reply, so nothing is freed here.
  if (rec == nullptr || slots == nullptr || items == nullptr) return 0;
  // Each branch writes just its own member of the union, so this gives the remaining bytes a
  // defined value before they leave in the reply.
  memset(items, 0, count * sizeof(struct ppp_options_info));
  uint32_t n = 0;
  if (common) {
    items[n].type = UPPP_OPT_COMMON;
    items[n++].u.uppp_common_options.loopback_clear_timer = *pp->pp_common;
  }
  if (restart) {
    const struct uppp_restart_block &t = pp != nullptr ? *pp->pp_restart : b->restart;
    items[n].type = UPPP_OPT_RESTART_TIMERS;
    items[n++].u.uppp_restart_timers = {t.lcp_restart_timer, t.ncp_restart_timer};
  }
  if (no_term) {
    items[n].type = UPPP_OPT_NO_TERM_REQUEST;
    items[n++].u.uppp_no_term_req.no_term_request = pp->pp_no_term_req;
  }
  if (bundle) {
    items[n].type = UPPP_OPT_FAST_ROUTE_ADD;
    items[n++].u.uppp_fast_route_add.fast_route_add = b->fast_route_add;
  }
  if (pap) {
    // The reference is bound before n moves on, so m still names this item after the increment in
    // the next line.
    struct if_ppp_pap_options_msg &m = items[n].u.if_ppp_pap_options_msg;
    items[n++].type = UPPP_OPT_PAP;
    m.access_profile = copy_string(list, pp->pp_pap->access_profile, &m.access_profile_len);
    m.local_name = copy_string(list, pp->pp_pap->local_name, &m.local_name_len);
    m.local_password = copy_string(list, pp->pp_pap->local_password, &m.local_password_len);
    m.passive = pp->pp_pap->passive;
    m.default_password = copy_string(list, pp->pp_pap->default_password, &m.default_password_len);
  }
  // The record carries an array of pointers rather than the items themselves, the same form that
  // the store and the secret walk step through.
  for (uint32_t i = 0; i < n; i++) slots[i] = &items[i];
  rec->type = UPPP_INFO_PPP_OPTIONS;
  rec->u.if_ppp_options = {0, slots, n};
  (void)add_info(list, rec);
  return 0;
}

int uppp_ifl_chap_info(ifl_t *ifl, struct ifd_devinfo_buf *info) {
  struct mbuf **list = reply_list(info);
  struct ppp_ifl *pp = uppp_ifl_is_ppp_unit(ifl) ? ppp_ifl_of(ifl) : nullptr;
  if (list == nullptr || pp == nullptr || pp->pp_chap == nullptr) return 0;
  auto *rec = static_cast<struct rts_msg_info *>(rts_idl_alloc(sizeof(struct rts_msg_info), list));
  if (rec == nullptr) return 0;
  // The CHAP message fills only part of the record, so the rest is cleared before it joins the
  // reply.
  memset(rec, 0, sizeof *rec);
  struct if_ppp_chap_options_msg &m = rec->u.if_ppp_chap_options_msg;
  rec->type = UPPP_INFO_CHAP_OPTIONS;
  m.access_profile = copy_string(list, pp->pp_chap->access_profile, &m.access_profile_len);
  m.local_name = copy_string(list, pp->pp_chap->local_name, &m.local_name_len);
  m.passive = pp->pp_chap->passive;
  m.default_password = copy_string(list, pp->pp_chap->default_password, &m.default_password_len);
  (void)add_info(list, rec);
  return 0;
}

// Adds up to two records: the options of a PPP or bundle unit, then the CHAP options. The CHAP
// step tests the unit itself and adds nothing for a bundle. Failures are not passed on.
int uppp_ifl_ppp_options_info(ifl_t *ifl, struct ifd_devinfo_buf *info) {
  if (info == nullptr || info->idb_kind != IFINFO_APPEND) return 0;
  if (uppp_ifl_is_ppp_unit(ifl) || uppp_ifl_is_bundle(ifl)) (void)uppp_ifl_conf_ppp_options_info(ifl, info);
  (void)uppp_ifl_chap_info(ifl, info);
  return 0;
}

// ---- destination profiles ----

int uppp_add_dest_profile(ifl_t *ifl, iff_t *iff, const void *profile, uint16_t len) {
  if (profile == nullptr || len == 0) return 0;
  // The length is checked before the copy, which writes into a local profile.
  if (len > UPPP_DESTPROF_LEN) return EINVAL;
  // A shorter profile is accepted: the bytes it does not bring stay zero instead of keeping values
  // from the profile it replaces.
  struct uppp_dest_profile want = {};
  memcpy(&want, profile, len);
  // An address pool excludes configured addresses, so the request is refused once the family
  // already has one. This comes before any allocation, and a refused request leaves the old
  // profile in place.
  if ((want.flags & UPPP_DESTPROF_POOL) && iff != nullptr && iff->iff_addrs != nullptr) {
    kern_log(LOG_WARNING, "%s.%u: multiple addresses not allowed if address-pool is specified\n", dev_name(ifl),
             ifl->ifl_subunit);
    return EADDRNOTAVAIL;
  }
  struct uppp_dest_profile **slot = nullptr;
  if (uppp_ifl_is_bundle(ifl)) {
    struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
    if (b == nullptr) return ENOMEM;
    slot = &b->destprof;
  } else if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) {
    slot = &pp->pp_destprof;
  } else {
    // A unit with neither bundle nor PPP state has nowhere to keep a profile; the request is
    // dropped and reported as success.
    return 0;
  }
  // An existing profile is overwritten in place, so its address stays the same. A new one need not
  // be zeroed, because the assignment below fills all of it.
  if (*slot == nullptr) {
    *slot = static_cast<struct uppp_dest_profile *>(malloc(sizeof(struct uppp_dest_profile), M_DESTPROF, M_NOWAIT));
    if (*slot == nullptr) return ENOMEM;
  }
  **slot = want;
  return 0;
}

void uppp_del_dest_profile(ifl_t *ifl) {
  struct uppp_dest_profile **slot = nullptr;
  if (uppp_ifl_is_bundle(ifl)) {
    if (struct uppp_bundle_part *b = uppp_bundle_part_of(ifl)) slot = &b->destprof;
  } else if (struct ppp_ifl *pp = ppp_ifl_of(ifl)) {
    slot = &pp->pp_destprof;
  }
  if (slot == nullptr || *slot == nullptr) return;
  free(*slot, M_DESTPROF);
  *slot = nullptr;
}

// The result points at the stored profile, which the unit still owns: it changes with the next
// uppp_add_dest_profile and is gone after uppp_del_dest_profile.
const struct uppp_dest_profile *uppp_dest_profile_of(ifl_t *ifl) {
  if (uppp_ifl_is_bundle(ifl)) {
    struct uppp_bundle_part *b = uppp_bundle_part_of(ifl);
    return b != nullptr ? b->destprof : nullptr;
  }
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? pp->pp_destprof : nullptr;
}

// The functions below hand out the profile as plain bytes of a call-control block, so both lengths
// must agree or a reader would run past the profile or miss its end.
static_assert(UPPP_DESTPROF_LEN == IFL_CALL_CONTROL_LEN);

// The call-control block an address reply carries is the destination
// profile: a bundle unit keeps it itself, a PPP unit in its PPP state.
const uint8_t *ifl_call_control(ifl_t *ifl) {
  if (!uppp_ifl_is_bundle(ifl)) return nullptr;
  return reinterpret_cast<const uint8_t *>(uppp_dest_profile_of(ifl));
}

// The counterpart of ifl_call_control: one answers for bundle units and the other for the rest, so
// at most one of them returns a block for a given unit.
const uint8_t *ppp_ifl_call_control(ifl_t *ifl) {
  if (ifl == nullptr || uppp_ifl_is_bundle(ifl)) return nullptr;
  struct ppp_ifl *pp = ppp_ifl_of(ifl);
  return pp != nullptr ? reinterpret_cast<const uint8_t *>(pp->pp_destprof) : nullptr;
}

// ---- secrets ----

int uppp_info_hide_secrets(struct rts_msg_info *info, struct uppp_secret_save *saved, int room) {
  static const uint8_t zeroes[UPPP_SECRET_ZEROES] = {};
  int n = 0;
  bool whole = true;
  auto hide = [&](uint8_t **slot, uint32_t len) {
    if (*slot == nullptr || len == 0) return;
    // The length in the message stays as it is, so a password longer than the zero block would
    // make a reader run past its end. This case and a full save array both make the whole call
    // fail.
    if (n >= room || len > sizeof zeroes) {
      whole = false;
      return;
    }
    // The old pointer has to be saved before the slot is overwritten.
    saved[n++] = {slot, *slot};
    *slot = const_cast<uint8_t *>(zeroes);
  };
  if (info == nullptr) return 0;
  if (info->type == UPPP_INFO_CHAP_OPTIONS) {
    struct if_ppp_chap_options_msg &m = info->u.if_ppp_chap_options_msg;
    hide(&m.default_password, m.default_password_len);
  } else if (info->type == UPPP_INFO_PPP_OPTIONS) {
    struct if_ppp_options &o = info->u.if_ppp_options;
    // Only PAP items hold passwords here; empty slots and other types are passed over.
    for (uint32_t i = 0; o.options != nullptr && i < o.options_count; i++) {
      if (o.options[i] == nullptr || o.options[i]->type != UPPP_OPT_PAP) continue;
      struct if_ppp_pap_options_msg &m = o.options[i]->u.if_ppp_pap_options_msg;
      hide(&m.local_password, m.local_password_len);
      hide(&m.default_password, m.default_password_len);
    }
  }
  // A partly hidden message is never handed back: the swaps already made are undone first, and the
  // caller learns from -1 that the passwords are still in place.
  if (whole) return n;
  uppp_info_restore_secrets(saved, n);
  return -1;
}

void uppp_info_restore_secrets(struct uppp_secret_save *saved, int n) {
  for (int i = 0; i < n; i++) *saved[i].slot = saved[i].value;
}

}  // extern "C"
