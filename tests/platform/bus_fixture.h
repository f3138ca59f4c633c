#pragma once
// The board's bus devices (/dev/smb, /dev/tekiic, /dev/iic) as their
// openers see them: a calling process, processes that exist or have exited
// (pid_exists is wrapped), the sleeps a device takes (tsleep is wrapped and
// answers what the test chose), user buffers at fake addresses (copyout is
// wrapped), and kernel-space transfers.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "board_iic.h"
#include "dev/iicbus/iicbus.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/uio.h"

namespace bus_test {

// Pids that still exist.
inline std::set<pid_t> &live_pids() {
  static std::set<pid_t> s;
  return s;
}

struct sleep_call {
  std::string wmesg;
  int pri, timo;
};
inline std::vector<sleep_call> &sleeps() {
  static std::vector<sleep_call> v;
  return v;
}
// Runs at every sleep.
inline void (*&on_sleep())() {
  static void (*f)() = nullptr;
  return f;
}
// What the next sleeps return.
inline int &sleep_result() {
  static int r = 0;
  return r;
}

// The user address a test hands to a command that copies out, and where
// the bytes land.
constexpr uint32_t kUserBuf = 0x0804a000;
inline std::vector<uint8_t> &user_buf() {
  static std::vector<uint8_t> b(512, 0xee);
  return b;
}
inline int &copyouts() {
  static int n = 0;
  return n;
}

// A kernel-space transfer at a file offset; the bytes moved, or -errno.
inline int transfer(d_read_t *rw, int64_t offset, void *buf, uint32_t len, uio_rw dir) {
  struct iovec iov = {buf, len};
  struct uio uio = {};
  uio.vectors = &iov;
  uio.vector_count = 1;
  uio.offset = offset;
  uio.remaining = static_cast<int32_t>(len);
  uio.space = SEG_SYS;
  uio.rw = dir;
  int error = rw(nullptr, &uio, 0);
  return error != 0 ? -error : static_cast<int>(len) - uio.remaining;
}

// What a call prints on the console.
template <typename F>
std::string console_of(F f) {
  console_capture cap;
  f();
  return cap.text();
}

class BusDevice : public Board {
 protected:
  struct proc p = {};
  struct thread td = {};

  // Runs as process pid from now on (which then exists).
  void as(pid_t pid) {
    p.p_pid = pid;
    live_pids().insert(pid);
  }
  void SetUp() override {
    live_pids().clear();
    sleeps().clear();
    sleep_result() = 0;
    on_sleep() = nullptr;
    copyouts() = 0;
    user_buf().assign(512, 0xee);
    td.td_proc = &p;
    as(100);
    __pcpu.pc_curthread = &td;
  }
  void TearDown() override {
    __pcpu.pc_curthread = nullptr;
    Board::TearDown();
  }
  // The device under test: its switch entries, set by the fixture.
  d_open_t *open_ = nullptr;
  d_read_t *read_ = nullptr;
  d_write_t *write_ = nullptr;
  d_ioctl_t *ioctl_ = nullptr;
  void device(d_open_t *o, d_read_t *r, d_write_t *w, d_ioctl_t *i) { open_ = o, read_ = r, write_ = w, ioctl_ = i; }
  int open() { return open_(nullptr, 3, 0, &td); }
  template <typename T>
  int ioctl(u_long cmd, T v) {
    return ioctl_(nullptr, cmd, reinterpret_cast<caddr_t>(&v), 0, &td);
  }
  int read(int64_t off, void *buf, uint32_t n) { return transfer(read_, off, buf, n, DIR_READ); }
  int write(int64_t off, const void *buf, uint32_t n) { return transfer(write_, off, const_cast<void *>(buf), n, DIR_WRITE); }
};

// What the board's I2C module installs: the hosted PCF8584's hooks.
inline void install_pcf8584() {
  iicbus_reset();
  iic_hw_init_vect = board_pcf8584_init;
  iic_hw_read_vect = board_pcf8584_read;
  iic_hw_write_vect = board_pcf8584_write;
  iic_hw_group_select_vect = board_pcf8584_group;
}

}  // namespace bus_test

extern "C" {
int __real_copyout(const void *kaddr, void *udaddr, size_t len);
}
