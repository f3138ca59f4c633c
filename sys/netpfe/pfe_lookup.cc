// Small operations other subsystems use on the peer tables: finding a peer
// by type and index, listener slot, FPC slot or ifstate client, reading its
// identity, per-peer decisions about devices, and the export of a peer's
// identity and counters into the record statistics queries return.

#include "netpfe/pfe_peer.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "net/if_var.h"
#include "netpfe/if_pfe_ttp.h"
#include "netpfe/pfe_info.h"
#include "netpfe/pfe_platform.h"
#include "netrtsock/rts_if_ifstate.h"
#include "netrtsock/rtsock_ifstate_rt.h"
#include "nettnp/tnp.h"
#include "platform/qrv_mcluster.h"
#include "platform/qrv_prodinfo.h"
#include "platform/qrv_syscaps.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/socketvar.h"
#include "sys/time.h"

namespace {

template <typename T>
void put(uint8_t *rec, size_t off, T v) {
  memcpy(rec + off, &v, sizeof(v));
}

}  // namespace

struct pfe_peer *pfe_peer_lookup(uint32_t type, uint32_t index) {
  type &= 0xffff;
  index &= 0xffff;
  if (type >= PFE_PEER_NUM_TYPES || pfe_peers[type] == nullptr || index >= pfe_type_max_index(type)) return nullptr;
  return pfe_peers[type][index];
}

struct pfe_peer *pfe_index_to_peer(int slot) {
  return slot >= 0 && slot < PFE_MAX_PEERS ? pfe_listeners[slot] : nullptr;
}

struct pfe_peer *pfe_listener_index_to_peer(int slot) { return pfe_index_to_peer(slot); }
uint32_t pfe_listener_index_to_type(int slot) { return pfe_index_to_peer(slot)->peer_type; }
uint32_t pfe_listener_index_to_peer_index(int slot) { return pfe_index_to_peer(slot)->peer_index; }

int peer_index(const struct pfe_peer *peer) { return peer->peer_listener_index; }
uint32_t peer_type(const struct pfe_peer *peer) { return peer->peer_type; }
uint8_t pfe_peer_type(const struct pfe_peer *peer) { return static_cast<uint8_t>(peer->peer_type); }
uint32_t peer_class(const struct pfe_peer *peer) { return peer->peer_class; }
uint32_t peer_get_generation(const struct pfe_peer *peer) { return peer->peer_generation; }

int pfe_peer_index_to_start_time(int slot, struct timeval *tv) {
  struct pfe_peer *peer = pfe_index_to_peer(slot);
  if (peer == nullptr || peer->peer_attach_state != PFE_ATTACH_ATTACHED) return ENOENT;
  tv->tv_sec = peer->peer_connect_sec;
  tv->tv_usec = peer->peer_connect_usec;
  return 0;
}

namespace {
// Forwarding engines of one line-card chassis.
uint32_t fpcs_per_chassis() {
  if (sys_platform_max_pfe_per_lcc != nullptr) return sys_platform_max_pfe_per_lcc();
  if (qrv_router_max_lcc_slots > 0) return static_cast<uint32_t>(qrv_router_max_fpc_slots / qrv_router_max_lcc_slots);
  return static_cast<uint32_t>(qrv_router_max_fpc_slots);
}
}  // namespace

struct pfe_peer *peer_type_slot_to_peer(uint32_t type, uint32_t slot) {
  for (struct pfe_peer *p : pfe_listeners) {
    if (p == nullptr || p->peer_type != type) continue;
    if (type == PFE_PEER_TYPE_LCC_RE) {
      const uint32_t n = fpcs_per_chassis();
      if (n != 0 && p->peer_index == slot / n) return p;
    } else if ((p->peer_class == PFE_PEER_CLASS_PIC ? p->peer_index : p->peer_slot) == slot) {
      return p;
    }
  }
  return nullptr;
}

int pfe_peer_get_active_addr_from_proxy(uint32_t type, uint32_t fpc, uint32_t *addr) {
  const uint32_t n = fpcs_per_chassis();
  if (n == 0) return ENOENT;
  struct pfe_peer *peer = pfe_peer_lookup(type, fpc / n);
  if (peer == nullptr || !if_pfe_state_ttp_ready(peer)) return ENOENT;
  *addr = ((fpc / n + 1) << 24) | ((fpc % n + 16) & 0x3f);
  return 0;
}

int pfe_peer_get_active_addr_tormsa(uint32_t, uint32_t index, uint32_t *addr) {
  const uint32_t base = if_pfe_get_ttp_output_addr();
  if (base == 0) return ENOENT;
  const int local = nmchassis_get_local_chassis_id();
  if (local == 0 || static_cast<uint32_t>(local) == index + 1) {
    *addr = base;
    return 0;
  }
  *addr = (((index + 1) & 0x3f) << 24) | (base & 0x00f00000) | (base & 0x000f0000) | (base & 0x1f00) | (base & 0x3f);
  return 0;
}

