// The debugger's command loop: a prompt, one line per command, the command
// tables with their prefix search (and the sets through which the rest of
// the kernel adds commands), the syntax "word[/modifier] [address][,count]"
// and the "dot" addresses that commands share; and the commands that are
// neither memory nor run control.

#include "ddb/ddb.h"

#include "ddb/db_lex.h"
#include "ddb/db_run.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "platform/qrv_re.h"
#include "sys/cons.h"
#include "sys/eventhandler.h"
#include "sys/kdb.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/signalvar.h"
#include "sys/systm.h"

#include "machine/db_machdep.h"

db_addr_t db_dot, db_last_addr, db_prev, db_next;
int db_ed_style = 1;
bool db_cmd_loop_done;
struct db_command *db_last_command;

extern int secureconsole, securelevel;

extern "C" {
db_cmdfcn_t db_print_cmd, db_examine_cmd, db_search_cmd, db_write_cmd;
db_cmdfcn_t db_fncall, db_ps, db_gdb, db_reset, db_kill, db_watchdog, db_set_thread, db_show_threads, db_panic;
db_cmdfcn_t db_stack_trace, db_stack_trace_all;
}

namespace {
enum { CMD_UNIQUE, CMD_FOUND, CMD_NONE, CMD_AMBIGUOUS, CMD_HELP };
}

