// Mount options: building a list from name/value pairs in kernel and user
// space, cleaning and merging, the queries file systems make, the filter of
// unknown names, and the kernel-built mntarg lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kmem_hooks.h"
#include "support/kernel_threads.h"  // kernel output (take_kout)
#include "user_memory.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/uio.h"

namespace {

// An option as a test writes it: a name and, when `has_value`, a value
// given as bytes (the terminator is part of `value` when wanted).
struct opt {
  std::string name;
  std::string value;
  bool has_value = false;
};
opt flag(const char *n) { return {n, "", false}; }
// The length strlen(v) + 1 keeps the terminator, so "ufs" becomes 4 bytes. String queries such as
// vfs_getopts need that last zero and answer EINVAL without it.
opt str(const char *n, const char *v) { return {n, std::string(v, strlen(v) + 1), true}; }

// Kernel-space name/value buffers for vfs_buildopts; names carry their
// terminator.
struct pairs {
  // Owns the bytes that `iov` points into, so a pairs object must outlive each use of the uio it
  // hands out.
  std::vector<std::string> bufs;
  std::vector<struct iovec> iov;
  explicit pairs(const std::vector<opt> &opts) {
    for (const opt &o : opts) {
      // size() + 1 takes in the zero that c_str() ends with: "ro" gives a 3-byte buffer.
      bufs.push_back(std::string(o.name.c_str(), o.name.size() + 1));
      bufs.push_back(o.value);
    }
    // Runs only after the last push_back. Growing `bufs` moves the strings, and short strings keep
    // their bytes inside the object, so pointers taken earlier would dangle. An empty value
    // becomes a null base with length 0, the form of an option without a value.
    for (std::string &b : bufs) iov.push_back({b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size())});
  }
  struct uio uio() {
    return {iov.data(), static_cast<int32_t>(iov.size()), 0, 0, SEG_SYS, DIR_WRITE, nullptr};
  }
};

// `p` dies on return, so the list has to hold its own copies of names and values. The caller frees
// the result with vfs_freeopts; a failed build is recorded and gives null.
mount_option_list *build(const std::vector<opt> &opts) {
  pairs p(opts);
  struct uio u = p.uio();
  mount_option_list *l = nullptr;
  EXPECT_EQ(vfs_buildopts(&u, &l), 0);
  return l;
}

// Gives the names in list order, which the tests compare as well as the set. The list must not be
// null.
std::vector<std::string> names(mount_option_list *l) {
  std::vector<std::string> v;
  for (struct mount_option *o : iterate(*l)) v.push_back(o->name);
  return v;
}

using strings = std::vector<std::string>;

class MountOpts : public ::testing::Test {
 protected:
  int64_t blocks_before = 0;
  void SetUp() override {
    take_kout();
    // A baseline taken before the test, so TearDown compares against it instead of assuming a
    // count of zero.
    blocks_before = kmem::blocks(M_MOUNT);
  }
  // Nothing of M_MOUNT outlives a test.
  void TearDown() override { EXPECT_EQ(kmem::blocks(M_MOUNT), blocks_before); }
};

// A name and the same name with "no" in front are one option, and the later spelling stays at its
// own place. In {a, b, noa, b, c} the third entry drops the first and the fourth drops the second,
// leaving {noa, b, c}. Only one "no" is looked at, so nofoo and nonofoo are opposites.
TEST_F(MountOpts, CleaningKeepsTheLastWordOnEachOption) {
  struct {
    std::vector<opt> in;
    strings want;
  } cases[] = {
      {{flag("ro"), flag("rw")}, {"ro", "rw"}},  // different names
      {{flag("noatime"), flag("atime")}, {"atime"}},
      {{flag("ro"), flag("noro")}, {"noro"}},
      {{flag("atime"), flag("noatime"), flag("atime")}, {"atime"}},
      {{flag("a"), flag("b"), flag("noa"), flag("b"), flag("c")}, {"noa", "b", "c"}},
      {{str("fstype", "ufs"), str("fstype", "cd9660")}, {"fstype"}},
      {{flag("nofoo"), flag("nonofoo")}, {"nonofoo"}},
  };
  for (auto &c : cases) {
    mount_option_list *l = build(c.in);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(names(l), c.want);
    vfs_freeopts(l);
  }
  // The surviving duplicate is the last one, with its value.
  mount_option_list *l = build({str("fstype", "ufs"), str("fstype", "cd9660")});
  int e = -1;
  // The name list alone reads "fstype" whichever duplicate survived; only the value tells them
  // apart.
  EXPECT_STREQ(vfs_getopts(l, "fstype", &e), "cd9660");
  vfs_freeopts(l);
}

