// The debugger's show commands, collected from every object file.
// interim: there is no command loop yet; the set is only searched by name.

#include "ddb/ddb.h"
#include "sys/libkern.h"

extern "C" struct db_command *db_show_command_find(const char *name) {
  struct db_command **cmdp;
  SET_FOREACH(cmdp, db_show_cmd_set) {
    if (strcmp((*cmdp)->name, name) == 0) return *cmdp;
  }
  return nullptr;
}
