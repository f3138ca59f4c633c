#pragma once
// The hosted ATM device driver. There is no ATM hardware on the machines
// that run the tests: a device this module attaches answers every ATM
// device operation from its settings, which a test sets and may change
// while the device is up, and carries its cells and AAL5 frames across the
// forwarding engine's wire in the line form:
//
//   kind (0 an AAL5 frame, 1 a cell), the VPI's low byte, the 16-bit VCI,
//   then the frame or the 48-byte cell payload
//
// What the engine hands up in that form reaches ATM input behind the
// device's receive header: the 4-byte channel cookie, a word whose low
// half marks a cell, and for a cell eight bytes more. The layer hands the
// device a cell or a frame of a circuit with the 8-byte channel prefix in
// front (the cookie, then a word the device keeps), and a routed frame with
// the unit's VC header word, whose first byte is 0x02 (LLC); cookies on
// the wire carry no mark.
//
// Circuit cookies are the mark in the first byte and the VPCI's low three
// bytes behind it; a circuit's index is its VPCI.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "net/if_atm.h"
#include "net/if_var.h"
#include "sys/mbuf.h"

namespace atmtest {

struct settings {
  int hdrlen = 4;        // VC header length
  bool full = true;      // all four bytes of the VC header word are used
  int caps = 0;          // capability numbers answered (ATM_CAP_*, or-ed)
  bool encap61 = false;  // encapsulation 61 supported
  int overhead = 0;      // the device's own overhead (encapsulation kind 1)
  int notify_error = 0;  // what next-hop notices answer
  // What circuit adds answer: 0, EADDRINUSE (already open),
  // ATM_VPCI_NOTOPEN (accepted, not opened) or an error.
  int vpci_answer = 0;
  int change_answer = 0;     // what circuit changes answer
  uint8_t cookie_mark = 0;   // first byte of the device's cookies
  int frame_hdr = 0;         // device header in front of PPP and bridged frames
  uint8_t rx_hdr = 0;        // receive header of a cell, with the channel prefix
  uint8_t mode = 0;          // the device's ATM mode byte (ATM_MODE_*)
  uint8_t trunk = 0;         // the trunk byte
  uint8_t oam = 0;           // 0x1: OAM on circuits
  uint32_t availbw = 0;      // bandwidth available for shaped circuits
  uint8_t port_type = 0;
  int bundle_size = 0;       // cell bundle size and timeout
  int bundle_timeout = 0;
  bool usable = true;        // circuits may carry traffic
};

struct device_state {
  settings s;
  struct aifd aifd{};
  std::vector<std::pair<int, uint32_t>> notified;  // next-hop op, header word
  std::vector<std::pair<int, uint32_t>> actions;   // circuit action, VPCI
  std::vector<std::pair<int, int>> downs;          // unit, down
  std::vector<uint32_t> stored_cookies;            // replicated cookies stored
  std::vector<uint32_t> released;                  // VC indexes released
  std::vector<int> headroom;                       // per frame sent
  int hdr_ops = 0;                                 // header operations done
};

// The driver's operations table: every ATM device this module attaches
// has it.
extern const struct atm_ifd_ops driver_ops;

// Makes ifd an ATM device of this driver with the settings: its ATM record,
// its operations and, unless the caller sets another, the wire as output.
device_state &attach(ifd_t *ifd, const settings &s = {});
// The driver's state of a device it attached (created empty for another).
device_state &state(const ifd_t *ifd);
// Forgets every device.
void detach_all();

// The line form of what the layer sends, through the engine wire.
int wire_output(ifd_t *ifd, struct mbuf *m);
// What the engine wire hands up, into ATM input.
void wire_input(ifd_t *ifd, struct mbuf *m);

// A cookie's tree key is the cookie read big-endian; a received frame's
// cookie is its first four bytes and bytes 6 and 7 mark management cells.
inline int key_from(ifd_t *, int, int, const void *src, int what, void *dst) {
  if (what == ATM_KEY_COOKIE) {
    uint32_t k = atm_cookie_word(static_cast<const uint8_t *>(src));
    memcpy(dst, &k, 4);
    return 0;
  }
  const uint8_t *p = mtod(static_cast<const struct mbuf *>(src), const uint8_t *);
  if (what == ATM_KEY_RXCOOKIE) {
    memcpy(dst, p, 4);
  } else if (what == ATM_KEY_MGMT) {
    uint16_t v = static_cast<uint16_t>(p[6] << 8 | p[7]);
    memcpy(dst, &v, 2);
  }
  return 0;
}

}  // namespace atmtest
