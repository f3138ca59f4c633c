#pragma once
// The keyboard's user interface: the translation tables as the ioctls carry
// them, the key-action vocabulary of the key map, and the ioctl numbers.

#include "sys/types.h"

// One key of the key map: an action per state (bit 0x01 shift, 0x02
// control, 0x04 alt), which of them are special actions (bit 0x80 >> state)
// and which lock keys invert the shift bit.
struct keyent_t {
  uint8_t map[8];
  uint8_t spcl;
  uint8_t flgs;
};
static_assert(sizeof(keyent_t) == 10);

#define FLAG_LOCK_C 0x01  // caps lock inverts shift
#define FLAG_LOCK_N 0x02  // num lock inverts shift

#define NUM_KEYS 256  // entries 128-255: the alt-gr layer of keys 0-127
struct keymap_t {
  uint16_t n_keys;
  keyent_t key[NUM_KEYS];
};
static_assert(sizeof(keymap_t) == 2562);

// A dead key: its accent character and up to 52 (base, accented) pairs,
// ended early by a base of 0.
#define NUM_ACCENTCHARS 52
struct acc_t {
  uint8_t accchar;
  uint8_t map[NUM_ACCENTCHARS][2];
};
static_assert(sizeof(acc_t) == 105);

#define NUM_DEADKEYS 15
struct accentmap_t {
  uint16_t n_accs;
  acc_t acc[NUM_DEADKEYS];
};
static_assert(sizeof(accentmap_t) == 1578);

#define MAXFK 16
struct fkeytab_t {
  uint8_t str[MAXFK];
  uint8_t len;
};
static_assert(sizeof(fkeytab_t) == 17);

// One key entry as the get and set ioctls carry it.
struct keyarg_t {
  uint16_t keynum;
  keyent_t key;
};
static_assert(sizeof(keyarg_t) == 12);

// One function-key string as the get and set ioctls carry it.
struct fkeyarg_t {
  uint16_t keynum;
  char keydef[MAXFK];
  char flen;
};
static_assert(sizeof(fkeyarg_t) == 20);

struct keyboard_info_t {
  int kb_index;
  char kb_name[16];
  int kb_unit;
  int kb_type;
  int kb_config;
  int kb_flags;
};
static_assert(sizeof(keyboard_info_t) == 36);

// Special actions of the key map.
#define NOP 0x00
#define LSH 0x02
#define RSH 0x03
#define CLK 0x04
#define NLK 0x05
#define SLK 0x06
#define LALT 0x07
#define BTAB 0x08
#define LCTR 0x09
#define NEXT 0x0a
#define F_SCR 0x0b  // screens 1-16
#define L_SCR 0x1a
#define F_FN 0x1b  // function keys 1-96
#define L_FN 0x7a
#define RCTR 0x80
#define RALT 0x81
#define ALK 0x82
#define ASH 0x83
#define META 0x84
#define RBT 0x85
#define DBG 0x86
#define SUSP 0x87
#define SPSC 0x88
#define F_ACC 0x89  // the 15 dead keys
#define L_ACC 0x97
#define STBY 0x98
#define PREV 0x99
#define PNC 0x9a
#define LSHA 0x9b  // shifts, controls and alts that also toggle alt lock alone
#define RSHA 0x9c
#define LCTRA 0x9d
#define RCTRA 0x9e
#define LALTA 0x9f
#define RALTA 0xa0
#define HALT 0xa1
#define PDWN 0xa2
#define PASTE 0xa3

// Markers of a key action.
#define NOKEY 0x100
#define FKEY 0x200
#define MKEY 0x400
#define BKEY 0x800
#define ERRKEY 0x2000
#define RELKEY 0x4000
#define SPCLKEY 0x8000

// Lock state, also the LED bits.
#define CLKED 0x01
#define NLKED 0x02
#define SLKED 0x04
#define ALKED 0x08
#define LOCK_MASK 0x0f
#define LED_CAP CLKED
#define LED_NUM NLKED
#define LED_SCR SLKED
#define LED_MASK (LED_CAP | LED_NUM | LED_SCR)

// Input modes: scan codes, key actions, key numbers.
#define K_RAW 0
#define K_XLATE 1
#define K_CODE 2

// Keyboard types.
#define KB_OTHER 0
#define KB_84 1
#define KB_101 2

// Ioctls.
#define KDGKBTYPE 0x40044b40u
#define KDSETLED 0x20004b42u
#define KDGETLED 0x40044b41u
#define KDSKBSTATE 0x20004b14u
#define KDGKBSTATE 0x40044b13u
#define KDSETREPEAT 0x80084b66u
#define KDSETRAD 0x20004b43u
#define KDSKBMODE 0x20004b07u
#define KDGKBMODE 0x40044b06u
#define KBADDKBD 0x80244b44u  // to a multiplexer keyboard: add this one
#define KDGKBINFO 0x40244b65u
#define KBDGTYPEMATIC 0x40084b67u
#define GIO_KEYMAP 0x4a026b06u
#define PIO_KEYMAP 0x8a026b07u
#define GIO_KEYMAPENT 0xc00c6b0au
#define PIO_KEYMAPENT 0x800c6b0bu
#define GIO_DEADKEYMAP 0x462a6b08u
#define PIO_DEADKEYMAP 0x862a6b09u
#define GETFKEY 0xc0146b00u
#define SETFKEY 0xc0146b01u
