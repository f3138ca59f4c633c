// The AT keyboard's default tables, copied into every keyboard at its first
// initialisation: the US PC layout by key number, the dead keys with their
// ISO 8859-1 compositions, and the function-key strings.

#include "dev/atkbdc/atkbdreg.h"

namespace {

// A function-key action (1-96) and a screen action (1-16).
constexpr uint8_t F(int n) { return static_cast<uint8_t>(F_FN + n - 1); }
constexpr uint8_t S(int n) { return static_cast<uint8_t>(F_SCR + n - 1); }

// A key whose eight states are all special actions.
constexpr keyent_t spcl(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4, uint8_t a5, uint8_t a6,
                        uint8_t a7) {
  // The mask 0xff marks all eight states as actions; state s owns bit 0x80 >> s, so state 0 is the
  // top bit.
  return {{a0, a1, a2, a3, a4, a5, a6, a7}, 0xff, 0};
}
constexpr keyent_t spcl(uint8_t a) { return spcl(a, a, a, a, a, a, a, a); }

// A character key: plain, shifted, and with control (-1: nothing) and
// control-shift; the alt states repeat them.
constexpr keyent_t chr(int plain, int shifted, int ctl, int ctlshift, uint8_t flags = 0) {
  keyent_t k = {};
  const int v[4] = {plain, shifted, ctl, ctlshift};
  for (int s = 0; s < 8; s++) {
    // The low two bits of the state pick the column (1 is shift, 2 is control) and bit 4, alt, is
    // ignored: state 6, control-alt, reads v[2], the control value.
    int c = v[s & 3];
    if (c < 0) {
      k.map[s] = NOP;
      // NOP is an action and not a character, so its state needs the special bit too. For '=',
      // with -1 in both control columns, states 2, 3, 6 and 7 are marked and spcl becomes 0x33.
      k.spcl = static_cast<uint8_t>(k.spcl | (0x80 >> s));
    } else {
      k.map[s] = static_cast<uint8_t>(c);
    }
  }
  k.flgs = flags;
  return k;
}
constexpr keyent_t letter(char c) {
  // Control gives the letter's place in the alphabet, with or without shift: 'c' yields 'C' when
  // shifted and 3 with control.
  return chr(c, c - 'a' + 'A', c - 'a' + 1, c - 'a' + 1, FLAG_LOCK_C);
}
// With a special action in some states (bit 0x80 >> state set in `which`).
constexpr keyent_t with(keyent_t k, uint8_t which, uint8_t action) {
  for (int s = 0; s < 8; s++)
    if (which & (0x80 >> s)) {
      k.map[s] = action;
      k.spcl = static_cast<uint8_t>(k.spcl | (0x80 >> s));
    }
  return k;
}
// A keypad key: its cursor or editing action without num lock, the
// character with it.
constexpr keyent_t pad(uint8_t action, char c) {
  keyent_t k = chr(c, c, c, c, FLAG_LOCK_N);
  // Only the unmodified state 0 gets the action, hence the mask 0x80; the other seven states keep
  // the character.
  k.map[0] = action;
  k.spcl = 0x80;
  return k;
}
// F1-F12.
constexpr keyent_t fkey(int n) {
  // Screen actions end at 16, so only F1-F6 can move up by ten: F6 with alt-shift gives 16, while
  // F7 stays at 7.
  int alt_shift = n <= 6 ? n + 10 : n;
  // The four shift groups are twelve apart: F1 uses actions 1, 13, 25 and 37, and F12 ends the
  // range at 48. Action n belongs to entry n - 1 of fkey_tab, so this layout and make_fkey must
  // change together.
  return spcl(F(n), F(n + 12), F(n + 24), F(n + 36), S(n), S(alt_shift), S(n), S(alt_shift));
}
constexpr keyent_t kNone = spcl(NOP);
constexpr uint8_t kState6 = 0x80 >> 6, kStates67 = (0x80 >> 6) | (0x80 >> 7), kState1 = 0x80 >> 1;

constexpr keymap_t make_key_map() {
  keymap_t m = {};
  m.n_keys = 109;
  // Every slot starts as a key that does nothing, so numbers not assigned below, such as 0 and
  // 108, stay harmlessly defined as NOP.
  for (keyent_t &k : m.key) k = kNone;
  m.key[1] = with(chr(0x1b, 0x1b, 0x1b, 0x1b), kState6, DBG);
  const char digits[] = "1234567890";
  const char shifted[] = "!@#$%^&*()";
  for (int i = 0; i < 10; i++) m.key[2 + i] = chr(digits[i], shifted[i], -1, -1);
  // Keys 3 and 7 replace what the digit loop just stored, because 2 and 6 also have control codes
  // (NUL and 0x1e). They must stay after the loop.
  m.key[3] = chr('2', '@', 0x00, 0x00);
  m.key[7] = chr('6', '^', 0x1e, 0x1e);
  m.key[12] = chr('-', '_', 0x1f, 0x1f);
  m.key[13] = chr('=', '+', -1, -1);
  m.key[14] = chr(0x08, 0x08, 0x7f, 0x7f);
  // The shifted value 0 is only a placeholder: it lands in states 1 and 5, and the mask 0x44
  // overwrites both with BTAB.
  m.key[15] = with(chr(0x09, 0, -1, -1), kState1 | (0x80 >> 5), BTAB);
  const char qrow[] = "qwertyuiop";
  for (int i = 0; i < 10; i++) m.key[16 + i] = letter(qrow[i]);
  m.key[26] = chr('[', '{', 0x1b, 0x1b);
  m.key[27] = chr(']', '}', 0x1d, 0x1d);
  m.key[28] = chr(0x0d, 0x0d, 0x0a, 0x0a);
  m.key[29] = spcl(LCTR);
  const char arow[] = "asdfghjkl";
  for (int i = 0; i < 9; i++) m.key[30 + i] = letter(arow[i]);
  m.key[39] = chr(';', ':', -1, -1);
  m.key[40] = chr('\'', '"', -1, -1);
  m.key[41] = chr('`', '~', -1, -1);
  m.key[42] = spcl(LSH);
  m.key[43] = chr('\\', '|', 0x1c, 0x1c);
  const char zrow[] = "zxcvbnm";
  for (int i = 0; i < 7; i++) m.key[44 + i] = letter(zrow[i]);
  m.key[51] = chr(',', '<', -1, -1);
  m.key[52] = chr('.', '>', -1, -1);
  m.key[53] = chr('/', '?', -1, -1);
  m.key[54] = spcl(RSH);
  m.key[55] = chr('*', '*', '*', '*');
  m.key[56] = spcl(LALT);
  m.key[57] = with(chr(' ', ' ', 0x00, ' '), kState6, SUSP);
  m.key[58] = spcl(CLK);
  for (int n = 1; n <= 10; n++) m.key[58 + n] = fkey(n);
  m.key[69] = spcl(NLK);
  m.key[70] = spcl(SLK);
  const char keypad[] = "789-456+1230.";
  // Keys 71-83 take actions 49-61 in order: '7' is key 71 with F(49), and '.' is key 83 with
  // F(61).
  for (int i = 0; i < 13; i++) m.key[71 + i] = pad(F(49 + i), keypad[i]);
  // Adds to the entry the loop has just made, so it has to follow it; the key's mask goes from
  // 0x80 to 0x83.
  m.key[83] = with(m.key[83], kStates67, RBT);
  m.key[87] = fkey(11);
  m.key[88] = fkey(12);
  m.key[89] = chr(0x0d, 0x0d, 0x0a, 0x0a);
  m.key[90] = spcl(RCTR);
  m.key[91] = chr('/', '/', '/', '/');
  m.key[92] = spcl(NEXT, PREV, DBG, DBG, NEXT, PREV, DBG, DBG);
  m.key[93] = spcl(RALT);
  // The grey cursor block: the keypad's actions without the digits.
  const int block[] = {49, 50, 51, 53, 55, 57, 58, 59, 60, 61};
  // Actions 52, 54 and 56 are left out, being those of the keypad's '-', '5' and '+'. Keys 94-103
  // are filled; the last two are then refined below.
  for (int i = 0; i < 10; i++) m.key[94 + i] = spcl(F(block[i]));
  m.key[102] = with(m.key[102], kState1, PASTE);
  m.key[103] = with(m.key[103], kStates67, RBT);
  m.key[104] = spcl(SLK, SPSC, SLK, SPSC, SUSP, NOP, SUSP, NOP);
  m.key[105] = spcl(F(62));
  m.key[106] = spcl(F(63));
  m.key[107] = spcl(F(64));
  return m;
}

struct pair {
  char base;
  uint8_t accented;
};

template <size_t N>
constexpr acc_t accent(uint8_t accchar, const pair (&pairs)[N]) {
  acc_t a = {};
  a.accchar = accchar;
  // Rows after the last pair stay zero. The tables are built during compilation, so a list longer
  // than the map is a compile error and not an overrun.
  for (size_t i = 0; i < N; i++) {
    a.map[i][0] = static_cast<uint8_t>(pairs[i].base);
    a.map[i][1] = pairs[i].accented;
  }
  return a;
}

constexpr pair kGrave[] = {{'A', 0xc0}, {'E', 0xc8}, {'I', 0xcc}, {'O', 0xd2}, {'U', 0xd9},
                           {'a', 0xe0}, {'e', 0xe8}, {'i', 0xec}, {'o', 0xf2}, {'u', 0xf9}};
constexpr pair kAcute[] = {{'A', 0xc1}, {'E', 0xc9}, {'I', 0xcd}, {'O', 0xd3}, {'U', 0xda}, {'Y', 0xdd},
                           {'a', 0xe1}, {'e', 0xe9}, {'i', 0xed}, {'o', 0xf3}, {'u', 0xfa}, {'y', 0xfd}};
constexpr pair kCircumflex[] = {{'A', 0xc2}, {'E', 0xca}, {'I', 0xce}, {'O', 0xd4}, {'U', 0xdb},
                                {'a', 0xe2}, {'e', 0xea}, {'i', 0xee}, {'o', 0xf4}, {'u', 0xfb}};
constexpr pair kTilde[] = {{'A', 0xc3}, {'N', 0xd1}, {'O', 0xd5}, {'a', 0xe3}, {'n', 0xf1}, {'o', 0xf5}};
// Small y has no capital partner here because ISO 8859-1 has no capital Y with diaeresis.
constexpr pair kDiaeresis[] = {{'A', 0xc4}, {'E', 0xcb}, {'I', 0xcf}, {'O', 0xd6}, {'U', 0xdc}, {'a', 0xe4},
                               {'e', 0xeb}, {'i', 0xef}, {'o', 0xf6}, {'u', 0xfc}, {'y', 0xff}};
constexpr pair kRing[] = {{'A', 0xc5}, {'a', 0xe5}};
constexpr pair kCedilla[] = {{'C', 0xc7}, {'c', 0xe7}};

constexpr accentmap_t make_accent_map() {
  accentmap_t m = {};
  m.n_accs = NUM_DEADKEYS;
  m.acc[0] = accent(0x60, kGrave);
  m.acc[1] = accent(0xb4, kAcute);
  m.acc[2] = accent(0x5e, kCircumflex);
  m.acc[3] = accent(0x7e, kTilde);
  // The slot index is significant, so the gaps at 4-6 and 8 stay zeroed, although n_accs counts
  // them as well.
  m.acc[7] = accent(0xa8, kDiaeresis);
  m.acc[9] = accent(0xb0, kRing);
  m.acc[10] = accent(0xb8, kCedilla);
  return m;
}

template <size_t N>
constexpr fkeytab_t fk(const char (&s)[N]) {
  fkeytab_t f = {};
  // N includes the literal's terminating NUL, which is neither copied nor counted: "\033[H" has N
  // = 4 and gives len 3.
  for (size_t i = 0; i + 1 < N; i++) f.str[i] = static_cast<uint8_t>(s[i]);
  f.len = static_cast<uint8_t>(N - 1);
  return f;
}

constexpr fkeytab_t make_fkey(int i) {
  // F1-F12 in four shift groups, then the keypad and the extra keys.
  constexpr const char *kGroups = "MNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz@[\\]^_`{";
  if (i < 48) {
    fkeytab_t f = {};
    // One letter per entry, twelve to a group: index 0 gives ESC [ M for plain F1, and index 12
    // gives ESC [ Y for shifted F1.
    f.str[0] = 033, f.str[1] = '[', f.str[2] = static_cast<uint8_t>(kGroups[i]);
    f.len = 3;
    return f;
  }
  switch (i) {
    case 48: return fk("\033[H");
    case 49: return fk("\033[A");
    case 50: return fk("\033[I");
    case 51: return fk("-");
    case 52: return fk("\033[D");
    case 53: return fk("\033[E");
    case 54: return fk("\033[C");
    case 55: return fk("+");
    case 56: return fk("\033[F");
    case 57: return fk("\033[B");
    case 58: return fk("\033[G");
    case 59: return fk("\033[L");
    case 60: return fk("\177");
    case 61: return fk("\033[J");
    case 62: return fk("\033[~");
    case 63: return fk("\033[}");
    // Entries 64-95 have no default string and get length 0.
    default: return fkeytab_t{};
  }
}

}  // namespace

// constinit requires the table to be complete at compile time, so it can be read before any
// run-time initialisation has happened.
constinit const keymap_t key_map = make_key_map();
constinit const accentmap_t accent_map = make_accent_map();
// The six FK16 groups produce indices 0-95, one entry for each of the 96 function-key actions.
constinit const fkeytab_t fkey_tab[ATKBD_NUM_FKEYS] = {
#define FK4(n) make_fkey(n), make_fkey(n + 1), make_fkey(n + 2), make_fkey(n + 3)
#define FK16(n) FK4(n), FK4(n + 4), FK4(n + 8), FK4(n + 12)
    FK16(0), FK16(16), FK16(32), FK16(48), FK16(64), FK16(80),
#undef FK16
#undef FK4
};
