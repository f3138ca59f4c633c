// The debugger's output: every character is counted into an output column,
// spaces and tabs are held back until something visible follows (so no
// tab ever reaches the console, and trailing blanks never do), a listing is
// paged, and the text can be redirected to the system log or to a hook that
// copies it into the panic trace file.

#include "ddb/ddb.h"

#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "sys/cons.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int db_output_position;
int db_last_non_space;
int db_maxlines = -1;
int db_newlines;
int db_indent;
int ddb_use_printf;
void (*do_db_putchar_log)(int c, void *arg);

SYSCTL_INT(_debug, OID_AUTO, ddb_use_printf, CTLFLAG_RW, &ddb_use_printf, 0, "use printf for all ddb output");

namespace {
void (*db_page_callout)(void *);
void *db_page_callout_arg;

// Values in this range are numbers, not kernel addresses. The hosted
// program's text starts at 4 MiB and its kernel window below 2 GiB, so
// there the range ends below the text.
constexpr int32_t kSmallValueMin = -0x400001;
#if defined(__x86_64__)
constexpr int32_t kSmallValueMax = 0x3fffff;
#else
constexpr int32_t kSmallValueMax = 0x7fffffff;
#endif

bool visible(int c) { return c > ' ' && c <= '~'; }

// A line feed has gone out: the pager runs when the page is full.
void count_line() {
  if (db_maxlines <= 0 || db_page_callout == nullptr) return;
  db_newlines++;
  if (db_newlines >= db_maxlines) {
    db_maxlines = -1;
    db_page_callout(db_page_callout_arg);
  }
}
}  // namespace

extern "C" {

void db_force_whitespace(void) {
  while (db_last_non_space < db_output_position) {
    cnputc(' ');
    db_last_non_space++;
  }
}

void db_putchar(int c, void *) {
  if (!kdb_active || ddb_use_printf) {
    printf("%c", c);
    if (kdb_active && c == '\n') count_line();
    return;
  }
  if (visible(c)) {
    db_force_whitespace();
    cnputc(c);
    db_output_position++;
    db_last_non_space = db_output_position;
  } else if (c == ' ') {
    db_output_position++;
  } else if (c == '\t') {
    // "set $tabstops" may leave no stops at all: a tab is then one space.
    int stop = db_tab_stop_width > 0 ? static_cast<int>(db_tab_stop_width) : 1;
    db_output_position = (db_output_position / stop + 1) * stop;
  } else if (c == '\n' || c == '\r') {
    db_force_whitespace();
    cnputc(c);
    db_output_position = 0;
    db_last_non_space = 0;
    if (c == '\n') count_line();
  } else if (c == '\007') {
    cnputc(c);
  }
}

void db_setup_paging(void (*callout)(void *), void *arg, int maxlines) {
  db_page_callout = callout;
  db_page_callout_arg = arg;
  db_maxlines = maxlines;
  db_newlines = 0;
}

void db_simple_pager(void *arg) {
  int *quit = static_cast<int *>(arg);
  int more = 0;
  db_printf("--More--\r");
  while (more == 0) {
    switch (cngetc()) {
      case '\n':
      case 'e':
      case 'j':
        more = 1;
        break;
      case ' ':
      case 'f':
        more = db_lines_per_page;
        break;
      case 'd':
        more = db_lines_per_page / 2;
        break;
      case 'q':
      case 'Q':
      case 'x':
      case 'X':
        if (quit != nullptr) {
          *quit = 1;
          more = -1;
        }
        break;
      default:
        break;
    }
  }
  db_printf("        \r");
  if (more > 0) db_setup_paging(db_page_callout, quit, more);
}

int db_print_position(void) { return db_output_position; }

void db_end_line(void) {
  if (db_output_position >= db_max_width) db_printf("\n");
}

namespace {
// The radix of %r: "set $radix" may store any number; the formatter takes
// 2 to 36, and 16 stands in for the others.
int output_radix() { return db_radix >= 2 && db_radix <= 36 ? static_cast<int>(db_radix) : 16; }

int db_vprintf(const char *fmt, va_list ap) {
  return kvprintf(fmt, do_db_putchar_log != nullptr ? do_db_putchar_log : db_putchar, nullptr, output_radix(), ap);
}
}  // namespace

int db_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = db_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int db_printf_or_log(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = 0;
  if (pri != 0)
    logv(pri, fmt, ap);
  else
    n = db_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int db_iprintf(const char *fmt, ...) {
  for (int i = db_indent; i >= 8; i -= 8) db_printf("\t");
  for (int i = db_indent % 8; i > 0; i--) db_printf(" ");
  va_list ap;
  va_start(ap, fmt);
  int n = kvprintf(fmt, db_putchar, nullptr, output_radix(), ap);
  va_end(ap);
  return n;
}

void db_print_or_log_sym(db_expr_t off, db_strategy_t strategy, int pri) {
  db_expr_t d;
  c_db_sym_t cursym = db_search_symbol(db_addr_of(off), strategy, &d);
  const char *name;
  db_expr_t value;
  db_symbol_values(cursym, &name, &value);
  int32_t compare = db_value32(name == nullptr ? off : value);
  // A small number, not a kernel address.
  if (compare >= kSmallValueMin && compare <= kSmallValueMax) {
    db_printf_or_log(pri, "%+#r", db_value32(off));
    return;
  }
  if (name != nullptr && static_cast<uint32_t>(d) < static_cast<uint32_t>(db_maxoff)) {
    db_printf_or_log(pri, "%s", name);
    if (d != 0) db_printf_or_log(pri, "+%+#r", db_value32(d));
    return;
  }
  db_printf_or_log(pri, "%#r", db_value32(off));
}

void db_printsym(db_expr_t off, db_strategy_t strategy) { db_print_or_log_sym(off, strategy, 0); }

void db_print_thread(struct thread *td) { db_printf("%p\n", static_cast<void *>(td)); }

}  // extern "C"
