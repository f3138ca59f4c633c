// Debugger back-end state.
// interim: only the flag that tells the debugger runs; back-end selection,
// entry and stack traces come with the debugger support code.

#include "sys/kdb.h"

int kdb_active;