int peer_type_exists(uint32_t type) { return type < PFE_PEER_NUM_TYPES && pfe_peers[type] != nullptr; }

// The TNP address packets for the engine of that type and index go to.
int pfe_peer_active_get_addr(uint32_t type, uint32_t index, uint32_t *addr) {
  const bool services_gateway =
      qrv_product_type == 34 || qrv_product_type == 47 || qrv_product_type == 50 || qrv_product_type == 51;
  if (services_gateway && (type == PFE_PEER_TYPE_FWDD || type == PFE_PEER_TYPE_LCC_RE || type == 17))
    return pfe_peer_get_active_addr_tormsa(type, index, addr);
  if (type == PFE_PEER_TYPE_LCC_RE) return pfe_peer_get_active_addr_from_proxy(type, index, addr);
  if (!peer_type_exists(type) || index == PFE_NO_SLOT) return ENOENT;
  const struct pfe_peer *peer = pfe_peer_lookup(type, index);
  if (peer == nullptr || !if_pfe_state_ttp_ready(peer)) return ENOENT;
  *addr = peer->peer_tnp_addr;
  return 0;
}

// ---- ifstate client to peer ----

struct pfe_peer *pfe_peer_of_client(struct rts_ifcl *client) {
  if (client == nullptr) return nullptr;
  for (struct pfe_peer *p : pfe_listeners)
    if (p != nullptr && p->peer_ifs_client == client) return p;
  return nullptr;
}

uint32_t pfe_get_peer_class_from_ifstate_client(struct rts_ifcl *client) {
  struct pfe_peer *p = pfe_peer_of_client(client);
  return p != nullptr ? p->peer_class : PFE_PEER_CLASS_NONE;
}

uint32_t pfe_get_peer_type_from_ifstate_client(struct rts_ifcl *client) {
  struct pfe_peer *p = pfe_peer_of_client(client);
  return p != nullptr ? p->peer_type : 0;
}

int pfe_get_is_issu_peer_from_ifstate_client(struct rts_ifcl *client) {
  struct pfe_peer *p = pfe_peer_of_client(client);
  return p != nullptr && p->peer_issu;
}

// A listener peer by its internal-network address. Engines of another
// chassis are reached through that chassis's routing engine (component 1).
struct pfe_peer *pfe_peer_get_remote_peer(const uint8_t addr_bytes[4], int *same_chassis) {
  uint32_t addr;
  memcpy(&addr, addr_bytes, sizeof(addr));
  const bool same = tnp_addr_chassis(addr) == tnp_chassis_id;
  if (!same) addr = (addr & (0x3fu << 24)) + 1;
  struct pfe_peer **entry = pfe_listener_find_by_address(addr);
  if (entry == nullptr) return nullptr;
  if (same_chassis != nullptr) *same_chassis = same;
  return *entry;
}

// ---- per-peer decisions ----

int ifd_is_not_local_to_fpc(uint32_t type, const struct ifd *ifd, int slot) {
  struct pfe_peer *peer = pfe_index_to_peer(slot);
  return peer != nullptr && peer->peer_type == type && ifd->ifd_media.ifm_fpc_slot != peer->peer_slot;
}

int peer_receives_ifl(const struct pfe_peer *peer) {
  const uint8_t *ifm = peer->peer_rcv_table + PFE_RCV_IFM_CODES;
  return ifm[23] != PFE_RCV_NO || ifm[24] != PFE_RCV_NO || ifm[31] != PFE_RCV_NO;
}

void peer_set_ifd_mstate_peer(struct ifd *ifd, struct pfe_peer *peer, int skip) {
  if (skip) return;
  if (peer != nullptr)
    rts_ifd_mstate_ifstate_change(ifd, peer->peer_type, peer->peer_index);
  else
    rts_ifd_mstate_ifstate_change(ifd, PFE_PEER_TYPE_SLAVE, PFE_NO_SLOT);
}

int peer_split_send_ok(struct ifd *ifd, struct pfe_peer *peer, uint32_t owner_type, uint32_t owner_index) {
  if (qrv_cap_p->lcc_master_mc) {
    if (peer == nullptr || peer->peer_ptype == nullptr || peer->peer_ptype->pt_split_send_ok == nullptr) return 0;
    return peer->peer_ptype->pt_split_send_ok(peer, ifd) != 0;
  }
  return peer != nullptr && owner_type != 0 && (peer->peer_type != owner_type || peer->peer_index != owner_index);
}

