#pragma once
// The in-kernel debugger's services to the rest of the kernel.
// interim: the debugger does not exist yet; its output goes to the console
// and the show commands are only collected, for a lookup by name.

#include "sys/cdefs.h"
#include "sys/linker_set.h"
#include "sys/types.h"

struct thread;

typedef intptr_t db_expr_t;

// A "show" command: run with (address, has-address flag, count, modifier).
typedef void db_cmdfcn_t(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);

struct db_command {
  const char *name;
  db_cmdfcn_t *fcn;
  int flag;
  struct db_command *more;
};

// Registers fcn as the show command `name` in the show-command set.
#define DB_SHOW_COMMAND_RECORD(cmdname, fcn)                                    \
  static struct db_command db_show_##cmdname##_cmd = {#cmdname, fcn, 0, nullptr}; \
  DATA_SET(db_show_cmd_set, db_show_##cmdname##_cmd)

SET_DECLARE(db_show_cmd_set, struct db_command);

__BEGIN_DECLS
// The show command of that name: the first registration in the set, or NULL.
struct db_command *db_show_command_find(const char *name);
int db_printf(const char *fmt, ...) __printflike(1, 2);
// One line naming a thread.
void db_print_thread(struct thread *td);
__END_DECLS
