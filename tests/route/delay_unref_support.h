#pragma once
// The route layers' tests run without the change queue, so a delayed
// release has no record to wait on. Linked with
// -Wl,--wrap=rnh_unrecorded_unref, such releases wait here until the test
// says every client has read the change.

#include "net/rt_nexthop.h"

// Runs every waiting release, in the order they were asked.
void rts_delay_unref_ack_all();
// How many wait.
unsigned rts_delay_unref_pending();
