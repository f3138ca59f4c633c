// The disk class with a test disk driver, the slicer with a test slicer
// class, and the configuration dumps of both.

#include <algorithm>
#include <cstring>
#include <string>

#include "geom/geom_disk.h"
#include "geom/geom_int.h"
#include "geom/geom_slice.h"
#include "geom_fixture.h"
#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/kerneldump.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"

namespace {

// A disk driver on host memory: logs every request it is handed.
struct test_drive {
  struct disk *dp = nullptr;
  // Stands for the start of the media; drive_strategy() indexes it by byte offset without a check,
  // so requests must stay inside it.
  std::vector<unsigned char> data;
  std::vector<std::string> log;
  // What drive_open() returns; a test changes it between opens to make one fail.
  int open_error = 0;
  int opens = 0, closes = 0;
};

// Serves the request on the spot, in the caller's thread. A logged line such as "1 off 65536 blk
// 128 n 65536" gives command, byte offset, block number (65536 / 512 = 128) and length. Commands
// other than read and write are logged and succeed without touching data.
void drive_strategy(struct bio *bp) {
  auto *t = static_cast<test_drive *>(bp->bio_disk->d_drv1);
  char line[96];
  snprintf(line, sizeof line, "%d off %jd blk %jd n %d", bp->bio_cmd, static_cast<intmax_t>(bp->bio_offset),
           static_cast<intmax_t>(bp->bio_pblkno), bp->bio_bcount);
  t->log.push_back(line);
  if (bp->bio_cmd == BIO_READ)
    memcpy(bp->bio_data, t->data.data() + bp->bio_offset, static_cast<size_t>(bp->bio_bcount));
  else if (bp->bio_cmd == BIO_WRITE)
    memcpy(t->data.data() + bp->bio_offset, bp->bio_data, static_cast<size_t>(bp->bio_bcount));
  // The residue must be set before biodone(), which hands the request back to its issuer.
  bp->bio_resid = 0;
  biodone(bp);
}

int drive_open(struct disk *dp) {
  auto *t = static_cast<test_drive *>(dp->d_drv1);
  // Counted before the error is returned, so failed opens count as well.
  t->opens++;
  return t->open_error;
}
int drive_close(struct disk *dp) {
  static_cast<test_drive *>(dp->d_drv1)->closes++;
  return 0;
}
// The dump test needs a non-null d_dump to register; it writes no dump through it.
int drive_dump(void *, void *, vm_offset_t, off_t, size_t) { return 0; }

struct g_class user = test_class("DSUSER");
struct g_class slicer = test_class("TSLICE");

class DiskSlice : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    static bool loaded;
    if (!loaded) {
      ASSERT_EQ(load_shared(&g_disk_class), 0);
      ASSERT_EQ(load(&user), 0);
      ASSERT_EQ(load(&slicer), 0);
      loaded = true;
    }
  }
  void TearDown() override {
    // The test slicer's geoms take no orphan step of their own: they go
    // with their disks here, giving back their slicer as an orphan does.
    topo([] {
      for (struct g_geom *gp : iterate(slicer.geom))
        if ((gp->flags & G_GEOM_WITHER) == 0) {
          // The slicer is freed and softc cleared before the geom withers, so no stale pointer
          // stays behind. A geom that is already withering is passed over, and its slicer is not
          // freed here.
          g_slice_free(static_cast<struct g_slicer *>(gp->softc));
          gp->softc = nullptr;
          g_wither_geom(gp, ENXIO);
        }
    });
    // The names are put together before disk_destroy(), as dp is not to be read after it. A test
    // that destroys a disk itself must also drop it from drives_, or this loop would destroy it
    // again.
    std::vector<std::string> names;
    for (auto &t : drives_) {
      names.push_back(std::string(t->dp->d_name) + std::to_string(t->dp->d_unit));
      disk_destroy(t->dp);
    }
    run_all();
    // The next case meets none of the case's disks.
    EXPECT_TRUE(settle([&] {
      return std::none_of(names.begin(), names.end(),
                          [](const std::string &n) { return g_provider_by_name(n.c_str()) != nullptr; });
    })) << "a disk of the case is still there";
    GeomTest::TearDown();
  }
  // Makes disk "ad<unit>" and returns its driver state, which drives_ owns. The driver's fields
  // are filled in before disk_create() publishes the disk, and the queued work is run before
  // returning, so that callers can use pp_of() at once.
  test_drive *drive(int unit, off_t size, u_int sector, u_int maxsize, u_int flags = 0) {
    // Held by pointer so that the address in d_drv1 stays good when the vector grows.
    drives_.push_back(std::make_unique<test_drive>());
    test_drive *t = drives_.back().get();
    // The memory stops at 2 MiB whatever the media size: a 1 MiB disk is backed in full, the 2 GiB
    // one of the crash dump test is not.
    t->data.assign(static_cast<size_t>(std::min<off_t>(size, 2 << 20)), 0);  // what tests touch
    t->dp = disk_alloc();
    t->dp->d_name = "ad";
    t->dp->d_unit = unit;
    t->dp->d_drv1 = t;
    t->dp->d_strategy = drive_strategy;
    t->dp->d_open = drive_open;
    t->dp->d_close = drive_close;
    t->dp->d_sectorsize = sector;
    t->dp->d_mediasize = size;
    t->dp->d_maxsize = maxsize;
    t->dp->d_flags = flags;
    t->dp->d_fwheads = 16;
    t->dp->d_fwsectors = 63;
    disk_create(t->dp, DISK_VERSION);
    run_all();
    return t;
  }
  struct g_provider *pp_of(test_drive *t) { return t->dp->d_geom->provider.first(); }
  // Attaches a new consumer and opens it with the given counts. Without `error` the open must
  // succeed. With it the result is handed out, and the consumer comes back even after a refusal,
  // so the test can try again on it and must still close it.
  struct g_consumer *open(struct g_provider *pp, int r, int w, int e, int *error = nullptr) {
    struct g_consumer *cp = consume(&user, pp, "u");
    topo([&] {
      int err = g_access(cp, r, w, e);
      if (error != nullptr) *error = err;
      else EXPECT_EQ(err, 0);
    });
    return cp;
  }
  // Withers the consumer's geom and gives back the counts it still holds, so a test need not lower
  // them first.
  void close(struct g_consumer *cp) {
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  }
  // Runs a dump function as an event and waits for it, so the text is complete when read. It is
  // copied into the string before sbuf_delete() frees the buffer.
  std::string dump(g_event_t *fn) {
    struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
    EXPECT_EQ(g_waitfor_event(fn, sb, M_WAITOK, nullptr), 0);
    std::string s = sbuf_data(sb);
    sbuf_delete(sb);
    return s;
  }
  // A slicer on pp with slices configured by `conf`.
  struct g_geom *slice(struct g_provider *pp, u_int n, std::function<void(struct g_geom *)> conf) {
    // A failed ASSERT leaves just the lambda, not slice(), so the caller gets null if
    // g_slice_new() fails.
    struct g_geom *gp = nullptr;
    topo([&] {
      struct g_consumer *cp;
      gp = g_slice_new(&slicer, n, pp, &cp, nullptr, 0, nullptr);
      ASSERT_NE(gp, nullptr);
      conf(gp);
      // g_slice_new() returns with its consumer open for reading, which `conf` may rely on.
      // Dropping that count afterwards leaves the disk unopened until a slice is opened.
      ASSERT_EQ(g_access(cp, -1, 0, 0), 0);
    });
    return gp;
  }
  std::vector<std::unique_ptr<test_drive>> drives_;
};

