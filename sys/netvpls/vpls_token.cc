// VPLS token tables and the flood tokens of generic configuration
// objects of major type 13.

#include "netvpls/vpls_token.h"

#include "netpfe/if_pfe_msg_calls.h"
#include "libkern/itable.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/route_table.h"
#include "netrtsock/gencfg.h"
#include "netrtsock/qrv_caps.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "netvpls/vpls_ifbd.h"
#include "netvpls/vpls_rtb.h"
#include "netvpls/vpls_stat.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/socket.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct itable16 *vpls_ucast_tokens, *vpls_ucast_token_refs;
struct itable32 *vpls_flood_tokens, *vpls_flood_token_refs;

namespace {

enum class kind { none, ucast, flood };

kind kind_of(uint32_t token) {
  const uint32_t k = (token >> 16) & 0xf;
  if (k == 0) return kind::ucast;
  if (k >= 3 && k <= 7) return kind::flood;
  return kind::none;
}

uint16_t u16(uint32_t token) { return static_cast<uint16_t>(token); }

uint32_t blob_token(const uint8_t *blob) {
  uint32_t t;
  memcpy(&t, blob, sizeof t);
  return t;
}

uint16_t blob_type(const uint8_t *blob) {
  uint16_t t;
  memcpy(&t, blob + 4, sizeof t);
  return t;
}

int sender() { return current_rtcb != nullptr ? current_rtcb->rtcb_pid : 0; }

constexpr uint32_t kBlobHead = 6;  // {u32 token, u16 type}
constexpr uint16_t kTokenRtPlen = 51, kTokenRtFlags = 0x2020, kTokenRtFlag10 = 0x10;
constexpr uint8_t kTokenRtType = 7;

int gencfg_token_add(gencfg_t *node, const struct gencfg_req *req) {
  if (req->gr_blob == nullptr || node->gencfg_blob == nullptr || node->gencfg_blob_len < kBlobHead) {
    kern_log(LOG_ERR, "VPLS token Gencfg: RTM_ADD without blob pointer: sender(%d) \n", sender());
    return EINVAL;
  }
  uint32_t value = 0;
  if (qrv_backup_replicated()) {
    value = blob_token(node->gencfg_blob);
    if (value == 0) {
      kern_log(LOG_ERR, "VPLS token Gencfg: RTM_ADD on replicated,  without token, sender(%d) type=%d\n", sender(),
               blob_type(node->gencfg_blob));
      return EINVAL;
    }
  }
  uint32_t token = 0;
  if (int error = vpls_token_alloc(&token, node, value, VPLS_TOKEN_FLOOD); error != 0) return error;
  memcpy(node->gencfg_blob, &token, sizeof token);
  if (int error = gencfg_add(node, req); error != 0) {
    vpls_token_free(token);
    return error;
  }
  return 0;
}

int gencfg_token_change(gencfg_t *node, const struct gencfg_req *req) {
  // The stored blob is the request's by now; the token table still knows
  // which object the token named.
  if (req->gr_blob == nullptr || req->gr_blob_len < kBlobHead) return EPERM;
  const uint32_t token = blob_token(req->gr_blob);
  if (kind_of(token) != kind::flood || vpls_token_lookup(token) != node) return EPERM;
  return gencfg_change(node, req);
}

int gencfg_token_delete(gencfg_t *node) {
  if (node->gencfg_blob == nullptr || node->gencfg_blob_len < kBlobHead) {
    kern_log(LOG_ERR, "VPLS token Gencfg: RTM_DELETE without blob pointer: keylen(%d) ", node->gencfg_keylen);
    return EINVAL;
  }
  const uint32_t token = blob_token(node->gencfg_blob);
  int error = gencfg_delete(node);
  vpls_token_free(token);
  return error;
}

}  // namespace

