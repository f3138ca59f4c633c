// interim: the internal TNP network is not built yet. Its globals, the
// 160-entry neighbour table and the chassis-id setters work as the
// platform code relies on; peers are only counted (cleanup_peers records
// its calls and slave_peer_exists answers what a test set).

#include "nettnp/tnp.h"

#include "platform/qrv_syscaps.h"
#include "sys/libkern.h"
#include "sys/systm.h"

uint32_t tnp_local_addr;
int tnp_chassis_id;
int tnp_virt_chassis_id;
int tnp_master_re;
uint32_t tnp_addr_chassis_server;
uint32_t tnp_addr_virt_chassis_server;

// What tests read and set of the missing peer code.
int tnp_interim_cleanup_calls[2];
int tnp_interim_slave_peer;
int tnp_interim_master_slot = -1;

namespace {
tnp_neighbor table[TNP_MAX_NEIGHBORS];
}

extern "C" {
void tnp_set_master_re(int slot) {
  tnp_interim_master_slot = slot;
  qrv_update_system_state();
}

void tnp_sys_set_cid(int cid) {
  if (cid != 0) printf("INFO: Forcing the TNP chassis ID to be %d\n", cid);
  tnp_chassis_id = cid;
}

void tnp_sys_set_virt_cid(int vcid) {
  if (vcid != 0) printf("INFO: Forcing the TNP virtual chassis ID to be %d\n", vcid);
  tnp_virt_chassis_id = vcid;
}

uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr) {
  return (addr & ~0x3f000000u) | (static_cast<uint32_t>(tnp_virt_chassis_id & 63) << 24);
}

struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_desc *desc, int slot, const uint8_t *hwaddr, void *value,
                                      void *ifl, int local) {
  if (desc == nullptr || hwaddr == nullptr || ifl == nullptr || desc->addr == 0) return nullptr;
  for (tnp_neighbor &n : table) {
    if (n.used) continue;
    n = {};
    n.used = 1;
    n.addr = desc->addr;
    n.mtu = desc->mtu;
    n.hopcount = desc->hopcount;
    n.slot = static_cast<uint8_t>(slot);
    memcpy(n.hwaddr, hwaddr, sizeof n.hwaddr);
    n.value = value;
    n.ifl = ifl;
    n.local = local;
    return &n;
  }
  panic("TNP: No neighbor entries available");
}

void tnp_neighbor_delete(struct tnp_neighbor *nbr) {
  if (nbr != nullptr) *nbr = {};
}

struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, void *ifl) {
  for (tnp_neighbor &n : table)
    if (n.used && n.addr == addr && (ifl == nullptr || n.ifl == ifl)) return &n;
  return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, void *ifl) {
  for (tnp_neighbor &n : table)
    if (n.used && n.addr == addr && n.ifl != ifl) return &n;
  return nullptr;
}

struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, void *ifl) {
  bool seen = false;
  for (tnp_neighbor &n : table) {
    if (!n.used || n.addr != addr) continue;
    if (n.ifl == ifl) seen = true;
    else if (seen) return &n;
  }
  return nullptr;
}

int get_hopcount_for_psd(void *) { return 1; }
int get_hopcount_for_switch_chassis(void *) { return 3; }

void cleanup_peers(int flag) { tnp_interim_cleanup_calls[flag != 0]++; }
int slave_peer_exists(void) { return tnp_interim_slave_peer; }

// Empties the table and the recorders (a new boot in the same process).
void tnp_interim_reset(void) {
  for (tnp_neighbor &n : table) n = {};
  tnp_local_addr = 0;
  tnp_chassis_id = tnp_virt_chassis_id = tnp_master_re = 0;
  tnp_addr_chassis_server = tnp_addr_virt_chassis_server = 0;
  tnp_interim_cleanup_calls[0] = tnp_interim_cleanup_calls[1] = 0;
  tnp_interim_slave_peer = 0;
  tnp_interim_master_slot = -1;
}
}
