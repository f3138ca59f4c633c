#pragma once
// The DX switch between the ICH5 LAN controller and the management and
// high-availability front ports: its start-up once the board's logic is
// ready, and the start, stop and link-status commands of the two ports.

#include "sys/cdefs.h"

#include <cstdint>

// A front port's link as the switch reports it.
struct fimbrel_link_status {
  uint8_t link;    // 1 up
  uint8_t duplex;  // 1 full
  uint64_t speed;  // bit/s
};

inline constexpr int FIMBREL_CMD_START = 0, FIMBREL_CMD_STOP = 1, FIMBREL_CMD_LINK = 2;

__BEGIN_DECLS
extern int g_fimbrel_driver_inited;
extern uint16_t phy_addr[10];
// Calls of the start-up timer so far.
extern int fimbrel_timeo_calls;

int fimbrel_module_event(struct module *mod, int what, void *arg);
void fimbrel_timeo_callback(void *arg);
int fimbrel_init(void);
int fimbrel_deinit(void);
// Port index 0 (switch port 2) or 1 (port 3): start, stop or link status.
void fimbrel_ich5_cmd_handler(int index, int cmd, struct fimbrel_link_status *st);
int fimbrel_read_reg(uint32_t addr, uint32_t *value);
int fimbrel_write_reg(uint32_t addr, uint32_t value);
int fimbrel_read_phy_reg(int port, uint16_t phy, uint16_t page, uint16_t reg, uint16_t *value);
int fimbrel_write_phy_reg(int port, uint16_t phy, uint16_t page, uint16_t reg, uint16_t value);
int fimbrel_set_phy_page(uint16_t phy, uint16_t page);
// Whether the SMI register shows not busy (valid = 0) or read data valid
// (valid = 1) within 8 reads.
int fimbrel_phy_smi_ready(int valid);
int fimbrel_init_port(int port);
int fimbrel_port_mtu_set(int port, uint32_t mtu);
int fimbrel_get_link_status(int port, struct fimbrel_link_status *st);
// Forgets the start-up (tests).
void fimbrel_reset(void);
__END_DECLS
