// Device statistics records, their list and pages, and disk queues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "geom/geom_disk.h"
#include "kmem_hooks.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/devicestat.h"
#include "sys/physio.h"
#include "sys/sysctl.h"

namespace {

// Works in two calls: a null buffer asks for the size alone, then the second call fills a buffer
// of that size. The result is cut to the bytes really returned.
std::vector<char> read_all() {
  size_t len = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.devstat.all", nullptr, nullptr, nullptr, 0, &len, 0), 0);
  std::vector<char> buf(len);
  size_t got = 0;
  EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.devstat.all", buf.data(), &len, nullptr, 0, &got, 0), 0);
  buf.resize(got);
  return buf;
}

// Walks the links from the head, so the result shows list order, not creation order. Unit 1 of
// "da" reads "da1".
std::vector<std::string> listed() {
  std::vector<std::string> v;
  for (struct devstat *ds = devstat_first(); ds != nullptr; ds = devstat_next(ds))
    v.push_back(std::string(ds->device_name) + std::to_string(ds->unit_number));
  return v;
}

// Holds only while no record is left over, so every test that makes records must remove them
// before it ends.
TEST(Devstat, EmptyListIsTheGenerationOnly) {
  auto all = read_all();
  ASSERT_EQ(all.size(), 4u);
  int32_t gen;
  memcpy(&gen, all.data(), 4);
  EXPECT_EQ(gen, devstat_generation);
  int version = 0;
  size_t len = sizeof version;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.devstat.version", &version, &len, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(version, 6);
}

TEST(Devstat, PriorityOrderAndInvisibleRecords) {
  // The last argument is the priority, and the highest comes first: cd0 with 0x200, then da0 and
  // da1 with 0x100 in order of creation, then md0 with 0x50.
  struct devstat *a = devstat_new_entry("da", 0, 512, 0, 0, 0x100);
  struct devstat *b = devstat_new_entry("cd", 0, 2048, 0, 0, 0x200);
  struct devstat *c = devstat_new_entry("da", 1, 512, 0, 0, 0x100);
  struct devstat *d = devstat_new_entry("md", 0, 512, 0, 0, 0x50);
  EXPECT_EQ(listed(), (std::vector<std::string>{"cd0", "da0", "da1", "md0"}));
  EXPECT_EQ(devstat_num_devs, 4);
  // The link is the next record's address cut to 32 bits; da0 follows cd0.
  EXPECT_EQ(b->dev_links, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)));

  long gen = devstat_generation;
  static const char ident[] = "pass";
  // A record with unit -1 moves the generation on but is neither counted nor exported, so the
  // export below still holds four records.
  struct devstat *hidden = devstat_new_entry(ident, -1, 0, 0, 0, 0);
  EXPECT_EQ(devstat_generation, gen + 1);
  EXPECT_EQ(devstat_num_devs, 4);
  auto all = read_all();
  // 4 bytes of generation and four records of 240 bytes make 964.
  EXPECT_EQ(all.size(), 4u + 4 * 240);
  EXPECT_EQ(std::string(all.data() + 4 + 36), "cd");  // the first record's name
  devstat_remove_entry(hidden);
  EXPECT_EQ(devstat_num_devs, 4);

  devstat_remove_entry(a);
  EXPECT_EQ(listed(), (std::vector<std::string>{"cd0", "da1", "md0"}));
  EXPECT_EQ(a->allocated, 0);
  // A freed slot is taken again first.
  struct devstat *e = devstat_new_entry("ada", 0, 512, 0, 0, 0x300);
  EXPECT_EQ(e, a);
  EXPECT_EQ(listed().front(), "ada0");
  // Record a is left out because its slot now belongs to e; naming both would remove one record
  // twice.
  for (struct devstat *ds : {b, c, d, e}) devstat_remove_entry(ds);
  EXPECT_EQ(devstat_num_devs, 0);
  devstat_remove_entry(nullptr);
}

TEST(Devstat, EighteenthRecordOpensASecondPage) {
  std::vector<struct devstat *> recs;
  // 17 records of 240 bytes fill 4080 of a page's 4096 bytes, so the eighteenth, at index 17, has
  // to start the next page.
  for (int i = 0; i < 18; i++) recs.push_back(devstat_new_entry("ad", i, 512, 0, 0, 0x10));
  auto *page0 = static_cast<struct devstat *>(devstat_mmap_page(0, 1));
  auto *page1 = static_cast<struct devstat *>(devstat_mmap_page(4096, 1));
  ASSERT_NE(page0, nullptr);
  ASSERT_NE(page1, nullptr);
  EXPECT_EQ(recs[16], page0 + 16);
  EXPECT_EQ(recs[17], page1);
  EXPECT_EQ(page1->unit_number, 17);
  EXPECT_EQ(devstat_mmap_page(8192, 1), nullptr);
  EXPECT_EQ(devstat_mmap_page(4096, 3), nullptr);  // writable: refused
  // An offset that is not the start of a page gets no page either.
  EXPECT_EQ(devstat_mmap_page(100, 1), nullptr);
  struct cdev *cd = dev_lookup_name("devstat");
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(cd->si_mode, 0400u);
  vm_paddr_t pa;
  EXPECT_EQ(devstat_mmap(cd, 8192, &pa, 1), -1);
  EXPECT_EQ(devstat_mmap(cd, 4096, &pa, 1), 0);
  for (auto *r : recs) devstat_remove_entry(r);
}

