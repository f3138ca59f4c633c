// The Ethernet ports' diagnostic mode: entering and leaving it, sending a
// test buffer as frames through the port's send queue, and collecting the
// frames that come back.

#include "dev/fxp/fxp_diag.h"

#include "net/if_ethersubr.h"
#include "net/if_ioctl.h"
#include "net/if_queue.h"
#include "net/if_var.h"
#include "net/if_dl.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

constexpr int kHeader = 14, kChunk = 1500;
constexpr uint32_t kLeast = 46, kMost = 524288;
constexpr int kSleepPriority = 88;
constexpr uint16_t kOutputActive = 0x0200;

ifd_t *ifd_of(void *port) { return static_cast<ifd_t *>(port); }
const uint8_t *station(void *port) { return reinterpret_cast<ether_ifd *>(port)->ed_hwaddr + SDL_DATA; }
void *chan_of(fxp_diag_state *st) { return st->wchan != nullptr ? st->wchan : st; }

// What every ending with an error leaves: an empty send queue, output
// not active, no frame kept.
void end_test(void *port, fxp_diag_state *st) {
  ifqflush(st->snd);
  ifd_of(port)->ifd_flags = static_cast<uint16_t>(ifd_of(port)->ifd_flags & ~kOutputActive);
  for (mbuf *&f : st->frames) {
    if (f != nullptr) m_freem(f);
    f = nullptr;
  }
}

// Copies len bytes from offset off of a chain to user space.
int copy_out_chain(const mbuf *m, int off, int len, uintptr_t to) {
  for (; m != nullptr && len > 0; m = m->m_next) {
    if (off >= m->m_len) {
      off -= m->m_len;
      continue;
    }
    const int n = m->m_len - off < len ? m->m_len - off : len;
    if (int e = copyout(m->m_data + off, reinterpret_cast<void *>(to), static_cast<size_t>(n)); e != 0) return e;
    to += static_cast<uintptr_t>(n);
    len -= n;
    off = 0;
  }
  return len == 0 ? 0 : EIO;
}

}  // namespace

extern "C" int fxp_diag_set_mode(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, int mode,
                                 int on) {
  if (mode != 1 && mode != 2) return EINVAL;
  if (on) {
    if (ops->is_mode(port, 3)) return EBUSY;
    ifqflush(st->snd);
    ifd_of(port)->ifd_flags = static_cast<uint16_t>(ifd_of(port)->ifd_flags & ~kOutputActive);
    ops->set_mode(port, mode, 1);
  } else if (ops->is_mode(port, mode)) {
    if (st->busy) return EBUSY;
    ops->set_mode(port, mode, 0);
  }
  return 0;
}

extern "C" int fxp_diag_send(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, int mode,
                             struct fxp_diag_buf *buf) {
  if ((mode != 1 && mode != 2) || !ops->is_mode(port, mode)) return EINVAL;
  return fxp_diag_send_buf(port, st, ops, buf, mode == 2);
}