struct db_command db_show_all_cmds[] = {
    {"procs", db_ps, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct db_command db_show_cmds[] = {
    {"all", nullptr, 0, db_show_all_cmds},
    {"registers", db_show_regs, 0, nullptr},
    {"breaks", db_listbreak_cmd, 0, nullptr},
    {"threads", db_show_threads, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct db_command db_command_table[] = {
    {"print", db_print_cmd, 0, nullptr},
    {"p", db_print_cmd, 0, nullptr},
    {"examine", db_examine_cmd, CS_SET_DOT, nullptr},
    {"x", db_examine_cmd, CS_SET_DOT, nullptr},
    {"search", db_search_cmd, CS_OWN | CS_SET_DOT, nullptr},
    {"set", db_set_cmd, CS_OWN, nullptr},
    {"write", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
    {"w", db_write_cmd, CS_MORE | CS_SET_DOT, nullptr},
    {"delete", db_delete_cmd, 0, nullptr},
    {"d", db_delete_cmd, 0, nullptr},
    {"break", db_breakpoint_cmd, 0, nullptr},
    {"dwatch", db_deletewatch_cmd, 0, nullptr},
    {"watch", db_watchpoint_cmd, CS_MORE, nullptr},
    {"dhwatch", db_deletehwatch_cmd, 0, nullptr},
    {"hwatch", db_hwatchpoint_cmd, 0, nullptr},
    {"step", db_single_step_cmd, 0, nullptr},
    {"s", db_single_step_cmd, 0, nullptr},
    {"continue", db_continue_cmd, 0, nullptr},
    {"c", db_continue_cmd, 0, nullptr},
    {"until", db_trace_until_call_cmd, 0, nullptr},
    {"next", db_trace_until_matching_cmd, 0, nullptr},
    {"match", db_trace_until_matching_cmd, 0, nullptr},
    {"trace", db_stack_trace, CS_OWN, nullptr},
    {"alltrace", db_stack_trace_all, 0, nullptr},
    {"where", db_stack_trace, CS_OWN, nullptr},
    {"bt", db_stack_trace, CS_OWN, nullptr},
    {"call", db_fncall, CS_OWN, nullptr},
    {"show", nullptr, 0, db_show_cmds},
    {"ps", db_ps, 0, nullptr},
    {"gdb", db_gdb, 0, nullptr},
    {"reset", db_reset, 0, nullptr},
    {"kill", db_kill, CS_OWN, nullptr},
    {"watchdog", db_watchdog, 0, nullptr},
    {"thread", db_set_thread, CS_OWN, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

DB_COMMAND_RECORD(panic, db_panic);

extern "C" void db_trace_self(void);
KDB_BACKEND(ddb, db_init, db_trace_self, db_trap);

namespace {

using cmd_iter = struct db_command **;

// One name against the word: 0 no match, 1 a proper prefix, 2 equal.
int name_match(const char *name, const char *word) {
  const char *lp = word, *rp = name;
  while (*lp == *rp) {
    if (*lp == '\0') return 2;
    lp++, rp++;
  }
  return *lp == '\0' ? 1 : 0;
}

void search_one(struct db_command *cmd, const char *word, int *result, struct db_command **cmdp) {
  switch (name_match(cmd->name, word)) {
    case 2:
      *cmdp = cmd;
      *result = CMD_UNIQUE;
      break;
    case 1:
      if (*result == CMD_NONE) {
        *cmdp = cmd;
        *result = CMD_FOUND;
      } else if (*result == CMD_FOUND) {
        *result = CMD_AMBIGUOUS;
      }
      break;
    default:
      break;
  }
}

int db_cmd_search(const char *name, struct db_command *table, cmd_iter aux_start, cmd_iter aux_end,
                  struct db_command **cmdp) {
  int result = CMD_NONE;
  for (struct db_command *cmd = table; cmd->name != nullptr; cmd++) {
    search_one(cmd, name, &result, cmdp);
    if (result == CMD_UNIQUE) return result;
  }
  if (result == CMD_NONE) {
    for (cmd_iter aux = aux_start; aux < aux_end; aux++) {
      search_one(*aux, name, &result, cmdp);
      if (result == CMD_UNIQUE) return result;
    }
  }
  if (result == CMD_NONE && strncmp(name, "help", 4) == 0) result = CMD_HELP;
  return result;
}

void db_cmd_list(struct db_command *table, cmd_iter aux_start, cmd_iter aux_end) {
  for (struct db_command *cmd = table; cmd->name != nullptr; cmd++) {
    db_printf("%-12s", cmd->name);
    db_end_line();
  }
  for (cmd_iter aux = aux_start; aux < aux_end; aux++) {
    db_printf("%-12s", (*aux)->name);
    db_end_line();
  }
}

// The extension set of a sub-table.
void set_of(struct db_command *table, cmd_iter *start, cmd_iter *end) {
  if (table == db_show_cmds) {
    *start = SET_BEGIN(db_show_cmd_set), *end = SET_LIMIT(db_show_cmd_set);
  } else {
    *start = *end = nullptr;
  }
}

// Searches the word just read in a table and its set; false after a report.
bool find_command(struct db_command *table, cmd_iter aux_start, cmd_iter aux_end, struct db_command **cmdp) {
  switch (db_cmd_search(db_tok_string, table, aux_start, aux_end, cmdp)) {
    case CMD_NONE:
      db_printf("No such command\n");
      db_flush_lex();
      return false;
    case CMD_AMBIGUOUS:
      db_printf("Ambiguous\n");
      db_flush_lex();
      return false;
    case CMD_HELP:
      db_printf("    DDB Quick Help  \n");
      db_printf("  -------------------  \n");
      db_printf("Type 'c' to continue, 'reset' or 'panic' to restart. \n\n");
      db_cmd_list(table, aux_start, aux_end);
      db_flush_lex();
      return false;
    default:
      return true;
  }
}

void db_command_run(struct db_command **last_cmdp, struct db_command *cmd_table, cmd_iter aux_start,
                    cmd_iter aux_end) {
  struct db_command *cmd = nullptr;
  db_expr_t addr, count;
  bool have_addr = false;
  char modif[TOK_STRING_SIZE];

  int t = db_read_token();
  if (t == tEOL) {
    // An empty line repeats the last command at the next address.
    cmd = *last_cmdp;
    addr = static_cast<int32_t>(db_next);
    count = 1;
    modif[0] = '\0';
  } else if (t == tEXCL) {
    db_fncall(0, false, 0, nullptr);
    return;
  } else if (t != tIDENT) {
    db_printf("?\n");
    db_flush_lex();
    return;
  } else {
    if (!find_command(cmd_table, aux_start, aux_end, &cmd)) return;
    while (cmd->more != nullptr) {
      cmd_table = cmd->more;
      set_of(cmd_table, &aux_start, &aux_end);
      t = db_read_token();
      if (t != tIDENT) {
        db_cmd_list(cmd_table, aux_start, aux_end);
        db_flush_lex();
        return;
      }
      if (!find_command(cmd_table, aux_start, aux_end, &cmd)) return;
    }
    if ((cmd->flag & CS_OWN) == 0) {
      t = db_read_token();
      if (t == tSLASH) {
        t = db_read_token();
        if (t != tIDENT) {
          db_printf("Bad modifier\n");
          db_flush_lex();
          return;
        }
        strlcpy(modif, db_tok_string, sizeof modif);
      } else {
        db_unread_token(t);
        modif[0] = '\0';
      }
      if (db_expression(&addr)) {
        db_dot = db_addr_of(addr);
        db_last_addr = db_dot;
        have_addr = true;
      } else {
        addr = static_cast<int32_t>(db_dot);
        have_addr = false;
      }
      t = db_read_token();
      if (t == tCOMMA) {
        if (!db_expression(&count)) {
          db_printf("Count missing\n");
          db_flush_lex();
          return;
        }
      } else {
        db_unread_token(t);
        count = -1;
      }
      if ((cmd->flag & CS_MORE) == 0) db_skip_to_eol();
    } else {
      addr = 0, count = 0;
      modif[0] = '\0';
    }
  }
  *last_cmdp = cmd;
  if (cmd != nullptr) {
    cmd->fcn(addr, have_addr, count, modif);
    db_setup_paging(nullptr, nullptr, -1);
    if (cmd->flag & CS_SET_DOT) {
      db_dot = db_ed_style ? db_prev : db_next;
    } else {
      db_next = db_dot;
    }
  }
}

void print_thread_line() {
  struct thread *td = kdb_thread;
  if (td == nullptr) return;  // entered before the first thread exists
  db_printf("[thread pid %d tid %ld ]\n", td->td_proc != nullptr ? static_cast<int>(td->td_proc->p_pid) : -1,
            static_cast<long>(td->td_tid));
}

}  // namespace

extern "C" {

struct db_command *db_show_command_find(const char *name) {
  struct db_command *cmd = nullptr;
  int r = db_cmd_search(name, db_show_cmds, SET_BEGIN(db_show_cmd_set), SET_LIMIT(db_show_cmd_set), &cmd);
  return r == CMD_UNIQUE || r == CMD_FOUND ? cmd : nullptr;
}

void db_command(struct db_command **last_cmdp, struct db_command *cmd_table, struct db_command **aux_start,
                struct db_command **aux_end) {
  db_command_run(last_cmdp, cmd_table, aux_start, aux_end);
}

void db_skip_to_eol(void) {
  int t;
  do {
    t = db_read_token();
  } while (t != tEOL && t != tEOF);
}

void db_error(const char *s) {
  if (s != nullptr) db_printf("%s", s);
  db_flush_lex();
  kdb_reenter();
  panic("db_error");  // only the debugger calls this, with its jump buffer set
}

void db_command_loop(void) {
  db_prev = db_next = db_dot;
  db_cmd_loop_done = false;
  while (!db_cmd_loop_done) {
    if (db_print_position() != 0) db_printf("\n");
    db_printf("db> ");
    (void)db_read_line();
    db_command(&db_last_command, db_command_table, SET_BEGIN(db_cmd_set), SET_LIMIT(db_cmd_set));
  }
}

int db_trap(int type, int code) {
  (void)code;
  if (cnunavailable()) return 0;
  bool bkpt = type == T_BPTFLT_TYPE;
  if (db_stop_at_pc(&bkpt)) {
    if (db_inst_count != 0) {
      db_printf("After %d instructions (%d loads, %d stores),\n", db_inst_count, db_load_count, db_store_count);
    }
    struct kdb_jmpbuf jb;
    int mark = db_md_fault_mark();
    struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
    if (setjmp(&jb.buf) != 0) {
      db_md_fault_unwind(mark);  // back from a fault or an error
    } else {
      db_dot = db_addr_of(PC_REGS());
      print_thread_line();
      db_printf(bkpt ? "Breakpoint at\t" : "Stopped at\t");
      db_print_loc_and_inst(db_dot);
    }
    db_command_loop();
    (void)kdb_jmpbuf(prev);
  }
  db_restart_at_pc(false);
  return 1;
}

// ---- commands ---------------------------------------------------------------

void db_fncall(db_expr_t, bool, db_expr_t, const char *) {
  if (secureconsole == 0 && securelevel > 0) {
    db_printf("Error: call disabled in secure mode\n");
    db_skip_to_eol();
    return;
  }
  constexpr int kMaxArgs = 10;
  db_expr_t fn_addr;
  db_expr_t args[kMaxArgs] = {};
  int nargs = 0;
  if (!db_expression(&fn_addr)) {
    db_printf("Bad function\n");
    db_flush_lex();
    return;
  }
  int t = db_read_token();
  if (t == tLPAREN) {
    if (db_expression(&args[0])) {
      nargs++;
      while ((t = db_read_token()) == tCOMMA) {
        if (nargs == kMaxArgs) {
          db_printf("Too many arguments (max %d)\n", kMaxArgs);
          db_flush_lex();
          return;
        }
        if (!db_expression(&args[nargs])) {
          db_printf("Argument missing\n");
          db_flush_lex();
          return;
        }
        nargs++;
      }
      db_unread_token(t);
    }
    if (db_read_token() != tRPAREN) {
      db_printf("?\n");
      db_flush_lex();
      return;
    }
  }
  db_skip_to_eol();
  using fn_t = db_expr_t (*)(db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t, db_expr_t,
                             db_expr_t, db_expr_t, db_expr_t);
  auto fn = reinterpret_cast<fn_t>(db_addr_of(fn_addr));
  db_expr_t retval = fn(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9]);
  db_printf("= %#r\n", db_value32(retval));
}

void db_kill(db_expr_t, bool, db_expr_t, const char *) {
  db_expr_t old_radix = db_radix;
  db_expr_t sig, pid;
  db_radix = 10;
  bool have_sig = db_expression(&sig) != 0;
  bool have_pid = have_sig && db_expression(&pid) != 0;
  db_radix = old_radix;
  if (!have_sig) db_error("Missing signal number\n");
  if (!have_pid) db_error("Missing process ID\n");
  db_skip_to_eol();
  if (static_cast<uint32_t>(sig) > 128) db_error("Signal number out of range\n");
  struct proc *p;
  for (p = proclist::of(allproc).first(); p != nullptr; p = proclist::next(p))
    if (p->p_pid == db_value32(pid)) break;
  if (p == nullptr) {
    db_printf("Can't find process with pid %ld\n", static_cast<long>(db_value32(pid)));
    return;
  }
  if (!mtx_trylock(&p->p_mtx)) {
    db_printf("Can't lock process with pid %ld\n", static_cast<long>(db_value32(pid)));
    return;
  }
  psignal(p, db_value32(sig));
  PROC_UNLOCK(p);
}

void db_reset(db_expr_t, bool, db_expr_t, const char *) {
  if (this_re != nullptr && this_re->write_cmos_reboot_reason != nullptr) this_re->write_cmos_reboot_reason(2);
  cpu_reset();
}

void db_panic(db_expr_t, bool, db_expr_t, const char *) {
  do_db_log_stack_trace_cmd = nullptr;  // this panic writes no trace file
  panic("from debugger");
}

void db_watchdog(db_expr_t, bool, db_expr_t, const char *) {
  int result = 0;
  eventhandler_invoke<watchdog_list_eventhandler::fn>("watchdog_list", 0u, &result);
}

void db_gdb(db_expr_t, bool, db_expr_t, const char *) {
  if (kdb_dbbe_select("gdb") != 0)
    db_printf("The remote GDB backend could not be selected.\n");
  else
    db_printf("Step to enter the remote GDB backend.\n");
}

}  // extern "C"
