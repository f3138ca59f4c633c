// The keyboard registry against a recording driver: growth of the slot
// arrays, one client at a time, the search; the generic translation of key
// numbers through a small key map with dead keys, lock keys and the shift
// keys that toggle alt lock; the common ioctls with the change restriction
// for a user and for root, and the bounds of the set forms.
#include <string>
#include <vector>

#include "console.h"
#include "dev/kbd/kbdreg.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

// What the recording driver was asked.
std::vector<int> leds_set;
int states_cleared;

int rec_ioctl(struct kbd_rec *, u_long cmd, caddr_t data) {
  if (cmd == KDSETLED) leds_set.push_back(*reinterpret_cast<int *>(data));
  return 0;
}
void rec_clear_state(struct kbd_rec *) { states_cleared++; }

struct kbd_switch rec_switch = [] {
  struct kbd_switch sw = {};
  sw.ioctl = rec_ioctl;
  sw.clear_state = rec_clear_state;
  sw.get_fkeystr = genkbd_get_fkeystr;
  sw.diag = genkbd_diag;
  return sw;
}();
struct kbd_driver_rec rec_driver = {nullptr, "kbdrec", &rec_switch, nullptr};

// Key numbers of the test map.
constexpr int kEsc = 1, kA = 30, kE = 18, kQ = 16, kSpace = 57, kShift = 42, kCaps = 58, kAcute = 40,
              kGrave = 41, kAltA = 56, kF1 = 59, kBtab = 15, kCtrl = 29, kTilde = 43;

keyent_t chars(uint8_t c, uint8_t shifted, uint8_t flags = 0) {
  keyent_t k = {};
  for (int s = 0; s < 8; s++) k.map[s] = (s & 1) ? shifted : c;
  k.flgs = flags;
  return k;
}
keyent_t special(uint8_t action) {
  keyent_t k = {};
  for (int s = 0; s < 8; s++) k.map[s] = action;
  k.spcl = 0xff;
  return k;
}

class Kbd : public ::testing::Test {
 protected:
  keymap_t keymap = {};
  accentmap_t accents = {};
  fkeytab_t fkeys[4] = {};
  struct kbd_rec kbd = {};
  int shift = 0, accent = 0;
  // A user (uid 1000) or root as the calling thread.
  struct proc p = {};
  struct thread td = {};
  struct ucred cred = {};

  void SetUp() override {
    (void)kbd_add_driver(&rec_driver);
    keymap.n_keys = NUM_KEYS;
    keymap.key[kA] = chars('a', 'A', FLAG_LOCK_C);
    keymap.key[kE] = chars('e', 'E', FLAG_LOCK_C);
    keymap.key[kQ] = chars('q', 'Q', FLAG_LOCK_C);
    keymap.key[kSpace] = chars(' ', ' ');
    keymap.key[kShift] = special(LSH);
    keymap.key[kCtrl] = special(LCTR);
    keymap.key[kCaps] = special(CLK);
    keymap.key[kAcute] = special(F_ACC + 1);
    keymap.key[kGrave] = special(F_ACC);
    keymap.key[kTilde] = special(F_ACC + 3);  // no such dead key in the map
    keymap.key[kAltA] = special(LALTA);
    keymap.key[kF1] = special(F_FN);
    keymap.key[kBtab] = special(BTAB);
    keymap.key[kEsc] = chars(0x1b, 0x1b);
    keymap.key[kEsc].map[6] = RBT;  // control-alt-escape reboots
    keymap.key[kEsc].spcl = 0x80 >> 6;
    accents.n_accs = 2;
    accents.acc[0].accchar = '`';
    accents.acc[0].map[0][0] = 'a';
    accents.acc[0].map[0][1] = 0xe0;
    accents.acc[1].accchar = 0xb4;
    accents.acc[1].map[0][0] = 'e';
    accents.acc[1].map[0][1] = 0xe9;
    accents.acc[1].map[1][0] = 'a';
    accents.acc[1].map[1][1] = 0xe1;
    fkeys[0] = {{'\033', '[', 'M'}, 3};
    kbd_init_struct(&kbd, "kbdrec", KB_101, 0, 0x10003, 0x60, 5);
    kbd_set_maps(&kbd, &keymap, &accents, fkeys, 4);
    leds_set.clear();
    states_cleared = 0;
    mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_proc = &p;
    td.td_ucred = &cred;
    __pcpu.pc_curthread = &td;
  }
  void TearDown() override {
    if (kbd.kb_flags & KB_VALID) {
      if (kbd.kb_flags & KB_BUSY) (void)kbd_release(&kbd, kbd.kb_token);
      EXPECT_EQ(kbd_unregister(&kbd), 0);
    }
    __pcpu.pc_curthread = nullptr;
    mtx_destroy(&p.p_mtx);
    (void)kbd_delete_driver(&rec_driver);
    keymap_restrict_change = 0;
  }
  int key(int keycode, bool up = false) { return genkbd_keyaction(&kbd, keycode, up, &shift, &accent); }
  // A press and its release; the press's action.
  int tap(int keycode) {
    int action = key(keycode);
    (void)key(keycode, true);
    return action;
  }
};

