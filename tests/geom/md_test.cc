// Memory disks through "mdctl": attach, detach, query and list; the malloc
// type's sector table; preload units. Each unit's thread is a kernel
// process of its own, made by the driver.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "dev/md/md.h"
#include "geom_fixture.h"
#include "kmem_hooks.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "vm/uma_int.h"

// Drives memory-disk units through the control device's d_ioctl and checks them from above with
// GEOM consumers, and from below by counting malloc blocks and zone items. The fixture finds the
// control device before each test; a test then attaches units, opens their providers by name, does
// I/O and closes them again. Units live in the kernel and not in the fixture object, so TearDown
// detaches what a test left, and the next test can count on unit 0 being free. An open unit
// attached without force refuses to detach, which is why tests close their consumers first.
extern struct g_class g_md_class;
MALLOC_DECLARE(M_MDSECT);
extern "C" const char *rootdevnames[2];

namespace {

struct g_class user = test_class("MDUSER");

// The sector buffers a unit holds in its own zone, named after the unit;
// -1 when no such zone exists.
int64_t sector_buffers(const char *unit) {
  int64_t n = -1;
  // The lock is held over the whole walk, so no zone or keg can come or go under the iteration.
  mtx_lock(&uma_mtx);
  for (uma_keg *k = keg_list::of(uma_kegs).first(); k != nullptr; k = keg_list::next(k))
    for (uma_zone *z = zone_list::of(k->zones).first(); z != nullptr; z = zone_list::next(z))
      if (strcmp(z->name, unit) == 0) {
        int cachefree;
        uint64_t allocs, frees;
        uma_zone_sumstat(z, &cachefree, &allocs, &frees);
        // Items handed out and not yet returned: 64 allocations and no frees give 64. A zone that
        // exists but is empty gives 0, which tests tell apart from the -1 of a missing zone.
        n = static_cast<int64_t>(allocs - frees);
      }
  mtx_unlock(&uma_mtx);
  return n;
}

class Md : public GeomTest {
 public:
  void SetUp() override {
    GeomTest::SetUp();
    // The test framework builds a new fixture object for each test, while the classes stay loaded
    // for the whole process. The flag is therefore static, and is set only after both loads
    // succeeded.
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load_shared(&g_md_class), 0);
      ASSERT_EQ(load(&user), 0);
      loaded = true;
    }
    mdctl_ = find_mdctl();
    ASSERT_NE(mdctl_, nullptr);
  }
  void TearDown() override {
    // Every unit goes, so that no unit outlives its thread.
    for (;;) {
      // One list reports at most 93 units, so a single pass may not be enough. After a test with
      // 100 units the rounds detach 93, then 7, and the third finds a count of 0 and stops.
      md_ioctl l = req();
      ASSERT_EQ(ctl(MDIOCLIST, &l), 0);
      if (l.md_pad[0] == 0) break;
      for (int i = 1; i <= l.md_pad[0]; i++) {
        // Size and options stay 0 here because a detach request that carries either is refused
        // with EINVAL.
        md_ioctl d = req();
        d.md_unit = static_cast<uint32_t>(l.md_pad[i]);
        int error = ctl(MDIOCDETACH, &d);
        if (error == EBUSY) ADD_FAILURE() << "unit " << l.md_pad[i] << " left open";
        // Going round again would list the same unit and fail the same way for ever, so the first
        // failure ends the loop.
        if (error != 0) return GeomTest::TearDown();
      }
    }
    GeomTest::TearDown();
  }

  static struct cdev *find_mdctl();
  // Fields without a parameter stay zero: version 0, the one these tests attach with, unit 0, and
  // a sector size of 0, for which a malloc unit reports 512. Tests that need other values set them
  // on the returned request.
  static md_ioctl req(uint32_t type = MD_MALLOC, int64_t size = 0, uint32_t options = 0) {
    md_ioctl m = {};
    m.md_type = type;
    m.md_mediasize = size;
    m.md_options = options;
    return m;
  }
  // The handler gets the request itself and writes its answers into it, so callers read results
  // from *m. The error is kept while run_all() runs, so a test's checks come after that work.
  int ctl(u_long cmd, md_ioctl *m) {
    int error = mdctl_->si_devsw->d_ioctl(mdctl_, cmd, reinterpret_cast<caddr_t>(m), 0, &main_.td);
    run_all();
    return error;
  }
  // The request is local, so whatever the driver writes back is lost. A test that needs the
  // answer, such as the number of an automatic unit, fills in its own request and calls ctl().
  int attach(uint32_t unit, int64_t size, uint32_t options = 0, uint32_t type = MD_MALLOC) {
    md_ioctl m = req(type, size, options);
    m.md_unit = unit;
    return ctl(MDIOCATTACH, &m);
  }
  struct g_consumer *open(const char *name, int r, int w) {
    struct g_consumer *cp = consume(&user, g_provider_by_name(name), "mduser");
    topo([&] { EXPECT_EQ(g_access(cp, r, w, 0), 0); });
    return cp;
  }
  // The geom made by open() goes together with its consumer, so cp must not be used after this.
  void close(struct g_consumer *cp) {
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  }
  struct cdev *mdctl_ = nullptr;
};

