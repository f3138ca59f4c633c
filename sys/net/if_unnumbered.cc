// Unnumbered families. A donor gets a record when its first borrower
// attaches: the record holds the borrowers, and while it exists the
// donor's addresses have host routes (the donor local destination routes)
// in the donor's route table. Each change of a donor address is handed to
// every borrower's callback.

#include "net/if_unnumbered.h"

#include "net/if_pred.h"
#include "net/if_var_calls.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFUNNUM, "IF UNNUM", "unnumbered interface donors");

struct itable32 *iff_donor_table[IFF_UNNUM_KINDS];

namespace {

constexpr uint8_t kIPv4 = IF_AF_INET;

int kind_of(unsigned af) { return af == kIPv4 ? 0 : 1; }

uint32_t unit_index(const iff_t *iff) { return iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0; }

struct iff_donor *donor_record(const iff_t *donor) {
  uint32_t i = unit_index(donor);
  return static_cast<struct iff_donor *>(itable32_lookup(iff_donor_table[kind_of(donor->iff_af)], &i));
}

iff_t *donor_of(iff_t *borrower) {
  uint32_t i = iff_unnum_of(borrower)->iffu_donor;
  return static_cast<iff_t *>(itable32_lookup(iftable[kIPv4], &i));
}

// The address of a donor address: the prefix of its second next hop's route.
const void *address_of(ifa_t *ifa) {
  void *rt = ifa->ifa_nh[1] != nullptr ? rt_nh_route(ifa->ifa_nh[1]) : nullptr;
  return rt != nullptr ? rt_route_prefix(rt) : nullptr;
}

struct rtb *route_table(const iff_t *iff) {
  return static_cast<struct rtb *>(rt_ift_lookup(&rt_table_list[iff->iff_af], iff->iff_rtb_id));
}

bool local_nh(struct rtentry *rt) {
  struct rnh *nh = rt_route_nh(rt);
  return nh != nullptr && rnh_type_of(nh) == IFF_UNNUM_NH_LOCAL;
}

void delete_all_routes(iff_t *donor) {
  for (ifa_t *a = donor->iff_addrs; a != nullptr; a = a->ifa_next)
    if (a->ifa_nh[1] != nullptr) (void)iff_unnum_donor_local_dest_rt_delete(donor, a);
}

void drop_record(iff_t *donor, struct iff_donor *rec) {
  uint32_t i = unit_index(donor);
  itable32_remove(iff_donor_table[kind_of(donor->iff_af)], &i);
  itable32_destroy(rec->ifdn_borrowers);
  free(rec->ifdn_borrowers, M_ITABLE32);
  free(rec, M_IFUNNUM);
}

}  // namespace

