// interim: family-50 route tables are not allocated with their VPLS fields
// yet; the fields are kept beside the table, found by the table and its
// incarnation, until the VPLS table allocation carries them.

#include "netvpls/vpls_rtb.h"

#include "net/route.h"
#include "sys/malloc.h"

namespace {

struct vpls_rtb_slot {
  const struct rtb *rtb;
  uint32_t incarnation;
  struct vpls_rtb fields;
  struct vpls_rtb_slot *next;
};

struct vpls_rtb_slot *slots;

}  // namespace

extern "C" {

struct vpls_rtb *vpls_rtb_of(const struct rtb *rtb, int create) {
  if (rtb == nullptr) return nullptr;
  for (struct vpls_rtb_slot *s = slots; s != nullptr; s = s->next)
    if (s->rtb == rtb && s->incarnation == rtb->rtb_seqno) return &s->fields;
  if (!create) return nullptr;
  auto *s = static_cast<struct vpls_rtb_slot *>(malloc(sizeof(struct vpls_rtb_slot), M_RTABLE, M_NOWAIT | M_ZERO));
  if (s == nullptr) return nullptr;
  s->rtb = rtb;
  s->incarnation = rtb->rtb_seqno;
  s->fields.vrtb_default_bd = 0xffff;
  s->next = slots;
  slots = s;
  return &s->fields;
}

void vpls_rtb_forget(const struct rtb *rtb) {
  for (struct vpls_rtb_slot **pp = &slots; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->rtb == rtb && (*pp)->incarnation == rtb->rtb_seqno) {
      struct vpls_rtb_slot *s = *pp;
      *pp = s->next;
      free(s, M_RTABLE);
      return;
    }
}

}  // extern "C"
