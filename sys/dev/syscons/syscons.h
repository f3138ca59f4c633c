#pragma once
// The screen console: its per-unit and per-screen state, the text buffers
// the screens keep their cells in, and the entry points its machine glue
// and its terminal emulators call.

#include "sys/cdefs.h"
#include "sys/types.h"
#include "sys/malloc.h"
#include "sys/mouse.h"
#include "sys/callout.h"
#include "sys/kbio.h"

struct video_adapter;
struct kbd_rec;
struct proc;
struct tty;
struct thread;
struct sc_softc;
struct sc_term_sw;
struct sc_rndr_sw;
struct consdev;
struct cdev;

// A text buffer of 16-bit cells: character in the low byte, attribute in
// the high byte.
struct sc_vtb_t {
  int vtb_flags;
  int vtb_type;
  int vtb_cols;
  int vtb_rows;
  int vtb_size;  // cells
  uint16_t *vtb_buffer;
  int vtb_tail;  // ring buffers: where the next row goes
};

#define VTB_VALID 0x1      // vtb_flags
#define VTB_ALLOCED 0x2    // the buffer owns its cells
#define VTB_INVALID 0      // vtb_type
#define VTB_MEMORY 1
#define VTB_FRAMEBUFFER 2
#define VTB_RINGBUFFER 3

struct sc_curs_attr {
  int flags;  // CONS_BLINK_CURSOR, CONS_CHAR_CURSOR, CONS_HIDDEN_CURSOR
  int base;
  int height;
};

#define CONS_BLINK_CURSOR 0x1
#define CONS_CHAR_CURSOR 0x2
#define CONS_HIDDEN_CURSOR 0x4
#define CONS_RESET_CURSOR 0x40000000
#define CONS_LOCAL_CURSOR 0x80000000

// How a terminal is switched away from and to: at once, or by asking the
// process that controls it.
struct vt_mode {
  int8_t mode;  // VT_AUTO, VT_PROCESS
  int8_t waitv;
  int16_t relsig;  // asks the process to release the screen
  int16_t acqsig;  // tells it the screen is its own again
  int16_t frsig;
};
static_assert(sizeof(struct vt_mode) == 8);
#define VT_AUTO 0
#define VT_PROCESS 1
#define VT_FALSE 0  // answers of the controlling process
#define VT_TRUE 1
#define VT_ACKACQ 2

// A virtual terminal; its first word is its number.
struct scr_stat {
  int index;
  struct sc_softc *sc;
  struct sc_vtb_t scr;  // the adapter's window, when shown
  struct sc_vtb_t vtb;  // the screen's cells in memory
  int xpos, ypos;       // cursor column and row
  int xsize, ysize;     // columns and rows
  int xpixel, ypixel;
  int xoff, yoff;
  int cursor_pos;       // cell of the cursor
  int cursor_oldpos;    // cell the cursor was drawn in last
  uint8_t *font;
  int font_size, font_width;
  int start, end;       // dirty cells; empty when start > end
  struct sc_term_sw *tsw;
  void *ts;
  struct sc_rndr_sw *rndr;
  int status;
  struct sc_curs_attr curs_attr, base_curs_attr, dflt_curs_attr;
  int cursor_saveunder_char, cursor_saveunder_attr;
  int mouse_pos;                       // cell under the pointer
  int mouse_xpos, mouse_ypos;          // pixels
  int mouse_oldpos, mouse_oldxpos, mouse_oldypos;  // where it was drawn
  int mouse_buttons;
  struct proc *mouse_proc;  // registered for mouse events
  pid_t mouse_pid;
  int mouse_signal;
  int mouse_cut_start, mouse_cut_end;  // end -1: no cut
  int bell_pitch, bell_duration;       // hertz-ish divisor, ticks
  int border;
  int mode;
  int kbd_mode;             // K_RAW, K_XLATE, K_CODE
  struct vt_mode smode;     // process control
  struct proc *proc;        // the controlling process
  pid_t pid;
  struct sc_vtb_t *history;
  int history_pos;              // browsing position: the cell after the view
  int history_size;             // rows
};

// scr_stat status
#define SC_LOCK_MASK 0x0f
#define SC_SCROLL_LOCK 0x4
#define SC_UNKNOWN_MODE 0x10
#define SC_SWITCH_WAIT_REL 0x80
#define SC_SWITCH_WAIT_ACQ 0x100
#define SC_BUFFER_SAVED 0x200
#define SC_CURSOR_ENABLED 0x400
#define SC_MOUSE_MOVED 0x1000
#define SC_MOUSE_CUTTING 0x2000
#define SC_MOUSE_VISIBLE 0x4000
#define SC_GRAPHICS_MODE 0x8000
#define SC_PIXEL_MODE 0x10000
#define SC_SAVER_RUNNING 0x20000
#define SC_VR_CURSOR_ON 0x40000
#define SC_VR_CURSOR_BLINK 0x80000
#define SC_MOUSE_HIDDEN 0x100000