TEST_F(MountOpts, BadPairsFailWithEinvalAndLeaveNothing) {
  std::string big(65537, 'x');
  std::string half(32768, 'y');
  struct {
    const char *what;
    // Raw buffers let a row leave out a terminator or a whole buffer, which `pairs` would not. In
    // the row for the total, each buffer fits by itself, but 2 + 32768 + 2 + 32768 = 65540 bytes
    // do not.
    std::vector<std::string> bufs;  // raw buffers: name, value, ...
    int want;
  } cases[] = {
      {"unterminated name", {std::string("ro", 2), ""}, EINVAL},
      {"empty name", {"", ""}, EINVAL},
      {"value of 65537 bytes", {std::string("v\0", 2), big}, EINVAL},
      {"name of 65537 bytes", {big, ""}, EINVAL},
      {"total over 65536", {std::string("a\0", 2), half, std::string("b\0", 2), half}, EINVAL},
      {"name without a value buffer", {std::string("ro\0", 3), "", std::string("rw\0", 3)}, EINVAL},
      {"good then bad", {std::string("ro\0", 3), "", std::string("x", 1), ""}, EINVAL},
  };
  for (auto &c : cases) {
    std::vector<struct iovec> iov;
    for (std::string &b : c.bufs) iov.push_back({b.data(), static_cast<uint32_t>(b.size())});
    struct uio u = {iov.data(), static_cast<int32_t>(iov.size()), 0, 0, SEG_SYS, DIR_WRITE, nullptr};
    // A marker value that no build would return: finding it unchanged shows that a failed call
    // does not write the result pointer.
    mount_option_list *l = reinterpret_cast<mount_option_list *>(0x1);
    EXPECT_EQ(vfs_buildopts(&u, &l), c.want) << c.what;
    EXPECT_EQ(l, reinterpret_cast<mount_option_list *>(0x1)) << c.what;
    // Checked for each row so that a leak names its case. In "good then bad" the first option was
    // acceptable and must still be given back.
    EXPECT_EQ(kmem::blocks(M_MOUNT), blocks_before) << c.what;
  }
  // Just at the limit: one option whose name, value and overhead make 65536.
  std::string name = "n";
  // 2 bytes of name with its terminator, 65514 of value and 20 of overhead add up to 65536. The
  // value has no terminator, which building accepts; only the string queries object to that.
  std::string value(65536 - 2 - 20, 'v');
  std::vector<struct iovec> iov = {{name.data(), 2}, {value.data(), static_cast<uint32_t>(value.size())}};
  struct uio u = {iov.data(), 2, 0, 0, SEG_SYS, DIR_WRITE, nullptr};
  mount_option_list *l = nullptr;
  ASSERT_EQ(vfs_buildopts(&u, &l), 0);
  vfs_freeopts(l);
}

TEST_F(MountOpts, UserSpacePairsAreCopiedInAndBadAddressesFail) {
  user_memory mem(4096);
  // The strings start at offsets 0, 7 and 12 and take 7 + 5 + 7 = 19 bytes, terminators included.
  // The buffer lists below use these offsets.
  memcpy(mem.bytes(), "fspath\0/mnt\0rdonly\0", 19);
  auto run = [&](std::vector<std::pair<uint32_t, uint32_t>> bufs, mount_option_list **l) {
    std::vector<struct iovec> iov;
    for (auto [addr, len] : bufs) iov.push_back({reinterpret_cast<void *>(uintptr_t{addr}), len});
    // SEG_USER makes the bases user addresses, so the uio also names the thread that goes with
    // this memory.
    struct uio u = {iov.data(), static_cast<int32_t>(iov.size()), 0, 0, SEG_USER, DIR_WRITE, mem.thread()};
    return vfs_buildopts(&u, l);
  };
  mount_option_list *l = nullptr;
  ASSERT_EQ(run({{mem.base() + 0, 7}, {mem.base() + 7, 5}, {mem.base() + 12, 7}, {0, 0}}, &l), 0);
  EXPECT_EQ(names(l), (strings{"fspath", "rdonly"}));
  int e = -1;
  EXPECT_STREQ(vfs_getopts(l, "fspath", &e), "/mnt");
  vfs_freeopts(l);
  // A value beyond the mapped page.
  EXPECT_EQ(run({{mem.base() + 0, 7}, {mem.end() - 2, 5}}, &l), EFAULT);
  // Here the name itself starts at the first address past the mapping, while the case before fails
  // in the value, two bytes into it. TearDown checks that neither left a partly built option.
  EXPECT_EQ(run({{mem.end(), 3}, {0, 0}}, &l), EFAULT);
}

