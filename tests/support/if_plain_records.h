#pragma once
// Units, families and addresses as plain records, for the device kinds of
// tests: a unit's and a family's add and delete, and the address request of
// a family that keeps its addresses in a list, newest first.

#include "kernel_names.h"
#include "libkern/patricia.h"
#include "net/if_family.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/malloc.h"

namespace plain_records {

// A unit of the request attached to the device: 0, or the attach's error.
inline int unit_add(ifd_t *ifd, const struct iflconfig_req *req, ifl_t **out) {
  auto *l = static_cast<ifl_t *>(kern_malloc(sizeof(ifl_t), M_IFLOGICAL, M_WAITOK | M_ZERO));
  l->ifl_subunit = req->ilr_subunit;
  l->ifl_index = req->ilr_index;
  l->ifl_status = req->ilr_status;
  l->ifl_snmp_index = req->ilr_snmp_index;
  patricia_root_init(&l->ifl_ifvcs, 0, 4, 0);
  if (int e = ifl_attach(ifd, l); e != 0) {
    kern_free(l, M_IFLOGICAL);
    return e;
  }
  *out = l;
  return 0;
}

inline int unit_delete(ifl_t *ifl, ifl_t **out) {
  ifl_detach(ifl);
  kern_free(ifl, M_IFLOGICAL);
  *out = nullptr;
  return 0;
}

// A family of the request (its flags, route table and the procedures
// given) attached to the unit: 0, or the attach's error.
inline int family_add(ifl_t *ifl, const struct iffconfig_req *req, const struct iff_procs *procs, iff_t **out) {
  auto *f = static_cast<iff_t *>(kern_malloc(sizeof(iff_t), M_IFFAMILY, M_WAITOK | M_ZERO));
  f->iff_af = req->ifr_af;
  f->iff_rtb_id = req->ifr_rtb_id;
  f->iff_mtu = req->ifr_mtu;
  f->iff_flags = static_cast<uint64_t>(req->ifr_flags[1]) << 32 | req->ifr_flags[0];
  f->iff_procs = procs;
  if (int e = iff_attach(ifl, f); e != 0) {
    kern_free(f, M_IFFAMILY);
    return e;
  }
  *out = f;
  return 0;
}

inline int family_delete(iff_t *iff, iff_t **out) {
  iff_detach(iff);
  iff_free_filter(iff);
  kern_free(iff, M_IFFAMILY);
  *out = nullptr;
  return 0;
}

// An add puts a new address first, a delete takes the first away, any other
// operation gives the first (ENOENT when there is none).
inline int address_request(iff_t *iff, int op, uint16_t plen, uint16_t flags, ifa_t **out) {
  switch (op) {
    case IFOP_ADD: {
      auto *a = static_cast<ifa_t *>(kern_malloc(sizeof(ifa_t), M_IFADDR, M_WAITOK | M_ZERO));
      a->ifa_iff = iff;
      a->ifa_plen = plen;
      a->ifa_flags = flags;
      a->ifa_next = iff->iff_addrs;
      iff->iff_addrs = a;
      ifa_attached(a);
      *out = a;
      return 0;
    }
    case IFOP_DELETE: {
      ifa_t *a = iff->iff_addrs;
      if (a == nullptr) return ENOENT;
      ifa_detaching(a);
      iff->iff_addrs = a->ifa_next;
      kern_free(a, M_IFADDR);
      return 0;
    }
    default:
      *out = iff->iff_addrs;
      return iff->iff_addrs != nullptr ? 0 : ENOENT;
  }
}

}  // namespace plain_records
