// The storage framework's test fixture.

#include "geom_fixture.h"

#include <algorithm>
#include <cstring>

#include "geom/geom_int.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"

// Programs that link the buffer map stand-in reach a buffer's frames as a
// disk's DMA does (tests/support/buffer_map_stub.h); others copy through the
// kernel's mapping.
extern "C" void *buffer_map_stub_dma(const void *addr, size_t len) __attribute__((weak));

namespace {

// Moves a transfer's bytes between the disk and the request's memory page
// by page, through the frames where they can be reached as DMA reaches them.
void transfer(struct bio *bp, unsigned char *disk, bool to_memory) {
  char *mem = bp->bio_data;
  size_t left = static_cast<size_t>(bp->bio_length);
  while (left > 0) {
    // Each piece ends at a page boundary, because neighbouring virtual pages need not have
    // neighbouring frames. With 4096-byte pages and mem 3584 bytes into a page, the first n is at
    // most 512 and the later ones at most 4096.
    size_t n = std::min(left, size_t(PAGE_SIZE) - (reinterpret_cast<uintptr_t>(mem) & size_t(PAGE_MASK)));
    void *frame = buffer_map_stub_dma != nullptr ? buffer_map_stub_dma(mem, n) : nullptr;
    void *at = frame != nullptr ? frame : mem;
    if (to_memory)
      memcpy(at, disk, n);
    else
      memcpy(disk, at, n);
    mem += n;
    disk += n;
    left -= n;
  }
}

// The order of the checks decides which setting wins: a held request meets no failure, enomem is
// used up before fail, and fail comes before fail_at. Logging is done first, so held and refused
// requests are in the log as well.
void test_disk_start(struct bio *bp) {
  auto *d = static_cast<test_disk *>(bp->bio_to->geom->softc);
  if (!d->unlogged) {
    char line[96];
    const char *c =
        bp->bio_cmd == BIO_READ ? "R" : bp->bio_cmd == BIO_WRITE ? "W" : bp->bio_cmd == BIO_DELETE ? "D" : "A";
    if (bp->bio_cmd == BIO_GETATTR)
      snprintf(line, sizeof line, "A %s", bp->bio_attribute);
    else
      snprintf(line, sizeof line, "%s %jd %jd", c, static_cast<intmax_t>(bp->bio_offset),
               static_cast<intmax_t>(bp->bio_length));
    d->log.push_back(line);
  }
  if (d->hold) {
    // Neither answered nor copied here: whoever takes the request out of held must move its data
    // and deliver it.
    d->held.push_back(bp);
    return;
  }
  if (d->enomem > 0) {
    d->enomem--;
    g_io_deliver(bp, ENOMEM);
    return;
  }
  if (d->fail != 0) {
    g_io_deliver(bp, d->fail);
    return;
  }
  // The default of -1 matches no request at a non-negative offset. With fail_at 1000, a 4096-byte
  // request at 0 fails and one at 4096 passes.
  if (d->fail_at >= bp->bio_offset && d->fail_at < bp->bio_offset + bp->bio_length) {
    g_io_deliver(bp, EIO);
    return;
  }
  switch (bp->bio_cmd) {
    case BIO_READ:
      transfer(bp, d->data.data() + bp->bio_offset, true);
      break;
    case BIO_WRITE:
      transfer(bp, d->data.data() + bp->bio_offset, false);
      if (d->record) {
        const auto *from = reinterpret_cast<const unsigned char *>(bp->bio_data);
        d->writes.push_back({bp->bio_offset, {from, from + bp->bio_length}});
      }
      break;
    case BIO_DELETE:
      break;
    default:
      // A nonzero return means that the attribute request has been answered already, so it must
      // not be delivered a second time.
      if (g_handleattr_int(bp, "GEOM::fwsectors", 63)) return;
      g_io_deliver(bp, EOPNOTSUPP);
      return;
  }
  // The count is set before the delivery, since the issuer may read it and free the request as
  // soon as it is delivered.
  bp->bio_completed = bp->bio_length;
  g_io_deliver(bp, 0);
}

}  // namespace

// The image is taken by value, so the caller's copy stays as it was. An n larger than the number
// of recorded writes applies them all, and where two writes overlap the later one wins.
std::vector<unsigned char> test_disk::replay(std::vector<unsigned char> start, size_t n) const {
  for (size_t i = 0; i < n && i < writes.size(); ++i) {
    const write &w = writes[i];
    // A write past the end grows the image with zeros: 512 bytes at offset 1024 turn a 1024-byte
    // image into one of 1536.
    if (start.size() < size_t(w.offset) + w.bytes.size()) start.resize(size_t(w.offset) + w.bytes.size());
    std::copy(w.bytes.begin(), w.bytes.end(), start.begin() + w.offset);
  }
  return start;
}

struct g_class test_disk_class = [] {
  struct g_class c = {};
  c.name = "TESTDISK";
  c.version = G_VERSION;
  c.start = test_disk_start;
  c.access = g_std_access;
  return c;
}();

namespace {
// A process the kernel made, by name, as a test thread's records.
kthread *kernel_process(const char *name) {
  struct proc *found = nullptr;
  sx_slock(&allproc_lock);
  for (struct proc *p : iterate(proclist::of(allproc)))
    if (strcmp(p->p_comm, name) == 0) found = p;
  sx_sunlock(&allproc_lock);
  if (found == nullptr) return nullptr;
  return new kthread(*found, *FIRST_THREAD_IN_PROC(found));
}
}  // namespace

