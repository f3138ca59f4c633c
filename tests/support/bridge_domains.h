#pragma once
// Bridge domains for tests of the layers that read them: a domain at a
// chosen index in a VPLS table of the test's (made here when the test has
// none), member nodes for unit indexes, and a clean table between cases.
// Domains are made as a backup makes them, at the index given, untagged
// unless the parameters say otherwise; explicit ones are announced.
#include <deque>
#include <map>
#include <vector>

#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_rtb.h"
#include "sys/socket.h"

namespace bdt {

struct state {
  std::map<uint16_t, struct rtb> tables;  // the VPLS tables made here
  std::deque<ifbd_t> members;
  bool ready = false;  // the domain table was made
};
inline state &st() {
  static state s;
  return s;
}

// The VPLS table of `rtb_id`, made when there is none.
inline struct rtb *table(uint16_t rtb_id) {
  if (struct rtb *t = rt_table_get(AF_VPLS, rtb_id)) return t;
  struct rtb &t = st().tables[rtb_id];
  t = {};
  t.rtb_af = AF_VPLS;
  t.rtb_id = rtb_id;
  t.rtb_seqno = 1;
  (void)rt_ift_insert(&rt_table_list[AF_VPLS], &t, rtb_id);
  return &t;
}

// A domain at `index`; explicit ones belong to a bridge-domain instance.
inline void clear();

inline struct bridge_domain *domain(uint16_t index, uint16_t rtb_id = 1, const char *name = nullptr,
                                    bool explicit_domain = false, const struct bd_params *p = nullptr) {
  if (!st().ready) clear();
  struct rtb *t = table(rtb_id);
  struct vpls_rtb *v = vpls_rtb_of(t, 1);
  if (explicit_domain) v->vrtb_flags |= VRTB_F_BD;
  else v->vrtb_flags &= ~VRTB_F_BD;
  char own[24];
  if (name == nullptr) {
    snprintf(own, sizeof own, "bd-%u", index);
    name = own;
  }
  struct bd_params none = {};
  none.bp_vtag = {0x0fff, 0x0fff, {0, 0}};  // untagged
  const uint8_t replica = qrv_cap_p->replica;
  qrv_cap_p->replica = 1;
  struct bridge_domain *bd = nullptr;
  const int error = bd_alloc_index(index, name, rtb_id, p != nullptr ? p : &none, &bd);
  qrv_cap_p->replica = replica;
  return error == 0 ? bd : nullptr;
}

// Member nodes for unit indexes, the first given the newest (walked first).
inline void members(struct bridge_domain *bd, const std::vector<uint32_t> &units) {
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    ifbd_t &b = st().members.emplace_back();
    b = {};
    b.key.ifl = *it;
    b.key.bd_index = bd->bd_index;
    b.bd = bd;
    (void)bd_ifbd_attach(bd, &b);
  }
}

// Every domain and member made, and the tables made here, gone.
inline void clear() {
  for (ifbd_t &b : st().members)
    if (b.ifbd_bd_prevp != nullptr) (void)bd_ifbd_detach(b.bd, &b);  // still a member
  st().members.clear();
  for (uint32_t i = 1; i < BD_INDEX_NONE; i++)
    if (struct bridge_domain *bd = bd_lookup_index(static_cast<uint16_t>(i))) {
      bd->bd_route_refs = 0;
      if (bd->bd_members == nullptr) (void)bd_do_delete(bd);
    }
  bridge_domain_init_index(nullptr);
  st().ready = true;
  for (auto &[id, t] : st().tables) {
    vpls_rtb_forget(&t);
    if (rt_ift_lookup(&rt_table_list[AF_VPLS], id) == &t) rt_ift_remove(&rt_table_list[AF_VPLS], id);
  }
  st().tables.clear();
}

}  // namespace bdt
