#pragma once
// The calls the tests' hooks record: the routines of other layers that a
// test wraps note what they were handed here, in order.

#include <cstddef>
#include <cstdint>

#include "sys/cdefs.h"

struct ifd;
struct ifl;

struct if_pfe_hook_call {
  const char *what;
  struct ifd *ifd;
  struct ifl *ifl;
  uint32_t arg;
  uint16_t subtype;
  uint8_t payload[48];
};
#define IF_PFE_HOOK_CALLS 64

__BEGIN_DECLS
extern struct if_pfe_hook_call if_pfe_hook_calls[IF_PFE_HOOK_CALLS];
extern int if_pfe_hook_ncalls;
int if_pfe_hook_count(const char *what);
void if_pfe_hook_record(const char *what, struct ifd *ifd, struct ifl *ifl, uint32_t arg, const void *payload,
                        size_t len, uint16_t subtype);
__END_DECLS