struct cdev *Md::find_mdctl() {
  EXPECT_STREQ(devtoname(status_dev), "mdctl");
  return status_dev;
}

TEST_F(Md, AutomaticUnitsFollowTheHighest) {
  ASSERT_EQ(attach(0, 1 << 20), 0);
  ASSERT_EQ(attach(1, 1 << 20), 0);
  ASSERT_EQ(attach(5, 1 << 20), 0);
  md_ioctl m = req(MD_MALLOC, 1 << 20, MD_AUTOUNIT);
  // Unit 2 is free, so getting 6 back shows that neither the requested number nor the first gap
  // counts, only the highest unit in use (5) plus one.
  m.md_unit = 2;
  ASSERT_EQ(ctl(MDIOCATTACH, &m), 0);
  EXPECT_EQ(m.md_unit, 6u);
  ASSERT_NE(g_provider_by_name("md6"), nullptr);
  EXPECT_EQ(g_provider_by_name("md6")->mediasize, 1 << 20);
  EXPECT_EQ(attach(5, 1 << 20), EBUSY);
}

// No unit exists while the rows run, so the list must stay empty after each one. Rows that need a
// field req() has no parameter for build their request in a lambda called on the spot.
TEST_F(Md, RequestsThatAreRefused) {
  struct {
    const char *what;
    u_long cmd;
    md_ioctl m;
    int want;
  } cases[] = {
      {"version 1", MDIOCATTACH, [] { auto m = req(MD_MALLOC, 4096); m.md_version = 1; return m; }(), EINVAL},
      {"type 4", MDIOCATTACH, req(4, 4096), EINVAL},
      {"malloc with force", MDIOCATTACH, req(MD_MALLOC, 4096, MD_FORCE), EINVAL},
      {"malloc read-only", MDIOCATTACH, req(MD_MALLOC, 4096, MD_READONLY), EINVAL},
      {"sector size 768", MDIOCATTACH, [] { auto m = req(MD_MALLOC, 4096); m.md_sectorsize = 768; return m; }(),
       EINVAL},
      {"preload with reserve", MDIOCATTACH, req(MD_PRELOAD, 4096, MD_RESERVE), EINVAL},
      {"detach with a size", MDIOCDETACH, req(MD_MALLOC, 4096), EINVAL},
      {"detach with options", MDIOCDETACH, req(MD_MALLOC, 0, MD_FORCE), EINVAL},
      {"detach of no unit", MDIOCDETACH, [] { auto m = req(); m.md_unit = 40; return m; }(), ENOENT},
      {"query of no unit", MDIOCQUERY, [] { auto m = req(); m.md_unit = 40; return m; }(), ENOENT},
      {"unit info", 0xC4086D04, req(), ENOIOCTL},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ctl(c.cmd, &c.m), c.want);
    md_ioctl l = req();
    ASSERT_EQ(ctl(MDIOCLIST, &l), 0);
    EXPECT_EQ(l.md_pad[0], 0);  // a failed attach leaves no unit
  }
}

