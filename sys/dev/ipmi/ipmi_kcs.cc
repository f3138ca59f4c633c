// The KCS system interface: two registers, a data byte and a status byte
// whose state bits follow the BMC through a message. Every transfer is
// polled by the controller's worker, which recovers the interface through
// the abort sequence after each failure.

#include "dev/ipmi/ipmivars.h"

#include "machine/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Carries IPMI requests to the BMC a byte at a time and reads the replies back, using the state
// bits to tell whether the BMC is still in step. The worker started by kcs_startup runs kcs_loop,
// which dequeues requests, passes them to kcs_polled_request and completes them. A failed step
// goes through fail to kcs_error, which tries to bring the interface back to idle before the next
// attempt. ipmi_kcs_attach installs the hooks and needs ipmi_io_spacing set beforehand, from
// SMBIOS or by ipmi_kcs_probe_align. Offset 1 is the status register when read and the command
// register when written.
constexpr int DATA_REG = 0, STATUS_REG = 1, CMD_REG = 1;

constexpr uint8_t KCS_STATUS_OBF = 0x01, KCS_STATUS_IBF = 0x02;
constexpr uint8_t KCS_STATUS_STATE_IDLE = 0, KCS_STATUS_STATE_READ = 1, KCS_STATUS_STATE_WRITE = 2,
                  KCS_STATUS_STATE_ERROR = 3;
constexpr uint8_t KCS_CONTROL_GET_STATUS_ABORT = 0x60, KCS_CONTROL_WRITE_START = 0x61,
                  KCS_CONTROL_WRITE_END = 0x62, KCS_DATA_IN_READ = 0x68;

constexpr int kPollUs = 100;
constexpr int kTries = 3;

// The state is the top two bits: a status of 0x42 is state 1 (read) with IBF still set, and 0xc0
// is state 3 (error).
uint8_t state_of(uint8_t status) { return static_cast<uint8_t>(status >> 6); }

uint8_t status_reg(struct ipmi_softc *sc) { return ipmi_inb(sc, STATUS_REG); }

// How many 100 us polls make up 3 x hz ticks. The worker busy-waits with
// the controller mutex held, so the tick counter may not move while it
// polls: the waits also count their polls.
int wait_polls() { return 3 * 1000000 / kPollUs; }

// Polls until the bit has the wanted value or 3 x hz ticks pass; the last
// status read.
uint8_t wait_for(struct ipmi_softc *sc, uint8_t bit, bool want) {
  uint8_t status = status_reg(sc);
  int start = ticks;
  // The subtraction keeps the tick test right when ticks wraps. If ticks stands still, the poll
  // count ends the wait after 3000000 / 100 = 30000 polls. A timeout is not reported as such;
  // callers judge the returned status.
  for (int polls = 0; ((status & bit) != 0) != want && ticks - start < 3 * hz && polls < wait_polls(); polls++) {
    DELAY(kPollUs);
    status = status_reg(sc);
  }
  return status;
}

uint8_t kcs_wait_for_ibf(struct ipmi_softc *sc, bool want) { return wait_for(sc, KCS_STATUS_IBF, want); }
uint8_t kcs_wait_for_obf(struct ipmi_softc *sc, bool want) { return wait_for(sc, KCS_STATUS_OBF, want); }

// A byte left in the output buffer would later be taken for part of a reply, so it is read and
// dropped.
void kcs_clear_obf(struct ipmi_softc *sc, uint8_t status) {
  if (status & KCS_STATUS_OBF) (void)ipmi_inb(sc, DATA_REG);
}

// Aborts the current transfer and follows the BMC back to idle, in at most two rounds. There is no
// return value: after the last failed round it only prints, and the next request finds out through
// kcs_start_write.
void kcs_error(struct ipmi_softc *sc) {
  for (int retry = 0; retry < 2; retry++) {
    (void)kcs_wait_for_ibf(sc, false);
    ipmi_outb(sc, CMD_REG, KCS_CONTROL_GET_STATUS_ABORT);
    uint8_t status = kcs_wait_for_ibf(sc, false);
    kcs_clear_obf(sc, status);
    if (status & KCS_STATUS_OBF) {
      uint8_t data = ipmi_inb(sc, DATA_REG);
      if (data != 0) device_printf(sc->ipmi_dev, "KCS Error Data %02x\n", data);
    }
    // The zero data byte completes the abort command; the BMC then moves to the read state to hand
    // over its error code.
    ipmi_outb(sc, DATA_REG, 0x00);
    status = kcs_wait_for_ibf(sc, false);
    if (state_of(status) == KCS_STATUS_STATE_READ) {
      (void)kcs_wait_for_obf(sc, true);
      uint8_t data = ipmi_inb(sc, DATA_REG);
      if (data != 0) device_printf(sc->ipmi_dev, "KCS error: %02x\n", data);
      // Acknowledging the error byte with READ lets the BMC leave the read state for idle.
      ipmi_outb(sc, DATA_REG, KCS_DATA_IN_READ);
      status = kcs_wait_for_ibf(sc, false);
    }
    if (state_of(status) == KCS_STATUS_STATE_IDLE) {
      // On reaching idle the BMC still offers one last byte, which has to be taken before a new
      // transfer starts.
      status = kcs_wait_for_obf(sc, true);
      kcs_clear_obf(sc, status);
      return;
    }
  }
  device_printf(sc->ipmi_dev, "KCS Error retry exhausted\n");
}

