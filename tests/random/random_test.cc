// The entropy entry points, the random device and the Yarrow generator:
// the generator choice, the device's transfers, controls and closing, the
// harvest queues and the thread that drains them, the pools' reseeds, the
// output blocks and gates against libcrypto's own AES, and the blocking of
// an unseeded device.
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "board_dev.h"
#include "dev/random/nehemiah.h"
#include "dev/random/randomdev.h"
#include "dev/random/yarrow.h"
#include "kernel_threads.h"
#include "machine/identcpu.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "support/kuio.h"

// The kernel's pseudo-random numbers, by their link names (the host C
// library declares its own).
extern "C" unsigned long kern_random(void) __asm__("halvern_random");
extern "C" void kern_srandom(unsigned long seed) __asm__("halvern_srandom");

namespace {

using bytes = std::vector<uint8_t>;

// The kernel's structs are opaque room for libcrypto's own types, so the sizes must match exactly:
// a context larger than its struct would be written past the end of it.
static_assert(sizeof(struct yarrow_hash) == sizeof(SHA256_CTX), "the pools hold libcrypto's SHA-256 contexts");
static_assert(sizeof(struct yarrow_aes_schedule) == sizeof(AES_KEY), "the key holds libcrypto's schedule");

// AES-256-CBC with a zero vector and no padding, as the library's EVP
// interface computes it.
bytes aes_cbc(const uint8_t key[32], const bytes &in) {
  // The input must be a multiple of 16 bytes, since padding is off; the callers here pass one
  // 32-byte counter. The output buffer has one spare cipher block, and the final resize cuts it to
  // the bytes the two calls reported.
  bytes out(in.size() + 16);
  uint8_t iv[16] = {};
  int n = 0, m = 0;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
  // With padding left on, the final call would append a whole block, and a 32-byte counter would
  // give 48 bytes instead of 32.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(c, out.data() + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Lays the four words out in order, each least significant byte first, so 32 bytes form two AES
// blocks. A first word of 0x100000000 gives four zero bytes, then a 1 in byte 4.
bytes counter_bytes(const uint64_t counter[4]) {
  bytes b(32);
  for (int w = 0; w < 4; w++)
    for (int i = 0; i < 8; i++) b[static_cast<size_t>(8 * w + i)] = static_cast<uint8_t>(counter[w] >> (8 * i));
  return b;
}

std::string hex(const bytes &b) {
  std::string s;
  char two[3];
  for (uint8_t x : b) snprintf(two, sizeof two, "%02x", x), s += two;
  return s;
}

struct ucred root_cred{0}, user_cred{1001};

// A transfer on a kernel buffer through one of the device's entries.
int transfer(d_read_t *fn, uint8_t *buf, int len, uio_rw rw, int ioflag, int32_t *left = nullptr) {
  // The entry gets a null device, so this suits only entries that never look at it. Reads and
  // writes share one function type here; the direction travels in the transfer descriptor.
  kuio k(buf, len, rw);
  int error = fn(nullptr, &k.u, ioflag);
  // Copied out even when the entry fails, so a caller can see how much of the request was not
  // moved; 0 means all of it was.
  if (left != nullptr) *left = k.u.remaining;
  return error;
}

// Entry points before any generator: read_random's bytes are the kernel's
// pseudo-random numbers, least significant byte first, and samples go
// nowhere.
TEST(random_entry, BeforeTheModuleReadsTakeSuccessiveRandomValues) {
  kern_srandom(1234);
  // Three values are drawn ahead as the expected sequence. Seeding again with the same number
  // makes read_random walk through the same three.
  uint32_t r1 = static_cast<uint32_t>(kern_random()), r2 = static_cast<uint32_t>(kern_random()),
           r3 = static_cast<uint32_t>(kern_random());
  kern_srandom(1234);
  uint8_t buf[8];
  memset(buf, 0xee, sizeof buf);
  ASSERT_EQ(read_random(buf, 6), 6);
  uint8_t want[6];
  // Six bytes are the four of the first value and the low two of the second. Copying from the
  // integers gives the least significant byte first on a little-endian host.
  memcpy(want, &r1, 4);
  memcpy(want + 4, &r2, 2);
  EXPECT_EQ(memcmp(buf, want, 6), 0);
  // The fill after the sixth byte must survive: a read that stored whole 4-byte values would have
  // overwritten it.
  EXPECT_EQ(buf[6], 0xee);
  // The unused upper half of the second value is thrown away, so the next draw is the third value.
  EXPECT_EQ(static_cast<uint32_t>(kern_random()), r3) << "six bytes took two values";
  uint8_t s[4] = {1, 2, 3, 4};
  random_harvest(s, sizeof s, 2, 0, RANDOM_INTERRUPT);  // no harvester: nothing happens
}

TEST(random_entry, TheProcessorsEnabledGeneratorIsChosenElseYarrow) {
  // Bit 2 says the generator is present and bit 3 that it is enabled; 0xc sets both and 0x4 only
  // the first.
  constexpr uint32_t kEdxBoth = 0xc, kEdxPresent = 0x4;
  // The stepping is the low four bits of leaf 1's eax: 0x693 is stepping 3, 0x692 stepping 2 and
  // 0x69f stepping 15. The eax of leaf 0xc0000000 is the highest extended leaf, so 0 there means
  // the feature bits in 0xc0000001 must not be believed. Only the first row meets every condition.
  const struct {
    const char *what;
    int cpu_class;
    uint32_t leaf1_eax, ext_eax, ext_edx;
    bool hardware;
  } cases[] = {
      {"stepping 3 with the generator present and enabled", CPUCLASS_586, 0x693, 0xc0000001, kEdxBoth, true},
      {"a later stepping", CPUCLASS_686, 0x69f, 0xc0000002, kEdxBoth, false},
      {"stepping 2", CPUCLASS_586, 0x692, 0xc0000001, kEdxBoth, false},
      {"present but not enabled", CPUCLASS_586, 0x693, 0xc0000001, kEdxPresent, false},
      {"no extended leaves", CPUCLASS_586, 0x693, 0, kEdxBoth, false},
      {"a 486", CPUCLASS_486, 0x693, 0xc0000001, kEdxBoth, false},
  };
  // The processor class is global to the test binary. The loop uses only non-fatal checks, so the
  // restoring lines after it run even when a case fails.
  int saved = cpu_class;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const board_cpuid_leaf table[] = {
        {1, c.leaf1_eax, 0, 0, 0}, {0xc0000000, c.ext_eax, 0, 0, 0}, {0xc0000001, 0, 0, 0, c.ext_edx}};
    board_set_cpuid_table(table, 3);
    cpu_class = c.cpu_class;
    // Cleared for each case, so the name, the seeded flag and the read function can only come from
    // this call.
    struct random_gen_ops ops = {};
    random_ident_hardware(&ops);
    EXPECT_STREQ(ops.ident, c.hardware ? "Hardware, VIA Nehemiah" : "Software, Yarrow");
    EXPECT_EQ(ops.seeded, 1);
    EXPECT_EQ(ops.read, c.hardware ? random_nehemiah_read : random_yarrow_read);
  }
  board_set_cpuid_table(nullptr, 0);
  cpu_class = saved;
}

// The random module with Yarrow and its thread, loaded on a verbose boot.
class random_device : public KernelThreads {
 protected:
  struct proc p = {};
  struct thread td = {};
  // Prepares locks, credentials and sysctls before loading, since loading already uses the
  // kernel's services.
  void SetUp() override {
    KernelThreads::SetUp();
    // Giant is a global that outlives a test, so only the first fixture to run may initialize it.
    if (!mtx_initialized(&Giant)) mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
    sysctl_register_all(nullptr);
    if (!mtx_initialized(&p.p_mtx)) mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF);
    td.td_proc = &p;
    td.td_ucred = &root_cred;
    p.p_ucred = &root_cred;
    // Set anew for each test, so a test that raises the level need not lower it again.
    securelevel = -1;
    board_set_cpuid_table(nullptr, 0);
    bootverbose = 1;
    // Takes away the console text printed so far, so that what a test finds there afterwards comes
    // from the load or later.
    take_kout();
    load();
  }
  void TearDown() override {
    // A test may already have unloaded the module itself; the flag prevents a second unload. This
    // comes before the base class's teardown because unloading waits for the module's thread,
    // which needs the thread support still in place.
    if (loaded) unload();
    bootverbose = 0;
    KernelThreads::TearDown();
  }
  void load() {
    // A failed assertion returns from here before the flag is set, so teardown does not unload a
    // module that never loaded.
    ASSERT_EQ(random_modevent(nullptr, MOD_LOAD, nullptr), 0);
    loaded = true;
  }
  void unload() {
    ASSERT_EQ(random_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
    loaded = false;
  }
  // Lets the thread make one pass: thread 0 naps past its interval.
  void let_thread_run() {
    // Nothing wakes the address of a local variable, so this sleep ends only by its timeout, one
    // tick more than a tenth of a second. With hz at 100 that is 11 ticks.
    int chan = 0;
    tsleep(&chan, PUSER, "test", hz / 10 + 1);
  }
  // The size may be at most 64, the length of the sample buffer. The time stamp is fixed by
  // default so that equal calls queue equal samples, and the default of 0 bits keeps a sample from
  // counting towards a reseed.
  static void queue(enum esource src, uint8_t fill, u_int size = 16, uint64_t stamp = 77, u_int bits = 0) {
    uint8_t sample[64];
    memset(sample, fill, sizeof sample);
    random_harvest_internal(stamp, sample, size, bits, 0, src);
  }
  static int sysctl_int(const char *name, int *old, const int *nv = nullptr) {
    size_t len = sizeof(int);
    // One call returns the old value and, when a new one is given, stores it; a null new value
    // makes it a plain read.
    return kernel_sysctlbyname(&thread0, name, old, &len, nv, nv != nullptr ? sizeof(int) : 0, nullptr, 0);
  }
  // Read and blocks past the first gate, then a chosen key and counter.
  static void set_key(const uint8_t key[32], uint64_t c0) {
    // This read must come first: the first one after a load reseeds, which would replace a key
    // chosen before it.
    uint8_t b[32];
    ASSERT_EQ(random_yarrow_read(b, 32), 32);
    yarrow_encrypt_init(&random_state.key, key);
    memset(random_state.counter, 0, sizeof random_state.counter);
    // The counter is incremented before it is encrypted, so the first block a test sees belongs to
    // c0 + 1.
    random_state.counter[0] = c0;
    random_state.counter[3] = 0x0102030405060708ull;
    // Restarts the count towards the next gate, so a test can tell exactly which block triggers
    // it.
    random_state.outputblocks = 0;
  }
  bool loaded = false;
};

// The generator's own cases, on the same loaded module.
class yarrow : public random_device {};

TEST_F(random_device, TheModuleMakesTheDeviceAndItsAlias) {
  EXPECT_NE(take_kout().find("random: <entropy source, Software, Yarrow>\n"), std::string::npos);
  struct cdev *d = dev_lookup_name("random");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->si_uid, static_cast<uid_t>(UID_ROOT));
  EXPECT_EQ(d->si_gid, static_cast<gid_t>(GID_WHEEL));
  EXPECT_EQ(d->si_mode, 0666);
  EXPECT_EQ(minor(d), 0);
  EXPECT_NE(dev_lookup_name("urandom"), nullptr);
  // The device's entries run without Giant, so they must do their own locking.
  EXPECT_EQ(random_cdevsw.d_flags & D_NEEDGIANT, 0u);
  EXPECT_EQ(random_modevent(nullptr, MOD_SHUTDOWN, nullptr), 0);
  EXPECT_EQ(random_modevent(nullptr, MOD_QUIESCE, nullptr), EOPNOTSUPP);
  int v = -1;
  EXPECT_EQ(sysctl_int("kern.random.sys.seeded", &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(sysctl_int("kern.random.yarrow.bins", &v), 0);
  EXPECT_EQ(v, 10);
}

TEST_F(random_device, WrittenBytesAreHarvestedAndReadsNeedNoWait) {
  uint8_t in[20];
  for (int i = 0; i < 20; i++) in[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(transfer(random_write, in, 20, DIR_WRITE, 0), 0);
  // Cut into 16 and 4 bytes from source 0, counting no entropy.
  ASSERT_EQ(harvestfifo[RANDOM_WRITE].count, 2);
  struct harvest_event *e = harvestfifo[RANDOM_WRITE].head.first();
  EXPECT_EQ(e->size, 16u);
  EXPECT_EQ(memcmp(e->entropy, in, 16), 0);
  EXPECT_EQ(e->next.stqe_next->size, 4u);
  EXPECT_EQ(e->bits + e->next.stqe_next->bits, 0u);

  std::vector<uint8_t> out(5000, 0);
  int32_t left = -1;
  // The module is marked seeded at load, so a non-blocking read succeeds. 5000 bytes are 156
  // blocks of 32 and 8 bytes more, so the request also ends inside a block.
  ASSERT_EQ(transfer(random_read, out.data(), 5000, DIR_READ, O_NONBLOCK, &left), 0);
  EXPECT_EQ(left, 0);
  EXPECT_NE(out, std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(harvestfifo[RANDOM_WRITE].count, 0) << "the first read fed the queued samples in";
}

TEST_F(random_device, ControlsAndPolls) {
  const struct {
    u_long cmd;
    int error;
  } cmds[] = {{FIONBIO, 0}, {FIOASYNC, 0}, {0x4004667f, ENOTTY}, {0x8004667c, ENOTTY}, {0, ENOTTY}};
  // The two accepted commands succeed with a null argument: the entry does not read it.
  for (auto &c : cmds) EXPECT_EQ(random_ioctl(nullptr, c.cmd, nullptr, 0, &td), c.error) << std::hex << c.cmd;

  EXPECT_EQ(random_poll(nullptr, POLLOUT, &td), 0) << "no read interest";
  // Write readiness is not reported even when asked for along with reading.
  EXPECT_EQ(random_poll(nullptr, POLLIN | POLLOUT, &td), POLLIN);
  EXPECT_EQ(random_poll(nullptr, POLLRDNORM, &td), POLLRDNORM);
  random_systat.seeded = 0;
  EXPECT_EQ(random_poll(nullptr, POLLIN, &td), 0) << "unseeded: the generator records the poller";
  EXPECT_EQ(random_systat.rsel.si_thread, &td);
}

// Closing after a write reseeds from the slow pool only for the super-user
// at an open security level.
TEST_F(random_device, OnlyAPrivilegedWritersCloseReseeds) {
  // Flag 0x1 is open for reading and 0x2 for writing. Each of the first three rows fails just one
  // condition: the credential, the level, or having been opened for writing. The last row shows
  // that level 0 still counts as open.
  const struct {
    const char *what;
    struct ucred *cred;
    int level;
    int flags;
    bool reseeds;
  } cases[] = {
      {"an ordinary user", &user_cred, -1, 0x3, false},
      {"root at level 1", &root_cred, 1, 0x2, false},
      {"root, opened for reading", &root_cred, -1, 0x1, false},
      {"root at level 0", &root_cred, 0, 0x2, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Thread and process get the same credential, so the outcome does not depend on which of them
    // the privilege check consults.
    td.td_ucred = p.p_ucred = c.cred;
    securelevel = c.level;
    random_systat.seeded = 0;
    // A marker: a slow reseed clears the sources' counts, so 99 still standing shows that none
    // ran, and 0 shows that the slow pool was used.
    random_state.pool[SLOW].source[RANDOM_KEYBOARD].bits = 99;
    uint8_t before[32];
    memcpy(before, random_state.key.key.key, 32);
    EXPECT_EQ(random_close(nullptr, c.flags, 0, &td), 0);
    EXPECT_EQ(memcmp(before, random_state.key.key.key, 32) != 0, c.reseeds);
    EXPECT_EQ(random_systat.seeded, c.reseeds ? 1 : 0);
    EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_KEYBOARD].bits, c.reseeds ? 0u : 99u);
  }
  random_systat.seeded = 1;
}

TEST_F(yarrow, QueuesHoldAtMost256OfASourceUntilTheThreadRuns) {
  // Without this first pass the thread would not yet be napping, and the samples below could be
  // drained at a moment the test does not control.
  let_thread_run();  // it starts and naps
  for (int i = 0; i < 300; i++) queue(RANDOM_KEYBOARD, static_cast<uint8_t>(i));
  queue(RANDOM_MOUSE, 0x40, 40);
  EXPECT_EQ(harvestfifo[RANDOM_KEYBOARD].count, 256) << "44 dropped";
  // The 256 keyboard samples and the one mouse sample hold buffers from the shared 1024; the
  // dropped ones took none.
  EXPECT_EQ(emptyfifo.count, 1024 - 257);
  struct harvest_event *last = nullptr;
  for (struct harvest_event *e = harvestfifo[RANDOM_KEYBOARD].head.first(); e != nullptr; e = e->next.stqe_next)
    last = e;
  // Kept samples have fills 0 to 255. Had the queue dropped its oldest instead, the last would be
  // sample 299, with fill 43.
  EXPECT_EQ(last->entropy[0], 255) << "the latest samples are the ones dropped";
  struct harvest_event *big = harvestfifo[RANDOM_MOUSE].head.first();
  EXPECT_EQ(big->size, 40u);
  EXPECT_EQ(big->source, RANDOM_MOUSE);
  EXPECT_EQ(big->entropy[15], 0x40);

  let_thread_run();
  EXPECT_EQ(harvestfifo[RANDOM_KEYBOARD].count, 0);
  EXPECT_EQ(harvestfifo[RANDOM_MOUSE].count, 0);
  EXPECT_EQ(emptyfifo.count, 1024);
  // Walking the list checks the links themselves; a lost or doubly linked buffer would not show in
  // the count field.
  int n = 0;
  for (struct harvest_event *e = emptyfifo.head.first(); e != nullptr; e = e->next.stqe_next) n++;
  EXPECT_EQ(n, 1024);
}

TEST_F(yarrow, AnInterruptSourceReseedsTheFastPoolOnItsNinetySeventhEvent) {
  let_thread_run();
  // Events go straight to random_process_event, past the queues, so the test decides their number
  // and order.
  auto event = [](int i) {
    struct harvest_event e = {};
    e.somecounter = static_cast<uint64_t>(i);
    e.bits = 2;
    e.source = RANDOM_INTERRUPT;
    return e;
  };
  uint8_t key[32];
  memcpy(key, random_state.key.key.key, 32);
  // Events alternate between the pools, so 192 of them put 96 into each, and at 2 bits apiece each
  // pool reaches 192. Only a count above the threshold reseeds; the next fast event makes it 194.
  for (int i = 0; i < 2 * 96; i++) {
    struct harvest_event e = event(i);
    random_process_event(&e);
  }
  EXPECT_EQ(random_state.pool[FAST].source[RANDOM_INTERRUPT].bits, 192u) << "at the threshold, not over it";
  EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_INTERRUPT].bits, 192u);
  EXPECT_EQ(memcmp(key, random_state.key.key.key, 32), 0);
  struct harvest_event e = event(192);
  random_process_event(&e);
  EXPECT_NE(memcmp(key, random_state.key.key.key, 32), 0) << "the 97th into the fast pool reseeds";
  EXPECT_EQ(random_state.pool[FAST].source[RANDOM_INTERRUPT].bits, 0u);
  EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_INTERRUPT].bits, 192u) << "the slow pool keeps its count";
  EXPECT_EQ(random_state.which, SLOW);

  // Fractions carry into bits at 1024.
  struct harvest_event f = event(0);
  f.bits = 0;
  f.frac = 700;
  random_process_event(&f);  // slow
  // Sent only to use up the fast pool's turn, so that both fractional events land in the slow
  // pool: 700 + 700 = 1400, which is one bit and 376 left over.
  random_process_event(&e);  // fast
  random_process_event(&f);
  EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_INTERRUPT].bits, 193u);
  EXPECT_EQ(random_state.pool[SLOW].source[RANDOM_INTERRUPT].frac, 376u);
}

