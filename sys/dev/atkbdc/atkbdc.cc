// The i8042 access layer the keyboard and mouse drivers share: bytes to the
// controller and to either device with bounded busy waits, a small queue per
// device for bytes that arrive while the other device is talked to, the
// device and controller resets and self-tests with their expected answers,
// and the controller command byte. The console keyboard needs it before
// device configuration, so it can be set up from the hints alone.

#include "dev/atkbdc/atkbdcreg.h"

#include "sys/errno.h"
#include "sys/hints.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "machine/clock.h"
#include "machine/cpufunc.h"

MALLOC_DEFINE(M_ATKBDC, "atkbdc", "keyboard controller");

int kbdc_verbose;

namespace {

constexpr int kPollDelay = 20;   // µs between status polls
constexpr int kDataDelay = 7;    // µs between a waiting byte and its read
constexpr int kBusyPolls = 5000;
constexpr int kDataPolls = 10000;
constexpr int kMaxRetry = 3;
constexpr int kMaxWait = 5;
constexpr int kResetDelayUs = 200000;
constexpr int kDrainMs = 10;
constexpr u_int kDefaultData = 0x60, kDefaultStatus = 0x64;

struct atkbdc_softc *atkbdc_softc0;  // only unit 0 exists
// The console's keyboard takes the controller before memory allocation
// works, so its record is static.
struct atkbdc_softc atkbdc_softc0_storage;

bool verbose() { return kbdc_verbose || bootverbose; }

uint8_t read_status(KBDC k) { return inb(k->ioh1); }
uint8_t read_data(KBDC k) { return inb(k->ioh0); }
// Which device the waiting byte is from: KBDS_KBD_BUFFER_FULL,
// KBDS_AUX_BUFFER_FULL, or 0 when none waits.
int waiting(KBDC k) {
  int f = read_status(k) & KBDS_BUFFER_FULL;
  return (f & KBDS_ANY_BUFFER_FULL) ? f : 0;
}

// ---- the two queues ----

void addq(struct kqueue_ring *q, int c) {
  int next = (q->tail + 1) % KBDQ_BUFSIZE;
  if (next == q->head) return;  // full: the byte is dropped
  q->q[q->tail] = static_cast<uint8_t>(c);
  q->tail = next;
}

int removeq(struct kqueue_ring *q) {
  if (q->head == q->tail) return -1;
  int c = q->q[q->head];
  q->head = (q->head + 1) % KBDQ_BUFSIZE;
  return c;
}

bool availq(const struct kqueue_ring *q) { return q->head != q->tail; }
void emptyq(struct kqueue_ring *q) { q->head = q->tail = 0; }

// The waiting byte, read after the settling delay, goes to its device's
// queue.
void queue_waiting(KBDC k, int from) {
  DELAY(kDataDelay);
  int b = read_data(k);
  addq(from == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd, b);
}

// ---- waits ----

bool wait_while_controller_busy(KBDC k) {
  for (int retry = kBusyPolls; read_status(k) & KBDS_INPUT_BUFFER_FULL;) {
    if (int from = waiting(k)) queue_waiting(k, from);
    DELAY(kPollDelay);
    if (--retry < 0) return false;
  }
  return true;
}

// Until a byte of any device waits.
int wait_for_data(KBDC k) {
  int f;
  for (int retry = kDataPolls; (f = waiting(k)) == 0;) {
    DELAY(kPollDelay);
    if (--retry < 0) return 0;
  }
  DELAY(kDataDelay);
  return f;
}

// Until a byte of `own` waits; the other device's bytes are queued.
int wait_for_device_data(KBDC k, int own) {
  int f;
  for (int retry = kDataPolls; (f = waiting(k)) != own;) {
    if (f != 0) queue_waiting(k, f);
    DELAY(kPollDelay);
    if (--retry < 0) return 0;
  }
  DELAY(kDataDelay);
  return f;
}

// An acknowledgement, a resend or a failure of `own`; its other bytes go
// to its queue, the other device's to the other queue.
int wait_for_ack(KBDC k, int own) {
  for (int retry = kDataPolls; retry > 0; retry--) {
    if (int f = waiting(k)) {
      DELAY(kDataDelay);
      int b = read_data(k);
      if (f == own) {
        if (b == KBD_ACK || b == KBD_RESEND || b == KBD_RESET_FAIL) return b;
        addq(own == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd, b);
      } else {
        addq(f == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd, b);
      }
    }
    DELAY(kPollDelay);
  }
  return -1;
}

// Up to three writes of the command, each waiting for its answer.
int send_with_retries(KBDC k, int c, int (*write)(KBDC, int), int own) {
  int res = -1;
  for (int retry = kMaxRetry; retry > 0; retry--) {
    if (!write(k, c)) continue;
    res = wait_for_ack(k, own);
    if (res == KBD_ACK) break;
  }
  return res;
}

int send_two(KBDC k, int c, int d, int (*write)(KBDC, int), int own) {
  int res = -1;
  int retry;
  for (retry = kMaxRetry; retry > 0; retry--) {
    if (!write(k, c)) continue;
    res = wait_for_ack(k, own);
    if (res == KBD_ACK) break;
    if (res != KBD_RESEND) return res;
  }
  if (retry <= 0) return res;
  res = -1;
  for (retry = kMaxRetry; retry > 0; retry--) {
    if (!write(k, d)) continue;
    res = wait_for_ack(k, own);
    if (res != KBD_RESEND) break;
  }
  return res;
}

int read_no_wait(KBDC k, int own) {
  struct kqueue_ring *q = own == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd;
  if (availq(q)) return removeq(q);
  int f = waiting(k);
  if (f != 0 && f != own) {
    queue_waiting(k, f);
    f = waiting(k);
  }
  if (f == own) {
    DELAY(kDataDelay);
    return read_data(k);
  }
  return -1;
}

// Discards what the devices send until they are quiet for `wait` ms;
// bytes of a device named in `keep` are kept in its queue.
void drain(KBDC k, int wait, int keep) {
  for (int t = wait; t > 0;) {
    if (int f = waiting(k)) {
      DELAY(kDataDelay);
      int b = read_data(k);
      if (f == keep) addq(f == KBDS_AUX_BUFFER_FULL ? &k->aux : &k->kbd, b);
      t = wait;
    } else {
      t -= 2;
    }
    DELAY(2 * 1000);
  }
}

// A controller command that may have to be tried three times behind a
// drain.
bool command_after_drain(KBDC k, int c) {
  for (int retry = kMaxRetry; retry > 0; retry--) {
    empty_both_buffers(k, kDrainMs);
    if (write_controller_command(k, c)) return true;
  }
  return false;
}

void log_verbose(const char *fmt, int c) {
  if (verbose()) kern_log(LOG_DEBUG, fmt, c);
}

}  // namespace

