// interim: the frame-relay layer is not built: a device's frame-relay
// state holds only its encapsulation and LMI counters, kept in a list
// beside the devices.

#include "net/if_fr.h"

#include "sys/errno.h"
#include "sys/malloc.h"

namespace {

struct fr_state {
  ifd_t *ifd;
  uint32_t encap[FR_ENCAP_STATS_WORDS];
  uint32_t lmi[FR_LMI_STATS_WORDS];
  uint32_t flags;
  struct fr_state *next;
};
struct fr_state *states;

struct fr_state **slot_of(const ifd_t *ifd) {
  struct fr_state **s = &states;
  while (*s != nullptr && (*s)->ifd != ifd) s = &(*s)->next;
  return s;
}

}  // namespace

extern "C" {

__weak int fr_alloc_ifd_state(ifd_t *ifd) {
  if (*slot_of(ifd) != nullptr) return 0;
  auto *s = static_cast<struct fr_state *>(malloc(sizeof(struct fr_state), M_DEVBUF, M_NOWAIT | M_ZERO));
  if (s == nullptr) return ENOMEM;
  s->ifd = ifd;
  s->next = states;
  states = s;
  return 0;
}

__weak void fr_free_ifd_state(ifd_t *ifd) {
  struct fr_state **s = slot_of(ifd);
  if (struct fr_state *gone = *s) {
    *s = gone->next;
    free(gone, M_DEVBUF);
  }
}

__weak uint32_t *fr_ifd_encap_stats(ifd_t *ifd) {
  struct fr_state *s = *slot_of(ifd);
  return s != nullptr ? s->encap : nullptr;
}

__weak uint32_t *fr_ifd_lmi_stats(ifd_t *ifd) {
  struct fr_state *s = *slot_of(ifd);
  return s != nullptr ? s->lmi : nullptr;
}

__weak uint32_t *fr_ifd_flags(ifd_t *ifd) {
  struct fr_state *s = *slot_of(ifd);
  return s != nullptr ? &s->flags : nullptr;
}

}  // extern "C"
