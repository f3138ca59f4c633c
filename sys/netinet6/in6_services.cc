// IPv6 over services units. Every packet handed to such a unit carries a
// services header that tells the card the unit, the service (by cookie)
// and how to handle the packet:
//
//   0     64, or 65 and 66 for service cookies of types 1 and 2
//   1     bit 7 set; bits 5-6 the handling kind; bits 0-1 the length in
//         words (2, or 3 on flow-capture devices)
//   2-3   the service cookie, or the unit number
//   4-7   a word: bits 24-25 the cookie flags, bit 22 "bytes 2-3 hold the
//         unit number", the low 14 bits the output unit's index
//   8     12-byte headers: 1 the control unit, 2 another non-zero unit
//
// The control unit of a services device is unit 0x3fff.

#include "netinet6/in6_services.h"

#include "libkern/patricia.h"
#include "net/if_family.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/nh_service.h"
#include "net/raw_if.h"
#include "netinet/in_pseudo.h"
#include "netinet6/in6.h"
#include "netinet6/in6_dfw.h"
#include "netinet6/in6_ipip.h"
#include "netinet6/ip6_var.h"
#include "nettag/tag_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

using namespace in_pseudo;

// Sends IPv6 packets to services units behind a header built for each packet, and manages the
// family with its next hops and addresses. in6_services_iffconfig creates a svc6_iff, whose set
// si_nhs serves in6_services_unnum_nexthop; address requests go to in6_p2p_ifarequest with
// kAddrParams. Both output entries meet in in6_services_rnhoutput_internal, which gets the header
// from in6_services_setrewrite, adds the output unit's index, encapsulates and flushes.
// in6_services_getrewrite reports the header without that index. in6_services_output_check stands
// apart: it runs the family's filters over a packet and may pick a service next hop for it.
constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kControlUnit = 0x3fff;
constexpr int kControlFlags = 0x30;
constexpr uint16_t kDevDfc = 71, kDevType72 = 72;
constexpr uint8_t kEncapNoCheck = 36;
constexpr int kFilterFirst = 2, kNFilters = 6;
// Flags a change request may carry. The replica mask lacks 0x4, so a request with that flag is
// refused there with EINVAL.
constexpr uint32_t kSettable = 0xd60006c4u, kSettableReplica = 0xd60006c0u;
// The word at bytes 4-7 is in network order, so its bits 16-23 are byte 5 and bit 22 is 0x40
// there.
constexpr uint8_t kBit22 = 0x40;  // of byte 5
constexpr int kHlimOff = 7;

// si_iff must stay first: family_make allocates the larger size but deals in iff_t pointers, and
// svc_of casts them back.
struct svc6_iff {
  iff_t si_iff;
  nh_set si_nhs;
};
svc6_iff *svc_of(const iff_t *iff) { return reinterpret_cast<svc6_iff *>(const_cast<iff_t *>(iff)); }

// A missing unit counts as unit 0, so it is not taken for the control unit.
uint32_t unit_no(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_subunit : 0; }
bool control_unit(const ifl_t *ifl) { return unit_no(ifl) == kControlUnit; }
uint16_t dev_type(const ifl_t *ifl) { return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_kind : 0; }

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Zero asks for the device's MTU. On a 1500-byte device, 0 gives 1500, 64 to 1500 are taken as
// they are, and 63 or 1501 give EINVAL. Without a device the limit is 0, so any non-zero request
// is refused.
int family_mtu(const ifl_t *ifl, uint32_t requested, uint32_t *mtu) {
  uint32_t dev = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  if ((requested >= 1 && requested < kMinMtu) || requested > dev) return EINVAL;
  *mtu = requested != 0 ? requested : dev;
  return 0;
}

// Shared by all callers of in6_services_getrewrite and overwritten by its next call that builds a
// header, so a caller must use the bytes before then. Output builds its header on the stack
// instead.
uint8_t header_buf[IN6_SERVICES_HDR_MAX];

const struct in6_p2p_ifa kAddrParams = {in6_services_rnhoutput, false, false, true, RNH_UNICAST,
                                        EEXIST, false, true, "in6_services_ifarequest"};

// Every address withdrawn: with no key the request names the first.
void remove_addresses(iff_t *iff) {
  while (iff->iff_addrs != nullptr) {
    ifa_t *out = nullptr;
    // Stopping on an error keeps the loop from spinning on an address that cannot be withdrawn.
    if (in6_p2p_ifarequest(&kAddrParams, iff, IFOP_DELETE, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &out) != 0) break;
  }
}