// The parameters are brought into range at their next access.
TEST_F(yarrow, ParametersComeIntoRangeAtTheNextAccess) {
  // The rows show the limits: 4 to 64 for the gate interval, 2 to 16 for the bins, 64 to 256 for
  // the thresholds and at most 5 for the slow pool's source count. The on/off settings turn any
  // nonzero value, even -3, into 1.
  const struct {
    const char *name;
    int written, read_back;
  } cases[] = {
      {"kern.random.yarrow.gengateinterval", 300, 64}, {"kern.random.yarrow.gengateinterval", 4, 4},
      {"kern.random.yarrow.gengateinterval", 3, 4},    {"kern.random.yarrow.bins", 1, 2},
      {"kern.random.yarrow.bins", 17, 16},             {"kern.random.yarrow.fastthresh", 20, 64},
      {"kern.random.yarrow.slowthresh", 257, 256},     {"kern.random.yarrow.slowoverthresh", 9, 5},
      {"kern.random.sys.seeded", 7, 1},                {"kern.random.sys.harvest.swi", -3, 1},
      {"kern.random.sys.harvest.interrupt", 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    int old = -1;
    ASSERT_EQ(sysctl_int(c.name, &old, &c.written), 0);
    if (std::string(c.name) == "kern.random.yarrow.gengateinterval" && c.written == 300)
      EXPECT_EQ(random_state.gengateinterval, 300u) << "stored as written";
    int now = -1;
    // This read is the next access: the stored value is corrected before it is copied out, so 300
    // comes back as 64.
    ASSERT_EQ(sysctl_int(c.name, &now), 0);
    EXPECT_EQ(now, c.read_back);
  }
  // The last row switched interrupt harvesting off in a global; later tests need it on.
  harvest.interrupt = 1;
}

// Output blocks are AES-256-CBC encryptions of the incremented counter
// under the key; short reads share one block, long ones take new blocks.
TEST_F(yarrow, ReadsShareBlocksAndGatesRekeyFromTheOutput) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(0xa0 + i);
  // Starting at 41 makes the first three blocks those of counters 42, 43 and 44, computed
  // independently below.
  set_key(key, 41);
  uint64_t c[4] = {42, 0, 0, 0x0102030405060708ull};
  bytes b1 = aes_cbc(key, counter_bytes(c));
  c[0] = 43;
  bytes b2 = aes_cbc(key, counter_bytes(c));
  c[0] = 44;
  bytes b3 = aes_cbc(key, counter_bytes(c));

  uint8_t out[64];
  // Takes block 42 and hands out 10 of its bytes, leaving 22 for later short reads.
  ASSERT_EQ(random_yarrow_read(out, 10), 10);
  EXPECT_EQ(bytes(out, out + 10), bytes(b1.begin(), b1.begin() + 10));
  // A request of a block or more skips the leftover bytes and takes fresh blocks, so the 22 bytes
  // remain.
  ASSERT_EQ(random_yarrow_read(out, 64), 64) << "two new blocks";
  EXPECT_EQ(bytes(out, out + 32), b2);
  EXPECT_EQ(bytes(out + 32, out + 64), b3);
  // A short read stops at the end of the shared block instead of starting another, so callers must
  // use the returned count. The counter staying at 44 confirms it.
  ASSERT_EQ(random_yarrow_read(out, 30), 22) << "the rest of the first block";
  EXPECT_EQ(bytes(out, out + 22), bytes(b1.begin() + 10, b1.end()));
  EXPECT_EQ(random_state.counter[0], 44u);

  // The gate after the tenth block: the next counter's block becomes the key.
  for (int i = 3; i < 10; i++) ASSERT_EQ(random_yarrow_read(out, 32), 32);
  c[0] = 52;
  bytes gate_key = aes_cbc(key, counter_bytes(c));
  EXPECT_EQ(bytes(random_state.key.key.key, random_state.key.key.key + 32), gate_key);
  EXPECT_EQ(random_state.outputblocks, 0u);
  EXPECT_EQ(random_state.key.key.direction, 0u);
  EXPECT_EQ(random_state.key.key.key_len, 256u);
}

