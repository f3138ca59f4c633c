#pragma once
// The in-kernel debugger's services to the rest of the kernel.
// interim: the debugger does not exist yet; its output goes to the console
// and show commands are plain functions until it can register them.

#include "sys/cdefs.h"
#include "sys/types.h"

struct thread;

typedef intptr_t db_expr_t;

__BEGIN_DECLS
int db_printf(const char *fmt, ...) __printflike(1, 2);
// One line naming a thread.
void db_print_thread(struct thread *td);
__END_DECLS