TEST_F(DiskSlice, LargeRequestsAreSplitAtTheDriversLimitAndCompleteOnce) {
  test_drive *t = drive(0, 1 << 20, 512, 65536);
  for (size_t i = 0; i < t->data.size(); i++) t->data[i] = static_cast<unsigned char>(i * 7);
  struct g_consumer *cp = open(pp_of(t), 1, 1, 0);
  std::vector<unsigned char> buf(204800);
  off_t completed = 0;
  // 204800 is three pieces of 65536 and a rest of 8192 at offset 196608. The issuer still sees one
  // completion for the whole length.
  EXPECT_EQ(io(cp, BIO_READ, 0, 204800, buf.data(), &completed), 0);
  EXPECT_EQ(completed, 204800);
  EXPECT_EQ(t->log, (std::vector<std::string>{"1 off 0 blk 0 n 65536", "1 off 65536 blk 128 n 65536",
                                              "1 off 131072 blk 256 n 65536", "1 off 196608 blk 384 n 8192"}));
  EXPECT_EQ(memcmp(buf.data(), t->data.data(), buf.size()), 0);
  t->log.clear();
  // A disk that cannot delete says yes without being asked.
  EXPECT_EQ(io(cp, BIO_DELETE, 0, 4096, nullptr, &completed), 0);
  EXPECT_TRUE(t->log.empty());
  int v = 0;
  EXPECT_EQ(g_getattr("GEOM::fwheads", cp, &v), 0);
  EXPECT_EQ(v, 16);
  off_t front = -1;
  EXPECT_EQ(g_getattr("GEOM::frontstuff", cp, &front), 0);
  EXPECT_EQ(front, 0);
  // An attribute nobody answers gives ENOIOCTL, not a zero value.
  EXPECT_EQ(g_getattr("GEOM::other", cp, &v), ENOIOCTL);
  close(cp);
  EXPECT_EQ(t->opens, 1);
  EXPECT_EQ(t->closes, 1);
}

