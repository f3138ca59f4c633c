// Character devices: creation and naming, switch preparation and Giant
// wrappers, aliases and dependents, destruction, the dead switch, minor
// numbers and cloning.
#include <gtest/gtest.h>

#include "sys/buf.h"
#include "sys/mutex.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "console.h"
#include "support/kernel_threads.h"
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/systm.h"
#include "sys/errno.h"

namespace {

// Checks the character device layer by creating records with make_dev, calling through the
// prepared switch and looking at the state left after destroy_dev. The tests that make devices
// each use a static switch of their own, and they remove their devices so that the switch returns
// to its unprepared state, seen as D_INIT clearing. Giant, bdonelock, the device names and
// dead_cdevsw are shared by the whole program, so the locks are initialized only if no earlier
// test did it, and a leftover device could disturb a later case.
void giant_ready() {
  if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
}

// Stays -1 until only_ioctl runs, so a final value of 1 proves both that the driver's entry was
// reached and that Giant was held there.
int ioctl_saw_giant = -1;
int only_ioctl(struct cdev *, u_long, caddr_t, int, struct thread *) {
  ioctl_saw_giant = mtx_owned(&Giant);
  return 0;
}

// The switch and minor number identify a record, so a repeated call returns the existing one.
TEST(Cdev, MakeDevTwiceOnOneMinorGivesOneRecord) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "twice";
  struct cdev *a = make_dev(&sw, 5, 0, 0, 0600, "twice%d", 5);
  struct cdev *b = make_dev(&sw, 5, 0, 0, 0600, "twice%d", 5);
  EXPECT_EQ(a, b);
  struct cdev *c = make_dev(&sw, 6, 0, 0, 0600, "twice%d", 6);
  EXPECT_NE(a, c);

  // A named cheap clone keeps its name and owner on a later make_dev.
  c->si_flags |= SI_CHEAPCLONE;
  // Minor 6 already exists, so the new name, owner 7 and mode 0644 are all ignored.
  struct cdev *d = make_dev(&sw, 6, 7, 8, 0644, "renamed");
  EXPECT_EQ(d, c);
  EXPECT_STREQ(d->si_name, "twice6");
  EXPECT_EQ(d->si_uid, 0u);
  EXPECT_EQ(d->si_mode, 0600);
  // a and b are one record, as are c and d, so each pair is destroyed once.
  destroy_dev(a);
  destroy_dev(c);
  EXPECT_EQ(sw.d_flags & D_INIT, 0u);
}

TEST(Cdev, LongNamesAreCutWithAWarning) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "long";
  struct {
    size_t len;
    bool warned;
  } cases[] = {{63, false}, {64, true}, {100, true}};
  // Serves as the minor number and also varies the first letter, giving names that start with a, b
  // and c.
  int minor = 0;
  for (const auto &c : cases) {
    std::string name(c.len, 'n');
    name[0] = static_cast<char>('a' + minor);
    // A new capture for each case, so the expected text covers that case's warning alone.
    console_capture con;
    struct cdev *dev = make_dev(&sw, minor++, 0, 0, 0600, "%s", name.c_str());
    // 63 characters are kept, so a length of 64 is the shortest that gets cut.
    std::string cut = name.substr(0, 63);
    EXPECT_EQ(std::string(dev->si_name), cut) << c.len;
    EXPECT_EQ(con.text(), c.warned ? "WARNING: Device name truncated! (" + cut + ")\n" : "") << c.len;
    destroy_dev(dev);
  }
}

TEST(Cdev, WrongVersionDevicesExistButFail) {
  // Completing a bio takes the buffer cache's done lock.
  if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
  static struct cdevsw sw = {};
  // Any value other than D_VERSION would do; make_dev still returns a device, but the switch
  // entries are replaced by failing ones.
  sw.d_version = 0;
  sw.d_name = "old";
  console_capture con;
  struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "old0");
  EXPECT_EQ(con.text(),
            "WARNING: Device driver \"old\" has wrong version and is disabled.  Recompile KLD module.\n");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev_lookup_name("old0"), dev);
  EXPECT_EQ(sw.d_open(dev, 0, 0, nullptr), ENXIO);
  EXPECT_EQ(sw.d_close(dev, 0, 0, nullptr), ENXIO);
  EXPECT_EQ(sw.d_read(dev, nullptr, 0), ENXIO);
  EXPECT_EQ(sw.d_ioctl(dev, 0, nullptr, 0, nullptr), ENXIO);
  // Poll and mmap fail with ENODEV, where the entries above give ENXIO.
  EXPECT_EQ(sw.d_poll(dev, POLLIN, nullptr), ENODEV);
  EXPECT_EQ(sw.d_mmap(dev, 0, nullptr, 0), ENODEV);
  // A strategy routine returns nothing, so its failure is visible only in the bio, as an error
  // code together with BIO_ERROR.
  struct bio bp = {};
  bp.bio_dev = dev;
  sw.d_strategy(&bp);
  EXPECT_EQ(bp.bio_error, ENXIO);
  EXPECT_TRUE(bp.bio_flags & BIO_ERROR);
  destroy_dev(dev);
}