// The registry's arrays grow from one slot to four and then to eight; the
// slots keep their records across the growth. Run in a fresh process, the
// registry as start-up leaves it.
bool registry_grows_by_four() {
  fresh_msgbuf(MSGBUF_SIZE);
  bootverbose = 1;
  std::vector<struct kbd_rec> recs(6);
  std::vector<int> sizes;
  for (int i = 0; i < 6; i++) {
    kbd_init_struct(&recs[i], "kbdrec", KB_OTHER, i, 0, 0, 0);
    if (kbd_register(&recs[i]) != i) return false;
    sizes.push_back(keyboards);
  }
  return sizes == std::vector<int>{1, 4, 4, 4, 8, 8} && kbd_get_keyboard(0) == &recs[0] &&
         kbd_get_keyboard(5) == &recs[5] &&
         msgbuf_text().find("kbd: new array size 4\nkbd: new array size 8\n") != std::string::npos;
}

TEST_F(Kbd, TheRegistryGrowsByFourSlots) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(registry_grows_by_four() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Registration, search, one client at a time, unregistration past a client.
TEST_F(Kbd, OneClientHoldsAKeyboardAndTheSearchFindsValidOnes) {
  struct kbd_rec nameless = {};
  kbd_init_struct(&nameless, "nosuchdriver", KB_OTHER, 0, 0, 0, 0);
  EXPECT_EQ(kbd_register(&nameless), -1) << "no driver of that name";
  int index = kbd_register(&kbd);
  ASSERT_GE(index, 0);
  EXPECT_EQ(kbd.kb_flags & (KB_VALID | KB_BUSY), KB_VALID);
  EXPECT_EQ(kbd.kb_config, 0x3) << "probe-only is never stored";
  EXPECT_EQ(kbd_get_switch("kbdrec"), &rec_switch);
  EXPECT_EQ(kbd_find_keyboard("kbdrec", 0), index);
  EXPECT_EQ(kbd_find_keyboard("kbdrec", 1), -1);
  EXPECT_EQ(kbd_find_keyboard2("*", -1, index), index);
  EXPECT_EQ(kbd_find_keyboard2("*", -1, keyboards), -1);
  EXPECT_EQ(kbd_find_keyboard2("*", -1, -1), -1);

  static int events[2], veto;
  kbd_callback_func_t *cb = [](struct kbd_rec *, int event, void *) {
    events[event]++;
    return veto;
  };
  int client1, client2;
  EXPECT_EQ(kbd_allocate("kbdrec", 0, &client1, nullptr, nullptr), -1) << "no callback";
  EXPECT_EQ(kbd_allocate("kbdrec", 0, &client1, cb, nullptr), index);
  EXPECT_EQ(states_cleared, 1);
  EXPECT_EQ(kbd_allocate("kbdrec", 0, &client2, cb, nullptr), -1) << "busy";
  EXPECT_EQ(kbd_release(&kbd, &client2), EPERM);
  EXPECT_EQ(kbd_change_callback(&kbd, &client2, cb, nullptr), EPERM);
  EXPECT_EQ(kbd_change_callback(&kbd, &client1, nullptr, nullptr), EINVAL);
  // The client is told of the unloading; it may veto, and a keyboard it
  // keeps stays registered.
  veto = EAGAIN;
  EXPECT_EQ(kbd_unregister(&kbd), EAGAIN);
  veto = 0;
  EXPECT_EQ(kbd_unregister(&kbd), EBUSY);
  EXPECT_EQ(events[KBDIO_UNLOADING], 2);
  EXPECT_EQ(kbd_release(&kbd, &client1), 0);
  EXPECT_EQ(kbd_release(&kbd, &client1), EINVAL) << "not held";
  EXPECT_EQ(kbd_unregister(&kbd), 0);
  EXPECT_EQ(kbd_get_keyboard(index), nullptr);
  EXPECT_EQ(kbd_unregister(&kbd), ENOENT);
  EXPECT_EQ(kbd_find_keyboard("kbdrec", 0), -1);
  EXPECT_EQ(kbd_add_driver(&rec_driver), EINVAL) << "already on the list";
}

// The translation of presses and releases through the key map.
TEST_F(Kbd, KeysTranslateThroughTheMapWithDeadKeysAndLocks) {
  ASSERT_GE(kbd_register(&kbd), 0);
  struct step {
    const char *what;
    std::vector<std::pair<int, bool>> keys;  // (key, released)
    int action;                               // of the last key
  };
  const step steps[] = {
      {"a letter", {{kA, false}}, 'a'},
      {"its release, recorded nothing", {{kA, true}}, NOKEY},
      {"shifted", {{kShift, false}, {kA, false}}, 'A'},
      {"the shift's release", {{kShift, true}}, SPCLKEY | RELKEY | LSH},
      {"caps lock", {{kCaps, false}, {kCaps, true}, {kA, false}}, 'A'},
      {"caps lock with shift", {{kShift, false}, {kA, false}}, 'a'},
      {"caps lock off", {{kShift, true}, {kCaps, false}, {kCaps, true}, {kA, false}}, 'a'},
      {"dead key twice", {{kAcute, false}, {kAcute, true}, {kAcute, false}}, 0xb4},
      {"dead key, space", {{kAcute, false}, {kAcute, true}, {kSpace, false}}, 0xb4},
      {"dead key, paired letter", {{kAcute, false}, {kAcute, true}, {kE, false}}, 0xe9},
      {"dead key, unpaired letter", {{kAcute, false}, {kAcute, true}, {kQ, false}}, ERRKEY},
      {"another dead key replaces it", {{kAcute, false}, {kAcute, true}, {kGrave, false}, {kGrave, true},
                                        {kA, false}}, 0xe0},
      {"a dead key the map lacks", {{kTilde, false}}, ERRKEY},
      {"dead key, then a function key", {{kTilde, true}, {kAcute, false}, {kAcute, true}, {kF1, false}}, ERRKEY},
      {"a function key", {{kF1, true}, {kF1, false}}, SPCLKEY | FKEY | F_FN},
      {"back-tab", {{kF1, true}, {kBtab, false}}, SPCLKEY | BKEY | BTAB},
      {"control-alt-escape", {{kBtab, true}, {kCtrl, false}, {kAltA, false}, {kEsc, false}}, SPCLKEY | RBT},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.what);
    int action = 0;
    for (auto [k, up] : s.keys) action = key(k, up);
    EXPECT_EQ(action, s.action);
  }
  // The caps lock's two presses set the LEDs: on, then off.
  EXPECT_EQ(leds_set, (std::vector<int>{CLKED, 0}));
}

