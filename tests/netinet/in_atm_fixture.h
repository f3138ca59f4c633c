#pragma once
// ATM devices of the hosted ATM driver for the ATM family tests: each
// device answers the ATM operations from its settings, writes its
// circuits' header words in the capture layout of ATM frames (flags 0x02
// for LLC, VPI, VCI) and records what it was told of circuit next hops; its
// output keeps every frame with the headroom left in front of it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "atm_test_dev.h"
#include "in_pseudo_fixture.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "netinet/in_atm.h"

namespace atmt {

using pseudo::bytes;

using atmtest::device_state;
using atmtest::settings;
using atmtest::state;

inline uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The capture layout of a circuit's header word.
inline void capture_word(uint32_t cookie, uint8_t *w) {
  w[0] = 0x02;
  w[1] = static_cast<uint8_t>(cookie >> 16);
  w[2] = static_cast<uint8_t>(cookie >> 8);
  w[3] = static_cast<uint8_t>(cookie);
}

inline int atm_capture(ifd_t *ifd, struct mbuf *m) {
  state(ifd).headroom.push_back(m_leadingspace(m));
  return pseudo::capture_output(ifd, m);
}

// A link socket address of a circuit: the cookie, then params, then a
// selector of extra_len bytes.
inline bytes vc_lladdr(uint32_t cookie, const bytes &params = {}, int extra_len = 0) {
  uint8_t alen = static_cast<uint8_t>(4 + params.size());
  bytes b(static_cast<size_t>(12 + alen + extra_len), 0);
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = 18;
  b[8] = 37;
  b[10] = alen;
  b[11] = static_cast<uint8_t>(extra_len);
  b[12] = static_cast<uint8_t>(cookie >> 24);
  b[13] = static_cast<uint8_t>(cookie >> 16);
  b[14] = static_cast<uint8_t>(cookie >> 8);
  b[15] = static_cast<uint8_t>(cookie);
  for (size_t i = 0; i < params.size(); i++) b[16 + i] = params[i];
  return b;
}

class fixture : public pseudo::fixture {
 protected:
  void TearDown() override {
    pseudo::fixture::TearDown();
    atmtest::detach_all();
  }
  // A device of that name, or of the name with its count behind it when
  // the case has one of that name already.
  pseudo::test_dev *atm_device(const char *name, uint32_t mtu = 1500, settings s = {}) {
    std::string n = name;
    if (ifd_find(name, strlen(name)) != nullptr) n += "." + std::to_string(devs_.size());
    pseudo::test_dev *d = device(n.c_str(), mtu, 0, IFD_KIND_ATM);
    s.cookie_mark = 0x02;
    (void)atmtest::attach(&d->ifd, s);
    d->ifd.ifd_ops.output = atm_capture;
    return d;
  }
  // A unit of the encapsulation on circuit VPI/VCI.
  ifl_t *atm_unit(pseudo::test_dev *d, uint8_t encap, uint16_t vpi, uint16_t vci, uint32_t status = 0) {
    ifl_t *l = unit(d, static_cast<uint32_t>(units_.size()));
    l->ifl_encap = encap;
    l->ifl_status = status;
    l->ifl_atm_cookie = static_cast<uint32_t>(vpi) << 16 | vci;
    capture_word(l->ifl_atm_cookie, l->ifl_atm_vchdr);
    return l;
  }
  iff_t *atm_family(ifl_t *l, uint32_t mtu = 0, int error = 0) { return add(in_atm_iffconfig, l, mtu, error); }
  int configure(ifl_t *l, uint32_t mtu, uint32_t flags0, iff_t **out) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    r.ifr_flags[0] = flags0;
    *out = nullptr;
    int e = in_atm_iffconfig(l, nullptr, IFOP_ADD, &r, out, nullptr);
    if (e == 0) families_.emplace_back(in_atm_iffconfig, *out);
    return e;
  }
  // An address of a multipoint family: local/plen with its broadcast.
  int subnet_address(iff_t *f, int op, uint32_t local, uint16_t plen, bool bcast = true) {
    pseudo::addr_req a;
    a.local = local;
    a.locallen = 32;
    a.dst = local & htonl(~0u << (32 - plen));
    a.dstlen = plen;
    if (bcast) {
      a.bcast = a.dst | htonl((1u << (32 - plen)) - 1);
      a.bcastlen = 32;
    }
    a.plen = plen;
    return a.call(f->iff_procs->ifarequest, f, op);
  }
  int vc_route(int op, iff_t *f, uint32_t dst, const bytes &ll, rtentry_t **out = nullptr) {
    rtentry_t *got = nullptr;
    int e = in_atm_rtrequest(rtb_, op, 32, &dst, 9, f->iff_ifl->ifl_index, RNH_UNICAST, 0,
                             ll.empty() ? nullptr : ll.data(), &got);
    if (out != nullptr) *out = got;
    return e;
  }
  rtentry_t *host(uint32_t a) {
    rtentry_t *rt = rtb_->rtb_ops->rn_match(rtb_, RNM_HEAD, 32, &a, 0);
    return rt != nullptr && rt->rt_plen == 32 && memcmp(rt->rt_prefix, &a, 4) == 0 ? rt : nullptr;
  }
  static struct vpci_node *vc(ifl_t *l, uint32_t cookie) { return atm_vcnode_of(ifvc_get(l, cookie)); }
  static size_t vcs(ifl_t *l) {
    size_t n = 0;
    for (struct ifvc *v = ifvc_findnext(l, nullptr); v != nullptr; v = ifvc_findnext(l, v)) n++;
    return n;
  }
  static int out(rnh_t *nh, const bytes &b, int flags = 2) { return nh->rnh_output(nh, packet(b), flags); }
};

}  // namespace atmt
