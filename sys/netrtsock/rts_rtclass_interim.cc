// interim: the route-class reporters of the change listeners are not
// written yet; this is their registry of 8 listeners, called in
// registration order, which the listener layer replaces.
#include "netrtsock/rts_rtclass.h"

int rts_rtclass_listeners;

namespace {
struct slot {
  rts_rtclass_listener_t fn;
  void *arg;
};
slot slots[8];
}  // namespace

__attribute__((weak)) int rts_rtclass_register(int flag, rts_rtclass_listener_t fn, void *arg) {
  if (flag == 0) {
    if (rts_rtclass_listeners >= 8) return 0;
    slots[rts_rtclass_listeners++] = {fn, arg};
    return 1;
  }
  for (int i = 0; i < rts_rtclass_listeners; i++)
    if (slots[i].fn == fn && slots[i].arg == arg) {
      for (int j = i + 1; j < rts_rtclass_listeners; j++) slots[j - 1] = slots[j];
      slots[--rts_rtclass_listeners] = {};
      return 1;
    }
  return 0;
}

__attribute__((weak)) void rts_rtclass_report(int op, int table, void *entry) {
  for (int i = 0; i < rts_rtclass_listeners; i++) slots[i].fn(slots[i].arg, op, table, entry);
}
