// Address families on logical units and their addresses: the family and
// address requests of daemons, attach, detach and change of families, the
// primary family of each route table and family code, reverse-path hooks,
// per-class counter blocks, filter settings, the announcements of
// addresses, and generation numbers of families and addresses.

#include "net/if_family.h"

#include "idl/ifmsg_idl.h"
#include "idl/rts_idl.h"

#include "net/if_tree.h"
#include "net/nh_request.h"
#include "net/if_unit.h"
#include "net/rt_iflist.h"
#include "net/rt_neighbours.h"
#include "net/if_var_calls.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rts_iflisteners.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mib.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t kDebugGen = 0x4;
constexpr unsigned kMaxScore = 13;
constexpr unsigned kIgnoredFamilies[] = {43, 44, 45, 46, 49, 52, 59};

// Presence bit of each u16 filter field #1-#25, in storage order.
constexpr uint32_t kFilterPresence[25] = {
    0x2,      0x4,      0x4000,   0x8,       0x10,      0x40,     0x20000,  0x40000, 0x80,
    0x100,    0x200,    0x200000, 0x400000,  0x800000,  0x400,    0x800,    0x1000,  0x2000,
    0x1000000, 0x2000000, 0x4000000, 0x20,   0x8000,    0x10000,  0x10000000};
constexpr uint32_t kFilterU8 = 0x1;
constexpr uint32_t kFilterBlob = 0x8000000;

// The family's route table, or NULL when it has none.
struct rtb *table_of(unsigned af, uint32_t id) {
  if (af >= IF_NAF) return nullptr;
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[af], id));
}

// The slot that records the primary family of (table, code).
struct primary_slot {
  iff_t **iff;
  uint8_t *score;
};

primary_slot slot_of(const iff_t *iff) {
  struct rtb *t = table_of(iff->iff_af, iff->iff_rtb_id);
  if (t != nullptr && rtb_primary_iff(t) != nullptr)
    return {rtb_primary_iff(t), rtb_primary_score(t)};
  return {&static_ifprimary[iff->iff_af], &static_ifpr_scores[iff->iff_af]};
}

bool on_internal_device(const iff_t *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  return ifl == nullptr || ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_flags & IFDF_INTERNAL);
}

ifd_t *device_of(uint16_t index, unsigned namelen, const char *name) {
  if (index != 0 || namelen == 0) return ifd_lookup_index(index);
  return ifd_find(name, namelen);
}

void fill_addi_infos(struct if_idx_obj *rec, unsigned size, struct rts_msg_info **infos,
                     uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (infos != nullptr && infos[i] != nullptr && infos[i]->type == IF_IDX_INFO_TYPE)
      if_fill_obj_array_idl(rec, size, infos[i]);
}

void install_addi(struct rtcb *rtcb, struct if_idx_obj *rec) {
  if (rtcb == nullptr) return;
  rtcb->rtcb_addi = rec;
  if (!rtcb->rtcb_addi_valid) rtcb->rtcb_addi_valid = 1;
}

void clear_addi(struct rtcb *rtcb) {
  if (rtcb != nullptr) rtcb->rtcb_addi = nullptr;
}

// The route layer reads a request's replication record through its view of
// the request in progress: while an address request runs, the view shows
// the address's record, so that the next hops the address makes on a
// backup take the master's indexes from it.
struct addr_request_view {
  struct rt_addi_obj objs[IFA_ADDI_OBJS];
  struct rt_request_view view;
  struct rt_request_view *saved;
  addr_request_view(const struct rtcb *rtcb, int op, const struct if_idx_obj *rec) {
    for (unsigned i = 0; i < IFA_ADDI_OBJS; i++) objs[i] = {rec[i].io_kind, rec[i].io_slot, rec[i].io_value};
    view = {RTCB_TYPE_IFA, op, rtcb != nullptr ? rtcb->rtcb_addi_valid : 0, objs, IFA_ADDI_OBJS};
    saved = rt_request_in_progress;
    rt_request_in_progress = &view;
  }
  ~addr_request_view() { rt_request_in_progress = saved; }
  addr_request_view(const addr_request_view &) = delete;
  addr_request_view &operator=(const addr_request_view &) = delete;
};

void free_class_blocks(iff_t *iff) {
  if (iff->iff_classstat != nullptr) free(iff->iff_classstat, M_IFFCLASSSTAT);
  iff->iff_classstat = nullptr;
  for (void *&r : iff->iff_rstat) {
    if (r != nullptr) free(r, M_IFFRSTAT);
    r = nullptr;
  }
}