#define FONT_8 0x2  // sc_softc fonts_loaded
#define FONT_14 0x4
#define FONT_16 0x8

#define SC_VISUAL_BELL 0x1    // sc_softc flags: the bell blinks the screen
#define SC_QUIET_BELL 0x2     // only the shown screen rings
#define SC_INIT_DONE 0x10000  // the state is initialised
#define SC_SCRN_IDLE 0x20      // no input for the blank time
#define SC_SCRN_BLANKED 0x40   // the screen is blanked
#define SC_SCRN_VTYLOCK 0x100  // terminal switching is locked
#define SC_AUTODETECT_KBD 0x100  // unit flag: take a keyboard plugged in later
#define SC_KERNEL_CONSOLE 0x200  // unit flag: carries the kernel console

struct sc_softc {
  int unit;
  int config;
  int flags;
  struct scr_stat *cur_scp;
  struct scr_stat *new_scp;
  struct scr_stat *old_scp;
  uint8_t switch_in_progress;  // also the step of a process-controlled switch
  int delayed_next_scr;  // terminal number + 1; 0 none
  int blink_in_progress;  // visual-bell steps left
  int keyboard;
  struct kbd_rec *kbd;
  int kbd_retry;  // screen-timer runs since the last try for a keyboard
  int adapter;
  struct video_adapter *adp;
  int first_vty;
  int vtys;
  struct tty **dev;  // the terminals; a terminal's screen is its t_sc
  int write_in_progress;
  int font_loading_in_progress;
  int videoio_in_progress;
  int fonts_loaded;  // FONT_8, FONT_14, FONT_16
  uint8_t *font_8, *font_14, *font_16;
  struct sc_curs_attr curs_attr, dflt_curs_attr;
  uint8_t scr_map[256];
  uint8_t scr_rmap[256];
  uint8_t cursor_char;
  uint8_t mouse_char;
  int initial_mode;  // the adapter's mode when the unit took it
  uint8_t palette[256 * 3];
  time_t scrn_time_stamp;  // last activity, seconds of uptime
  struct callout ctimeout;  // the screen timer
  struct callout cblink;    // the visual bell
};

// A renderer: how one kind of adapter shows a screen.
struct sc_rndr_sw {
  void (*init)(struct scr_stat *scp);
  void (*clear)(struct scr_stat *scp, int c, int attr);
  void (*draw_border)(struct scr_stat *scp, int color);
  void (*draw)(struct scr_stat *scp, int from, int count, int flip);
  void (*set_cursor)(struct scr_stat *scp, int base, int height, int blink);
  void (*draw_cursor)(struct scr_stat *scp, int at, int blink, int on, int flip);
  void (*blink_cursor)(struct scr_stat *scp, int at, int flip);
  void (*set_mouse)(struct scr_stat *scp);
  void (*draw_mouse)(struct scr_stat *scp, int x, int y, int on);
};

struct sc_renderer {
  const char *name;  // adapter name
  int mode;          // 0 text, V_DISPLAY_GRAPHICS
  struct sc_rndr_sw *rndrsw;
  struct sc_renderer *link;
};
#define SC_RNDR_GRAPHICS 0x8000

// The values the PC BIOS leaves for the console.
struct sc_bios_values {
  uint8_t cursor_start;
  uint8_t cursor_end;
  int shift_state;  // bit 0 caps lock, bit 1 num lock, bit 2 scroll lock
  int bell_pitch;
};

#define CN_DEAD 0
#define CN_INTERNAL 3

// Marks cells dirty for the next screen update.
inline void mark_for_update(struct scr_stat *scp, int x) {
  if (scp->start > x) scp->start = x;
  if (scp->end < x) scp->end = x;
}
inline void mark_all(struct scr_stat *scp) {
  scp->start = 0;
  scp->end = scp->xsize * scp->ysize - 1;
}

#define MAXCONS 16

// What user programs write in: light grey on black, reversed black on grey.
#define SC_NORM_ATTR 0x07
#define SC_NORM_REV_ATTR 0x70

MALLOC_DECLARE(M_SYSCONS);

