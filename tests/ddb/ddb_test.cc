// The in-kernel debugger at its console: whole sessions typed into the
// board's line, with the text that comes back as the console shows it.
#include "ddb_session.h"

#include "board.h"
#include "platform/qrv_re.h"
#include "vm/vm.h"
#include "vm/vm_kern.h"
#include "vm/vm_map.h"

namespace {

// Memory the sessions examine and write.
unsigned char probe_bytes[16] = {10, 'A', 'B', 0, 0x78, 0x56, 0x34, 0x12};

TEST_F(Ddb, CommandWordsAndTheirSearch) {
  struct {
    const char *line, *reply;
  } cases[] = {
      {"se", "Ambiguous\r\n"},
      {"show v", "Ambiguous\r\n"},
      {"show m", "Ambiguous\r\n"},  // malloc, msgbuf, map
      {"show lock", ""},              // no address: nothing
      {"nosuch", "No such command\r\n"},
      {"=", "?\r\n"},
      {"call 1(1,2,3,4,5,6,7,8,9,10,11)", "Too many arguments (max 10)\r\n"},
      {"call 1(1,)", "Argument missing\r\n"},
      {"call", "Bad function\r\n"},
      {"x/", "Bad modifier\r\n"},
      {"x 1,", "Count missing\r\n"},
      {"kill", "Missing signal number\r\n"},
      {"kill 9", "Missing process ID\r\n"},
      {"kill 129 1", "Signal number out of range\r\n"},
      {"kill -1 1", "Signal number out of range\r\n"},
      {"kill 9 99999", "Can't find process with pid 99999\r\n"},
      {"thread 424242", "424242: invalid thread\r\n"},
      {"ddbdumpsys", "Cannot dump. No dump device defined.\r\n"},
      {"dumpsys", "Cannot dump. No dump device defined.\r\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;

  // "gdb" selects the stub for the next entry; this one goes on here.
  EXPECT_EQ(reply("gdb"), "Step to enter the remote GDB backend.\r\n");
  ASSERT_NE(kdb_dbbe, nullptr);
  EXPECT_STREQ(kdb_dbbe->dbbe_name, "gdb");
  ASSERT_EQ(kdb_dbbe_select("ddb"), 0);

  std::string help = reply("helpx");
  EXPECT_EQ(help.rfind("    DDB Quick Help  \r\n  -------------------  \r\n"
                       "Type 'c' to continue, 'reset' or 'panic' to restart. \r\n\r\n",
                       0),
            0u)
      << help;
  // Names in columns of 12, a new line once the width is reached.
  EXPECT_NE(help.find("print       p           examine     x"), std::string::npos) << help;
  EXPECT_NE(help.find("\r\n"), std::string::npos);
  EXPECT_NE(help.find("panic"), std::string::npos);  // the extension set follows

  std::string show = reply("show");
  EXPECT_EQ(show.rfind("all         registers   breaks      threads     ", 0), 0u) << show;
  EXPECT_NE(show.find("watches"), std::string::npos) << show;

  // The page, page-queue and character-list reports are in the show set.
  struct {
    const char *line, *first;
  } reports[] = {
      {"show page", "cnt.v_free_count: "},
      {"show pageq", "PQ_FREE: "},
      {"show cbstat", "tot = "},
  };
  for (const auto &r : reports) {
    std::string out = reply(r.line);
    EXPECT_EQ(out.rfind(r.first, 0), 0u) << r.line << ": " << out;
  }
  EXPECT_NE(reply("show page").find("\r\nvm_phys_contig_count: "), std::string::npos);
  EXPECT_NE(reply("show pageq").find("\r\nPQ_ACTIVE: "), std::string::npos);

  // The first "lock" of the show set is the one found by its full name.
  struct db_command *lock = db_show_command_find("lock");
  ASSERT_NE(lock, nullptr);
  EXPECT_STREQ(lock->name, "lock");

  // "kill" reads decimal whatever the radix, and leaves the radix as it was.
  EXPECT_EQ(db_radix, 16);
  EXPECT_EQ(reply("kill 10 99999"), "Can't find process with pid 99999\r\n");
  EXPECT_EQ(db_radix, 16);

  // "s" is step itself: the loop ends with the step mode set.
  std::string out = session("s\n");
  EXPECT_EQ(out.find("db> c"), std::string::npos) << out;
  EXPECT_EQ(db_run_mode, STEP_ONCE);
  db_run_mode = STEP_NONE;
}

// "reset" leaves the reboot reason (2, the debugger's) before the machine
// resets.
TEST_F(Ddb, ResetLeavesTheRebootReasonFirst) {
  static struct re_data re = {};
  re.write_cmos_reboot_reason = [](int code) { fprintf(stderr, "reboot reason %d\n", code); };
  this_re = &re;
  EXPECT_EXIT(session("reset\n"), testing::ExitedWithCode(BOARD_EXIT_RESET), "reboot reason 2\n");
}

TEST_F(Ddb, ExpressionsAtRadix16) {
  struct {
    const char *line, *reply;
  } cases[] = {
      {"p 10", "      10\r\n"},
      {"p 0t10", "       a\r\n"},
      {"p 0o10", "       8\r\n"},
      {"p 0x10", "      10\r\n"},
      {"p 0o18", "Bad character in number\r\n"},
      {"p 7 # 4", "       8\r\n"},
      {"p 8 # 4", "       8\r\n"},
      {"p 5 # 0", "Divide by 0\r\n"},
      {"p 5 % 0", "Divide by 0\r\n"},
      {"p -7 / 2", "fffffffd\r\n"},
      {"p -8 >> 1", "7ffffffc\r\n"},
      {"p 1 << 0t33", "       2\r\n"},
      {"p 1 << 21", "       2\r\n"},  // 0x21 is 33 too
      {"p 1 << -1", "Negative shift amount\r\n"},
      {"p 2 * -3", "Syntax error\r\n"},
      {"p/d -3 * 2", "         -6\r\n"},
      {"p (1 + 2", "Syntax error\r\n"},
      {"p 1 +", "Syntax error\r\n"},
      {"p 1 < 2", "Bad character\r\n          1\r\n"},  // the line ends there
      {"p $nosuch", "Unknown variable\r\n"},
      {"p/d $lines", "         20\r\n"},
      {"p nosuchsymbol", "Symbol not found\r\n"},
      {"p/x 1234567890abcdef", "90abcdef\r\n"},  // 32 bits kept
  };
  for (const auto &c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
}

TEST_F(Ddb, VariablesAndRegisters) {
  // Without a trap frame the frame's registers have no value; the debug
  // registers always read.
  EXPECT_EQ(reply("p $eip"), "       0\r\n");  // no expression: dot (0)
  EXPECT_EQ(reply("p $dr7"), "       0\r\n");
  struct trapframe tf = {};
  tf.tf_eip = 0x1234, tf.tf_eax = 7, tf.tf_cs = static_cast<int32_t>(KCSEL);
  EXPECT_EQ(reply("p $eip", &tf), "    1234\r\n");
  EXPECT_EQ(reply("set $eax = 0t99", &tf), "");
  EXPECT_EQ(tf.tf_eax, 99);
  EXPECT_EQ(reply("set $eax 5 6", &tf), "?\r\n");
  EXPECT_EQ(reply("set $eax", &tf), "No value\r\n");
  EXPECT_EQ(reply("set eax = 1", &tf), "Unknown variable\r\n");
  EXPECT_EQ(reply("set $radix = 0t10"), "");
  EXPECT_EQ(db_radix, 10);
  EXPECT_EQ(reply("p 10"), "       a\r\n");
  db_radix = 16;
  std::string regs = reply("show registers", &tf);
  EXPECT_NE(regs.find("\r\neax               0x63\r\n"), std::string::npos) << regs;
  EXPECT_NE(regs.find("\r\neip             0x1234\r\n"), std::string::npos) << regs;
  EXPECT_NE(regs.find("\r\ndr7                  0\r\n"), std::string::npos) << regs;
}

TEST_F(Ddb, OutputColumnsAndPager) {
  std::string out = session("");
  (void)out;
  kdb_active = 1;
  // A tab after one character is seven spaces, sent once something visible
  // (or the end of the line) follows; no tab reaches the console.
  EXPECT_EQ(capture("", [] { db_printf("a\tb  \t"); }), "a       b");
  EXPECT_EQ(capture("", [] { db_printf("\n"); }), "       \r\n");
  EXPECT_EQ(capture("", [] { db_printf("x\007y"); db_printf("\n"); }), "x\007y\r\n");

  // 20 lines a page: the prompt after the 20th, "d" lets 10 more through.
  static int quit;
  quit = 0;
  std::string paged = capture("dq", [] {
    db_setup_paging(db_simple_pager, &quit, static_cast<int>(db_lines_per_page));
    for (int i = 1; i <= 40 && !quit; i++) db_printf("%d\n", i);
    db_setup_paging(nullptr, nullptr, -1);
  });
  std::string expect;
  for (int i = 1; i <= 20; i++) expect += std::to_string(i) + "\r\n";
  expect += "--More--\r        \r";
  for (int i = 21; i <= 30; i++) expect += std::to_string(i) + "\r\n";
  expect += "--More--\r        \r";
  EXPECT_EQ(paged, expect);
  EXPECT_EQ(quit, 1);
  kdb_active = 0;
}

TEST_F(Ddb, ExamineWriteAndFaults) {
  std::string a = hex(probe_bytes);
  probe_bytes[0] = 10;
  // The address, its ":" and a tab to the next stop, then the value.
  auto value = [&](const std::string &out) {
    size_t colon = out.find(':');
    size_t v = out.find_first_not_of(' ', colon + 1);
    return colon == std::string::npos || v == std::string::npos ? out : out.substr(v);
  };
  EXPECT_EQ(value(reply("x/c " + a)), "\\012\r\n");
  EXPECT_EQ(value(reply("x/bx " + a)), "a   \r\n");
  EXPECT_EQ(value(reply("x/s " + a + "+1")), "AB\r\n");
  EXPECT_EQ(value(reply("x/x " + a + "+4")), "12345678        \r\n");
  // After a string, the next address is past its NUL.
  std::string next = session("x/s " + a + "+1\np +\n");
  char want[32];
  snprintf(want, sizeof want, "%8lx\r\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(probe_bytes) + 4));
  EXPECT_NE(next.find(std::string("db> p +\r\n") + want), std::string::npos) << next;
  // An empty line examines the next word in the remembered format.
  std::string rep = session("x/x " + a + "+4\n\n");
  size_t first = rep.find("12345678");
  EXPECT_NE(first, std::string::npos) << rep;
  size_t second = rep.find("db> \r\n0x", first);
  ASSERT_NE(second, std::string::npos) << rep;
  second += 6;
  EXPECT_EQ(value(rep.substr(second, rep.find("\r\n", second) + 2 - second)), "0               \r\n") << rep;

  EXPECT_EQ(reply("w/w " + a), "Unknown size\r\n");
  EXPECT_EQ(reply("w " + a), "Nothing written.\r\n");
  std::string w = reply("w/b " + a + "+8 1 2");
  EXPECT_EQ(probe_bytes[8], 1);
  EXPECT_EQ(probe_bytes[9], 2);
  EXPECT_NE(w.find("       0        =            0x1\r\n"), std::string::npos) << w;

  // A byte search with count 0 examines nothing; dot stands on a match.
  auto next_after = [&](const std::string &line) {
    std::string out = session(line + "\np/x +\n");
    size_t at = out.find("db> p/x +\r\n");
    return at == std::string::npos ? out : out.substr(at + 11, 10);
  };
  char at0[16], at1[16];
  snprintf(at0, sizeof at0, "%8lx\r\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(probe_bytes)));
  snprintf(at1, sizeof at1, "%8lx\r\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(probe_bytes) + 1));
  EXPECT_EQ(next_after("search/b " + a + " 41 0xff,0"), at0);
  EXPECT_EQ(next_after("search/b " + a + " 41"), at1);
  EXPECT_EQ(reply("search/q 1 2"), "Bad modifier\r\n");

  // Unmapped memory: the error line, then the prompt again.
  EXPECT_EQ(reply("x 10"), "0x10:   *** error reading from address 10 ***\r\n");
  EXPECT_EQ(reply("p *10"), "*** error reading from address 10 ***\r\n");
  EXPECT_EQ(reply("p/a 5"), "0x5\r\n");
}

TEST_F(Ddb, LineEditorAndHistory) {
  {
    // Earlier sessions' lines are in the history: a line read at another
    // size divides it again, empty.
    board_uart_clear_input();
    board_uart_queue_input("\n");
    console_capture con;
    char small[16];
    (void)db_readline(small, sizeof small);
  }
  struct {
    const char *keys, *line;
  } cases[] = {
      {"ab\x02X\n", "aXb"},              // ^B, insert
      {"abc\x01\x04\n", "bc"},           // ^A, ^D
      {"abc\x02\x02\x0b\n", "a"},        // ^K
      {"abc\x15xy\n", "xy"},             // ^U
      {"abc\x14\n", "acb"},              // ^T
      {"ab\x7f\n", "a"},                 // DEL
      {"ab\x1b[D\x1b[DZ\n", "Zab"},      // cursor keys
      {"ab\x1bOD\x1bOCZ\n", "abZ"},
  };
  for (const auto &c : cases) {
    board_uart_clear_input();
    board_uart_queue_input(c.keys);
    console_capture con;
    char buf[DB_MAXLINE];
    int n = db_readline(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string(c.line) + "\n") << c.keys;
  }
  // History: a bare end of line is not kept; ^P three times and ^N once
  // shows the second newest line, ^N the newest, ^N once more nothing.
  auto line = [](const std::string &keys) {
    board_uart_clear_input();
    board_uart_queue_input(keys);
    console_capture con;
    char buf[DB_MAXLINE];
    int n = db_readline(buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
  };
  line("a1\n");
  line("a2\n");
  line("a3\n");
  line("a4\n");
  line("\n");
  EXPECT_EQ(line("\x10\x10\x10\x0e\n"), "a3\n");  // the recalled line is kept too
  EXPECT_EQ(line("\x10\x10\x10\x0e\x0e\n"), "a3\n");
  EXPECT_EQ(line("\x10\x10\x10\x0e\x0e\x0e\n"), "\n");
  EXPECT_EQ(line(std::string(20, '\x10') + "\n"), "aXb\n");  // stops at the oldest
  // A full buffer rings the bell.
  EXPECT_EQ(line(std::string(130, 'z') + "\n").size(), static_cast<size_t>(DB_MAXLINE - 1));
}

// A small ELF table: local and global at one address, a label inside a
// function.
struct sym_image {
  Elf32_Sym syms[6];
  char strings[64];
};

TEST_F(Ddb, SymbolTables) {
  static sym_image img;
  const char strs[] = "\0loc\0glob\0func\0label\0obj";
  memcpy(img.strings, strs, sizeof strs);
  auto sym = [](uint32_t name, uint32_t value, unsigned char info) { return Elf32_Sym{name, value, 0, info, 0, 1}; };
  img.syms[0] = sym(0, 0, 0);
  img.syms[1] = sym(1, 0x7100000, 0x01);   // local object "loc"
  img.syms[2] = sym(5, 0x7100000, 0x11);   // global object "glob"
  img.syms[3] = sym(10, 0x7200000, 0x12);  // global function "func"
  img.syms[4] = sym(15, 0x7200040, 0x00);  // local label "label"
  img.syms[5] = sym(21, 0x7300000, 0x13);  // type 3: not a symbol to find
  db_init();
  db_add_symbol_table(reinterpret_cast<const char *>(img.syms), reinterpret_cast<const char *>(img.syms + 6), "elf",
                      img.strings);
  struct {
    uint32_t addr;
    const char *name;
    int32_t off;
  } cases[] = {
      {0x7100000, "glob", 0}, {0x7100010, "glob", 0x10}, {0x7200050, "label", 0x10},
      {0x7200020, "func", 0x20}, {0x70fffff, nullptr, -1}, {0x7300004, "label", 0xfffc4},
  };
  for (const auto &c : cases) {
    db_expr_t off;
    c_db_sym_t s = db_search_symbol(c.addr, DB_STGY_ANY, &off);
    const char *name = nullptr;
    db_expr_t value;
    db_symbol_values(s, &name, &value);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr) << std::hex << c.addr;
      EXPECT_STREQ(name, c.name) << std::hex << c.addr;
    }
    EXPECT_EQ(db_value32(off), c.off) << std::hex << c.addr;
  }
  db_expr_t v;
  EXPECT_EQ(db_value_of_name("func", &v), 1);
  EXPECT_EQ(v, 0x7200000);
  EXPECT_EQ(reply("p elf:func"), " 7200000\r\n");
  EXPECT_EQ(reply("p kld:func"), "Symbol not found\r\n");
  EXPECT_EQ(reply("p foo:bar"), "invalid symbol table name\r\n");
  EXPECT_EQ(reply("p/a 0x7200024"), "func+0x24\r\n");
  EXPECT_EQ(reply("p/a 0x7100000"), "glob\r\n");
  EXPECT_EQ(reply("p/a 0x7200000 + 0t65536 + 0x40"), "0x7210040\r\n");  // maxoff or more past
  EXPECT_EQ(reply("p/a 0x7000000"), "0x7000000\r\n");  // below every symbol
}

TEST_F(Ddb, BreakpointTableAndCounts) {
  session("");  // an entry takes the breakpoints out
  std::string typed;
  auto hexnum = [](int v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return std::string(b);
  };
  for (int i = 0; i < 100; i++) typed += "break " + hexnum(0x1000 + i) + "\n";
  session(typed);
  EXPECT_EQ(reply("break 2000"), "All breakpoints used.\r\nToo many breakpoints.\r\n");
  EXPECT_EQ(reply("break 1000"), "Already set.\r\n");
  EXPECT_EQ(reply("d 1000"), "");
  EXPECT_EQ(reply("d 1000"), "Not set.\r\n");
  EXPECT_EQ(reply("break 2000"), "");
  // Clear them all again.
  typed.clear();
  for (int i = 1; i < 100; i++) typed += "d " + hexnum(0x1000 + i) + "\n";
  session(typed + "d 2000\n");
  EXPECT_EQ(reply("show breaks"), "No breakpoints set\r\n");

  // Count 3: the third and the sixth hit stop.
  uintptr_t at = reinterpret_cast<uintptr_t>(probe_bytes) + 12;
  db_set_breakpoint(db_map_addr(at), at, 3);
  std::vector<bool> stops;
  for (int hit = 1; hit <= 6; hit++) {
    struct trapframe tf = {};
    tf.tf_eip = static_cast<int32_t>(at + 1);
    struct pcb pcb = {};
    pcb.pcb_eip = static_cast<uint32_t>(at + 1);
    kdb_frame = &tf;
    kdb_thrctx = &pcb;
    bool bkpt = true;
    db_run_mode = STEP_CONTINUE;
    stops.push_back(db_stop_at_pc(&bkpt));
    EXPECT_EQ(static_cast<uintptr_t>(tf.tf_eip), at);  // back over the breakpoint
  }
  EXPECT_EQ(stops, (std::vector<bool>{false, false, true, false, false, true}));
  db_delete_breakpoint(db_map_addr(at), at);
  kdb_frame = nullptr;

  // A breakpoint set before virtual memory started keeps its first map,
  // and is still found once the kernel map is another.
  struct vm_map *first = kernel_map;
  db_set_breakpoint(db_map_addr(at), at, 1);
  struct vm_map later = {};
  kernel_map = &later;
  bool found = db_find_breakpoint_here(at) != nullptr;
  db_delete_breakpoint(db_map_addr(at), at);
  kernel_map = first;
  EXPECT_TRUE(!kmem_early_map(first) || found);
  EXPECT_EQ(reply("show breaks"), "No breakpoints set\r\n");

  // Hardware watchpoints: four registers of four bytes.
  struct {
    int size, result;
    uint32_t dr7;
  } hw[] = {{8, 0, 0x00dd000a}, {16, 0, 0xdddd00aa}, {17, -1, 0}, {3, 0, 0x000d0002}, {2, 0, 0x00050002}};
  for (const auto &c : hw) {
    struct dbreg d = {};
    (void)set_dbregs(nullptr, &d);
    EXPECT_EQ(db_md_set_watchpoint(0x4000, c.size), c.result) << c.size;
    (void)fill_dbregs(nullptr, &d);
    EXPECT_EQ(d.dr[7], c.dr7) << c.size;
  }
  std::string msg = reply("hwatch 4000,0t17");
  EXPECT_EQ(msg, "hardware watchpoint could not be set\r\n");
  struct dbreg none = {};
  (void)set_dbregs(nullptr, &none);  // the processor's debug registers outlive the case
}

// Breakpoints planted in the program's text stop the board's processor:
// the breakpoint instruction arrives as trap 3, the replaced instruction
// runs by one traced step, and the count holds the stop back.
extern "C" __attribute__((noinline)) int ddb_bp_target(int x) {
  __asm__ __volatile__("" ::: "memory");
  return x * 3 + 1;
}
int (*volatile bp_target)(int) = ddb_bp_target;

TEST_F(Ddb, BreakpointsStopTheBoardsProcessor) {
  std::string at = hex(reinterpret_cast<void *>(ddb_bp_target));
  std::string set = session("break " + at + ",3\n");
  EXPECT_EQ(count_of(set, "Already set"), 0) << set;
  std::vector<int> results;
  std::string out = capture("show breaks\nc\nc\n", [&] {
    for (int i = 1; i <= 6; i++) results.push_back(bp_target(i));
  });
  EXPECT_EQ(results, (std::vector<int>{4, 7, 10, 13, 16, 19}));  // every call ran whole
  EXPECT_EQ(count_of(out, "Breakpoint at "), 2) << out;  // the third and the sixth
  EXPECT_NE(out.find(" Map      Count    Address\r\n"), std::string::npos) << out;

  // "s" at the breakpoint runs one instruction and stops after it; "c/c"
  // steps on, counting, until the breakpoint's next stop three calls later.
  results.reserve(64);
  std::string stepped = capture("s\nc/c\nd " + at + "\nc\n", [&] {
    for (int i = 1; i <= 6; i++) results.push_back(bp_target(i));
  });
  EXPECT_EQ(count_of(stepped, "Breakpoint at "), 2) << stepped;
  EXPECT_EQ(count_of(stepped, "Stopped at "), 1) << stepped;
  EXPECT_NE(stepped.find("After "), std::string::npos) << stepped;
  EXPECT_NE(stepped.find(" instructions (0 loads, 0 stores),\r\n"), std::string::npos) << stepped;
  // Deleted: the calls run on without the debugger.
  std::string after = capture("", [&] { results.push_back(bp_target(9)); });
  EXPECT_EQ(results.back(), 28);
  EXPECT_EQ(after, "");

  // "next" steps to the function's own return; one "s" more runs it, and
  // after that step "c" lets the thread run on untraced.
  session("break " + at + "\n");
  std::string nexted = capture("next\ns\nd " + at + "\nc\n", [&] { results.push_back(bp_target(4)); });
  EXPECT_EQ(results.back(), 13);
  EXPECT_EQ(count_of(nexted, "Breakpoint at "), 1) << nexted;
  EXPECT_EQ(count_of(nexted, "Stopped at "), 2) << nexted;
  size_t ret = nexted.find("Stopped at ");
  ASSERT_NE(ret, std::string::npos) << nexted;
  size_t inst = nexted.find_first_not_of(' ', nexted.find(':', ret) + 1);
  EXPECT_EQ(nexted.compare(inst, 3, "ret"), 0) << nexted;
  EXPECT_NE(nexted.find("After "), std::string::npos) << nexted;
}

}  // namespace