TEST(Devstat, TransactionsCountBytesTagsAndTimes) {
  struct devstat *ds = devstat_new_entry("da", 9, 512, DEVSTAT_NO_ORDERED_TAGS, 0, 0x100);
  // The fraction counts in units of 2^-64 second, so 1 << 63 is one half and t1 is 10.5 seconds.
  struct bintime t0 = {10, 0}, t1 = {10, 1ull << 63}, t2 = {12, 0};
  devstat_start_transaction(ds, &t0);
  devstat_start_transaction(ds, &t1);  // already busy: busy-from stays
  EXPECT_EQ(ds->busy_from.sec, 10);
  EXPECT_EQ(static_cast<uint64_t>(ds->busy_from.frac), 0u);
  devstat_end_transaction(ds, 4096, DEVSTAT_TAG_SIMPLE, DEVSTAT_READ, &t2, &t1);
  EXPECT_EQ(static_cast<uint64_t>(ds->bytes[DEVSTAT_READ]), 4096u);
  EXPECT_EQ(static_cast<uint64_t>(ds->operations[DEVSTAT_READ]), 1u);
  EXPECT_EQ(static_cast<uint64_t>(ds->tag_types[0]), 0u);  // this device counts no tags
  EXPECT_EQ(ds->duration[DEVSTAT_READ].sec, 1);  // 12 - 10.5, with the borrow
  EXPECT_EQ(static_cast<uint64_t>(ds->duration[DEVSTAT_READ].frac), 1ull << 63);
  // Busy time runs from the first start at 10 to this end at 12, so it is 2 seconds although the
  // transaction itself took 1.5.
  EXPECT_EQ(ds->busy_time.sec, 2);
  EXPECT_EQ(ds->start_count, 2u);
  EXPECT_EQ(ds->end_count, 1u);
  EXPECT_EQ(ds->sequence0, ds->sequence1);

  struct bio bp = {};
  bp.bio_cmd = BIO_DELETE;
  bp.bio_bcount = 8192;
  bp.bio_resid = 1024;
  devstat_start_transaction_bio(ds, &bp);
  devstat_end_transaction_bio(ds, &bp);
  // Only the bytes moved are counted: 8192 less the 1024 left over is 7168.
  EXPECT_EQ(static_cast<uint64_t>(ds->bytes[DEVSTAT_FREE]), 7168u);
  bp.bio_cmd = BIO_GETATTR;
  // This third end matches the third start, as one of the first two transactions was still open. A
  // command that moves no data is counted under its own heading.
  devstat_end_transaction_bio(ds, &bp);
  EXPECT_EQ(static_cast<uint64_t>(ds->operations[DEVSTAT_NO_DATA]), 1u);
  devstat_remove_entry(ds);
}

// ---- disk queues --------------------------------------------------------

struct fixture {
  // make hands out pointers into bios, so the vector has its full size from the start and must not
  // grow while requests are queued. One fixture serves at most 16 requests.
  struct bio_queue_head q;
  std::vector<struct bio> bios = std::vector<struct bio>(16);
  int used = 0;
  struct bio *make(int64_t off) {
    struct bio *bp = &bios[used++];
    *bp = {};
    bp->bio_offset = off;
    return bp;
  }
  std::vector<int64_t> order() {
    std::vector<int64_t> v;
    for (struct bio *bp : iterate(q.queue)) v.push_back(bp->bio_offset);
    return v;
  }
};

// Offsets from last_offset (150) up are sorted into the part that starts at the insertion point,
// lower ones into the part before it. So 180 goes in front of 200 and becomes the insertion point,
// while 120 goes between 100 and 200 and leaves it alone.
TEST(Bioq, ElevatorInsertion) {
  struct {
    int64_t offset;
    std::vector<int64_t> want;
    int64_t insert_point;
  } cases[] = {
      {250, {100, 200, 250, 300}, 200},
      {180, {100, 180, 200, 300}, 180},
      {120, {100, 120, 200, 300}, 200},
      {400, {100, 200, 300, 400}, 200},
      {200, {100, 200, 200, 300}, 200},
      {50, {50, 100, 200, 300}, 200},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.offset);
    fixture f;
    bioq_init(&f.q);
    for (int64_t off : {100, 200, 300}) bioq_insert_tail(&f.q, f.make(off));
    // Set by hand to put the queue in the middle of a sweep; a fresh fixture for each case keeps
    // one insertion from affecting the next.
    f.q.insert_point = f.q.queue.first()->bio_queue.tqe_next;  // 200
    f.q.last_offset = 150;
    struct bio *bp = f.make(c.offset);
    bioq_disksort(&f.q, bp);
    EXPECT_EQ(f.order(), c.want);
    EXPECT_EQ(f.q.insert_point->bio_offset, c.insert_point);
  }
}

