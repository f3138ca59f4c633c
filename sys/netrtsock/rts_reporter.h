#pragma once
// The routing socket's reporters share one pattern: ask the kind's list
// whether any socket wants the change before building anything, build the
// message once, and hand it to delivery, which picks the sockets.

#include "netrtsock/rtsm.h"
#include "netrtsock/rtsock.h"
#include "sys/mbuf.h"
#include "sys/systm.h"
#include "sys/types.h"

// The routing socket's reporter pattern over one encoded message: nothing
// is built when no socket of the list wants it; a message that cannot be
// built advances the sequence of every socket that would have had it, so
// readers see the loss as a gap.
template <typename Build>
int rts_report_idl(struct rts_list *list, int family, int type, int lrid, int fkind, void *obj, Build build) {
  if (!rts_list_wants(list, family, type)) return 0;
  struct mbuf *m = nullptr;
  if (build(&m) != 0) {
    if (m != nullptr) rtsm_mbuf_free(m);
    rts_bumpseq(list, family, type);
    return 0;
  }
  if (m == nullptr) return 0;  // the builder chose to send nothing
  return rts_input_idl(m, family, list, lrid, fkind, obj);
}

// The same for a legacy message of len bytes in one buffer taken without
// waiting; `put` writes it and returns the length it wrote.
template <typename Put>
int rts_report_legacy(struct rts_list *list, int family, int type, int len, int lrid, int fkind, void *obj,
                      const char *who, Put put) {
  if (!rts_list_wants(list, family, type)) return 0;
  struct mbuf *m = rts_getbuf(len, nullptr, M_NOWAIT);
  if (m == nullptr) {
    rts_bumpseq(list, family, type);
    return 0;
  }
  if (put(mtod(m, uint8_t *)) != len) panic("%s length mismatch", who);
  m->m_flags |= M_EOR;
  return rts_input(m, family, list, lrid, fkind, obj);
}
