#pragma once
// Two booted kernels facing each other across the serial line of the
// engine stand-ins (serial_engines.h): each board's NIC 0 is one end of a
// Unix datagram pair whose other end is its engine, and the engines' wire
// joins the kernels' serial ports. Both boards run the same init program
// on the host clock; board i gets `<end_key>=i` in its environment.

#include <cstdint>
#include <string>

#include "boot_in_process.h"
#include "serial_engines.h"

namespace serial_boot {

struct line {
  std::string program;      // the hosted init program
  std::string end_key;      // the environment name that tells a board its end
  std::string tag;          // names the run's sockets and capture file
  uint16_t dev_index = 0;   // the kernels' serial device
  uint32_t unit_index = 0;  // the unit whose input gets the line's frames
  uint32_t engine_addr = 0, kernel_addr = 0;
  uint64_t cut_after = 0;   // see serial_engines::setup
  uint32_t linktype = 0;    // of the capture
  int64_t engine_ms = 0;    // how long the engines run at most
  int64_t watchdog_ms = 0;  // when boards that have not ended are stopped
};

struct line_run {
  testboot::run r[2];
  serial_engines::outcome o;
  std::string capture;  // the line's capture file, removed by the caller
};

// False when no root image can be made. A board that stalls in start-up
// under a loaded host, before init runs, is stopped by the watchdog; such a
// run says nothing of the line and is made once more.
bool boot(const line &l, line_run *out);

}  // namespace serial_boot
