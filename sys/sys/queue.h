#pragma once
// Intrusive lists with the link stored in the element.
//
// Each kind has a link record (`*_entry<T>`), a plain head record
// (`*_head<T>`, safe to embed anywhere, even in T itself) and an operations
// template bound to the link member, `tailq<T, &T::link>` and friends. The
// operations template derives from the head and adds no data, so a head can
// be used directly as that type, or viewed through it with `of(head)` where
// the member pointer cannot be named at the point of declaration (a head of
// T inside T).
//
// Semantics are the classic ones: singly linked lists (slist), singly linked
// tail queues (stailq), doubly linked lists (list) whose elements point back
// at the previous link, and doubly linked tail queues (tailq). Removing the
// current element during iteration is allowed with the `_safe` walks.

#include "sys/cdefs.h"

#include <type_traits>

// ---- singly linked list -------------------------------------------------
template <class T>
struct slist_entry {
  T *sle_next;
};
template <class T>
struct slist_head {
  T *slh_first;
};

template <class T, slist_entry<T> T::*L>
struct slist : slist_head<T> {
  static slist &of(slist_head<T> &h) { return static_cast<slist &>(h); }
  static T *next(T *e) { return (e->*L).sle_next; }

  void init() { this->slh_first = nullptr; }
  bool empty() const { return this->slh_first == nullptr; }
  T *first() const { return this->slh_first; }
  void insert_head(T *e) {
    (e->*L).sle_next = this->slh_first;
    this->slh_first = e;
  }
  static void insert_after(T *after, T *e) {
    (e->*L).sle_next = (after->*L).sle_next;
    (after->*L).sle_next = e;
  }
  void remove_head() { this->slh_first = (this->slh_first->*L).sle_next; }
  void remove(T *e) {
    if (this->slh_first == e) {
      remove_head();
      return;
    }
    T *p = this->slh_first;
    while ((p->*L).sle_next != e) p = (p->*L).sle_next;
    (p->*L).sle_next = (e->*L).sle_next;
  }
  template <class F>
  void foreach_safe(F f) {
    for (T *e = first(), *n; e != nullptr; e = n) {
      n = next(e);
      f(e);
    }
  }
};

// ---- singly linked tail queue ------------------------------------------
template <class T>
struct stailq_entry {
  T *stqe_next;
};
template <class T>
struct stailq_head {
  T *stqh_first;
  T **stqh_last;
};

template <class T, stailq_entry<T> T::*L>
struct stailq : stailq_head<T> {
  static stailq &of(stailq_head<T> &h) { return static_cast<stailq &>(h); }
  static T *next(T *e) { return (e->*L).stqe_next; }

  void init() {
    this->stqh_first = nullptr;
    this->stqh_last = &this->stqh_first;
  }
  bool empty() const { return this->stqh_first == nullptr; }
  T *first() const { return this->stqh_first; }
  void insert_head(T *e) {
    if (((e->*L).stqe_next = this->stqh_first) == nullptr) this->stqh_last = &(e->*L).stqe_next;
    this->stqh_first = e;
  }
  void insert_tail(T *e) {
    (e->*L).stqe_next = nullptr;
    *this->stqh_last = e;
    this->stqh_last = &(e->*L).stqe_next;
  }
  void insert_after(T *after, T *e) {
    if (((e->*L).stqe_next = (after->*L).stqe_next) == nullptr)
      this->stqh_last = &(e->*L).stqe_next;
    (after->*L).stqe_next = e;
  }
  void remove_head() {
    if ((this->stqh_first = (this->stqh_first->*L).stqe_next) == nullptr)
      this->stqh_last = &this->stqh_first;
  }
  void remove(T *e) {
    if (this->stqh_first == e) {
      remove_head();
      return;
    }
    T *p = this->stqh_first;
    while ((p->*L).stqe_next != e) p = (p->*L).stqe_next;
    if (((p->*L).stqe_next = (e->*L).stqe_next) == nullptr) this->stqh_last = &(p->*L).stqe_next;
  }
  // Appends all of `other` and leaves it empty.
  void concat(stailq &other) {
    if (other.empty()) return;
    *this->stqh_last = other.stqh_first;
    this->stqh_last = other.stqh_last;
    other.init();
  }
  template <class F>
  void foreach_safe(F f) {
    for (T *e = first(), *n; e != nullptr; e = n) {
      n = next(e);
      f(e);
    }
  }
};

// ---- doubly linked list -------------------------------------------------
template <class T>
struct list_entry {
  T *le_next;
  T **le_prev;  // address of the previous element's next pointer
};
template <class T>
struct list_head {
  T *lh_first;
};

template <class T, list_entry<T> T::*L>
struct list : list_head<T> {
  static list &of(list_head<T> &h) { return static_cast<list &>(h); }
  static T *next(T *e) { return (e->*L).le_next; }

