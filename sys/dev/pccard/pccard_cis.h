#pragma once
// Walking, parsing and printing a 16-bit card's Card Information Structure.

#include "dev/pccard/pccardvar.h"

// Tuple codes.
constexpr int CISTPL_NULL = 0x00;
constexpr int CISTPL_DEVICE = 0x01;
constexpr int CISTPL_LONGLINK_MFC = 0x06;
constexpr int CISTPL_CHECKSUM = 0x10;
constexpr int CISTPL_LONGLINK_A = 0x11;
constexpr int CISTPL_LONGLINK_C = 0x12;
constexpr int CISTPL_LINKTARGET = 0x13;
constexpr int CISTPL_NO_LINK = 0x14;
constexpr int CISTPL_VERS_1 = 0x15;
constexpr int CISTPL_DEVICE_A = 0x17;
constexpr int CISTPL_CONFIG = 0x1A;
constexpr int CISTPL_CFTABLE_ENTRY = 0x1B;
constexpr int CISTPL_MANFID = 0x20;
constexpr int CISTPL_FUNCID = 0x21;
constexpr int CISTPL_FUNCE = 0x22;
constexpr int CISTPL_END = 0xFF;

// The CIS window: card memory seen through one controller mapping.
constexpr uint32_t PCCARD_CIS_SIZE = 0x1000;
constexpr uint32_t PCCARD_CIS_LIMIT = PCCARD_CIS_SIZE - 1 - 32;

struct pccard_tuple {
  int code;
  int length;
  int mult;        // 2 in attribute memory (even bytes only), 1 in common memory
  uint32_t ptr;    // in tuple units
  uintptr_t memt;
  uintptr_t memh;  // the mapped window
  uint32_t size;   // readable bytes at memh
};

__BEGIN_DECLS
// Byte i of the current tuple's body; 0 for a byte outside the window, which
// the walker never hands a callback for a well-formed tuple.
uint8_t pccard_tuple_read_1(const struct pccard_tuple *tuple, int idx);
uint16_t pccard_tuple_read_2(const struct pccard_tuple *tuple, int idx);
uint32_t pccard_tuple_read_4(const struct pccard_tuple *tuple, int idx);
uint32_t pccard_tuple_read_n(const struct pccard_tuple *tuple, int n, int idx);
__END_DECLS

typedef int (*pccard_scan_t)(const struct pccard_tuple *tuple, void *arg);

// Where the walker reads the card's memory: `map` points the window at a
// card address of attribute (1) or common (0) memory and fills memt, memh
// and size; 0 or an errno. `release` gives the window back.
struct pccard_cis_window {
  int (*map)(struct pccard_cis_window *w, int kind, uint32_t cardaddr);
  void (*release)(struct pccard_cis_window *w);
  uintptr_t memt;
  uintptr_t memh;
  uint32_t size;
  void *arg;
};

constexpr int PCCARD_CIS_COMMON = 0;
constexpr int PCCARD_CIS_ATTR = 1;

__BEGIN_DECLS
extern int pccard_cis_debug;

int pccard_scan_cis(device_t bus, device_t dev, pccard_scan_t fct, void *arg);
int pccard_scan_cis_window(struct pccard_cis_window *w, pccard_scan_t fct, void *arg);
void pccard_read_cis(struct pccard_softc *sc);
void pccard_read_cis_window(struct pccard_softc *sc, struct pccard_cis_window *w);
int pccard_parse_cis_tuple(const struct pccard_tuple *tuple, void *arg);
void pccard_print_cis(device_t dev);
void pccard_print_card(struct pccard_card *card);
void pccard_check_cis_quirks(device_t dev);
void pccard_check_card_quirks(struct pccard_card *card);
void decode_funce(const struct pccard_tuple *tuple, struct pccard_function *pf);

// The CIS device.
struct uio;
struct cdevsw;
extern struct cdevsw pccard_cdevsw;
int pccard_device_create(struct pccard_softc *sc);
int pccard_device_destroy(struct pccard_softc *sc);
int pccard_build_cis(const struct pccard_tuple *tuple, void *argp);
int pccard_cis_copyout(struct cis_buffer *cis, struct uio *uio);
__END_DECLS
