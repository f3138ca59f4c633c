#pragma once
// A daemon region above the fixture's user memory, for blobs larger than
// that memory: 600,000 bytes at 0x40000000 that read as 0x5a through the
// copy-in of a binary linked with --wrap=copyin. Included by one file of
// such a binary.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sys/errno.h"

namespace rtst {
constexpr uint32_t kDaemonRegion = 0x40000000;
constexpr uint32_t kDaemonRegionSize = 600000;
}  // namespace rtst

extern "C" {
int __real_copyin(const void *udaddr, void *kaddr, size_t len);
int __wrap_copyin(const void *udaddr, void *kaddr, size_t len) {
  const auto a = reinterpret_cast<uintptr_t>(udaddr);
  if (a < rtst::kDaemonRegion || a >= rtst::kDaemonRegion + rtst::kDaemonRegionSize)
    return __real_copyin(udaddr, kaddr, len);
  if (a + len > rtst::kDaemonRegion + rtst::kDaemonRegionSize) return EFAULT;
  memset(kaddr, 0x5a, len);
  return 0;
}
}
