// interim: the modem link-state handler is not written yet; the events a forwarding engine reports are recorded
// A stand-in for the receiver of modem call events: each event is
// recorded with its caller and interface index and answered with the
// result a test set.

#include "net/link_state_peer86b_interim.h"

#include "sys/libkern.h"

struct link_state_event link_state_events[LINK_STATE_EVENTS_MAX];
int link_state_nevents;
int link_state_result;

namespace {
int record(const char *handler, int event, int caller, uint32_t index) {
  if (link_state_nevents < LINK_STATE_EVENTS_MAX) link_state_events[link_state_nevents++] = {handler, event, caller, index};
  return link_state_result;
}
}  // namespace

__attribute__((weak)) int modem_call_state_handler(int event, int caller, uint32_t index) {
  return record("modem_call_state_handler", event, caller, index);
}

void link_state_events_reset(void) {
  memset(link_state_events, 0, sizeof link_state_events);
  link_state_nevents = 0;
  link_state_result = 0;
}
