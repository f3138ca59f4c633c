// The request path: checks before the provider, trimming at the media end,
// memory-shortage retries, events and their cancellation, the synchronous
// helpers.

#include <cstring>

#include "geom/geom_int.h"
#include "geom_fixture.h"
#include "sys/errno.h"
#include "kernel_names.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"

namespace {

struct g_class user = test_class("IOUSER");

class Io : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load(&user), 0);
      loaded = true;
    }
  }
  struct g_consumer *open(test_disk *d, int r, int w) {
    struct g_consumer *cp = consume(&user, d->pp, "io");
    // An ASSERT inside the lambda leaves the lambda alone, so a refused access is reported and
    // open() still returns the consumer.
    topo([&] { ASSERT_EQ(g_access(cp, r, w, 0), 0); });
    return cp;
  }
  void close(struct g_consumer *cp) {
    topo([&] {
      // Gives back the access counts and withers the geom that open() made; the consumer must not
      // be used afterwards.
      g_wither_geom_close(cp->geom, ENXIO);
    });
  }
};

// Requests past the media end differ by where they start. At 3584 with 1024 bytes, 3584 + 1024 =
// 4608 runs 512 too far, so the disk sees "R 3584 512". At exactly 4096 the request succeeds with
// 0 bytes and does not reach the disk, and at 8192 it gets EIO.
TEST_F(Io, ChecksAndTrimmingBeforeTheProvider) {
  struct {
    const char *what;
    int cmd;
    int r, w;        // the consumer's access
    u_int sector;
    int provider_error;
    off_t off, len;
    int want;
    off_t completed;
    const char *log;  // what reached the provider, "" nothing
  } cases[] = {
      {"read on a write-only consumer", BIO_READ, 0, 1, 512, 0, 0, 512, EPERM, 0, ""},
      {"write on a read-only consumer", BIO_WRITE, 1, 0, 512, 0, 0, 512, EPERM, 0, ""},
      {"delete on a read-only consumer", BIO_DELETE, 1, 0, 512, 0, 0, 512, EPERM, 0, ""},
      {"getattr needs read", BIO_GETATTR, 0, 1, 512, 0, 0, 4, EPERM, 0, ""},
      {"unknown command", 0x40, 1, 1, 512, 0, 0, 512, EPERM, 0, ""},
      {"provider error", BIO_READ, 1, 0, 512, EIO, 0, 512, EIO, 0, ""},
      {"sector size 0", BIO_READ, 1, 0, 0, 0, 0, 512, ENXIO, 0, ""},
      {"unaligned offset", BIO_READ, 1, 0, 512, 0, 100, 512, EINVAL, 0, ""},
      {"unaligned length", BIO_READ, 1, 0, 512, 0, 0, 100, EINVAL, 0, ""},
      {"negative offset", BIO_READ, 1, 0, 512, 0, -512, 512, EIO, 0, ""},
      {"offset past the end", BIO_READ, 1, 0, 512, 0, 8192, 512, EIO, 0, ""},
      {"offset at the end", BIO_READ, 1, 0, 512, 0, 4096, 512, 0, 0, ""},
      {"straddling the end", BIO_READ, 1, 0, 512, 0, 3584, 1024, 0, 512, "R 3584 512"},
      {"whole disk", BIO_WRITE, 0, 1, 512, 0, 0, 4096, 0, 4096, "W 0 4096"},
      {"delete", BIO_DELETE, 0, 1, 512, 0, 512, 512, 0, 512, "D 512 512"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_disk *d = new_disk("io0", 4096, 512);
    struct g_consumer *cp = open(d, c.r, c.w);
    // Changed after the open, so that the request meets the bad value and not the access call.
    d->pp->sectorsize = c.sector;
    d->pp->error = c.provider_error;
    std::vector<char> buf(8192);
    // Starts at -1, so that a count that was not filled in cannot pass for 0.
    off_t completed = -1;
    EXPECT_EQ(io(cp, c.cmd, c.off, c.len, buf.data(), &completed), c.want);
    EXPECT_EQ(completed, c.completed);
    std::string log;
    for (auto &l : d->log) log += l;
    EXPECT_EQ(log, c.log);
    // What was counted as started must be counted as ended too, also for requests refused before
    // they reach the disk.
    EXPECT_EQ(d->pp->nstart, d->pp->nend);
    d->pp->error = 0;
    close(cp);
    // The next row makes another "io0", so this one has to go first.
    topo([&] { g_wither_geom(d->gp, ENXIO); });
  }
}

TEST_F(Io, MemoryShortageIsRetriedAfterAPauseAndHiddenFromTheIssuer) {
  test_disk *d = new_disk("io1", 4096, 512);
  struct g_consumer *cp = open(d, 1, 0);
  d->enomem = 1;
  // Statics, because bio_done is a plain function pointer and its lambda cannot capture.
  static int done_calls;
  static int done_error;
  done_calls = 0;
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_READ;
  bp->bio_length = 512;
  char buf[512];
  bp->bio_data = buf;
  bp->bio_done = [](struct bio *b) {
    done_calls++;
    done_error = b->bio_error;
  };
  g_io_request(bp, cp);
  run_all();
  // Refused once, queued again; the down thread pauses before it.
  EXPECT_EQ(d->log.size(), 1u);
  EXPECT_EQ(done_calls, 0);
  // The pause is a timed sleep of the down thread. Firing its timeout by hand ends it without
  // letting time pass.
  EXPECT_STREQ(down_->td.td_wmesg, "g_down");
  sleepq_timeout(&down_->td);
  run_all();
  EXPECT_EQ(d->log, (std::vector<std::string>{"R 0 512", "R 0 512"}));
  EXPECT_EQ(done_calls, 1);
  EXPECT_EQ(done_error, 0);
  g_destroy_bio(bp);
  close(cp);
}

// Events that record how they were called.
std::vector<int> calls;
void record(void *, int flag) { calls.push_back(flag); }

TEST_F(Io, CancelledEventsAreCalledWithTheCancelFlagAndTheirWaiterGetsEagain) {
  calls.clear();
  struct g_geom *gp = nullptr;
  topo([&] { gp = g_new_geomf(&user, "doomed"); });
  int waited = -1;
  g_topology_lock();  // the event thread cannot run the event yet
  // The waiter needs a thread of its own, since it sleeps until the event is over while this
  // thread holds the lock. Passing gp as a reference ties the event to the geom.
  spawn(120, [&] { waited = g_waitfor_event(record, nullptr, M_WAITOK, gp, nullptr); });
  run_all();
  EXPECT_EQ(waited, -1);
  // Destroying the geom cancels its event on the spot: record() has been called before the lock is
  // dropped, and the waiter wakes later with EAGAIN.
  g_destroy_geom(gp);
  EXPECT_EQ(calls, (std::vector<int>{EV_CANCEL}));
  g_topology_unlock();
  run_all();
  EXPECT_EQ(waited, EAGAIN);
  EXPECT_EQ(calls, (std::vector<int>{EV_CANCEL}));
}

// Of the 25 references passed, objs[19] is the twentieth. Cancelling by objs[20] finds no event,
// while cancelling by objs[19] calls it with EV_CANCEL.
TEST_F(Io, AnEventKeepsTwentyReferences) {
  calls.clear();
  int objs[25];
  // Held from the post to the last cancel, so that the event cannot run in between.
  g_topology_lock();
  int error = g_post_event(record, nullptr, M_WAITOK, &objs[0], &objs[1], &objs[2], &objs[3], &objs[4], &objs[5],
                           &objs[6], &objs[7], &objs[8], &objs[9], &objs[10], &objs[11], &objs[12], &objs[13],
                           &objs[14], &objs[15], &objs[16], &objs[17], &objs[18], &objs[19], &objs[20], &objs[21],
                           &objs[22], &objs[23], &objs[24], nullptr);
  ASSERT_EQ(error, 0);
  g_cancel_event(&objs[20]);
  EXPECT_TRUE(calls.empty());
  g_cancel_event(&objs[19]);
  EXPECT_EQ(calls, (std::vector<int>{EV_CANCEL}));
  g_topology_unlock();
  run_all();
  EXPECT_EQ(calls, (std::vector<int>{EV_CANCEL}));  // not run as well
}

TEST_F(Io, APostingThreadWaitsForTheQueueToDrain) {
  calls.clear();
  // Cleared first, so that the flag tested below was set by g_post_event().
  curthread->td_pflags &= ~TDP_GEOM;
  g_topology_lock();
  ASSERT_EQ(g_post_event(record, nullptr, M_WAITOK, nullptr), 0);
  ASSERT_EQ(g_post_event(record, nullptr, M_WAITOK, nullptr), 0);
  EXPECT_TRUE(curthread->td_pflags & TDP_GEOM);
  g_topology_unlock();
  g_waitidle();  // what the return to user space does for a marked thread
  EXPECT_EQ(calls, (std::vector<int>{0, 0}));
  EXPECT_FALSE(curthread->td_pflags & TDP_GEOM);
}

TEST_F(Io, SynchronousHelpersAndAttributes) {
  test_disk *d = new_disk("io2", 4096, 512);
  struct g_consumer *cp = open(d, 1, 1);
  char out[1024];
  memset(out, 0x5a, sizeof out);
  EXPECT_EQ(g_write_data(cp, 1024, out, sizeof out), 0);
  int error = -1;
  // The helper allocates the buffer and the caller frees it. On failure it returns null and leaves
  // the reason in error.
  auto *in = static_cast<char *>(g_read_data(cp, 1024, 1024, &error));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(memcmp(in, out, sizeof out), 0);
  kern_free(in, M_GEOM);
  d->fail = EIO;
  error = 0;
  EXPECT_EQ(g_read_data(cp, 0, 512, &error), nullptr);
  EXPECT_EQ(error, EIO);
  d->fail = 0;

  int fwsectors = 0;
  EXPECT_EQ(g_getattr("GEOM::fwsectors", cp, &fwsectors), 0);
  // The 63 is what test_disk_start() answers for this attribute.
  EXPECT_EQ(fwsectors, 63);
  // An 8-byte variable for a 4-byte answer: the lengths must be equal, and the refusal prints
  // both.
  off_t wrong = 0;
  take_kout();
  EXPECT_EQ(g_getattr("GEOM::fwsectors", cp, &wrong), EFAULT);
  EXPECT_EQ(take_kout(), "bio_length 8 len 4 -> EFAULT\n");
  EXPECT_EQ(g_getattr("GEOM::nosuch", cp, &fwsectors), EOPNOTSUPP);
  close(cp);
  topo([&] { g_wither_geom(d->gp, ENXIO); });
}

TEST_F(Io, PrintedRequests) {
  test_disk *d = new_disk("io3", 4096, 512);
  // Printing reads the fields alone, so a request on the stack that is not issued will do.
  struct bio b = {};
  b.bio_to = d->pp;
  struct {
    int cmd;
    const char *want;
  } cases[] = {
      {BIO_READ, "io3[READ(offset=512, length=1024)]"},
      {BIO_DELETE, "io3[DELETE(offset=512, length=1024)]"},
      {BIO_GETATTR, "io3[GETATTR(attr=GEOM::fwheads)]"},
      {0x40, "io3[UNKNOWN()]"},
  };
  for (auto &c : cases) {
    b.bio_cmd = static_cast<uint8_t>(c.cmd);
    b.bio_offset = 512;
    b.bio_length = 1024;
    b.bio_attribute = "GEOM::fwheads";
    take_kout();
    g_print_bio(&b);
    EXPECT_EQ(take_kout(), c.want);
  }
  // Without a provider the name is replaced by "[unknown]".
  b.bio_to = nullptr;
  b.bio_cmd = BIO_WRITE;
  g_print_bio(&b);
  EXPECT_EQ(take_kout(), "[unknown][WRITE(offset=512, length=1024)]");
  topo([&] { g_wither_geom(d->gp, ENXIO); });
}

}  // namespace