// Shared generation-number lookup of families and addresses: the replicated
// number in the record's low slot, 128 when missing or zero.
int check_gen(bool priv, int type, unsigned lo, unsigned hi, const char *assertion, uint32_t *gen,
              const char *missing_fmt, const char *invalid_fmt, const char *fn, unsigned a,
              unsigned b) {
  if (!if_re_is_backup() || priv) {
    *gen = 0;
    return 0;
  }
  struct rtcb *rtcb = current_rtcb;
  struct if_idx_obj *addi = rtcb != nullptr && rtcb->rtcb_addi_valid ? static_cast<struct if_idx_obj *>(rtcb->rtcb_addi) : nullptr;
  if (addi != nullptr && rtcb->rtcb_type != type) panic("Assertion %s failed!", assertion);
  if (addi == nullptr || addi[lo].io_kind != static_cast<uint32_t>(type) ||
      addi[hi].io_kind != static_cast<uint32_t>(type)) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen) kern_log(LOG_ERR, missing_fmt, fn, a, b);
    return ENOENT;
  }
  if (addi[lo].io_value == 0) {
    *gen = IF_GEN_MISSING;
    if (kernel_debug_flags & kDebugGen) kern_log(LOG_ERR, invalid_fmt, fn, a, b);
    return EINVAL;
  }
  *gen = addi[lo].io_value;
  return 0;
}

void assign_gen(bool priv, uint32_t *field, uint32_t gen, uint32_t *pub, uint32_t *privc) {
  if (priv) {
    *field = (*privc)++;
  } else if (if_re_is_backup()) {
    *field = gen;
    if (*pub < gen) *pub = gen;
  } else if (*field == 0) {
    *field = gen != 0 ? gen : (*pub)++;
  }
}

void set_addi_gen(struct if_idx_obj *rec, int type, unsigned lo, unsigned hi, uint32_t gen) {
  struct rtcb *rtcb = current_rtcb;
  if (rtcb == nullptr) return;
  if (rtcb->rtcb_addi == nullptr) rtcb->rtcb_addi = rec;
  rtcb->rtcb_addi_valid = 1;
  if (rtcb->rtcb_type == type) {
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[lo] = {static_cast<uint32_t>(type), lo, gen};
    static_cast<struct if_idx_obj *>(rtcb->rtcb_addi)[hi] = {static_cast<uint32_t>(type), hi, 0};
  }
}

bool iff_private(const iff_t *iff) { return iff->iff_ifl != nullptr && ifl_is_private(iff->iff_ifl); }

// The dialer-filter side of filter field #23 (the unit's dialer info byte
// marks which families want it).
void dialer_filter_changed(iff_t *iff, uint16_t value) {
  ifl_t *ifl = iff->iff_ifl;
  uint8_t *info = dflt_get_filter_info(ifl);
  if (info == nullptr) return;
  uint8_t mark = iff->iff_af == IF_AF_INET ? 0x8 : iff->iff_af == IF_AF_INET6 ? 0x10
                 : iff->iff_af == 37                                         ? 0x20
                                                                             : 0;
  if (value != 0) {
    dflt_add_to_list(ifl->ifl_index);
    if (is_dialer_connected(ifl)) {
      info[0] = static_cast<uint8_t>((info[0] | mark | 0x3) & ~0x4);
      memset(info + 1, 0, 4);
      ifl_change(ifl, 0x10);
    }
  } else {
    info[0] = static_cast<uint8_t>(info[0] & ~mark);
    if ((info[0] & 0x38) == 0) {
      info[0] |= 0x4;
      memset(info + 1, 0, 4);
    }
    if (info[0] & 0x4) dflt_remove_from_list(ifl->ifl_index);
  }
}

}  // namespace

