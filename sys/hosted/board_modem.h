#pragma once
// The hosted board's dial modem: a Hayes-style modem on a serial line. In
// command mode it answers AT commands with result lines; a dial of a
// number it knows connects (to a joined modem, which sees the call ring
// and answers it) or gives the result that number was given. In data
// mode the bytes written go to the joined modem or into a record. Writes
// may be cut short to a chunk size, as a serial port with a small
// buffer does. What the modem says and its carrier changes are held until
// board_modem_poll, so that no callback runs inside a write.
//
// A modem may also have a telephone line of the host's: a Unix stream
// socket on which it takes calls (board_modem_listen), and numbers whose
// calls go to another modem's socket (board_modem_set_line), so that
// modems of separate boards call each other. A call on such a line is one
// connection: its bytes are the data-mode bytes both ways, and its end is
// the far end hanging up.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct board_modem;

struct board_modem_cbs {
  void (*read)(void *arg, const uint8_t *bytes, uint32_t count);
  void (*carrier)(void *arg, int on);
  void (*tx_done)(void *arg);
};

struct board_modem *board_modem_create(const struct board_modem_cbs *cbs, void *arg);
void board_modem_destroy(struct board_modem *m);
// The largest write accepted at once; 0: any.
void board_modem_set_chunk(struct board_modem *m, uint32_t chunk);
// Whether the line has a dial tone (1 by default).
void board_modem_set_dialtone(struct board_modem *m, int on);
// What dialling number gives: "CONNECT 57600", "BUSY", "NO ANSWER",
// "NO CARRIER", ...; an unknown number gives "NO ANSWER". A number set to
// "JOIN" reaches the modem joined with board_modem_join.
void board_modem_set_number(struct board_modem *m, const char *number, const char *result);
void board_modem_join(struct board_modem *a, struct board_modem *b);
// Takes calls on the Unix socket at `path` (a stale socket there is
// replaced); each is answered at once ("CONNECT 57600"), and one that comes
// during a call is refused. 0 or an errno value.
int board_modem_listen(struct board_modem *m, const char *path);
// Dialling `number` calls the modem listening at `path`: a refused or
// missing socket gives "NO ANSWER".
void board_modem_set_line(struct board_modem *m, const char *number, const char *path);
// The commands written so far, one per entry separated by '|'.
const char *board_modem_commands(const struct board_modem *m);
// Data-mode bytes written while no modem is joined.
const uint8_t *board_modem_data(const struct board_modem *m, uint32_t *len);
void board_modem_clear(struct board_modem *m);
int board_modem_write(struct board_modem *m, const uint8_t *bytes, uint32_t len, uint32_t *accepted);
// Delivers what is pending: result lines, data from the far end, carrier
// changes and write completions. Returns how many events ran.
int board_modem_poll(struct board_modem *m);
// Drops the line: carrier goes, "NO CARRIER" is said.
void board_modem_hangup_line(struct board_modem *m);

#ifdef __cplusplus
}
#endif