// The driver supplies just an ioctl entry. That one must be wrapped to take Giant, while the empty
// entries get plain defaults.
TEST(Cdev, GiantSwitchWrapsOnlyTheDriversEntries) {
  giant_ready();
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_flags = D_NEEDGIANT;
  sw.d_name = "giant";
  sw.d_ioctl = only_ioctl;
  struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "giant0");
  EXPECT_TRUE(sw.d_flags & D_INIT);
  // The driver's original entries are kept in this copy; the wrapper finds the real ioctl there,
  // and the last destroy restores from it.
  ASSERT_NE(sw.d_giantcopy, nullptr);
  EXPECT_EQ(sw.d_giantcopy->d_ioctl, only_ioctl);
  EXPECT_NE(sw.d_ioctl, only_ioctl);

  // The default open and close succeed, read and write give ENODEV, and poll reports the requested
  // events as ready.
  EXPECT_EQ(sw.d_open(dev, 0, 0, nullptr), 0);
  EXPECT_FALSE(mtx_owned(&Giant));
  EXPECT_EQ(sw.d_close(dev, 0, 0, nullptr), 0);
  EXPECT_EQ(sw.d_read(dev, nullptr, 0), ENODEV);
  EXPECT_EQ(sw.d_write(dev, nullptr, 0), ENODEV);
  EXPECT_EQ(sw.d_poll(dev, POLLIN | POLLOUT, nullptr), POLLIN | POLLOUT);
  EXPECT_EQ(sw.d_ioctl(dev, 1, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ioctl_saw_giant, 1);
  // The wrapper must drop Giant again on return, or the caller would go on holding it.
  EXPECT_FALSE(mtx_owned(&Giant));

  // The last device restores the driver's own switch.
  destroy_dev(dev);
  EXPECT_EQ(sw.d_ioctl, only_ioctl);
  // Entries the driver left empty must be empty again, not still filled with defaults, so that the
  // switch can be prepared afresh.
  EXPECT_EQ(sw.d_open, nullptr);
  EXPECT_EQ(sw.d_read, nullptr);
  EXPECT_EQ(sw.d_giantcopy, nullptr);
  EXPECT_EQ(sw.d_flags & D_INIT, 0u);
}

// Builds a tree in which tree0 owns an alias and a child, and the child owns an alias of its own.
// tree1 shares the switch but is outside the tree.
TEST(Cdev, DestroyTakesAliasesAndDependentsFirst) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "tree";
  struct cdev *parent = make_dev(&sw, 0, 0, 0, 0600, "tree0");
  struct cdev *other = make_dev(&sw, 1, 0, 0, 0600, "tree1");
  struct cdev *alias = make_dev_alias(parent, "tree-alias");
  struct cdev *child = make_dev(&sw, 2, 0, 0, 0600, "tree0.child");
  // An ordinary device becomes a dependent only through this call, while make_dev_alias sets the
  // parent itself.
  dev_depends(parent, child);
  struct cdev *grandchild = make_dev_alias(child, "tree0.child.alias");
  EXPECT_TRUE(alias->si_flags & SI_ALIAS);
  // An alias has no switch of its own; it leads to one through its parent.
  EXPECT_EQ(alias->si_devsw, nullptr);
  EXPECT_EQ(alias->si_parent, parent);
  for (const char *n : {"tree0", "tree1", "tree-alias", "tree0.child", "tree0.child.alias"})
    EXPECT_NE(dev_lookup_name(n), nullptr) << n;
  (void)grandchild;

  // One call removes all four names, including the alias two levels down, so the child and aliases
  // must not be destroyed separately.
  destroy_dev(parent);
  for (const char *n : {"tree0", "tree-alias", "tree0.child", "tree0.child.alias"})
    EXPECT_EQ(dev_lookup_name(n), nullptr) << n;
  EXPECT_EQ(dev_lookup_name("tree1"), other);
  EXPECT_TRUE(sw.d_flags & D_INIT);  // tree1 still uses the switch
  destroy_dev(other);
  EXPECT_EQ(sw.d_flags & D_INIT, 0u);
}

