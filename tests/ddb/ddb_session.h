#pragma once
// The debugger's test fixture: a console on the board's line, the fault
// handler that brings faults inside the debugger back to it, and whole
// debugger entries run on typed lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_uart.h"
#include "console.h"
#include "ddb/db_lex.h"
#include "ddb/db_run.h"
#include "ddb/db_sym.h"
#include "ddb/db_variables.h"
#include "ddb/ddb.h"
#include "machine/exception.h"
#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/pcb.h"
#include "machine/reg.h"
#include "machine/segments.h"
#include "sys/elf32.h"
#include "sys/kdb.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

extern "C" void board_lidt(uint16_t limit, uint32_t base);
extern "C" int fill_dbregs(struct thread *td, struct dbreg *dbregs);
extern "C" int set_dbregs(struct thread *td, const struct dbreg *dbregs);
void board_install_fault_handler();

namespace {

// Raw console output (carriage returns kept), with faults inside the
// debugger coming back to it.
class Ddb : public ::testing::Test {
 protected:
  void SetUp() override {
    static struct gate_descriptor table[NIDT];
    board_install_fault_handler();
    idt = table;
    for (int i = 0; i < NIDT; i++) setidt(i, IDTVEC(rsvd), SDT_SYS386TGT, SEL_KPL, KCSEL);
    setidt(1, IDTVEC(dbg), SDT_SYS386IGT, SEL_KPL, KCSEL);
    setidt(3, IDTVEC(bpt), SDT_SYS386IGT, SEL_UPL, KCSEL);
    board_lidt(IDT_LIMIT, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(table)));
    static struct thread self;
    self.td_tid = 100001;
    PCPU_SET(curthread, &self);
    console_capture con;  // brings the console up
    kdb_init();
  }
  void TearDown() override {
    // The debugger keeps its print format from one entry to the next: the
    // next case finds the one it starts with.
    EXPECT_EQ(reply("p/x 0"), "       0\r\n");
  }

  // What the console showed while fn ran with the typed input queued.
  static std::string capture(const std::string &typed, const std::function<void()> &fn) {
    board_uart_clear_input();
    board_uart_queue_input(typed);
    fflush(stdout);
    FILE *f = tmpfile();
    int fd = dup(fileno(f));
    fclose(f);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string s;
    char buf[8192];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    close(fd);
    return s;
  }

  static int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  // Runs one debugger entry on the typed lines (a final "c" ends it) and
  // returns everything the console showed.
  std::string session(const std::string &typed, struct trapframe *tf = nullptr, int type = 1) {
    return capture(typed + "c\n", [&] { (void)kdb_trap(type, 0, tf); });
  }

  // The reply to one command: the text between its echoed line and the
  // next prompt.
  std::string reply(const std::string &line, struct trapframe *tf = nullptr) {
    std::string out = session(line + "\n", tf);
    std::string echoed = "db> " + line + "\r\n";
    size_t at = out.find(echoed);
    if (at == std::string::npos) return "<no echo in: " + out + ">";
    at += echoed.size();
    size_t end = out.find("db> ", at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  static std::string hex(const void *p) {
    char b[32];
    snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return b;
  }
};

}  // namespace