extern "C" {

bool iff_ignore(unsigned af) {
  for (unsigned a : kIgnoredFamilies)
    if (a == af) return true;
  return false;
}

// ---- Generation numbers ----

int iff_check_gen_num(ifl_t *ifl, iff_t *iff, uint32_t *gen) {
  return check_gen(ifl != nullptr && ifl_is_private(ifl), RTCB_TYPE_IFF, IFF_ADDI_GEN_LO,
                   IFF_ADDI_GEN_HI, "addi && current_rtcb->rtcb_type == 7", gen,
                   "%s: No replication generation for iff family %d ifl index %d\n",
                   "%s: invalid generation for iff family %d ifl index %d\n", "iff_check_gen_num",
                   iff->iff_af, ifl != nullptr ? ifl->ifl_index : 0);
}

void iff_assign_gen_num(iff_t *iff, uint32_t gen) {
  assign_gen(iff_private(iff), &iff->iff_gennum, gen, &iff_generation, &iff_priv_generation);
}

int iff_set_addi_gen_num(struct iffconfig_req *req, struct if_idx_obj *rec) {
  if (!if_re_is_backup()) return 0;
  if (req->ifr_gennum == 0) {
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: invalid generation number %llu for family %d\n",
               "iff_set_addi_gen_num", 0ull, req->ifr_af);
    return EINVAL;
  }
  set_addi_gen(rec, RTCB_TYPE_IFF, IFF_ADDI_GEN_LO, IFF_ADDI_GEN_HI, req->ifr_gennum);
  return 0;
}

int ifa_check_gen_num(ifa_t *ifa, uint32_t *gen) {
  iff_t *iff = ifa->ifa_iff;
  return check_gen(iff != nullptr && iff_private(iff), RTCB_TYPE_IFA, IFA_ADDI_GEN_LO,
                   IFA_ADDI_GEN_HI, "addi && current_rtcb->rtcb_type == 8", gen,
                   "%s: No generation number for family %d ifl index %d\n",
                   "%s: invalid generation for family %d ifl index %d\n", "ifa_check_gen_num",
                   iff != nullptr ? iff->iff_af : 0,
                   iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0);
}

void ifa_assign_gen_num(ifa_t *ifa, uint32_t gen) {
  bool priv = ifa->ifa_iff != nullptr && iff_private(ifa->ifa_iff);
  assign_gen(priv, &ifa->ifa_gennum, gen, &ifa_generation, &ifa_priv_generation);
}

int ifa_set_addi_gen_num(struct ifaconfig_req *req, uint32_t ifl_index, unsigned af,
                         struct if_idx_obj *rec) {
  if (!if_re_is_backup()) return 0;
  if (req->iar_gennum == 0) {
    if (kernel_debug_flags & kDebugGen)
      kern_log(LOG_ERR, "%s: invalid generation number for ifl %d family %d\n",
               "ifa_set_addi_gen_num", ifl_index, af);
    return EINVAL;
  }
  set_addi_gen(rec, RTCB_TYPE_IFA, IFA_ADDI_GEN_LO, IFA_ADDI_GEN_HI, req->iar_gennum);
  return 0;
}

// ---- Primary family ----

unsigned iff_primary_score(int op, const iff_t *iff) {
  if (op == IFOP_DELETE || on_internal_device(iff)) return 0;
  const ifl_t *ifl = iff->iff_ifl;
  unsigned s = (iff->iff_flags & IFFF_PREFERRED) ? 7 : 1;
  if ((ifl->ifl_status & IFLS_NOMCAST) == 0) s += 3;
  if ((ifl->ifl_status & IFLS_P2P) == 0) s += 2;
  if (ifl->ifl_subunit == 0) s += 1;
  return s;
}

void iff_primarycheck(int op, iff_t *iff) {
  primary_slot slot = slot_of(iff);
  unsigned score = iff_primary_score(op, iff);
  if (*slot.iff == iff) {
    if (score >= *slot.score) {
      *slot.score = static_cast<uint8_t>(score);
      return;
    }
    iff->iff_flags &= ~IFFF_PRIMARY;
    iff_t *best = nullptr;
    unsigned best_score = 0;
    uint32_t prev = 0, idx;
    for (auto *f = static_cast<iff_t *>(itable32_getnext(iftable[iff->iff_af], nullptr, &idx,
                                                         ITABLE_WALK_ALL));
         f != nullptr;
         f = static_cast<iff_t *>(itable32_getnext(iftable[iff->iff_af], &prev, &idx,
                                                   ITABLE_WALK_ALL))) {
      prev = idx;
      if (f->iff_rtb_id != iff->iff_rtb_id || on_internal_device(f)) continue;
      if (op == IFOP_DELETE && f == iff) continue;
      unsigned s = f == iff ? score : iff_primary_score(IFOP_CHANGE, f);
      if (s > best_score) {
        best = f;
        best_score = s;
        if (s == kMaxScore) break;
      }
    }
    if (best != nullptr) best->iff_flags |= IFFF_PRIMARY;
    *slot.iff = best;
    *slot.score = static_cast<uint8_t>(best_score);
    return;
  }
  if (score > *slot.score) {
    if (*slot.iff != nullptr) (*slot.iff)->iff_flags &= ~IFFF_PRIMARY;
    iff->iff_flags |= IFFF_PRIMARY;
    *slot.iff = iff;
    *slot.score = static_cast<uint8_t>(score);
  }
}

