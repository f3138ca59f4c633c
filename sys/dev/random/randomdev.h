#pragma once
// The entropy device as the rest of the kernel reads it.

#include "sys/cdefs.h"
#include "sys/types.h"

typedef int random_read_t(void *buf, int count);

// Where a harvested sample came from.
#define RANDOM_INTERRUPT 4

// The harvesting switches: samples of a kind are passed only while its
// switch is non-zero.
struct harvest_select {
  int32_t ethernet;
  int32_t point_to_point;
  int32_t interrupt;
  int32_t swi;
};

// A sample as the pool receives it.
#define RANDOM_SAMPLE_MAX 16
struct random_sample {
  uint8_t data[RANDOM_SAMPLE_MAX];
  u_int size;
  u_int bits;
  u_int frac;
  int source;
};

__BEGIN_DECLS
extern struct harvest_select harvest;

// Queues a sample of `count` bytes worth `bits` bits (and `frac`) of
// entropy for the pool.
void random_harvest(const void *entropy, u_int count, u_int bits, u_int frac, int origin);

// Fills buf through the device's current reader; returns the bytes delivered.
int read_random(void *buf, int count);

// interim: the entropy device does not exist yet. Its reader defaults to
// successive random() values; tests install a reader of chosen bytes (NULL
// restores the default).
void random_interim_set_reader(random_read_t *reader);
// interim: with no pool, harvested samples wait in a small ring (the oldest
// are dropped when it is full); this takes up to max of them, oldest first.
int random_interim_take_samples(struct random_sample *out, int max);
__END_DECLS