// ---- the record ---------------------------------------------------------------

extern "C" struct atkbdc_softc *atkbdc_get_softc(int unit) {
  if (unit != 0) return nullptr;
  if (atkbdc_softc0 == nullptr) {
    atkbdc_softc0_storage = atkbdc_softc{};
    atkbdc_softc0 = &atkbdc_softc0_storage;
  }
  return atkbdc_softc0;
}

extern "C" KBDC atkbdc_open(int unit) {
  if (unit > 0) return nullptr;
  struct atkbdc_softc *sc = atkbdc_softc0;
  if (sc == nullptr || (sc->port0 == nullptr && sc->ioh0 == 0)) return nullptr;
  return sc;
}

extern "C" int atkbdc_setup(struct atkbdc_softc *sc, int tag, u_int h0, u_int h1) {
  if (sc->ioh0 == 0) {
    sc->command_byte = -1;
    sc->command_mask = 0;
    sc->lock = 0;
    emptyq(&sc->kbd);
    emptyq(&sc->aux);
  }
  sc->iot = tag;
  sc->ioh0 = h0;
  sc->ioh1 = h1;
  return 0;
}

extern "C" int atkbdc_configure(void) {
  int port;
  if (resource_int_value("atkbdc", 0, "port", &port) != 0 || port <= 0) port = static_cast<int>(kDefaultData);
  struct atkbdc_softc *sc = atkbdc_get_softc(0);
  if (sc == nullptr) return ENOMEM;
  return atkbdc_setup(sc, 0, static_cast<u_int>(port), kDefaultStatus);
}