void iff_rpfcheck(int op, iff_t *iff) {
  for (ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
    void *route = a->ifa_nh[0] != nullptr ? rt_nh_route(a->ifa_nh[0]) : nullptr;
    if (route != nullptr) (void)rt_rpf_info_update(op, route, iff->iff_af, 1);
  }
}

int iff_config_change(iff_t *iff, int op, ifl_t *ifl, uint32_t old_lo, uint32_t old_hi,
                      struct iff_filter *) {
  if (iff == nullptr) return 0;
  uint64_t old = static_cast<uint64_t>(old_hi) << 32 | old_lo;
  uint64_t now = iff->iff_flags;
  if (op == IFOP_CHANGE) {
    bool was = old & IFFF_RPF, is = now & IFFF_RPF;
    if (!was && is) {
      iff_rpfcheck(IFOP_ADD, iff);
    } else if (was && !is) {
      iff_rpfcheck(IFOP_DELETE, iff);
    } else if (was && is && if_re_is_backup() && ifl != nullptr) {
      uint32_t i1, w1, i2, w2;
      iflt_rpf_ifindex_get(ifl->ifl_index, &i1, &w1);
      rt_rpf_get_ifle_nhlist_index(ifl, &i2, &w2);
      bool both_set = (i1 != 0 || w1 != 0) && (i2 != 0 || w2 != 0);
      if (both_set && (i1 != i2 || w1 != w2)) {
        iff_rpfcheck(IFOP_DELETE, iff);
        iff_rpfcheck(IFOP_ADD, iff);
      }
    }
  }
  if (now == old) return 0;
  if (iff->iff_classstat != nullptr) {
    if (now & IFFF_CLASSMASK) {
      uint64_t cleared = old & ~now;
      if (cleared & IFFF_CLASS1) memset(iff->iff_classstat, 0, IFF_CLASSSTAT_PART);
      if (cleared & IFFF_CLASS2)
        memset(iff->iff_classstat + IFF_CLASSSTAT_PART, 0, IFF_CLASSSTAT_PART);
      if (cleared & IFFF_RPF)
        memset(iff->iff_classstat + 2 * IFF_CLASSSTAT_PART, 0, IFF_RPFSTAT_SIZE);
    } else {
      free(iff->iff_classstat, M_IFFCLASSSTAT);
      iff->iff_classstat = nullptr;
    }
  } else if (now & IFFF_CLASSMASK) {
    iff->iff_classstat =
        static_cast<uint8_t *>(malloc(IFF_CLASSSTAT_SIZE, M_IFFCLASSSTAT, M_NOWAIT | M_ZERO));
  }
  return 0;
}

// ---- Filter settings ----

int iff_copy_iffilter(struct iff_filter *out, const struct iff_filter *f) {
  *out = *f;
  out->iffl_blob = nullptr;
  if (f->iffl_blob != nullptr && f->iffl_bloblen != 0) {
    out->iffl_blob = static_cast<uint8_t *>(malloc(f->iffl_bloblen, M_IFFAMILY, M_NOWAIT));
    if (out->iffl_blob == nullptr) {
      out->iffl_bloblen = 0;
      return ENOMEM;
    }
    memcpy(out->iffl_blob, f->iffl_blob, f->iffl_bloblen);
  }
  return 0;
}

void iff_free_iffilter(struct iff_filter *copy) {
  if (copy->iffl_blob != nullptr) free(copy->iffl_blob, M_IFFAMILY);
  copy->iffl_blob = nullptr;
  copy->iffl_bloblen = 0;
}

void iff_free_filter(iff_t *iff) { iff_free_iffilter(&iff->iff_filter); }

