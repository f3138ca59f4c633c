// The AT keyboard on the board's controller: its early set-up as the
// console keyboard (the id makes it "AT 101/102"), scan codes to key numbers
// (the prefixed keys, pause both ways, the type-dependent keys), composing a
// character on the keypad, the LEDs and the typematic byte.
#include "bus_fixture.h"

#include <vector>

#include "board_kbdc.h"
#include "console.h"
#include "dev/atkbdc/atkbdreg.h"
#include "sys/errno.h"

namespace {

// Tests call start first: until then kbd and state are null. From there they work through the
// keyboard's own switch entry, feeding raw scan codes in at the controller and reading results
// back.
class Atkbd : public BusMachine {
 protected:
  struct kbd_rec *kbd = nullptr;
  struct atkbd_state *state = nullptr;
  void start(std::vector<std::pair<std::string, std::string>> settings = {}) {
    machine(std::move(settings), {"hint.atkbdc.0.at=isa", "hint.atkbdc.0.port=0x060", "hint.atkbd.0.at=atkbdc",
                 "hint.atkbd.0.irq=1"});
    ASSERT_EQ(atkbd_configure(0), 1);
    kbd = kbd_get_keyboard(kbd_find_keyboard("atkbd", 0));
    ASSERT_NE(kbd, nullptr);
    state = static_cast<struct atkbd_state *>(kbd->kb_data);
  }
  void mode(int m) { ASSERT_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KDSKBMODE, reinterpret_cast<caddr_t>(&m)), 0); }
  // What the keyboard's reads give for these scan codes, NOKEY left out.
  std::vector<u_int> keys(const std::vector<uint8_t> &scancodes) {
    // The driver's state is not reset here, so a sequence may be split over several calls, as the
    // compose test does between an error and the release of alt.
    board_kbdc_inject(scancodes, false);
    std::vector<u_int> got;
    // The read does not wait: NOKEY means the injected codes are used up. ERRKEY is a result like
    // others and is kept.
    for (u_int c; (c = kbdsw[kbd->kb_index]->read_char(kbd, 0)) != NOKEY;) got.push_back(c);
    return got;
  }
};

TEST_F(Atkbd, TheConsoleKeyboardIsFoundAndIdentified) {
  start();
  EXPECT_EQ(kbd->kb_type, KB_101) << "id 0xab 0x83";
  // KB_NO_DEVICE is in the mask but not in the expected value, so the check also proves that flag
  // clear.
  EXPECT_EQ(kbd->kb_flags & (KB_PROBED | KB_INITIALIZED | KB_REGISTERED | KB_NO_DEVICE),
            KB_PROBED | KB_INITIALIZED | KB_REGISTERED);
  EXPECT_EQ(state->ks_mode, K_XLATE);
  // The mask picks translation (0x40), keyboard port disabled (0x10) and keyboard interrupt
  // (0x01).
  EXPECT_EQ(board_kbdc_command_byte() & 0x51, 0x41) << "translation kept, port and interrupt on";
  fresh_msgbuf(MSGBUF_SIZE);
  genkbd_diag(kbd, 1);
  EXPECT_NE(msgbuf_text().find(": atkbd0, AT 101/102 (2), config:0x0"), std::string::npos) << msgbuf_text();
  // A null buffer of length 0 asks for the size needed; a buffer that is too small is refused with
  // -1.
  EXPECT_EQ(kbdsw[kbd->kb_index]->get_state(kbd, nullptr, 0), static_cast<int>(sizeof(struct atkbd_state)));
  char small[4];
  EXPECT_EQ(kbdsw[kbd->kb_index]->get_state(kbd, small, sizeof small), -1);
}

// The BIOS's typematic values are programmed at initialisation; without
// the BIOS's keyboard services the defaults stay.
TEST_F(Atkbd, TheBiosTypematicValuesAreTaken) {
  // The two numbers are indexes of steps, not milliseconds: delay step 3 is 1000 ms and rate step
  // 31 is 504 ms, the pair that typematic packs into 0x7f in the last test.
  start({{"bios.typematic", "3:31"}});
  EXPECT_EQ(kbd->kb_delay1, 1000);
  EXPECT_EQ(kbd->kb_delay2, 504);
}

TEST_F(Atkbd, WithoutTheBiosServicesTheDefaultsStay) {
  start();
  EXPECT_EQ(kbd->kb_delay1, 500);
  EXPECT_EQ(kbd->kb_delay2, 100);
}