// Leaves the BMC in the write state, ready for the first message byte. Each refused attempt costs
// a full second of busy-waiting on top of the polls, so ten of them hold the caller for at least
// 10 seconds.
bool kcs_start_write(struct ipmi_softc *sc) {
  uint8_t status = 0;
  for (int retry = 0; retry < 10; retry++) {
    status = kcs_wait_for_ibf(sc, false);
    kcs_clear_obf(sc, status);
    ipmi_outb(sc, CMD_REG, KCS_CONTROL_WRITE_START);
    status = kcs_wait_for_ibf(sc, false);
    if (state_of(status) == KCS_STATUS_STATE_WRITE) break;
    DELAY(1000000);
  }
  if (state_of(status) != KCS_STATUS_STATE_WRITE) return false;
  kcs_clear_obf(sc, status);
  return true;
}

bool kcs_write_byte(struct ipmi_softc *sc, uint8_t data) {
  ipmi_outb(sc, DATA_REG, data);
  uint8_t status = kcs_wait_for_ibf(sc, false);
  if (state_of(status) != KCS_STATUS_STATE_WRITE) return false;
  kcs_clear_obf(sc, status);
  return true;
}

bool kcs_write_last_byte(struct ipmi_softc *sc, uint8_t data) {
  // WRITE_END has to come before the final data byte, since it tells the BMC that the next byte
  // closes the message. The state is not checked after that byte because the BMC then leaves the
  // write state; the first kcs_read_byte checks the outcome.
  ipmi_outb(sc, CMD_REG, KCS_CONTROL_WRITE_END);
  uint8_t status = kcs_wait_for_ibf(sc, false);
  if (state_of(status) != KCS_STATUS_STATE_WRITE) return false;
  kcs_clear_obf(sc, status);
  ipmi_outb(sc, DATA_REG, data);
  return true;
}

// 1 a byte, 2 the end of the message, 0 a failure.
int kcs_read_byte(struct ipmi_softc *sc, uint8_t *data) {
  uint8_t status = kcs_wait_for_ibf(sc, false);
  if (state_of(status) == KCS_STATUS_STATE_READ) {
    (void)kcs_wait_for_obf(sc, true);
    *data = ipmi_inb(sc, DATA_REG);
    // READ asks for the next byte; without it the BMC would not move on to another byte or to
    // idle.
    ipmi_outb(sc, DATA_REG, KCS_DATA_IN_READ);
    return 1;
  }
  if (state_of(status) == KCS_STATUS_STATE_IDLE) {
    (void)kcs_wait_for_obf(sc, true);
    (void)ipmi_inb(sc, DATA_REG);
    return 2;
  }
  return 0;
}

// The step's message, then the recovery.
int fail(struct ipmi_softc *sc, const char *msg) {
  if (msg != nullptr) device_printf(sc->ipmi_dev, "%s", msg);
  kcs_error(sc);
  return 0;
}

void kcs_thread(void *arg) {
  kcs_loop(arg);
  kthread_exit(0);
}

// The thread pointer is stored in ipmi_kthread, which kcs_loop clears again when it ends.
int kcs_startup(struct ipmi_softc *sc) {
  return kthread_create(kcs_thread, sc, &sc->ipmi_kthread, 0, 0, "%s: kcs", device_get_nameunit(sc->ipmi_dev));
}

}  // namespace

