#pragma once
// A multilink table for tests: the module behind it is loaded apart from
// the kernel, so the tests register this one, which records every slot the
// redundant link-services driver calls and answers slots 0 (member device
// add), 7, 12 (unit configuration) and 16 with a scripted errno.

#include "net/if_var.h"
#include "netpfe/if_pfe_media.h"
#include "sys/cdefs.h"

// One recorded call of the table.
struct ml_recorded_call {
  int slot;  // table slot
  const void *obj;
  uintptr_t a1, a2;
  uint8_t msg[16];
};
#define ML_RECORDED_CALLS 64

__BEGIN_DECLS
extern const struct if_pfe_ml_apis ml_recording_apis;
extern struct ml_recorded_call ml_recorded_calls[ML_RECORDED_CALLS];
extern int ml_recorded_ncalls;
extern int ml_recording_slot_result[20];
// Forgets the calls and the scripted answers, and clears the multilink
// debug flags.
void ml_recording_reset(void);
int ml_recorded_count(int slot);
__END_DECLS