TEST_F(Atkbd, ScanCodesBecomeKeyNumbers) {
  start();
  mode(K_CODE);
  // In K_CODE mode a result is the key number, with 0x80 added on release: pause is 0x68 pressed
  // and 0xe8 released. Prefix bytes give no result of their own, so six scan codes of pause come
  // back as two values.
  struct {
    const char *name;
    int type;
    int shift_state;
    std::vector<uint8_t> scancodes;
    std::vector<u_int> keys;
  } cases[] = {
      {"a letter", KB_101, 0, {0x1e, 0x9e}, {0x1e, 0x9e}},
      {"pause", KB_101, 0, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {0x68, 0xe8}},
      {"control-pause", KB_101, 0, {0xe0, 0x46, 0xe0, 0xc6}, {0x68, 0xe8}},
      {"right control, keypad enter, delete", KB_101, 0, {0xe0, 0x1d, 0xe0, 0x1c, 0xe0, 0x53}, {0x5a, 0x59, 0x67}},
      {"an unknown extended key is ignored", KB_101, 0, {0xe0, 0x01, 0x1e}, {0x1e}},
      {"alt with print screen on type 2", KB_101, LALT_BIT, {0xe0, 0x37}, {0x54}},
      {"print screen on type 2", KB_101, 0, {0xe0, 0x37}, {0x5c}},
      {"shift with keypad * on type 1", KB_84, LSHIFT, {0x37}, {0x5c}},
      {"keypad * on type 1", KB_84, 0, {0x37}, {0x37}},
      {"control with num lock on type 1", KB_84, LCTR_BIT, {0x45}, {0x68}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    kbd->kb_type = c.type;
    // Setting the modifiers directly keeps their own scan codes out of the results and stops one
    // case from affecting the next.
    state->ks_state = c.shift_state;
    EXPECT_EQ(keys(c.scancodes), c.keys);
  }
}

TEST_F(Atkbd, AltWithTheKeypadComposesACharacter) {
  start();
  // The digits give no output while alt is down. The value is built in decimal, 6 * 10 + 5 = 65,
  // and delivered after the release of alt.
  constexpr u_int kAltDown = SPCLKEY | LALT, kAltUp = SPCLKEY | RELKEY | LALT;
  // Alt, keypad 6 and 5, alt released: "A".
  EXPECT_EQ(keys({0x38, 0x4d, 0xcd, 0x4c, 0xcc, 0xb8}), (std::vector<u_int>{kAltDown, kAltUp, 65}));
  // 3 0 0 is past a byte: an error at the third digit.
  EXPECT_EQ(keys({0x38, 0x51, 0xd1, 0x52, 0xd2, 0x52}), (std::vector<u_int>{kAltDown, ERRKEY}));
  // The error has dropped the pending value, so releasing alt now yields no character.
  EXPECT_EQ(keys({0xd2, 0xb8}), (std::vector<u_int>{kAltUp}));
  // Another key while a value is pending ends the compose with an error.
  EXPECT_EQ(keys({0x38, 0x4f, 0xcf, 0x1e}), (std::vector<u_int>{kAltDown, ERRKEY}));
  // The key that broke off the compose was consumed by the error; pressed again after alt is up,
  // it is an ordinary letter.
  EXPECT_EQ(keys({0xb8, 0x1e, 0x9e}), (std::vector<u_int>{kAltUp, 'a'}));
}

// The default US layout in translate mode, through the generic translation.
TEST_F(Atkbd, TheDefaultLayoutTranslates) {
  start();
  constexpr uint8_t kShiftDown = 0x2a, kShiftUp = 0xaa, kCtrlDown = 0x1d, kCtrlUp = 0x9d, kAltDown = 0x38,
                    kAltUp = 0xb8;
  // Releasing a character key gives nothing, so a press and release of a is one value. Modifiers,
  // function keys and back tab report their release too, with RELKEY. Shift moves a function key
  // 12 places up, and the keypad's 7 without num lock gives the same action as the grey home key.
  struct {
    const char *name;
    std::vector<uint8_t> scancodes;
    std::vector<u_int> actions;
  } cases[] = {
      {"a, shifted", {0x1e, 0x9e, kShiftDown, 0x1e, 0x9e, kShiftUp},
       {'a', SPCLKEY | LSH, 'A', SPCLKEY | RELKEY | LSH}},
      {"control-c", {kCtrlDown, 0x2e, 0xae, kCtrlUp}, {SPCLKEY | LCTR, 0x03, SPCLKEY | RELKEY | LCTR}},
      {"digits and their shifts", {0x02, 0x82, kShiftDown, 0x03, 0x83, kShiftUp},
       {'1', SPCLKEY | LSH, '@', SPCLKEY | RELKEY | LSH}},
      {"F1, shift-F1", {0x3b, 0xbb, kShiftDown, 0x3b, 0xbb, kShiftUp},
       {SPCLKEY | FKEY | F_FN, SPCLKEY | RELKEY | F_FN, SPCLKEY | LSH, SPCLKEY | FKEY | (F_FN + 12),
        SPCLKEY | RELKEY | (F_FN + 12), SPCLKEY | RELKEY | LSH}},
      {"control-alt-delete", {kCtrlDown, kAltDown, 0xe0, 0x53, 0xe0, 0xd3, kAltUp, kCtrlUp},
       {SPCLKEY | LCTR, SPCLKEY | LALT, SPCLKEY | RBT, SPCLKEY | RELKEY | RBT, SPCLKEY | RELKEY | LALT,
        SPCLKEY | RELKEY | LCTR}},
      {"keypad 7 without num lock, the grey home", {0x47, 0xc7, 0xe0, 0x47, 0xe0, 0xc7},
       {SPCLKEY | FKEY | (F_FN + 48), SPCLKEY | RELKEY | (F_FN + 48), SPCLKEY | FKEY | (F_FN + 48),
        SPCLKEY | RELKEY | (F_FN + 48)}},
      {"num lock, keypad 7", {0x45, 0xc5, 0x47, 0xc7, 0x45, 0xc5},
       {SPCLKEY | NLK, SPCLKEY | RELKEY | NLK, '7', SPCLKEY | NLK, SPCLKEY | RELKEY | NLK}},
      {"shift-tab", {kShiftDown, 0x0f, 0x8f, kShiftUp},
       {SPCLKEY | LSH, SPCLKEY | BKEY | BTAB, SPCLKEY | RELKEY | BTAB, SPCLKEY | RELKEY | LSH}},
  };
  // State carries over from case to case here, so each sequence releases its modifiers, and the
  // num lock case presses the key a second time to turn the lock off again.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(c.scancodes), c.actions);
  }
  // A function key reads as a number; its string is fetched separately, with an explicit length.
  // Number 48 is the home key seen above.
  size_t len = 0;
  const uint8_t *s = genkbd_get_fkeystr(kbd, F_FN + 48, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), len), "\033[H");
  s = genkbd_get_fkeystr(kbd, F_FN + 47, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), len), "\033[{");
  EXPECT_EQ(kbd->kb_accentmap->acc[1].accchar, 0xb4);
}

