#pragma once
// The two engine stand-ins of a serial line between two booted kernels, on
// the host's Unix datagram sockets (kept apart from the kernel's headers):
// engine i binds own[i] and speaks TNP to the kernel whose frame port is
// bound at kernel[i]; the engines' serial wire joins the two kernels'
// serial ports, and its frames can go to a capture file.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace serial_engines {

struct setup {
  std::string own[2], kernel[2];
  uint32_t engine_addr = 0, kernel_addr = 0;
  uint16_t dev_index = 0;   // the kernels' serial device
  uint32_t unit_index = 0;  // and its unit
  uint64_t cut_after = 0;   // the line is cut once each kernel has sent this many frames on it
  std::string capture;      // a capture file of the line (empty: none)
  uint32_t linktype = 0;
  // Further lines between the same two engines, each joining the two
  // kernels' ports of one device index; a line's frames can be held back
  // for a while each way.
  struct more_line {
    uint16_t dev_index = 0;
    uint32_t unit_index = 0;
    int delay_ms = 0;
  };
  std::vector<more_line> more;
  // When kernel 0 sends `loop_marker` on further line `loop_line`, the
  // marker goes no further and from then on that line hands what kernel 0
  // sends on it back to kernel 0 (a line looped back at the far end);
  // kernel 1's frames on it are lost.
  int loop_line = -1;
  std::vector<uint8_t> loop_marker;
};

struct outcome {
  bool bound = false, cut = false, looped = false;
  uint64_t to_line[2] = {0, 0}, from_line[2] = {0, 0};
};

// Runs until `stop` or `max_ms` have passed.
// `started` is set once the engines allocate only under the fork gate of
// boot_in_process.h, so that kernels may be forked from then on.
outcome run(const setup &s, const std::atomic<bool> &stop, int64_t max_ms, std::atomic<bool> *started = nullptr);

}  // namespace serial_engines
