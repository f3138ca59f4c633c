#pragma once
// The PCF8584 I2C bus master: byte transfers to a device on a bus group,
// through the controller hooks the board's I2C module fills, with transfer
// statistics, and the in-kernel API over them.

#include "sys/cdefs.h"

#include <cstdint>

constexpr int IIC_BUFSIZE = 512;

__BEGIN_DECLS
extern void (*iic_hw_init_vect)(void);
extern uint8_t (*iic_hw_read_vect)(int reg);
extern void (*iic_hw_write_vect)(int reg, uint8_t value);
extern void (*iic_hw_group_select_vect)(int group);
extern uint32_t iic_hw_delay_usec;

extern uint8_t current_group;
extern uint32_t iic_busy_timeouts, iic_busy_loops, iic_bytes_read, iic_bytes_written, iic_target_ack_timeouts,
    iic_target_timeouts, iic_xmit_failures;
extern uint32_t iic_busy;

int iicbus_write(int group, int device, int length, uint8_t *data);
int iicbus_read(int group, int device, int length, uint8_t *buf);
int iic_sys_request_bus(void);
int iic_sys_release_bus(void);
int iic_sys_read(int group, int address, int offset, int length, uint8_t *buf);
int iic_sys_write(int group, int address, int offset, int length, uint8_t *buf);
void iic_ctlr_init(void);
// The seven counters in their order.
void iic_get_stats(uint32_t *out);
// Forgets the hooks, counters and holder (tests).
void iicbus_reset(void);
__END_DECLS