TEST_F(DiskSlice, DeleteReachesADriverThatCanDelete) {
  test_drive *t = drive(0, 1 << 20, 512, 65536, DISKFLAG_CANDELETE);
  struct g_consumer *cp = open(pp_of(t), 0, 1, 0);
  // The driver's flag shows up as a flag on the provider.
  EXPECT_NE(pp_of(t)->flags & G_PF_CANDELETE, 0u);
  EXPECT_EQ(io(cp, BIO_DELETE, 512, 1024, nullptr), 0);
  EXPECT_EQ(t->log, (std::vector<std::string>{"4 off 512 blk 1 n 1024"}));
  close(cp);
}

TEST_F(DiskSlice, OpensAndClosesReachTheDriverOnceWithItsErrors) {
  // A d_maxsize of 0 is replaced by 65536 at the open, with the warning checked below.
  test_drive *t = drive(0, 1 << 20, 512, 0);
  t->open_error = 6;
  take_kout();
  int error = 0;
  struct g_consumer *cp = open(pp_of(t), 1, 0, 0, &error);
  EXPECT_EQ(error, 6);
  std::string out = take_kout();
  EXPECT_NE(out.find("Opened disk ad0 -> 6\n"), std::string::npos);
  EXPECT_NE(out.find("WARNING: Disk drive ad0 has no d_maxsize\n"), std::string::npos);
  EXPECT_EQ(t->dp->d_maxsize, 65536u);
  // A refused open leaves no count behind, so the same consumer can try again.
  EXPECT_EQ(pp_of(t)->acr, 0);
  t->open_error = 0;
  topo([&] {
    EXPECT_EQ(g_access(cp, 1, 0, 0), 0);
    EXPECT_EQ(g_access(cp, 0, 1, 1), 0);  // not a first open
  });
  // One failed and one successful open. The write and exclusive counts added to an open disk did
  // not reach the driver.
  EXPECT_EQ(t->opens, 2);
  EXPECT_NE(t->dp->d_flags & DISKFLAG_OPEN, 0u);
  close(cp);
  EXPECT_EQ(t->closes, 1);
  EXPECT_EQ(t->dp->d_flags & DISKFLAG_OPEN, 0u);
}

TEST_F(DiskSlice, DiskListWrongVersionsAndDestroyedDisks) {
  drive(0, 1 << 20, 512, 65536);
  test_drive *t1 = drive(1, 1 << 20, 512, 65536);
  sysctl_register_all(nullptr);
  char buf[64];
  size_t len = sizeof buf;
  size_t got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.disks", buf, &len, nullptr, 0, &got, 0), 0);
  // The newest disk comes first. The length is 8: seven characters and the NUL.
  EXPECT_STREQ(buf, "ad1 ad0");
  EXPECT_EQ(got, 8u);
  char txt[256];
  // The variable held the first buffer's size and has to be set anew for the larger one.
  len = sizeof txt;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.geom.conftxt", txt, &len, nullptr, 0, &got, 0), 0);
  EXPECT_STREQ(txt, "0 DISK ad1 1048576 512 hd 16 sc 63\n0 DISK ad0 1048576 512 hd 16 sc 63\n");
  EXPECT_EQ(got, strlen(txt) + 1);

  struct disk *bad = disk_alloc();
  bad->d_name = "da";
  bad->d_unit = 3;
  take_kout();
  disk_create(bad, 0x12345678);
  EXPECT_EQ(take_kout(),
            "WARNING: Attempt to add disk da3  using incompatible ABI version of disk(9)\n"
            "WARNING: Ignoring disk da3\n");
  // The refused disk got no geom and stays the caller's, so it is freed directly and not through
  // disk_destroy().
  kern_free(bad, M_GEOM);

  struct g_consumer *cp = open(pp_of(t1), 1, 0, 0);
  // Taken now because dp is given up by the next line. The open consumer keeps the geom in
  // existence, so its state can be checked afterwards.
  struct g_geom *gp = t1->dp->d_geom;
  disk_destroy(t1->dp);
  // t1 was the last drive added, so this removes it and TearDown() will not destroy it again. t1
  // must not be used from here on.
  drives_.pop_back();
  run_all();
  EXPECT_EQ(gp->softc, nullptr);
  EXPECT_NE(gp->flags & G_GEOM_WITHER, 0u);
  char b[512];
  EXPECT_EQ(io(cp, BIO_READ, 0, 512, b), ENXIO);  // orphaned
  close(cp);
}

