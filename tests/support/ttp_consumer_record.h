#pragma once
// A record of what the cases' stand-ins of the packet consumers (protocol
// inputs, tap input) were given by the packet transport and the tunnels.

#include <cstdint>
#include <cstring>

#include "sys/mbuf.h"

// One call of a consumer stand-in: its name, the packet's receiving
// interface, length and first bytes, and the protocol it was given.
struct ttp_consumer_call {
  const char *who;
  uint32_t rcvif;
  int len;
  int proto;
  uint64_t tags;  // bit t: the packet carried a tag of type t (below 64)
  uint8_t head[64];
};
#define TTP_CONSUMER_CALLS 32

inline struct ttp_consumer_call ttp_consumer_calls[TTP_CONSUMER_CALLS];
inline unsigned ttp_consumer_ncalls;

inline void ttp_consumer_record(const char *who, const struct mbuf *m, int proto) {
  struct ttp_consumer_call &c = ttp_consumer_calls[ttp_consumer_ncalls++ % TTP_CONSUMER_CALLS];
  c = ttp_consumer_call{};
  c.who = who;
  c.proto = proto;
  if (m == nullptr) return;
  c.rcvif = m->m_pkthdr.rcvif;
  c.len = m->m_pkthdr.len;
  for (const struct m_tag *t = m->m_pkthdr.tags; t != nullptr; t = t->mt_next)
    if (t->mt_type < 64) c.tags |= uint64_t{1} << t->mt_type;
  m_copydata(m, 0, c.len < 64 ? c.len : 64, c.head);
}

inline void ttp_consumer_reset() {
  ttp_consumer_ncalls = 0;
  memset(ttp_consumer_calls, 0, sizeof ttp_consumer_calls);
}
