#pragma once
// A small device tree of test classes under the root: a bus "tbus" whose
// drivers bid what the test sets, and that keeps a resource list per child;
// its parent "towner" owns an interrupt and a port manager and records what
// it was asked.

#include <map>
#include <string>
#include <vector>

#include "sys/bus.h"
#include "sys/rman.h"

namespace testbus {

struct child_info {
  struct resource_list rl;
};

// What a driver answers, by driver name.
extern std::map<std::string, int> bids;
extern std::map<std::string, int> attach_result;
extern std::map<std::string, int> detach_result;
extern std::map<std::string, int> suspend_result;
extern std::vector<std::string> calls;  // "probe alpha0", "attach alpha0", ...

struct alloc_request {
  int type;
  uint32_t start, end, count;
  device_t child;
};
extern std::vector<alloc_request> allocs;
extern std::vector<int> intr_flags;
extern struct rman irq_rman;

// The bus and its owner, created once per process under the root.
device_t owner();
device_t bus();
// A child of the bus with a fresh resource list.
device_t add_child(const char *name, int unit);
// Deletes a child of the bus (device_delete_child) and, once it is gone, its
// resource list: the bus owns what it hung on the child.
int delete_child(device_t dev);
void reset_answers();

extern kobj_class_t alpha, beta, gamma_, delta, failer, plain;

}  // namespace testbus
