#pragma once
// The debugger's symbol tables: the kernel's ELF symbols that the loader
// placed after the image, and the kernel linker's symbols of every loaded
// file.

#include "ddb/ddb.h"
#include "sys/cdefs.h"

// A symbol: an ELF symbol entry of a table, or the kernel linker's handle.
typedef const void *c_db_sym_t;
#define C_DB_SYM_NULL nullptr

struct db_symtab {
  const char *name;
  const char *start;    // the symbol array; NULL: the kernel linker
  const char *end;
  const char *private_; // the string table of an ELF table
};

#define MAXNOSYMTABS 3

__BEGIN_DECLS
void db_add_symbol_table(const char *start, const char *end, const char *name, const char *priv);
c_db_sym_t db_lookup(const char *symstr);
int db_value_of_name(const char *name, db_expr_t *valuep);
c_db_sym_t db_search_symbol(db_addr_t val, db_strategy_t strategy, db_expr_t *offp);
void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep);
bool db_line_at_pc(c_db_sym_t sym, const char **filename, int *linenum, db_expr_t pc);
int db_sym_numargs(c_db_sym_t sym, int *nargp, char **argnames);

// One table's primitives.
c_db_sym_t X_db_lookup(struct db_symtab *stab, const char *symstr);
c_db_sym_t X_db_search_symbol(struct db_symtab *stab, db_addr_t off, db_strategy_t strategy, db_expr_t *diffp);
void X_db_symbol_values(struct db_symtab *stab, c_db_sym_t sym, const char **namep, db_expr_t *valuep);
bool X_db_line_at_pc(struct db_symtab *stab, c_db_sym_t sym, const char **file, int *line, db_expr_t off);
bool X_db_sym_numargs(struct db_symtab *stab, c_db_sym_t sym, int *nargp, char **argnamep);

extern struct db_symtab db_symtabs[MAXNOSYMTABS];
extern int db_nsymtab;
extern struct db_symtab *db_last_symtab;
__END_DECLS
