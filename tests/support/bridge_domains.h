#pragma once
// Bridge domains for tests of the layers that read them: a domain at a
// chosen index in a VPLS table of the test's (made here when the test has
// none), member nodes for unit indexes, and a clean table between cases.
// Domains are made as a backup makes them, at the index given, untagged
// unless the parameters say otherwise; explicit ones are announced.
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_local.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_mesh.h"
#include "netrtsock/rtsock_ifstate_kern.h"
#include "sys/callout.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/qrv_caps.h"
#include "netvpls/vpls_bd.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_token.h"
#include "sys/errno.h"
#include "sys/socket.h"

namespace bdt {

struct state {
  std::vector<uint16_t> tables;  // the VPLS tables made here
  std::map<uint16_t, struct vpls_table> records;  // tables without the route layer
  std::deque<ifbd_t> members;
  bool ready = false;  // the domain table was made
};
inline state &st() {
  static state s;
  return s;
}

// The interface layer with its .local. device, which a table's local unit
// needs, unless the test's own start made it.
inline void local_device_start() {
  if (iflocal_ch_tbl != nullptr) return;
  // The interface timer takes pool callouts; a kernel without start-up
  // parameters sizes no pool.
  if (callwheel == nullptr && ncallout == 0) ncallout = 64;
  if (rts_ifstate_registry == nullptr) rts_ifstate_kern_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFSTATE_IFD) == nullptr) rts_if_ifstate_init(nullptr);
  ifinit(nullptr);
}

// A VPLS table of `rtb_id` through the route layer (which needs the local
// device), as a bridge-domain instance so that it makes no default domain
// of its own: NULL when the request failed.
// What VPLS tables need: the local device, the family's registration, the
// tokens and the replication of the mesh groups an instance's record makes.
inline void vpls_start() {
  local_device_start();
  vpls_rttable_init();
  if (vpls_flood_tokens == nullptr) vpls_token_init(nullptr);
  if (rts_ifstate_methods_of(RTS_IFS_MESH_GROUP) == nullptr) rts_mesh_group_ifstate_init(nullptr);
}

inline struct rtb *make_table(uint16_t rtb_id, uint16_t options = VRTB_INST_BD) {
  vpls_start();
  char name[24];
  snprintf(name, sizeof name, "vpls-%u", rtb_id);
  struct rt_table_req req = {};
  req.rtr_id = rtb_id;
  req.rtr_af = AF_VPLS;
  req.rtr_options = options;
  req.rtr_def_nh_type = 0;  // discard
  req.rtr_name = name;
  req.rtr_namelen = static_cast<uint32_t>(strlen(name) + 1);
  req.rtr_lrname = "null";
  req.rtr_lrnamelen = 5;
  struct rtb *t = nullptr;
  return rt_table_request(1, &req, &t, nullptr) == 0 ? t : nullptr;
}

// Deletes a VPLS table made by make_table: 0 or the route layer's error.
inline int delete_table(uint16_t rtb_id) {
  struct rtb *t = rt_table_get(AF_VPLS, rtb_id);
  if (t == nullptr) return ENOENT;
  struct rt_table_req req = {};
  req.rtr_id = rtb_id;
  req.rtr_af = AF_VPLS;
  struct rtb *out = nullptr;
  return rt_table_request(3, &req, &out, nullptr);
}

// The VPLS table of `rtb_id`, made when there is none: through the route
// layer when the test runs the interface layer, else as the family's table
// record in the family's list (the test's layers then see a table with its
// VPLS fields but without routes or next hops).
inline struct rtb *table(uint16_t rtb_id) {
  if (struct rtb *t = rt_table_get(AF_VPLS, rtb_id)) return t;
  if (iflocal_ch_tbl != nullptr) {
    struct rtb *t = make_table(rtb_id);
    if (t != nullptr) st().tables.push_back(rtb_id);
    return t;
  }
  struct vpls_table &r = st().records[rtb_id];
  r = {};
  r.vt_rtb.rtb_af = AF_VPLS;
  r.vt_rtb.rtb_id = rtb_id;
  r.vt_rtb.rtb_seqno = 1;
  r.vt_vpls.vrtb_default_bd = 0xffff;
  (void)rt_ift_insert(&rt_table_list[AF_VPLS], &r.vt_rtb, rtb_id);
  return &r.vt_rtb;
}

// A domain at `index`; explicit ones belong to a bridge-domain instance.
inline void clear();

inline struct bridge_domain *domain(uint16_t index, uint16_t rtb_id = 1, const char *name = nullptr,
                                    bool explicit_domain = false, const struct bd_params *p = nullptr) {
  if (!st().ready) clear();
  struct rtb *t = table(rtb_id);
  struct vpls_rtb *v = vpls_rtb_of(t);
  if (v == nullptr) return nullptr;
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
  for (uint16_t id : st().tables) (void)delete_table(id);
  st().tables.clear();
  for (auto &[id, r] : st().records)
    if (rt_ift_lookup(&rt_table_list[AF_VPLS], id) == &r.vt_rtb) rt_ift_remove(&rt_table_list[AF_VPLS], id);
  st().records.clear();
  bridge_domain_init_index(nullptr);
  st().ready = true;
}

}  // namespace bdt
