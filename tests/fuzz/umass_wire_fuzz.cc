// Fuzz target for what a mass-storage device answers its transport: the
// status wrappers and data of Bulk-Only, the command-block, data and
// status-block stages of CBI, stalls and errors anywhere, through the
// transports' state machines on the USB tests' controller. Every command
// must end at most once, with a residue within what it asked for, and the
// transport must be idle or waiting on a stage afterwards.
//
// Input: byte 0 holds flags (bit 0: CBI instead of Bulk-Only; bit 1: CBI
// status from the interrupt pipe; bit 2: the UFI command set; bit 3: the
// quirk that accepts "USBC" and "USBU" status wrappers). Then records of a
// target byte (low 2 bits: 0 bulk in, 1 interrupt in, 2 control, 3 bulk
// out), a status byte (0 success, 1 stall, else an I/O error), a
// length byte and that many bytes: the answers of those transfers, in
// order; transfers without one succeed with no data.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "../devfw/capture.h"
#include "dev/usb/umass.h"
#include "dev/usb/usbdi.h"
#include "fake_hc.h"
#include "fuzz_replay.h"
#include "sys/bus.h"
#include "sys/endian.h"

extern "C" void init_bounce_pages(void *);

namespace {

using fakehc::answer;
using fakehc::bytes;

constexpr uint8_t kIn = 0x81, kOut = 0x02, kIntr = 0x83;

device_t holder;
uint32_t commands, completed;

void setup_once() {
  if (holder != nullptr) return;
  init_bounce_pages(nullptr);
  (void)root_bus_module_handler(nullptr, MOD_LOAD, nullptr);
  holder = device_add_child(root_bus, "umassfz", 0);
}

struct outcome {
  int calls = 0, residue = 0, status = 0, datalen = 0;
} now;

void record(struct umass_softc *, void *, int residue, int status) {
  now.calls++;
  now.residue = residue;
  now.status = status;
}

int status_of(uint8_t b) {
  switch (b) {
    case 0: return USBD_NORMAL_COMPLETION;
    case 1: return USBD_STALLED;
    default: return USBD_IOERROR;
  }
}

void fail(const char *what, const uint8_t *data, size_t size) {
  fprintf(stderr, "umass_wire_fuzz: %s\n", what);
  for (size_t i = 0; i < size; i++) fprintf(stderr, "%02x", data[i]);
  fprintf(stderr, "\n");
  abort();
}

void run(const uint8_t *data, size_t size) {
  setup_once();
  if (size == 0) return;
  const uint8_t flags = data[0];
  fakehc::controller hc;
  std::deque<answer> control;
  for (size_t i = 1; i + 3 <= size;) {
    const uint8_t target = data[i] & 3, st = data[i + 1];
    size_t len = data[i + 2];
    i += 3;
    if (i + len > size) len = size - i;
    answer a{status_of(st), bytes(data + i, data + i + len)};
    i += len;
    if (target == 0) hc.endpoint[kIn].push_back(a);
    if (target == 1) hc.endpoint[kIntr].push_back(a);
    if (target == 2) control.push_back(a);
    if (target == 3) hc.endpoint[kOut].push_back(a);
  }
  hc.control = [&](const usb_device_request_t &, const bytes &) {
    if (control.empty()) return answer{};
    answer a = control.front();
    control.pop_front();
    return a;
  };

  struct usbd_dev_rec *dev = fakehc::new_device(hc, 2);
  bytes dd = fakehc::device_desc(0x1234, 0x5678, 0x0100);
  memcpy(&dev->ddesc, dd.data(), sizeof dev->ddesc);
  (void)fakehc::configure(dev, fakehc::config(1, 0x80, 50,
                                              {fakehc::iface(0, 0, 3, 8, 6), fakehc::endpoint(kIn, UE_BULK, 64),
                                               fakehc::endpoint(kOut, UE_BULK, 64),
                                               fakehc::endpoint(kIntr, UE_INTERRUPT, 2, 10)}));
  auto *sc = new struct umass_softc();
  sc->sc_dev = holder;
  sc->sc_udev = dev;
  sc->iface = &dev->ifaces[0];
  sc->ifaceno = 0;
  sc->bulkin = kIn;
  sc->bulkout = kOut;
  sc->intrin = kIntr;
  sc->proto = static_cast<uint16_t>(((flags & 1) ? ((flags & 2) ? UMASS_PROTO_CBI_I : UMASS_PROTO_CBI) : UMASS_PROTO_BBB) |
                                    ((flags & 4) ? UMASS_PROTO_UFI : UMASS_PROTO_SCSI));
  sc->quirks = (flags & 8) ? WRONG_CSWSIG : 0;
  (void)usbd_open_pipe(sc->iface, kOut, USBD_EXCLUSIVE_USE, &sc->bulkout_pipe);
  (void)usbd_open_pipe(sc->iface, kIn, USBD_EXCLUSIVE_USE, &sc->bulkin_pipe);
  (void)usbd_open_pipe(sc->iface, kIntr, USBD_EXCLUSIVE_USE, &sc->intrin_pipe);
  for (auto &x : sc->transfer_xfer) x = usbd_alloc_xfer(dev);
  (void)umass_set_transport(sc);
  sc->transfer_state_rec.state = TSTATE_IDLE;

  static uint8_t buf[512];
  const struct {
    uint8_t cmd[12];
    int dir, len;
  } script[] = {{{0x12, 0, 0, 0, 36}, DIR_IN, 36},
                {{0x2a, 0, 0, 0, 0, 0, 0, 0, 1}, DIR_OUT, 512},
                {{0x00}, DIR_NONE, 0},
                {{0x28, 0, 0, 0, 0, 0, 0, 0, 1}, DIR_IN, 512},
                {{0x03, 0, 0, 0, 18}, DIR_IN, 18}};
  for (const auto &c : script) {
    now = {};
    now.datalen = c.len;
    commands++;
    uint8_t cmd[12];
    memcpy(cmd, c.cmd, sizeof cmd);
    sc->transfer(sc, 0, cmd, (flags & 1) ? 12 : 10, buf, c.len, c.dir, 1000, record, &now);
    if (now.calls > 1) fail("a command ended twice", data, size);
    if (now.calls == 1) {
      completed++;
      if (now.residue < 0 || now.residue > c.len) fail("a residue outside the request", data, size);
      if (now.status < STATUS_CMD_OK || now.status > STATUS_WIRE_FAILED) fail("an unknown status", data, size);
      if (sc->transfer_state_rec.state != TSTATE_IDLE) fail("an ended command left the transport busy", data, size);
    } else if (sc->transfer_state_rec.state == TSTATE_IDLE) {
      fail("the transport went idle without ending its command", data, size);
    }
    sc->transfer_state_rec.state = TSTATE_IDLE;  // a status block that was no completion
  }
  umass_reset(sc, record, &now);

  sc->flags |= UMASS_FLAGS_GONE;
  (void)usbd_abort_pipe(sc->bulkout_pipe);
  (void)usbd_abort_pipe(sc->bulkin_pipe);
  (void)usbd_abort_pipe(sc->intrin_pipe);
  for (auto &x : sc->transfer_xfer) (void)usbd_free_xfer(x);
  (void)usbd_close_pipe(sc->bulkout_pipe);
  (void)usbd_close_pipe(sc->bulkin_pipe);
  (void)usbd_close_pipe(sc->intrin_pipe);
  delete sc;
  fakehc::free_device(dev);
  capture::take();
}

bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes rec(uint8_t target, uint8_t status, const bytes &body) {
  bytes b = {target, status, static_cast<uint8_t>(body.size())};
  return b + body;
}

bytes csw(uint32_t tag, uint32_t residue, uint8_t status, uint32_t sig = CSWSIGNATURE) {
  bytes b(13);
  le32enc(b.data(), sig);
  le32enc(b.data() + 4, tag);
  le32enc(b.data() + 8, residue);
  b[12] = status;
  return b;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> v;
  // Bulk-Only: every command answered in order (tags 1 to 5), then a
  // stalled data stage, a short read and a phase error.
  v.push_back(bytes{0} + rec(0, 0, bytes(36, 0x20)) + rec(0, 0, csw(1, 0, 0)) + rec(0, 0, csw(2, 0, 0)) +
              rec(0, 0, csw(3, 0, 1)) + rec(0, 1, {}) + rec(0, 0, csw(4, 512, 0)) + rec(0, 0, bytes(18, 0)) +
              rec(0, 0, csw(5, 0, 2)));
  v.push_back(bytes{8} + rec(0, 0, bytes(36, 0)) + rec(0, 1, {}) + rec(0, 1, {}) + rec(3, 2, {}) +
              rec(0, 0, csw(3, 0, 0, CBWSIGNATURE)) + rec(0, 0, csw(9, 100000, 0)));
  // CBI with status blocks, a stalled command block and a stalled status.
  v.push_back(bytes{3} + rec(0, 0, bytes(36, 0)) + rec(1, 0, {0, 0}) + rec(2, 0, {}) + rec(2, 1, {}) +
              rec(1, 0, {0, 1}) + rec(1, 1, {}) + rec(1, 0, {1, 0}));
  v.push_back(bytes{7} + rec(0, 0, bytes(36, 0)) + rec(1, 0, {0x3a, 0}) + rec(1, 0, {0, 0}) + rec(0, 1, {}));
  v.push_back(bytes{1} + rec(2, 2, {}) + rec(2, 0, {}) + rec(0, 2, {}) + rec(3, 1, {}));
  return v;
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // umass_wire_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 400);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> all = seeds();
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 1, 256); });
  printf("umass_wire_fuzz: %zu seeds, %u mutations each; %u commands, %u ended\n", all.size(), rounds, commands,
         completed);
  return 0;
}
#endif
