#pragma once
// The two engine stand-ins of a serial line between two booted kernels, on
// the host's Unix datagram sockets (kept apart from the kernel's headers):
// engine i binds own[i] and speaks TNP to the kernel whose frame port is
// bound at kernel[i]; the engines' serial wire joins the two kernels'
// serial ports, and its frames can go to a capture file.

#include <atomic>
#include <cstdint>
#include <string>

namespace serial_engines {

struct setup {
  std::string own[2], kernel[2];
  uint32_t engine_addr = 0, kernel_addr = 0;
  uint16_t dev_index = 0;   // the kernels' serial device
  uint32_t unit_index = 0;  // and its unit
  uint64_t cut_after = 0;   // the line is cut once each kernel has sent this many frames on it
  std::string capture;      // a capture file of the line (empty: none)
  uint32_t linktype = 0;
};

struct outcome {
  bool bound = false, cut = false;
  uint64_t to_line[2] = {0, 0}, from_line[2] = {0, 0};
};

// Runs until `stop` or `max_ms` have passed.
// `started` is set once the engines allocate only under the fork gate of
// boot_in_process.h, so that kernels may be forked from then on.
outcome run(const setup &s, const std::atomic<bool> &stop, int64_t max_ms, std::atomic<bool> *started = nullptr);

}  // namespace serial_engines
