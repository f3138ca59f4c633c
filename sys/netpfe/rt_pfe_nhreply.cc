// What forwarding engines send back about next hops (major type 6): refused
// next-hop messages, requests to resolve an address through a resolve next
// hop, layer-2 address replies and down-map probe replies; and the resolve
// answers the kernel owes engines once the resolved prefix was sent.

#include "netpfe/rt_pfe_nh.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/route.h"
#include "net/rt_resolve.h"
#include "netpfe/if_pfe_stats.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_peer.h"
#include "netpfe/rt_pfe_prefix.h"
#include "netpfe/rt_pfe_stats.h"
#include "netrtsock/rtsock_ifstate_nh.h"
#include "platform/qrv_syscaps.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/unaligned.h"

namespace {

constexpr uint16_t kNhdb = 6;
constexpr uint16_t kUnicastAdd = 1;
constexpr uint16_t kResolve = 14;
constexpr uint16_t kBulkStats = 30;
constexpr uint16_t kL2Addr = 36;
constexpr uint16_t kProbe = 39;
constexpr size_t kResolveFixed = 12;
constexpr size_t kUnicastBody = 416;

// Network-order fields of the bodies.
uint32_t get32(const uint8_t *p) { return ntohl(unaligned::rd32(p)); }
uint16_t get16(const uint8_t *p) { return ntohs(unaligned::rd16(p)); }
void put32(uint8_t *p, uint32_t v) { unaligned::wr32(p, htonl(v)); }
void put16(uint8_t *p, uint16_t v) { unaligned::wr16(p, htons(v)); }

const char *subtype_name(uint16_t subtype) {
  switch (subtype) {
    case 1: return "ADD NH";
    case 2: return "CHANGE NH";
    case 11: return "DELETE NH";
    case kResolve: return "RESOLVE ADDR";
    case kBulkStats: return "GET NH BULK STATS";
    case kL2Addr: return "L2 ADDR";
    case kProbe: return "DWN MAP PROBE";
    default: return "UNKNOWN";
  }
}

uint8_t *body_of(struct ipc_msg_hdr *msg) { return reinterpret_cast<uint8_t *>(msg + 1); }

bool lcc_master_of_multichassis() { return qrv_cap_p->lcc_master_mc != 0; }

// The longest address a family resolves, in bits.
unsigned max_bits(int af) {
  switch (af) {
    case 2: return 32;
    case 28: return 128;
    default: return 256;
  }
}

size_t padded(unsigned bits) { return ((bits + 7) / 8 + 3) & ~size_t{3}; }

int nh_family(const rnh_t *nh) {
  if (nh->rnh_af != 0) return nh->rnh_af;
  return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_af : 0;
}

void refused(struct ipc_msg_hdr *msg, int index) {
  kern_log(LOG_ALERT, "RT_PFE: NH IPC op %u (%s) failed, err %u (%s)\n", msg->subtype, subtype_name(msg->subtype),
           msg->error, pfe_ipc_get_error_string(msg->error));
  if (msg->subtype == kUnicastAdd && msg->length >= kUnicastBody) {
    const uint8_t *b = body_of(msg);
    kern_log(LOG_ALERT, "RT_PFE: NH details: idx %d type %d ifl %d\n", static_cast<int>(get32(b + 44)), b[406],
             static_cast<int>(get32(b + 52)));
  } else if (msg->subtype == kProbe) {
    if (struct pfe_peer *peer = pfe_listener_index_to_peer(index))
      pfe_dwn_map_process_pfe_rsp(peer, body_of(msg), msg->length, msg->error);
  }
}

}  // namespace

extern "C" {

int rt_pfe_nh_resolve_prefix(struct pfe_peer *peer, uint8_t *body, struct ipc_msg_hdr *msg) {
  if (msg->length < kResolveFixed) return EINVAL;
  const uint32_t index = get32(body);
  const uint32_t ifl_index = get32(body + 4);
  const uint16_t bits = get16(body + 8);
  rnh_t *nh = nhid_lookup_idx(index);
  if (nh == nullptr || nh->rnh_type != RNH_RESOLVE) return ENOENT;
  if (bits > max_bits(nh_family(nh)) || msg->length < kResolveFixed + padded(bits)) return EINVAL;
  rtentry_t *rt = rtr_resolve(reinterpret_cast<struct rnh_resolve *>(nh), ifl_index, bits, body + kResolveFixed);
  if (rt == nullptr) {
    if (lcc_master_of_multichassis()) (void)if_pfe_message_forward_to_scc(peer, msg, peer_index(peer));
    return 0;
  }
  if (!(rt->rt_flags & 0x0080) || peer->peer_class == PFE_PEER_CLASS_RE) return 0;
  if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_HOLD)
    return rts_rnh_resolve_ifstate_attach(rt, rt->rt_nh, index, nullptr);
  return rt_msg_resolve_to_forward(peer, rt, index);
}

