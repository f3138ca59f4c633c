// Symbol lookups over the debugger's tables: by name, optionally qualified
// with a table's name ("elf:btext"), and by address, nearest at or below.
// The "elf" table reads the loader's symbol image directly; the "kld" table
// asks the kernel linker, which knows every loaded file.

#include "ddb/db_sym.h"

#include "sys/elf32.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/systm.h"

#include "machine/md_var.h"

// Turns names into symbols and addresses into the nearest symbol, over the tables that db_init
// registers. db_lookup and db_search_symbol ask the tables through the X_db functions, which
// either read ELF records or call the kernel linker. The symbol returned is a handle that only its
// own table can interpret, so both note that table in db_last_symtab. db_symbol_values relies on
// this and has to be called before another lookup changes it.
struct db_symtab db_symtabs[MAXNOSYMTABS];
int db_nsymtab;
struct db_symtab *db_last_symtab;

namespace {
const Elf32_Sym *elf_first(const struct db_symtab *stab) { return reinterpret_cast<const Elf32_Sym *>(stab->start); }
const Elf32_Sym *elf_end(const struct db_symtab *stab) { return reinterpret_cast<const Elf32_Sym *>(stab->end); }
// The binding is in the high four bits of st_info, and local is 0: 0x02 is a local function, 0x12
// a global one.
bool elf_local(const Elf32_Sym *s) { return s->st_info < 16; }
int elf_type(const Elf32_Sym *s) { return s->st_info & 0xf; }
constexpr int kNoType = 0, kObject = 1, kFunc = 2;

uint32_t read32(const char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The kernel linker's answers arrive as linker records; a lookup keeps the
// latest one so that its name and value can be read through the handle.
bool kld_table(const struct db_symtab *stab) { return stab->start == nullptr; }
}  // namespace

extern "C" {

void db_add_symbol_table(const char *start, const char *end, const char *name, const char *priv) {
  if (db_nsymtab >= MAXNOSYMTABS) {
    printf("No slots left for %s symbol table", name);
    panic("db_sym.c: db_add_symbol_table");
  }
  db_symtabs[db_nsymtab] = {name, start, end, priv};
  db_nsymtab++;
}

int db_init(void) {
  db_nsymtab = 0;  // a second start-up (tests) begins with no tables
  db_last_symtab = nullptr;
  // The image is a size word, the symbols, padding to a multiple of four, a second size word and
  // the strings. If the parts do not fit below ksym_end no "elf" table is added, and lookups go to
  // the linker alone.
  if (ksym_start != 0 && ksym_start < ksym_end) {
    const char *base = reinterpret_cast<const char *>(ksym_start);
    const char *limit = reinterpret_cast<const char *>(ksym_end);
    uint32_t symsize = read32(base);
    const char *symtab = base + sizeof(uint32_t);
    // Rounds up to a multiple of four: 30 becomes 32, and 32 stays.
    const char *strhdr = symtab + ((symsize + 3) & ~3u);
    if (strhdr + sizeof(uint32_t) <= limit) {
      uint32_t strsize = read32(strhdr);
      const char *strtab = strhdr + sizeof(uint32_t);
      if (strtab + strsize <= limit) db_add_symbol_table(symtab, symtab + symsize, "elf", strtab);
    }
  }
  db_add_symbol_table(nullptr, nullptr, "kld", nullptr);
  return 1;
}

c_db_sym_t X_db_lookup(struct db_symtab *stab, const char *symstr) {
  if (kld_table(stab)) {
    c_linker_sym_t sym;
    return linker_ddb_lookup(symstr, &sym) == 0 ? sym : nullptr;
  }
  for (const Elf32_Sym *s = elf_first(stab); s < elf_end(stab); s++) {
    if (s->st_name == 0) continue;
    // The first match in table order wins, whether it is local or global.
    if (strcmp(symstr, stab->private_ + s->st_name) == 0) return s;
  }
  return nullptr;
}

// Finds the named symbol with the highest value not above off and stores the distance to it;
// without one, *diffp gets the address itself.
c_db_sym_t X_db_search_symbol(struct db_symtab *stab, db_addr_t off, db_strategy_t strategy, db_expr_t *diffp) {
  if (kld_table(stab)) {
    c_linker_sym_t sym;
    long diff;
    if (linker_ddb_search_symbol(off, &sym, &diff) != 0) {
      *diffp = static_cast<int32_t>(off);
      return nullptr;
    }
    *diffp = static_cast<int32_t>(diff);
    return sym;
  }
  uint32_t addr = static_cast<uint32_t>(off);
  uint32_t diff = ~0u;
  const Elf32_Sym *best = nullptr;
  for (const Elf32_Sym *s = elf_first(stab); s < elf_end(stab); s++) {
    // Leaving out symbols above the address also keeps the subtraction below from wrapping.
    if (s->st_name == 0 || s->st_value > addr) continue;
    int type = elf_type(s);
    if (type != kNoType && type != kObject && type != kFunc) continue;
    uint32_t d = addr - s->st_value;
    if (d < diff) {
      diff = d;
      best = s;
    } else if (d == diff && best != nullptr && elf_local(best) && !elf_local(s)) {
      // At equal distance a global symbol takes the place of a local one.
      best = s;
    }
    // A global symbol exactly at the address cannot be bettered, so the scan may end early: at
    // once for DB_STGY_ANY, and only at a function for DB_STGY_PROC. Other strategies read to the
    // end of the table.
    if (diff == 0 && !elf_local(s)) {
      if (strategy == DB_STGY_ANY) break;
      if (strategy == DB_STGY_PROC && type == kFunc) break;
    }
  }
  *diffp = static_cast<int32_t>(best == nullptr ? addr : diff);
  return best;
}

void X_db_symbol_values(struct db_symtab *stab, c_db_sym_t sym, const char **namep, db_expr_t *valuep) {
  if (kld_table(stab)) {
    linker_symval_t lval;
    if (linker_ddb_symbol_values(sym, &lval) == 0) {
      if (namep != nullptr) *namep = lval.name;
      if (valuep != nullptr) *valuep = static_cast<db_expr_t>(static_cast<int32_t>(lval.value));
    } else {
      if (namep != nullptr) *namep = nullptr;
      if (valuep != nullptr) *valuep = 0;
    }
    return;
  }
  auto *s = static_cast<const Elf32_Sym *>(sym);
  if (namep != nullptr) *namep = stab->private_ + s->st_name;
  // Passing through a signed 32-bit value makes 0xc0100000 negative, the same form the lexer gives
  // to numbers.
  if (valuep != nullptr) *valuep = static_cast<db_expr_t>(static_cast<int32_t>(s->st_value));
}

// No table supplies source lines, so the answer is false and the outputs stay untouched.
bool X_db_line_at_pc(struct db_symtab *, c_db_sym_t, const char **, int *, db_expr_t) { return false; }
bool X_db_sym_numargs(struct db_symtab *, c_db_sym_t, int *, char **) { return false; }

c_db_sym_t db_lookup(const char *symstr) {
  int istart = 0, iend = db_nsymtab;
  // Table qualifiers: each part before a ':' names a table.
  for (const char *cp = symstr; *cp != '\0'; cp++) {
    if (*cp != ':') continue;
    // For "elf:btext" the part is three characters long and matches "elf"; the search narrows to
    // that table and symstr moves on to "btext". The lexer accepts ':' inside names, so the whole
    // arrives as one identifier.
    size_t len = static_cast<size_t>(cp - symstr);
    int i;
    for (i = 0; i < db_nsymtab; i++) {
      if (strlen(db_symtabs[i].name) == len && strncmp(symstr, db_symtabs[i].name, len) == 0) {
        istart = i;
        iend = i + 1;
        break;
      }
    }
    if (i == db_nsymtab) db_error("invalid symbol table name");
    symstr = cp + 1;
  }
  for (int i = istart; i < iend; i++) {
    c_db_sym_t sp = X_db_lookup(&db_symtabs[i], symstr);
    if (sp != nullptr) {
      db_last_symtab = &db_symtabs[i];
      return sp;
    }
  }
  return nullptr;
}

int db_value_of_name(const char *name, db_expr_t *valuep) {
  c_db_sym_t sym = db_lookup(name);
  if (sym == nullptr) return 0;
  // The parameter is reused as an output here; the caller's own pointer does not change.
  db_symbol_values(sym, &name, valuep);
  return 1;
}

// Asks every table and keeps the symbol at the smallest distance. If none has one, *offp becomes
// -1 and db_last_symtab keeps its earlier value.
c_db_sym_t db_search_symbol(db_addr_t val, db_strategy_t strategy, db_expr_t *offp) {
  uint32_t newdiff = ~0u, diff = ~0u;
  c_db_sym_t ret = nullptr;
  for (int i = 0; i < db_nsymtab; i++) {
    db_expr_t d;
    c_db_sym_t sym = X_db_search_symbol(&db_symtabs[i], val, strategy, &d);
    newdiff = static_cast<uint32_t>(d);
    // The strict comparison leaves a tie with the earlier table, so "elf" wins over "kld", which
    // db_init adds last.
    if (sym != nullptr && newdiff < diff) {
      db_last_symtab = &db_symtabs[i];
      diff = newdiff;
      ret = sym;
    }
  }
  *offp = static_cast<int32_t>(ret == nullptr ? ~0u : diff);
  return ret;
}

void db_symbol_values(c_db_sym_t sym, const char **namep, db_expr_t *valuep) {
  if (sym == nullptr || db_last_symtab == nullptr) {
    // *valuep is not written here, so a caller has to check the name before using the value, as
    // db_print_or_log_sym does.
    if (namep != nullptr) *namep = nullptr;
    return;
  }
  X_db_symbol_values(db_last_symtab, sym, namep, valuep);
}

bool db_line_at_pc(c_db_sym_t sym, const char **filename, int *linenum, db_expr_t pc) {
  return db_last_symtab != nullptr && X_db_line_at_pc(db_last_symtab, sym, filename, linenum, pc);
}

int db_sym_numargs(c_db_sym_t sym, int *nargp, char **argnames) {
  return db_last_symtab != nullptr && X_db_sym_numargs(db_last_symtab, sym, nargp, argnames);
}

}  // extern "C"