int iff_copy_filter(iff_t *iff, const struct iff_filter *f, bool *changed) {
  struct iff_filter *cur = &iff->iff_filter;
  uint32_t mask = f->iffl_mask;
  bool any = false;
  if ((mask & kFilterU8) && cur->iffl_u8 != f->iffl_u8) {
    cur->iffl_u8 = f->iffl_u8;
    any = true;
  }
  for (unsigned i = 0; i < 25; i++) {
    if (!(mask & kFilterPresence[i]) || cur->iffl_u16[i] == f->iffl_u16[i]) continue;
    cur->iffl_u16[i] = f->iffl_u16[i];
    any = true;
    if (i == IFF_FILTER_DIALER) dialer_filter_changed(iff, f->iffl_u16[i]);
  }
  if (mask & kFilterBlob) {
    bool same = cur->iffl_bloblen == f->iffl_bloblen &&
                (f->iffl_bloblen == 0 || memcmp(cur->iffl_blob, f->iffl_blob, f->iffl_bloblen) == 0);
    if (!same) {
      uint8_t *blob = nullptr;
      if (f->iffl_bloblen != 0) {
        blob = static_cast<uint8_t *>(malloc(f->iffl_bloblen, M_IFFAMILY, M_NOWAIT));
        if (blob == nullptr) return ENOMEM;
        memcpy(blob, f->iffl_blob, f->iffl_bloblen);
      }
      iff_free_filter(iff);
      cur->iffl_blob = blob;
      cur->iffl_bloblen = f->iffl_bloblen;
      any = true;
    }
  }
  cur->iffl_mask |= mask;
  *changed = any;
  return 0;
}

int iff_attach_filtered(ifl_t *ifl, iff_t *iff, const struct iff_filter *filter) {
  bool changed = false;
  if (filter != nullptr)
    if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
  return iff_attach(ifl, iff);
}

// ---- Attach, detach, change ----

int iff_attach(ifl_t *ifl, iff_t *iff) {
  if (iff->iff_af == IF_AF_INET) {
    if (int e = in_mcast_check_iff(iff, ifl); e != 0) return e;
  } else if (iff->iff_af == IF_AF_INET6) {
    if (int e = in6_mcast_check_iff(iff, ifl); e != 0) return e;
  }
  uint32_t gen = 0;
  (void)iff_check_gen_num(ifl, iff, &gen);
  if (int e = itable32_insert(iftable[iff->iff_af], iff, &ifl->ifl_index); e != 0) return e;
  iff_add(ifl, iff);
  iff_assign_gen_num(iff, gen);
  if (!iff_ignore(iff->iff_af)) iff_primarycheck(IFOP_ADD, iff);
  if (rts_ifflisteners) rts_iffreport(IFOP_ADD, iff);
  rts_iff_ifstate_attach(ifl, iff);
  lsi_capable_iff(IFOP_ADD, iff);
  return 0;
}

void iff_detach(iff_t *iff) {
  if (iff->iff_addrs != nullptr) panic("iff_detach still configured");
  if (rts_ifflisteners) rts_iffreport(IFOP_DELETE, iff);
  if (!iff_ignore(iff->iff_af)) iff_primarycheck(IFOP_DELETE, iff);
  if (iff->iff_data != nullptr) free(iff->iff_data, M_IFFAMILY);
  iff->iff_data = nullptr;
  lsi_capable_iff(IFOP_DELETE, iff);
  rts_iff_ifstate_detach(iff);
  itable32_remove(iftable[iff->iff_af], &iff->iff_ifl->ifl_index);
  iff_remove(iff);
}

void iff_change(iff_t *iff) {
  if (!iff_ignore(iff->iff_af)) iff_primarycheck(IFOP_CHANGE, iff);
  if (rts_ifflisteners) rts_iffreport(IFOP_CHANGE, iff);
  rts_iff_ifstate_change(iff);
}

void iff_kern_change(iff_t *iff) {
  if (rts_ifflisteners) rts_iff_kern_report(IFOP_CHANGE, iff);
  rts_iff_ifstate_change(iff);
}

int iffl_attach(iff_t *iff, uint32_t rtb_id) {
  ifl_t *ifl = ifl_find(&ifd_local, rtb_id);
  if (ifl == nullptr) return ENOENT;
  if (int e = itable32_insert(iftable[iff->iff_af], iff, &ifl->ifl_index); e != 0) return e;
  iff_add(ifl, iff);
  iff->iff_gennum = iff_generation++;
  rts_iff_ifstate_attach(ifl, iff);
  if (rts_iffllisteners) rts_ifflreport(IFOP_ADD, iff);
  return 0;
}

int iffl_detach(iff_t *iff) {
  if (iff->iff_addrs != nullptr) panic("%s(): addresses still configured on family", "iffl_detach");
  ifl_t *ifl = iff->iff_ifl;
  if (ifl == nullptr) return ENOENT;
  if (rts_iffllisteners) rts_ifflreport(IFOP_DELETE, iff);
  rts_iff_ifstate_detach(iff);
  itable32_remove(iftable[iff->iff_af], &ifl->ifl_index);
  iff_remove(iff);
  return 0;
}