extern "C" {

const struct gencfg_procs_t vpls_token_gencfg_procs = {gencfg_get, gencfg_getnext, gencfg_token_add,
                                                       gencfg_token_change, gencfg_token_delete, nullptr};

void vpls_token_init(void *) {
  vpls_ucast_tokens = itable16_create(VPLS_UCAST_TOKEN_FIRST, 0);
  vpls_ucast_token_refs = itable16_create(0, 0);
  if (vpls_ucast_tokens == nullptr || vpls_ucast_token_refs == nullptr) panic("Could not create unicast tokens");
  itable16_set_packed(vpls_ucast_tokens, 1);
  itable16_set_maxindex(vpls_ucast_tokens, 0xffff);
  itable16_set_maxindex(vpls_ucast_token_refs, 0xffff);
  vpls_flood_tokens = itable32_create(0, VPLS_FLOOD_TOKEN_FIRST);
  vpls_flood_token_refs = itable32_create(0x20000, 0);
  if (vpls_flood_tokens == nullptr || vpls_flood_token_refs == nullptr) panic("Could not create flood tokens");
  itable32_set_packed(vpls_flood_tokens, 1);
  itable32_set_maxindex(vpls_flood_tokens, VPLS_TOKEN_MAX);
  itable32_set_maxindex(vpls_flood_token_refs, VPLS_TOKEN_MAX);
  (void)rts_gencfg_set_majortype_handler(VPLS_TOKEN_GENCFG_MAJOR, &vpls_token_gencfg_procs);
}

int vpls_token_alloc(uint32_t *token, void *object, uint32_t value, int k) {
  if (k == VPLS_TOKEN_UCAST) {
    uint16_t i = u16(value);
    int error = value != 0 ? itable16_insert(vpls_ucast_tokens, object, &i)
                           : itable16_alloc_with_dep(vpls_ucast_tokens, vpls_ucast_token_refs, object, &i,
                                                     ITABLE_PUBLIC);
    if (error == 0) *token = i;
    return error;
  }
  if (k == VPLS_TOKEN_FLOOD) {
    uint32_t i = value;
    int error = value != 0 ? itable32_insert(vpls_flood_tokens, object, &i)
                           : itable32_alloc_with_dep(vpls_flood_tokens, vpls_flood_token_refs, object, &i,
                                                     ITABLE_PUBLIC);
    if (error == 0) *token = i;
    return error;
  }
  return 0;
}

int vpls_token_insert(uint32_t token, void *object) {
  switch (kind_of(token)) {
    case kind::ucast: {
      const uint16_t i = u16(token);
      return itable16_insert(vpls_ucast_tokens, object, &i);
    }
    case kind::flood:
      return itable32_insert(vpls_flood_tokens, object, &token);
    default:
      return 0;
  }
}

void vpls_token_invalidate(uint32_t token) {
  const uint16_t i = u16(token);
  if (kind_of(token) == kind::ucast) itable16_invalidate(vpls_ucast_tokens, &i);
  else if (kind_of(token) == kind::flood) itable32_invalidate(vpls_flood_tokens, &token);
}

void vpls_token_free(uint32_t token) {
  const uint16_t i = u16(token);
  if (kind_of(token) == kind::ucast) itable16_remove(vpls_ucast_tokens, &i);
  else if (kind_of(token) == kind::flood) itable32_remove(vpls_flood_tokens, &token);
}

int vpls_token_ref(uint32_t token) {
  const uint16_t i = u16(token);
  if (kind_of(token) == kind::ucast) return itable16_reference_dep(vpls_ucast_token_refs, &i);
  if (kind_of(token) == kind::flood) return itable32_reference_dep(vpls_flood_token_refs, &token);
  return 0;
}

int vpls_token_unref(uint32_t token) {
  const uint16_t i = u16(token);
  if (kind_of(token) == kind::ucast) return itable16_dereference_dep(vpls_ucast_token_refs, &i);
  if (kind_of(token) == kind::flood) return itable32_dereference_dep(vpls_flood_token_refs, &token);
  return 0;
}

void *vpls_token_lookup(uint32_t token) {
  const uint16_t i = u16(token);
  if (kind_of(token) == kind::ucast) return itable16_lookup(vpls_ucast_tokens, &i);
  if (kind_of(token) == kind::flood) return itable32_lookup(vpls_flood_tokens, &token);
  return nullptr;
}

int vpls_token_ucast_rt_add(struct iff *iff, struct rnh *nh, uint32_t flags) {
  struct rtb *rtb = iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtb_id) : nullptr;
  if (iff == nullptr || get_vpls_rtb_aux(iff->iff_rtb_id) == nullptr) return 0;
  if (rtb == nullptr) {
    vpls_stat.vps_nortb++;
    return 0;
  }
  const struct vpls_rtb *v = vpls_rtb_of(rtb);
  if (v == nullptr || !(v->vrtb_flags & VRTB_F_TOKENS) || !(iff->iff_flags & IFF_VPLS_TOKEN)) return 0;
  struct vpls_iff_aux *a = iff->iff_ifl != nullptr ? vpls_iff_aux_table(iff->iff_ifl->ifl_index) : nullptr;
  if (a == nullptr) {
    kern_log(LOG_ERR, "%s(): Unable to get iff_aux\n", "vpls_token_ucast_rt_add");
    return ENOENT;
  }
  const uint16_t bd = a->viff_single_bd && a->viff_ifbd != nullptr ? a->viff_ifbd->key.bd_index : 0xffff;
  const uint32_t t = a->viff_token << 5;
  const uint8_t key[8] = {static_cast<uint8_t>(bd >> 8), static_cast<uint8_t>(bd),
                          static_cast<uint8_t>(a->viff_mesh_group_index >> 8), static_cast<uint8_t>(a->viff_mesh_group_index),
                          static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0};
  a->viff_token_rt = rt_add(rtb, kTokenRtPlen, key, 0, kTokenRtType, a->ifl, static_cast<uint16_t>(flags | kTokenRtFlags),
                            nh, nullptr);
  return 0;
}

