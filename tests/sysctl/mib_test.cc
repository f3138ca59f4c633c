// The fixed system nodes, the host-identity calls and the UUID generator.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "kernel_names.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mib.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/uuid.h"
#include "sys/bio.h"
#include "sys/smp.h"
#include "sys/vmmeter.h"
#include "machine/md_var.h"
#include "support/user_memory.h"

namespace {

// The cases pass these as the calling thread: the same write that root may make is expected to end
// in EPERM for someone. Calls also leave results in root's td_retval, so that array carries over
// from one case to the next.
struct ucred root_cred{0}, user_cred{1001};
struct thread root{&root_cred, {0, 0}, 0}, someone{&user_cred, {0, 0}, 0};

// 64 KiB of user memory at address 0.
constexpr uint32_t kUserSize = 0x10000;

class Mib : public ::testing::Test {
 protected:
  std::unique_ptr<user_memory> mem;
  unsigned char *user = nullptr;
  void SetUp() override {
    // Giant lives as long as the process while SetUp runs for every case, so it is initialised
    // only the first time.
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    // The static locks: rerun the lock stage's start-up records.
    struct sysinit **sipp;
    // The set holds start-up records of many stages; only those of SI_SUB_LOCK run here. Their
    // udata is const but func takes a plain void pointer, hence the cast.
    SET_FOREACH(sipp, sysinit_set) {
      if ((*sipp)->subsystem == SI_SUB_LOCK) (*sipp)->func(const_cast<void *>((*sipp)->udata));
    }
    sysctl_register_all(nullptr);
    mem = std::make_unique<user_memory>(kUserSize);
    user = mem->bytes();
    // The fill makes untouched bytes recognisable: a call that writes too much, or leaves out a
    // NUL, shows up against 0xee.
    memset(user, 0xee, kUserSize);
  }
  // The security level and both names are kernel globals, so they would leak into later cases;
  // FixedNodes, for one, expects kern.securelevel to read -1. The host ID is not reset here, so a
  // case that sets it must clear it itself.
  void TearDown() override {
    mem.reset();
    securelevel = -1;
    hostname[0] = domainname[0] = '\0';
  }
  // Returns a string node's value without its NUL, which the reported size counts: "i386" gives
  // got = 5 and four characters. An empty result stays empty instead of wrapping got - 1. A
  // failure comes back as text holding the errno, so a mismatch in a comparison shows the cause.
  static std::string text(const char *name) {
    char buf[1100];
    size_t len = sizeof buf, got = 0;
    int error = kernel_sysctlbyname(&root, name, buf, &len, nullptr, 0, &got, 0);
    return error ? "<error " + std::to_string(error) + ">" : std::string(buf, got ? got - 1 : 0);
  }
  // The odd starting value makes a read that stored nothing stand out from a real 0 or -1.
  static int32_t number(const char *name) {
    int32_t v = -12345;
    size_t len = sizeof v;
    EXPECT_EQ(kernel_sysctlbyname(&root, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
    return v;
  }
  static int set_number(struct thread *td, const char *name, int32_t v) {
    return kernel_sysctlbyname(td, name, nullptr, nullptr, &v, sizeof v, nullptr, 0);
  }
};

TEST_F(Mib, FixedNodes) {
  struct {
    const char *name;
    const char *value;
  } texts[] = {
      {"kern.ostype", "RAVEK"},      {"kern.ident", "QUORVAL"}, {"hw.machine_arch", "i386"},
      {"hw.machine", "i386"},        {"user.cs_path", ""},      {"kern.osrelease", osrelease},
      {"kern.version", version},     {"kern.bootfile", kernelname},
  };
  for (auto &t : texts) EXPECT_EQ(text(t.name), t.value) << t.name;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(std::string(version).rfind(std::string("RAVEK ") + osrelease + " #", 0), 0u);

  struct {
    const char *name;
    int32_t value;
  } numbers[] = {
      {"kern.osreldate", 601000}, {"kern.osrevision", 199506}, {"kern.argmax", 262144},
      {"kern.posix1version", 200112}, {"kern.ngroups", 16}, {"kern.job_control", 1},
      {"kern.saved_ids", 0}, {"hw.byteorder", 1234}, {"hw.pagesize", 4096},
      {"kern.securelevel", -1}, {"kern.secureconsole", 1}, {"user.tzname_max", 0},
      {"user.posix2_version", 0}, {"debug.sizeof.kinfo_proc", 768}, {"kern.hostid", 0},
  };
  for (auto &n : numbers) EXPECT_EQ(number(n.name), n.value) << n.name;

  // The top-level nodes and their descriptions.
  struct {
    const char *name;
    const char *descr;
  } tops[] = {{"sysctl", "Sysctl internal magic"}, {"kern", "High kernel, proc, limits &c"},
              {"vm", "Virtual memory"},          {"vfs", "File system"},
              {"net", "Network, (see socket.h)"}, {"debug", "Debugging"},
              {"hw", "hardware"},                {"machdep", "machine dependent"},
              {"user", "user-level"},            {"p1003_1b", "p1003_1b, (see p1003_1b.h)"},
              {"compat", "Compatibility code"},  {"security", "Security"}};
  for (auto &t : tops) {
    struct sysctl_oid *o = sysctl_find_oidname(t.name, &sysctl__children);
    ASSERT_NE(o, nullptr) << t.name;
    EXPECT_STREQ(o->oid_descr, t.descr);
  }
  // Read-only nodes stay so for the superuser.
  EXPECT_EQ(set_number(&root, "kern.osreldate", 1), EPERM);
  // A writable node accepts the same caller, so the EPERM above comes from the node being
  // read-only and not from root lacking privilege.
  EXPECT_EQ(set_number(&root, "debug.bootverbose", 2), 0);
  EXPECT_EQ(bootverbose, 2);
  bootverbose = 0;
}

// The memory nodes scale page counts to bytes in 32 bits, as on i386, and
// follow the globals the memory sizing fills.
TEST_F(Mib, ProcessorAndMemorySizes) {
  u_int saved_max = Maxmem, saved_real = realmem;
  int saved_phys = physmem;
  uint32_t saved_wired = cnt.v_wire_count;
  // The expected bytes are pages times 4096. In the first row hw.usermem is (0x7e00 - 0x200)
  // pages, or 0x7c00000 bytes, and hw.availpages stays a page count. The second row tells the
  // sources apart: hw.physmem follows Maxmem (0x10000 pages, 0x10000000 bytes), not physmem, whose
  // 0xfc00 pages would give 0xfc00000. In the last row 0x100001 real pages wrap to 0x1000.
  struct {
    u_int maxmem, realmem;
    int physmem;
    uint32_t wired;
    uint32_t physbytes, realbytes, userbytes, avail;
  } cases[] = {
      {0x8000, 0x8000, 0x7e00, 0x200, 0x8000000u, 0x8000000u, 0x7c00000u, 0x7e00},
      {0x10000, 0xff00, 0xfc00, 0, 0x10000000u, 0xff00000u, 0xfc00000u, 0xfc00},
      // 4 GB of pages: the byte count wraps as the 32-bit kernel's does.
      {0x100000, 0x100001, 0x100000, 0x1, 0u, 0x1000u, 0xfffff000u, 0x100000},
  };
  for (auto &c : cases) {
    Maxmem = c.maxmem;
    realmem = c.realmem;
    physmem = c.physmem;
    cnt.v_wire_count = c.wired;
    struct {
      const char *name;
      uint32_t want;
    } nodes[] = {{"hw.physmem", c.physbytes}, {"hw.realmem", c.realbytes},
                 {"hw.usermem", c.userbytes}, {"hw.availpages", c.avail}};
    for (auto &n : nodes) {
      // There is room for two words, but the node must report and write only 4 bytes; the second
      // word has to keep its pattern.
      uint32_t v[2] = {0xdeadbeef, 0xdeadbeef};
      size_t len = sizeof v, got = 0;
      ASSERT_EQ(kernel_sysctlbyname(&root, n.name, v, &len, nullptr, 0, &got, 0), 0) << n.name;
      EXPECT_EQ(got, 4u) << n.name;
      EXPECT_EQ(v[0], n.want) << n.name << " maxmem " << c.maxmem;
      EXPECT_EQ(v[1], 0xdeadbeefu) << n.name;
    }
    uint32_t v = 1;
    EXPECT_EQ(kernel_sysctlbyname(&root, "hw.physmem", nullptr, nullptr, &v, sizeof v, nullptr, 0), EPERM);
  }
  Maxmem = saved_max;
  realmem = saved_real;
  physmem = saved_phys;
  cnt.v_wire_count = saved_wired;

  EXPECT_EQ(number("hw.ncpu"), mp_ncpus);
  EXPECT_EQ(mp_ncpus, 1);
  EXPECT_EQ(number("debug.sizeof.proc"), static_cast<int32_t>(sizeof(struct proc)));
  EXPECT_EQ(number("debug.sizeof.bio"), static_cast<int32_t>(sizeof(struct bio)));
}

TEST_F(Mib, SecureLevelOnlyRises) {
  // The rows form one sequence, each starting from the level the previous one left. Setting the
  // current level again (1 over 1) is allowed; anything below it is refused even to root, and a
  // refusal leaves the level as it was.
  struct {
    struct thread *td;
    int32_t value;
    int error;
    int32_t after;
  } steps[] = {
      {&someone, 1, EPERM, -1}, {&root, 1, 0, 1},  {&root, -1, EPERM, 1},
      {&root, 0, EPERM, 1},     {&root, 1, 0, 1},  {&root, 3, 0, 3},
  };
  for (auto &s : steps) {
    EXPECT_EQ(set_number(s.td, "kern.securelevel", s.value), s.error) << s.value;
    EXPECT_EQ(number("kern.securelevel"), s.after);
  }
  // With this switch on, the level may drop again. It is a global, so it is turned off straight
  // after the one write that needs it.
  regression_securelevel_nonmonotonic = 1;
  EXPECT_EQ(set_number(&root, "kern.securelevel", -1), 0);
  regression_securelevel_nonmonotonic = 0;
  EXPECT_EQ(securelevel, -1);
}

TEST_F(Mib, HostAndDomainNames) {
  // Host name through the old calls.
  memcpy(user + 0x100, "gate", 4);
  // The length covers the four letters only, and the byte after them in user memory is 0xee, so
  // the kernel must add the NUL itself for hostname to read "gate".
  struct gethostname_args s = {0x100, 4};
  EXPECT_EQ(osethostname(&someone, &s), EPERM);
  ASSERT_EQ(osethostname(&root, &s), 0);
  EXPECT_STREQ(hostname, "gate");
  struct gethostname_args g = {0x200, 64};
  ASSERT_EQ(ogethostname(&root, &g), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(user + 0x200), "gate");
  EXPECT_EQ(text("kern.hostname"), "gate");

  // Host ID.
  struct sethostid_args id = {0x1234};
  EXPECT_EQ(osethostid(&someone, &id), EPERM);
  EXPECT_EQ(osethostid(&root, &id), 0);
  // Cleared first so that 0x1234 can only have come from the call, which returns the ID through
  // td_retval and not through its own result.
  root.td_retval[0] = 0;
  EXPECT_EQ(ogethostid(&root, nullptr), 0);
  EXPECT_EQ(root.td_retval[0], 0x1234);
  hostid = 0;
  EXPECT_EQ(oquota(&root, nullptr), 78);

  // Domain name lengths.
  memset(user + 0x1000, 'd', 300);
  // The longest name accepted is 255 characters; 256 is refused although 300 readable bytes lie at
  // the address, so EINVAL comes from the length. The name is emptied before each row, so the
  // stored length belongs to that row alone. The last row must stay last: the reads below expect
  // its "ddd".
  struct {
    struct thread *td;
    int32_t len;
    int error;
    size_t stored;
  } cases[] = {{&someone, 3, EPERM, 0}, {&root, 256, EINVAL, 0}, {&root, 255, 0, 255}, {&root, 3, 0, 3}};
  for (auto &c : cases) {
    domainname[0] = '\0';
    struct getdomainname_args a = {0x1000, c.len};
    EXPECT_EQ(kern_setdomainname(c.td, &a), c.error) << c.len;
    EXPECT_EQ(strlen(domainname), c.stored);
  }
  EXPECT_STREQ(domainname, "ddd");
  // A buffer shorter than the name gets as many bytes as it holds and no NUL: with length 2 the
  // third byte is still the fill.
  struct getdomainname_args out = {0x2000, 2};
  EXPECT_EQ(kern_getdomainname(&root, &out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(user + 0x2000), 3), "dd\xee");
  out.len = 100;
  EXPECT_EQ(kern_getdomainname(&root, &out), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(user + 0x2000), "ddd");
}

TEST_F(Mib, UnameFields) {
  strcpy(hostname, "router1");
  struct uname_args a = {0x400};
  ASSERT_EQ(kern_uname(&root, &a), 0);
  // The record is a row of 32-byte fields: system name, host name, release, version and machine,
  // at offsets 0, 32, 64, 96 and 128.
  const char *u = reinterpret_cast<const char *>(user + 0x400);
  EXPECT_STREQ(u, "RAVEK");
  EXPECT_STREQ(u + 32, "router1");
  EXPECT_STREQ(u + 64, osrelease);
  std::string v = version;
  // The version field carries only the part from '#' up to the next colon: a text such as "RAVEK x
  // #0: y" would give "#0".
  std::string expect = v.substr(v.find('#'), v.find(':', v.find('#')) - v.find('#'));
  EXPECT_EQ(std::string(u + 96), expect);
  EXPECT_STREQ(u + 128, "i386");
  a.name = kUserSize - 100;  // the record runs out of user memory
  EXPECT_EQ(kern_uname(&root, &a), EFAULT);
}

TEST_F(Mib, UuidGeneration) {
  // Address 0 is valid user memory here, so the refusals come from the count alone. The largest
  // count accepted, 2048, is used below.
  struct uuidgen_args bad[] = {{0, 0}, {0, 2049}, {0, -1}};
  for (auto &b : bad) EXPECT_EQ(uuidgen(&root, &b), EINVAL) << b.count;

  // A counter that stands still, and the clock stepped to a known time;
  // the second step is made on the new counter alone.
  static struct timecounter still = {[](struct timecounter *) -> uint32_t { return 7; }, nullptr, ~0u, 1000000,
                                     "still", 1000000, nullptr, nullptr, {}};
  tc_init(&still);
  struct timespec at = {1700000100, 250000000};
  tc_setclock(&at);
  tc_setclock(&at);
  struct uuidgen_args a = {0, 2048};
  ASSERT_EQ(uuidgen(&root, &a), 0);
  // UUID time counts 100 ns ticks from October 1582: seconds times 10000000, plus 250000000 ns /
  // 100 = 2500000, plus the ticks between that date and 1970.
  uint64_t expect_first = (static_cast<uint64_t>(1700000100) * 10000000 + 2500000 + 0x01b21dd213814000ULL);
  auto *u = reinterpret_cast<struct uuid *>(user);
  for (int i = 0; i < 2048; i++) {
    // Puts the 60-bit time together from its 32, 16 and 12-bit parts; the mask drops the version
    // in the top four bits. The difference checked next is unsigned, so a time later than expected
    // wraps to a huge value and fails too.
    uint64_t t = u[i].time_low | static_cast<uint64_t>(u[i].time_mid) << 32 |
                 static_cast<uint64_t>(u[i].time_hi_and_version & 0xfff) << 48;
    // Truncated fractions may lose one tick.
    ASSERT_LE(expect_first + i - t, 1u) << i;
    // The clock stands still, yet neighbours must differ by exactly one tick. Since the clock
    // sequence and node are the same throughout the batch, time is the only thing that keeps its
    // identifiers apart.
    if (i > 0) {
      uint64_t p = u[i - 1].time_low | static_cast<uint64_t>(u[i - 1].time_mid) << 32 |
                   static_cast<uint64_t>(u[i - 1].time_hi_and_version & 0xfff) << 48;
      ASSERT_EQ(t, p + 1);
    }
    EXPECT_EQ(u[i].time_hi_and_version >> 12, 1);                 // version 1
    EXPECT_EQ(u[i].clock_seq_hi_and_reserved & 0xc0, 0x80);       // variant
    EXPECT_EQ(u[i].clock_seq_hi_and_reserved, u[0].clock_seq_hi_and_reserved);
    EXPECT_EQ(u[i].clock_seq_low, u[0].clock_seq_low);
    EXPECT_EQ(memcmp(u[i].node, u[0].node, 6), 0);
  }
  EXPECT_EQ(u[0].node[0] & 1, 1);  // a random node is marked multicast

  // A record takes 16 bytes, so 20 bytes hold the first one and only 4 bytes of the second.
  a.store = kUserSize - 20;  // the second record faults
  EXPECT_EQ(uuidgen(&root, &a), EFAULT);
}

TEST_F(Mib, UuidTextAndByteForms) {
  // The digits run in order through the fields, so a swapped or misplaced byte is easy to see in
  // the text and in both byte forms.
  struct uuid u = {0x01234567, 0x89ab, 0x1cde, 0x8f, 0x01, {0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};
  char buf[UUID_BUFSZ];
  // The result is the text length without the NUL: 32 digits and 4 hyphens.
  EXPECT_EQ(snprintf_uuid(buf, sizeof buf, &u), 36);
  EXPECT_STREQ(buf, "01234567-89ab-1cde-8f01-23456789abcd");

  uint8_t be[16], le[16];
  be_uuid_enc(be, &u);
  le_uuid_enc(le, &u);
  const uint8_t want_be[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x1c, 0xde,
                               0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
  // Little-endian form reverses only the three time fields, of 4, 2 and 2 bytes; the clock
  // sequence and node bytes stay in the same order as in the big-endian form.
  const uint8_t want_le[16] = {0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xde, 0x1c,
                               0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd};
  EXPECT_EQ(memcmp(be, want_be, 16), 0);
  EXPECT_EQ(memcmp(le, want_le, 16), 0);
  struct uuid back;
  be_uuid_dec(be, &back);
  // Comparing whole structs works because the fields add up to 16 bytes with no padding between
  // them.
  EXPECT_EQ(memcmp(&back, &u, sizeof u), 0);
  le_uuid_dec(le, &back);
  EXPECT_EQ(memcmp(&back, &u, sizeof u), 0);
}

}  // namespace
