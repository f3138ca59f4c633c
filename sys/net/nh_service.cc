// Service next hops: the entry of traffic into a service. The members are
// made by the services families of the units the descriptor names; with
// several members the service forwards through a unilist over them. Each
// service sits in one tree under its {kind, key byte, family, name} key, so
// a daemon finds it again by name.

#include "net/nh_service.h"

#include "net/nh_request.h"
#include "net/nh_unilist.h"
#include "net/route.h"
#include "net/route_table.h"
#include "net/rt_neighbours.h"
#include "net/rt_request.h"
#include "net/rt_resolve.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

struct patroot *rnh_service_root;

static_assert(offsetof(rnh_service, rs_key) == offsetof(rnh_service, rs_node) + sizeof(struct patnode),
              "the tree key follows the node");

namespace {

constexpr int kOpAdd = 1, kOpDelete = 3, kOpGet = 4;
constexpr uint8_t kKindShort = 3, kKindLong = 5;
constexpr int kAfInet = 2, kAfInet6 = 28;

using unaligned::rd32;
using unaligned::wr16;
using unaligned::wr32;

struct patroot service_tree;
unsigned service_count;
// Every member with its owner word, on the list detach walks.
slist<rnh_service_member, &rnh_service_member::rsm_link> member_list;

rnh_service *as_service(rnh_t *rnh) { return reinterpret_cast<rnh_service *>(rnh); }

uint32_t kind_data_len(uint8_t kind) { return kind == kKindShort ? 4 : kind == kKindLong ? 8 : 0; }

// The bytes a descriptor is read for: the fixed part and its kind's data.
uint32_t descriptor_need(uint8_t kind) { return RNHSV_DESC_LEN + kind_data_len(kind); }

void root_init() {
  if (rnh_service_root != nullptr) return;
  rnh_service_root = patricia_root_init(&service_tree, 0, RNHSV_KEY_LEN, 0);
}

rnh_service_key make_key(const char *name, size_t maxlen, uint8_t kind, uint8_t keybyte, uint8_t af) {
  rnh_service_key k = {};
  k.rsk_kind = kind;
  k.rsk_keybyte = keybyte;
  k.rsk_af = af;
  for (size_t i = 0; i < RNHSV_NAME_LEN && i < maxlen && name[i] != '\0'; i++) k.rsk_name[i] = name[i];
  return k;
}

rnh_service *lookup(const rnh_service_key &k) {
  root_init();
  return rnh_patnode_to_service(patricia_get(rnh_service_root, RNHSV_KEY_LEN, &k));
}

void release_unheld(rnh_t *nh) {
  if (nh != nullptr && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASE)) rnh_noref(nh);
}

void table_unref(struct rtb *rtb) {
  if (rtb != nullptr) rt_table_release(rtb);
}

// Step 4: the member of descriptor slot i, made by its unit's family.
int make_member(const uint8_t *d, unsigned i, uint8_t af, rnh_t **out, struct iff **owner) {
  uint32_t ifl = rd32(d + RNHSV_D_IFL + 4 * i);
  nh_idx_t index = rd32(d + RNHSV_D_NH + 4 * i);
  if (rt_is_replicated() && ifl == 0) return rnh_alloc_dead_nexthop(nullptr, index, out);
  struct iff *iff = rt_iff_lookup(af, ifl);
  if (iff == nullptr) return ENOENT;
  if (!rt_iff_has_nhrequest(iff)) return EOPNOTSUPP;
  *owner = iff;
  int error = rt_iff_nhrequest_detail(iff, nullptr, RNH_UNICAST, index, ifl, RNH_DATA_KIND_SERVICE, d, out);
  if (error == 0 && *out == nullptr) error = ENOENT;
  return error;
}

// Step 5: a unilist over the members, from their 108-byte entries.
int make_unilist(rnh_service *s, const uint8_t *d, uint8_t af, rnh_t **out) {
  uint8_t buf[RNHSV_MAX_MEMBERS * RNHL_ENTRY_LEN] = {};
  for (unsigned i = 0; i < s->rs_count; i++) {
    rnh_t *m = s->rs_members[i].rsm_nh;
    uint8_t *e = buf + i * RNHL_ENTRY_LEN;
    wr16(e + RNHL_E_LEN, RNHL_ENTRY_LEN);
    e[RNHL_E_TYPE] = RNH_UNICAST;
    e[RNHL_E_FLAGS] = m->rnh_flags;
    wr32(e + RNHL_E_IFL, rd32(d + RNHSV_D_IFL + 4 * i));
    wr32(e + RNHL_E_NH, m->rnh_index);
    wr32(e + RNHL_E_GIVE, m->rnh_subnh_index);
    __builtin_memcpy(e + RNHL_E_TAG, rnh_get_tag(m), RNH_TAG_LEN);
  }
  return rnhlist_request(nullptr, RNH_DATA_KIND_UNILIST, static_cast<uint16_t>(s->rs_count * RNHL_ENTRY_LEN),
                         buf, rd32(d + RNHSV_D_LIST), af, out);
}

