#pragma once
// A one-buffer transfer in kernel space, as a device entry receives it.

#include "sys/pcpu.h"
#include "sys/uio.h"

struct kuio {
  struct iovec iov;
  struct uio u;
  kuio(void *buf, int len, enum uio_rw rw) {
    iov = {buf, static_cast<uint32_t>(len)};
    u = {};
    u.vectors = &iov;
    u.vector_count = 1;
    u.remaining = len;
    u.space = SEG_SYS;
    u.rw = rw;
    u.td = curthread;
  }
};

// The I/O flag of a non-blocking read or write.
constexpr int kNonBlock = 0x4;