// The first IPv6 service of the name.
rnh_service *service_named(const char *name) {
  if (rnh_service_root == nullptr) return nullptr;
  for (struct patnode *p = patricia_find_next(rnh_service_root, nullptr); p != nullptr;
       p = patricia_find_next(rnh_service_root, p)) {
    rnh_service *s = rnh_patnode_to_service(p);
    if (s->rs_key.rsk_af == AF_INET6_CODE && strncmp(s->rs_key.rsk_name, name, RNHSV_NAME_LEN) == 0) return s;
  }
  return nullptr;
}

}  // namespace

const struct iff_procs in6_services_procs = {
    .nhrequest = in6_services_unnum_nexthop,
    .moutput = in6_services_moutput,
    .ifarequest = in6_services_ifarequest,
    .nhfree = in6_services_nhfree,
    .getrewrite = in6_services_getrewrite,
};

// ---- the family ----

int in6_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                           struct iff_filter *filter) {
  *out = nullptr;
  // Add and change read the request below, so it must be present; a delete does without one.
  if ((op == IFOP_ADD || op == IFOP_CHANGE) && (req == nullptr || req->ifr_af != AF_INET6_CODE))
    return EPROTONOSUPPORT;
  switch (op) {
    case IFOP_ADD: {
      uint32_t mtu;
      if (int e = family_mtu(ifl, req->ifr_mtu, &mtu)) return e;
      iff_t *f = nullptr;
      if (int e = family_make(ifl, sizeof(svc6_iff), &in6_services_procs, mtu, req, filter, AF_INET6_CODE, &f))
        return e;
      // Unit 0 gets its shared next hop at once. The result is ignored, so the family stands even
      // when that next hop could not be made.
      if (!qrv_cap_p->replica && unit_no(ifl) == 0) {
        rnh_t *nh = nullptr;
        (void)in6_services_unnum_nexthop(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, ifl->ifl_index, kTagShared,
                                         nullptr, nullptr, &nh);
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      uint32_t mtu;
      if (int e = family_mtu(iff->iff_ifl, req->ifr_mtu, &mtu)) return e;
      // Refused before family_store runs, so a bad flag leaves the family as it was.
      if (req->ifr_flags[0] & ~(qrv_cap_p->replica ? kSettableReplica : kSettable)) return EINVAL;
      return family_store(iff, mtu, req, filter);
    }
    case IFOP_DELETE: {
      svc6_iff *s = svc_of(iff);
      // The next hops go before the record because in6_services_nhfree finds the set through
      // rnh_iff, which points into this memory. The free must therefore stay last.
      iff->iff_own_nh = nullptr;
      tag_iff_nhdelete(iff);
      rnh_service_detach(iff);
      nh_set_release(&s->si_nhs);
      remove_addresses(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(s, M_IFFAMILY);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

// ---- next hops ----

int in6_services_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                               uint32_t, uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  if (tag_flag != kTagShared && tag_flag != kTagNew) return EINVAL;
  // The control unit has no next hops of this kind; in6_services_moutput can still send on it,
  // since it needs none.
  if (iff->iff_ifl == nullptr || control_unit(iff->iff_ifl)) return EOPNOTSUPP;
  return nh_set_request(&svc_of(iff)->si_nhs, iff, tag_flag, index, false, in6_services_rnhoutput, out);
}

void in6_services_nhfree(rnh_t *nh) {
  // Taken out of the set first, so that a later request is not answered with a detached next hop.
  if (iff_t *iff = nh->rnh_iff) nh_set_forget(&svc_of(iff)->si_nhs, nh);
  rnh_detach(nh);
}

// ---- addresses ----

int in6_services_ifarequest(iff_t *iff, int op, uint16_t dlen, void *dst, uint16_t llen, void *local, uint16_t len3,
                            void *p3, uint16_t len4, void *p4, uint16_t len5, void *p5, uint16_t plen,
                            uint16_t flags, ifa_t **out) {
  *out = nullptr;
  const ifd_t *ifd = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
  kern_log(LOG_DEBUG, "in6_services_ifarequest: %s\n", ifd != nullptr ? ifd->ifd_name : "");
  // The fourth and fifth keys are not passed on below, so a request that has one is refused and
  // not silently cut short.
  if ((len4 != 0 && p4 != nullptr) || (len5 != 0 && p5 != nullptr)) return EINVAL;
  return in6_p2p_ifarequest(&kAddrParams, iff, op, dlen, dst, llen, local, len3, p3, plen, flags, out);
}

// ---- the header ----

void in6_dfc_setrewrite(rnh_t *, iff_t *iff, uint8_t *buf, int *len, uint8_t *) {
  const ifl_t *ifl = iff->iff_ifl;
  memset(buf, 0, IN6_SERVICES_HDR_MAX);
  *len = 12;
  buf[0] = 64;
  if (control_unit(ifl)) {
    buf[1] = 0xb3;
    buf[8] = 1;
    return;
  }
  buf[5] = kBit22;
  put16(buf + 2, unit_no(ifl));
  buf[1] = 0x80 | 0x20 | 0x03;
  buf[8] = unit_no(ifl) != 0 ? 2 : 0;
}

// Chooses the header from the next hop's service, or from the unit when there is no cookie. The
// next hop's family takes precedence over iff, which is why in6_services_getrewrite can pass null.
// A length of 0 tells the caller that no header could be built.
void in6_services_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags) {
  *len = 0;
  *cookie_flags = 0;
  if (nh != nullptr && nh->rnh_iff != nullptr) iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr) return;
  const ifl_t *ifl = iff->iff_ifl;
  uint16_t type = dev_type(ifl);
  if (type == kDevDfc) return in6_dfc_setrewrite(nh, iff, buf, len, cookie_flags);
  memset(buf, 0, IN6_SERVICES_HDR_MAX);
  *len = 8;
  buf[0] = 64;
  if (control_unit(ifl)) {
    buf[1] = 0x80 | 0x30;
    return;
  }
  buf[1] = 0x02;
  uint32_t unit = unit_no(ifl);
  struct rnh_service_cookie_info info;
  // A cookie of 0 counts as none, and the header then names the unit.
  if (nh != nullptr && rnh_service_get_cookie_info(nh, &info) != nullptr && info.rsc_cookie != 0) {
    *cookie_flags = info.rsc_keybyte;
    put16(buf + 2, info.rsc_cookie);
    buf[1] |= type == kDevType72 ? 0x20 : 0x60;
    // Flag 1 wins when both are set: 3 puts 1 in byte 4. The caller still gets the whole value in
    // cookie_flags, so its test for 0x2 succeeds.
    if (info.rsc_keybyte & 0x1) buf[4] = 1;
    else if (info.rsc_keybyte & 0x2) buf[4] = 2;
    buf[0] = info.rsc_kind == 1 ? 65 : info.rsc_kind == 2 ? 66 : 64;
  } else {
    buf[5] = kBit22;
    put16(buf + 2, unit);
    uint8_t kind;
    // The limits differ by encapsulation: unit 1 is kind 0x20 under 58 and 59 but 0x40 under 66.
    // Unit 5 under 59 ends with byte 1 as 0x02 | 0x40 | 0x80 = 0xc2.
    switch (ifl->ifl_encap) {
      case 58:
      case 59: kind = unit > 1 ? 0x40 : 0x20; break;
      case 66: kind = unit != 0 ? 0x40 : 0x20; break;
      default: kind = type == kDevType72 ? 0x20 : 0x60; break;
    }
    buf[1] |= kind;
  }
  buf[1] |= 0x80;
}

int in6_services_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op != 2 || nh == nullptr || nh->rnh_iff == nullptr) return 0;
  int len = 0;
  uint8_t flags;
  in6_services_setrewrite(nh, nullptr, header_buf, &len, &flags);
  if (len == 0) return 0;
  *out = header_buf;
  return len;
}