int service_add(struct rnh_req *req, struct rtb *rtb, const uint8_t *d, const rnh_service_key &key) {
  uint8_t af = req->rnhr_af;
  if (rnh_service *same = lookup(key)) {
    if (!rt_is_replicated() || same->rs_head.rnh_index == req->rnhr_index) {
      *req->rnhr_result = &same->rs_head;
      return EEXIST;
    }
    // A backup replaying the master's new index: the old one lives on for
    // its holders, out of the tree.
    (void)patricia_delete(rnh_service_root, &same->rs_node);
    same->rs_in_tree = 0;
  }
  unsigned count = d[RNHSV_D_COUNT];
  if (count > RNHSV_MAX_MEMBERS) return EINVAL;
  uint32_t extra = kind_data_len(key.rsk_kind);
  auto *s = as_service(rnh_alloc2(static_cast<uint32_t>(sizeof(rnh_service) + extra), req->rnhr_index, 0));
  if (s == nullptr) return ENOMEM;
  rnh_t *fwd = nullptr;
  bool members_held = false;
  auto fail = [&](int error) {
    release_unheld(fwd != nullptr && count >= 2 ? fwd : nullptr);
    for (unsigned i = 0; i < s->rs_count; i++) {
      rnh_t *m = s->rs_members[i].rsm_nh;
      if (members_held)
        rnh_unhold(m);
      else
        release_unheld(m);
    }
    rnh_free(&s->rs_head);
    return error;
  };
  for (unsigned i = 0; i < count; i++) {
    rnh_t *m = nullptr;
    struct iff *owner = nullptr;
    if (int error = make_member(d, i, af, &m, &owner)) {
      release_unheld(m);
      return fail(error);
    }
    s->rs_members[i].rsm_nh = m;
    s->rs_members[i].rsm_owner = owner;
    s->rs_count = i + 1;
  }
  if (count >= 2) {
    // The service's own references on the members (step 8) are taken now,
    // so that a unilist that fails cannot release them under it.
    for (unsigned i = 0; i < count; i++) rnh_hold(s->rs_members[i].rsm_nh);
    members_held = true;
    if (int error = make_unilist(s, d, af, &fwd)) return fail(error);
  } else if (count == 1) {
    fwd = s->rs_members[0].rsm_nh;
  }

  // Step 7: the record. Each member's owner is the family that made it
  // (none for a dead member), so removing that family detaches just its own.
  s->rs_fwd = fwd;
  for (unsigned i = 0; i < count; i++) {
    rnh_service_member &sm = s->rs_members[i];
    sm.rsm_service = s;
    if (sm.rsm_owner != nullptr) member_list.insert_head(&sm);
  }
  s->rs_cookie = rd32(d + RNHSV_D_COOKIE);
  struct iff *local = rt_table_local_iff(rtb, af);
  if (local == nullptr) {
    kern_log(LOG_ERR, "%s: not able to get local family\n", "rnh_service_request");
  } else {
    rtb->rtb_refcnt++;
    s->rs_rtb_ref = 1;
  }
  s->rs_rtb_id = req->rnhr_rtb_id;
  s->rs_key = key;
  rnh_t *head = &s->rs_head;
  head->rnh_type = RNH_SERVICE;
  head->rnh_flags = RNHF_RELEASE;
  head->rnh_output = rnh_service_output;
  head->rnh_free_func = rnh_service_free;
  head->rnh_iff = local;
  head->rnh_rtb_id = req->rnhr_rtb_id;

  // Step 8: references, the creator's last.
  rnh_hold(fwd);
  rnh_hold(head);

  // Step 9.
  if (extra != 0) __builtin_memcpy(s->rs_kind_data, d + RNHSV_D_KINDDATA, extra);
  patricia_node_init_length(&s->rs_node, RNHSV_KEY_LEN);
  if (!patricia_add(rnh_service_root, &s->rs_node))
    panic("%s(): unable to add to tree", "rnh_service_request");
  s->rs_in_tree = 1;
  rnh_attach(head);
  head->rnh_af = af;
  service_count++;
  *req->rnhr_result = head;
  return 0;
}

int service_delete(rnh_t *rnh) {
  if (rnh == nullptr) return ENOENT;
  if (rnh->rnh_type != RNH_SERVICE) return EINVAL;
  rnh_service *s = as_service(rnh);
  if (rnh->rnh_kflags & RNHKF_DELETING) {
    if (!rt_is_replicated()) return ENOENT;
    release_unheld(rnh);
    return 0;
  }
  rnh->rnh_kflags |= RNHKF_DELETING;
  if (rnh_service_root == nullptr) panic("%s(): no tree", "rnh_service_request");
  rnh_service *in_tree = rnh_patnode_to_service(patricia_get(rnh_service_root, RNHSV_KEY_LEN, &s->rs_key));
  bool replaced = rt_is_replicated() && in_tree != nullptr && in_tree != s &&
                  in_tree->rs_head.rnh_index != rnh->rnh_index;
  if (!replaced) {
    if (in_tree != s || !s->rs_in_tree) panic("%s(): not in tree", "rnh_service_request");
    (void)patricia_delete(rnh_service_root, &s->rs_node);
    s->rs_in_tree = 0;
  }
  rnh_unhold(rnh);  // the creator's
  return 0;
}

}  // namespace