// The new options come first in the result, followed by the old ones they do not replace, hence
// {rw, ro}. Opposites are not symmetric: a new noexec cancels an old exec and vanishes with it,
// while a new exec replaces an old noexec and stays.
TEST_F(MountOpts, MergingKeepsTheOldOptionsAnUpdateDoesNotOverride) {
  struct {
    const char *what;
    std::vector<opt> old_opts, new_opts;
    strings want;
  } cases[] = {
      {"noexec over exec leaves neither", {flag("exec"), flag("ro")}, {flag("noexec")}, {"ro"}},
      {"only fstype and fspath keep the rest",
       {str("fstype", "ufs"), str("fspath", "/a"), flag("noatime"), str("from", "/dev/md0")},
       {str("fstype", "ufs"), str("fspath", "/a")},
       {"fstype", "fspath", "noatime", "from"}},
      {"the same name keeps the new one", {str("from", "old")}, {str("from", "new")}, {"from"}},
      {"exec over noexec keeps exec only", {flag("noexec")}, {flag("exec")}, {"exec"}},
      {"ro and rw are different options", {flag("ro")}, {flag("rw")}, {"rw", "ro"}},
  };
  for (auto &c : cases) {
    mount_option_list *o = build(c.old_opts);
    mount_option_list *n = build(c.new_opts);
    // The first list is changed and the second only read, so both still have to be freed
    // separately.
    vfs_mergeopts(n, o);
    EXPECT_EQ(names(n), c.want) << c.what;
    EXPECT_EQ(names(o).size(), c.old_opts.size()) << c.what;  // the old list is untouched
    vfs_freeopts(o);
    // The extra checks pick their row by how `what` begins, so rewording those texts would
    // silently skip them.
    if (std::string(c.what).rfind("the same", 0) == 0) {
      int e;
      EXPECT_STREQ(vfs_getopts(n, "from", &e), "new");
    }
    if (std::string(c.what).rfind("only", 0) == 0) {
      int e;
      EXPECT_STREQ(vfs_getopts(n, "from", &e), "/dev/md0");  // a copy: the old list is gone
    }
    vfs_freeopts(n);
  }
}

