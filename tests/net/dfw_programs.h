#pragma once
// Programs shared by the filter tests and the seeds of the program fuzz
// target: one valid program that uses every section and opcode kind, and
// one-change mutations of it, each refused with its own check counter.

#include <functional>
#include <vector>

#include "dfw_builder.h"

namespace dfwb {

Program base_program();

struct Mutation {
  int counter;
  std::function<void(Program &)> mutate;
};
const std::vector<Mutation> &mutations();

}  // namespace dfwb
