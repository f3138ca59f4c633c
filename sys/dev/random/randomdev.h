#pragma once
// The entropy device as the rest of the kernel reads it.

#include "sys/cdefs.h"

typedef int random_read_t(void *buf, int count);

__BEGIN_DECLS
// Fills buf through the device's current reader; returns the bytes delivered.
int read_random(void *buf, int count);

// interim: the entropy device does not exist yet. Its reader defaults to
// successive random() values; tests install a reader of chosen bytes (NULL
// restores the default).
void random_interim_set_reader(random_read_t *reader);
__END_DECLS