__BEGIN_DECLS
int sc_probe_unit(int unit, int flags);
int sc_attach_unit(int unit, int flags);
void scinit(int unit, int flags);
void scterm(int unit, int flags);
struct tty *sc_alloc_tty(int devnum, const char *fmt, ...);
void sc_make_devices(struct sc_softc *sc);
extern struct tty *sc_console_tty;  // the terminal of "consolectl"
extern int sc_saver_keyb_only;
void sccnprobe(struct consdev *cp);
void sccninit(struct consdev *cp);
void sccnterm(struct consdev *cp);
void sccnputc(struct consdev *cp, int c);
int sccngetc(struct consdev *cp);
int sccncheckc(struct consdev *cp);
void sccndbctl(struct consdev *cp, int on);
struct scr_stat *sc_alloc_scp(struct sc_softc *sc, int vty);
struct scr_stat *sc_get_stat(struct tty *tp);
extern struct scr_stat *sc_console;
extern int sc_console_unit;
extern void *kernel_console_ts;  // the emulator state kernel messages are written with
extern struct consdev *sc_consptr;
extern struct consdev sc_consdev;
extern int debugger;
extern int shutdown_in_progress;
int sc_switch_scr(struct sc_softc *sc, u_int next_scr);
int finish_vt_rel(struct scr_stat *scp, int release, int *s);
int finish_vt_acq(struct scr_stat *scp);
void sc_clear_vt_proc(struct scr_stat *scp);
struct tty *sc_vty(struct sc_softc *sc, int vty);
bool sc_tty_open(struct tty *tp);
void scstart(struct tty *tp);

// Keys.
#define SCGETC_CN 0x1       // the console polls
#define SCGETC_NONBLOCK 0x2
u_int scgetc(struct sc_softc *sc, u_int flags);
int sckbdevent(struct kbd_rec *kbd, int event, void *arg);
int sc_allocate_keyboard(struct sc_softc *sc, int unit);
void sc_retry_keyboard(struct sc_softc *sc);
int sc_kbd_ioctl(struct sc_softc *sc, u_long cmd, void *data);
int save_kbd_state(struct scr_stat *scp);
int update_kbd_state(struct scr_stat *scp, int state, int mask);
int update_kbd_leds(struct scr_stat *scp, int which);
extern int enable_reboot;
extern int enable_kdbkey;
extern int enable_panic_key;
extern int enable_bell;