TEST_F(Md, MallocSectorsLiveInATableThatGrowsAndShrinks) {
  // 4194404 bytes hold 8192 sectors of 512 with 100 bytes over, and the query below reports
  // 4194304. The compress option is what lets uniform sectors do without a buffer further down.
  ASSERT_EQ(attach(0, (4 << 20) + 100, MD_COMPRESS), 0);  // rounded down to whole sectors
  md_ioctl q = req();
  ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
  EXPECT_EQ(q.md_mediasize, 4 << 20);
  EXPECT_EQ(q.md_sectorsize, 512u);
  EXPECT_EQ(q.md_options, unsigned{MD_COMPRESS});
  struct g_consumer *cp = open("md0", 1, 1);
  // Taken after the attach and before the first write, so that later counts show only the nodes
  // added below the root.
  int64_t table = kmem::blocks(M_MDSECT);  // the root
  std::vector<unsigned char> s(1024), back(1024);
  // The values wrap after 255, so neither sector is uniform and each one needs a buffer of its
  // own.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<unsigned char>(i);
  // Two sectors far apart: a leaf node each, two buffers.
  EXPECT_EQ(io(cp, BIO_WRITE, 512 * 5000, 512, s.data()), 0);
  EXPECT_EQ(io(cp, BIO_WRITE, 512 * 10, 512, s.data() + 512), 0);
  EXPECT_EQ(kmem::blocks(M_MDSECT), table + 2);
  EXPECT_EQ(sector_buffers("md0"), 2);
  EXPECT_EQ(io(cp, BIO_READ, 512 * 5000, 512, back.data()), 0);
  EXPECT_EQ(memcmp(back.data(), s.data(), 512), 0);
  // A uniform sector keeps only its byte; an all-zero one nothing at all.
  std::vector<unsigned char> u(512, 0x77), z(512, 0);
  EXPECT_EQ(io(cp, BIO_WRITE, 512 * 5000, 512, u.data()), 0);
  // Sector 5000 gave its buffer back and sector 10 keeps the other. The leaf stays, as it now
  // holds the byte.
  EXPECT_EQ(sector_buffers("md0"), 1);
  EXPECT_EQ(io(cp, BIO_READ, 512 * 5000, 512, back.data()), 0);
  EXPECT_EQ(back[0], 0x77);
  EXPECT_EQ(back[511], 0x77);
  EXPECT_EQ(io(cp, BIO_WRITE, 512 * 5000, 512, z.data()), 0);
  EXPECT_EQ(kmem::blocks(M_MDSECT), table + 1);  // its leaf is pruned
  // The buffer is filled with ones first, so that the zeros counted below can only come from the
  // read.
  memset(back.data(), 0xff, 512);
  EXPECT_EQ(io(cp, BIO_READ, 512 * 5000, 512, back.data()), 0);
  EXPECT_EQ(std::count(back.begin(), back.begin() + 512, 0), 512);
  // Deleting a sector never written changes nothing; deleting one frees it.
  EXPECT_EQ(io(cp, BIO_DELETE, 512 * 7000, 512, nullptr), 0);
  EXPECT_EQ(kmem::blocks(M_MDSECT), table + 1);
  EXPECT_EQ(io(cp, BIO_DELETE, 512 * 10, 512, nullptr), 0);
  // Sector 10 was the last one stored, so its leaf goes too and just the root is left.
  EXPECT_EQ(kmem::blocks(M_MDSECT), table);
  EXPECT_EQ(sector_buffers("md0"), 0);
  // Firmware geometry is not answered unless both values were given.
  int v;
  EXPECT_EQ(g_getattr("GEOM::fwsectors", cp, &v), EOPNOTSUPP);
  close(cp);
}

