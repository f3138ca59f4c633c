#pragma once
// Kernel time values.

#include "sys/types.h"

// Seconds and a binary fraction of a second (units of 2^-64 s).
struct bintime {
  int32_t sec;
  uint64_t frac;
};
