// Fuzz target for what the keyboard and the mouse send: arbitrary scan
// codes through the board's controller into the AT keyboard's reads, in
// each input mode and for each keyboard type, with the controller's queues,
// the keyboard's prefix, compose and dead-key state checked after every
// read; and arbitrary mouse bytes through the mouse's interrupt and packet
// processing for every model and level, its byte queue, packet ring and
// packet lengths checked after every burst.
//
// Input: a form byte. Without bit 5: bits 0-1 the mode, bits 2-3 the
// keyboard type, bit 4 a key map with an alt-gr layer, then the scan codes;
// a byte 0x00 lets the keyboard read what came so far before the next bytes
// arrive. With bit 5 (the mouse): the next byte picks the model (bits 0-3),
// the level (bits 4-5) and acceleration (bit 6), a third the touchpad's
// capabilities; then the mouse bytes, taken in bursts of up to 16.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "board_kbdc.h"
#include "dev/atkbdc/atkbdreg.h"
#include "dev/atkbdc/psmvar.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"

// There is no BIOS behind the target: its typematic queries fail.
struct vm86frame;
extern "C" int __wrap_vm86_intcall(int, struct vm86frame *) { return 1; }
// The board answers at once: the controller layer's waits and the mouse's
// drains need no time here (a real delay would make every re-initialisation
// cost a quarter of a second).
extern "C" void __wrap_DELAY(int) {}

