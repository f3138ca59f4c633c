// One ready descriptor among 1,000 watched: a kevent call on a queue that
// holds a note for every descriptor, beside a poll call over 1,000 records
// for the same descriptors. The queue hands back only what is pending; poll
// asks every file each time.

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "kern/descrip_fixture.h"
#include "support/user_memory.h"
#include "sys/event.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/time.h"

extern "C" {
int sys_kqueue(struct thread *, const uint32_t *);
int sys_poll(struct thread *, const uint32_t *);
}

namespace {

// Serves calls that pass no changes, so there is nothing to copy.
int copy_in(void *, struct kevent *, int) { return 0; }
int copy_out(void *arg, struct kevent *kevp, int count) {
  memcpy(arg, kevp, count * sizeof *kevp);
  return 0;
}

class KeventRig : public Descrip {
 public:
  // The fixture's test body is pure virtual in GoogleTest; the empty override lets the rig be
  // created outside the test runner, with up() calling SetUp by hand.
  void TestBody() override {}
  void up(int n) {
    SetUp();
    // The limits must rise before the loop opens n descriptors; the 64 leaves room for others,
    // such as the queue's own.
    maxfiles = maxfilesperproc = n + 64;
    // Sized once, before open_obj is given addresses of elements: a later resize could move them.
    objs_.resize(n);
    um_ = new user_memory(static_cast<size_t>(n) * 8 + 4096, 0x10000, td());
    (void)call(sys_kqueue, {});
    kq_ = td()->td_retval[0];
    std::vector<struct kevent> changes;
    for (int i = 0; i < n; i++) {
      int fd = open_obj(&objs_[i]);
      fds_.push_back(fd);
      changes.push_back({static_cast<uint32_t>(fd), EVFILT_READ, EV_ADD, 0, 0, 0});
      int32_t f = fd;
      int16_t ev = POLLIN;
      // Each poll record takes 8 bytes: the descriptor at 0, the requested events at 4 and the
      // returned events at 6. Record 3 therefore starts at byte 24.
      memcpy(um_->bytes() + i * 8, &f, 4);
      memcpy(um_->bytes() + i * 8 + 4, &ev, 2);
    }
    struct register_ops {
      static int in(void *arg, struct kevent *kevp, int count) {
        auto *v = static_cast<std::vector<struct kevent> *>(arg);
        memcpy(kevp, v->data(), count * sizeof *kevp);
        // Dropping the copied changes from the front lets the next call continue where this one
        // stopped, however the kernel splits the list into batches.
        v->erase(v->begin(), v->begin() + count);
        return 0;
      }
    };
    struct kevent_copyops ops = {&changes, copy_out, register_ops::in};
    struct timespec zero = {0, 0};
    (void)kern_kevent(td(), kq_, static_cast<int>(changes.size()), 0, &ops, &zero);
    // The one in the middle is ready, for both calls.
    testobj &ready = objs_[n / 2];
    ready.readable = 1;
    ready.poll_ready = POLLIN;
    // Both readiness fields are set before the notification, so the filter sees a readable object
    // when the note is examined. The notes must already be registered, or there would be none to
    // activate.
    knote(&ready.sel.si_note, 0, 0);
  }

  int kevent_once() {
    struct kevent out[4];
    struct kevent_copyops ops = {out, copy_out, copy_in};
    struct timespec zero = {0, 0};
    // No changes, room for four events and a zero timeout: the call collects what is pending
    // without waiting. The note was added without EV_CLEAR or EV_ONESHOT, so it is reported again
    // on every call while the object stays readable.
    if (kern_kevent(td(), kq_, 0, 4, &ops, &zero) != 0) return -1;
    return td()->td_retval[0];
  }
  int poll_once(int n) {
    if (call(sys_poll, {um_->base(), static_cast<uint32_t>(n), 0}) != 0) return -1;
    return td()->td_retval[0];
  }

  std::vector<testobj> objs_;
  std::vector<int> fds_;
  int kq_ = -1;
  user_memory *um_ = nullptr;
};

// At least two descriptors even at a small scale, so that the ready one, n / 2, has an idle
// neighbour.
int watched() { return static_cast<int>(std::max<size_t>(bench::scaled(1000), 2)); }

KeventRig &rig() {
  // Built on first use, shared by both rows and never deleted, so the kernel state it set up lasts
  // until the process ends.
  static KeventRig *r = [] {
    auto *k = new KeventRig;
    k->up(watched());
    return k;
  }();
  return *r;
}

void BM_kevent(benchmark::State &st) {
  KeventRig &r = rig();
  for (auto _ : st) {
    int got = r.kevent_once();
    if (got != 1) st.SkipWithError("kevent did not return the one ready note");
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

void BM_poll(benchmark::State &st) {
  KeventRig &r = rig();
  int n = watched();
  for (auto _ : st) {
    int got = r.poll_once(n);
    if (got != 1) st.SkipWithError("poll did not find the one ready record");
    benchmark::DoNotOptimize(got);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace

BENCHMARK(BM_kevent)->Name("one_ready_of_1000/kernel_kevent");
BENCHMARK(BM_poll)->Name("one_ready_of_1000/poll");

int main(int argc, char **argv) { return bench::run(argc, argv); }
