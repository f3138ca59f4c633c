#pragma once
// Sequence-number arithmetic modulo 2^32: a is before b when the signed
// difference a - b is negative.

#include "sys/types.h"

static inline int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
static inline bool SEQ_LT(uint32_t a, uint32_t b) { return seq_diff(a, b) < 0; }
static inline bool SEQ_LEQ(uint32_t a, uint32_t b) { return seq_diff(a, b) <= 0; }
static inline bool SEQ_GT(uint32_t a, uint32_t b) { return seq_diff(a, b) > 0; }
static inline bool SEQ_GEQ(uint32_t a, uint32_t b) { return seq_diff(a, b) >= 0; }