TEST_F(DiskSlice, CrashDumpAreaIsCutAtTheMediaEnd) {
  test_drive *t = drive(0, off_t{1} << 31, 512, 65536);
  t->dp->d_dump = drive_dump;
  struct g_consumer *cp = open(pp_of(t), 1, 0, 0);
  // The dumper is global; clearing it makes sure that what is checked below was set by this
  // request.
  set_dumper(nullptr);
  struct {
    // Asks for 2 GiB from offset 1 GiB of a 2 GiB disk, so 1 GiB is left to dump to.
    off_t offset, length;
  } gkd = {off_t{1} << 30, off_t{1} << 31};
  int len = sizeof gkd;
  EXPECT_EQ(g_io_getattr("GEOM::kerneldump", cp, &len, &gkd), 0);
  EXPECT_EQ(dumper.mediaoffset, off_t{1} << 30);
  EXPECT_EQ(dumper.mediasize, off_t{1} << 30);
  EXPECT_EQ(dumper.blocksize, 512u);
  EXPECT_EQ(dumper.priv, t->dp);
  // Without this the second request would start with a dumper registered, and the global would
  // keep pointing at this test's disk.
  set_dumper(nullptr);
  t->dp->d_dump = nullptr;
  EXPECT_EQ(g_io_getattr("GEOM::kerneldump", cp, &len, &gkd), ENODEV);
  close(cp);
}

