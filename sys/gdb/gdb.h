#pragma once
// The remote debugging stub: its debug port, the packet layer over it and
// the back end's entry points.

#include "sys/cdefs.h"
#include "sys/types.h"

#include "gdb/gdb_dbgport.h"

SET_DECLARE(gdb_dbgport_set, struct gdb_dbgport);

#define GDB_BUFSZ 400  // packet buffers: 399 characters and a NUL
#define GDB_REG_PC 8   // the program counter's register number

__BEGIN_DECLS
extern struct gdb_dbgport *gdb_cur;
extern char gdb_rxbuf[GDB_BUFSZ];
extern char *gdb_rxp;
extern int gdb_rxsz;
extern char gdb_txbuf[GDB_BUFSZ];
extern char *gdb_txp;

int gdb_init(void);
int gdb_trap(int type, int code);

// Receiving: one packet into gdb_rxbuf (0, or ENOSPC for an over-long one)
// and the fields of it.
int gdb_rx_begin(void);
int gdb_rx_equal(const char *str);
int gdb_rx_varhex(uintmax_t *vp);
int gdb_rx_mem(unsigned char *addr, size_t size);
// Sending: a reply built in gdb_txbuf, sent until it is acknowledged.
void gdb_tx_begin(char c);
int gdb_tx_end(void);
int gdb_tx_mem(const unsigned char *addr, size_t size);
void gdb_tx_reg(int regnum);
void gdb_tx_char(char c);
void gdb_tx_hex(uintmax_t n, int width);
void gdb_tx_varhex(uintmax_t n);
void gdb_tx_str(const char *s);
__END_DECLS

// The next character of the packet, or -1 at its end.
static inline int gdb_rx_char(void) {
  if (gdb_rxsz <= 0) return -1;
  gdb_rxsz--;
  return static_cast<unsigned char>(*gdb_rxp++);
}

static inline void gdb_tx_empty(void) { gdb_tx_begin(0); }
static inline void gdb_tx_ok(void) {
  gdb_tx_begin('O');
  gdb_tx_char('K');
}
static inline void gdb_tx_err(int err) {
  gdb_tx_begin('E');
  gdb_tx_hex(static_cast<uintmax_t>(err), 2);
}