// The first read does not answer from the all-zero key: the samples queued
// so far go into the pools and the fast pool reseeds first, so the output
// follows from the samples.
TEST_F(yarrow, TheFirstReadReseedsFromTheQueuedSamples) {
  auto first_output = [this](uint8_t fill) {
    // Reloading starts the generator afresh, so each output depends only on the samples queued
    // below. The thread gets no turn before the read, which therefore has to drain the queues
    // itself.
    unload();
    load();
    queue(RANDOM_KEYBOARD, fill, 16, 1000);
    queue(RANDOM_INTERRUPT, fill, 8, 2000, 2);
    bytes out(32);
    EXPECT_EQ(read_random(out.data(), 32), 32);
    EXPECT_EQ(harvestfifo[RANDOM_KEYBOARD].count + harvestfifo[RANDOM_INTERRUPT].count, 0);
    return out;
  };
  // The run with fill 1 is repeated after the one with fill 2, which also shows that nothing
  // carries over a reload.
  bytes a = first_output(1), b = first_output(2), again = first_output(1);
  EXPECT_EQ(a, again) << "the same samples give the same key";
  EXPECT_NE(a, b);
  EXPECT_NE(bytes(random_state.key.key.key, random_state.key.key.key + 32), bytes(32, 0));
  // What the zero key would have given after the first gate.
  uint8_t zero[32] = {};
  uint64_t c[4] = {1, 0, 0, 0};
  bytes gated = aes_cbc(zero, counter_bytes(c));
  c[0] = 2;
  EXPECT_NE(a, aes_cbc(gated.data(), counter_bytes(c)));
}

