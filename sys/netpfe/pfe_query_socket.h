#pragma once
// The routing socket a query slot holds: the one that asked a question
// whose answer comes later. It is forgotten (NULL) when the socket closes
// first, so the answer then goes nowhere.

#include "netrtsock/rtsock.h"

struct pfe_asker {
  struct rtcb_release rel;  // first: the release hook finds the asker by it
  struct rtcb *rp;
};

inline void pfe_asker_gone(struct rtcb_release *rr, struct rtcb *) { reinterpret_cast<struct pfe_asker *>(rr)->rp = nullptr; }

inline void pfe_asker_hold(struct pfe_asker *a, struct rtcb *rp) {
  a->rp = rp;
  if (rp == nullptr) return;
  a->rel.rr_release = pfe_asker_gone;
  a->rel.rr_next = rp->rtcb_release;
  rp->rtcb_release = &a->rel;
}

inline void pfe_asker_drop(struct pfe_asker *a) {
  if (a->rp == nullptr) return;
  for (struct rtcb_release **pp = &a->rp->rtcb_release; *pp != nullptr; pp = &(*pp)->rr_next) {
    if (*pp == &a->rel) {
      *pp = a->rel.rr_next;
      break;
    }
  }
  a->rp = nullptr;
}
