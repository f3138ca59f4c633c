#pragma once
// Shared pieces of the filter tests: images in kernel memory, the test
// clock, and the recording doubles of the neighbours.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dfw_builder.h"
#include "net/dfw.h"

namespace dfwt {

// An image copied into memory from dfw_image_alloc.
uint8_t *load(const std::vector<uint8_t> &bytes);
// Checks a program with dfw_check_filter; the image in *out on success.
int check(const dfwb::Program &p, uint8_t **out, uint32_t *len = nullptr);
// The stats counters before and after a call.
std::vector<uint32_t> stats();
void set_uptime(int64_t sec, int64_t usec);
// Moves the clock two seconds past the latest time set so far: the filter's
// log lines pass about one a second, and every case starts at the same
// uptime, so a case that expects a line first gives the limiter that time.
void pass_log_limit();

// Offsets into an image.
uint32_t counter_offset(const uint8_t *img, uint32_t i);
uint32_t ld32(const uint8_t *p);
// The change queue and the filters' replication type, as the routing
// socket's start-up would register them (once per program).
void replication_start();

struct engine_double {
  std::vector<std::string> calls;  // reports and attach/change/detach, in order
  int counter_get_result = 2;      // ENOENT
  int reset_result = 2;
  int reset_calls = 0;
};
engine_double &engine();

}  // namespace dfwt
