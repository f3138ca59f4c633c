// The SMIC system interface: data, control/status and flags registers.
// Each byte of a message is one control code handed over with the busy
// flag; the BMC answers with a status code when it clears busy.

#include "dev/ipmi/ipmivars.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Carries one IPMI request at a time over three registers by polling. The worker started through
// the startup hook runs smic_loop, which takes pending requests under the controller mutex and
// hands them to smic_polled_request. That function writes address, command and data with the
// start, next and end steps, then reads the reply with the matching read steps. The steps share
// the handshake in smic_step, and an unexpected status fails the whole attempt, which the loop
// then begins again.
constexpr int SMIC_DATA = 0, SMIC_CTL_STS = 1, SMIC_FLAGS = 2;

constexpr uint8_t SMIC_STATUS_BUSY = 0x01, SMIC_STATUS_TX_RDY = 0x40, SMIC_STATUS_RX_RDY = 0x80;
constexpr uint8_t SMIC_CC_SMS_WR_START = 0x41, SMIC_CC_SMS_WR_NEXT = 0x42, SMIC_CC_SMS_WR_END = 0x43,
                  SMIC_CC_SMS_RD_START = 0x44, SMIC_CC_SMS_RD_NEXT = 0x45, SMIC_CC_SMS_RD_END = 0x46;
constexpr uint8_t SMIC_SC_SMS_WR_START = 0xc1, SMIC_SC_SMS_WR_NEXT = 0xc2, SMIC_SC_SMS_WR_END = 0xc3,
                  SMIC_SC_SMS_RD_START = 0xc4, SMIC_SC_SMS_RD_NEXT = 0xc5, SMIC_SC_SMS_RD_END = 0xc6,
                  SMIC_SC_SMS_RDY = 0xc0;

// Attempts at a whole request, not at a single byte.
constexpr int kTries = 3;

// The waits poll the flags register without pausing. A BMC that never
// sets the flag would hold the worker (and the controller mutex) for
// good, so a wait gives up after as many polls as three seconds of KCS
// polling make, and the step then fails on the status it reads.
constexpr int kWaitPolls = 30000;

void smic_wait_for(struct ipmi_softc *sc, uint8_t bit, bool want) {
  for (int polls = 0; polls < kWaitPolls; polls++)
    if (((ipmi_inb(sc, SMIC_FLAGS) & bit) != 0) == want) return;
}
void smic_wait_for_tx_okay(struct ipmi_softc *sc) { smic_wait_for(sc, SMIC_STATUS_TX_RDY, true); }
void smic_wait_for_rx_okay(struct ipmi_softc *sc) { smic_wait_for(sc, SMIC_STATUS_RX_RDY, true); }
void smic_wait_for_not_busy(struct ipmi_softc *sc) { smic_wait_for(sc, SMIC_STATUS_BUSY, false); }

void smic_set_busy(struct ipmi_softc *sc) {
  uint8_t flags = ipmi_inb(sc, SMIC_FLAGS);
  // The other flags go back as read, but the 0x22 bits are written as zero: flags of 0x62 go out
  // as 0x41.
  ipmi_outb(sc, SMIC_FLAGS, static_cast<uint8_t>((flags | SMIC_STATUS_BUSY) & ~0x22));
}

// One handshake: the control code (and a data byte to send), busy, and
// the status the BMC leaves.
uint8_t smic_step(struct ipmi_softc *sc, uint8_t code, const uint8_t *data) {
  ipmi_outb(sc, SMIC_CTL_STS, code);
  if (data != nullptr) ipmi_outb(sc, SMIC_DATA, *data);
  // Setting busy hands the registers over, so the code and the data byte must already be in them.
  smic_set_busy(sc);
  smic_wait_for_not_busy(sc);
  return ipmi_inb(sc, SMIC_CTL_STS);
}

bool expect(struct ipmi_softc *sc, uint8_t status, uint8_t want, const char *what) {
  if (status == want) return true;
  uint8_t error = ipmi_inb(sc, SMIC_DATA);
  device_printf(sc->ipmi_dev, "SMIC: %s %02x\n", what, error);
  return false;
}

bool smic_start_write(struct ipmi_softc *sc, uint8_t data) {
  // The first byte waits for an idle interface; the later ones wait for TX ready.
  smic_wait_for_not_busy(sc);
  return expect(sc, smic_step(sc, SMIC_CC_SMS_WR_START, &data), SMIC_SC_SMS_WR_START, "Write did not start");
}

bool smic_write_next(struct ipmi_softc *sc, uint8_t data) {
  smic_wait_for_tx_okay(sc);
  return expect(sc, smic_step(sc, SMIC_CC_SMS_WR_NEXT, &data), SMIC_SC_SMS_WR_NEXT, "Write did not next");
}

bool smic_write_last(struct ipmi_softc *sc, uint8_t data) {
  smic_wait_for_tx_okay(sc);
  return expect(sc, smic_step(sc, SMIC_CC_SMS_WR_END, &data), SMIC_SC_SMS_WR_END, "Write did not end");
}

