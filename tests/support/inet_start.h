#pragma once
// The IPv4 family as start-up brings it up, for kernel tests that boot no
// board: the interface layer, whose .local. device carries the route
// tables' local units, and the internet domain registered, whose first row
// runs ip_init.
//
// Such a test has no kernel threads, so its program wraps swi_add (the
// halvern_inet_test link option): a software interrupt is only recorded.

#include <cstdint>
#include <string>
#include <vector>

void inet_start();

struct itable32;
// Frees an index table that start-up made and a test makes again in a shape
// of its own, and clears its slot (an empty slot stays so).
void release_table(struct itable32 *&t);
// The unnumbered donor tables anew, for at most `maxidx` units, in place of
// the ones the interface layer's start made.
void iff_unnum_restart(uint32_t maxidx);

struct inet_swi {
  std::string name;
  void (*handler)(void *);
  int pri;
};
// The software interrupts added since the program started.
const std::vector<inet_swi> &inet_swis();
