#pragma once
// Hand-made ATM devices for the ATM family tests: each device answers the
// ATM operations from its own settings (VC header length and use, device
// overhead, capabilities, encapsulation 61), writes its circuits' header
// words in the capture layout of ATM frames (flags 0x02 for LLC, VPI, VCI)
// and records what it was told of circuit next hops; its output keeps
// every frame with the headroom left in front of it.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "in_pseudo_fixture.h"
#include "net/if_atm.h"
#include "net/if_tree.h"
#include "netinet/in_atm.h"

namespace atmt {

using pseudo::bytes;

struct settings {
  int hdrlen = 4;
  bool full = true;
  int caps = 0;
  bool encap61 = false;
  int overhead = 0;
  int notify_error = 0;
  int vc_add_error = 0;
};

struct device_state {
  settings s;
  struct aifd aifd{};
  std::vector<std::pair<int, uint32_t>> notified;  // op, header word
  std::vector<int> headroom;                        // per frame
};

inline std::map<const ifd_t *, device_state> &states() {
  static std::map<const ifd_t *, device_state> m;
  return m;
}
inline device_state &state(const ifd_t *d) { return states()[d]; }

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

inline int op_hdr_len(ifd_t *d) { return state(d).s.hdrlen; }
inline int op_hdr_full(ifd_t *d, ifl_t *, int) { return state(d).s.full; }
inline int op_encap_build(ifd_t *d, ifl_t *ifl, int, uint8_t *place, int kind, int *len) {
  if (kind == 1) {
    *len += state(d).s.overhead;
    return 0;
  }
  static const uint8_t llc[10] = {0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00};
  *len = 0;
  if (ifl->ifl_encap == IN_ATM_ENCAP_EOA && !(state(d).s.caps & ATM_CAP_EOA_LLC)) {
    memcpy(place, llc, sizeof llc);
    *len = sizeof llc;
  }
  return 0;
}
inline int op_encap61_ok(ifl_t *ifl) { return state(ifl->ifl_dev).s.encap61; }
inline int op_capable(ifd_t *d, int cap) { return (state(d).s.caps & cap) != 0; }
inline int op_vc_notify(ifl_t *ifl, ifd_t *, int, const void *cookie, int, int, int op) {
  state(ifl->ifl_dev).notified.emplace_back(op, be32(static_cast<const uint8_t *>(cookie)));
  return state(ifl->ifl_dev).s.notify_error;
}
inline int op_vc_id(ifd_t *, int, int, const void *cookie, int, uint8_t *out) {
  // The identifier is the VCI plus 0x100, so that it differs from both
  // halves of the cookie.
  const auto *k = static_cast<const uint8_t *>(cookie);
  unsigned id = (static_cast<unsigned>(k[2]) << 8 | k[3]) + 0x100;
  out[0] = static_cast<uint8_t>(id >> 8);
  out[1] = static_cast<uint8_t>(id);
  return 0;
}
// Adds write the header word as the channel cookie; the VC index is the
// VPCI.
inline int op_vpci_action(ifl_t *ifl, ifd_t *, uint32_t vpci, uint8_t *cookie, const uint8_t *, struct vpci_node *,
                          int action) {
  if (action == ATM_VPCI_ADD) {
    if (int e = state(ifl->ifl_dev).s.vc_add_error) return e;
    capture_word(vpci, cookie);
  } else if (action == ATM_VPCI_INDEX) {
    for (int i = 0; i < 4; i++) cookie[i] = static_cast<uint8_t>(vpci >> (24 - 8 * i));
  }
  return 0;
}

inline const struct atm_ifd_ops kOps = {
    .hdr_len = op_hdr_len,
    .hdr_full = op_hdr_full,
    .encap_build = op_encap_build,
    .encap61_ok = op_encap61_ok,
    .capable = op_capable,
    .vc_notify = op_vc_notify,
    .vc_id = op_vc_id,
    .vc_replicated = nullptr,
    .vpci_action = op_vpci_action,
};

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
    states().clear();
  }
  // A device of that name, or of the name with its count behind it when
  // the case has one of that name already.
  pseudo::test_dev *atm_device(const char *name, uint32_t mtu = 1500, settings s = {}) {
    std::string n = name;
    if (ifd_find(name, strlen(name)) != nullptr) n += "." + std::to_string(devs_.size());
    pseudo::test_dev *d = device(n.c_str(), mtu, 0, IFD_KIND_ATM);
    d->ifd.ifd_atm_ops = &kOps;
    d->ifd.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&state(&d->ifd).aifd);
    d->ifd.ifd_ops.output = atm_capture;
    state(&d->ifd).s = s;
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
