// Software breakpoints: a table of 100 records with a free list, put into
// the kernel text as the breakpoint instruction only while the stopped
// thread runs on, and counted down at each hit.

#include "ddb/db_run.h"

#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

#include "machine/db_machdep.h"

struct db_breakpoint db_break_table[NBREAKPOINTS];
db_breakpoint_t db_breakpoint_list;

namespace {
db_breakpoint_t db_next_free_breakpoint = &db_break_table[0];
db_breakpoint_t db_free_breakpoints;
bool db_breakpoints_inserted = true;

// The kernel map, under any of its names: NULL (a breakpoint set at the
// boot's first stop, before virtual memory started, keeps it), the map of
// today, or a map of the early kernel memory of a kernel that boots no
// board.
bool db_kernel_map(struct vm_map *map) { return map == nullptr || map == kernel_map || kmem_is_early_map(map); }

db_breakpoint_t db_breakpoint_alloc() {
  db_breakpoint_t bkpt = db_free_breakpoints;
  if (bkpt != nullptr) {
    db_free_breakpoints = bkpt->link;
    return bkpt;
  }
  if (db_next_free_breakpoint == &db_break_table[NBREAKPOINTS]) {
    db_printf("All breakpoints used.\n");
    return nullptr;
  }
  return db_next_free_breakpoint++;
}

void db_breakpoint_free(db_breakpoint_t bkpt) {
  bkpt->link = db_free_breakpoints;
  db_free_breakpoints = bkpt;
}
}  // namespace

extern "C" {

struct vm_map *db_map_addr(db_addr_t) { return kernel_map; }
bool db_map_current(struct vm_map *) { return true; }
bool db_map_equal(struct vm_map *a, struct vm_map *b) {
  return a == b || (db_kernel_map(a) && db_kernel_map(b));
}

void db_set_breakpoint(struct vm_map *map, db_addr_t addr, int count) {
  if (db_find_breakpoint(map, addr) != nullptr) {
    db_printf("Already set.\n");
    return;
  }
  db_breakpoint_t bkpt = db_breakpoint_alloc();
  if (bkpt == nullptr) {
    db_printf("Too many breakpoints.\n");
    return;
  }
  bkpt->map = map;
  bkpt->address = addr;
  bkpt->flags = 0;
  bkpt->init_count = count;
  bkpt->count = count;
  bkpt->link = db_breakpoint_list;
  db_breakpoint_list = bkpt;
}

void db_delete_breakpoint(struct vm_map *map, db_addr_t addr) {
  for (db_breakpoint_t *prev = &db_breakpoint_list; *prev != nullptr; prev = &(*prev)->link) {
    db_breakpoint_t bkpt = *prev;
    if (db_map_equal(bkpt->map, map) && bkpt->address == addr) {
      *prev = bkpt->link;
      db_breakpoint_free(bkpt);
      return;
    }
  }
  db_printf("Not set.\n");
}

db_breakpoint_t db_find_breakpoint(struct vm_map *map, db_addr_t addr) {
  for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link)
    if (db_map_equal(bkpt->map, map) && bkpt->address == addr) return bkpt;
  return nullptr;
}

db_breakpoint_t db_find_breakpoint_here(db_addr_t addr) { return db_find_breakpoint(db_map_addr(addr), addr); }

void db_set_breakpoints(void) {
  if (db_breakpoints_inserted) return;
  for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link) {
    if (!db_map_current(bkpt->map)) continue;
    bkpt->bkpt_inst = static_cast<uint8_t>(db_get_value(bkpt->address, BKPT_SIZE, false));
    db_put_value(bkpt->address, BKPT_SIZE, BKPT_INST);
  }
  db_breakpoints_inserted = true;
}

void db_clear_breakpoints(void) {
  if (!db_breakpoints_inserted) return;
  for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link)
    if (db_map_current(bkpt->map)) db_put_value(bkpt->address, BKPT_SIZE, bkpt->bkpt_inst);
  db_breakpoints_inserted = false;
}

void db_list_breakpoints(void) {
  if (db_breakpoint_list == nullptr) {
    db_printf("No breakpoints set\n");
    return;
  }
  db_printf(" Map      Count    Address\n");
  for (db_breakpoint_t bkpt = db_breakpoint_list; bkpt != nullptr; bkpt = bkpt->link) {
    db_printf("%s%8p %5d    ", db_map_current(bkpt->map) ? "*" : " ", static_cast<void *>(bkpt->map),
              bkpt->init_count);
    db_printsym(static_cast<int32_t>(bkpt->address), DB_STGY_PROC);
    db_printf("\n");
  }
}

void db_breakpoint_cmd(db_expr_t addr, bool, db_expr_t count, const char *) {
  if (count == -1) count = 1;
  db_set_breakpoint(db_map_addr(db_addr_of(addr)), db_addr_of(addr), db_value32(count));
}

void db_delete_cmd(db_expr_t addr, bool, db_expr_t, const char *) {
  db_delete_breakpoint(db_map_addr(db_addr_of(addr)), db_addr_of(addr));
}

void db_listbreak_cmd(db_expr_t, bool, db_expr_t, const char *) { db_list_breakpoints(); }

}  // extern "C"