int rt_pfe_nh_msg_handler(struct ipc_msg_hdr *msg, int index) {
  if (msg->type != kNhdb) return EOPNOTSUPP;
  if (msg->error != 0) {
    refused(msg, index);
    return 0;
  }
  struct pfe_peer *peer = pfe_listener_index_to_peer(index);
  if (peer == nullptr)
    kern_log(LOG_ERR, "RT_PFE: NH IPC op %u (%s): peer idx %d invalid\n", msg->subtype, subtype_name(msg->subtype),
             index);
  switch (msg->subtype) {
    case kResolve:
      if (peer != nullptr) (void)rt_pfe_nh_resolve_prefix(peer, body_of(msg), msg);
      return 0;
    case kBulkStats: return rt_pfe_nh_stats_reply(msg, index);
    case kL2Addr:
      if (lcc_master_of_multichassis()) (void)if_pfe_message_forward_to_scc(peer, msg, index);
      else if (peer != nullptr) vpls_process_l2addr_msg(peer, body_of(msg), msg->length);
      return 0;
    case kProbe:
      if (peer != nullptr) pfe_dwn_map_process_pfe_rsp(peer, body_of(msg), msg->length, 0);
      return 0;
    default:
      kern_log(LOG_INFO, "rt_pfe_nh: Unexpected message %d\n", msg->subtype);
      return 0;
  }
}

int rt_pfe_nh_resolve_ifstate_update(struct pfe_peer *peer, struct rtentry *rt, rnh_t *nh) {
  if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_ifstate == nullptr) return 0;
  struct rts_ifstate *ifs = rt->rt_nh->rnh_ifstate;
  // The identities name the waiting engines by their change-queue clients.
  const struct rts_ifcl *client = peer_ifs_client(peer);
  const int bit = client != nullptr ? static_cast<int>(client->rts_ifcl_id) : -1;
  const size_t n = (rt->rt_plen + 7u) / 8u;
  int first_error = 0;
  struct rts_rnh_resolve *next = nullptr;
  for (struct rts_rnh_resolve *r = rts_rnh_resolve_list(ifs); r != nullptr; r = next) {
    next = r->next;
    if (r->index == 0) {
      kern_log(LOG_ERR, "%s: resolve nhindex 0 unexpected, cleaning up\n", "rt_pfe_nh_resolve_ifstate_update");
      rts_rnh_resolve_ident_free(ifs, r);
      continue;
    }
    if (nhid_lookup_idx(r->index) == nullptr) {
      rts_rnh_resolve_ident_free(ifs, r);
      continue;
    }
    if (bit < 0 || bit >= 64 || !(r->clients >> bit & 1)) continue;
    if (r->plen != rt->rt_plen || __builtin_memcmp(r->prefix, rt->rt_prefix, n) != 0) continue;
    const int e = rt->rt_nh->rnh_type == RNH_HOLD ? rt_msg_resolve_to_hold(peer, rt, rt->rt_nh, r->index)
                                                  : rt_msg_resolve_to_forward(peer, rt, r->index);
    if (e == 0) {
      r->clients &= ~(uint64_t{1} << bit);
      if (r->clients == 0) rts_rnh_resolve_ident_free(ifs, r);
    } else if (first_error == 0) {
      first_error = e;
    }
  }
  (void)nh;
  return first_error;
}

int rt_pfe_nh_send_resolve_request(rnh_t *resolve, uint32_t ifl_index, uint16_t bits, const uint8_t *addr) {
  const size_t p = padded(bits);
  void *m = peer_build_ipc(nullptr, kNhdb, kResolve, static_cast<int>(kResolveFixed + p));
  if (m == nullptr) return ENOMEM;
  auto *b = static_cast<uint8_t *>(m);
  __builtin_memset(b, 0, kResolveFixed + p);
  put32(b, resolve != nullptr ? resolve->rnh_index : 0);
  put32(b + 4, ifl_index);
  put16(b + 8, bits);
  b[10] = resolve != nullptr ? rt_pfe_nh_af_to_proto(nh_family(resolve), nh_family(resolve), nullptr, resolve) : 0;
  if (addr != nullptr) __builtin_memcpy(b + kResolveFixed, addr, (bits + 7u) / 8u);
  const int error = if_pfe_message_forward_to_master(nullptr, peer_ipc_hdr(m));
  peer_free_ipc(m);
  return error;
}

}  // extern "C"