// ---- output ----

int in6_services_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  return in6_services_rnhoutput_internal(nh, m, flags, 0, nullptr);
}

int in6_services_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  return in6_services_rnhoutput_internal(nullptr, m, 0, 0, iff);
}

// Common output path. With use_outifl the header names the unit index found in the packet's
// nh_idx, otherwise this unit's own.
int in6_services_rnhoutput_internal(rnh_t *nh, struct mbuf *m, int flags, int use_outifl, iff_t *iff) {
  if (nh != nullptr && nh->rnh_iff != nullptr) iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr) return drop(nullptr, m, ENETDOWN, false);
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  if (int result; in6_tun_checks_end(nh, iff, &m, flags, nh != nullptr, &result)) return result;

  ifl_t *ifl = iff->iff_ifl;
  uint8_t hdr[IN6_SERVICES_HDR_MAX];
  int hdrlen = 0;
  uint8_t cookie_flags = 0;
  in6_services_setrewrite(nh, iff, hdr, &hdrlen, &cookie_flags);
  if (hdrlen == 0) return drop(iff, m, EINVAL, false);
  if ((cookie_flags & 0x2) || (hdr[5] & kBit22)) {
    // m_pullup makes the first eight bytes contiguous so that the hop limit can be changed in
    // place. It frees the packet when it fails, so there is nothing left to drop.
    if (m->m_len < kHlimOff + 1 && (m = m_pullup(m, kHlimOff + 1)) == nullptr) return ENOBUFS;
    uint8_t *hlim = mtod(m, uint8_t *) + kHlimOff;
    // A hop limit of 64 leaves as 65, while 255 stays, because adding one would wrap it to 0.
    if (*hlim < 255) (*hlim)++;
  }
  // Must be read before nh_idx is overwritten with this unit's index below.
  uint32_t outifl = use_outifl ? static_cast<uint32_t>(m->m_pkthdr.nh_idx) : ifl->ifl_index;
  // Stores the low 14 bits of the index and keeps the top two bits of byte 6: index 0x1234 puts
  // 0x12 in byte 6 and 0x34 in byte 7.
  hdr[6] = static_cast<uint8_t>((hdr[6] & 0xc0) | ((outifl >> 8) & 0x3f));
  hdr[7] = static_cast<uint8_t>(hdr[7] | (outifl & 0xff));
  if (control_unit(ifl)) m->m_flags |= kControlFlags;
  m->m_pkthdr.nh_idx = ifl->ifl_index;

  int error = 0;
  struct mbuf *chain = in6_tun_encap(iff, m, flags, hdr, hdrlen, &error);
  // The packet was given to in6_tun_encap, so drop gets null and just accounts for the error.
  if (chain == nullptr) return drop(iff, nullptr, error, error == ENOBUFS);
  uint32_t bytes = 0, packets = 0;
  // Encapsulation may return several packets, so each one is marked. The totals are taken now
  // because the chain is given away in ip6_flush, and they are counted only if that succeeds.
  for (struct mbuf *f = chain; f != nullptr; f = f->m_nextpkt) {
    RAW_IF_OUT_IFL(f) = ifl->ifl_index;
    if (control_unit(ifl)) f->m_flags |= kControlFlags;
    bytes += static_cast<uint32_t>(f->m_pkthdr.len);
    packets++;
  }
  error = ip6_flush(chain, 0, ifl->ifl_dev);
  if (error == 0 && ifl->ifl_stats != nullptr) ifl_count_output(ifl, bytes, packets);
  return error;
}

