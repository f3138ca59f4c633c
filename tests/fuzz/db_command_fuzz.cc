// Fuzz target for the debugger's console input: the line editor, the
// lexer, expressions, variables and the command syntax, over the commands
// that only read memory or change the debugger's own tables ("print",
// "examine" with at most 64 units, "set", "show registers", breakpoint and
// watchpoint tables, help). Memory faults of "examine" and "*" come back
// through the debugger's jump buffer, as they do at the prompt.
//
// Input: console bytes, cut into lines at each line feed; a line whose
// first visible character is "!" (the function call), as typed or as the
// line editor leaves it, is dropped. A command
// that prompts takes its keys from the bytes after its line.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of them, for ctest.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board_uart.h"
#include "ddb/db_lex.h"
#include "ddb/db_run.h"
#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "fuzz_replay.h"
#include "machine/db_machdep.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/segments.h"
#include "sys/cons.h"
#include "sys/kdb.h"

extern "C" void board_lidt(uint16_t limit, uint32_t base);
void board_install_fault_handler();
extern "C" void db_print_cmd(db_expr_t, bool, db_expr_t, const char *);
extern "C" void db_examine_cmd(db_expr_t, bool, db_expr_t, const char *);

namespace {

void examine_bounded(db_expr_t addr, bool have_addr, db_expr_t count, const char *modif) {
  if (count > 64 || count < -1) count = 64;
  db_examine_cmd(addr, have_addr, count, modif);
}

struct db_command show_table[] = {
    {"registers", db_show_regs, 0, nullptr},
    {"breaks", db_listbreak_cmd, 0, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

struct db_command table[] = {
    {"print", db_print_cmd, 0, nullptr},
    {"p", db_print_cmd, 0, nullptr},
    {"examine", examine_bounded, CS_SET_DOT, nullptr},
    {"x", examine_bounded, CS_SET_DOT, nullptr},
    {"set", db_set_cmd, CS_OWN, nullptr},
    {"delete", db_delete_cmd, 0, nullptr},
    {"break", db_breakpoint_cmd, 0, nullptr},
    {"dwatch", db_deletewatch_cmd, 0, nullptr},
    {"watch", db_watchpoint_cmd, CS_MORE, nullptr},
    {"show", nullptr, 0, show_table},
    {nullptr, nullptr, 0, nullptr},
};

struct trapframe frame;
struct pcb context;
struct db_command *last;
unsigned char memory[64] = "a string\0\x01\x02\x03\x04";

void setup() {
  board_install_fault_handler();
  static struct gate_descriptor idt_table[NIDT];
  idt = idt_table;
  for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
  board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt_table)));
  cninit();
  (void)db_init();
  frame.tf_cs = static_cast<int32_t>(KCSEL);
  frame.tf_eip = static_cast<int32_t>(reinterpret_cast<uintptr_t>(memory));
  context.pcb_eip = static_cast<uint32_t>(frame.tf_eip);
}

// What the console gives once the input is used up: "q" and a line end,
// which quit a prompt of the pager and end any line still being edited.
constexpr char kQuit[] = "q\n";
constexpr int kQuits = 16;

// One line through the editor and the command syntax. The console's
// input is the line, then the rest of the input and a few "q" keys: a
// command that prompts (the pager's "--More--") reads its keys from the
// input as at the console, and a prompt or line that outlasts the input is
// quit or ended, where a console with nothing more to give would stop the
// board.
void run_line(const std::string &typed, const uint8_t *rest, size_t rest_len) {
  size_t first = typed.find_first_not_of(" \t");
  if (first != std::string::npos && typed[first] == '!') return;
  board_uart_clear_input();
  std::string console = typed + "\n" + std::string(reinterpret_cast<const char *>(rest), rest_len);
  for (int i = 0; i < kQuits; i++) console += kQuit;
  board_uart_queue_input(console);
  struct kdb_jmpbuf jb;
  int mark = db_md_fault_mark();
  struct kdb_jmpbuf *prev = kdb_jmpbuf(&jb);
  if (setjmp(&jb.buf) == 0) {
    (void)db_read_line();
    // The editor's keys can move the cursor and put a "!" first in a line
    // that did not start with one: it is the edited line that counts.
    const char *edited = db_line + std::strspn(db_line, " \t");
    if (*edited != '!') db_command(&last, table, nullptr, nullptr);
  } else {
    db_md_fault_unwind(mark);
  }
  (void)kdb_jmpbuf(prev);
  db_setup_paging(nullptr, nullptr, -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = (setup(), true);
  (void)once;
  kdb_active = 1;
  kdb_frame = &frame;
  kdb_thrctx = &context;
  db_radix = 16, db_max_width = 79, db_tab_stop_width = 8, db_lines_per_page = 20, db_maxoff = 0x10000;
  std::string line;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n' || data[i] == '\r') {
      run_line(line, data + i + 1, size - i - 1);
      line.clear();
    } else if (line.size() < 400) {
      line += static_cast<char>(data[i]);
    }
  }
  run_line(line, data + size, 0);
  kdb_active = 0;
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // db_command_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  char mem[32];
  snprintf(mem, sizeof mem, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(memory)));
  std::string m = mem;
  std::vector<fuzz::Input> seeds;
  for (const std::string &s : std::vector<std::string>{
           "p 10\np 0t10 + 0o7 * (3 # 4)\np/d -8 >> 1\np 1 << 0t33\np 5 % 0\n",
           "x/bx " + m + ",10\nx/s " + m + "\n\nx/c " + m + "+9\nx/i .\nx/hd ..\nx/g \"\n",
           "set $radix = 0t10\np 99\nset $radix 0\np/r 5\nset $tabstops=0\np/x\t1\nset $maxwidth -1\nhelpme\n",
           "p $eip\nset $eax = 7\nshow registers\nshow\nshow r\np $dr7\np $nosuch\nset eax\n",
           "break " + m + ",3\nbreak " + m + "\nshow breaks\nd " + m + "\nd " + m + "\nwatch " + m + " 8\ndwatch " + m + "\n",
           "x 10\np *0\np *" + m + "\np \\\\a\\\nx/" + std::string(130, 'x') + "\np 0o19\np <\np >>>\n",
           "p (((((1)))\np 1 +\np 2 * -3\np -3 * 2\np . .. + \" \nq\x01\x05\x02\x06\x0b\x15\x14\x10\x0e\x1b[A\x7f\n",
       })
    seeds.push_back(fuzz::Input(s.begin(), s.end()));
  // Keys that recall, edit and move to the line's start, then type "!":
  // the line the editor leaves is a function call.
  constexpr char kEditedCall[] = "\020\020\201\"\"\"((\000\027((\001!\"\000Ufff";
  seeds.push_back(fuzz::Input(kEditedCall, kEditedCall + sizeof kEditedCall - 1));
  // The console's text goes nowhere.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds, rounds, x, LLVMFuzzerTestOneInput, [](const fuzz::Input &s, uint32_t &st) {
    return fuzz::mutate(s, st, 0, 64);
  });
  fprintf(stderr, "db_command_fuzz: %zu seeds, %u mutations each\n", seeds.size(), rounds);
  return 0;
}
#endif
