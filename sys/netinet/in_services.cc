// IPv4 over services units. Every packet handed to such a unit carries a
// services header of 8 or 12 bytes that tells the card the unit, the
// service set (by cookie) and the direction of the packet:
//
//   0     kind (0x40 plain, 0x41/0x42/0x49 service types 1, 2 and 4, 0x44
//         L2TP, 0x48 GGSN devices, 0x4a redirect units, 0x4b type 5)
//   1     bit 7 set; bits 5-6 selector; bits 4 and 3 flags; bits 0-1 the
//         length in words (2 or 3)
//   2-3   unit number, or the low 16 bits of the service cookie
//   4     direction (bits 0-1)
//   5     bit 6: no service cookie applies
//   6-7   the output unit's index (low 14 bits)
//   8-11  12-byte headers: tunnel and session ids, or a word of the service
//
// Units 16383 and 16384 are the card's control units.

#include "netinet/in_services.h"

#include "libkern/patricia.h"
#include "machine/in_cksum.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_pic.h"
#include "net/nh_service.h"
#include "net/raw_if.h"
#include "net/rt_neighbours.h"
#include "netinet/in.h"
#include "netinet/in_dfw.h"
#include "netinet/in_monitor.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_pseudo.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "nettag/tag_nh.h"
#include "net/dfw.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include <initializer_list>

int svcs_mac_selector = 0;

SYSCTL_DECL(_net_inet);
SYSCTL_INT(_net_inet, OID_AUTO, svcs_mac_selector, CTLFLAG_RW, &svcs_mac_selector, 0,
           "Selector bits of the services header (0: chosen per unit)");

namespace {

using namespace in_pseudo;

constexpr uint32_t kMinMtu = 64;
constexpr uint32_t kControl2 = 16384;
constexpr int kControlFlags = 0x30;
constexpr uint32_t kUnitL2tp = 0x80000;
constexpr uint8_t kEncapNoCheck = 36;
constexpr uint8_t kRiService = 7;

struct svc_iff {
  iff_t si_iff;
  nh_set si_nhs;
  rnh_t *si_l2tp;
};
svc_iff *svc_of(const iff_t *iff) { return reinterpret_cast<svc_iff *>(const_cast<iff_t *>(iff)); }

uint32_t unit_no(const ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_subunit : 0; }
bool control_unit(const ifl_t *ifl) { return unit_no(ifl) == IN_CONTROL_UNIT; }
// The card's type stands for the device's media type.
uint16_t media_of(const ifd_t *ifd) { return ifd != nullptr && ifd->ifd_pic != nullptr ? ifd->ifd_pic->pic_id : 0; }
bool korrin_media(uint16_t media) { return (media >= 678 && media <= 680) || media == 724; }
bool redirect_unit(const ifl_t *ifl) {
  return ifl != nullptr && (ifl->ifl_svc_redirect != 0 ||
                            (ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == IN_SERVICES_DEV_REDIRECT));
}
const char *name_of(const ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : ""; }

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}
uint16_t host16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t host32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint8_t direction_of(uint8_t cookie_flags) {
  if (cookie_flags & 0x1) return 1;
  if (cookie_flags & 0x2) return 2;
  return 0;
}

// The service that uses the next hop, when there is one.
bool cookie_of(rnh_t *nh, struct rnh_service_cookie_info *info) {
  return nh != nullptr && rnh_service_get_cookie_info(nh, info) != nullptr;
}

rnh_t *services_dest(iff_t *iff, const void *addr, nh_idx_t index, ifa_t *ifa) {
  return dest_nh(RNH_UNICAST, iff, addr, index, ifa, in_services_rnhoutput);
}

const addr_spec kSvcAddr = {IN_IFCLASS_P2P,           false,      EEXIST, kIfaRequestFlags, 0,
                            "in_services_ifarequest", in_nhlocal, services_dest};
const addr_spec kRedirectAddr = {IN_IFCLASS_P2P,           false,               EEXIST, kIfaRequestFlags, 0,
                                 "in_services_ifarequest", in_services_nhlocal, services_dest};