struct rnh_service *rnh_patnode_to_service(struct patnode *node) {
  if (node == nullptr) return nullptr;
  return reinterpret_cast<rnh_service *>(reinterpret_cast<uint8_t *>(node) - offsetof(rnh_service, rs_node));
}

struct rnh_service *rnh_service_find(const char *name, uint8_t kind, uint8_t keybyte, uint8_t af) {
  return lookup(make_key(name, RNHSV_NAME_LEN, kind, keybyte, af));
}

int rnh_service_request(struct rnh_req *req, rnh_t *rnh, struct rtb *rtb) {
  int op = static_cast<int>(req->rnhr_op);
  uint8_t af = req->rnhr_af;
  if (af != kAfInet && af != kAfInet6) return EOPNOTSUPP;
  if (op == kOpDelete) return service_delete(rnh);
  if (op != kOpAdd && op != kOpGet) return EOPNOTSUPP;
  // The descriptor is outside input: it must hold every byte it is read for.
  const auto *d = static_cast<const uint8_t *>(req->rnhr_data);
  uint32_t len = req->rnhr_data_len;
  if (req->rnhr_data_kind != RNH_DATA_KIND_SERVICE || len > RNHSV_DESC_MAX || d == nullptr ||
      len < RNHSV_DESC_LEN || len < descriptor_need(d[RNHSV_D_KIND]))
    return EINVAL;
  rnh_service_key key = make_key(reinterpret_cast<const char *>(d + RNHSV_D_NAME), RNHSV_NAME_LEN,
                                 d[RNHSV_D_KIND], d[RNHSV_D_KEYBYTE], af);
  if (op == kOpGet) {
    rnh_service *s = lookup(key);
    if (s == nullptr) return ENOENT;
    *req->rnhr_result = &s->rs_head;
    return 0;
  }
  return service_add(req, rtb, d, key);
}

void rnh_service_free(rnh_t *service) {
  rnh_service *s = as_service(service);
  if (s->rs_in_tree) {
    (void)patricia_delete(rnh_service_root, &s->rs_node);
    s->rs_in_tree = 0;
  }
  struct rtb *rtb = s->rs_rtb_ref && service->rnh_iff != nullptr
                        ? rt_table_get(rt_iff_af(service->rnh_iff), s->rs_rtb_id)
                        : nullptr;
  rnh_t *members[RNHSV_MAX_MEMBERS];
  unsigned n = s->rs_count;
  rnh_t *fwd = s->rs_fwd;
  for (unsigned i = 0; i < n; i++) {
    rnh_service_member &sm = s->rs_members[i];
    members[i] = sm.rsm_nh;
    if (sm.rsm_owner != nullptr) member_list.remove(&sm);
  }
  service_count--;
  // A record a backup parks is released later as a plain next hop.
  service->rnh_free_func = nullptr;
  rnh_detach(service);
  if (n >= 2)
    for (unsigned i = 0; i < n; i++) rnh_unhold(members[i]);
  rnh_unhold(fwd);
  table_unref(rtb);
}

int rnh_service_output(rnh_t *service, struct mbuf *m, int arg) {
  rnh_t *fwd = as_service(service)->rs_fwd;
  if (fwd == nullptr || fwd->rnh_output == nullptr) {
    m_freem(m);
    return ENETDOWN;
  }
  fwd->rnh_opackets++;
  if (m != nullptr) fwd->rnh_obytes += static_cast<uint32_t>(m->m_pkthdr.len);
  return fwd->rnh_output(fwd, m, arg);
}

struct rnh_service *rnh_service_get_cookie_info(rnh_t *rnh, struct rnh_service_cookie_info *out) {
  if (rnh_service_root == nullptr || out == nullptr || rnh == nullptr) return nullptr;
  for (struct patnode *p = patricia_find_next(rnh_service_root, nullptr); p != nullptr;
       p = patricia_find_next(rnh_service_root, p)) {
    rnh_service *s = rnh_patnode_to_service(p);
    bool match = s->rs_fwd == rnh;
    for (unsigned i = 0; !match && s->rs_count >= 2 && i < s->rs_count; i++)
      match = s->rs_members[i].rsm_nh == rnh;
    if (!match) continue;
    uint8_t kind = s->rs_key.rsk_kind;
    *out = {s->rs_cookie, s->rs_key.rsk_keybyte, kind,
            kind == kKindShort || kind == kKindLong ? s->rs_kind_data : nullptr};
    return s;
  }
  return nullptr;
}

void rnh_service_detach(struct iff *family) {
  member_list.foreach_safe([&](rnh_service_member *sm) {
    if (sm->rsm_owner != family) return;
    member_list.remove(sm);
    sm->rsm_owner = nullptr;
    rnh_detach(sm->rsm_nh);
  });
}

unsigned rnh_service_count(void) { return service_count; }