TEST_F(DiskSlice, OverlappingSlicesAndTheirRequests) {
  test_drive *t = drive(0, 1 << 20, 512, 65536);
  // A byte holds its sector's number, so data read through a slice shows which disk sector it came
  // from.
  for (size_t i = 0; i < t->data.size(); i++) t->data[i] = static_cast<unsigned char>(i / 512);
  // The slices cover bytes 0 to 65535 and 32768 to 98303 and share 32768 to 65535. Four slots have
  // the indexes 0 to 3, hence EINVAL for 4.
  struct g_geom *gp = slice(pp_of(t), 4, [](struct g_geom *gp) {
    EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, 0, 65536, 512, "ad0s%d", 1), 0);
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 32768, 65536, 512, "ad0s%d", 2), 0);
    EXPECT_EQ(g_slice_config(gp, 4, G_SLICE_CONFIG_SET, 0, 512, 512, "bad"), EINVAL);
  });
  struct g_provider *s1 = g_provider_by_name("ad0s1"), *s2 = g_provider_by_name("ad0s2");
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(s2->index, 1u);
  EXPECT_EQ(s2->mediasize, 65536);

  int error = -1;
  struct g_consumer *c2 = open(s2, 1, 0, 1);
  struct g_consumer *c1 = open(s1, 0, 1, 0, &error);
  EXPECT_EQ(error, EPERM);  // writing next to an exclusive overlap
  topo([&] {
    EXPECT_EQ(g_access(c1, 1, 0, 0), 0);  // reading is fine
    EXPECT_EQ(gp->consumer.first()->ace, 2);  // c2's and the slicer's own
    EXPECT_EQ(g_access(c2, 0, 0, -1), 0);
    // What is left is the slicer's own exclusive count, which it keeps while a slice is open.
    EXPECT_EQ(gp->consumer.first()->ace, 1);
    EXPECT_EQ(g_access(c1, 0, 1, 0), 0);
    EXPECT_EQ(g_access(c2, 0, 0, 1), EPERM);  // exclusive next to a writer
  });

  // Translated by the slice offset, shortened at the slice end.
  t->log.clear();
  std::vector<unsigned char> buf(1024);
  off_t completed = 0;
  // 65024 in a slice that starts at 32768 is disk offset 97792, which is sector 191. Only 512 of
  // the 1024 bytes asked for lie before the slice end at 65536.
  EXPECT_EQ(io(c2, BIO_READ, 65024, 1024, buf.data(), &completed), 0);
  EXPECT_EQ(completed, 512);
  EXPECT_EQ(t->log, (std::vector<std::string>{"1 off 97792 blk 191 n 512"}));
  EXPECT_EQ(buf[0], 191);
  EXPECT_EQ(io(c2, BIO_READ, 65536, 512, buf.data(), &completed), 0);  // at the end: nothing
  EXPECT_EQ(completed, 0);

  // A hot spot that denies writes and lets reads pass.
  topo([&] { g_slice_conf_hot(gp, 0, 32768, 512, G_SLICE_HOT_ALLOW, G_SLICE_HOT_DENY, G_SLICE_HOT_DENY); });
  // Slice 0 starts at disk offset 0, so the offsets agree. The request overlaps the 512-byte spot
  // by half and is refused as a whole; the write at 0 stays clear of it.
  EXPECT_EQ(io(c1, BIO_WRITE, 32768, 1024, buf.data()), EROFS);
  EXPECT_EQ(io(c1, BIO_READ, 32768, 1024, buf.data()), 0);
  EXPECT_EQ(io(c1, BIO_WRITE, 0, 1024, buf.data()), 0);

  // An open slice grows in place; it shrinks or moves only by force.
  topo([&] {
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 32768, 131072, 512, "ad0s2"), 0);
    EXPECT_EQ(s2->mediasize, 131072);
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 32768, 65536, 512, "ad0s2"), EBUSY);
    // Checking alone gives the same answer as setting would: the length is unchanged, but moving
    // the start from 32768 to 0 is refused while the slice is open.
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_CHECK, 0, 131072, 512, "ad0s2"), EBUSY);
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_FORCE, 32768, 65536, 512, "ad0s2"), 0);
    EXPECT_EQ(s2->mediasize, 65536);
  });
  close(c1);
  close(c2);
  EXPECT_EQ(gp->consumer.first()->ace, 0);
  // Deconfiguring a slice orphans its provider, which withers away.
  topo([&] { EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, 0, 0, 512, "ad0s1"), 0); });
  EXPECT_EQ(g_provider_by_name("ad0s1"), nullptr);
}

// A slice still open when its disk goes (the slicer is orphaned) gives its
// counts back below when it closes: the disk's geom and provider then go.
TEST_F(DiskSlice, ASliceClosedAfterItsDiskWentLetsTheDiskGo) {
  test_drive *t = drive(5, 1 << 20, 512, 65536);
  slice(pp_of(t), 1, [](struct g_geom *gp) {
    EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, 0, 8192, 512, "ad5s%d", 1), 0);
  });
  struct g_consumer *cp = open(g_provider_by_name("ad5s1"), 1, 1, 0);
  // The slicer's consumer is the one attached to the disk's provider; its counts show what the
  // slicer holds below on behalf of its slices.
  struct g_consumer *below = pp_of(t)->consumers.first();
  ASSERT_NE(below, nullptr);
  EXPECT_EQ(below->acr, 1);
  EXPECT_EQ(below->acw, 1);
  EXPECT_EQ(below->ace, 1) << "one exclusive count below while a slice is open";
  disk_destroy(t->dp);
  // The disk is already destroyed, so TearDown() must not find it in the list.
  drives_.clear();
  run_all();
  EXPECT_NE(g_provider_by_name("ad5"), nullptr) << "held by the open slice";
  struct g_provider *slice_pp = cp->provider;
  topo([&] { EXPECT_EQ(g_access(cp, 1, 0, 0), ENXIO) << "an orphaned slicer opens nothing"; });
  // The refused open changed nothing: the read count from before the disk went is still there, for
  // close() to give back.
  EXPECT_EQ(slice_pp->acr, 1);
  close(cp);
  // The disk goes in queued work after the close, so the test waits for it instead of looking
  // once.
  EXPECT_TRUE(settle([] { return g_provider_by_name("ad5") == nullptr; })) << "the disk stayed";
}

