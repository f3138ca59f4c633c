#pragma once
// The hardware random source of processors with the PadLock engine.

#include "sys/cdefs.h"

// A hardware random source the random device can read.
struct random_hardware_source {
  const char *ident;
  void (*init)(void);
  void (*deinit)(void);
  int (*read)(void *buf, int count);  // bytes delivered
};

__BEGIN_DECLS
extern struct random_hardware_source random_nehemiah;

void random_nehemiah_init(void);
void random_nehemiah_deinit(void);
int random_nehemiah_read(void *buf, int count);
__END_DECLS
