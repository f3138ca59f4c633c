// The cross-connect families of ATM, frame-relay, Ethernet and TDM units
// (and of logical-tunnel units of the frame-relay and Ethernet kinds):
// their procedure tables, family requests, input and output.

#include "netccc/ccc.h"

#include "net/if_atm.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_fr.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

namespace {

// The cross-connect encapsulations that make the translational family.
constexpr uint8_t kAtmTcc[] = {35, 43}, kFrTcc[] = {36, 71};

// The array is taken by reference so that its length is deduced; adding an encapsulation to a set
// needs no change here.
template <size_t N>
bool one_of(uint8_t v, const uint8_t (&set)[N]) {
  for (uint8_t e : set)
    if (e == v) return true;
  return false;
}

// Only the next-hop request and the rewrite hook are filled in. C++ requires the designators in
// the order iff_procs declares its members, so a new entry has to go in at its matching place.
#define CCC_PROCS(nhreq, rewrite) \
  { .nhresolve = nullptr, .nhrequest = nhreq, .rtrequest = nullptr, .moutput = nullptr, .ifarequest = nullptr, \
    .nhfree = nullptr, .getrewrite = rewrite, .mfilter = nullptr, .ifchange = nullptr, .stats = nullptr,         \
    .spare = nullptr, .output = nullptr, .arpoutput = nullptr, .setrewrite = nullptr, .setlocal = nullptr,        \
    .arpoffset = nullptr, .driver_nh = nullptr, .getenaddr = nullptr, .getl2len = nullptr }

// ATM keeps no address copy, compares only the request's bits and refreshes the next hops on a
// change. It is the one kind here that also stores its next hop in the unit's first circuit.
constexpr struct ccc_kind kAtm = {&ccc_atm_procs, ccc_atm_output, ccc_atm_tag_output, false, false, true, true,
                                  "ccc_atm_nhrequest"};
// Frame relay is the one kind here that keeps the request's address record, so an add fails with
// EINVAL when that record's length byte is not 28.
constexpr struct ccc_kind kFr = {&ccc_fr_procs, ccc_fr_output, ccc_fr_tag_output, true, false, true, false,
                                 "ccc_fr_nhrequest"};
// Ethernet compares the stored words whole, so a kernel bit set in them makes each change request
// go through to iff_change. It does not refresh the next hops afterwards.
constexpr struct ccc_kind kEther = {&ccc_ether_procs, ccc_ether_output, ccc_ether_tag_output, false, true, false,
                                    false, "ccc_ether_nhrequest"};
// TDM has the same settings as ATM apart from the circuit's next hop.
constexpr struct ccc_kind kTdm = {&ccc_tdm_procs, ccc_tdm_output, ccc_tdm_tag_output, false, false, true, false,
                                  "ccc_tdm_nhrequest"};

// A unit's own MTU, the device's where the unit keeps none.
uint32_t unit_mtu(const ifl_t *ifl) {
  // Zero means the unit has no MTU of its own: a unit at 0 on a device at 1500 gives 1500, a unit
  // at 1400 gives 1400, and a unit at 0 with no device gives 0.
  if (ifl->ifl_mtu != 0) return ifl->ifl_mtu;
  return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
}

// Ops 1-3 of a kind's family: add with the family code given, change,
// delete of the unit's first family.
int family_config(const struct ccc_kind *k, uint8_t af, ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req,
                  iff_t **out, struct iff_filter *filter) {
  // The family code matters only to an add; change and delete work on whatever family the unit
  // already has. The filter is a separate argument because Ethernet receives it apart from the
  // request.
  switch (op) {
    case IFOP_ADD:
      if (req == nullptr) return EINVAL;
      return ccc_family_add(ifl, k, af, unit_mtu(ifl), sizeof(struct ccc_iff), req, filter, out);
    case IFOP_CHANGE:
      iff = ccc_family_of(ifl, iff);
      // Both failures return before *out is written, so it holds a family only once one was found.
      if (req == nullptr || iff == nullptr) return EINVAL;
      *out = iff;
      return ccc_family_change(iff, k, req, filter, false);
    case IFOP_DELETE:
      iff = ccc_family_of(ifl, iff);
      if (iff == nullptr) return EINVAL;
      // The family's memory is gone after this call, hence the null handed back in *out. A delete
      // never reads the request, which may be null.
      ccc_family_delete(ifl, iff);
      *out = nullptr;
      return 0;
    default:
      *out = nullptr;
      return EOPNOTSUPP;
  }
}

// Callers run this before the operation is examined, so it has to accept the null request a delete
// may bring.
struct iff_filter *filter_of(struct iffconfig_req *req) { return req != nullptr ? req->ifr_filter : nullptr; }

}  // namespace

