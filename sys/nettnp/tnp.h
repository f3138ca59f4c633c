#pragma once
// What the platform code uses of the internal TNP network: the node's
// addresses and chassis ids, the master routing engine, the neighbour
// table and the forwarding-engine peers.

#include "sys/cdefs.h"

#include <cstdint>

constexpr int TNP_MAX_NEIGHBORS = 160;

// What a new neighbour is: MTU (network byte order), hop count, address.
struct tnp_nbr_desc {
  uint16_t mtu;
  uint8_t hopcount;
  uint32_t addr;
};

struct tnp_neighbor {
  uint32_t addr;
  uint16_t mtu;
  uint8_t hopcount;
  uint8_t slot;
  uint8_t hwaddr[6];
  void *value;
  void *ifl;   // the logical unit it is reached on
  int local;
  int used;
};

__BEGIN_DECLS
extern uint32_t tnp_local_addr;
extern int tnp_chassis_id;
extern int tnp_virt_chassis_id;
extern int tnp_master_re;
extern uint32_t tnp_addr_chassis_server;
extern uint32_t tnp_addr_virt_chassis_server;

void tnp_set_master_re(int slot);
void tnp_sys_set_cid(int cid);
void tnp_sys_set_virt_cid(int vcid);
uint32_t tnp_sys_addr_set_virtual_cid(uint32_t addr);
struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_desc *desc, int slot, const uint8_t *hwaddr, void *value,
                                      void *ifl, int local);
void tnp_neighbor_delete(struct tnp_neighbor *nbr);
struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, void *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, void *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, void *ifl);
int get_hopcount_for_psd(void *ifl);
int get_hopcount_for_switch_chassis(void *ifl);
void cleanup_peers(int flag);
int slave_peer_exists(void);
// What tests read and set of the missing peer code (interim).
extern int tnp_interim_cleanup_calls[2];
extern int tnp_interim_slave_peer;
void tnp_interim_reset(void);
__END_DECLS
