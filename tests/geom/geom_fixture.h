#pragma once
// A booted storage framework for tests: its start-up makes the three GEOM
// processes as kernel processes forked from process 0
// (tests/support/kernel_threads.h), and a test disk class serves requests
// from host memory.

#include <functional>
#include <string>
#include <vector>

#include "geom/geom.h"
#include "support/kernel_threads.h"

// A provider of host memory. Its start method logs each request and
// completes it at once, with `fail` when set, or ENOMEM for the next
// `enomem` requests.
struct test_disk {
  struct g_geom *gp = nullptr;
  struct g_provider *pp = nullptr;
  std::vector<unsigned char> data;
  std::vector<std::string> log;  // "R off len", "W off len", "D off len", "A attr"
  bool unlogged = false;          // keep no log lines (a benchmark's long runs)
  int fail = 0;
  off_t fail_at = -1;  // a read or write covering this byte gets EIO
  int enomem = 0;
  bool hold = false;  // keep requests instead of completing them
  std::vector<struct bio *> held;
  // While set, each completed write is kept with its data, in the order of
  // completion: the first n of them replayed onto the disk's contents from
  // before are the disk as a crash after write n leaves it.
  bool record = false;
  struct write {
    off_t offset;
    std::vector<unsigned char> bytes;
  };
  std::vector<write> writes;
  // The starting image with the first n recorded writes applied.
  std::vector<unsigned char> replay(std::vector<unsigned char> start, size_t n) const;
};

class GeomTest : public KernelThreads {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The first half of TearDown: withers what tests left of the test disks.
  void cleanup();
  // A kernel thread as KernelThreads makes it, with process 0's own
  // credential and an empty descriptor table: a kernel process copies
  // thread 0's credential and process 0's table, which here are the test's.
  kthread *spawn(int pri, std::function<void()> body, bool start = true);

  [[nodiscard]] int load(struct g_class *mp);
  [[nodiscard]] int unload(struct g_class *mp);
  // Loads a kernel class that several fixtures of a program use, unless a
  // case has loaded it already.
  [[nodiscard]] int load_shared(struct g_class *mp);
  // Lets time pass, a tenth of a second at a time and two seconds at most,
  // until done() holds (what withers goes at the event thread's next pass
  // once every class tasting it has let go); whether it came to hold.
  bool settle(std::function<bool()> done);

  // A disk geom of the test disk class with one provider, ready (error 0).
  test_disk *new_disk(const char *name, off_t mediasize, u_int sectorsize);
  // Runs fn under the topology lock in the event thread, then lets every
  // thread run until all sleep.
  void topo(std::function<void()> fn);
  // A geom of the given class with one consumer attached to pp.
  struct g_consumer *consume(struct g_class *mp, struct g_provider *pp, const char *name);

  // Issues a request and waits for it; returns its error.
  int io(struct g_consumer *cp, int cmd, off_t off, off_t len, void *buf, off_t *completed = nullptr);

  std::vector<std::unique_ptr<test_disk>> disks_;
  // The framework's processes, made once for the whole binary.
  kthread *event_ = nullptr, *up_ = nullptr, *down_ = nullptr;
};

extern struct g_class test_disk_class;
// A class for tests, with the standard access and an orphan method that
// does nothing; loaded with load().
struct g_class test_class(const char *name);