int vpls_fix_token_rts_on_iff(struct rtb *rtb, struct iff *iff, struct rnh *nh, int op, uint32_t flags) {
  if (rtb == nullptr || iff == nullptr || (op != 2 && op != 3)) return 0;
  struct vpls_iff_aux *a = iff->iff_ifl != nullptr ? vpls_iff_aux_table(iff->iff_ifl->ifl_index) : nullptr;
  if (a == nullptr) {
    kern_log(LOG_WARNING, "%s(): Unable to get iff_aux\n", "vpls_fix_token_rts_on_iff");
    return 0;
  }
  if (op == 3) {
    rtentry_t **slots[] = {&a->viff_token_rt, &a->viff_token_rt2};
    for (rtentry_t **slot : slots) {
      if (*slot != nullptr) rt_delete(rtb, *slot);
      *slot = nullptr;
    }
    return 0;
  }
  rtentry_t *old = a->viff_token_rt;
  if (old == nullptr) return ENOENT;
  const uint16_t f = static_cast<uint16_t>((old->rt_flags & ~kTokenRtFlag10) | (flags & kTokenRtFlag10));
  rt_change_flags(old, f);
  rtentry_t *now = rt_change(rtb, old, nh);
  if (now == nullptr) return ENOMEM;
  a->viff_token_rt = now;
  if (now != old) {
    rts_rt_ifstate_detach(rtb, old);
    rt_free(old);
  }
  return 0;
}

uint32_t vpls_get_ucast_token(const struct iff *iff) {
  if (iff == nullptr || !(iff->iff_flags & IFF_VPLS_TOKEN) || iff->iff_ifl == nullptr) return 0;
  const struct vpls_iff_aux *aux = vpls_iff_aux_table(iff->iff_ifl->ifl_index);
  return aux != nullptr ? aux->viff_token : 0;
}

// The unicast token of a VPLS family in its message towards the engines
// (bytes 108-111, big-endian).
void vpls_msg_token_add(uint8_t *msg, const struct iff *iff) {
  const uint32_t t = vpls_get_ucast_token(iff);
  for (int i = 0; i < 4; i++) msg[108 + i] = static_cast<uint8_t>(t >> (24 - 8 * i));
}

}  // extern "C"

SYSINIT(vpls_token, SI_SUB_RTS_IFSTATE, 3, vpls_token_init, nullptr);