extern "C" int atkbdc_probe_unit(int, struct rman_resource *port0, struct rman_resource *port1) {
  if (rman_get_start(port0) == 0 || rman_get_start(port1) == 0) return ENXIO;
  return 0;
}

extern "C" int atkbdc_attach_unit(int, struct atkbdc_softc *sc, struct rman_resource *port0,
                                  struct rman_resource *port1) {
  sc->port0 = port0;
  sc->port1 = port1;
  return atkbdc_setup(sc, 0, rman_get_start(port0), rman_get_start(port1));
}

// ---- transfers ------------------------------------------------------------------

extern "C" int kbdc_lock(KBDC k, int lock) {
  int prev = k->lock;
  k->lock = lock;
  return prev != lock;
}

extern "C" int kbdc_data_ready(KBDC k) { return availq(&k->kbd) || availq(&k->aux) || waiting(k) != 0; }

extern "C" int write_controller_command(KBDC k, int c) {
  if (!wait_while_controller_busy(k)) return 0;
  outb(k->ioh1, static_cast<uint8_t>(c));
  return 1;
}

extern "C" int write_controller_data(KBDC k, int c) {
  if (!wait_while_controller_busy(k)) return 0;
  outb(k->ioh0, static_cast<uint8_t>(c));
  return 1;
}

extern "C" int write_kbd_command(KBDC k, int c) { return write_controller_data(k, c); }

extern "C" int write_aux_command(KBDC k, int c) {
  if (!write_controller_command(k, KBDC_WRITE_TO_AUX)) return 0;
  return write_controller_data(k, c);
}

extern "C" int send_kbd_command(KBDC k, int c) { return send_with_retries(k, c, write_kbd_command, KBDS_KBD_BUFFER_FULL); }
extern "C" int send_aux_command(KBDC k, int c) { return send_with_retries(k, c, write_aux_command, KBDS_AUX_BUFFER_FULL); }
extern "C" int send_kbd_command_and_data(KBDC k, int c, int d) {
  return send_two(k, c, d, write_kbd_command, KBDS_KBD_BUFFER_FULL);
}
extern "C" int send_aux_command_and_data(KBDC k, int c, int d) {
  return send_two(k, c, d, write_aux_command, KBDS_AUX_BUFFER_FULL);
}

extern "C" int read_controller_data(KBDC k) {
  if (availq(&k->kbd)) return removeq(&k->kbd);
  if (availq(&k->aux)) return removeq(&k->aux);
  if (!wait_for_data(k)) return -1;
  return read_data(k);
}

extern "C" int read_kbd_data(KBDC k) {
  if (availq(&k->kbd)) return removeq(&k->kbd);
  if (!wait_for_device_data(k, KBDS_KBD_BUFFER_FULL)) return -1;
  return read_data(k);
}

extern "C" int read_aux_data(KBDC k) {
  if (availq(&k->aux)) return removeq(&k->aux);
  if (!wait_for_device_data(k, KBDS_AUX_BUFFER_FULL)) return -1;
  return read_data(k);
}

extern "C" int read_kbd_data_no_wait(KBDC k) { return read_no_wait(k, KBDS_KBD_BUFFER_FULL); }
extern "C" int read_aux_data_no_wait(KBDC k) { return read_no_wait(k, KBDS_AUX_BUFFER_FULL); }

extern "C" void empty_kbd_buffer(KBDC k, int wait) {
  drain(k, wait, KBDS_AUX_BUFFER_FULL);
  emptyq(&k->kbd);
}

extern "C" void empty_aux_buffer(KBDC k, int wait) {
  drain(k, wait, KBDS_KBD_BUFFER_FULL);
  emptyq(&k->aux);
}

extern "C" void empty_both_buffers(KBDC k, int wait) {
  drain(k, wait, 0);
  emptyq(&k->kbd);
  emptyq(&k->aux);
}

// ---- resets and self-tests ------------------------------------------------------

