#pragma once
// A serial line between two engine stand-ins. Each peer plays the engine
// that holds one end's serial port: link-layer frames its kernel sends on
// that port (TTP type 2 for the port's device index) leave on the line as
// bare frames, and frames that come off the line go to its kernel as TTP
// type 1 for the port's logical unit. The line itself is whatever carries
// whole frames between the two peers (a Unix datagram pair between two
// tnp_peer processes, or a function call in a test). Every frame on the
// line can be written to a capture file for a packet analyser.

#include "peer/tnp_peer.h"

#include <cstdio>
#include <string>

namespace tnp_peer {

// Capture link types of the line's frames.
constexpr uint32_t linktype_ppp = 9;           // PPP, with or without FF 03
constexpr uint32_t linktype_cisco_hdlc = 104;  // four-byte address/control/type header

struct line_config {
  uint32_t dev_index = 0;   // the kernel's device index of the port (0: any)
  uint32_t unit_index = 0;  // the logical unit whose input gets line frames
  uint32_t kernel = 0;      // TNP address of the kernel (0: the sender of the last TTP seen)
  size_t skip = 0;          // cookie bytes after the TTP header of what the kernel sends
  bool down = false;        // the line carries nothing either way
  // Where a PPPoE session header's length field lies in the frame (its
  // offset within the kernel's rewrite; -1: not a PPPoE port). The kernel
  // leaves it for the engine, which writes there the octets that follow
  // the session header before the frame goes on the line.
  int pppoe_len_at = -1;
};

struct line_counters {
  uint64_t to_line = 0, from_line = 0, dropped_down = 0, dropped_no_kernel = 0, short_frames = 0;
};

class serial_wire {
 public:
  using line_sender = std::function<void(const bytes &frame)>;
  // Hooks itself into the peer's TTP input in front of whatever hook was
  // there (another port's wire takes what is not for this port); the peer
  // must outlive it, and wires of one peer go in the reverse order.
  serial_wire(peer &p, const line_config &c, line_sender out);
  ~serial_wire();
  serial_wire(const serial_wire &) = delete;
  serial_wire &operator=(const serial_wire &) = delete;

  // A frame that came off the line: to the kernel as TTP type 1.
  void from_line(const uint8_t *p, size_t n);
  // Writes every later line frame (both directions) to a capture file of
  // the given link type; false when the file cannot be made.
  bool capture(const std::string &path, uint32_t linktype);
  void stop_capture();

  line_config &settings() { return c_; }
  const line_counters &stats() const { return n_; }

 private:
  bool from_kernel(uint32_t src, const ttp_header &h, const bytes &payload);
  void record(const uint8_t *p, size_t n);

  peer &p_;
  line_config c_;
  line_sender out_;
  line_counters n_;
  uint32_t learnt_ = 0;
  std::FILE *cap_ = nullptr;
  std::function<bool(uint32_t, const ttp_header &, const bytes &)> next_;
};

}  // namespace tnp_peer
