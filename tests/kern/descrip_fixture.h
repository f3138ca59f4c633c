#pragma once
// A process with a real descriptor table whose threads are kernel threads
// forked from process 0 (tests/support/kernel_threads.h), and a test object
// kind whose file operations the test drives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kernel_threads.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/selinfo.h"

extern "C" {
int sys_close(struct thread *, const uint32_t *);
int sys_dup(struct thread *, const uint32_t *);
int sys_dup2(struct thread *, const uint32_t *);
int sys_getdtablesize(struct thread *, const uint32_t *);
int sys_flock(struct thread *, const uint32_t *);
int sys_fpathconf(struct thread *, const uint32_t *);
}

// The test object: counts what the file layer asks of it.
struct testobj {
  int closes = 0;
  int reads = 0;
  int writes = 0;
  int ioctls = 0;
  u_long last_cmd = 0;
  int last_int = -1;
  void *last_data = nullptr;
  u_long reject_ioctl = 0;  // command answered with EINVAL
  int poll_ready = 0;    // events reported ready
  int readable = 0;      // bytes the read filter reports
  int rw_error = 0;      // error of read and write
  int rw_moved = -1;     // bytes moved before rw_error (-1: all)
  struct selinfo sel = {};
  // Closes the descriptors of the fixture's process that still refer to
  // the object, so no file outlives it.
  ~testobj();
};

extern const struct fileops testobj_ops;

class Descrip : public KernelThreads {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A kernel thread as KernelThreads makes it, with an empty descriptor
  // table: a kernel process copies process 0's, which here is the test's.
  // A test may put another table in its place: the empty one goes at the
  // end.
  kthread *spawn(int pri, std::function<void()> body, bool start = true);

  // A live file of the test kind on the lowest free descriptor.
  int open_obj(testobj *obj, uint32_t mode = FMODE_READ | FMODE_WRITE, int16_t kind = FTYPE_PIPE);
  struct filedesc *fdp() { return main_.p.p_fd; }
  struct thread *td() { return &main_.td; }
  // Sets the process's RLIMIT_NOFILE (0: unlimited again).
  void set_nofile(int64_t n);
  int call(int (*fn)(struct thread *, const uint32_t *), std::initializer_list<uint32_t> args);

  int openfiles0_ = 0;

 private:
  struct filedesc *saved_fd_ = nullptr;  // process 0's own table
  struct ucred *saved_td_cred_ = nullptr, *saved_p_cred_ = nullptr;
  struct given_table {
    kthread *k;
    struct filedesc *fdp;
  };
  std::vector<given_table> given_;  // the tables spawn gave
};