// A const object at namespace scope is local to its source file in C++; the extern declarations in
// ccc.h are what make these tables visible elsewhere. Keep that include when moving them.
const struct iff_procs ccc_atm_procs = CCC_PROCS(ccc_atm_nhrequest, ccc_atm_getrewrite);
const struct iff_procs ccc_fr_procs = CCC_PROCS(ccc_fr_nhrequest, ccc_fr_getrewrite);
// The logical-tunnel tables hold the same hooks as the plain ones but are separate objects.
// Families added through kFr or kEther point at the plain tables.
const struct iff_procs ccc_lt_fr_procs = CCC_PROCS(ccc_fr_nhrequest, ccc_fr_getrewrite);
const struct iff_procs ccc_ether_procs = CCC_PROCS(ccc_ether_nhrequest, ccc_ether_getrewrite);
const struct iff_procs ccc_lt_ether_procs = CCC_PROCS(ccc_ether_nhrequest, ccc_ether_getrewrite);
const struct iff_procs ccc_tdm_procs = CCC_PROCS(ccc_tdm_nhrequest, ccc_tdm_getrewrite);
const struct iff_procs ccc_ppp_procs = CCC_PROCS(ccc_ppp_nhrequest, ccc_ppp_getrewrite);

// ---- ATM ----

int ccc_atm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  // Encapsulations 35 and 43 give family 47, any other gives 40. The choice is made at add time,
  // so a later change of encapsulation does not alter an existing family.
  const uint8_t af = one_of(ifl->ifl_encap, kAtmTcc) ? TCC_AF : CCC_AF;
  return family_config(&kAtm, af, ifl, iff, op, req, out, filter_of(req));
}
int ccc_atm_input(ifl_t *ifl, struct mbuf *m) { return ccc_input(ifl, m); }
// The named flag is the tag flag, the ninth parameter, and not the general flags in fourth place,
// which are ignored. ccc_nhrequest rejects a request where it is nonzero.
int ccc_atm_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                      uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  return ccc_nhrequest(iff, type, flag, tag, &kAtm, out);
}
int ccc_atm_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_output(nh, m, flags); }
// This must remain a different function from ccc_atm_output, although both only forward.
// ccc_nhrequest compares output pointers to tell tagged next hops from untagged ones. The same
// holds for the other kinds.
int ccc_atm_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_tag_output(nh, m, flags); }
int ccc_atm_getrewrite(rnh_t *nh, int op, void **out) { return ccc_getrewrite(nh, op, out); }

// ---- frame relay ----

int ccc_fr_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  // Here 36 and 71 select family 47; the two sets share no value, so an ATM code means nothing
  // special to frame relay.
  const uint8_t af = one_of(ifl->ifl_encap, kFrTcc) ? TCC_AF : CCC_AF;
  return family_config(&kFr, af, ifl, iff, op, req, out, filter_of(req));
}
int ccc_fr_input(ifl_t *ifl, struct mbuf *m) { return ccc_input(ifl, m); }
int ccc_fr_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                     uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  // Passing kFr decides which output routines the next hop gets and which name the request
  // carries.
  return ccc_nhrequest(iff, type, flag, tag, &kFr, out);
}
int ccc_fr_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_output(nh, m, flags); }
int ccc_fr_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_tag_output(nh, m, flags); }
int ccc_fr_getrewrite(rnh_t *nh, int op, void **out) { return ccc_getrewrite(nh, op, out); }

// ---- Ethernet ----

int ccc_ether_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                        struct iff_filter *filter) {
  // The family is always 40, whatever the encapsulation, and the filter comes from the argument;
  // the request's own filter field is not read.
  return family_config(&kEther, CCC_AF, ifl, iff, op, req, out, filter);
}
int ccc_ether_input(ifl_t *ifl, struct mbuf *m) {
  const ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
  // Input is stricter than the shared path: a device with bit 0x8 set or a unit with bit 0x2 set
  // drops the frame before any route lookup. The device's bits 0x1 and 0x2, which stop output, do
  // not stop input here.
  if (ifl == nullptr || ifd == nullptr || (ifd->ifd_status & CCC_IFD_LINKDOWN) || (ifl->ifl_status & CCC_IFL_DISABLED)) {
    // A dropped frame is freed and still reported as 0, as in ccc_input, so callers cannot tell
    // the two outcomes apart.
    m_freem(m);
    return 0;
  }
  return ccc_input(ifl, m);
}
int ccc_ether_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                        uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  return ccc_nhrequest(iff, type, flag, tag, &kEther, out);
}
int ccc_ether_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_output(nh, m, flags); }
int ccc_ether_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_tag_output(nh, m, flags); }
int ccc_ether_getrewrite(rnh_t *nh, int op, void **out) { return ccc_getrewrite(nh, op, out); }

// ---- TDM ----

int ccc_tdm_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t) {
  // TDM has no translational form, so every add makes family 40.
  return family_config(&kTdm, CCC_AF, ifl, iff, op, req, out, filter_of(req));
}
// The extra argument only fits the signature and has no effect on forwarding.
int ccc_tdm_input(ifl_t *ifl, struct mbuf *m, int) { return ccc_input(ifl, m); }
int ccc_tdm_nhrequest(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t, uint32_t,
                      uint8_t flag, void *, const uint8_t *tag, rnh_t **out) {
  return ccc_nhrequest(iff, type, flag, tag, &kTdm, out);
}
int ccc_tdm_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_output(nh, m, flags); }
int ccc_tdm_tag_output(rnh_t *nh, struct mbuf *m, int flags) { return ccc_tag_output(nh, m, flags); }
int ccc_tdm_getrewrite(rnh_t *nh, int op, void **out) { return ccc_getrewrite(nh, op, out); }