TEST_F(yarrow, AnUnseededDeviceBlocksUntilTheNextReseed) {
  const int zero = 0;
  int old = -1;
  ASSERT_EQ(sysctl_int("kern.random.sys.seeded", &old, &zero), 0);
  uint8_t buf[16];
  EXPECT_EQ(transfer(random_read, buf, 16, DIR_READ, O_NONBLOCK), EWOULDBLOCK);
  int error = -1;
  int32_t left = -1;
  // The thread writes to this function's locals through references, so it must finish before the
  // test returns. Starting error and left at -1 makes their later zeros proof that the read
  // completed.
  kthread *reader = spawn(100, [&] { error = transfer(random_read, buf, 16, DIR_READ, 0, &left); });
  run_all();
  EXPECT_FALSE(reader->done);
  EXPECT_NE(take_kout().find("Entropy device is blocking.\n"), std::string::npos);
  EXPECT_STREQ(reader->td.td_wmesg, "block");
  // The reseed marks the device seeded and wakes the sleeper, which only gets to run in the
  // following run_all.
  reseed(FAST);
  run_all();
  EXPECT_TRUE(reader->done);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(random_systat.seeded, 1);
}

TEST_F(yarrow, StopWaitsForTheThreadAndRestoresTheEntryPoints) {
  let_thread_run();
  // Leaves a sample pending, so the module is stopped with a queue that is not empty.
  queue(RANDOM_KEYBOARD, 3);
  unload();
  EXPECT_EQ(random_kthread_control, 1) << "\"yarrow\" has ended";
  EXPECT_EQ(dev_lookup_name("random"), nullptr);
  EXPECT_EQ(dev_lookup_name("urandom"), nullptr);
  // With the generator gone, read_random must again return the kernel's pseudo-random numbers, as
  // before any load.
  kern_srandom(99);
  uint32_t r = static_cast<uint32_t>(kern_random());
  kern_srandom(99);
  uint32_t got = 0;
  ASSERT_EQ(read_random(&got, 4), 4);
  EXPECT_EQ(got, r);
}

