#pragma once
// The IPv4 family as start-up brings it up, for kernel tests that boot no
// board: the interface layer, whose .local. device carries the route
// tables' local units, and the internet domain registered, whose first row
// runs ip_init.
//
// Such a test has no kernel threads, so its program wraps swi_add (the
// halvern_inet_test link option): a software interrupt is only recorded.

#include <string>
#include <vector>

void inet_start();

struct inet_swi {
  std::string name;
  void (*handler)(void *);
  int pri;
};
// The software interrupts added since the program started.
const std::vector<inet_swi> &inet_swis();
