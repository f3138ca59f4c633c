#pragma once
// The ISO family over the route layer as start-up brings it up: the fixture
// adds the domain once, and gives tests tables by name, ISO families on
// stand-in units, route keys and CLNP PDUs.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../route/route_start.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "mbuf_zones.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netiso/clnp.h"
#include "netiso/iso_chksum.h"
#include "netiso/iso_var.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

namespace isot {

inline struct iso_addr addr(std::initializer_list<uint8_t> octets) {
  struct iso_addr a {};
  for (uint8_t o : octets) a.isoa_genaddr[a.isoa_len++] = o;
  return a;
}

inline rt_table_req req(const char *name, uint32_t def_type = RNH_REJECT, uint16_t options = 0) {
  rt_table_req r{};
  r.rtr_af = AF_ISO;
  r.rtr_id = RT_TABLE_ID_BY_NAME;
  r.rtr_name = name;
  r.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  r.rtr_options = options;
  r.rtr_def_nh_type = def_type;
  return r;
}
inline int add(const char *name, struct rtb **out, uint32_t def_type = RNH_REJECT) {
  rt_table_req r = req(name, def_type);
  return rt_table_request(1, &r, out, nullptr);
}
inline int del(struct rtb *t) {
  rt_table_req r = req(t->rtb_name);
  struct rtb *out = nullptr;
  return rt_table_request(3, &r, &out, nullptr);
}

// The 52-octet route key of a destination received on no family.
inline std::vector<uint8_t> key(const struct iso_addr &dst, uint32_t ifindex = 0xffffffff) {
  std::vector<uint8_t> k(52, 0);
  k[8] = static_cast<uint8_t>(ifindex >> 24);
  k[9] = static_cast<uint8_t>(ifindex >> 16);
  k[10] = static_cast<uint8_t>(ifindex >> 8);
  k[11] = static_cast<uint8_t>(ifindex);
  memcpy(k.data() + 12, dst.isoa_genaddr, dst.isoa_len);
  return k;
}
inline rnh_t *lookup(struct rtb *rtb, const struct iso_addr &dst) {
  auto k = key(dst);
  return rtb_rt_lookup(rtb, k.data(), nullptr);
}

inline bool logged(const std::string &needle) {
  for (const auto &line : kmem::log())
    if (line.second.find(needle) != std::string::npos) return true;
  return false;
}

// An ISO family on a unit index of its own, bound to a table, for as long
// as the object lives. Nothing but the family index table knows the unit.
struct unit_family {
  iff_t iff{};
  uint32_t index;
  unit_family(uint32_t idx, uint16_t rtb_id) : index(idx) {
    iff.iff_af = AF_ISO;
    iff.iff_rtb_id = rtb_id;
    EXPECT_EQ(itable32_insert(iftable[AF_ISO], &iff, &index), 0);
  }
  ~unit_family() { itable32_remove(iftable[AF_ISO], &index); }
};

// A data PDU with E/R and SP clear, 4 octets of data, checksummed.
inline std::vector<uint8_t> data_pdu(const struct iso_addr &dst = addr({0x49, 0, 1, 1, 2, 3, 4, 5}),
                                     const struct iso_addr &src = addr({0x49, 0, 1, 9, 8, 7, 6, 5}),
                                     uint8_t type = CLNP_DT | CNF_ERR_OK, uint8_t ttl = 30) {
  std::vector<uint8_t> p = {ISO8473_CLNP, 0, 1, ttl, type, 0, 0, 0, 0};
  p.push_back(dst.isoa_len);
  p.insert(p.end(), dst.isoa_genaddr, dst.isoa_genaddr + dst.isoa_len);
  p.push_back(src.isoa_len);
  p.insert(p.end(), src.isoa_genaddr, src.isoa_genaddr + src.isoa_len);
  p[1] = static_cast<uint8_t>(p.size());
  for (uint8_t b : {0xde, 0xad, 0xbe, 0xef}) p.push_back(b);
  p[5] = static_cast<uint8_t>(p.size() >> 8);
  p[6] = static_cast<uint8_t>(p.size());
  return p;
}
inline struct mbuf *pdu(const std::vector<uint8_t> &bytes, bool checksum = true) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  EXPECT_NE(m, nullptr);
  EXPECT_LE(bytes.size(), static_cast<size_t>(MHDRLEN));
  memcpy(m->m_data, bytes.data(), bytes.size());
  m->m_len = m->m_pkthdr.len = static_cast<int>(bytes.size());
  if (checksum) iso_gen_csum(m, CLNP_CKSUM, bytes[1]);
  return m;
}

class iso_tables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mbuf_zones_start();
    route_layer_start();
    if (iso_rtb_get(0) == nullptr) net_add_domain(&isodomain);
  }
  void SetUp() override { kmem::log().clear(); }
};

}  // namespace isot