extern "C" int reset_kbd(KBDC k) {
  int c = -1;
  int retry;
  for (retry = kMaxRetry; retry > 0; retry--) {
    empty_both_buffers(k, kDrainMs);
    if (!write_kbd_command(k, KBDC_RESET_KBD)) continue;
    emptyq(&k->kbd);
    c = read_controller_data(k);
    log_verbose("kbdc: RESET_KBD return code:%04x\n", c);
    if (c == KBD_ACK) break;
  }
  if (retry <= 0) return 0;
  for (int again = kMaxWait; again > 0; again--) {
    DELAY(kResetDelayUs);
    c = read_controller_data(k);
    if (c != -1) break;
  }
  log_verbose("kbdc: RESET_KBD status:%04x\n", c);
  return c == KBD_RESET_DONE;
}

extern "C" int reset_aux_dev(KBDC k) {
  int c = -1;
  int retry;
  for (retry = kMaxRetry; retry > 0; retry--) {
    empty_both_buffers(k, kDrainMs);
    if (!write_aux_command(k, PSMC_RESET_DEV)) continue;
    emptyq(&k->aux);
    for (int again = kMaxWait; again > 0; again--) {
      DELAY(kResetDelayUs);
      c = read_aux_data_no_wait(k);
      if (c != -1) break;
    }
    log_verbose("kbdc: RESET_AUX return code:%04x\n", c);
    if (c == PSM_ACK) break;
  }
  if (retry <= 0) return 0;
  for (int again = kMaxWait; again > 0; again--) {
    DELAY(kResetDelayUs);
    c = read_aux_data_no_wait(k);
    if (c != -1) break;
  }
  log_verbose("kbdc: RESET_AUX status:%04x\n", c);
  if (c != PSM_RESET_DONE) return 0;
  c = read_aux_data(k);
  log_verbose("kbdc: RESET_AUX ID:%04x\n", c);
  return 1;
}

extern "C" int test_controller(KBDC k) {
  if (!command_after_drain(k, KBDC_DIAGNOSE)) return 0;
  emptyq(&k->kbd);
  int c = -1;
  for (int again = kMaxWait; again > 0; again--) {
    DELAY(kResetDelayUs);
    c = read_controller_data(k);
    if (c != -1) break;
  }
  log_verbose("kbdc: DIAGNOSE status:%04x\n", c);
  return c == KBD_DIAG_DONE;
}

namespace {

int test_port(KBDC k, int command, const char *fmt) {
  if (!command_after_drain(k, command)) return -1;
  emptyq(&k->kbd);
  int c = -1;
  for (int again = kMaxWait; again > 0; again--) {
    c = read_controller_data(k);
    if (c != -1) break;
  }
  log_verbose(fmt, c);
  return c;
}

}  // namespace

extern "C" int test_kbd_port(KBDC k) { return test_port(k, KBDC_TEST_KBD_PORT, "kbdc: TEST_KBD_PORT status:%04x\n"); }
extern "C" int test_aux_port(KBDC k) { return test_port(k, KBDC_TEST_AUX_PORT, "kbdc: TEST_AUX_PORT status:%04x\n"); }

// ---- the command byte -----------------------------------------------------------

extern "C" int kbdc_get_device_mask(KBDC k) { return k->command_mask; }

extern "C" void kbdc_set_device_mask(KBDC k, int mask) {
  k->command_mask = mask & (KBD_KBD_CONTROL_BITS | KBD_AUX_CONTROL_BITS);
}

extern "C" int get_controller_command_byte(KBDC k) {
  if (k->command_byte != -1) return k->command_byte;
  if (!write_controller_command(k, KBDC_GET_COMMAND_BYTE)) return -1;
  // A key byte queued earlier would be read back as the command byte.
  emptyq(&k->kbd);
  k->command_byte = read_controller_data(k);
  return k->command_byte;
}

extern "C" int set_controller_command_byte(KBDC k, int mask, int value) {
  if (get_controller_command_byte(k) == -1) return 0;
  int command = (k->command_byte & ~mask) | (value & mask);
  if (command & KBD_DISABLE_KBD_PORT) {
    if (!write_controller_command(k, KBDC_DISABLE_KBD_PORT)) return 0;
  }
  if (!write_controller_command(k, KBDC_SET_COMMAND_BYTE)) return 0;
  if (!write_controller_data(k, command)) return 0;
  k->command_byte = command;
  if (kbdc_verbose) kern_log(LOG_DEBUG, "kbdc: new command byte:%04x (set_controller...)\n", command);
  return 1;
}