// The real peer: a block equals what openssl enc makes of the counter.
TEST_F(yarrow, BlocksMatchOpensslEnc) {
  FILE *probe = popen("command -v openssl", "r");
  char path[256] = "";
  // popen starts a shell and so succeeds even without the command; only a line of output shows
  // that it was found.
  bool have = probe != nullptr && fgets(path, sizeof path, probe) != nullptr;
  if (probe != nullptr) pclose(probe);
  if (!have) GTEST_SKIP() << "no openssl command (Debian package openssl): no peer to compare with";
  bytes key(32);
  for (int i = 0; i < 32; i++) key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
  // The two blocks read next use counters 0xffffffff and 0x100000000, either side of the carry.
  set_key(key.data(), 0xfffffffeull);
  uint8_t out[64];
  ASSERT_EQ(random_yarrow_read(out, 64), 64);

  for (uint64_t c0 : {0xffffffffull, 0x100000000ull}) {  // the carry into the high word
    uint64_t c[4] = {c0, 0, 0, 0x0102030405060708ull};
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char input[] = "/tmp/yarrow_counter.XXXXXX";
    int fd = mkstemp(input);
    ASSERT_GE(fd, 0);
    bytes in = counter_bytes(c);
    ASSERT_EQ(write(fd, in.data(), in.size()), 32);
    close(fd);
    std::string cmd = "openssl enc -aes-256-cbc -nopad -K " + hex(key) + " -iv " + std::string(32, '0') + " -in " +
                      input;
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // Larger than the 32 bytes expected, so surplus output would show as a length mismatch; a
    // failed command leaves it empty and fails the comparison too.
    bytes peer(64);
    size_t n = fread(peer.data(), 1, peer.size(), f);
    pclose(f);
    unlink(input);
    peer.resize(n);
    size_t at = c0 == 0xffffffffull ? 0 : 32;
    EXPECT_EQ(bytes(out + at, out + at + 32), peer) << std::hex << c0;
  }
}

}  // namespace