bool iff_request_check_other_rtb(unsigned af, uint32_t rtb_id, struct rtb **out) {
  *out = nullptr;
  if (af == 40 || af == 47) af = 37;
  if (af == 54 || (af == 38 && rtb_id == 1)) return true;
  *out = table_of(af, rtb_id);
  return *out != nullptr;
}

// ---- Family request ----

int iff_request(int op, uint32_t ifl_index, uint16_t ifd_index, unsigned namelen,
                const char *name, uint32_t unit, uint32_t extra, struct iffconfig_req *req,
                iff_t **out, struct iff_msg *) {
  unsigned af = req->ifr_af;
  struct rtcb *rtcb = current_rtcb;
  *out = nullptr;
  if (af >= IF_NAF) return EINVAL;

  ifl_t *ifl = nullptr;
  if (ifl_index != 0) {
    iff_t *f = static_cast<iff_t *>(itable32_lookup(iftable[af], &ifl_index));
    ifl = f != nullptr ? f->iff_ifl : ifl_lookup_index(ifl_index);
  } else {
    ifd_t *ifd = device_of(ifd_index, namelen, name);
    if (ifd != nullptr) ifl = ifl_find(ifd, unit);
  }
  iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
  *out = iff;
  if (ifl != nullptr &&
      !rts_rtcb_sync_op_ok(rtcb, ifl_is_private(ifl), op, ifl, RTCB_TYPE_IFL))
    return ENOENT;

  struct if_idx_obj rec[IFF_ADDI_OBJS];
  uint64_t kept_flags = iff != nullptr ? iff->iff_flags : 0;
  struct iff_filter kept{};
  bool have_kept = false;
  int err = 0;
  ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;

  switch (op) {
    case IFOP_GETNEXT: {
      if (ifl == nullptr) return ENOENT;
      for (iff_t *f = iff != nullptr ? iff->iff_next : iff_getnext(ifl, af); f != nullptr;
           f = f->iff_next) {
        if (rts_filter_sync(rtcb, f, RTCB_TYPE_IFF)) {
          *out = f;
          return 0;
        }
      }
      *out = nullptr;
      return ENOENT;
    }
    case IFOP_GET:
      return iff != nullptr && rts_filter_sync(rtcb, iff, RTCB_TYPE_IFF) ? 0 : ENOENT;
    case IFOP_ADD: {
      if (iff != nullptr) return EEXIST;
      if (ifl == nullptr) return ENOENT;
      if (ifd->ifd_ops.iffconfig == nullptr) return EOPNOTSUPP;
      struct rtb *t = table_of(af, req->ifr_rtb_id);
      if (t == nullptr && req->ifr_rtb_id != 0 &&
          !iff_request_check_other_rtb(af, req->ifr_rtb_id, &t))
        return ENOENT;
      if (t != nullptr && (rtb_flags_of(t) & RTBF_DELETED)) return ENOENT;
      memset(rec, 0, sizeof rec);
      fill_addi_infos(rec, sizeof rec, req->ifr_infos, req->ifr_ninfos);
      install_addi(rtcb, rec);
      (void)iff_set_addi_gen_num(req, rec);
      err = ifd->ifd_ops.iffconfig(ifl, nullptr, IFOP_ADD, req, out, extra);
      if (err == 0 && t != nullptr && req->ifr_rtb_id != 0) (void)rtb_ref_adjust(t, 1);
      break;
    }
    case IFOP_DELETE: {
      if (iff == nullptr) return ENOENT;
      if (iff->iff_addrs != nullptr && !(iff->iff_flags & IFFF_KERNEL_ADDRS)) return EBUSY;
      if (ifd->ifd_ops.iffconfig == nullptr) return EOPNOTSUPP;
      struct rtb *t = table_of(af, iff->iff_rtb_id);
      if (t == nullptr && iff->iff_rtb_id != 0) {
        (void)iff_request_check_other_rtb(af, iff->iff_rtb_id, &t);
        if (t == nullptr) kern_log(LOG_ERR, "%s: rtb is NULL\n", "iff_request");
      }
      uint16_t rtb_id = iff->iff_rtb_id;
      if (iff_copy_iffilter(&kept, &iff->iff_filter) == 0) have_kept = true;
      free_class_blocks(iff);
      err = ifd->ifd_ops.iffconfig(ifl, iff, IFOP_DELETE, req, out, extra);
      if (err == 0 && t != nullptr && rtb_id != 0 && rtb_ref_adjust(t, -1) == 0 &&
          (rtb_flags_of(t) & RTBF_DELETED) && !(rtb_flags_of(t) & RTBF_DONT_FREE))
        (void)rt_table_unref(t);
      *out = nullptr;
      break;
    }
    case IFOP_CHANGE: {
      if (iff == nullptr) return ENOENT;
      if (ifd->ifd_ops.iffconfig == nullptr) return EOPNOTSUPP;
      memset(rec, 0, sizeof rec);
      fill_addi_infos(rec, sizeof rec, req->ifr_infos, req->ifr_ninfos);
      install_addi(rtcb, rec);
      if (iff_copy_iffilter(&kept, &iff->iff_filter) == 0) have_kept = true;
      if (req->ifr_change & IFF_CHANGE_POINT) {
        if (ifd->ifd_ops.iffpointchange == nullptr) {
          kern_log(LOG_ERR, "%s: IFF pointchange not supported on %s.%d\n", "iff_request",
                   ifd->ifd_name, ifl->ifl_subunit);
          err = EOPNOTSUPP;
        } else {
          err = ifd->ifd_ops.iffpointchange(ifl, iff, req);
        }
      } else {
        (void)if_change_validate_user("iff_request");
        err = ifd->ifd_ops.iffconfig(ifl, iff, IFOP_CHANGE, req, out, extra);
      }
      break;
    }
    default: return EINVAL;
  }
  if (err == 0)
    (void)iff_config_change(*out, op, ifl, static_cast<uint32_t>(kept_flags),
                            static_cast<uint32_t>(kept_flags >> 32), have_kept ? &kept : nullptr);
  if (have_kept) iff_free_iffilter(&kept);
  clear_addi(rtcb);
  return err;
}

