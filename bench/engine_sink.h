#pragma once
// The engines of the peer benchmarks: their sockets (the program links with
// -Wl,--wrap=sosend) count what a peer hands them and drop it. Included by
// one source of a program.

#include <cstdint>

#include "sys/mbuf.h"
#include "sys/socketvar.h"

namespace bench {
inline uint64_t engine_bytes, engine_packets;
}  // namespace bench

extern "C" int __wrap_sosend(struct socket *, struct sockaddr *, struct uio *, struct mbuf *top, struct mbuf *control,
                             int, struct thread *) {
  if (top != nullptr) {
    bench::engine_bytes += static_cast<uint64_t>(m_length(top, nullptr));
    bench::engine_packets++;
    m_freem(top);
  }
  if (control != nullptr) m_freem(control);
  return 0;
}