  void init() { this->lh_first = nullptr; }
  bool empty() const { return this->lh_first == nullptr; }
  T *first() const { return this->lh_first; }
  void insert_head(T *e) {
    if (((e->*L).le_next = this->lh_first) != nullptr) (this->lh_first->*L).le_prev = &(e->*L).le_next;
    this->lh_first = e;
    (e->*L).le_prev = &this->lh_first;
  }
  static void insert_after(T *after, T *e) {
    if (((e->*L).le_next = (after->*L).le_next) != nullptr)
      ((after->*L).le_next->*L).le_prev = &(e->*L).le_next;
    (after->*L).le_next = e;
    (e->*L).le_prev = &(after->*L).le_next;
  }
  static void insert_before(T *before, T *e) {
    (e->*L).le_prev = (before->*L).le_prev;
    (e->*L).le_next = before;
    *(before->*L).le_prev = e;
    (before->*L).le_prev = &(e->*L).le_next;
  }
  static void remove(T *e) {
    if ((e->*L).le_next != nullptr) ((e->*L).le_next->*L).le_prev = (e->*L).le_prev;
    *(e->*L).le_prev = (e->*L).le_next;
  }
  template <class F>
  void foreach_safe(F f) {
    for (T *e = first(), *n; e != nullptr; e = n) {
      n = next(e);
      f(e);
    }
  }
};

// ---- doubly linked tail queue ------------------------------------------
template <class T>
struct tailq_entry {
  T *tqe_next;
  T **tqe_prev;  // address of the previous element's next pointer
};
template <class T>
struct tailq_head {
  T *tqh_first;
  T **tqh_last;  // address of the last element's next pointer
};

template <class T, tailq_entry<T> T::*L>
struct tailq : tailq_head<T> {
  static tailq &of(tailq_head<T> &h) { return static_cast<tailq &>(h); }
  static T *next(T *e) { return (e->*L).tqe_next; }

  void init() {
    this->tqh_first = nullptr;
    this->tqh_last = &this->tqh_first;
  }
  bool empty() const { return this->tqh_first == nullptr; }
  T *first() const { return this->tqh_first; }
  // The last element: its link's prev pointer addresses the element before
  // it, whose own link record starts with that next pointer.
  T *last() const {
    return *reinterpret_cast<tailq_head<T> *>(this->tqh_last)->tqh_last;
  }
  static T *prev(T *e) {
    return *reinterpret_cast<tailq_head<T> *>((e->*L).tqe_prev)->tqh_last;
  }
  void insert_head(T *e) {
    if (((e->*L).tqe_next = this->tqh_first) != nullptr)
      (this->tqh_first->*L).tqe_prev = &(e->*L).tqe_next;
    else
      this->tqh_last = &(e->*L).tqe_next;
    this->tqh_first = e;
    (e->*L).tqe_prev = &this->tqh_first;
  }
  void insert_tail(T *e) {
    (e->*L).tqe_next = nullptr;
    (e->*L).tqe_prev = this->tqh_last;
    *this->tqh_last = e;
    this->tqh_last = &(e->*L).tqe_next;
  }
  void insert_after(T *after, T *e) {
    if (((e->*L).tqe_next = (after->*L).tqe_next) != nullptr)
      ((e->*L).tqe_next->*L).tqe_prev = &(e->*L).tqe_next;
    else
      this->tqh_last = &(e->*L).tqe_next;
    (after->*L).tqe_next = e;
    (e->*L).tqe_prev = &(after->*L).tqe_next;
  }
  static void insert_before(T *before, T *e) {
    (e->*L).tqe_prev = (before->*L).tqe_prev;
    (e->*L).tqe_next = before;
    *(before->*L).tqe_prev = e;
    (before->*L).tqe_prev = &(e->*L).tqe_next;
  }
  void remove(T *e) {
    if ((e->*L).tqe_next != nullptr)
      ((e->*L).tqe_next->*L).tqe_prev = (e->*L).tqe_prev;
    else
      this->tqh_last = (e->*L).tqe_prev;
    *(e->*L).tqe_prev = (e->*L).tqe_next;
  }
  // Appends all of `other` and leaves it empty.
  void concat(tailq &other) {
    if (other.empty()) return;
    *this->tqh_last = other.tqh_first;
    (other.tqh_first->*L).tqe_prev = this->tqh_last;
    this->tqh_last = other.tqh_last;
    other.init();
  }
  template <class F>
  void foreach_safe(F f) {
    for (T *e = first(), *n; e != nullptr; e = n) {
      n = next(e);
      f(e);
    }
  }
};

// Range-for over any of the heads above: for (T *e : iterate<Q>(q)) ...
template <class Q, class T>
struct queue_range {
  T *start;
  struct iter {
    T *e;
    T *operator*() const { return e; }
    iter &operator++() {
      e = Q::next(e);
      return *this;
    }
    bool operator!=(const iter &o) const { return e != o.e; }
  };
  iter begin() const { return {start}; }
  iter end() const { return {nullptr}; }
};
template <class Q>
auto iterate(const Q &q) {
  using T = std::remove_pointer_t<decltype(q.first())>;
  return queue_range<Q, T>{q.first()};
}
