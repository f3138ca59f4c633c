// Fuzz target for what the keyboard sends: arbitrary scan codes through the
// board's controller into the AT keyboard's reads, in each input mode and
// for each keyboard type, with the controller's queues, the keyboard's
// prefix, compose and dead-key state checked after every read.
//
// Input: a form byte (bits 0-1 the mode, bits 2-3 the keyboard type, bit 4
// a key map with an alt-gr layer), then the scan codes; a byte 0x00 lets
// the keyboard read what came so far before the next bytes arrive.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "board_kbdc.h"
#include "dev/atkbdc/atkbdreg.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"

// There is no BIOS behind the target: its typematic queries fail.
struct vm86frame;
extern "C" int __wrap_vm86_intcall(int, struct vm86frame *) { return 1; }

namespace {

struct kbd_rec *kbd;
fuzz::input_log input("kbd_mouse_input_fuzz");
void fuzz_fail(const char *what) { input.fail(what); }

void setup() {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  if (size == 0) return 0;
  input.set(data, size);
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