extern "C" int kcs_polled_request(struct ipmi_softc *sc, struct ipmi_request *req) {
  if (!kcs_start_write(sc)) return fail(sc, "KCS: Failed to start write\n");
  if (!kcs_write_byte(sc, req->ir_addr)) return fail(sc, "KCS: Failed to write address\n");
  // The last byte of the message goes through kcs_write_last_byte, so with no request data the
  // command byte itself is the last one. With 3 data bytes, the loop sends bytes 0 and 1 and byte
  // 2 closes the message.
  if (req->ir_requestlen == 0) {
    if (!kcs_write_last_byte(sc, req->ir_command)) return fail(sc, "KCS: Failed to write command\n");
  } else {
    if (!kcs_write_byte(sc, req->ir_command)) return fail(sc, "KCS: Failed to write command\n");
    for (int i = 0; i < req->ir_requestlen - 1; i++)
      if (!kcs_write_byte(sc, req->ir_request[i])) {
        device_printf(sc->ipmi_dev, "KCS: Failed to write data byte %d\n", i + 1);
        return fail(sc, nullptr);
      }
    if (!kcs_write_last_byte(sc, req->ir_request[req->ir_requestlen - 1]))
      return fail(sc, "KCS: Failed to write last dta byte\n");
  }

  uint8_t data;
  if (kcs_read_byte(sc, &data) != 1) return fail(sc, "KCS: Failed to read address\n");
  // The reply must echo the request's address, in its reply form, and its command; anything else
  // belongs to another exchange and counts as a failure.
  if (data != IPMI_REPLY_ADDR(req->ir_addr)) return fail(sc, "KCS: Reply address mismatch\n");
  if (kcs_read_byte(sc, &data) != 1) return fail(sc, "KCS: Failed to read command\n");
  if (data != req->ir_command) return fail(sc, "KCS: Command mismatch\n");
  if (kcs_read_byte(sc, &req->ir_compcode) != 1) return fail(sc, "KCS: Failed to read completion code\n");

  int i = 0;
  for (;;) {
    int state = kcs_read_byte(sc, &data);
    if (state == 0) {
      device_printf(sc->ipmi_dev, "KCS: Read failed on byte %d\n", i + 1);
      return fail(sc, nullptr);
    }
    if (state == 2) break;
    // Bytes beyond the buffer are still read, so that the BMC reaches idle, but are not stored. A
    // 10-byte reply to an 8-byte buffer fills 8 bytes and sets ir_replylen to 10, so a reader of
    // ir_reply must also respect ir_replybuflen.
    if (i < req->ir_replybuflen) req->ir_reply[i] = data;
    i++;
  }
  req->ir_replylen = i;
  if (req->ir_replybuflen != 0 && i > req->ir_replybuflen)
    device_printf(sc->ipmi_dev, "KCS: Read short: %zd buffer, %d actual\n", static_cast<ssize_t>(req->ir_replybuflen),
                  i);
  return 1;
}

extern "C" void kcs_loop(void *arg) {
  auto *sc = static_cast<struct ipmi_softc *>(arg);
  mtx_lock(&sc->ipmi_lock);
  while (struct ipmi_request *req = ipmi_dequeue_request(sc)) {
    bool ok = false;
    // A retry resends the whole message from the start, after fail has already run the recovery.
    for (int i = 0; i < kTries && !ok; i++) ok = kcs_polled_request(sc, req) != 0;
    req->ir_error = ok ? 0 : EIO;
    ipmi_complete_request(sc, req);
  }
  // The pointer is cleared before the wakeup and under the lock, so a thread sleeping on its
  // address with this mutex sees the worker gone when it wakes.
  sc->ipmi_kthread = nullptr;
  wakeup(&sc->ipmi_kthread);
  mtx_unlock(&sc->ipmi_lock);
}

extern "C" int ipmi_kcs_attach(struct ipmi_softc *sc) {
  sc->ipmi_startup = kcs_startup;
  sc->ipmi_enqueue_request = ipmi_polled_enqueue_request;
  uint8_t status = status_reg(sc);
  // All ones is what a read returns when no device answers at the address.
  if (status == 0xff) {
    device_printf(sc->ipmi_dev, "couldn't find it\n");
    return ENXIO;
  }
  // A pending byte or a state other than idle is left over from an earlier transfer and would
  // upset the first request.
  if ((status & KCS_STATUS_OBF) || state_of(status) != KCS_STATUS_STATE_IDLE) kcs_error(sc);
  return 0;
}

// Finds the register spacing by sending an abort at spacings 1, 2 and 4 until the status reads
// nonzero. Returns 1 with ipmi_io_spacing set, or 0 if IBF stays set or no spacing fits.
extern "C" int ipmi_kcs_probe_align(struct ipmi_softc *sc) {
  sc->ipmi_io_spacing = 1;
  for (;;) {
    (void)kcs_wait_for_ibf(sc, false);
    ipmi_outb(sc, CMD_REG, KCS_CONTROL_GET_STATUS_ABORT);
    uint8_t status = kcs_wait_for_ibf(sc, false);
    if (status & KCS_STATUS_IBF) return 0;  // nothing answers
    if (status != 0) break;
    // A status of 0 is the wrong register: try the next spacing.
    sc->ipmi_io_spacing <<= 1;
    if (sc->ipmi_io_spacing > 4) return 0;
  }
  uint8_t status = status_reg(sc);
  if (status & KCS_STATUS_OBF) (void)ipmi_inb(sc, DATA_REG);
  // The abort that found the spacing is still open, so it is carried through to idle here.
  ipmi_outb(sc, DATA_REG, 0x00);
  status = kcs_wait_for_ibf(sc, false);
  if (state_of(status) == KCS_STATUS_STATE_READ) {
    (void)kcs_wait_for_obf(sc, true);
    (void)ipmi_inb(sc, DATA_REG);
    ipmi_outb(sc, DATA_REG, KCS_DATA_IN_READ);
    status = kcs_wait_for_ibf(sc, false);
  }
  if (state_of(status) == KCS_STATUS_STATE_IDLE) {
    (void)kcs_wait_for_obf(sc, true);
    (void)ipmi_inb(sc, DATA_REG);
  } else {
    // The spacing still counts as found; ipmi_kcs_attach runs kcs_error if the interface is not
    // idle.
    device_printf(sc->ipmi_dev, "KCS probe: end state %x\n", state_of(status));
  }
  return 1;
}
