// The calls the tests' hooks record (see hook_calls.h).

#include "hook_calls.h"

#include <cstring>

extern "C" {

struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
int if_pfe_hook_ncalls;

void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype) {
  // Calls past the 64th are dropped until a test sets the counter back to 0.
  if (if_pfe_hook_ncalls == IF_PFE_HOOK_CALLS) return;
  struct if_pfe_hook_call &c = if_pfe_hook_calls[if_pfe_hook_ncalls++];
  // Only the pointer to the name is kept, so the string must outlive the log; the zeroed payload
  // clears bytes of an earlier call.
  c = {what, ifd, ifl, arg, subtype, {}};
  if (payload != nullptr) memcpy(c.payload, payload, len < sizeof c.payload ? len : sizeof c.payload);
}

int if_pfe_hook_count(const char *what) {
  int n = 0;
  // Matches by text, so equal names at different addresses count together.
  for (int i = 0; i < if_pfe_hook_ncalls; i++) n += strcmp(if_pfe_hook_calls[i].what, what) == 0;
  return n;
}

}  // extern "C"