bool smic_start_read(struct ipmi_softc *sc, uint8_t *data) {
  smic_wait_for_not_busy(sc);
  smic_wait_for_rx_okay(sc);
  if (!expect(sc, smic_step(sc, SMIC_CC_SMS_RD_START, nullptr), SMIC_SC_SMS_RD_START, "Read did not start"))
    return false;
  *data = ipmi_inb(sc, SMIC_DATA);
  return true;
}

// 1 a byte, 2 the last byte, 0 a failure.
int smic_read_byte(struct ipmi_softc *sc, uint8_t *data) {
  smic_wait_for_rx_okay(sc);
  uint8_t status = smic_step(sc, SMIC_CC_SMS_RD_NEXT, nullptr);
  // The end status still comes with a byte, so both cases read the data register. After a 2 the
  // caller must stop and call smic_read_end.
  if (status == SMIC_SC_SMS_RD_NEXT || status == SMIC_SC_SMS_RD_END) {
    *data = ipmi_inb(sc, SMIC_DATA);
    return status == SMIC_SC_SMS_RD_NEXT ? 1 : 2;
  }
  (void)expect(sc, status, SMIC_SC_SMS_RD_NEXT, "Read did not next");
  return 0;
}

bool smic_read_end(struct ipmi_softc *sc) {
  // Success here is 0xc0; the 0xc6 status already came with the last byte.
  return expect(sc, smic_step(sc, SMIC_CC_SMS_RD_END, nullptr), SMIC_SC_SMS_RDY, "Read did not end");
}

void smic_thread(void *arg) {
  smic_loop(arg);
  kthread_exit(0);
}

int smic_startup(struct ipmi_softc *sc) {
  return kthread_create(smic_thread, sc, &sc->ipmi_kthread, 0, 0, "%s: smic", device_get_nameunit(sc->ipmi_dev));
}

}  // namespace

extern "C" int smic_polled_request(struct ipmi_softc *sc, struct ipmi_request *req) {
  if (!smic_start_write(sc, req->ir_addr)) return 0;
  // The last byte needs the end code, so without data the command itself is last. With three data
  // bytes the order is start(address), next(command), next(0), next(1), end(2).
  if (req->ir_requestlen == 0) {
    if (!smic_write_last(sc, req->ir_command)) return 0;
  } else {
    if (!smic_write_next(sc, req->ir_command)) return 0;
    for (int i = 0; i < req->ir_requestlen - 1; i++)
      if (!smic_write_next(sc, req->ir_request[i])) return 0;
    if (!smic_write_last(sc, req->ir_request[req->ir_requestlen - 1])) return 0;
  }

  uint8_t data;
  if (!smic_start_read(sc, &data)) return 0;
  // A reply carries the next network function: address 0x18 (function 6, LUN 0) must come back as
  // 0x1c.
  if (data != IPMI_REPLY_ADDR(req->ir_addr)) {
    device_printf(sc->ipmi_dev, "SMIC: Reply address mismatch\n");
    return 0;
  }
  // A 2 fails as well, because a completion code must still follow the command byte.
  if (smic_read_byte(sc, &data) != 1 || data != req->ir_command) {
    device_printf(sc->ipmi_dev, "SMIC: Command mismatch\n");
    return 0;
  }
  // A 2 here is a reply without data: the loop is skipped and the reply length is 0.
  int state = smic_read_byte(sc, &req->ir_compcode);
  if (state == 0) return 0;
  int i = 0;
  while (state == 1) {
    state = smic_read_byte(sc, &data);
    if (state == 0) return 0;
    // Bytes past the buffer are read and counted but dropped. With room for 4 and 6 sent, 4 are
    // stored and ir_replylen is 6.
    if (i < req->ir_replybuflen) req->ir_reply[i] = data;
    i++;
  }
  if (!smic_read_end(sc)) return 0;
  req->ir_replylen = i;
  if (req->ir_replybuflen != 0 && i > req->ir_replybuflen)
    device_printf(sc->ipmi_dev, "SMIC: Read short: %zd buffer, %d actual\n",
                  static_cast<ssize_t>(req->ir_replybuflen), i);
  return 1;
}

extern "C" void smic_loop(void *arg) {
  auto *sc = static_cast<struct ipmi_softc *>(arg);
  mtx_lock(&sc->ipmi_lock);
  while (struct ipmi_request *req = ipmi_dequeue_request(sc)) {
    bool ok = false;
    for (int i = 0; i < kTries && !ok; i++) ok = smic_polled_request(sc, req) != 0;
    req->ir_error = ok ? 0 : EIO;
    // The request may be freed once completed, so it is not touched afterwards.
    ipmi_complete_request(sc, req);
  }
  // Cleared and signalled under the mutex, so a sleeper on this address that holds the mutex when
  // it wakes finds null.
  sc->ipmi_kthread = nullptr;
  wakeup(&sc->ipmi_kthread);
  mtx_unlock(&sc->ipmi_lock);
}

extern "C" int ipmi_smic_attach(struct ipmi_softc *sc) {
  sc->ipmi_startup = smic_startup;
  sc->ipmi_enqueue_request = ipmi_polled_enqueue_request;
  // All ones is what a read that no device answers usually gives.
  if (ipmi_inb(sc, SMIC_FLAGS) == 0xff) {
    device_printf(sc->ipmi_dev, "couldn't find it\n");
    return ENXIO;
  }
  return 0;
}
