// Software watchpoints: ranges of kernel memory whose pages are made
// read-only while the stopped thread runs on, so that a store to them
// faults into the debugger; and the commands of the hardware watchpoints,
// which the machine layer keeps in the debug registers.

#include "ddb/db_run.h"

#include "ddb/db_lex.h"
#include "vm/pmap.h"
#include "vm/vm.h"
#include "vm/vm_map.h"

namespace {
struct db_watchpoint db_watch_table[NWATCHPOINTS];
db_watchpoint_t db_next_free_watchpoint = &db_watch_table[0];
db_watchpoint_t db_free_watchpoints;
db_watchpoint_t db_watchpoint_list;
bool db_watchpoints_inserted = true;

db_watchpoint_t db_watchpoint_alloc() {
  db_watchpoint_t watch = db_free_watchpoints;
  if (watch != nullptr) {
    db_free_watchpoints = watch->link;
    return watch;
  }
  if (db_next_free_watchpoint == &db_watch_table[NWATCHPOINTS]) {
    db_printf("All watchpoints used.\n");
    return nullptr;
  }
  return db_next_free_watchpoint++;
}

void db_watchpoint_free(db_watchpoint_t watch) {
  watch->link = db_free_watchpoints;
  db_free_watchpoints = watch;
}
}  // namespace

extern "C" {

void db_set_watchpoint(struct vm_map *map, db_addr_t addr, db_expr_t size) {
  if (map == nullptr) {
    db_printf("No map.\n");
    return;
  }
  db_addr_t hi = addr + static_cast<db_addr_t>(static_cast<uint32_t>(size));
  for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
    if (db_map_equal(watch->map, map) && watch->loaddr == addr && watch->hiaddr == hi) {
      db_printf("Already set.\n");
      return;
    }
  }
  db_watchpoint_t watch = db_watchpoint_alloc();
  if (watch == nullptr) {
    db_printf("Too many watchpoints.\n");
    return;
  }
  watch->map = map;
  watch->loaddr = addr;
  watch->hiaddr = hi;
  watch->link = db_watchpoint_list;
  db_watchpoint_list = watch;
  db_watchpoints_inserted = false;
}

void db_delete_watchpoint(struct vm_map *map, db_addr_t addr) {
  for (db_watchpoint_t *prev = &db_watchpoint_list; *prev != nullptr; prev = &(*prev)->link) {
    db_watchpoint_t watch = *prev;
    if (db_map_equal(watch->map, map) && watch->loaddr <= addr && addr < watch->hiaddr) {
      *prev = watch->link;
      db_watchpoint_free(watch);
      return;
    }
  }
  db_printf("Not set.\n");
}

void db_list_watchpoints(void) {
  if (db_watchpoint_list == nullptr) {
    db_printf("No watchpoints set\n");
    return;
  }
  db_printf(" Map        Address  Size\n");
  for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
    db_printf("%s%8p  %8lx  %lx\n", db_map_current(watch->map) ? "*" : " ", static_cast<void *>(watch->map),
              static_cast<unsigned long>(watch->loaddr), static_cast<unsigned long>(watch->hiaddr - watch->loaddr));
  }
}

void db_set_watchpoints(void) {
  if (db_watchpoints_inserted) return;
  for (db_watchpoint_t watch = db_watchpoint_list; watch != nullptr; watch = watch->link) {
    pmap_protect(vm_map_pmap(watch->map), trunc_page(watch->loaddr), round_page(watch->hiaddr), VM_PROT_READ);
  }
  db_watchpoints_inserted = true;
}

// The pages keep their protection until the kernel changes it.
void db_clear_watchpoints(void) { db_watchpoints_inserted = false; }

void db_watchpoint_cmd(db_expr_t addr, bool, db_expr_t, const char *) {
  db_expr_t size;
  if (!db_expression(&size)) size = 4;
  db_skip_to_eol();
  db_set_watchpoint(db_map_addr(db_addr_of(addr)), db_addr_of(addr), size);
}

void db_deletewatch_cmd(db_expr_t addr, bool, db_expr_t, const char *) {
  db_delete_watchpoint(db_map_addr(db_addr_of(addr)), db_addr_of(addr));
}

void db_listwatch_cmd(db_expr_t, bool, db_expr_t, const char *) {
  db_list_watchpoints();
  db_md_list_watchpoints();
}

void db_hwatchpoint_cmd(db_expr_t addr, bool, db_expr_t size, const char *) {
  if (size == -1) size = 4;
  if (db_md_set_watchpoint(addr, size) < 0) db_printf("hardware watchpoint could not be set\n");
}

void db_deletehwatch_cmd(db_expr_t addr, bool, db_expr_t size, const char *) {
  if (size == -1) size = 4;
  if (db_md_clr_watchpoint(addr, size) < 0) db_printf("hardware watchpoint could not be deleted\n");
}

}  // extern "C"

DB_SHOW_COMMAND_RECORD(watches, db_listwatch_cmd);