int family_mtu(const ifl_t *ifl, uint32_t requested, uint32_t *mtu) {
  uint32_t dev = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_mtu : 0;
  if ((requested >= 1 && requested < kMinMtu) || requested > dev) return EINVAL;
  *mtu = requested != 0 ? requested : dev;
  return 0;
}

uint8_t header_buf[IN_SERVICES_HDR_MAX];

// The first service named so for IPv4.
rnh_service *service_named(const char *name) {
  if (rnh_service_root == nullptr) return nullptr;
  for (struct patnode *p = patricia_find_next(rnh_service_root, nullptr); p != nullptr;
       p = patricia_find_next(rnh_service_root, p)) {
    rnh_service *s = rnh_patnode_to_service(p);
    if (s->rs_key.rsk_af == AF_INET_CODE && strncmp(s->rs_key.rsk_name, name, RNHSV_NAME_LEN) == 0) return s;
  }
  return nullptr;
}

}  // namespace

const struct iff_procs in_services_procs = {
    .nhrequest = in_services_unnum_nexthop,
    .moutput = in_services_moutput,
    .ifarequest = in_services_ifarequest,
    .nhfree = in_services_nhfree,
    .getrewrite = in_services_getrewrite,
};

// ---- the family ----

int in_services_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out,
                          struct iff_filter *filter) {
  *out = nullptr;
  switch (op) {
    case IFOP_ADD: {
      uint32_t mtu;
      if (int e = family_mtu(ifl, req->ifr_mtu, &mtu)) return e;
      auto *s = static_cast<svc_iff *>(malloc(sizeof(svc_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
      if (s == nullptr) return ENOMEM;
      iff_t *f = &s->si_iff;
      f->iff_procs = &in_services_procs;
      f->iff_mtu = mtu;
      f->iff_flags = request_flags(req, 0);
      f->iff_af = AF_INET_CODE;
      f->iff_rtb_id = req->ifr_rtb_id;
      f->iff_ifl = ifl;
      int error = iff_attach_filtered(ifl, f, filter);
      if (error != 0) {
        iff_free_filter(f);
        free(s, M_IFFAMILY);
        return error;
      }
      if (!qrv_cap_p->replica) {
        bool dfc = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_kind == IN_SERVICES_DEV_DFC;
        rnh_t *nh = nullptr;
        if (dfc ? unit_no(ifl) == 1 : unit_no(ifl) == 0)
          (void)in_services_unnum_nexthop(nullptr, f, RNH_UNICAST, 0, 0, nullptr, 0, ifl->ifl_index, kTagShared,
                                          nullptr, nullptr, &nh);
        if (!dfc && unit_no(ifl) == 0) (void)in_l2tp_service_unnum_nexthop(f);
      }
      *out = f;
      return 0;
    }
    case IFOP_CHANGE: {
      *out = iff;
      uint32_t mtu;
      if (int e = family_mtu(iff->iff_ifl, req->ifr_mtu, &mtu)) return e;
      bool changed = false;
      if (filter != nullptr)
        if (int e = iff_copy_filter(iff, filter, &changed); e != 0) return e;
      uint64_t flags = request_flags(req, iff->iff_flags);
      if (!changed && flags == iff->iff_flags && mtu == iff->iff_mtu) return 0;
      iff->iff_flags = flags;
      iff->iff_mtu = mtu;
      iff_change(iff);
      return 0;
    }
    case IFOP_DELETE: {
      svc_iff *s = svc_of(iff);
      for (rnh_t **slot : {&s->si_nhs.ns_shared, &s->si_l2tp})
        if (rnh_t *nh = *slot) {
          *slot = nullptr;
          rnh_detach(nh);
        }
      iff->iff_own_nh = nullptr;
      tag_iff_nhdelete(iff);
      rnh_service_detach(iff);
      // Next hops still listed lose their family with it (the members of
      // services are detached already).
      nh_set_release(&s->si_nhs);
      ifa_remove_all(iff);
      iff_detach(iff);
      iff_free_filter(iff);
      free(s, M_IFFAMILY);
      return 0;
    }
    default: return EOPNOTSUPP;
  }
}

// ---- next hops ----

int in_services_unnum_nexthop(struct rtb *, iff_t *iff, int type, uint8_t, uint8_t, const void *, uint32_t index,
                              uint32_t, uint8_t tag_flag, void *, const uint8_t *, rnh_t **out) {
  *out = nullptr;
  if (type != RNH_UNICAST) return EOPNOTSUPP;
  if (tag_flag != kTagShared && tag_flag != kTagNew) return EINVAL;
  if (iff->iff_ifl == nullptr || control_unit(iff->iff_ifl)) return EOPNOTSUPP;
  return nh_set_request(&svc_of(iff)->si_nhs, iff, tag_flag, index, false, in_services_rnhoutput, out);
}

int in_l2tp_service_unnum_nexthop(iff_t *iff) {
  if (iff == nullptr || iff->iff_ifl == nullptr) return ENOENT;
  if (unit_no(iff->iff_ifl) != 0) return EINVAL;
  svc_iff *s = svc_of(iff);
  if (s->si_l2tp != nullptr) return 0;
  rnh_t *nh = rnh_alloc2(sizeof(rnh_t), rnh_addi_nhindex_or(0), 0);
  if (nh == nullptr) return ENOMEM;
  nh->rnh_type = RNH_UNICAST;
  nh->rnh_output = in_services_rnhoutput;
  nh->rnh_iff = iff;
  nh->rnh_kflags |= RNHKF_IFNH;
  rnh_attach(nh);
  s->si_l2tp = nh;
  // The L2TP flow routes of the unit go through it.
  iff->iff_own_nh = nh;
  return 0;
}

void in_services_nhfree(rnh_t *nh) {
  if (iff_t *iff = nh->rnh_iff) {
    svc_iff *s = svc_of(iff);
    if (s->si_l2tp == nh) {
      s->si_l2tp = nullptr;
      iff->iff_own_nh = nullptr;
    }
    nh_set_forget(&s->si_nhs, nh);
  }
  rnh_detach(nh);
}

rnh_t *in_services_shared_nh(const iff_t *iff) { return svc_of(iff)->si_nhs.ns_shared; }
rnh_t *in_services_l2tp_nh(const iff_t *iff) { return svc_of(iff)->si_l2tp; }

unsigned in_services_listed(const iff_t *iff, rnh_t **out, unsigned max) {
  return nh_set_listed(&svc_of(iff)->si_nhs, out, max);
}

int in_services_nhlocal(const void *addr, iff_t *iff, rnh_t **out) {
  return in_nhlocal_generic(addr, iff, out, 0, in_services_rnhoutput, 0x10);
}

// ---- addresses ----

int in_services_ifarequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                           uint16_t bcastlen, void *bcast, uint16_t, void *, uint16_t len5, void *, uint16_t plen,
                           uint16_t flags, ifa_t **out) {
  *out = nullptr;
  if (len5 != 0) return EINVAL;
  if (dstlen == 0) dst = nullptr;
  if (locallen == 0) local = nullptr;
  bool redirect = redirect_unit(iff->iff_ifl);
  switch (op) {
    case IFOP_ADD:
      if (redirect && local != nullptr && dst != nullptr) return EINVAL;
      return ifa_add(iff, redirect ? kRedirectAddr : kSvcAddr, dstlen, dst, locallen, local, bcastlen, bcast, plen,
                     flags, out);
    default: return ifa_lookup_request(iff, op, dstlen, dst, locallen, local, out);
  }
}

// ---- the header ----

void in_ggsni_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags) {
  const ifl_t *ifl = iff->iff_ifl;
  memset(buf, 0, IN_SERVICES_HDR_MAX);
  *len = 8;
  buf[0] = 0x48;
  buf[1] = 0x82;
  if (control_unit(ifl)) {
    uint16_t media = media_of(ifl->ifl_dev);
    buf[1] |= (media == 659 || media == 665) ? 0x70 : 0x30;
    return;
  }
  struct rnh_service_cookie_info info;
  if (!cookie_of(nh, &info)) {
    buf[5] = 0x40;
    put16(buf + 2, unit_no(ifl));
    return;
  }
  *cookie_flags = info.rsc_keybyte;
  buf[1] |= 0x60;
  put16(buf + 2, info.rsc_cookie);
  buf[4] = direction_of(info.rsc_keybyte);
}

void in_dfc_setrewrite(rnh_t *, iff_t *iff, uint8_t *buf, int *len, uint8_t *) {
  const ifl_t *ifl = iff->iff_ifl;
  memset(buf, 0, IN_SERVICES_HDR_MAX);
  *len = 12;
  buf[0] = 0x40;
  if (control_unit(ifl)) {
    buf[1] = 0xb3;
    buf[8] = 1;
    return;
  }
  buf[5] = 0x40;
  put16(buf + 2, unit_no(ifl));
  bool unit0 = unit_no(ifl) == 0;
  buf[1] = static_cast<uint8_t>(0x83 | (unit0 ? 0x20 : 0x40));
  buf[8] = unit0 ? 0 : 2;
}

void in_services_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf, int *len, uint8_t *cookie_flags) {
  *len = 0;
  *cookie_flags = 0;
  if (nh != nullptr && nh->rnh_iff != nullptr) iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr) return;
  ifl_t *ifl = iff->iff_ifl;
  ifd_t *ifd = ifl->ifl_dev;
  uint32_t unit = unit_no(ifl);
  // Step 1.
  if (unit >= IN_SERVICES_MAX_UNIT) {
    kern_log(LOG_ERR, "Service ifl subunit %d (> %d) for %s is not supported\n", static_cast<int>(unit),
             IN_SERVICES_MAX_UNIT, name_of(ifd));
    return;
  }
  // Step 2.
  uint16_t type = ifd != nullptr ? ifd->ifd_kind : 0;
  if (type == IN_SERVICES_DEV_GGSN) return in_ggsni_setrewrite(nh, iff, buf, len, cookie_flags);
  if (type == IN_SERVICES_DEV_DFC) return in_dfc_setrewrite(nh, iff, buf, len, cookie_flags);
  memset(buf, 0, IN_SERVICES_HDR_MAX);
  buf[1] = 2;
  *len = 8;
  uint16_t media = media_of(ifd);
  // Step 3: the control units.
  if (unit == IN_CONTROL_UNIT || unit == kControl2) {
    buf[0] = 0x40;
    buf[1] = static_cast<uint8_t>(buf[1] | 0x30 | (korrin_media(media) ? 0x08 : 0));
    put16(buf + 2, unit == IN_CONTROL_UNIT ? 0 : 1);
    buf[4] = 0x30;
    buf[1] |= 0x80;
    return;
  }
  // Step 4: the selector.
  uint8_t selector = korrin_media(media) ? 0 : type == IN_SERVICES_DEV_72 ? 0x20 : 0x60;
  if (svcs_mac_selector != 0) {
    kern_log(LOG_ERR, "%s: MAC selector, sysctl override %d, orig %d\n", "in_services_setrewrite",
             svcs_mac_selector, selector);
    selector = static_cast<uint8_t>(svcs_mac_selector);
  }
  struct rnh_service_cookie_info info;
  bool has_service = cookie_of(nh, &info);
  if (!has_service || info.rsc_cookie == 0) {
    // Step 5: no cookie.
    buf[5] = 0x40;
    put16(buf + 2, unit);
    uint8_t encap = ifl->ifl_encap;
    // The sysctl's override holds for these encapsulations too: it sets
    // the selector of every ordinary header.
    if (svcs_mac_selector == 0) {
      if ((encap == 58 || encap == 59) && unit <= 1) selector = 0x20;
      else if (encap == 66 && unit == 0) selector = 0x20;
      else if (encap == 58 || encap == 59 || encap == 66) selector = 0x40;
    }
    buf[1] |= selector;
    if ((ifl->ifl_status & kUnitL2tp) || (nh != nullptr && nh == svc_of(iff)->si_l2tp)) {
      buf[0] = 0x44;
    } else if (ifl->ifl_svc_redirect != 0) {
      buf[0] = 0x4a;
      buf[4] = ifl->ifl_svc_redirect == 1 ? 1 : 3;
    } else if (type == IN_SERVICES_DEV_REDIRECT) {
      buf[0] = 0x4b;
      const uint8_t *data = has_service ? info.rsc_kind_data : nullptr;
      if (nh != nullptr && data != nullptr && data[0] == 0) {
        buf[0] = 0x40;
        if (data[3] != 0) put32(buf + 8, host32(data + 4));
      }
      buf[1] = 3;
      if (nh == nullptr) buf[1] |= 0x38;
      *len = 12;
    } else {
      buf[0] = 0x40;
    }
  } else {
    // Step 6: a cookie.
    *cookie_flags = info.rsc_keybyte;
    put16(buf + 2, info.rsc_cookie);
    buf[1] |= selector;
    buf[4] = direction_of(info.rsc_keybyte);
    const uint8_t *data = info.rsc_kind_data;
    switch (info.rsc_kind) {
      case 1: buf[0] = 0x41; break;
      case 2: buf[0] = 0x42; break;
      case 3:
        buf[0] = 0x44;
        if (data == nullptr) {
          kern_log(LOG_WARNING, "tunnel-session info not availablein l2tp service nexthop\n");
          break;
        }
        put16(buf + 8, host16(data));
        put16(buf + 10, host16(data + 2));
        buf[1] = static_cast<uint8_t>((buf[1] & ~0x3) | 3);
        *len = 12;
        break;
      case 4: buf[0] = 0x49; break;
      case 5:
        buf[0] = 0x4b;
        put16(buf + 2, unit);
        if (data != nullptr) {
          if (data[1] != 0) buf[1] |= 0x08;
          if (data[2] & 0x2) buf[1] |= 0x10;
          kern_log(LOG_DEBUG, "%s: rnh_korrin_info->rnhm_dst_flag=%d\n", "in_services_setrewrite", data[2]);
          if (data[3] != 0) {
            put32(buf + 8, host32(data + 4));
            buf[1] = static_cast<uint8_t>((buf[1] & ~0x3) | 3);
            *len = 12;
          }
        }
        break;
      default: buf[0] = 0x40; break;
    }
  }
  // Step 7.
  buf[1] |= 0x80;
}