extern "C" {

void iff_unnum_init(uint32_t maxidx) {
  for (auto &t : iff_donor_table) {
    t = itable32_create(0, 0);
    if (t == nullptr) panic("Could not create iftable");
    itable32_set_maxindex(t, maxidx);
  }
}

void iff_unnum_platform_init(uint32_t maxidx) {
  for (auto *t : iff_donor_table)
    if (t != nullptr) itable32_set_maxindex(t, maxidx);
}

int iff_unnum_attach(iff_t *borrower, iff_unnum_cb cb) {
  if (borrower->iff_af != kIPv4) return EINVAL;
  iff_t *donor = donor_of(borrower);
  if (donor == nullptr || donor->iff_af != kIPv4) return EINVAL;
  struct iff_unnum *un = iff_unnum_of(borrower);
  uint32_t donor_index = unit_index(donor), borrower_index = unit_index(borrower);

  // 1. The donor's record and its host routes.
  struct iff_donor *rec = donor_record(donor);
  bool made = false;
  int err = 0;
  if (rec == nullptr) {
    rec = static_cast<struct iff_donor *>(malloc(sizeof *rec, M_IFUNNUM, M_NOWAIT | M_ZERO));
    if (rec == nullptr) return ENOMEM;
    rec->ifdn_borrowers = itable32_create(0, 0);
    if (rec->ifdn_borrowers == nullptr) {
      free(rec, M_IFUNNUM);
      return ENOMEM;
    }
    if ((err = itable32_insert(iff_donor_table[0], rec, &donor_index)) != 0) {
      itable32_destroy(rec->ifdn_borrowers);
      free(rec->ifdn_borrowers, M_ITABLE32);
      free(rec, M_IFUNNUM);
      return err;
    }
    made = true;
    donor->iff_uflags |= IFFU_DONOR;
    for (ifa_t *a = donor->iff_addrs; a != nullptr && err == 0; a = a->ifa_next) {
      if (a->ifa_nh[1] == nullptr)
        err = ENOENT;
      else if (iff_unnum_donor_local_dest_rt_add(donor, a) != 0)
        err = ENOMEM;
    }
  }
  // 2. The borrower.
  bool counted = false;
  if (err == 0 && (err = itable32_insert(rec->ifdn_borrowers, borrower, &borrower_index)) == 0) {
    rec->ifdn_count++;
    counted = true;
  }
  // 3. Its next-hop table and callback.
  if (err == 0) {
    struct itable32 *nh = itable32_create(0, 0);
    if (nh == nullptr) {
      err = ENOMEM;
    } else {
      itable32_set_maxindex(nh, nhid_get_rnhtable_maxindex());
      un->iffu_nh_table = nh;
      un->iffu_callback = cb;
      return 0;
    }
  }
  // Undo, in reverse, what this attach did.
  if (counted) {
    itable32_remove(rec->ifdn_borrowers, &borrower_index);
    rec->ifdn_count--;
  }
  if (made) delete_all_routes(donor);
  if (rec->ifdn_count == 0) donor->iff_uflags &= ~IFFU_DONOR;
  if (made) drop_record(donor, rec);
  return err;
}

int iff_unnum_detach(iff_t *borrower) {
  if (borrower->iff_af != kIPv4) return EINVAL;
  iff_t *donor = donor_of(borrower);
  if (donor == nullptr || donor->iff_af != kIPv4 || !(donor->iff_uflags & IFFU_DONOR)) return EINVAL;
  struct iff_donor *rec = donor_record(donor);
  if (rec == nullptr) return ENOENT;
  uint32_t i = unit_index(borrower);
  if (itable32_lookup(rec->ifdn_borrowers, &i) == borrower) {
    itable32_remove(rec->ifdn_borrowers, &i);
    rec->ifdn_count--;
  }
  if (rec->ifdn_count == 0) {
    delete_all_routes(donor);
    donor->iff_uflags &= ~IFFU_DONOR;
    drop_record(donor, rec);
  }
  return 0;
}

int iff_unnum_donor_ifa_op(int op, ifa_t *ifa, iff_t *donor) {
  if (op != IFOP_ADD && op != IFOP_CHANGE && op != IFOP_DELETE) return EOPNOTSUPP;
  struct iff_donor *rec = donor_record(donor);
  if (rec == nullptr || rec->ifdn_borrowers == nullptr) return ENOENT;
  int first = 0;
  uint32_t i = 0;
  for (void *b = itable32_getnext(rec->ifdn_borrowers, nullptr, &i, ITABLE_WALK_ALL); b != nullptr;
       b = itable32_getnext(rec->ifdn_borrowers, &i, &i, ITABLE_WALK_ALL)) {
    auto *borrower = static_cast<iff_t *>(b);
    iff_unnum_cb cb = iff_unnum_of(borrower)->iffu_callback;
    int err = cb != nullptr ? cb(op, ifa, donor, borrower) : 0;
    if (first == 0) first = err;
  }
  int rt = 0;
  if (op == IFOP_ADD) rt = iff_unnum_donor_local_dest_rt_add(donor, ifa);
  if (op == IFOP_DELETE) rt = iff_unnum_donor_local_dest_rt_delete(donor, ifa);
  return first != 0 ? first : rt;
}

int iff_unnum_donor_ifa_detach(iff_t *donor) {
  if (!(donor->iff_uflags & IFFU_DONOR)) return 0;
  struct iff_donor *rec = donor_record(donor);
  if (rec == nullptr) return ENOENT;
  iff_unnum_dump_borrowers(rec);
  return 0;
}

int iff_unnum_donor_local_dest_rt_add(iff_t *donor, ifa_t *ifa) {
  if (!(donor->iff_uflags & IFFU_DONOR)) return 0;
  if (donor->iff_af != kIPv4) return EINVAL;
  struct iff_donor *rec = donor_record(donor);
  struct rtb *rtb = route_table(donor);
  if (rec == nullptr || rtb == nullptr) return ENOENT;
  const void *addr = address_of(ifa);
  if (addr == nullptr) return ENOENT;
  uint32_t index = unit_index(donor);
  struct rtentry *rt = rn_find(rtb, IN_HOST_PLEN, addr, IFF_UNNUM_RT_TYPES, index, 0, 0);
  if (rt == nullptr || !local_nh(rt)) {
    uint8_t type = (ifa->ifa_flags & IFAF_UNNUM_LOCAL) ? IFF_UNNUM_LOCAL_RT : IFF_UNNUM_HOST_RT;
    if (rt_add(rtb, IN_HOST_PLEN, addr, 0, type, index, 0, static_cast<struct rnh *>(ifa->ifa_nh[1]),
               nullptr) == nullptr)
      return ENOMEM;
  }
  rec->ifdn_routes = 1;
  return 0;
}

int iff_unnum_donor_local_dest_rt_delete(iff_t *donor, ifa_t *ifa) {
  if (!(donor->iff_uflags & IFFU_DONOR)) return 0;
  struct iff_donor *rec = donor_record(donor);
  if (rec == nullptr || !rec->ifdn_routes) return 0;
  if (donor->iff_af != kIPv4) return EINVAL;
  struct rtb *rtb = route_table(donor);
  const void *addr = address_of(ifa);
  struct rtentry *rt = rtb != nullptr && addr != nullptr
                           ? ip_rtfind(addr, IFF_UNNUM_RT_TYPES, unit_index(donor), 0, 0, rtb)
                           : nullptr;
  if (rt == nullptr || !local_nh(rt)) return ENOENT;
  rt_delete(rtb, rt);
  return 0;
}

// ---- Dumps ----

void iff_unnum_dump_borrowers(const struct iff_donor *rec) {
  uint32_t i = 0;
  for (void *b = itable32_getnext(rec->ifdn_borrowers, nullptr, &i, ITABLE_WALK_ALL); b != nullptr;
       b = itable32_getnext(rec->ifdn_borrowers, &i, &i, ITABLE_WALK_ALL)) {
    const ifl_t *ifl = static_cast<iff_t *>(b)->iff_ifl;
    kern_log(LOG_DEBUG, "%s.%u ", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
  }
  kern_log(LOG_DEBUG, "\n");
}

void iff_unnum_dump_donor(int kind, uint32_t donor) {
  if (kind < 0 || kind >= IFF_UNNUM_KINDS || iff_donor_table[kind] == nullptr) return;
  auto *rec = static_cast<struct iff_donor *>(itable32_lookup(iff_donor_table[kind], &donor));
  if (rec == nullptr) return;
  kern_log(LOG_DEBUG, "Donor index %d, count %d\n", static_cast<int>(donor),
           static_cast<int>(rec->ifdn_count));
  iff_unnum_dump_borrowers(rec);
}

void iff_unnum_dump_table(int kind) {
  if (kind < 0 || kind >= IFF_UNNUM_KINDS || iff_donor_table[kind] == nullptr) return;
  uint32_t i = 0;
  for (void *r = itable32_getnext(iff_donor_table[kind], nullptr, &i, ITABLE_WALK_ALL); r != nullptr;
       r = itable32_getnext(iff_donor_table[kind], &i, &i, ITABLE_WALK_ALL)) {
    kern_log(LOG_DEBUG, "Donor index %d, count %d\n", static_cast<int>(i),
             static_cast<int>(static_cast<struct iff_donor *>(r)->ifdn_count));
    iff_unnum_dump_borrowers(static_cast<struct iff_donor *>(r));
  }
}

void iff_unnum_dump_nhs(iff_t *borrower) {
  struct itable32 *t = iff_unnum_of(borrower)->iffu_nh_table;
  if (t == nullptr) return;
  uint32_t i = 0;
  for (void *e = itable32_getnext(t, nullptr, &i, ITABLE_WALK_ALL); e != nullptr;
       e = itable32_getnext(t, &i, &i, ITABLE_WALK_ALL)) {
    // Entries are the borrowed addresses, by next-hop index.
    const ifa_t *ifa = static_cast<const ifa_t *>(e);
    uint32_t intf = ifa->ifa_iff != nullptr ? unit_index(ifa->ifa_iff) : 0;
    kern_log(LOG_DEBUG, "%s(): got rnh idx %u, borrowing ifa on intf %u\n", "iff_unnum_dump_nhs", i,
             intf);
  }
}

}  // extern "C"

// ---- Sysctls ----

namespace {

int dump_unnum(SYSCTL_HANDLER_ARGS, int kind) {
  int v = 0;
  int err = sysctl_handle_int(oidp, &v, 0, req);
  if (err != 0 || req->newptr == nullptr) return err;
  if (v == 0)
    iff_unnum_dump_table(kind);
  else
    iff_unnum_dump_donor(kind, static_cast<uint32_t>(v));
  return 0;
}

}  // namespace

extern "C" int iff_sctl_dump_inet_table(SYSCTL_HANDLER_ARGS) {
  return dump_unnum(oidp, arg1, arg2, req, 0);
}
extern "C" int iff_sctl_dump_inet6_table(SYSCTL_HANDLER_ARGS) {
  return dump_unnum(oidp, arg1, arg2, req, 1);
}

SYSCTL_DECL(_net_inet);
SYSCTL_DECL(_net_inet6);
SYSCTL_PROC(_net_inet, OID_AUTO, dump_unnum_table, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            iff_sctl_dump_inet_table, "I", "Log the IPv4 unnumbered donors (0: all)");
SYSCTL_PROC(_net_inet6, OID_AUTO, dump_unnum_table, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
            iff_sctl_dump_inet6_table, "I", "Log the IPv6 unnumbered donors (0: all)");
