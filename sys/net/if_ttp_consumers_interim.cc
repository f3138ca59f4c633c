// interim: the logical-tunnel queues and the interface counters TTP feeds
// are not built; these stand-ins record what they were given and consume it, and
// the record serves the stand-ins of the protocol inputs too.

#include "net/if_ttp_consumers.h"

#include "sys/libkern.h"
#include "sys/mbuf.h"

struct ttp_consumer_call ttp_consumer_calls[TTP_CONSUMER_CALLS];
unsigned ttp_consumer_ncalls;
int lt_output_queue, lt_output_restricted_queue;

void ttp_consumer_record(const char *who, const struct mbuf *m, int proto) {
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

void ttp_consumer_reset(void) {
  ttp_consumer_ncalls = 0;
  memset(ttp_consumer_calls, 0, sizeof ttp_consumer_calls);
}

// interim: no device is marked for the restricted queue yet.
int ttp_lt_output_queue(const ifd_t *) { return lt_output_queue; }

void ttp_consumer_count_ifl_input(ifl_t *, const struct mbuf *m) { ttp_consumer_record("ifl_input_count", m, 0); }
