/*
 * Declares the contract between the screen console and its terminal emulators. An emulator is a
 * table of operations, and the ones shown take the screen as their first argument, so one table
 * can serve several screens. Tables are looked up by name or number, and the linker set lets a
 * table be found without a call that adds it. The ioctl numbers and the -3 result are shared with
 * the code that dispatches terminal commands.
 */
#pragma once
// Terminal emulators of the screen console: their record, the registry
// that finds them by name, and the information record the emulator fills
// part of.

#include "dev/syscons/syscons.h"
#include "sys/linker_set.h"
#include "sys/module.h"

struct sc_term_sw {
  struct sc_term_sw *te_link_next;
  const char *te_name;
  const char *te_desc;
  const char *te_renderer;  // "*": any
  size_t te_size;           // per-screen state
  int te_refcount;
  // Takes the address of the state pointer, not its value, so the operation can replace the
  // pointer itself.
  int (*te_init)(struct scr_stat *scp, void **tcp, int code);
  int (*te_term)(struct scr_stat *scp, void **tcp);
  void (*te_puts)(struct scr_stat *scp, const u_char *buf, int len);
  int (*te_ioctl)(struct scr_stat *scp, struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
  int (*te_reset)(struct scr_stat *scp, int code);
  void (*te_default_attr)(struct scr_stat *scp, int norm, int rev);
  void (*te_clear)(struct scr_stat *scp);
  void (*te_notify)(struct scr_stat *scp, int event);
  int (*te_input)(struct scr_stat *scp, int c, struct tty *tp);
};

#define SC_TE_COLD_INIT 0
#define SC_TE_WARM_INIT 1

// The screen information record of the information command.
struct vid_info {
  int16_t size;
  int16_t m_num;
  uint16_t font_size;
  uint16_t mv_row, mv_col;
  uint16_t mv_rsz, mv_csz;
  uint16_t mv_hsz;
  uint8_t mv_norm_fore, mv_norm_back;
  uint8_t mv_rev_fore, mv_rev_back;
  uint8_t mv_grfc_fore, mv_grfc_back;
  uint8_t mv_ovscan;
  uint8_t mk_keylock;
};
// Eight 16-bit fields and then eight bytes give 16 + 8 = 24 with no padding. CONS_GETINFO carries
// that size as 0x18 in its upper half, so the record can't grow under the same command number.
static_assert(sizeof(struct vid_info) == 24);

#define GIO_ATTR 0x40046100UL
#define CONS_GETINFO 0xc0186349UL
// Kept apart from the positive errno values, so a caller can tell an unknown command from one that
// was recognised and failed.
#define SC_IOCTL_NOT_HANDLED (-3)

SET_DECLARE(scterm_set, struct sc_term_sw);

__BEGIN_DECLS
int sc_term_add(struct sc_term_sw *sw);
int sc_term_remove(struct sc_term_sw *sw);
struct sc_term_sw *sc_term_match(const char *name);
struct sc_term_sw *sc_term_match_by_number(int index);
int scterm_sc_event(int type);
extern struct sc_term_sw sc_term_sc;

// The operations of "sc".
int scterm_init(struct scr_stat *scp, void **tcp, int code);
int scterm_term(struct scr_stat *scp, void **tcp);
void scterm_puts(struct scr_stat *scp, const u_char *buf, int len);
int scterm_ioctl(struct scr_stat *scp, struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
int scterm_reset(struct scr_stat *scp, int code);
void scterm_default_attr(struct scr_stat *scp, int norm, int rev);
void scterm_clear(struct scr_stat *scp);
void scterm_notify(struct scr_stat *scp, int event);
int scterm_input(struct scr_stat *scp, int c, struct tty *tp);
__END_DECLS
