#pragma once
// The in-kernel debugger's services to the rest of the kernel: command
// records and their sets, the debugger's output, paging and symbolic
// addresses, and the entry points of the back end.

#include "sys/cdefs.h"
#include "sys/linker_set.h"
#include "sys/types.h"

struct thread;

// An expression's value: a signed 32-bit number on both targets, carried in
// a word the size of a pointer (sign-extended) so that a command can turn
// an address it was given into a pointer.
typedef intptr_t db_expr_t;
// An address typed or computed in the debugger: the 32 bits of a value.
typedef uintptr_t db_addr_t;

// The 32 bits of an expression value, as a number and as an address.
static inline int32_t db_value32(db_expr_t v) { return static_cast<int32_t>(v); }
static inline db_addr_t db_addr_of(db_expr_t v) { return static_cast<uint32_t>(v); }

// A command: run with (address, has-address flag, count, modifier).
typedef void db_cmdfcn_t(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);

struct db_command {
  const char *name;
  db_cmdfcn_t *fcn;
  int flag;                  // CS_*
  struct db_command *more;   // a further table of words, or NULL
};

#define CS_OWN 0x1        // the command reads the rest of the line itself
#define CS_MORE 0x2       // the loop leaves the rest of the line to the command
#define CS_SET_DOT 0x100  // dot moves after the command

// Registers fcn as the command or show command `name`.
#define DB_COMMAND_RECORD(cmdname, fcn)                                      \
  static struct db_command db_##cmdname##_cmd = {#cmdname, fcn, 0, nullptr}; \
  DATA_SET(db_cmd_set, db_##cmdname##_cmd)
#define DB_SHOW_COMMAND_RECORD(cmdname, fcn)                                    \
  static struct db_command db_show_##cmdname##_cmd = {#cmdname, fcn, 0, nullptr}; \
  DATA_SET(db_show_cmd_set, db_show_##cmdname##_cmd)

SET_DECLARE(db_cmd_set, struct db_command);
SET_DECLARE(db_show_cmd_set, struct db_command);

// Symbol search strategies.
typedef int db_strategy_t;
#define DB_STGY_ANY 0
#define DB_STGY_XTRN 1
#define DB_STGY_PROC 2

__BEGIN_DECLS
// ---- output (db_output.cc) ----
// The kernel formatter's conversions, with %r in the debugger's radix.
int db_printf(const char *fmt, ...);
int db_printf_or_log(int pri, const char *fmt, ...);
int db_iprintf(const char *fmt, ...);
void db_putchar(int c, void *arg);
// Installs the pager callout (NULL and -1 lines: no paging).
void db_setup_paging(void (*callout)(void *), void *arg, int maxlines);
void db_simple_pager(void *quitp);
int db_print_position(void);
void db_end_line(void);
void db_force_whitespace(void);
void db_printsym(db_expr_t off, db_strategy_t strategy);
void db_print_or_log_sym(db_expr_t off, db_strategy_t strategy, int pri);
db_addr_t db_print_loc_and_inst(db_addr_t loc);
// One line naming a thread.
void db_print_thread(struct thread *td);

extern int db_output_position, db_last_non_space;
extern int db_maxlines, db_newlines, db_indent;
extern int ddb_use_printf;
extern void (*do_db_putchar_log)(int c, void *arg);

// ---- memory (db_access.cc) ----
db_expr_t db_get_value(db_addr_t addr, int size, bool is_signed);
void db_put_value(db_addr_t addr, int size, db_expr_t value);

// ---- the command loop (db_command.cc) ----
int db_trap(int type, int code);
void db_command_loop(void);
// Runs one command of the current input line from a table and its
// extension set (NULL bounds: none).
void db_command(struct db_command **last_cmdp, struct db_command *cmd_table, struct db_command **aux_start,
                struct db_command **aux_end);
[[noreturn]] void db_error(const char *s);
void db_skip_to_eol(void);
// The show command of that name, as the loop's search finds it, or NULL.
struct db_command *db_show_command_find(const char *name);

extern db_addr_t db_dot, db_last_addr, db_prev, db_next;
extern int db_ed_style;
extern bool db_cmd_loop_done;
extern struct db_command *db_last_command;
extern struct db_command db_command_table[], db_show_cmds[], db_show_all_cmds[];

// ---- the panic trace file (the machine layer's db_kpanic.cc) ----
// Called by panic with the message: 1 when the trace file was written.
int db_log_stack_trace_cmd(const char *msg);
extern int (*do_db_log_stack_trace_cmd)(const char *msg);
extern int log_panic_trace;

// ---- symbols (db_sym.cc) ----
int db_init(void);
__END_DECLS