void in_services_korrin_setrewrite(rnh_t *nh, iff_t *iff, uint8_t *buf) {
  int len;
  uint8_t flags;
  in_services_setrewrite(nh, iff, buf, &len, &flags);
  if (nh != nullptr && nh->rnh_iff != nullptr) iff = nh->rnh_iff;
  if (iff != nullptr && iff->iff_ifl != nullptr) put16(buf + 6, iff->iff_ifl->ifl_index & 0x3fff);
}

int in_services_getrewrite(rnh_t *nh, int op, void **out) {
  *out = nullptr;
  if (op != 2 || nh == nullptr || nh->rnh_iff == nullptr) return 0;
  int len = 0;
  uint8_t flags;
  if (nh->rnh_type == RNH_LOCAL) {
    ifl_t *ifl = nh->rnh_rt != nullptr ? ifl_lookup_index(nh->rnh_rt->rt_ifindex) : nullptr;
    if (!redirect_unit(ifl)) {
      kern_log(LOG_ERR, "%s: redirect not set on ifl\n", "in_services_getrewrite");
      return 0;
    }
    in_services_setrewrite(nullptr, iff_find(ifl, AF_INET_CODE), header_buf, &len, &flags);
  } else {
    in_services_setrewrite(nh, nullptr, header_buf, &len, &flags);
  }
  if (len == 0) return 0;
  *out = header_buf;
  return len;
}