// ---- the output check ----

int in6_services_output_check(iff_t *iff, struct mbuf *m, rnh_t **service) {
  *service = nullptr;
  if (iff == nullptr || m == nullptr) return 0;
  const uint16_t *filters = &iff->iff_filter.iffl_u16[kFilterFirst];
  if (filters[0] == 0 || (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_encap == kEncapNoCheck)) return 0;
  int verdict = 0;
  uint8_t record[IN6_DFW_RECORDLEN] = {};
  // The list ends at the first empty slot, and the first non-zero verdict decides. The record is
  // cleared for each filter so that no name is carried over from an earlier one.
  for (int i = 0; i < kNFilters && filters[i] != 0; i++) {
    memset(record, 0, sizeof record);
    verdict = in6_dfw_match(filters[i], m, iff, record, 1);
    if (verdict != 0) break;
  }
  if (verdict == 0 || verdict == 2) return verdict;
  // The IPv6 filter's record keeps only the routing-instance mark and the
  // name, not the action's kind: a service is found by that name.
  if (verdict == 3 && record[0] == 1) {
    char name[IN6_DFW_RECORDLEN] = {};
    // Copying one byte less than the zeroed buffer holds keeps the name terminated.
    memcpy(name, record + 1, IN6_DFW_RECORDLEN - 1);
    rnh_service *s = service_named(name);
    // An unknown service, or one without a forwarding next hop, falls through to the drop below.
    if (s != nullptr && s->rs_fwd != nullptr) {
      *service = s->rs_fwd;
      return 3;
    }
  }
  m_freem(m);
  return 1;
}