// ---- Address request and announcements ----

int ifa_request(int op, struct ifaconfig_req *req, ifa_t **out) {
  struct rtcb *rtcb = current_rtcb;
  *out = nullptr;
  unsigned af = req->iar_af;
  if (af < 1 || af > 61) return EINVAL;
  iff_t *iff = nullptr;
  if (req->iar_ifl_index != 0) {
    iff = static_cast<iff_t *>(itable32_lookup(iftable[af], &req->iar_ifl_index));
  } else {
    unsigned namelen = req->iar_namelen > 0 ? req->iar_namelen - 1u : 0u;
    ifd_t *ifd = device_of(req->iar_ifd_index, namelen, req->iar_name);
    ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, req->iar_subunit) : nullptr;
    iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
  }
  if (iff == nullptr) return EAFNOSUPPORT;
  if (iff->iff_procs == nullptr || iff->iff_procs->ifarequest == nullptr)
    return op == IFOP_GET || op == IFOP_GETNEXT ? ENOENT : EOPNOTSUPP;
  if (!if_re_is_backup() && (iff->iff_flags & IFFF_KERNEL_ADDRS) && op != IFOP_GET &&
      op != IFOP_GETNEXT && op != IFOP_CLEAR)
    return EOPNOTSUPP;
  ifl_t *ifl = iff->iff_ifl;
  if (!rts_rtcb_op_ok(rtcb, ifl_is_private(ifl), op)) return ENOENT;
  if (!rts_filter_sync(rtcb, nullptr, RTCB_TYPE_IFA)) return op == IFOP_ADD ? EPERM : ENOENT;

  struct if_idx_obj rec[IFA_ADDI_OBJS];
  memset(rec, 0, sizeof rec);
  if (op == IFOP_ADD || op == IFOP_CHANGE) {
    fill_addi_infos(rec, sizeof rec, req->iar_infos, req->iar_ninfos);
    (void)ifa_set_addi_gen_num(req, ifl->ifl_index, af, rec);
  }
  install_addi(rtcb, rec);
  uint16_t flags = req->iar_flags;
  if (!if_re_is_backup()) flags = static_cast<uint16_t>(flags & ~IFAF_BACKUP_ONLY);
  const ifa_item *it = req->iar_items;
  int err;
  {
    addr_request_view v(rtcb, op, rec);
    err = iff->iff_procs->ifarequest(iff, op, it[0].ii_len, it[0].ii_ptr, it[1].ii_len, it[1].ii_ptr, it[2].ii_len,
                                     it[2].ii_ptr, it[3].ii_len, it[3].ii_ptr, it[4].ii_len, it[4].ii_ptr,
                                     req->iar_plen, flags, out);
  }
  clear_addi(rtcb);
  if (err != 0) {
    *out = nullptr;
    return err;
  }
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && *out != nullptr) {
    (*out)->ifa_rtb_id = iff->iff_rtb_id;
    if (iff->iff_flags & IFFF_RPF) {
      install_addi(rtcb, rec);
      {
        addr_request_view v(rtcb, op, rec);
        iff_rpfcheck(IFOP_CHANGE, iff);
      }
      clear_addi(rtcb);
    }
  }
  return 0;
}