// The alt keys that toggle alt lock: alone, the release flips alt lock (and
// the alt-gr layer with it); with another key between, it does not. A key
// keeps its press's action until its release.
TEST_F(Kbd, AnAltPressedAloneTogglesAltLock) {
  ASSERT_GE(kbd_register(&kbd), 0);
  keymap.key[kA + 128] = chars('x', 'X');  // the alt-gr layer of the letter
  keymap.key[kAltA + 128] = special(LALTA);
  EXPECT_EQ(key(kAltA), SPCLKEY | LALT);
  EXPECT_EQ(shift & (LALT_BIT | SHIFTAON), LALT_BIT | SHIFTAON);
  EXPECT_EQ(key(kAltA, true), SPCLKEY | RELKEY | LALT);
  EXPECT_EQ(shift & (LOCK_MASK | ALKDOWN | LALT_BIT | SHIFTAON), ALKED);
  EXPECT_EQ(leds_set, std::vector<int>{ALKED});
  EXPECT_EQ(tap(kA), 'x') << "the alt-gr layer";
  (void)key(kAltA);
  (void)tap(kA);
  (void)key(kAltA, true);
  EXPECT_EQ(shift & LOCK_MASK, ALKED) << "not alone: alt lock stays";
  EXPECT_EQ(tap(kAltA), SPCLKEY | LALT);
  EXPECT_EQ(shift & LOCK_MASK, 0);
  // The map changes while a shift key is down: its release still undoes it.
  (void)key(kShift);
  keymap.key[kShift] = special(F_FN + 5);
  EXPECT_EQ(key(kShift, true), SPCLKEY | RELKEY | LSH);
  EXPECT_EQ(shift & SHIFTS, 0);
}