namespace {

struct kbd_rec *kbd;
fuzz::input_log input("kbd_mouse_input_fuzz");
void fuzz_fail(const char *what) { input.fail(what); }

// The models with their sync masks and packet sizes.
struct model {
  int model;
  unsigned char syncmask;
  int size;
};
const model models[] = {
    {MOUSE_MODEL_NET, 0x08, 4},        {MOUSE_MODEL_NETSCROLL, 0xc8, 6}, {MOUSE_MODEL_MOUSEMANPLUS, 0x08, 3},
    {MOUSE_MODEL_EXPLORER, 0x08, 4},   {MOUSE_MODEL_4D, 0x08, 3},        {MOUSE_MODEL_4DPLUS, 0xc8, 3},
    {MOUSE_MODEL_INTELLI, 0x08, 4},    {MOUSE_MODEL_GLIDEPOINT, 0xc0, 3}, {MOUSE_MODEL_THINK, 0x80, 3},
    {MOUSE_MODEL_VERSAPAD, 0xe8, 6},   {MOUSE_MODEL_SYNAPTICS, 0xc0, 6}, {MOUSE_MODEL_GENERIC, 0xc0, 3},
};
struct psm_softc mouse_sc;

void setup() {
  // The mouse's watchdog and soft interrupt take pool callouts; a kernel
  // without start-up parameters sizes no pool.
  if (ncallout == 0) ncallout = 64;
  if (hz <= 0) hz = 100;
  if (atkbd_configure(0) != 1) fuzz_fail("no keyboard");
  kbd = kbd_get_keyboard(kbd_find_keyboard("atkbd", 0));
  if (kbd == nullptr) fuzz_fail("not registered");
}

void check(const struct atkbd_state *st, u_int action) {
  KBDC k = st->kbdc;
  for (const struct kqueue_ring *q : {&k->kbd, &k->aux})
    if (q->head < 0 || q->head >= KBDQ_BUFSIZE || q->tail < 0 || q->tail >= KBDQ_BUFSIZE)
      fuzz_fail("a queue index is out of its ring");
  if (st->ks_prefix != 0 && st->ks_prefix != 0xe0 && st->ks_prefix != 0xe1 && st->ks_prefix != 0x1d)
    fuzz_fail("an unknown prefix");
  if (st->ks_accents < 0 || st->ks_accents > NUM_DEADKEYS) fuzz_fail("accent out of range");
  if (st->ks_mode == K_XLATE && action != NOKEY && action != ERRKEY && action > 0xffff)
    fuzz_fail("an action past the markers");
  if (st->ks_mode == K_RAW && action > 0xff && action != NOKEY) fuzz_fail("raw byte too big");
}

void read_all(struct atkbd_state *st) {
  for (int n = 0; n < 4096; n++) {
    u_int action = kbdsw[kbd->kb_index]->read_char(kbd, 0);
    check(st, action);
    if (action == NOKEY) return;
  }
  fuzz_fail("the reads never end");
}

void check_mouse(const struct psm_softc *sc) {
  if (sc->queue.count < 0 || sc->queue.count > PSM_BUFSIZE) fuzz_fail("the byte queue's count");
  if (sc->queue.head < 0 || sc->queue.head >= PSM_BUFSIZE || sc->queue.tail < 0 || sc->queue.tail >= PSM_BUFSIZE)
    fuzz_fail("a byte queue index is out of its ring");
  if ((sc->queue.head + sc->queue.count) % PSM_BUFSIZE != sc->queue.tail) fuzz_fail("the byte queue's count drifted");
  if (sc->pqueue_start < 0 || sc->pqueue_start >= PSM_PACKETQUEUE || sc->pqueue_end < 0 ||
      sc->pqueue_end >= PSM_PACKETQUEUE)
    fuzz_fail("a packet ring index is out of its ring");
  for (const struct psm_packetbuf &p : sc->pqueue)
    if (p.inputbytes < 0 || p.inputbytes > MOUSE_PS2_MAXPACKET) fuzz_fail("a packet's length");
  if (sc->pqueue[sc->pqueue_end].inputbytes >= sc->mode.packetsize) fuzz_fail("a full packet left uncommitted");
}

void mouse_input(const uint8_t *data, size_t size) {
  struct psm_softc *sc = &mouse_sc;
  if (sc->kbdc == nullptr) sc->kbdc = static_cast<struct atkbd_state *>(kbd->kb_data)->kbdc;
  uint8_t form = size > 1 ? data[1] : 0, caps = size > 2 ? data[2] : 0;
  const model &m = models[(form & 0x0f) % (sizeof models / sizeof models[0])];
  untimeout(psmtimeout, sc, sc->callout);
  KBDC k = sc->kbdc;
  *sc = psm_softc{};
  sc->kbdc = k;
  sc->state = PSM_VALID | PSM_OPEN;
  sc->config = PSM_CONFIG_NOIDPROBE;  // a re-initialisation keeps the model
  sc->hw.model = m.model;
  sc->mode.packetsize = m.size;
  sc->mode.syncmask[0] = m.syncmask;
  sc->mode.level = ((form >> 4) & 3) % 3;
  sc->mode.accelfactor = (form & 0x40) ? 2 : 0;
  sc->mode.rate = 100;
  sc->mode.resolution = 2;
  sc->flags = PSM_NEED_SYNCBITS;
  sc->synhw.capExtended = caps & 1;
  sc->synhw.capPassthrough = (caps >> 1) & 1;
  sc->synhw.capFourButtons = (caps >> 2) & 1;
  sc->syn_directional_scrolls = (caps >> 3) & 1;
  sc->syn_low_speed_threshold = 20;
  sc->syn_min_movement = 2;
  sc->syn_squelch_level = 3;
  psm_synaptics_support = 1;
  for (size_t i = 3; i < size; i += 16) {
    std::vector<uint8_t> burst(data + i, data + std::min(size, i + 16));
    board_kbdc_inject(burst, true);
    psmintr(sc);
    // The soft interrupt's timer does not run here: it is run at once.
    if (sc->state & PSM_SOFTARMED) untimeout(psmsoftintr, sc, sc->softcallout);
    psmsoftintr(sc);
    check_mouse(sc);
    if (sc->queue.count > PSM_BUFSIZE / 2) sc->queue = psm_ringbuf{};  // a reader took them
  }
  untimeout(psmtimeout, sc, sc->callout);
  sc->callout.callout = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  if (size == 0) return 0;
  input.set(data, size);
  if (data[0] & 0x20) {
    mouse_input(data, size);
    return 0;
  }
  auto *st = static_cast<struct atkbd_state *>(kbd->kb_data);
  int mode = data[0] & 3;
  if (mode == 3) mode = K_XLATE;
  (void)kbdsw[kbd->kb_index]->ioctl(kbd, KDSKBMODE, reinterpret_cast<caddr_t>(&mode));
  kbd->kb_type = (data[0] >> 2) & 3;
  kbd->kb_keymap->n_keys = (data[0] & 0x10) ? NUM_KEYS : 109;
  kbdsw[kbd->kb_index]->clear_state(kbd);
  st->ks_state = 0;
  st->ks_prefix = 0;
  std::vector<uint8_t> burst;
  for (size_t i = 1; i < size; i++) {
    if (data[i] == 0 || burst.size() == 24) {
      board_kbdc_inject(burst, false);
      burst.clear();
      read_all(st);
    }
    if (data[i] != 0) burst.push_back(data[i]);
  }
  board_kbdc_inject(burst, false);
  read_all(st);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // kbd_mouse_input_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 300);
  std::vector<fuzz::Input> seeds = {
      {0x01, 0x1e, 0x9e, 0x2a, 0x1e, 0x9e, 0xaa},                          // letters, shifted
      {0x02, 0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5, 0x00, 0xe0, 0x46, 0xe0, 0xc6},  // pause both ways
      {0x01, 0x38, 0x4d, 0xcd, 0x4c, 0xcc, 0xb8, 0x38, 0x51, 0x52, 0x52, 0xb8},  // compose
      {0x05, 0x1a, 0x9a, 0x1a, 0x12, 0x92, 0x3a, 0xba, 0x1e, 0x9e, 0x45, 0x47},  // dead keys, locks
      {0x19, 0x38, 0xb8, 0x1e, 0x9e, 0xe0, 0x38, 0xe0, 0xb8, 0xe0, 0x37, 0x1d, 0x38, 0x53},
      {0x00, 0xfa, 0xaa, 0xee, 0xfe, 0xfc, 0x00, 0xff},
      // The mouse: a generic one at level 1, an IntelliMouse at level 2, a
      // touchpad, and a byte stream out of step.
      {0x20, 0x1b, 0x00, 0x09, 0x1e, 0x00, 0x38, 0xfe, 0xff, 0x08, 0x00, 0x00},
      {0x20, 0x26, 0x00, 0x08, 0x00, 0x00, 0x00, 0x69, 0x02, 0xfd, 0xff, 0x08, 0x01, 0x01, 0x40},
      {0x20, 0x0a, 0x0f, 0x80, 0x01, 0x40, 0xc0, 0x10, 0x20, 0xa0, 0x02, 0x50, 0xc0, 0x12, 0x22, 0x80, 0x00},
      {0x20, 0x0b, 0x00, 0x08, 0x00, 0x00, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8, 0x08},
  };
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, LLVMFuzzerTestOneInput,
               [](const fuzz::Input &s, uint32_t &st) { return fuzz::mutate(s, st, 1, 64); });
  fprintf(stderr, "kbd_mouse_input_fuzz: %zu seeds, %u mutations each\n", seeds.size(), rounds);
  return 0;
}
#endif