TEST_F(DiskSlice, ConfigurationDumps) {
  test_drive *t = drive(0, 1 << 20, 4096, 65536);
  slice(pp_of(t), 2, [](struct g_geom *gp) {
    EXPECT_EQ(g_slice_config(gp, 0, G_SLICE_CONFIG_SET, 4096, 8192, 4096, "ad0s%d", 1), 0);
    EXPECT_EQ(g_slice_config(gp, 1, G_SLICE_CONFIG_SET, 1048576 - 65536, 65536, 4096, "ad0s%d", 2), 0);
  });
  // The slice made last is listed first. Its offset is 1048576 - 65536 = 983040.
  EXPECT_EQ(dump(g_conftxt),
            "0 DISK ad0 1048576 4096 hd 16 sc 63\n"
            "1 TSLICE ad0s2 65536 4096 i 1 o 983040\n"
            "1 TSLICE ad0s1 8192 4096 i 0 o 4096\n");
  std::string xml = dump(g_confxml);
  // rfind() with position 0 can match nowhere but at the start, so this tests for a prefix.
  EXPECT_EQ(xml.rfind("<mesh>\n", 0), 0u);
  EXPECT_NE(xml.find("\t    <fwheads>16</fwheads>\n\t    <fwsectors>63</fwsectors>\n"), std::string::npos);
  // The sec values count 512-byte units although the sector size is 4096: 65536 / 512 = 128 and
  // 983040 / 512 = 1920.
  EXPECT_NE(xml.find("\t  <name>ad0s2</name>\n\t  <mediasize>65536</mediasize>\n\t  <sectorsize>4096</sectorsize>\n"
                     "\t  <config>\n\t    <index>1</index>\n\t    <length>65536</length>\n"
                     "\t    <seclength>128</seclength>\n\t    <offset>983040</offset>\n"
                     "\t    <secoffset>1920</secoffset>\n\t  </config>\n"),
            std::string::npos);
  std::string dot = dump(g_confdot);
  EXPECT_EQ(dot.rfind("digraph geom {\n", 0), 0u);
  EXPECT_NE(dot.find("label=\"TSLICE\\nad0\\nr#2\"];\n"), std::string::npos) << dot;
  EXPECT_NE(dot.find("[shape=hexagon,label=\"ad0s1\\nr0w0e0\\nerr#0\"];\n"), std::string::npos);

  // A withering geom: marked, without its configuration, gone from the text.
  struct g_consumer *cp = open(g_provider_by_name("ad0s1"), 1, 0, 0);
  disk_destroy(t->dp);
  drives_.clear();
  run_all();
  xml = dump(g_confxml);
  EXPECT_NE(xml.find("<name>ad0</name>\n      <rank>1</rank>\n      <wither/>\n\t<provider"), std::string::npos)
      << xml;
  size_t at;
  EXPECT_EQ(dump(g_conftxt), "");
  // An unattached consumer has no provider reference and no edge.
  struct g_consumer *loose_cp = nullptr;
  topo([&] {
    struct g_geom *gp = g_new_geomf(&user, "loose");
    loose_cp = g_new_consumer(gp);
  });
  xml = dump(g_confxml);
  at = xml.find("<name>loose</name>");
  ASSERT_NE(at, std::string::npos);
  // Cut down to this one geom, since others in the dump do have provider references.
  std::string loose = xml.substr(at, xml.find("</geom>", at) - at);
  EXPECT_NE(loose.find("<consumer id"), std::string::npos);
  EXPECT_EQ(loose.find("<provider ref"), std::string::npos);
  dot = dump(g_confdot);
  char edge[40];
  snprintf(edge, sizeof edge, "z%p -> ", static_cast<void *>(loose_cp));
  // Two search strings share the array: the edge's at 0 and the node's at 20. The first has to end
  // within 20 bytes, NUL included, or this write would overwrite its tail.
  snprintf(edge + 20, 20, "z%p [", static_cast<void *>(loose_cp));
  // The consumer must be drawn as a node; without this check, a missing edge could just mean that
  // it was left out altogether.
  EXPECT_NE(dot.find(edge + 20), std::string::npos);
  EXPECT_EQ(dot.find(edge), std::string::npos);
  topo([&] { g_wither_geom(loose_cp->geom, ENXIO); });
  close(cp);
}

}  // namespace
