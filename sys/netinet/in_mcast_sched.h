#pragma once
// The report schedule of a host's group memberships, kept alike by IGMP
// and MLD. A unit record holds its memberships in two lists: pending,
// ordered by the time their report is due, and idle. Records with pending
// reports sit on an active ring ordered by their earliest report, the
// others on an inactive ring; one legacy timeout serves them all. Times
// are tenths of a second of uptime, the clock ARP uses.
//
// P names a protocol's records and its timer:
//   rec, ring                          the unit record and its ring type
//   pending, idle, idle_count, next, active
//                                      the record's members (pointers to them)
//   active_ring(), inactive_ring()
//   next_time(), handle(), fudge()     the time the timer is due at (0 unarmed),
//                                      its handle and its random spread in ticks
//   expire                             the timer's routine

#include "netinet/if_arp.h"
#include "netinet/in_mcast.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/libkern.h"

template <class P>
struct in_mcast_sched {
  using rec = typename P::rec;
  static constexpr uint32_t kTimerSlack = 2;

  static uint32_t now() { return arp_uptime_tenths(); }
  static uint32_t random_below(uint32_t n) { return n != 0 ? static_cast<uint32_t>(random() % n) : 0; }

  static bool listed(const in_grentry *ge) { return ge->ge_link.tqe_prev != nullptr; }

  static void unlist(rec *r, in_grentry *ge) {
    if (!listed(ge)) return;
    if (ge->ge_time == 0) {
      (r->*P::idle).remove(ge);
      (r->*P::idle_count)--;
    } else {
      (r->*P::pending).remove(ge);
    }
    ge->ge_link.tqe_prev = nullptr;
  }

  static void make_idle(rec *r, in_grentry *ge) {
    unlist(r, ge);
    ge->ge_time = 0;
    (r->*P::idle).insert_tail(ge);
    (r->*P::idle_count)++;
  }

  static void ring_insert(rec *r) {
    for (rec *o : iterate(P::active_ring()))
      if (o->*P::next > r->*P::next) {
        P::ring::insert_before(o, r);
        r->*P::active = true;
        return;
      }
    P::active_ring().insert_tail(r);
    r->*P::active = true;
  }

  static void ring_remove(rec *r) {
    (r->*P::active ? P::active_ring() : P::inactive_ring()).remove(r);
    r->*P::active = false;
  }

  static void arm(uint32_t t) {
    uint32_t n = now();
    P::next_time() = t;
    int ticks_to = 1;
    if (t > n) {
      ticks_to = static_cast<int>((t - n) * static_cast<uint32_t>(hz) / 10);
      if (P::fudge() != 0) ticks_to += static_cast<int>(random_below(static_cast<uint32_t>(P::fudge())));
      if (ticks_to < 1) ticks_to = 1;
    }
    P::handle() = timeout(P::expire, nullptr, ticks_to);
  }

  // The timer is due at t: an armed timer that is not yet due gives way.
  static void timer_set(uint32_t t) {
    if (P::next_time() != 0) {
      if (now() >= P::next_time()) return;
      untimeout(P::expire, nullptr, P::handle());
    }
    arm(t);
  }

  // The membership's report is due at t, in order among the pending ones;
  // the record is re-sorted by due() or resort().
  static void place(rec *r, in_grentry *ge, uint32_t t) {
    unlist(r, ge);
    ge->ge_time = t;
    in_grentry *after = nullptr;
    for (in_grentry *e : iterate(r->*P::pending)) {
      if (e->ge_time > t) break;
      after = e;
    }
    if (after != nullptr)
      (r->*P::pending).insert_after(after, ge);
    else
      (r->*P::pending).insert_head(ge);
  }

  // The record's earliest report may now be t: it takes its place on the
  // active ring and the timer follows.
  static void due(rec *r, uint32_t t) {
    if (r->*P::next != 0 && r->*P::next <= t) return;
    ring_remove(r);
    r->*P::next = t;
    ring_insert(r);
    if (P::next_time() == 0 || t + kTimerSlack < P::next_time()) timer_set(t);
  }

  static void schedule(rec *r, in_grentry *ge, uint32_t t) {
    place(r, ge, t);
    due(r, t);
  }

  static void resort(rec *r) {
    if (in_grentry *first = (r->*P::pending).first()) due(r, first->ge_time);
  }

  // The timer's walk: every record due gets `visit` once, then a report
  // (`send`) for each membership due, which turns idle.
  template <class Visit, class Send>
  static void expire_due(Visit visit, Send send) {
    while (rec *r = P::active_ring().first()) {
      uint32_t n = now();
      if (r->*P::next > n) {
        arm(r->*P::next);
        return;
      }
      ring_remove(r);
      visit(r);
      while (in_grentry *ge = (r->*P::pending).first()) {
        if (ge->ge_time > n) break;
        send(r, ge);
        make_idle(r, ge);
      }
      if (in_grentry *first = (r->*P::pending).first()) {
        r->*P::next = first->ge_time;
        ring_insert(r);
      } else {
        r->*P::next = 0;
        P::inactive_ring().insert_tail(r);
      }
    }
    P::next_time() = 0;
  }
};
