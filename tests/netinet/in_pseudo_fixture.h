#pragma once
// Hand-made devices, units and IPv4 families of the pseudo units for the
// family tests: each device's output keeps every frame; families made
// through a unit's configuration routine are deleted through it again at
// the end of the case.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "inet_start.h"
#include "kmem_hooks.h"
#include "net/if_mlsubr.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/route.h"
#include "net/nh_request.h"
#include "net/nh_service.h"
#include "net/route_table.h"
#include "netinet/in.h"
#include "netinet/in_nhlocal.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/syslog.h"

namespace pseudo {

using bytes = std::vector<uint8_t>;

inline uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t x[4] = {a, b, c, d};
  uint32_t v;
  memcpy(&v, x, 4);
  return v;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An IPv4 datagram of len bytes from 10.0.0.1 to dst (network order) with
// a valid header checksum and a counting payload.
inline bytes datagram(uint32_t dst, size_t len, uint8_t ttl = 64) {
  bytes p(len);
  const uint8_t head[20] = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 1, 0, 0, ttl, 17,
                            0,    0, 10, 0, 0, 1};
  memcpy(p.data(), head, sizeof head);
  memcpy(p.data() + 16, &dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  for (size_t i = 20; i < len; i++) p[i] = static_cast<uint8_t>(i);
  return p;
}

// The ones' complement sum of an IPv4 header is 0xffff when it is valid.
inline bool header_sum_ok(const uint8_t *h, size_t hlen) {
  uint32_t sum = 0;
  for (size_t i = 0; i < hlen; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

// A service of one member on a unit, as a daemon asks for it.
inline int make_service(struct rtb *rtb, uint32_t ifl_index, uint32_t cookie, uint8_t kind, const char *name,
                        rnh_t **out, const uint8_t *kind_data = nullptr, uint8_t keybyte = 1) {
  static uint8_t d[RNHSV_DESC_MAX];
  memset(d, 0, sizeof d);
  memcpy(d + RNHSV_D_COOKIE, &cookie, 4);
  memcpy(d + RNHSV_D_IFL, &ifl_index, 4);
  d[RNHSV_D_COUNT] = 1;
  d[RNHSV_D_KIND] = kind;
  d[RNHSV_D_KEYBYTE] = keybyte;
  memcpy(d + RNHSV_D_NAME, name, strlen(name));
  if (kind_data != nullptr) memcpy(d + RNHSV_D_KINDDATA, kind_data, 8);
  rnh_req req{};
  req.rnhr_op = 1;
  req.rnhr_af = AF_INET;
  req.rnhr_type = RNH_SERVICE;
  req.rnhr_data = d;
  req.rnhr_data_kind = RNH_DATA_KIND_SERVICE;
  req.rnhr_data_len = RNHSV_DESC_MAX;
  req.rnhr_result = out;
  return rnh_service_request(&req, nullptr, rtb);
}

inline int drop_service(rnh_t *service) {
  rnh_req req{};
  req.rnhr_op = 3;
  req.rnhr_af = AF_INET;
  return rnh_service_request(&req, service, nullptr);
}

struct test_dev {
  ifd_t ifd;
  std::vector<bytes> frames;
  std::vector<uint32_t> mflags;
  int result = 0;
};

inline int capture_output(ifd_t *ifd, struct mbuf *m) {
  auto *d = reinterpret_cast<test_dev *>(ifd);
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  d->frames.push_back(b);
  d->mflags.push_back(static_cast<uint32_t>(m->m_flags));
  m_freem(m);
  return d->result;
}

// A bundle layer that records which of its outputs took each packet (0
// multilink PPP, 1 multilink frame relay) with its two flag words, then
// hands the packet on unframed to the bundle device.
struct ml_send {
  int kind;
  int flags, flags2;
};
inline std::vector<ml_send> &ml_sends() {
  static std::vector<ml_send> sends;
  return sends;
}
inline int ml_layer_send(int kind, iff_t *iff, struct mbuf *m, int flags, int flags2) {
  ml_sends().push_back({kind, flags, flags2});
  return capture_output(iff->iff_ifl->ifl_dev, m);
}
inline int ml_layer_ppp(iff_t *iff, struct mbuf *m, int flags, int flags2) {
  return ml_layer_send(0, iff, m, flags, flags2);
}
inline int ml_layer_fr(iff_t *iff, struct mbuf *m, int flags, int flags2) {
  return ml_layer_send(1, iff, m, flags, flags2);
}
inline struct ml_bundle_dev ml_layer = {nullptr, nullptr, nullptr, 16, 0, nullptr, ml_layer_ppp, ml_layer_fr};

// An address request: its four addresses in the order of the slot.
struct addr_req {
  uint32_t local = 0;
  uint16_t locallen = 0;
  uint32_t dst = 0;
  uint16_t dstlen = 0;
  uint32_t bcast = 0;
  uint16_t bcastlen = 0;
  uint16_t len5 = 0;
  uint16_t plen = 32;
  uint16_t flags = 0;
  ifa_t *out = nullptr;

  using fn_t = int (*)(iff_t *, int, uint16_t, void *, uint16_t, void *, uint16_t, void *, uint16_t, void *,
                       uint16_t, void *, uint16_t, uint16_t, ifa_t **);
  int call(fn_t fn, iff_t *f, int op) {
    uint32_t fifth = 0;
    return fn(f, op, dstlen, dstlen != 0 ? &dst : nullptr, locallen, locallen != 0 ? &local : nullptr, bcastlen,
              bcastlen != 0 ? &bcast : nullptr, 0, nullptr, len5, len5 != 0 ? &fifth : nullptr, plen, flags, &out);
  }
};

using iffconfig_fn = int (*)(ifl_t *, iff_t *, int, struct iffconfig_req *, iff_t **, struct iff_filter *);
using nhrequest_fn = int (*)(struct rtb *, iff_t *, int, uint8_t, uint8_t, const void *, uint32_t, uint32_t, uint8_t,
                             void *, const uint8_t *, rnh_t **);

class fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    inet_start();
    kmem::log().clear();
    rtb_ = rt_table_get(IF_AF_INET, 0);
    ASSERT_NE(rtb_, nullptr);
  }
  void TearDown() override {
    for (auto it = families_.rbegin(); it != families_.rend(); ++it) {
      iff_t *out = nullptr;
      iffconfig_req r{};
      EXPECT_EQ(it->first(it->second->iff_ifl, it->second, IFOP_DELETE, &r, &out, nullptr), 0);
    }
    for (ifl_t &l : units_) {
      ml_unit_release(&l);
      (void)itable32_remove(iftable[0], &l.ifl_index);
      ifl_remove(&l);
    }
    for (test_dev &d : devs_) {
      ifd_remove(&d.ifd);
      ift_remove(&ifdevtable, d.ifd.ifd_index);
    }
  }

  // Stand-ins take names of their own: the modules' own devices ("dsc",
  // "lo0", "lsi"), once an earlier case of the program attached them, keep
  // theirs in the name tree.
  test_dev *device(const char *name, uint32_t mtu = 1514, uint16_t kind = 0, uint16_t media = 0) {
    test_dev &d = devs_.emplace_back();
    memset(&d.ifd, 0, sizeof d.ifd);
    snprintf(d.ifd.ifd_name, IFD_NAMELEN, "%s", name);
    d.ifd.ifd_index = static_cast<uint16_t>(200 + devs_.size());
    d.ifd.ifd_kind = kind;
    d.ifd.ifd_media_type = media;
    d.ifd.ifd_mtu = mtu;
    d.ifd.ifd_ops.output = capture_output;
    EXPECT_EQ(ift_insert(&ifdevtable, &d.ifd, d.ifd.ifd_index), 0);
    ifd_add(&d.ifd);
    return &d;
  }
  ifl_t *unit(test_dev *d, uint32_t subunit = 0) {
    ifl_t &l = units_.emplace_back();
    memset(&l, 0, sizeof l);
    l.ifl_subunit = subunit;
    l.ifl_index = static_cast<uint32_t>(700 + units_.size());
    l.ifl_dev = &d->ifd;
    ifl_add(&d->ifd, &l);
    EXPECT_EQ(itable32_insert(iftable[0], &l, &l.ifl_index), 0);
    return &l;
  }
  // Unit 0 of a bundle device of 16 links, for members to name.
  ifl_t *ml_bundle(const char *name) {
    static struct ml_bundle_dev hooks = {nullptr, nullptr, nullptr, 16, 0, nullptr};
    test_dev *d = device(name, 1500);
    d->ifd.ifd_ml_dev = &hooks;
    return unit(d);
  }
  iff_t *add(iffconfig_fn fn, ifl_t *ifl, uint32_t mtu, int error = 0) {
    iffconfig_req r{};
    r.ifr_af = AF_INET;
    r.ifr_mtu = mtu;
    iff_t *out = nullptr;
    EXPECT_EQ(fn(ifl, nullptr, IFOP_ADD, &r, &out, nullptr), error);
    if (error != 0) {
      EXPECT_EQ(out, nullptr);
      return nullptr;
    }
    if (out != nullptr) families_.emplace_back(fn, out);
    return out;
  }
  // Forgets a family the case deleted itself.
  void forget(iff_t *f) {
    for (auto it = families_.begin(); it != families_.end(); ++it)
      if (it->second == f) {
        families_.erase(it);
        return;
      }
  }
  static int nhrequest(nhrequest_fn fn, iff_t *f, int type, uint8_t tag_flag, rnh_t **out, uint32_t index = 0) {
    return fn(nullptr, f, type, 0, 0, nullptr, index, 0, tag_flag, nullptr, nullptr, out);
  }
  static test_dev *dev_of(const iff_t *f) { return reinterpret_cast<test_dev *>(f->iff_ifl->ifl_dev); }
  static struct mbuf *packet(const bytes &b) {
    return m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
  }
  // The interface route of type 7 to the /32 of an address, any unit.
  rtentry_t *route_to(uint32_t addr, uint16_t plen = 32) {
    for (rtentry_t *rt = rn_findnext(rtb_, plen, &addr, 0, 0, 0, 0); rt != nullptr; rt = rt->rt_chain) {
      if (rt->rt_plen != plen || memcmp(rt->rt_prefix, &addr, 4) != 0) return nullptr;
      if (rt->rt_type == 7) return rt;
    }
    return nullptr;
  }
  static bool logged(int pri, const std::string &needle) {
    for (const auto &line : kmem::log())
      if (line.first == pri && line.second.find(needle) != std::string::npos) return true;
    return false;
  }
  static int count_logged(const std::string &needle) {
    int n = 0;
    for (const auto &line : kmem::log())
      if (line.second.find(needle) != std::string::npos) n++;
    return n;
  }

  struct rtb *rtb_ = nullptr;
  std::deque<test_dev> devs_;
  std::deque<ifl_t> units_;
  std::vector<std::pair<iffconfig_fn, iff_t *>> families_;
};

}  // namespace pseudo
