// Debugger output.
// interim: the debugger with its pager and output column does not exist
// yet; its output goes straight to the kernel console, and a thread is shown
// by its address until thread records have more to show.

#include "ddb/ddb.h"

#include "sys/systm.h"

extern "C" int db_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

extern "C" void db_print_thread(struct thread *td) { db_printf("%p\n", static_cast<void *>(td)); }
