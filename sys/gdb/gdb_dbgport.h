#pragma once
// A debug port of the remote debugging stub: one record per driver in the
// linker set gdb_dbgport_set.

#include "sys/linker_set.h"

typedef int gdb_checkc_f(void);
typedef int gdb_getc_f(void);
typedef void gdb_init_f(void);
typedef int gdb_probe_f(void);  // a priority; negative: the port cannot be used
typedef void gdb_putc_f(int);
typedef void gdb_term_f(void);

struct gdb_dbgport {
  const char *gdb_name;
  gdb_checkc_f *gdb_checkc;
  gdb_getc_f *gdb_getc;
  gdb_init_f *gdb_init;
  gdb_probe_f *gdb_probe;
  gdb_putc_f *gdb_putc;
  gdb_term_f *gdb_term;
  int gdb_active;  // -1 for a port whose probe gave a negative priority
};

#define GDB_DBGPORT(name, probe, init, term, checkc, getc, putc)                      \
  struct gdb_dbgport name##_gdb_dbgport = {#name, checkc, getc, init, probe, putc, term, 0}; \
  DATA_SET(gdb_dbgport_set, name##_gdb_dbgport)
