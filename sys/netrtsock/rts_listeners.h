#pragma once
// The listener registry every reporting layer keeps: 8 {reporter,
// argument} slots called in registration order, under one of two rules:
// call every listener, or stop at the first that fails.

#include "sys/types.h"

#define RTS_LISTENER_SLOTS 8

template <typename... Args>
struct rts_listener_registry {
  using reporter_t = int (*)(void *arg, Args... args);
  struct slot {
    reporter_t fn;
    void *arg;
  };
  slot slots[RTS_LISTENER_SLOTS];
  int count;

  // Flag 0 appends (0 when full); any other flag removes the first slot
  // holding exactly that pair (0 when none does). 1 on success.
  int reg(int flag, reporter_t fn, void *arg) {
    if (flag == 0) {
      if (count >= RTS_LISTENER_SLOTS) return 0;
      slots[count++] = {fn, arg};
      return 1;
    }
    for (int i = 0; i < count; i++) {
      if (slots[i].fn != fn || slots[i].arg != arg) continue;
      for (int j = i + 1; j < count; j++) slots[j - 1] = slots[j];
      slots[--count] = {};
      return 1;
    }
    return 0;
  }

  // The last reporter's result; 0 with none registered.
  int report(Args... args) {
    int r = 0;
    for (int i = 0; i < count; i++) r = slots[i].fn(slots[i].arg, args...);
    return r;
  }

  // The first non-zero result, the later listeners not called; 0 when
  // every listener answered 0.
  int report_until_error(Args... args) {
    for (int i = 0; i < count; i++)
      if (int r = slots[i].fn(slots[i].arg, args...); r != 0) return r;
    return 0;
  }
};

