// The memory commands: "examine" shows memory in the remembered formats,
// "print" shows a value, "search" finds a masked value, "write" stores
// values; and the location-and-instruction line of stops and listings.

#include "ddb/ddb.h"

#include "ddb/db_lex.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "sys/libkern.h"

#include "machine/db_machdep.h"

extern int secureconsole, securelevel;

namespace {
char db_examine_format[TOK_STRING_SIZE] = "x";
char db_print_format = 'x';

void print_char(int32_t c) {
  if (c >= ' ' && c <= '~')
    db_printf("%c", c);
  else
    db_printf("\\%03o", static_cast<int>(c & 0xff));
}

void db_examine(db_addr_t addr, const char *fmt, int count) {
  while (--count >= 0) {
    int size = 4;
    for (const char *fp = fmt; *fp != '\0'; fp++) {
      int c = *fp;
      switch (c) {
        case 'b': size = 1; continue;
        case 'h': size = 2; continue;
        case 'l': size = 4; continue;
        case 'g': size = 8; continue;
        case 'a':
          if (db_print_position() != 0) db_printf("\n");
          db_prev = addr;
          db_printsym(static_cast<int32_t>(addr), DB_STGY_ANY);
          db_printf(":\t");
          size = 4;
          continue;
        default:
          break;
      }
      if (db_print_position() == 0) {
        db_printsym(static_cast<int32_t>(addr), DB_STGY_ANY);
        db_printf(":\t");
        db_prev = addr;
      }
      int width = size * 4;
      int32_t value;
      switch (c) {
        case 'r':
          value = db_value32(db_get_value(addr, size, true));
          addr += static_cast<db_addr_t>(size);
          db_printf("%+-*r", width, value);
          break;
        case 'x':
          value = db_value32(db_get_value(addr, size, false));
          addr += static_cast<db_addr_t>(size);
          db_printf("%-*x", width, static_cast<uint32_t>(value));
          break;
        case 'z':
          value = db_value32(db_get_value(addr, size, true));
          addr += static_cast<db_addr_t>(size);
          db_printf("%-*y", width, value);
          break;
        case 'd':
          value = db_value32(db_get_value(addr, size, true));
          addr += static_cast<db_addr_t>(size);
          db_printf("%-*d", width, value);
          break;
        case 'u':
          value = db_value32(db_get_value(addr, size, false));
          addr += static_cast<db_addr_t>(size);
          db_printf("%-*u", width, static_cast<uint32_t>(value));
          break;
        case 'o':
          value = db_value32(db_get_value(addr, size, false));
          addr += static_cast<db_addr_t>(size);
          db_printf("%-*o", width, static_cast<uint32_t>(value));
          break;
        case 'c':
          value = db_value32(db_get_value(addr, 1, false));
          addr += 1;
          print_char(value);
          break;
        case 's':
          for (;;) {
            value = db_value32(db_get_value(addr, 1, false));
            addr += 1;
            if (value == 0) break;
            print_char(value);
          }
          break;
        case 'i':
        case 'I':
          addr = db_disasm(addr, c == 'I');
          break;
        default:
          break;
      }
      if (db_print_position() != 0) db_end_line();
    }
  }
  db_next = addr;
}

void db_search(db_addr_t addr, int size, uint32_t value, uint32_t mask, uint32_t count) {
  while (count-- != 0) {
    db_prev = addr;
    if ((static_cast<uint32_t>(db_get_value(addr, size, false)) & mask) == value) break;
    addr += static_cast<db_addr_t>(size);
  }
  db_next = addr;
}

bool secure_refused(const char *what) {
  if (secureconsole != 0 || securelevel <= 0) return false;
  db_printf("Error: %s disabled in secure mode\n", what);
  return true;
}
}  // namespace

extern "C" {

void db_examine_cmd(db_expr_t addr, bool, db_expr_t count, const char *modif) {
  if (modif[0] != '\0') strlcpy(db_examine_format, modif, sizeof db_examine_format);
  if (count == -1) count = 1;
  db_examine(db_addr_of(addr), db_examine_format, db_value32(count));
}

void db_print_cmd(db_expr_t addr, bool, db_expr_t, const char *modif) {
  if (modif[0] != '\0') db_print_format = modif[0];
  int32_t v = db_value32(addr);
  switch (db_print_format) {
    case 'a': db_printsym(v, DB_STGY_ANY); break;
    case 'r': db_printf("%+11r", v); break;
    case 'x': db_printf("%8x", static_cast<uint32_t>(v)); break;
    case 'z': db_printf("%8y", v); break;
    case 'd': db_printf("%11d", v); break;
    case 'u': db_printf("%11u", static_cast<uint32_t>(v)); break;
    case 'o': db_printf("%16o", static_cast<uint32_t>(v)); break;
    case 'c': print_char(v & 0xff); break;
    default: break;
  }
  db_printf("\n");
}

void db_search_cmd(db_expr_t, bool, db_expr_t, const char *) {
  int size = 4;
  int t = db_read_token();
  if (t == tSLASH) {
    t = db_read_token();
    if (t != tIDENT) db_error("Bad modifier\n");
    if (strcmp(db_tok_string, "b") == 0)
      size = 1;
    else if (strcmp(db_tok_string, "h") == 0)
      size = 2;
    else if (strcmp(db_tok_string, "l") == 0)
      size = 4;
    else
      db_error("Bad modifier\n");
  } else {
    db_unread_token(t);
  }
  db_expr_t addr, value, mask, count;
  if (!db_expression(&addr)) db_error("Address missing\n");
  if (!db_expression(&value)) db_error("Value missing\n");
  if (!db_expression(&mask)) mask = -1;
  t = db_read_token();
  if (t == tCOMMA) {
    if (!db_expression(&count)) db_error("Count missing\n");
  } else {
    db_unread_token(t);
    count = -1;
  }
  db_skip_to_eol();
  db_search(db_addr_of(addr), size, static_cast<uint32_t>(value), static_cast<uint32_t>(mask),
            static_cast<uint32_t>(count));
}

void db_write_cmd(db_expr_t address, bool, db_expr_t, const char *modif) {
  if (secure_refused("write")) {
    db_skip_to_eol();
    return;
  }
  int size;
  switch (modif[0]) {
    case '\0':
    case 'l': size = 4; break;
    case 'b': size = 1; break;
    case 'h': size = 2; break;
    default: db_error("Unknown size\n");
  }
  db_addr_t addr = db_addr_of(address);
  bool wrote = false;
  db_expr_t new_value;
  while (db_expression(&new_value)) {
    db_expr_t old_value = db_get_value(addr, size, false);
    db_printsym(static_cast<int32_t>(addr), DB_STGY_ANY);
    db_printf("\t\t%#8r\t=\t%#8r\n", db_value32(old_value), db_value32(new_value));
    db_put_value(addr, size, new_value);
    db_prev = addr;
    addr += static_cast<db_addr_t>(size);
    wrote = true;
  }
  if (!wrote) db_printf("Nothing written.\n");
  db_next = addr;
  db_skip_to_eol();
}

db_addr_t db_print_loc_and_inst(db_addr_t loc) {
  db_printsym(static_cast<int32_t>(loc), DB_STGY_PROC);
  db_printf(":\t");
  return db_disasm(loc, true);
}

}  // extern "C"
