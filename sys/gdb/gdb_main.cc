// The remote debugging stub, a back end of the kernel debugger: at each
// entry it reports the stop to the far debugger and serves its requests
// (registers, memory, threads) until one resumes the machine or hands the
// debugger back to the prompt.

#include "gdb/gdb.h"

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

#include "machine/frame.h"
#include "machine/md_var.h"
#include "machine/reg.h"

// The port record without operations: never usable, it keeps the set from
// being empty when no driver offers a port.
GDB_DBGPORT(null, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

namespace {

// Length of the g reply in registers; at four bytes each they make 112 digits, well within the
// packet buffer.
constexpr int kRegisters = 14;

// The thread walk of the thread-list queries, for one entry.
struct thread *gdb_thr_iter;
// Tells a walk that has not begun from one that has run out, since gdb_thr_iter is null in both
// cases.
bool gdb_thr_walking;

// For signal 5, program counter 0x12345678 and thread 100001 the text is
// T058:78563412;thread:186a1; with the counter's bytes in memory order.
void send_stop_reply(int type, int code) {
  gdb_tx_begin('T');
  gdb_tx_hex(static_cast<uintmax_t>(gdb_cpu_signal(type, code)), 2);
  gdb_tx_varhex(GDB_REG_PC);
  gdb_tx_char(':');
  gdb_tx_reg(GDB_REG_PC);
  gdb_tx_char(';');
  gdb_tx_str("thread:");
  gdb_tx_varhex(kdb_thread != nullptr ? static_cast<uintmax_t>(kdb_thread->td_tid) : 0);
  gdb_tx_char(';');
  (void)gdb_tx_end();
}

void set_pc(uintmax_t addr) {
  uint32_t pc = static_cast<uint32_t>(addr);
  gdb_cpu_setreg(GDB_REG_PC, &pc);
}

// Changes the trace flag in the saved frame, so it takes effect when the machine resumes.
void set_step(bool on) {
  if (kdb_frame == nullptr) return;
  if (on)
    kdb_frame->tf_eflags |= static_cast<int32_t>(PSL_T);
  else
    kdb_frame->tf_eflags &= ~static_cast<int32_t>(PSL_T);
}

// "c" [addr], "s" [addr]: the address becomes the program counter.
void resume_at_optional_address() {
  uintmax_t addr;
  // Without digits gdb_rx_varhex fails and execution goes on from where it stopped.
  if (gdb_rx_varhex(&addr) == 0) set_pc(addr);
}

// "C" sig [";" addr], "S" sig [";" addr]: the signal is ignored.
void resume_after_signal() {
  uintmax_t sig, addr;
  if (gdb_rx_varhex(&sig) != 0) return;
  if (gdb_rx_char() == ';' && gdb_rx_varhex(&addr) == 0) set_pc(addr);
}

void reply_thread_select() {
  (void)gdb_rx_char();  // the operation the thread is for
  uintmax_t id;
  if (gdb_rx_varhex(&id) != 0) {
    gdb_tx_err(EINVAL);
    return;
  }
  // "-1" arrives as all one bits and becomes -1 here. Zero and negative ids name no single thread,
  // so they are answered OK and leave the selection alone.
  int32_t tid = static_cast<int32_t>(id);
  if (tid > 0) {
    struct thread *td = kdb_thr_lookup(tid);
    if (td == nullptr) {
      gdb_tx_err(ENOENT);
      return;
    }
    (void)kdb_thr_select(td);
  }
  gdb_tx_ok();
}

void reply_thread_alive() {
  uintmax_t id;
  if (gdb_rx_varhex(&id) != 0) {
    gdb_tx_err(EINVAL);
    return;
  }
  if (kdb_thr_lookup(static_cast<int32_t>(id)) == nullptr)
    gdb_tx_err(ENOENT);
  else
    gdb_tx_ok();
}

void reply_thread_entry(struct thread *td) {
  if (td == nullptr) {
    gdb_tx_begin('l');
    return;
  }
  gdb_tx_begin('m');
  gdb_tx_hex(static_cast<uintmax_t>(static_cast<uint32_t>(td->td_tid)), 8);
}

void reply_query() {
  // A failed gdb_rx_equal consumes nothing, so the second name is tried on the same text. Other
  // queries get the empty reply, which means not supported.
  if (gdb_rx_equal("fThreadInfo")) {
    gdb_thr_walking = true;
    gdb_thr_iter = kdb_thr_first();
    reply_thread_entry(gdb_thr_iter);
  } else if (gdb_rx_equal("sThreadInfo")) {
    if (!gdb_thr_walking) {
      gdb_tx_err(ENXIO);
      return;
    }
    // A finished walk stays on null and goes on answering "l".
    if (gdb_thr_iter != nullptr) gdb_thr_iter = kdb_thr_next(gdb_thr_iter);
    reply_thread_entry(gdb_thr_iter);
  } else {
    gdb_tx_empty();
  }
}

void reply_read_memory() {
  uintmax_t addr, size;
  if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' || gdb_rx_varhex(&size) != 0) {
    gdb_tx_err(EINVAL);
    return;
  }
  gdb_tx_begin(0);
  // Digits may already be in the buffer when a later piece cannot be read; gdb_tx_err restarts the
  // reply and so discards them.
  if (gdb_tx_mem(reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(addr)), static_cast<size_t>(size)) ==
      0)
    gdb_tx_err(EIO);
}