TEST(Bioq, EqualOffsetsKeepArrivalOrderAndRemoveMovesTheInsertionPoint) {
  fixture f;
  bioq_init(&f.q);
  struct bio *first = f.make(500);
  bioq_disksort(&f.q, first);
  EXPECT_EQ(f.q.insert_point, first);
  struct bio *second = f.make(500);
  bioq_disksort(&f.q, second);
  bioq_disksort(&f.q, f.make(700));
  EXPECT_EQ(f.q.queue.first(), first);
  EXPECT_EQ(first->bio_queue.tqe_next, second);
  // Removing the request at the insertion point moves that point to its successor and keeps the
  // removed offset in last_offset.
  bioq_remove(&f.q, first);
  EXPECT_EQ(f.q.last_offset, 500);
  EXPECT_EQ(f.q.insert_point, second);
  EXPECT_EQ(bioq_takefirst(&f.q), second);
  struct bio *last = bioq_takefirst(&f.q);
  EXPECT_EQ(last->bio_offset, 700);
  EXPECT_EQ(f.q.last_offset, 0);  // the insertion point ran off the end
  EXPECT_EQ(bioq_takefirst(&f.q), nullptr);
  EXPECT_EQ(bioq_first(&f.q), nullptr);
}

// Starts at 0 and is not set back, so the count of 3 below relies on one test alone using done.
int completed;
void done(struct bio *bp) { completed++; }

TEST(Bioq, FlushCompletesEveryRequestWithTheError) {
  fixture f;
  bioq_init(&f.q);
  struct devstat *ds = devstat_new_entry("da", 4, 512, 0, 0, 0x100);
  for (int64_t off : {1, 2, 3}) {
    struct bio *bp = f.make(off);
    bp->bio_cmd = BIO_WRITE;
    bp->bio_bcount = 512;
    bp->bio_done = done;
    bioq_insert_tail(&f.q, bp);
  }
  bioq_flush(&f.q, ds, 5);
  EXPECT_EQ(completed, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(f.bios[i].bio_error, 5);
    EXPECT_TRUE(f.bios[i].bio_flags & BIO_ERROR);
  }
  // The flush also ends each request in the statistics record, although none was started there.
  EXPECT_EQ(static_cast<uint64_t>(ds->operations[DEVSTAT_WRITE]), 3u);
  EXPECT_TRUE(f.q.queue.empty());
  devstat_remove_entry(ds);
}

// Blocks are 512 bytes, so 4096 bytes from block 1000 give the range 1000-1007, and 2 blocks done
// put the error at 1002. A count of -1 leaves out the failing block, and a request of one block or
// less leaves out the range. An unknown command is printed in hex.
TEST(DiskErr, Texts) {
  struct disk dk = {};
  dk.d_name = "ad";
  dk.d_unit = 2;
  struct cdev cd = {};
  cd.si_name = "da0s1";
  struct {
    uint8_t cmd;
    int32_t bcount;
    int blkdone;
    int nl;
    bool dev, disk;
    const char *want;
  } cases[] = {
      {BIO_READ, 4096, 2, 1, false, true, "ad2: hard error cmd=read fsbn 1002 of 1000-1007\n"},
      {BIO_WRITE, 4096, -1, 0, true, false, "da0s1: hard error cmd=write 1000-1007"},
      {BIO_DELETE, 512, 0, 1, false, false, "disk??: hard error cmd=delete fsbn 1000\n"},
      {BIO_GETATTR, 100, 0, 0, false, true, "ad2: hard error cmd=getattr fsbn 1000"},
      {0x20, 1024, 0, 1, false, true, "ad2: hard error cmd=20 fsbn 1000 of 1000-1001\n"},
  };
  for (auto &c : cases) {
    struct bio bp = {};
    bp.bio_cmd = c.cmd;
    bp.bio_bcount = c.bcount;
    bp.bio_pblkno = 1000;
    bp.bio_dev = c.dev ? &cd : nullptr;
    bp.bio_disk = c.disk ? &dk : nullptr;
    // Drops text printed earlier, so the next take returns this message alone.
    capture::take();
    disk_err(&bp, "hard error", c.blkdone, c.nl);
    EXPECT_EQ(capture::take(), c.want);
  }
}

}  // namespace