// ---- output ----

int in_services_rnhoutput(rnh_t *nh, struct mbuf *m, int flags) {
  if (nh->rnh_type == RNH_LOCAL) return ip_input(nh, m, flags);
  return in_services_rnhoutput_internal(nh, m, flags, 0, nullptr);
}

int in_services_moutput(iff_t *iff, struct mbuf *m, rnh_t *) {
  return in_services_rnhoutput_internal(nullptr, m, 0, 0, iff);
}

int in_services_rnhoutput_internal(rnh_t *nh, struct mbuf *m, int flags, int use_outifl, iff_t *iff) {
  // Step 1.
  if (nh != nullptr && nh->rnh_iff != nullptr) iff = nh->rnh_iff;
  if (iff == nullptr || iff->iff_ifl == nullptr) return drop(nullptr, m, ENETDOWN, false);
  if (int e = output_refused(iff)) return drop(iff, m, e, e == ENOBUFS);
  // Step 2.
  if (int result; forward_and_features(nh, iff, m, nh != nullptr ? flags : flags & ~kOutForwarded, &result))
    return result;
  // Step 3.
  ifl_t *ifl = iff->iff_ifl;
  uint8_t hdr[IN_SERVICES_HDR_MAX];
  int hdrlen = 0;
  uint8_t cookie_flags = 0;
  in_services_setrewrite(nh, iff, hdr, &hdrlen, &cookie_flags);
  if (hdrlen == 0) return drop(iff, m, EINVAL, false);
  if ((cookie_flags & 0x2) || (hdr[5] & 0x40)) {
    if (m->m_len < static_cast<int>(sizeof(struct ip)) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
      return ENOBUFS;
    auto *ip = mtod(m, struct ip *);
    int hlen = ip_hdrlen(ip);
    if (ip->ip_ttl < 255 && hlen >= static_cast<int>(sizeof(struct ip))) {
      if (m->m_len < hlen && (m = m_pullup(m, hlen)) == nullptr) return ENOBUFS;
      ip = mtod(m, struct ip *);
      ip->ip_ttl++;
      ip->ip_sum = 0;
      ip->ip_sum = in_checksum(m, hlen, 0, 0);
    }
  }
  // Step 4.
  uint32_t outifl = use_outifl ? static_cast<uint32_t>(m->m_pkthdr.nh_idx) : ifl->ifl_index;
  put16(hdr + 6, outifl & 0x3fff);
  if (control_unit(ifl)) m->m_flags |= kControlFlags;
  if (ifl->ifl_svc_redirect == 1) hdr[4] = static_cast<uint8_t>((hdr[4] & ~0x3) | 2);
  // Step 5.
  return frame_and_send(iff, m, flags, hdr, hdrlen);
}

// ---- the output check ----

int in_services_output_check(iff_t *iff, struct mbuf *m, rnh_t **service) {
  *service = nullptr;
  const uint16_t *filters = &iff->iff_filter.iffl_u16[IN_SERVICES_FILTER_FIRST];
  if (filters[0] == 0 || (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_encap == kEncapNoCheck)) return 0;
  uint32_t verdict = 0;
  const struct dfw_routing_instance *ri = nullptr;
  for (int i = 0; i < IN_SERVICES_NFILTERS && filters[i] != 0; i++) {
    ri = nullptr;
    verdict = IN_DFW_VERDICT(in_dfw_match(filters[i], m, reinterpret_cast<const uint8_t *>(iff), &ri, 0));
    if (verdict != 0) break;
  }
  if (verdict == 0) return 0;
  if (verdict == 2) return 2;
  if (verdict == 3 && ri != nullptr && ri->dri_kind == kRiService) {
    char name[RNHSV_NAME_LEN] = {};
    memcpy(name, ri->dri_name, RNHSV_NAME_LEN - 1);
    rnh_service *s = service_named(name);
    if (s != nullptr && s->rs_fwd != nullptr) {
      *service = s->rs_fwd;
      return 3;
    }
  }
  m_freem(m);
  return 1;
}