// The common ioctls, the restriction on changes, and the bounds of the set
// forms.
TEST_F(Kbd, CommonIoctlsChangeTheMapsWithinTheRestriction) {
  ASSERT_GE(kbd_register(&kbd), 0);
  keyboard_info_t ki = {};
  ASSERT_EQ(genkbd_commonioctl(&kbd, KDGKBINFO, reinterpret_cast<caddr_t>(&ki)), 0);
  EXPECT_STREQ(ki.kb_name, "kbdrec");
  EXPECT_EQ(ki.kb_type, KB_101);
  EXPECT_EQ(ki.kb_flags & KB_VALID, KB_VALID);
  int typematic[2];
  ASSERT_EQ(genkbd_commonioctl(&kbd, KBDGTYPEMATIC, reinterpret_cast<caddr_t>(typematic)), 0);
  EXPECT_EQ(typematic[0], 500);
  EXPECT_EQ(typematic[1], 100);
  EXPECT_EQ(genkbd_commonioctl(&kbd, 0x20004b99, nullptr), -3) << "not a common ioctl";

  // Installing a key map clears the accent map.
  keymap_t map = keymap;
  ASSERT_EQ(genkbd_commonioctl(&kbd, PIO_KEYMAP, reinterpret_cast<caddr_t>(&map)), 0);
  EXPECT_EQ(accents.n_accs, 0);
  EXPECT_EQ(accents.acc[1].accchar, 0);

  // The bounds of one key entry and one function key, both ways.
  keyarg_t ka = {NUM_KEYS, chars('z', 'Z')};
  fkeyarg_t fk = {4, "\033[Q", 3};
  EXPECT_EQ(genkbd_commonioctl(&kbd, GIO_KEYMAPENT, reinterpret_cast<caddr_t>(&ka)), EINVAL);
  EXPECT_EQ(genkbd_commonioctl(&kbd, PIO_KEYMAPENT, reinterpret_cast<caddr_t>(&ka)), EINVAL);
  EXPECT_EQ(genkbd_commonioctl(&kbd, GETFKEY, reinterpret_cast<caddr_t>(&fk)), EINVAL);
  EXPECT_EQ(genkbd_commonioctl(&kbd, SETFKEY, reinterpret_cast<caddr_t>(&fk)), EINVAL);
  size_t len = 0;
  EXPECT_EQ(genkbd_get_fkeystr(&kbd, F_FN + 4, &len), nullptr) << "at the table's size";
  const uint8_t *s = genkbd_get_fkeystr(&kbd, F_FN, &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(s), len), "\033[M");
  fk = {3, {}, 40};
  memcpy(fk.keydef, "0123456789abcdef", MAXFK);
  ASSERT_EQ(genkbd_commonioctl(&kbd, SETFKEY, reinterpret_cast<caddr_t>(&fk)), 0);
  EXPECT_EQ(fkeys[3].len, MAXFK) << "the length is capped";

  // Who may change what, by restriction level, as a user and as root.
  struct {
    int level;
    uid_t uid;
    u_long cmd;
    int key;  // the entry changed
    keyent_t to;
    int error;
  } cases[] = {
      {1, 1000, PIO_KEYMAPENT, kQ, chars('w', 'W'), 0},
      {1, 1000, PIO_KEYMAPENT, kEsc, chars(0x1b, 0x1b), EPERM},  // takes the reboot away
      {1, 1000, PIO_KEYMAPENT, kQ, special(RBT), EPERM},         // puts it elsewhere
      {1, 1000, PIO_KEYMAP, kQ, special(HALT), EPERM},
      {1, 0, PIO_KEYMAPENT, kEsc, chars(0x1b, 0x1b), 0},
      {2, 1000, PIO_KEYMAPENT, kA, chars('a', 'A'), EPERM},  // only the lock flag differs
      {2, 1000, PIO_KEYMAPENT, kA, chars('a', 'A', FLAG_LOCK_C), 0},
      {0, 1000, PIO_KEYMAPENT, kEsc, chars(0x1b, 0x1b), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.uid) + " key " + std::to_string(c.key));
    keymap = map;
    keymap_restrict_change = c.level;
    cred.cr_uid = c.uid;
    keymap_t whole = keymap;
    whole.key[c.key] = c.to;
    keyarg_t one = {static_cast<uint16_t>(c.key), c.to};
    caddr_t arg = c.cmd == PIO_KEYMAP ? reinterpret_cast<caddr_t>(&whole) : reinterpret_cast<caddr_t>(&one);
    EXPECT_EQ(genkbd_commonioctl(&kbd, c.cmd, arg), c.error);
    keyent_t now = keymap.key[c.key];
    keyent_t want = c.error == 0 ? c.to : map.key[c.key];
    EXPECT_EQ(memcmp(&now, &want, sizeof now), 0) << "a refused change leaves the map";
  }
  // Accent maps from level 3, function keys from level 4.
  accentmap_t acc = {};
  fk = {0, "\033[q", 3};
  for (int level : {2, 3, 4}) {
    SCOPED_TRACE(level);
    keymap_restrict_change = level;
    acc.n_accs = static_cast<uint16_t>(level);  // differs from what is installed
    fk.keydef[2] = static_cast<char>('a' + level);
    EXPECT_EQ(genkbd_commonioctl(&kbd, PIO_DEADKEYMAP, reinterpret_cast<caddr_t>(&acc)), level >= 3 ? EPERM : 0);
    EXPECT_EQ(genkbd_commonioctl(&kbd, SETFKEY, reinterpret_cast<caddr_t>(&fk)), level >= 4 ? EPERM : 0);
    accentmap_t same = accents;
    EXPECT_EQ(genkbd_commonioctl(&kbd, PIO_DEADKEYMAP, reinterpret_cast<caddr_t>(&same)), 0) << "no change";
  }
}

TEST_F(Kbd, TheDiagnosticLineNamesTypeAndPorts) {
  fresh_msgbuf(MSGBUF_SIZE);
  ASSERT_GE(kbd_register(&kbd), 0);
  genkbd_diag(&kbd, 0);
  genkbd_diag(&kbd, 1);
  kbd.kb_type = 7;
  kbd.kb_io_base = 0;
  genkbd_diag(&kbd, 1);
  std::string want = "kbd" + std::to_string(kbd.kb_index) + ": kbdrec0, AT 101/102 (2), config:0x3, flags:0x" +
                     [&] {
                       char b[16];
                       snprintf(b, sizeof b, "%x", KB_VALID | KB_NO_DEVICE);
                       return std::string(b);
                     }() +
                     ", port:0x60-0x64\n";
  std::string text = msgbuf_text();
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find(": kbdrec0, unknown (7), config:0x3"), std::string::npos) << text;
}

}  // namespace
