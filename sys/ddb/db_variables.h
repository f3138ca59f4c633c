#pragma once
// The debugger's variables: its settings and the registers of the stopped
// thread.

#include "ddb/ddb.h"
#include "sys/cdefs.h"

struct db_variable;
typedef int db_varfcn_t(struct db_variable *vp, db_expr_t *valuep, int op);

struct db_variable {
  const char *name;
  db_expr_t *valuep;  // for a register: its offset in the trap frame
  db_varfcn_t *fcn;   // NULL: read and write *valuep
};

#define DB_VAR_GET 0
#define DB_VAR_SET 1
#define FCN_NULL nullptr

__BEGIN_DECLS
struct db_variable *db_find_variable(void);
int db_get_variable(db_expr_t *valuep);
int db_set_variable(db_expr_t value);
int db_read_variable(struct db_variable *vp, db_expr_t *valuep);
int db_write_variable(struct db_variable *vp, db_expr_t value);
void db_set_cmd(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);
void db_show_regs(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif);

extern struct db_variable db_vars[], *db_evars;
extern struct db_variable db_regs[], *db_eregs;
extern db_expr_t db_radix, db_maxoff, db_max_width, db_tab_stop_width, db_lines_per_page;
__END_DECLS