void reply_write_memory() {
  uintmax_t addr, size;
  if (gdb_rx_varhex(&addr) != 0 || gdb_rx_char() != ',' || gdb_rx_varhex(&size) != 0 || gdb_rx_char() != ':') {
    gdb_tx_err(EINVAL);
    return;
  }
  // Memory is written in pieces, so an error reply can follow a partly finished write.
  if (gdb_rx_mem(reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(addr)), static_cast<size_t>(size)) == 0)
    gdb_tx_err(EIO);
  else
    gdb_tx_ok();
}

// "P" reg "=" value: the value's eight digits are its bytes in memory order.
void reply_write_register() {
  uintmax_t reg;
  if (gdb_rx_varhex(&reg) != 0 || gdb_rx_char() != '=') {
    gdb_tx_err(EINVAL);
    return;
  }
  unsigned char bytes[4];
  // Needs exactly eight digits: P8=78563412 stores 78 56 34 12, which this little-endian machine
  // reads as 0x12345678.
  if (gdb_rx_mem(bytes, sizeof bytes) == 0) {
    gdb_tx_err(EINVAL);
    return;
  }
  uint32_t value;
  memcpy(&value, bytes, sizeof value);
  gdb_cpu_setreg(static_cast<int>(reg), &value);
  gdb_tx_ok();
}

}  // namespace

extern "C" {

int gdb_init(void) {
  int cur_pri = -1;
  gdb_cur = nullptr;
  struct gdb_dbgport **iter;
  SET_FOREACH(iter, gdb_dbgport_set) {
    struct gdb_dbgport *dp = *iter;
    int pri = dp->gdb_probe != nullptr ? dp->gdb_probe() : -1;
    dp->gdb_active = pri < 0 ? -1 : 0;
    // The strict comparison keeps the earlier port on a tie, and starting from -1 lets priority 0
    // win but no negative one.
    if (pri > cur_pri) {
      cur_pri = pri;
      gdb_cur = dp;
    }
  }
  if (gdb_cur == nullptr) {
    printf("GDB: no debug ports present\n");
    return -1;
  }
  printf("GDB: debug ports:");
  SET_FOREACH(iter, gdb_dbgport_set) {
    if ((*iter)->gdb_active == 0) printf(" %s", (*iter)->gdb_name);
  }
  printf("\n");
  if (gdb_cur->gdb_init != nullptr) gdb_cur->gdb_init();
  printf("GDB: current port: %s\n", gdb_cur->gdb_name);
  // The result is this back end's own priority in the kernel debugger; the boot flag raises it,
  // and -1 above rules it out.
  return (boothowto & RB_GDB) != 0 ? 2 : 0;
}

// Returns 1 to resume the machine, or 0 when a packet could not be received. The continue and step
// cases send nothing, because the next stop reply is their answer; cases that break have built a
// reply for the shared gdb_tx_end.
int gdb_trap(int type, int code) {
  gdb_thr_iter = nullptr;
  gdb_thr_walking = false;
  // Clears the flag left by an earlier step; otherwise a plain continue would stop again after one
  // instruction.
  set_step(false);
  send_stop_reply(type, code);

  while (gdb_rx_begin() == 0) {
    switch (gdb_rx_char()) {
      case '?':
        gdb_tx_begin('S');
        gdb_tx_hex(static_cast<uintmax_t>(gdb_cpu_signal(type, code)), 2);
        break;
      case 'g':
        gdb_tx_begin(0);
        for (int r = 0; r < kRegisters; r++) gdb_tx_reg(r);
        break;
      case 'G':
        gdb_tx_err(0);
        break;
      case 'P':
        reply_write_register();
        break;
      case 'm':
        reply_read_memory();
        break;
      case 'M':
        reply_write_memory();
        break;
      case 'H':
        reply_thread_select();
        break;
      case 'T':
        reply_thread_alive();
        break;
      case 'q':
        reply_query();
        break;
      case 'c':
        resume_at_optional_address();
        return 1;
      case 'C':
        resume_after_signal();
        return 1;
      case 's':
        resume_at_optional_address();
        set_step(true);
        return 1;
      case 'S':
        resume_after_signal();
        set_step(true);
        return 1;
      case 'D':
        // Sent here because the return skips the shared gdb_tx_end.
        gdb_tx_ok();
        (void)gdb_tx_end();
        (void)kdb_dbbe_select("ddb");
        return 1;
      case 'k':
        return 1;
      default:
        gdb_tx_empty();
        break;
    }
    (void)gdb_tx_end();
  }
  return 0;
}

}  // extern "C"

KDB_BACKEND(gdb, gdb_init, nullptr, gdb_trap);