TEST_F(MountOpts, QueriesOnNamesAndValues) {
  opt unterminated = {"label", "abc", true};
  mount_option_list *l = build({str("fspath", "/mnt"), flag("ro"), unterminated, str("size", "4096"),
                                {"blob", std::string("\x01\x02\x03\x04", 4), true}});
  void *buf = nullptr;
  // Starts at -1 so that the 0 expected for "ro" must have been written by the call.
  int len = -1;
  EXPECT_EQ(vfs_getopt(l, "missing", &buf, &len), ENOENT);
  EXPECT_EQ(vfs_getopt(l, "ro", &buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  // Both result pointers may be null when only the presence of an option matters.
  EXPECT_EQ(vfs_getopt(l, "fspath", nullptr, nullptr), 0);
  EXPECT_EQ(vfs_getopt(l, "fs", nullptr, nullptr), ENOENT);  // whole names only

  struct {
    const char *name;
    const char *want;
    int error;
  } strs[] = {
      {"fspath", "/mnt", 0}, {"missing", nullptr, 0}, {"ro", nullptr, EINVAL}, {"label", nullptr, EINVAL},
  };
  for (auto &c : strs) {
    // A missing name and an unusable value both return null; only the error separates them, 0 for
    // missing and EINVAL for no value or no terminator. Starting at -1 shows that the 0 is really
    // stored.
    int e = -1;
    char *v = vfs_getopts(l, c.name, &e);
    EXPECT_EQ(e, c.error) << c.name;
    if (c.want)
      EXPECT_STREQ(v, c.want) << c.name;
    else
      EXPECT_EQ(v, nullptr) << c.name;
  }

  uint32_t w = 0x10;
  // A present option sets the bits, 0x10 to 0x11, and an absent one clears them, 0x11 to 0x01 in
  // the next call. Other bits stay, and a null word just asks whether the option is there.
  EXPECT_EQ(vfs_flagopt(l, "ro", &w, MF_READ_ONLY), 1);
  EXPECT_EQ(w, 0x11u);
  EXPECT_EQ(vfs_flagopt(l, "noexec", &w, 0x10), 0);
  EXPECT_EQ(w, 0x01u);
  EXPECT_EQ(vfs_flagopt(l, "ro", nullptr, 0), 1);

  int n = 0;
  // The result is the number of conversions made. A missing option, one without a value and one
  // without a terminator give 0 and no error code.
  EXPECT_EQ(vfs_scanopt(l, "size", "%d", &n), 1);
  EXPECT_EQ(n, 4096);
  EXPECT_EQ(vfs_scanopt(l, "missing", "%d", &n), 0);
  EXPECT_EQ(vfs_scanopt(l, "ro", "%d", &n), 0);
  EXPECT_EQ(vfs_scanopt(l, "label", "%d", &n), 0);

  uint32_t blob = 0;
  EXPECT_EQ(vfs_copyopt(l, "blob", &blob, 4), 0);
  // The bytes 01 02 03 04 read as a little-endian word.
  EXPECT_EQ(blob, 0x04030201u);
  // The size must match the stored value: asking for 2 of the 4 bytes fails and does not truncate.
  EXPECT_EQ(vfs_copyopt(l, "blob", &blob, 2), EINVAL);
  EXPECT_EQ(vfs_copyopt(l, "missing", &blob, 4), ENOENT);
  vfs_freeopts(l);
}

TEST_F(MountOpts, FilterAcceptsGlobalAndLegalNamesInEitherSense) {
  // The null pointer ends the list. "noatime" passes because "atime" is listed, while names such
  // as "ro" and "nosuid" pass without being listed.
  const char *legal[] = {"atime", "from", nullptr};
  struct {
    std::vector<opt> in;
    int want;
    const char *message;
  } cases[] = {
      {{flag("noexec"), flag("ro"), flag("rw"), str("fstype", "x"), flag("nosuid")}, 0, ""},
      {{flag("noatime"), flag("from")}, 0, ""},
      {{flag("ro"), flag("union"), flag("bogus")}, EINVAL, "mount option <union> is unknown\n"},
      {{flag("nobogus")}, EINVAL, "mount option <bogus> is unknown\n"},
  };
  for (auto &c : cases) {
    take_kout();
    mount_option_list *l = build(c.in);
    EXPECT_EQ(vfs_filteropt(l, legal), c.want);
    EXPECT_EQ(take_kout(), c.message);
    vfs_freeopts(l);
  }
}

TEST_F(MountOpts, MntargListsBuildWhatBuildoptsReads) {
  // A null list starts a new record, and -1 has the length taken from the string, terminator
  // included. Each call returns the record to use from then on.
  struct mntarg *ma = mount_arg(nullptr, "fstype", "cd9660", -1);
  ma = mount_argb(ma, 1, "noro");  // flag set: "ro"
  ma = mount_argb(ma, 0, "noexec");
  ma = mount_argf(ma, "ssector", "%d", 1234);
  ma = mount_arg(ma, "blob", "\x01\x02", 2);
  // Each option takes two entries, name and value, so five options make 10.
  ASSERT_EQ(ma->len, 10);
  EXPECT_EQ(ma->error, 0);
  struct uio u = {ma->v, ma->len, 0, 0, SEG_SYS, DIR_WRITE, nullptr};
  mount_option_list *l = nullptr;
  ASSERT_EQ(vfs_buildopts(&u, &l), 0);
  EXPECT_EQ(names(l), (strings{"fstype", "ro", "noexec", "ssector", "blob"}));
  int e;
  EXPECT_STREQ(vfs_getopts(l, "fstype", &e), "cd9660");
  EXPECT_STREQ(vfs_getopts(l, "ssector", &e), "1234");
  int len = 0;
  void *v;
  ASSERT_EQ(vfs_getopt(l, "blob", &v, &len), 0);
  EXPECT_EQ(len, 2);
  vfs_freeopts(l);
  free_mntarg(ma);
  free_mntarg(nullptr);
}

TEST_F(MountOpts, MntargCarriesTheFirstCopyError) {
  user_memory mem(4096);
  // Nine bytes are the eight characters and the terminator, which is the length recorded below;
  // the limit of 64 is not.
  memcpy(mem.bytes() + 16, "/dev/md0", 9);
  struct mntarg *ma = mount_argsu(nullptr, "from", mem.ua(16), 64);
  ASSERT_EQ(ma->error, 0);
  ma = mount_argsu(ma, "none", nullptr, 64);  // no value: unchanged
  ASSERT_EQ(ma->len, 2);
  EXPECT_STREQ(static_cast<const char *>(ma->v[1].base), "/dev/md0");
  EXPECT_EQ(ma->v[1].len, 9u);
  ma = mount_argsu(ma, "bad", reinterpret_cast<void *>(uintptr_t{mem.end()}), 64);
  EXPECT_EQ(ma->error, EFAULT);
  ma = mount_arg(ma, "after", nullptr, 0);  // ignored once an error is carried
  ma = mount_argf(ma, "fmt", "%d", 1);
  // Still 2: neither the argument that failed nor those after it were added, and the later calls
  // kept the first error.
  EXPECT_EQ(ma->len, 2);
  EXPECT_EQ(ma->error, EFAULT);
  // Too long for the given limit.
  memset(mem.bytes() + 100, 'a', 200);
  mem.bytes()[300] = 0;
  // A record of its own is needed, since `ma` already carries EFAULT and would ignore this
  // argument. The string runs to 200 characters against a limit of 16.
  struct mntarg *ma2 = mount_argsu(nullptr, "long", mem.ua(100), 16);
  EXPECT_EQ(ma2->error, ENAMETOOLONG);
  // A record that carries an error still has to be freed.
  free_mntarg(ma2);
  free_mntarg(ma);
}

}  // namespace
