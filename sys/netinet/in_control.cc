// The address requests of the route tables' local units, and the
// interface ioctls that read a unit's IPv4 addresses.

#include "net/if_ioctl.h"
#include "net/if_tree.h"
#include "net/route.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

extern "C" int in_nhlocal(const void *addr, iff_t *iff, rnh_t **out);
extern "C" void in_nhfree(rnh_t *nh);

namespace {

constexpr unsigned kRequestAddrOff = offsetof(struct ifreq, ifr_ifru);
constexpr uint16_t kGetPrimaryForm = 1;
constexpr uint16_t kDevNoBroadcast = 0x80;
constexpr u_long kGetAddr = SIOCGIFADDR, kGetDst = SIOCGIFDSTADDR, kGetBrd = SIOCGIFBRDADDR,
                 kGetMask = SIOCGIFNETMASK;

const char *device_name(const iff_t *iff) {
  const ifl_t *ifl = iff->iff_ifl;
  return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
}

// The socket address of a next hop: the one it points at, else one made
// from its route's prefix. False when the next hop has neither.
bool nh_sockaddr(const void *nh, struct sockaddr_in *out) {
  const rnh_t *rnh = static_cast<const rnh_t *>(nh);
  if (rnh == nullptr) return false;
  if (rnh->rnh_addr != nullptr) {
    memcpy(out, rnh->rnh_addr, sizeof *out);
    return true;
  }
  if (rnh->rnh_rt == nullptr) return false;
  in_sockaddr_set(out, rnh->rnh_rt->rt_prefix);
  return true;
}

int put_nh_address(const void *nh, uint8_t *field) {
  struct sockaddr_in sin;
  if (!nh_sockaddr(nh, &sin)) return EADDRNOTAVAIL;
  memcpy(field, &sin, sizeof sin);
  return 0;
}

int get_address(const iff_t *iff, uint8_t *field) {
  const ifa_t *first = iff->iff_addrs;
  if (first == nullptr) return EADDRNOTAVAIL;
  uint16_t form;
  memcpy(&form, field, sizeof form);
  const ifa_t *a = first;
  if (form == kGetPrimaryForm) {
    for (const ifa_t *p = first; p != nullptr; p = p->ifa_next) {
      if (p->ifa_flags & IFAF_CURRENT_PRIMARY) {
        a = p;
        break;
      }
    }
  }
  return put_nh_address(a->ifa_nh[IFA_NH_LOCAL], field);
}

int get_netmask(const iff_t *iff, uint8_t *field) {
  const ifa_t *a = iff->iff_addrs;
  if (a == nullptr) return EADDRNOTAVAIL;
  const rnh_t *dst = static_cast<const rnh_t *>(a->ifa_nh[IFA_NH_DEST]);
  unsigned plen = dst != nullptr && dst->rnh_rt != nullptr ? dst->rnh_rt->rt_plen : 0;
  if (plen > IN_HOST_BITS) plen = IN_HOST_BITS;
  struct sockaddr_in sin;
  in_sockaddr_set(&sin, &in_netmask[plen]);
  memcpy(field, &sin, sizeof sin);
  return 0;
}

}  // namespace

extern "C" {

int in_control(struct socket *, u_long cmd, void *data, struct ifnet *ifp, struct thread *) {
  auto *ifl = reinterpret_cast<ifl_t *>(ifp);
  if (ifl == nullptr) return ENXIO;
  uint8_t *field = static_cast<uint8_t *>(data) + kRequestAddrOff;
  iff_t *iff = iff_find(ifl, IF_AF_INET);
  const ifd_t *ifd = ifl->ifl_dev;
  switch (cmd) {
    case kGetAddr: return iff != nullptr ? get_address(iff, field) : EADDRNOTAVAIL;
    case kGetDst:
      if (ifd == nullptr || !(ifd->ifd_status & IFDS_P2P)) return EINVAL;
      if (iff == nullptr || iff->iff_addrs == nullptr) return EADDRNOTAVAIL;
      return put_nh_address(iff->iff_addrs->ifa_nh[IFA_NH_DEST], field);
    case kGetBrd:
      if (ifd != nullptr && (ifd->ifd_flags & kDevNoBroadcast)) return EINVAL;
      if (iff == nullptr || iff->iff_addrs == nullptr) return EADDRNOTAVAIL;
      return put_nh_address(iff->iff_addrs->ifa_nh[IFA_NH_BCAST], field);
    case kGetMask: return iff != nullptr ? get_netmask(iff, field) : EADDRNOTAVAIL;
    default: return EOPNOTSUPP;
  }
}

int in_ifalrequest(iff_t *iff, int op, uint16_t dstlen, void *dst, uint16_t locallen, void *local,
                   uint16_t bcastlen, void *bcast, uint16_t len4, void *, uint16_t len5, void *p5,
                   uint16_t plen, uint16_t, ifa_t **out) {
  if (len5 != 0 || p5 != nullptr) return EINVAL;
  if (int e = in_ifareq_lengths(plen, dstlen, locallen, bcastlen, len4, len5)) return e;
  kern_log(LOG_DEBUG, "%s: %s op %d local %p/%d\n", "in_ifalrequest", device_name(iff), op, local,
           locallen);
  *out = nullptr;
  switch (op) {
    case IFOP_ADD: {
      if (in_ifaget(iff, dst, dstlen, local, locallen) != nullptr) return EEXIST;
      struct in_addr b1, b2;
      if (int e = in_chkaddrs(IN_IFCLASS_P2P, iff->iff_addrs, plen, dstlen, dst, locallen, local,
                              bcastlen, bcast, &b1, &b2)) {
        kern_log(LOG_INFO, "%s: in_chkaddrs() local %p/%d: %s", "in_ifalrequest", local, locallen,
                 strerror(e));
        return e;
      }
      if (locallen == 0 || local == nullptr) return 0;
      // The local next hop brings the unit's address record with it.
      rnh_t *nh = nullptr;
      return in_nhlocal(local, iff, &nh);
    }
    case IFOP_DELETE: {
      ifa_t *a = in_ifaget(iff, dst, dstlen, local, locallen);
      if (a == nullptr) return ENOENT;
      if (a->ifa_nh[IFA_NH_LOCAL] != nullptr) in_nhfree(static_cast<rnh_t *>(a->ifa_nh[IFA_NH_LOCAL]));
      return 0;
    }
    case IFOP_GET:
      *out = in_ifaget(iff, dst, dstlen, local, locallen);
      return *out != nullptr ? 0 : ENOENT;
    case IFOP_GETNEXT:
      *out = in_ifagetnext(iff, dst, dstlen, local, locallen);
      return *out != nullptr ? 0 : ENOENT;
    default: return EOPNOTSUPP;
  }
}

}  // extern "C"