extern "C" int fxp_diag_send_buf(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops,
                                 struct fxp_diag_buf *buf, int external) {
  if (st->busy) return EBUSY;
  if (buf->len < kLeast || buf->len > kMost) return EINVAL;
  uint32_t count = 0;
  int last_chunk = 0;
  while (buf->len > 0) {
    mbuf *m = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (m == nullptr) {
      end_test(port, st);
      return ENOMEM;
    }
    const int chunk = buf->len < static_cast<uint32_t>(kChunk) ? static_cast<int>(buf->len) : kChunk;
    if (int e = copyin(reinterpret_cast<const void *>(static_cast<uintptr_t>(buf->src)), m->m_data + kHeader,
                       static_cast<size_t>(chunk));
        e != 0) {
      m_freem(m);
      end_test(port, st);
      return e;
    }
    uint8_t *h = m->m_data;
    memcpy(h, external ? st->dst : station(port), 6);
    memcpy(h + 6, station(port), 6);
    h[12] = FXP_DIAG_TYPE0;
    h[13] = FXP_DIAG_TYPE1;
    m->m_len = m->m_pkthdr.len = chunk + kHeader;
    buf->src += static_cast<uint32_t>(chunk);
    buf->len -= static_cast<uint32_t>(chunk);
    last_chunk = chunk;
    count++;
    ifq_append(st->snd, m);
  }
  st->expected = count;
  ops->start(port);
  st->busy = 1;
  const int error = st->expected == 0 ? 0 : msleep(chan_of(st), st->mtx, kSleepPriority, "diag_sleep", 5 * hz);
  st->busy = 0;
  st->expected = 0;
  // The first frame back went into the last slot: arrival order is the
  // slots reversed.
  mbuf **frames = st->frames;
  for (uint32_t i = 0; i < count / 2; i++) {
    mbuf *t = frames[i];
    frames[i] = frames[count - 1 - i];
    frames[count - 1 - i] = t;
  }
  if (error != 0) {
    end_test(port, st);
    return error;
  }
  uintptr_t to = buf->dst;
  for (uint32_t i = 0; i < count; i++) {
    mbuf *m = frames[i];
    if (m == nullptr) {
      end_test(port, st);
      return EIO;
    }
    const int n = m->m_pkthdr.len == kHeader + kChunk ? kChunk : last_chunk;
    // A frame too short for the data it should carry ends the test.
    int e = m->m_pkthdr.len < kHeader + n ? EIO : copy_out_chain(m, kHeader, n, to);
    m_freem(m);
    frames[i] = nullptr;
    if (e != 0) {
      end_test(port, st);
      return e;
    }
    to += static_cast<uintptr_t>(n);
  }
  return 0;
}

extern "C" int fxp_diag_recv(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, struct mbuf *m) {
  if (!ops->is_mode(port, 3)) return 0;
  bool test_frame = false;
  // A frame shorter than its header is never a test frame.
  if (m->m_pkthdr.len >= kHeader) {
    uint8_t h[kHeader];
    m_copydata(m, 0, kHeader, h);
    const uint8_t *own = station(port);
    test_frame = h[12] == FXP_DIAG_TYPE0 && h[13] == FXP_DIAG_TYPE1;
    for (int i = 0; i < 6 && test_frame; i++)
      test_frame = (h[i] == own[i] || h[i] == st->dst[i]) && h[6 + i] == own[i];
  }
  if (test_frame && st->expected > 0) {
    st->frames[st->expected - 1] = m;
    if (--st->expected == 0) wakeup_one(chan_of(st));
  } else {
    m_freem(m);
  }
  return 1;
}

extern "C" int fxp_diag_set_dest_addr(struct fxp_diag_state *st, const uint8_t *addr) {
  if (st == nullptr || addr == nullptr) return EINVAL;
  memcpy(st->dst, addr, 6);
  return 0;
}

extern "C" int fxp_diag_ioctl(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops,
                              unsigned long cmd, void *data) {
  switch (cmd) {
    case FXP_DIAG_LOOPBACK:
      return fxp_diag_set_mode(port, st, ops, 1, *static_cast<int32_t *>(data));
    case FXP_DIAG_LOOPBACK_SEND:
      return fxp_diag_send(port, st, ops, 1, static_cast<fxp_diag_buf *>(data));
    case FXP_DIAG_EXTERNAL:
      return fxp_diag_set_mode(port, st, ops, 2, *static_cast<int32_t *>(data));
    case FXP_DIAG_EXTERNAL_SEND:
      return fxp_diag_send(port, st, ops, 2, static_cast<fxp_diag_buf *>(data));
    case FXP_DIAG_DEST_ADDR:
      return fxp_diag_set_dest_addr(st, static_cast<const uint8_t *>(data));
    default:
      return ENOTTY;
  }
}
