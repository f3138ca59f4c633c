#pragma once
// Replication of route tables, routes, next hops and route CoS records on
// the interface-state queue alone: the route-layer kinds are registered,
// clients read records directly (a daemon client's socket checks are waved
// through; daemon rights have their own tests), and a hand-made IPv4 table
// holds the routes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_rtcos.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "netrtsock/rtsock_ifstate_rt.h"

namespace rtmsg_repl_support {

constexpr uint8_t kAf = 2;
constexpr uint64_t kInterests = (1ull << RTS_IFSTATE_RTB) | (1ull << RTS_IFSTATE_RT) | (1ull << RTS_IFSTATE_RNH) |
                                (1ull << RTS_IFSTATE_RTCOS);

inline void no_wakeup(rts_ifcl **) {}
inline void no_open(rts_ifcl **, uint64_t *) {}
inline void no_close(rts_ifcl **) {}
inline const rts_ifstate_client_methods kClientMethods = {no_wakeup, no_open, no_close};

// What a client read: "<kind> <op> <what>", e.g. "rt add 10.1.2.0/24 nh 7".
struct reader {
  rts_ifcl *cl = nullptr;
  std::vector<std::string> got;
};

inline std::string ip_of(const uint8_t *p, uint16_t plen) {
  uint8_t b[4] = {};
  memcpy(b, p, plen >= 32 ? 4 : (plen + 7) / 8);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]) +
         "/" + std::to_string(plen);
}

inline std::string describe(rts_ifstate *r, int op) {
  static const char *const ops[] = {"?", "add", "chg", "del"};
  std::string s;
  uint8_t buf[512] = {};
  rts_ifstate_info(r, buf);
  switch (r->rts_ifs_ident.type) {
    case RTS_IFSTATE_RT: {
      rts_rt_info i;
      memcpy(&i, buf, sizeof i);
      s = "rt " + std::string(ops[op]) + " " + ip_of(i.prefix, i.plen) + " nh " + std::to_string(i.nh_index);
      break;
    }
    case RTS_IFSTATE_RNH: {
      rts_rnh_info i;
      memcpy(&i, buf, sizeof i);
      s = "nh " + std::string(ops[op]) + " " + std::to_string(i.index);
      break;
    }
    case RTS_IFSTATE_RTB: s = "rtb " + std::string(ops[op]); break;
    case RTS_IFSTATE_RTCOS: {
      uint16_t idx;
      memcpy(&idx, buf, 2);
      s = "cos " + std::string(ops[op]) + " " + std::to_string(idx);
      break;
    }
    default: s = "other";
  }
  return s;
}

class rtmsg_repl : public ::testing::Test {
 protected:
  void SetUp() override {
    rts_ifstate_init(50, 4);
    rts_rt_ifstate_init(nullptr);
    rts_rtcos_ifstate_init(nullptr);
    for (uint32_t t = 0; t < 4; t++) rts_ifstate_client_type_register(t, &kClientMethods);
    if_nh_tables_init(nhid_reserved_size(4), 192);
    table_.rtb_af = kAf;
    table_.rtb_id = 0;
    defrt_ = rt_alloc(0, "", RTT_PERMANENT, 0, 0, nullptr, nullptr);
    ASSERT_EQ(rn_init(&table_, 0, defrt_), 0);
    rts_set_current_rtcb(nullptr);
  }
  void TearDown() override {
    rn_free(&table_, [](void *, rtentry_t *rt) { rt_free(rt); return 0; }, nullptr);
    for (auto &r : readers)
      if (r->cl != nullptr) rts_ifstate_client_close(r->cl);
    rts_set_current_rtcb(nullptr);
  }

  // A client of the type; with resync it starts with every live object.
  reader *open(uint32_t type, int resync = 0) {
    readers.push_back(std::make_unique<reader>());
    EXPECT_EQ(rts_ifstate_client_open(&readers.back()->cl, type, kInterests, 0, resync, 0, "test"), 0);
    return readers.back().get();
  }
  // Reads every pending record (at most n), disposing each.
  std::vector<std::string> read(reader *c, int n = -1) {
    std::vector<std::string> now;
    while (n < 0 || static_cast<int>(now.size()) < n) {
      rts_ifstate *r = rts_ifstate_get_next(c->cl);
      if (r == nullptr) break;
      int ops = rts_ifstate_ops(r, c->cl);
      int op = (ops & IFS_OPS_DEL) ? 3 : (ops & IFS_OPS_ADD) ? 1 : 2;
      now.push_back(describe(r, op));
      rts_ifstate_dispose(r, c->cl);
    }
    c->got.insert(c->got.end(), now.begin(), now.end());
    return now;
  }

  // A next hop the layer releases when its last user goes.
  rnh_t *nexthop(uint8_t type = RNH_UNICAST, uint32_t len = sizeof(struct rnh)) {
    rnh_t *nh = rnh_alloc2(len, 0, 0);
    EXPECT_NE(nh, nullptr);
    nh->rnh_type = type;
    nh->rnh_flags = RNHF_RELEASE;
    rnh_attach(nh);
    return nh;
  }
  rtentry_t *route(uint32_t key, uint16_t plen, rnh_t *nh, uint8_t type = RTT_USER) {
    uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
    rtentry_t *rt = rt_add(&table_, plen, k, 0, type, 0, 0, nh, nullptr);
    EXPECT_NE(rt, nullptr);
    return rt;
  }
  std::string nh_name(const rnh_t *nh) { return std::to_string(nh->rnh_index); }

  rtb table_{};
  rtentry_t *defrt_ = nullptr;
  std::vector<std::unique_ptr<reader>> readers;
};

}  // namespace rtmsg_repl_support
