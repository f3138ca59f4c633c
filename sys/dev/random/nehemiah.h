#pragma once
// The hardware random source of processors with the PadLock engine.

#include "dev/random/randomdev.h"
#include "sys/cdefs.h"

__BEGIN_DECLS
extern struct random_gen_ops random_nehemiah;

void random_nehemiah_init(void);
void random_nehemiah_deinit(void);
int random_nehemiah_read(void *buf, int count);
__END_DECLS