TEST_F(Atkbd, LedsAndTypematic) {
  start();
  // The keyboard orders its LED bits differently from the lock flags: scroll is 1, num 2 and caps
  // 4, so CLKED | SLKED is sent as 4 + 1 = 5. The value 16 is no lock flag and is refused.
  struct {
    int leds;
    int n_keys;
    int error;
    uint8_t sent;  // the keyboard's LED byte
  } cases[] = {
      {CLKED, 109, 0, 4},  {NLKED, 109, 0, 2},      {SLKED, 109, 0, 1},       {CLKED | SLKED, 109, 0, 5},
      {ALKED, 109, 0, 0},  {ALKED, 256, 0, 4},      {CLKED, 256, 0, 0},       {16, 109, EINVAL, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.leds) + " " + std::to_string(c.n_keys));
    // The size of the keymap decides which lock lights the caps LED: CLKED with 109 keys, ALKED
    // with 256.
    kbd->kb_keymap->n_keys = static_cast<uint16_t>(c.n_keys);
    int leds = c.leds;
    EXPECT_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KDSETLED, reinterpret_cast<caddr_t>(&leds)), c.error);
    if (c.error == 0) {
      EXPECT_EQ(board_kbdc_leds(), c.sent);
      // kb_led keeps the flags as requested, not the byte sent.
      EXPECT_EQ(kbd->kb_led, c.leds);
    }
  }
  // Undoes the loop's change, since the num lock step below sets the LEDs through the same keymap.
  kbd->kb_keymap->n_keys = 109;
  // The delay step sits above the five bits of the rate step: 500 ms is step 1 and 100 ms step 12,
  // so 1 << 5 | 12 = 0x2c. Zeros select the lowest steps.
  EXPECT_EQ(typematic(500, 100), 0x2c);
  EXPECT_EQ(typematic(0, 0), 0);
  EXPECT_EQ(typematic(1000, 504), 0x7f);
  // Delay first, then repeat; both are exact steps, so they come back unrounded.
  int repeat[2] = {250, 34};
  ASSERT_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KDSETREPEAT, reinterpret_cast<caddr_t>(repeat)), 0);
  EXPECT_EQ(kbd->kb_delay1, 250);
  EXPECT_EQ(kbd->kb_delay2, 34);
  int typematic_value[2];
  ASSERT_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KBDGTYPEMATIC, reinterpret_cast<caddr_t>(typematic_value)), 0);
  EXPECT_EQ(typematic_value[0], 250);
  // Setting the lock state also updates the LEDs, which the last check sees as the num lock bit.
  int locks = NLKED;
  ASSERT_EQ(kbdsw[kbd->kb_index]->ioctl(kbd, KDSKBSTATE, reinterpret_cast<caddr_t>(&locks)), 0);
  EXPECT_EQ(state->ks_state & LOCK_MASK, NLKED);
  EXPECT_EQ(board_kbdc_leds(), 2);
}

}  // namespace
