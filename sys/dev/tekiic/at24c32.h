#pragma once
// The bit-banged I2C master of the boards' ID EEPROMs (AT24C32-type serial
// EEPROMs), over the board's two variants of data and clock lines, and the
// PC Card slot LEDs that share the Force boards' index/data ports.

#include "sys/cdefs.h"

#include <cstdint>

// Where a board's lines live: behind an index/data port pair (index port
// 0: the data port itself), with the bit of each line.
struct at24c32_regs {
  uint16_t index_port;
  uint16_t data_port;
  uint8_t reg;
  uint8_t data_out, data_in, clock;
};

// The three line operations of a board variant, in order.
struct at24c32_io_primitives {
  void (*put_data)(int v);
  void (*put_clock)(int v);
  int (*get_data)(void);
};

__BEGIN_DECLS
extern const struct at24c32_regs at24c32_regs_teknor, at24c32_regs_force3, at24c32_regs_force4;
extern const struct at24c32_io_primitives teknor_io_primitives, force_io_primitives;
extern uint32_t tekiic_trace;

void at24c32_init(void);
void at24c32_send_start(void);
void at24c32_send_stop(void);
// 0 when the byte was acknowledged.
int at24c32_put_byte(uint8_t b);
uint8_t at24c32_get_byte(int ack);
int at24c32_send_start_control(int dev, int read);
int at24c32_send_start_control_addr(int dev, int read, int addr);
int at24c32_page_write(int dev, int addr, const uint8_t *data, int n);
int at24c32_seqn_read(int dev, int addr, uint8_t *buf, int n);
int at24c32_write(int dev, int addr, int flags, long n, const uint8_t *data);
int at24c32_read(int dev, int addr, int flags, long n, uint8_t *buf);
void at24c32_reset(void);
void at24c32_tristate(void);

uint8_t force4_pcmcia_slot_led_get(void);
void force4_pcmcia_slot_led_set(int slot, int state);
// Forgets the lines chosen at init (tests).
void at24c32_forget(void);
__END_DECLS
