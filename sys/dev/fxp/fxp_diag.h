#pragma once
// The diagnostic mode of the Ethernet ports: a test program puts a port in
// internal loopback (mode 1) or external mode (mode 2) through its control
// device, sends a buffer as a train of test frames and gets back the data
// of the frames that return. Shared by every Ethernet driver with such a
// mode: the driver gives its port record (which begins with its Ethernet
// device), its per-port state and its three callbacks.

#include "sys/cdefs.h"
#include "sys/types.h"

#include <cstdint>

struct mbuf;
struct mtx;
struct ifqueue;

// A driver's callbacks: whether the port is in a mode (3: in any), entering
// or leaving mode 1 or 2, and starting transmission of its send queue.
struct fxp_diag_ops {
  int (*is_mode)(void *port, int mode);
  void (*set_mode)(void *port, int mode, int on);
  void (*start)(void *port);
};

inline constexpr int FXP_DIAG_SLOTS = 500;

struct fxp_diag_state {
  uint32_t busy;            // a test waits for its frames
  void *wchan;              // where the sender sleeps
  struct mtx *mtx;          // the port mutex the sender sleeps with
  struct ifqueue *snd;      // the port's send queue
  uint8_t dst[6];           // external mode's destination
  struct mbuf *frames[FXP_DIAG_SLOTS];
  uint32_t expected;        // frames still to come back
};

// A send command's argument, with 32-bit user addresses on every target.
struct fxp_diag_buf {
  uint32_t src;  // the data to send
  uint32_t dst;  // where the returned data goes
  uint32_t len;
};
static_assert(sizeof(struct fxp_diag_buf) == 12);

// Control-device commands (group 'z').
inline constexpr unsigned long FXP_DIAG_LOOPBACK = 0x80047A07, FXP_DIAG_LOOPBACK_SEND = 0x800C7A08,
                               FXP_DIAG_EXTERNAL = 0x80047A0A, FXP_DIAG_EXTERNAL_SEND = 0x800C7A0B,
                               FXP_DIAG_DEST_ADDR = 0x80067A0C;
inline constexpr uint8_t FXP_DIAG_TYPE0 = 0xAD, FXP_DIAG_TYPE1 = 0xDE;

__BEGIN_DECLS
// Enters (on) or leaves mode 1 or 2: 0, EINVAL or EBUSY.
int fxp_diag_set_mode(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, int mode, int on);
// Runs a test in mode 1 or 2 (the port mutex held): 0 or an errno.
int fxp_diag_send(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, int mode,
                  struct fxp_diag_buf *buf);
int fxp_diag_send_buf(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, struct fxp_diag_buf *buf,
                      int external);
// A received frame: true when the test took it (the port is in a mode).
int fxp_diag_recv(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, struct mbuf *m);
int fxp_diag_set_dest_addr(struct fxp_diag_state *st, const uint8_t *addr);
// A shared command for a port: the result, or ENOTTY when cmd is none.
int fxp_diag_ioctl(void *port, struct fxp_diag_state *st, const struct fxp_diag_ops *ops, unsigned long cmd,
                   void *data);
__END_DECLS
