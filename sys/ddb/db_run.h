/*
 * Declares the state and types that run control shares with the debugger's commands and machine
 * code. Breakpoint and watchpoint records name an address map as well as an address and are
 * chained through link. The run modes connect the two halves of a resume: db_restart_at_pc
 * prepares the machine by them, and db_stop_at_pc judges the next entry by them.
 */
#pragma once
// Run control of the debugger: breakpoints, software watchpoints, stepping
// and continuing.

#include "ddb/ddb.h"
#include "sys/cdefs.h"

struct vm_map;

struct db_breakpoint {
  struct vm_map *map;
  // Has meaning only together with map, since another map may use the same address for something
  // else.
  db_addr_t address;
  int init_count;  // the count it stops at, reloaded after a stop
  int count;       // hits left
  int flags;
  uint8_t bkpt_inst;  // the byte the breakpoint instruction replaced
  struct db_breakpoint *link;
};
typedef struct db_breakpoint *db_breakpoint_t;

struct db_watchpoint {
  struct vm_map *map;
  // The first address watched: 0x1000 here with 0x1004 in hiaddr covers four bytes.
  db_addr_t loaddr;
  db_addr_t hiaddr;  // exclusive
  struct db_watchpoint *link;
};
typedef struct db_watchpoint *db_watchpoint_t;

#define NBREAKPOINTS 100
#define NWATCHPOINTS 100

// Run modes.
#define STEP_NONE 0
#define STEP_ONCE 1
// Runs to the return that matches the starting call depth, or to a trap return.
#define STEP_RETURN 2
// Runs to the next call, return or trap return.
#define STEP_CALLT 3
#define STEP_CONTINUE 4
// Set by db_restart_at_pc, not by a command: one unseen step off a breakpoint, then STEP_CONTINUE
// again.
#define STEP_INVISIBLE 5
// Continues by single steps so that db_inst_count can count them.
#define STEP_COUNT 6

__BEGIN_DECLS
bool db_stop_at_pc(bool *is_breakpoint);
void db_restart_at_pc(bool watchpt);
void db_set_breakpoints(void);
void db_clear_breakpoints(void);
void db_set_watchpoints(void);
void db_clear_watchpoints(void);
void db_set_breakpoint(struct vm_map *map, db_addr_t addr, int count);
void db_delete_breakpoint(struct vm_map *map, db_addr_t addr);
db_breakpoint_t db_find_breakpoint(struct vm_map *map, db_addr_t addr);
db_breakpoint_t db_find_breakpoint_here(db_addr_t addr);
void db_list_breakpoints(void);
void db_set_watchpoint(struct vm_map *map, db_addr_t addr, db_expr_t size);
void db_delete_watchpoint(struct vm_map *map, db_addr_t addr);
void db_list_watchpoints(void);
struct vm_map *db_map_addr(db_addr_t addr);
bool db_map_current(struct vm_map *map);
bool db_map_equal(struct vm_map *a, struct vm_map *b);

db_cmdfcn_t db_breakpoint_cmd, db_delete_cmd, db_listbreak_cmd, db_watchpoint_cmd, db_deletewatch_cmd;
db_cmdfcn_t db_listwatch_cmd, db_hwatchpoint_cmd, db_deletehwatch_cmd, db_single_step_cmd;
db_cmdfcn_t db_trace_until_call_cmd, db_trace_until_matching_cmd, db_continue_cmd;

// The machine's debug registers (db_interface.cc).
int db_md_set_watchpoint(db_expr_t addr, db_expr_t size);
int db_md_clr_watchpoint(db_expr_t addr, db_expr_t size);
void db_md_list_watchpoints(void);

extern int db_run_mode;
extern int db_loop_count;
extern bool db_sstep_print;
extern int db_call_depth;
extern int db_inst_count, db_load_count, db_store_count;
extern struct db_breakpoint db_break_table[NBREAKPOINTS];
extern db_breakpoint_t db_breakpoint_list;
__END_DECLS