// The screen timer and the saver's settings.
void scrn_timer(void *arg);
void sccnupdate(struct scr_stat *scp);
void scshutdown(void *arg, int howto);
extern int scrn_blank_time;
extern struct sc_bios_values bios_value;
int sc_bell_duration(void);
int scioctl(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
extern int (*sc_user_ioctl)(struct cdev *dev, u_long cmd, caddr_t data, int flag, struct thread *td);
void sc_bell(struct scr_stat *scp, int pitch, int duration);
void sc_change_cursor_shape(struct scr_stat *scp, int flags, int base, int height);
void sc_set_border(struct scr_stat *scp, int color);
void sc_remove_cutmarking(struct scr_stat *scp);
int sc_init_emulator(struct scr_stat *scp, const char *name);
void sc_move_cursor(struct scr_stat *scp, int x, int y);
void sc_clear_screen(struct scr_stat *scp);

// Text buffers.
void sc_vtb_init(struct sc_vtb_t *vtb, int type, int cols, int rows, void *buffer, int wait);
void sc_vtb_destroy(struct sc_vtb_t *vtb);
size_t sc_vtb_size(int cols, int rows);
void sc_vtb_clear(struct sc_vtb_t *vtb, int c, int attr);
int sc_vtb_getc(struct sc_vtb_t *vtb, int at);
int sc_vtb_geta(struct sc_vtb_t *vtb, int at);
void sc_vtb_putc(struct sc_vtb_t *vtb, int at, int c, int a);
uint16_t *sc_vtb_putchar(struct sc_vtb_t *vtb, uint16_t *p, int c, int a);
uint16_t *sc_vtb_pointer(struct sc_vtb_t *vtb, int at);
int sc_vtb_pos(struct sc_vtb_t *vtb, int pos, int offset);
void sc_vtb_copy(struct sc_vtb_t *vtb1, int from, struct sc_vtb_t *vtb2, int to, int count);
void sc_vtb_append(struct sc_vtb_t *vtb1, int from, struct sc_vtb_t *vtb2, int count);
void sc_vtb_seek(struct sc_vtb_t *vtb, int pos);
void sc_vtb_erase(struct sc_vtb_t *vtb, int at, int count, int c, int attr);
void sc_vtb_move(struct sc_vtb_t *vtb, int from, int to, int count);
void sc_vtb_delete(struct sc_vtb_t *vtb, int at, int count, int c, int attr);
void sc_vtb_ins(struct sc_vtb_t *vtb, int at, int count, int c, int attr);

// Renderers.
int sc_render_add(struct sc_renderer *rndr);
int sc_render_remove(struct sc_renderer *rndr);
struct sc_rndr_sw *sc_render_match(struct scr_stat *scp, const char *name, int mode);
int scrndr_vga_event(int type);

// Screens and video modes.
int sc_alloc_scr_buffer(struct scr_stat *scp, int wait, int discard);
int set_mode(struct scr_stat *scp);
int sc_set_text_mode(struct scr_stat *scp, struct tty *tp, int mode, int xsize, int ysize, int fontsize,
                     int fontwidth);
int sc_set_graphics_mode(struct scr_stat *scp, struct tty *tp, int mode);
int sc_set_pixel_mode(struct scr_stat *scp, struct tty *tp, int xsize, int ysize, int fontsize, int fontwidth);
void sc_load_font(struct scr_stat *scp, int page, int size, int width, uint8_t *font, int base, int count);
void sc_save_font(struct scr_stat *scp, int page, int size, int width, uint8_t *font, int base, int count);
void sc_show_font(struct scr_stat *scp, int page);
void sc_clean_up(struct scr_stat *scp);
void sc_puts(struct scr_stat *scp, const u_char *buf, int len);
void scrn_update(struct scr_stat *scp, int show_cursor);
void sc_draw_cursor_image(struct scr_stat *scp);
void sc_remove_cursor_image(struct scr_stat *scp);
int sc_inside_cutmark(struct scr_stat *scp, int pos);
void sc_set_cursor_image(struct scr_stat *scp);
void sc_draw_mouse_image(struct scr_stat *scp);
void sc_remove_mouse_image(struct scr_stat *scp);

// The cut buffer, one for every screen.
extern uint8_t *cut_buffer;
extern int cut_buffer_size;
void sc_alloc_cut_buffer(struct scr_stat *scp, int wait);
void sc_remove_all_cutmarkings(struct sc_softc *sc);
void mouse_do_cut(struct scr_stat *scp, int from, int to);
void mouse_cut_start(struct scr_stat *scp);
void mouse_cut_end(struct scr_stat *scp);
void mouse_cut(struct scr_stat *scp);
void mouse_cut_word(struct scr_stat *scp);
void mouse_cut_line(struct scr_stat *scp);
void mouse_cut_extend(struct scr_stat *scp);

// The mouse-control record.
struct mouse_info {
  int32_t operation;
  union {
    struct {
      int32_t x, y, z, buttons;
    } data;
    struct {
      int32_t mode, signal;
    } mode;
    struct {
      int32_t id, value;
    } event;
    int32_t mouse_char;
  } u;
};
static_assert(sizeof(struct mouse_info) == 20);
#define MOUSE_SHOW 1
#define MOUSE_HIDE 2
#define MOUSE_MOVEABS 3
#define MOUSE_MOVEREL 4
#define MOUSE_GETINFO 5
#define MOUSE_MODE 6
#define MOUSE_ACTION 7
#define MOUSE_MOTION_EVENT 8
#define MOUSE_BUTTON_EVENT 9
#define MOUSE_MOUSECHAR 10

extern int mouse_level;
extern struct mousestatus mouse_status;
extern struct tty *sysmouse_tty;
int sysmouse_event(const struct mouse_info *info);
#define CONS_MOUSECTL 0xc014630aUL
#define OLD_CONS_MOUSECTL 0xc010630aUL
#define SC_MOUSE_ENABLED 0x10  // sc_softc flags
int sc_mouse_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
void sc_mouse_move(struct scr_stat *scp, int x, int y);
void set_mouse_pos(struct scr_stat *scp);
void sc_remove_all_mouse(struct sc_softc *sc);
void sc_mouse_paste(struct scr_stat *scp);
void sc_paste(struct scr_stat *scp, const u_char *p, int count);
void sc_touch_scrn_saver(void);
extern int run_scrn_saver;
int sysmouse_packet(uint8_t *buf, int level, int buttons, int x, int y, int z);
void sm_attach_mouse(void *);
extern struct cdev *sysmouse_dev;

// Scroll-back history.
extern int extra_history_size;
int sc_alloc_history_buffer(struct scr_stat *scp, int lines, int prev_ysize, int wait);
void sc_free_history_buffer(struct scr_stat *scp, int prev_ysize);
void sc_hist_save(struct scr_stat *scp);
void sc_hist_save_one_line(struct scr_stat *scp, int from);
int sc_hist_restore(struct scr_stat *scp);
void sc_hist_home(struct scr_stat *scp);
void sc_hist_end(struct scr_stat *scp);
int sc_hist_up_line(struct scr_stat *scp);
int sc_hist_down_line(struct scr_stat *scp);
#define CONS_HISTORY 0x80046309UL
#define CONS_CLRHIST 0x2000630aUL
int sc_hist_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);
int sc_vid_ioctl(struct tty *tp, u_long cmd, caddr_t data, int flag, struct thread *td);

// Machine glue.
extern struct sc_softc main_softc;
int sc_max_unit(void);
struct sc_softc *sc_get_softc(int unit, int flags);
struct sc_softc *sc_find_softc(struct video_adapter *adp, struct kbd_rec *kbd);
int sc_get_cons_priority(int *unit, int *flags);
void sc_get_bios_values(struct sc_bios_values *values);
int sc_tone(int hertz);
__END_DECLS