void GeomTest::SetUp() {
  KernelThreads::SetUp();
  // The framework's start-up runs once; its processes then wait for work
  // for the rest of the binary.
  g_init();
  run_all();
  // Kept in statics because gtest makes a new fixture object for each test, while the processes
  // are looked up once and their records are used until the program ends.
  static kthread *event = kernel_process("g_event"), *up = kernel_process("g_up"), *down = kernel_process("g_down");
  event_ = event;
  up_ = up;
  down_ = down;
  ASSERT_NE(event_, nullptr);
  ASSERT_NE(up_, nullptr);
  ASSERT_NE(down_, nullptr);
  static bool loaded;
  if (!loaded) {
    loaded = true;
    ASSERT_EQ(load(&test_disk_class), 0);
  }
  take_kout();
}

void GeomTest::TearDown() {
  // Withering is done by the event thread, so it has to come before the base class takes the
  // threads down.
  cleanup();
  KernelThreads::TearDown();
}

kthread *GeomTest::spawn(int pri, std::function<void()> body, bool start) {
  // Forked with process 0's own credential, whatever credential the test
  // has put on thread 0.
  struct ucred *test_cred = main_.td.td_ucred;
  main_.td.td_ucred = main_.p.p_ucred;
  // Left stopped whatever `start` says: the descriptor table is replaced below before the body can
  // run.
  kthread *k = KernelThreads::spawn(pri, std::move(body), false);
  main_.td.td_ucred = test_cred;
  fdfree(&k->td);
  k->p.p_fd = fdinit(nullptr);
  keep_records(k);
  if (start) KernelThreads::start(k);
  return k;
}

void GeomTest::cleanup() {
  // Geoms of the test disk class go, so that later tests see none.
  topo([this] {
    // Only geoms still there: a test may have withered its own.
    for (struct g_geom *gp : iterate(test_disk_class.geom))
      if ((gp->flags & G_GEOM_WITHER) == 0) g_wither_geom(gp, ENXIO);
  });
  run_all();
}

struct g_class test_class(const char *name) {
  struct g_class c = {};
  c.name = name;
  c.version = G_VERSION;
  c.access = g_std_access;
  c.orphan = [](struct g_consumer *) {};
  return c;
}

int GeomTest::load(struct g_class *mp) { return g_modevent(nullptr, MOD_LOAD, mp); }
int GeomTest::unload(struct g_class *mp) { return g_modevent(nullptr, MOD_UNLOAD, mp); }
bool GeomTest::settle(std::function<bool()> done) {
  for (int i = 0; i < 20 && !done(); i++) {
    // Nothing wakes this local channel, so the sleep ends by its timeout.
    int chan;
    (void)tsleep(&chan, 0, "settle", hz / 10);
    run_all();
  }
  return done();
}

int GeomTest::load_shared(struct g_class *mp) {
  for (struct g_class *c : iterate(g_classes))
    if (c == mp) return 0;
  return load(mp);
}

void GeomTest::topo(std::function<void()> fn) {
  struct call {
    std::function<void()> *fn;
  } c{&fn};
  // The call returns when the event is over, so fn and c can live on this stack and fn may capture
  // by reference. The caller must not hold the topology lock, which the event thread needs to run
  // the event.
  int error = g_waitfor_event(
      [](void *arg, int flag) {
        // A cancelled event arrives with a nonzero flag: fn is then skipped and the error check
        // below reports it.
        if (flag == 0) (*static_cast<call *>(arg)->fn)();
      },
      &c, M_WAITOK, nullptr);
  EXPECT_EQ(error, 0);
  run_all();
}

test_disk *GeomTest::new_disk(const char *name, off_t mediasize, u_int sectorsize) {
  // The unique_ptr keeps the disk's address fixed while disks_ grows, which softc relies on.
  disks_.push_back(std::make_unique<test_disk>());
  test_disk *d = disks_.back().get();
  d->data.assign(static_cast<size_t>(mediasize), 0);
  topo([&] {
    d->gp = g_new_geomf(&test_disk_class, "%s", name);
    d->gp->softc = d;
    d->pp = g_new_providerf(d->gp, "%s", name);
    d->pp->mediasize = mediasize;
    d->pp->sectorsize = sectorsize;
    g_error_provider(d->pp, 0);
  });
  return d;
}

struct g_consumer *GeomTest::consume(struct g_class *mp, struct g_provider *pp, const char *name) {
  struct g_consumer *cp = nullptr;
  topo([&] {
    struct g_geom *gp = g_new_geomf(mp, "%s", name);
    cp = g_new_consumer(gp);
    EXPECT_EQ(g_attach(cp, pp), 0);
  });
  return cp;
}

int GeomTest::io(struct g_consumer *cp, int cmd, off_t off, off_t len, void *buf, off_t *completed) {
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = static_cast<uint8_t>(cmd);
  bp->bio_offset = off;
  bp->bio_length = len;
  bp->bio_data = static_cast<char *>(buf);
  g_io_request(bp, cp);
  int error = biowait(bp, "test");
  // Read before the request is destroyed on the next line.
  if (completed != nullptr) *completed = bp->bio_completed;
  g_destroy_bio(bp);
  return error;
}