TEST_F(Md, ReservedSectorsAndFirmwareGeometry) {
  md_ioctl m = req(MD_MALLOC, 64 * 512, MD_RESERVE | MD_COMPRESS);
  m.md_fwsectors = 32;
  m.md_fwheads = 4;
  ASSERT_EQ(ctl(MDIOCATTACH, &m), 0);
  // 32768 bytes are 64 sectors, and all their buffers are taken at attach, before any write.
  EXPECT_EQ(sector_buffers("md0"), 64);
  md_ioctl q = req();
  ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
  EXPECT_EQ(q.md_options, 0u);  // reserve clears uniform compression
  struct g_consumer *cp = open("md0", 1, 0);
  int v = 0;
  EXPECT_EQ(g_getattr("GEOM::fwsectors", cp, &v), 0);
  EXPECT_EQ(v, 32);
  EXPECT_EQ(g_getattr("GEOM::fwheads", cp, &v), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(g_getattr("GEOM::frontstuff", cp, &v), EOPNOTSUPP);
  close(cp);
  md_ioctl d = req();
  ASSERT_EQ(ctl(MDIOCDETACH, &d), 0);
  EXPECT_EQ(sector_buffers("md0"), -1);  // the zone goes with the unit
}

TEST_F(Md, OpenUnitsDetachOnlyByForce) {
  // A preload unit on memory at a 32-bit address, as the loader places it.
  void *image = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(image, MAP_FAILED);
  // Sector 0 is overwritten with 'w' in the first round and still holds it in the second, as both
  // rounds share the image. The reads that expect 'i' therefore use offset 4096, which is never
  // written.
  memset(image, 'i', 8192);
  for (uint32_t options : {0u, unsigned{MD_FORCE}}) {
    md_ioctl m = req(MD_PRELOAD, 8192, options);
    m.md_base = reinterpret_cast<uintptr_t>(image);
    ASSERT_EQ(ctl(MDIOCATTACH, &m), 0);
    struct g_consumer *cp = open("md0", 1, 1);
    char buf[512];
    EXPECT_EQ(io(cp, BIO_READ, 4096, 512, buf), 0);
    EXPECT_EQ(buf[0], 'i');
    memset(buf, 'w', sizeof buf);
    EXPECT_EQ(io(cp, BIO_WRITE, 0, 512, buf), 0);
    EXPECT_EQ(static_cast<char *>(image)[0], 'w');
    md_ioctl d = req();
    // Force is chosen at attach time; the detach request itself carries no options. An open unit
    // without it answers EBUSY and stays usable, so the same request succeeds once the consumer is
    // closed.
    EXPECT_EQ(ctl(MDIOCDETACH, &d), options ? 0 : EBUSY);
    if (options == 0) {
      close(cp);
      EXPECT_EQ(ctl(MDIOCDETACH, &d), 0);
    } else {
      EXPECT_EQ(io(cp, BIO_READ, 0, 512, buf), ENXIO);  // orphaned under its user
      close(cp);
    }
    // Gone in both rounds, which also frees unit 0 for the next attach.
    EXPECT_EQ(g_provider_by_name("md0"), nullptr);
  }
  munmap(image, 8192);
}

TEST_F(Md, AListHoldsNinetyThreeUnitsAndMarksTheRest) {
  for (uint32_t u = 0; u < 100; u++) ASSERT_EQ(attach(u, 4096), 0);
  md_ioctl l = req();
  ASSERT_EQ(ctl(MDIOCLIST, &l), 0);
  EXPECT_EQ(l.md_pad[0], 93);
  // Entry i holds unit 100 - i, so entry 93 is unit 7. Units 0 to 6 do not fit, and the -1 in
  // entry 94 stands for them.
  EXPECT_EQ(l.md_pad[1], 99);  // newest first
  EXPECT_EQ(l.md_pad[93], 7);
  EXPECT_EQ(l.md_pad[94], -1);
}

TEST_F(Md, APreloadedImageBecomesTheFirstRootCandidate) {
  // Static because the unit works on this memory in place and is detached only in TearDown, after
  // the test body has returned.
  static unsigned char image[16384];
  // Emptied first, so that the name checked below must have been set by this preload.
  rootdevnames[0] = nullptr;
  md_preloaded(image, sizeof image);
  run_all();
  ASSERT_NE(g_provider_by_name("md0"), nullptr);
  EXPECT_STREQ(rootdevnames[0], "ufs:/dev/md0");
  md_preloaded(image, 4096);
  run_all();
  ASSERT_NE(g_provider_by_name("md1"), nullptr);
  EXPECT_EQ(g_provider_by_name("md1")->mediasize, 4096);
  md_ioctl q = req();
  q.md_unit = 1;
  ASSERT_EQ(ctl(MDIOCQUERY, &q), 0);
  EXPECT_EQ(q.md_type, unsigned{MD_PRELOAD});
}

}  // namespace
