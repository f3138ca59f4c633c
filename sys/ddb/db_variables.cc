// The debugger's variables: five settings, and the registers of the
// stopped thread (their table is the machine layer's). "set" writes one;
// "show registers" lists the registers with the symbols they point into.

#include "ddb/db_variables.h"

#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "sys/libkern.h"
#include "sys/systm.h"

#include "machine/db_machdep.h"

db_expr_t db_radix = 16;
db_expr_t db_maxoff = 0x10000;
db_expr_t db_max_width = 79;
db_expr_t db_tab_stop_width = 8;
db_expr_t db_lines_per_page = 20;

struct db_variable db_vars[] = {
    {"radix", &db_radix, FCN_NULL},
    {"maxoff", &db_maxoff, FCN_NULL},
    {"maxwidth", &db_max_width, FCN_NULL},
    {"tabstops", &db_tab_stop_width, FCN_NULL},
    {"lines", &db_lines_per_page, FCN_NULL},
};
struct db_variable *db_evars = db_vars + nitems(db_vars);

extern int secureconsole, securelevel;

namespace {
// The variable named by the token just read.
struct db_variable *find_in(struct db_variable *first, struct db_variable *end) {
  for (struct db_variable *vp = first; vp < end; vp++)
    if (strcmp(db_tok_string, vp->name) == 0) return vp;
  return nullptr;
}
}  // namespace

extern "C" {

struct db_variable *db_find_variable(void) {
  if (db_read_token() == tIDENT) {
    struct db_variable *vp = find_in(db_vars, db_evars);
    if (vp == nullptr) vp = find_in(db_regs, db_eregs);
    if (vp != nullptr) return vp;
  }
  db_error("Unknown variable\n");
}

int db_read_variable(struct db_variable *vp, db_expr_t *valuep) {
  if (vp->fcn == FCN_NULL) {
    *valuep = *vp->valuep;
    return 1;
  }
  return vp->fcn(vp, valuep, DB_VAR_GET);
}

int db_write_variable(struct db_variable *vp, db_expr_t value) {
  if (vp->fcn == FCN_NULL) {
    *vp->valuep = db_value32(value);
    return 1;
  }
  return vp->fcn(vp, &value, DB_VAR_SET);
}

int db_get_variable(db_expr_t *valuep) {
  struct db_variable *vp = db_find_variable();
  return db_read_variable(vp, valuep);
}

int db_set_variable(db_expr_t value) {
  struct db_variable *vp = db_find_variable();
  return db_write_variable(vp, value);
}

void db_set_cmd(db_expr_t, bool, db_expr_t, const char *) {
  if (secureconsole == 0 && securelevel > 0) {
    db_printf("Error: set disabled in secure mode\n");
    db_skip_to_eol();
    return;
  }
  if (db_read_token() != tDOLLAR) db_error("Unknown variable\n");
  struct db_variable *vp = db_find_variable();
  int t = db_read_token();
  if (t != tEQ) db_unread_token(t);
  db_expr_t value;
  if (!db_expression(&value)) db_error("No value\n");
  if (db_read_token() != tEOL) db_error("?\n");
  db_write_variable(vp, value);
}

void db_show_regs(db_expr_t, bool, db_expr_t, const char *) {
  for (struct db_variable *regp = db_regs; regp < db_eregs; regp++) {
    db_expr_t value;
    if (!db_read_variable(regp, &value)) continue;
    db_printf("%-12s%#10r", regp->name, db_value32(value));
    db_expr_t offset;
    c_db_sym_t sym = db_search_symbol(db_addr_of(value), DB_STGY_XTRN, &offset);
    const char *name;
    db_expr_t svalue;
    db_symbol_values(sym, &name, &svalue);
    if (name != nullptr && static_cast<uint32_t>(offset) <= static_cast<uint32_t>(db_maxoff) && svalue != 0) {
      db_printf("\t%s", name);
      if (offset != 0) db_printf("+%+#r", db_value32(offset));
    }
    db_printf("\n");
  }
  db_print_loc_and_inst(db_addr_of(PC_REGS()));
}

}  // extern "C"