// Engines that take next hops; multicast replacements wait for an
// acknowledgement from each.
unsigned pfe_peer_count_nexthop_interests(void) {
  unsigned n = 0;
  for (int i = 0; i < max_peer_listeners && i < PFE_MAX_PEERS; i++) {
    const struct pfe_peer *p = pfe_listeners[i];
    n += p != nullptr && p->peer_class != PFE_PEER_CLASS_PIC && (p->peer_interests & (1ull << RTS_IFSTATE_RNH)) != 0;
  }
  return n;
}

void *peer_get_update_context(struct pfe_peer *peer, int type, size_t size) {
  if (type != 7) return nullptr;
  if (peer->peer_update_ctx == nullptr) peer->peer_update_ctx = malloc(size, M_DEVBUF, M_WAITOK | M_ZERO);
  return peer->peer_update_ctx;
}

void pfe_free_update_context(struct pfe_peer *peer) {
  if (peer->peer_update_ctx != nullptr) free(peer->peer_update_ctx, M_DEVBUF);
  peer->peer_update_ctx = nullptr;
}

// ---- export ----

void pfe_peer_fill_info(const struct pfe_peer *peer, uint8_t *rec) {
  put<uint16_t>(rec, 0, static_cast<uint16_t>(peer->peer_index));
  put<uint16_t>(rec, 2, static_cast<uint16_t>(peer->peer_type));
  put<uint32_t>(rec, 1860, static_cast<uint32_t>(peer->peer_attach_state));
  put<int32_t>(rec, 1868, peer->peer_time_mark);
  put<int32_t>(rec, 1872, peer->peer_attach_time);
  put<uint32_t>(rec, 1876, peer->peer_ident1);
  put<uint32_t>(rec, 1880, peer->peer_ident2);
  put<uint32_t>(rec, 1884, peer->peer_detach_count);
  memcpy(rec + 1892, peer->peer_conn_counters, sizeof(peer->peer_conn_counters));
}

void pfe_peer_fill_counters(const struct pfe_peer *peer, uint8_t *rec) {
  memcpy(rec + 4, peer->peer_rcv_table, PFE_PEER_RCV_TABLE_LEN);
  put<uint32_t>(rec, 1864, static_cast<uint32_t>(peer->peer_state));
  const bool online = peer->peer_state == PFE_MGMT_STATE_ONLINE && peer->peer_so != nullptr;
  put<uint32_t>(rec, 1888, online ? peer->peer_so->so_snd.sb_mbcnt : 0);
  for (int t = 0; t < PFE_IPC_STAT_TYPES; t++)
    for (int s = 0; s < PFE_IPC_STAT_SUBTYPES; s++) {
      const size_t off = 1924 + (static_cast<size_t>(t) * PFE_IPC_STAT_SUBTYPES + s) * 8;
      put<uint32_t>(rec, off, peer->peer_ipc_sent[t][s]);
      put<uint32_t>(rec, off + 4, peer->peer_ipc_rcvd[t][s]);
    }
  memcpy(rec + 67204, peer->peer_count_blocks[0], 176);
  memcpy(rec + 67380, peer->peer_count_blocks[1], 176);
  // The work counters the framing and the receive path keep in fields of
  // their own take their places in the exported order.
  uint32_t work[70];
  memcpy(work, peer->peer_work, sizeof(work));
  work[2] = peer->peer_rx_msgs;
  work[4] = peer->peer_send_errors;
  work[11] = peer->peer_flushes;
  work[12] = peer->peer_timer_flushes;
  work[13] = peer->peer_empty_expiries;
  memcpy(rec + 67556, work, 14 * 4);
  memcpy(rec + 67612, work + PFE_WORK_BUSY, 6 * 4);
  memcpy(rec + 67636, work + PFE_WORK_PER_TYPE, 50 * 4);
}

void pfe_peer_fill_traffic_stats(const struct pfe_peer *peer, void *dst, size_t len) {
  memcpy(dst, peer->peer_traffic_stats, len < sizeof(peer->peer_traffic_stats) ? len : sizeof(peer->peer_traffic_stats));
}
void pfe_peer_fill_option_stats(const struct pfe_peer *peer, void *dst, size_t len) {
  memcpy(dst, peer->peer_option_stats, len < sizeof(peer->peer_option_stats) ? len : sizeof(peer->peer_option_stats));
}
void pfe_peer_fill_icmp_stats(const struct pfe_peer *peer, void *dst, size_t len) {
  memcpy(dst, peer->peer_icmp_stats, len < sizeof(peer->peer_icmp_stats) ? len : sizeof(peer->peer_icmp_stats));
}
void pfe_peer_fill_icmp6_stats(const struct pfe_peer *peer, void *dst, size_t len) {
  memcpy(dst, peer->peer_icmp6_stats, len < sizeof(peer->peer_icmp6_stats) ? len : sizeof(peer->peer_icmp6_stats));
}
