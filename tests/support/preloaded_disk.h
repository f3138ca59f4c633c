#pragma once
// Memory disks handed back to the host: a disk preloaded from a host file
// lives in board memory, which ends with the board's process, so a test
// that wants to read what the kernel wrote on it has the kernel copy the
// disk's bytes back to that file before the boot ends.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sys/errno.h"
#include "sys/linker.h"
#include "sys/preload.h"

namespace report_boot {

// Writes every preloaded module whose name (the host file it came from)
// ends in suffix back to that file: 0, ENOENT when there is none, EIO when
// a file cannot be written.
inline int save_preloaded_disks(const char *suffix) {
  int error = ENOENT;
  const size_t want = strlen(suffix);
  for (caddr_t mod = preload_search_next_name(nullptr); mod != nullptr; mod = preload_search_next_name(mod)) {
    const char *name = preload_search_info(mod, MODINFO_NAME);
    caddr_t c = preload_search_info(mod, MODINFO_ADDR), s = preload_search_info(mod, MODINFO_SIZE);
    if (name == nullptr || c == nullptr || s == nullptr) continue;
    size_t n = strlen(name);
    if (n < want || strcmp(name + n - want, suffix) != 0) continue;
    uint32_t addr, len;
    memcpy(&addr, c, sizeof addr);
    memcpy(&len, s, sizeof len);
    FILE *f = fopen(name, "wb");
    if (f == nullptr) return EIO;
    // Through a buffer: the board leaves a page of its memory unmapped on
    // the host until the kernel touches it (the accessed-bit emulation), and
    // the host's write would fail on such a page instead of faulting.
    static char bounce[1 << 16];
    const auto *from = reinterpret_cast<const char *>(static_cast<uintptr_t>(addr));
    bool ok = true;
    for (uint32_t done = 0; ok && done < len;) {
      uint32_t piece = len - done < sizeof bounce ? len - done : uint32_t(sizeof bounce);
      memcpy(bounce, from + done, piece);
      ok = fwrite(bounce, 1, piece, f) == piece;
      done += piece;
    }
    ok = fclose(f) == 0 && ok;
    if (!ok) return EIO;
    error = 0;
  }
  return error;
}

}  // namespace report_boot