TEST(Cdev, ADestroyedRecordFailsCallsUntilItsLastReference) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "gone";
  struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "gone0");
  dev->si_drv1 = &sw;
  // A successful dev_refthread counts a thread inside the driver and returns the switch to call.
  // It is paired with dev_relthread, since destroy_dev waits for that count to reach zero.
  EXPECT_EQ(dev_refthread(dev), &sw);
  dev_relthread(dev);
  // The extra reference keeps the record's memory valid after destroy_dev, which the checks below
  // depend on.
  dev_ref(dev);
  destroy_dev(dev);
  EXPECT_EQ(dev_refthread(dev), nullptr);
  EXPECT_EQ(dev->si_drv1, nullptr);
  EXPECT_EQ(dev->si_threadcount, 0);
  // The destroyed record is now listed under the dead switch, whose entries fail every call made
  // here.
  EXPECT_EQ(dead_cdevsw.d_devs.lh_first, dev);
  EXPECT_EQ(dead_cdevsw.d_open(dev, 0, 0, nullptr), ENXIO);
  EXPECT_EQ(dead_cdevsw.d_poll(dev, POLLIN, nullptr), ENODEV);
  dev_rel(dev);  // the last reference frees it
  // Reads the list head and not dev, which was freed by the line above. It also relies on no
  // earlier test leaving a destroyed record referenced.
  EXPECT_EQ(dead_cdevsw.d_devs.lh_first, nullptr);
}

// The destroyer waits for the driver's threads with a time-out, which the
// idle thread reaches by moving time on. The kernel threads are started in
// a child of their own, so the other cases of a whole-program run keep a
// kernel that never ran its start-up.
TEST(Cdev, PurgeWakesThreadsInsideTheDriver) {
  in_started_kernel([] {
    // Static because the purge callback is a lambda without captures, as a plain function pointer
    // needs.
    static struct cdev *purged = nullptr;
    static struct cdevsw sw = {};
    sw.d_version = D_VERSION;
    sw.d_name = "purge";
    sw.d_purge = [](struct cdev *dev) {
      purged = dev;
      dev->si_threadcount = 0;  // the woken thread leaves the driver
    };
    struct cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "purge0");
    // Deliberately never released: this is the one thread that the console message counts and the
    // destroyer waits for.
    ASSERT_EQ(dev_refthread(dev), &sw);
    console_capture con;
    destroy_dev(dev);
    EXPECT_EQ(con.text(), "Purging 1 threads from purge0\nAll threads purged from purge0\n");
    // The pointer is only compared with null, as the record may already be freed.
    EXPECT_NE(purged, nullptr);
  });
}

// The result is 1 when the whole name matches, 2 when text follows the number and 0 for no match,
// in which case unit keeps its -1. A leading zero is refused, so bpf012 fails although bpf0 is
// valid. The largest unit is 16777215, or 0xffffff.
TEST(Cdev, StdcloneParsesUnitsAfterTheStem) {
  struct {
    const char *name;
    int result, unit;
    const char *rest;
  } cases[] = {
      {"bpf12", 1, 12, ""}, {"bpf12x", 2, 12, "x"},     {"bpf", 0, -1, nullptr},
      {"bpf012", 0, -1, nullptr}, {"bpf0", 1, 0, ""}, {"bpf16777216", 0, -1, nullptr},
      {"bpf16777215", 1, 16777215, ""}, {"tun3", 0, -1, nullptr},
  };
  for (const auto &c : cases) {
    // A writable copy, because the call takes a non-const name and hands back a pointer into it
    // through rest.
    std::string name = c.name;
    char *rest = nullptr;
    int unit = -1;
    EXPECT_EQ(dev_stdclone(name.data(), &rest, "bpf", &unit), c.result) << c.name;
    EXPECT_EQ(unit, c.unit) << c.name;
    if (c.rest != nullptr) EXPECT_STREQ(rest, c.rest) << c.name;
  }
}

