// Run control: at each entry decide whether to stop at the prompt or to
// resume silently (a breakpoint that has not counted down, a step that has
// not reached its end), and prepare the machine before each resume.

#include "ddb/db_run.h"

#include "sys/kdb.h"

#include "machine/db_machdep.h"
#include "machine/frame.h"

// Decides at each entry whether to prompt or to run on, and sets up the processor for the resume.
// The commands store a run mode and end the command loop; db_restart_at_pc then plants the
// breakpoints or turns on the trace flag, and at the next entry db_stop_at_pc undoes both before
// it judges the mode. During single steps no breakpoint is planted, so db_stop_at_pc finds them by
// address. Mode, loop count and call depth must last from one entry to the next.
int db_run_mode;
int db_loop_count;
bool db_sstep_print;
int db_call_depth;
int db_inst_count, db_load_count, db_store_count;

namespace {
// The trap frame and the saved context each hold a program counter, and the two have to agree.
void set_pc(db_addr_t pc) {
  if (kdb_frame != nullptr) kdb_frame->tf_eip = static_cast<int32_t>(pc);
  if (kdb_thrctx != nullptr) kdb_thrctx->pcb_eip = static_cast<uint32_t>(pc);
}

void set_single_step(bool on) {
  if (kdb_frame == nullptr) return;
  if (on)
    kdb_frame->tf_eflags |= PSL_T_FLAG;
  else
    kdb_frame->tf_eflags &= ~PSL_T_FLAG;
}

uint32_t inst_at(db_addr_t pc) { return static_cast<uint32_t>(db_get_value(pc, 4, false)); }

void print_flag(const char *modif) { db_sstep_print = modif[0] == 'p'; }

void end_loop() {
  db_cmd_loop_done = true;
  db_inst_count = db_load_count = db_store_count = 0;
}
}  // namespace

extern "C" {

bool db_stop_at_pc(bool *is_breakpoint) {
  set_single_step(false);
  db_clear_breakpoints();
  db_clear_watchpoints();
  db_addr_t pc = db_addr_of(PC_REGS());
  if (*is_breakpoint) {
    // The trap leaves the program counter just past the breakpoint instruction; backing up gives
    // the address to look up.
    pc -= BKPT_SIZE;
    set_pc(pc);
  }
  db_breakpoint_t bkpt = db_find_breakpoint_here(pc);
  if (bkpt != nullptr) {
    // From a count of 3, the first two hits run on and the third stops and reloads the count from
    // init_count.
    if (--bkpt->count == 0) {
      bkpt->count = bkpt->init_count;
      *is_breakpoint = true;
      return true;
    }
    *is_breakpoint = false;
    return false;  // the countdown goes on
  } else if (*is_breakpoint) {
    // A breakpoint instruction of the kernel's own: step over it.
    set_pc(pc + BKPT_SIZE);
  }
  *is_breakpoint = false;
  switch (db_run_mode) {
    case STEP_INVISIBLE:
      // The hidden step is over; back in STEP_CONTINUE, the next db_restart_at_pc can plant the
      // breakpoints.
      db_run_mode = STEP_CONTINUE;
      return false;
    case STEP_COUNT:
      return false;
    case STEP_ONCE:
      // A count of 3 runs on after the first two steps and stops after the third; 0 or less stops
      // after one.
      if (--db_loop_count > 0) {
        if (db_sstep_print) {
          db_printf("\t\t");
          db_print_loc_and_inst(pc);
          db_printf("\n");
        }
        return false;
      }
      break;
    case STEP_RETURN: {
      uint32_t ins = inst_at(pc);
      // The depth starts at 1: a call makes it 2, its return 1 again, and the next return 0, which
      // stops before that return has run. The decrement comes last in the test so that only an
      // ordinary return reaches it.
      if (!inst_trap_return(ins) && (!inst_return(ins) || --db_call_depth != 0)) {
        if (db_sstep_print && (inst_call(ins) || inst_return(ins))) {
          db_printf("[after %6d]     ", db_inst_count);
          for (int i = db_call_depth; --i > 0;) db_printf("  ");
          db_print_loc_and_inst(pc);
          db_printf("\n");
        }
        if (inst_call(ins)) db_call_depth++;
        return false;
      }
      break;
    }
    case STEP_CALLT: {
      uint32_t ins = inst_at(pc);
      if (!inst_call(ins) && !inst_return(ins) && !inst_trap_return(ins)) return false;
      break;
    }
    default:
      break;
  }
  db_run_mode = STEP_NONE;
  return true;
}

void db_restart_at_pc(bool watchpt) {
  db_addr_t pc = db_addr_of(PC_REGS());
  if (db_run_mode == STEP_COUNT || db_run_mode == STEP_RETURN || db_run_mode == STEP_CALLT) {
    (void)inst_at(pc);  // the instruction about to run is counted
    db_inst_count++;
  }
  if (db_run_mode == STEP_CONTINUE) {
    if (watchpt || db_find_breakpoint_here(pc) != nullptr) {
      // The replaced instruction runs once before the breakpoints go back.
      db_run_mode = STEP_INVISIBLE;
      set_single_step(true);
    } else {
      db_set_breakpoints();
      db_set_watchpoints();
    }
  } else {
    set_single_step(true);
  }
}

void db_single_step_cmd(db_expr_t, bool, db_expr_t count, const char *modif) {
  print_flag(modif);
  db_run_mode = STEP_ONCE;
  db_loop_count = count == -1 ? 1 : db_value32(count);
  end_loop();
}

void db_trace_until_call_cmd(db_expr_t, bool, db_expr_t, const char *modif) {
  print_flag(modif);
  db_run_mode = STEP_CALLT;
  end_loop();
}

void db_trace_until_matching_cmd(db_expr_t, bool, db_expr_t, const char *modif) {
  print_flag(modif);
  db_run_mode = STEP_RETURN;
  db_call_depth = 1;
  end_loop();
}

void db_continue_cmd(db_expr_t, bool, db_expr_t, const char *modif) {
  // With "c" the program is stepped all the way so that its instructions are counted, and
  // db_stop_at_pc ends that mode only at a breakpoint.
  db_run_mode = modif[0] == 'c' ? STEP_COUNT : STEP_CONTINUE;
  end_loop();
}

}  // extern "C"