void ifa_attached(ifa_t *ifa) {
  uint32_t gen = 0;
  (void)ifa_check_gen_num(ifa, &gen);
  ifa_assign_gen_num(ifa, gen);
  if (rts_ifalisteners) rts_ifareport(IFOP_ADD, ifa);
  rts_ifa_ifstate_attach(ifa);
}

void ifa_detaching(ifa_t *ifa) {
  if (rts_ifalisteners) rts_ifareport(IFOP_DELETE, ifa);
  rts_ifa_ifstate_detach(ifa);
}

static void ifa_changed_kind(ifa_t *ifa, int kind) {
  const iff_t *iff = ifa->ifa_iff;
  if (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index == 0) {
    ifal_change(ifa);
    return;
  }
  if (rts_ifalisteners) rts_ifareport(IFOP_CHANGE, ifa);
  rts_ifa_ifstate_change(ifa, kind);
}

void ifa_changed(ifa_t *ifa) { ifa_changed_kind(ifa, 2); }
void ifa_changed_secondary(ifa_t *ifa) { ifa_changed_kind(ifa, 6); }

void ifal_attached(ifa_t *ifa) {
  uint32_t gen = 0;
  (void)ifa_check_gen_num(ifa, &gen);
  ifa_assign_gen_num(ifa, gen);
  if (rts_ifallisteners) rts_ifalreport(IFOP_ADD, ifa);
  rts_ifa_ifstate_attach(ifa);
}

void ifal_detaching(ifa_t *ifa) {
  if (rts_ifallisteners) rts_ifalreport(IFOP_DELETE, ifa);
  rts_ifa_ifstate_detach(ifa);
}

void ifal_change(ifa_t *ifa) {
  if (rts_ifallisteners) rts_ifalreport(IFOP_CHANGE, ifa);
  rts_ifa_ifstate_change(ifa, 2);
}

void ifa_get_iff_nhs(ifa_t *ifa, struct if_idx_obj *rec) {
  for (uint32_t i = 0; i < 4; i++)
    if (ifa->ifa_nh[i] != nullptr) rec[i] = {1, i, rt_nh_index(ifa->ifa_nh[i])};
  const iff_t *iff = ifa->ifa_iff;
  if (iff == nullptr || iff->iff_af != IF_AF_INET6 || ifa->ifa_nh[0] == nullptr ||
      ifa->ifa_nh[1] == nullptr)
    return;
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  if (ifd == nullptr || (ifd->ifd_media.ifm_class != 3 && ifd->ifd_media.ifm_class != 33)) return;
  void *r0 = rt_nh_route(ifa->ifa_nh[0]), *r1 = rt_nh_route(ifa->ifa_nh[1]);
  if (r0 == nullptr || r1 == nullptr || rt_route_prefix(r1) == nullptr) return;
  unsigned plen = rt_route_plen(r0);
  if (plen > 128) plen = 128;
  uint8_t prefix[16] = {};
  memcpy(prefix, rt_route_prefix(r1), plen / 8);
  if (plen % 8) prefix[plen / 8] = static_cast<uint8_t>(rt_route_prefix(r1)[plen / 8] & (0xff00 >> (plen % 8)));
  void *route = ip6_rtmatch_sraddr(const_cast<iff_t *>(iff), prefix);
  if (route != nullptr) rec[6] = {1, 6, rt_route_nh_index(route)};
}

// The own next hop of a point-to-point family: the single next hop its
// link handler makes on the first next-hop request and keeps until the
// family goes. A handler keeps it in the family (iff_own_nh); one that
// keeps it in a record of its own answers every request with the same one.
struct rnh *iff_own_nexthop(struct iff *iff, struct rtb *rtb) {
  if (iff == nullptr) return nullptr;
  if (iff->iff_own_nh != nullptr) return iff->iff_own_nh;
  if (!rt_iff_has_nhrequest(iff)) return nullptr;
  rnh_t *nh = nullptr;
  if (rt_iff_nhrequest(iff, rtb, RNH_UNICAST, nullptr, 0, 0, nullptr, &nh) != 0) return nullptr;
  return nh;
}

}  // extern "C"