TEST(Cdev, CloneCreateReservesTheFirstFreeUnit) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "cl";
  struct clonedevs *clones = nullptr;
  clone_setup(&clones);
  ASSERT_NE(clones, nullptr);
  struct cdev *made[4] = {};
  // Unit 2 is skipped to leave a gap for the any-unit request below.
  for (int u : {0, 1, 3}) {
    int unit = u;
    struct cdev *dev = nullptr;
    // A result of 1 means that the unit is reserved but has no device yet; the caller must follow
    // with make_dev on the same unit.
    EXPECT_EQ(clone_create(&clones, &sw, &unit, &dev, 0), 1) << u;
    EXPECT_EQ(dev, nullptr) << u;  // the caller names it with make_dev
    made[u] = make_dev(&sw, unit2minor(unit), 0, 0, 0600, "cl%d", unit);
    EXPECT_EQ(dev2unit(made[u]), u);
  }
  // -1 asks for any unit, and the call writes its choice back: 0 and 1 are taken, so it picks 2.
  int unit = -1;
  struct cdev *dev = nullptr;
  EXPECT_EQ(clone_create(&clones, &sw, &unit, &dev, 0), 1);
  EXPECT_EQ(unit, 2);
  made[2] = make_dev(&sw, unit2minor(2), 0, 0, 0600, "cl2");

  // Explicit units keep the list ordered; an any-unit record goes last.
  std::vector<int> order;
  for (struct cdev *d = clones->head.lh_first; d != nullptr; d = d->si_clone.le_next) order.push_back(dev2unit(d));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 2}));

  unit = 3;
  dev = nullptr;
  // A result of 0 means that the unit already has a device, which is returned in dev, and nothing
  // new needs to be made.
  EXPECT_EQ(clone_create(&clones, &sw, &unit, &dev, 0), 0);
  EXPECT_EQ(dev, made[3]);

  // Destroys the devices on the list as well as the list itself, so the pointers in made must not
  // be used or destroyed after this.
  clone_cleanup(&clones);
  EXPECT_EQ(clones, nullptr);
  EXPECT_EQ(dev_lookup_name("cl1"), nullptr);
  EXPECT_EQ(sw.d_flags & D_INIT, 0u);
}

TEST(Cdev, GeneratedNamesAndMinorNumbers) {
  static struct cdevsw sw = {};
  sw.d_version = D_VERSION;
  sw.d_name = "gen";
  struct {
    int minor;
    const char *want;
  } cases[] = {{300, "(gen)/0x12c"}, {7, "(gen)/7"}, {255, "(gen)/255"}};
  for (const auto &c : cases) {
    // A name that starts with # makes devtoname build one from the switch name and minor number,
    // in decimal up to 255 and in hex above it: 300 becomes 0x12c.
    struct cdev *dev = make_dev(&sw, c.minor, 0, 0, 0600, "#x");
    EXPECT_STREQ(devtoname(dev), c.want);
    destroy_dev(dev);
  }
  struct cdev *named = make_dev(&sw, 1, 0, 0, 0600, "gen1");
  EXPECT_STREQ(devtoname(named), "gen1");
  destroy_dev(named);

  // Bits 8 to 15 of a minor are kept free for the old major number, so the unit is split around
  // them: 0x12345 keeps 0x45 in the low byte and its upper part 0x123 moves to bit 16.
  EXPECT_EQ(unit2minor(0x12345), 0x1230045);
  EXPECT_EQ(minor2unit(0x1230045), 0x12345);
  // umajor extracts those middle bits, 0x45, and uminor clears them, leaving 0x1230067.
  EXPECT_EQ(umajor(0x1234567), 0x45);
  EXPECT_EQ(uminor(0x1234567), 0x1230067);
  // A null device gives -1 and is not dereferenced.
  EXPECT_EQ(minor(nullptr), -1);
  EXPECT_EQ(dev2unit(nullptr), -1);
}

TEST(Cdev, StockEntries) {
  // Completing a bio takes the buffer cache's done lock.
  if (!mtx_initialized(&bdonelock)) mtx_init(&bdonelock, "bdone lock", nullptr, MTX_DEF);
  // Events outside the standard set, such as 0x200, give POLLNVAL. Otherwise only normal reading
  // and writing are reported ready: of 0x1ff, 0x45 remains, which is POLLIN, POLLOUT and
  // POLLRDNORM, and POLLPRI is dropped.
  struct {
    int events, want;
  } cases[] = {{POLLIN, POLLIN}, {0x200, POLLNVAL}, {POLLPRI | POLLOUT, POLLOUT}, {0x1ff, 0x45}};
  for (const auto &c : cases) EXPECT_EQ(no_poll(nullptr, c.events, nullptr), c.want) << c.events;
  EXPECT_EQ(nullop(), 0);
  EXPECT_EQ(eopnotsupp(), EOPNOTSUPP);
  EXPECT_EQ(enxio(), ENXIO);
  EXPECT_EQ(enodev(), ENODEV);
  struct bio bp = {};
  // Fails the bio with ENODEV, unlike the ENXIO of a switch with the wrong version.
  no_strategy(&bp);
  EXPECT_EQ(bp.bio_error, ENODEV);
}

}  // namespace
