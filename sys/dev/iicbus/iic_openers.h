#pragma once
// The opener table of the board's bus devices (/dev/iic, /dev/smb,
// /dev/tekiic): one record per opening process, kept from the first open
// to the last close together with the device's transfer buffer, and the
// bus hold that serialises the device's users. A record type has an i32
// `pid` (0 free) and a `flags` field whose bit 0x1 marks the bus holder and
// 0x2 a non-blocking opener.

#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#include <cstdint>
#include "sys/libkern.h"

constexpr uint32_t IIC_OPENER_HOLDS_BUS = 0x1, IIC_OPENER_NONBLOCK = 0x2;

template <typename Rec, int N, int BufLen>
struct iic_opener_table {
  Rec rec[N];
  uint8_t buf[BufLen];

  // Allocates the table at the first open (no sleep).
  static int create(iic_opener_table **t) {
    if (*t != nullptr) return 0;
    *t = static_cast<iic_opener_table *>(malloc(sizeof(iic_opener_table), M_DEVBUF, M_NOWAIT | M_ZERO));
    return *t != nullptr ? 0 : ENOMEM;
  }
  static void destroy(iic_opener_table **t) {
    if (*t != nullptr) free(*t, M_DEVBUF);
    *t = nullptr;
  }

  // The first record that is free, whose owner has exited, or (take_own)
  // that the caller already owns; cleared and given to pid.
  Rec *claim(pid_t pid, bool take_own) {
    for (Rec &r : rec) {
      if (r.pid == 0 || (take_own && r.pid == pid) || pid_exists(r.pid) == nullptr) {
        memset(&r, 0, sizeof r);
        r.pid = pid;
        return &r;
      }
    }
    return nullptr;
  }
  Rec *find(pid_t pid) {
    for (Rec &r : rec)
      if (r.pid != 0 && r.pid == pid) return &r;
    return nullptr;
  }
  // Records owned by processes that still exist.
  uint32_t live() {
    uint32_t n = 0;
    for (Rec &r : rec)
      if (r.pid != 0 && pid_exists(r.pid) != nullptr) n++;
    return n;
  }
};

// Waits for the bus (non-blocking records fail at once) and holds it for r.
template <typename Rec>
int iic_opener_request_bus(Rec *r, uint32_t *busy, const char *wmesg, int timo) {
  constexpr int kBusPri = 75;
  while (*busy) {
    if (r->flags & IIC_OPENER_NONBLOCK) return EAGAIN;
    if (int e = tsleep(busy, kBusPri, wmesg, timo); e != 0) return e;
  }
  *busy = 1;
  r->flags = static_cast<decltype(r->flags)>(r->flags | IIC_OPENER_HOLDS_BUS);
  return 0;
}

template <typename Rec>
int iic_opener_release_bus(Rec *r, uint32_t *busy) {
  if (!(r->flags & IIC_OPENER_HOLDS_BUS) || !*busy) return EACCES;
  *busy = 0;
  r->flags = static_cast<decltype(r->flags)>(r->flags & ~IIC_OPENER_HOLDS_BUS);
  wakeup_one(busy);
  return 0;
}

// The process of the calling thread.
inline pid_t iic_opener_caller(struct thread *td) {
  if (td == nullptr) td = curthread;
  return td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
}
