#pragma once
// The table of queries a daemon waits on until a card answers: 32 slots
// allocated on first use, each with the daemon's socket, a copy of its
// request, its start time and tag. A slot older than its expiry is freed
// (its sleeper woken) when a new query passes it on the way to a free one.
// Per slot, the allocation count survives its uses, so that a woken
// sleeper knows whether the answer or something else woke it.

#include "netpfe/pfe_query_socket.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace pfe_query {

template <class Extra, int kSlots = 32>
struct table {
  struct slot {
    uint8_t in_use;
    struct pfe_asker asker;  // the daemon's socket, forgotten when it closes
    struct mbuf *chain;      // the request
    int start;               // ticks
    uint16_t tag;
    Extra x;
  };
  struct malloc_type *type;
  const char *name;  // the allocating routine, for its log line
  int expire;        // ticks
  slot *slots = nullptr;
  uint32_t gen[kSlots] = {}, done[kSlots] = {};
  int last = kSlots - 1;
  void (*release_extra)(Extra *) = nullptr;

  void release(int s, bool free_chain) {
    slot &q = slots[s];
    if (free_chain && q.chain != nullptr) m_freem(q.chain);
    if (release_extra != nullptr) release_extra(&q.x);
    pfe_asker_drop(&q.asker);
    q = {};
  }
  void wakeup_slot(int s) { wakeup(&slots[s]); }
  int alloc(int *out) {
    if (slots == nullptr) {
      slots = static_cast<slot *>(malloc(kSlots * sizeof(slot), type, M_NOWAIT | M_ZERO));
      if (slots == nullptr) {
        kern_log(LOG_ALERT, "%s(): MALLOC failed.\n", name);
        return ENOMEM;
      }
    }
    for (int i = 1; i <= kSlots; i++) {
      const int s = (last + i) % kSlots;
      slot &q = slots[s];
      if (q.in_use && ticks - q.start > expire) {
        wakeup_slot(s);
        release(s, true);
      }
      if (!q.in_use) {
        q.in_use = 1;
        q.start = ticks;
        gen[s]++;
        last = s;
        *out = s;
        return 0;
      }
    }
    return ENOMEM;
  }
  bool lookup(uint32_t s, uint16_t tag) const {
    return slots != nullptr && s < kSlots && slots[s].in_use && slots[s].tag == tag;
  }
  int busy() const {
    int n = 0;
    if (slots != nullptr)
      for (int i = 0; i < kSlots; i++) n += slots[i].in_use;
    return n;
  }
  void clear() {
    if (slots != nullptr)
      for (int i = 0; i < kSlots; i++)
        if (slots[i].in_use) release(i, true);
    last = kSlots - 1;
  }
  // Takes the answer of slot s: its socket and request (now the caller's),
  // the slot freed and its sleeper woken after `deliver` ran.
  template <class F>
  void answer(int s, F deliver) {
    slot &q = slots[s];
    struct rtcb *rp = q.asker.rp;
    struct mbuf *chain = q.chain;
    q.chain = nullptr;
    done[s] = gen[s];
    deliver(rp, chain, q.x);
    release(s, false);
    wakeup_slot(s);
  }
  // Sleeps on slot s for `timo` ticks: 0 when answered, else the error,
  // EWOULDBLOCK turned into ETIMEDOUT; the slot is freed either way.
  // `vanished` is asked after the sleep: ENOENT when it says so.
  template <class V>
  int sleep(int s, const char *wmesg, int timo, const char *who, V vanished) {
    const uint32_t g = gen[s];
    int error = tsleep(&slots[s], PSOCK, wmesg, timo);
    if (done[s] == g) return 0;
    if (vanished()) error = ENOENT;
    if (error == 0) error = ETIMEDOUT;  // woken by the slot's expiry
    if (error != ENOENT) kern_log(LOG_DEBUG, "%s(): timed out, err %s\n", who, strerror(error));
    if (error == EWOULDBLOCK) error = ETIMEDOUT;
    if (slots[s].in_use && gen[s] == g) release(s, true);
    return error;
  }
};

inline bool nonblocking(const struct socket *so) { return so == nullptr || (so->so_state & SS_NBIO); }

}  // namespace pfe_query
