// Capture descriptors' buffers: records laid out at 4-byte offsets, the
// rotation when the store buffer fills, drops while the reader holds the
// other buffer, the wake rules, the reset and the statistics record.

#include "net/bpf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "sys/mbuf.h"
#include "sys/time.h"

namespace {
int wakeups, selwakes, knotes, signals, last_sig;
}

extern "C" {
void __wrap_microtime(struct timeval *tv) {
  tv->tv_sec = 0x11223344;
  tv->tv_usec = 654321;
}
void __wrap_wakeup(void *) { wakeups++; }
void __wrap_selwakeuppri(struct selinfo *, int pri) {
  EXPECT_EQ(pri, 26);
  selwakes++;
}
void __wrap_knote(struct knlist *, long, int) { knotes++; }
void __wrap_pgsigio(struct sigio **, int sig, int) {
  signals++;
  last_sig = sig;
}
}

namespace {

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class bpfDesc : public ::testing::Test {
 protected:
  struct capture_desc d;
  std::vector<uint8_t> pkt;
  void SetUp() override {
    wakeups = selwakes = knotes = signals = 0;
    memset(&d, 0, sizeof d);
    bpf_desc_init(&d, "bpf0");
    d.cd_bufsize = 512;
    ASSERT_EQ(bpf_allocbufs(&d), 0);
    for (int i = 0; i < 600; i++) pkt.push_back(static_cast<uint8_t>(i * 7 + 1));
    mtx_lock(&d.cd_mtx);
  }
  void TearDown() override {
    mtx_unlock(&d.cd_mtx);
    bpf_freed(&d);
    EXPECT_EQ(kmem::blocks(M_BPF), 0);
  }
  void catch_flat(u_int len, u_int snap, u_int hdrlen = 62) {
    catchpacket(&d, pkt.data(), len, snap, hdrlen, bpf_bcopy);
  }
};

TEST_F(bpfDesc, DefaultsOfANewDescriptor) {
  struct capture_desc fresh;
  memset(&fresh, 0, sizeof fresh);
  bpf_desc_init(&fresh, "bpf3");
  EXPECT_EQ(fresh.cd_bufsize, 4096);
  EXPECT_EQ(fresh.cd_sig, 23);
  EXPECT_EQ(fresh.cd_seesent, 1);
  EXPECT_EQ(fresh.cd_state, BPF_IDLE);
  bpf_freed(&fresh);
}

// Records at offsets rounded up to 4, the header fields exact, the caplen
// the smaller of the filter result and the packet, and no wake while the
// buffer has room and immediate mode is off.
TEST_F(bpfDesc, RecordsAlignedAndExact) {
  catch_flat(21, 0xffffffff);  // 62 + 21 = 83 bytes
  catch_flat(100, 10);         // at 84: 62 + 10 = 72 bytes
  ASSERT_EQ(d.cd_storelen, 84 + 72);
  const uint8_t *r = d.cd_store;
  EXPECT_EQ(le32(r + 0), 0x11223344u);
  EXPECT_EQ(le32(r + 4), 654321u);
  EXPECT_EQ(le32(r + 8), 21u);
  EXPECT_EQ(le32(r + 12), 21u);
  EXPECT_EQ(r[16] | r[17] << 8, 62);
  EXPECT_EQ(memcmp(r + 62, pkt.data(), 21), 0);
  r = d.cd_store + 84;
  EXPECT_EQ(le32(r + 8), 10u);
  EXPECT_EQ(le32(r + 12), 100u);  // the whole packet's length
  EXPECT_EQ(memcmp(r + 62, pkt.data(), 10), 0);
  EXPECT_EQ(wakeups, 0);
  EXPECT_EQ(d.cd_dropped, 0u);
}

// A record that does not fit rotates the buffers and wakes the reader; a
// further one while the reader still holds the other buffer is dropped.
TEST_F(bpfDesc, RotateThenDropWhileHeld) {
  catch_flat(200, 0xffffffff);  // 262
  catch_flat(180, 0xffffffff);  // at 264: 242 -> 506
  EXPECT_EQ(wakeups, 0);
  uint8_t *first = d.cd_store;
  catch_flat(50, 0xffffffff);  // 506 is already 4-aligned: 506 + 112 > 512
  EXPECT_EQ(d.cd_hold, first);
  EXPECT_EQ(d.cd_holdlen, 506);
  EXPECT_EQ(d.cd_free, nullptr);
  EXPECT_EQ(d.cd_storelen, 112);
  EXPECT_EQ(wakeups, 1);
  EXPECT_EQ(selwakes, 1);
  EXPECT_EQ(knotes, 1);
  catch_flat(450, 0xffffffff);  // 112 + 512 does not fit, and there is no free buffer
  EXPECT_EQ(d.cd_dropped, 1u);
  EXPECT_EQ(d.cd_storelen, 112);
  EXPECT_EQ(wakeups, 1);
  // The reader gives the buffer back; the next full record rotates again.
  d.cd_free = d.cd_hold;
  d.cd_hold = nullptr;
  d.cd_holdlen = 0;
  catch_flat(600, 0xffffffff);
  EXPECT_EQ(d.cd_holdlen, 112);
  EXPECT_EQ(d.cd_storelen, 512);  // a packet larger than the buffer is cut to it
  EXPECT_EQ(le32(d.cd_store + 8), 512u - 62u);
  EXPECT_EQ(le32(d.cd_store + 12), 600u);
}

// A 32-byte buffer cannot hold a 60-byte record header: nothing is stored
// and the packet is counted as dropped.
TEST_F(bpfDesc, BufferSmallerThanHeaderDrops) {
  mtx_unlock(&d.cd_mtx);
  bpf_freed(&d);
  memset(&d, 0, sizeof d);
  bpf_desc_init(&d, "bpf0");
  d.cd_bufsize = 32;
  ASSERT_EQ(bpf_allocbufs(&d), 0);
  mtx_lock(&d.cd_mtx);
  catch_flat(10, 0xffffffff, 60);
  catch_flat(0, 0xffffffff, 60);
  EXPECT_EQ(d.cd_dropped, 2u);
  EXPECT_EQ(d.cd_storelen, 0);
  EXPECT_EQ(d.cd_hold, nullptr);
  EXPECT_EQ(wakeups, 0);
}

struct wake_case {
  const char *name;
  uint8_t immediate, state;
  int async;
  bool owner;
  int wakes, sigs;
  uint8_t state_after;
};

// Which stored packets wake the reader and signal the owner.
TEST_F(bpfDesc, WakeRules) {
  const wake_case cases[] = {
      {"idle", 0, BPF_IDLE, 0, false, 0, 0, BPF_IDLE},
      {"immediate", 1, BPF_IDLE, 0, false, 1, 0, BPF_IDLE},
      {"timed_out_stays", 0, BPF_TIMED_OUT, 0, false, 1, 0, BPF_TIMED_OUT},
      {"waiting_not_woken", 0, BPF_WAITING, 0, false, 0, 0, BPF_WAITING},
      {"immediate_waiting_idles", 1, BPF_WAITING, 0, false, 1, 0, BPF_IDLE},
      {"async_with_owner", 1, BPF_IDLE, 1, true, 1, 1, BPF_IDLE},
      {"async_without_owner", 1, BPF_IDLE, 1, false, 1, 0, BPF_IDLE},
      {"owner_not_async", 1, BPF_IDLE, 0, true, 1, 0, BPF_IDLE},
  };
  for (const wake_case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_d(&d);
    wakeups = signals = 0;
    d.cd_immediate = c.immediate;
    d.cd_state = c.state;
    d.cd_async = c.async;
    d.cd_sigio = c.owner ? reinterpret_cast<struct sigio *>(&d) : nullptr;
    d.cd_sig = 30;
    catch_flat(20, 0xffffffff);
    EXPECT_EQ(wakeups, c.wakes);
    EXPECT_EQ(signals, c.sigs);
    if (c.sigs) EXPECT_EQ(last_sig, 30);
    EXPECT_EQ(d.cd_state, c.state_after);
  }
  d.cd_sigio = nullptr;
}

TEST_F(bpfDesc, TimerWakesOnlyAWaitingReaderWithData) {
  d.cd_state = BPF_WAITING;
  mtx_unlock(&d.cd_mtx);
  bpf_timed_out(&d);
  mtx_lock(&d.cd_mtx);
  EXPECT_EQ(d.cd_state, BPF_TIMED_OUT);
  EXPECT_EQ(wakeups, 0);  // nothing stored
  d.cd_state = BPF_WAITING;
  catch_flat(8, 0xffffffff);
  mtx_unlock(&d.cd_mtx);
  bpf_timed_out(&d);
  mtx_lock(&d.cd_mtx);
  EXPECT_EQ(d.cd_state, BPF_TIMED_OUT);
  EXPECT_EQ(wakeups, 1);
  // An idle descriptor's timer does nothing.
  d.cd_state = BPF_IDLE;
  mtx_unlock(&d.cd_mtx);
  bpf_timed_out(&d);
  mtx_lock(&d.cd_mtx);
  EXPECT_EQ(d.cd_state, BPF_IDLE);
  EXPECT_EQ(wakeups, 1);
}

TEST_F(bpfDesc, ResetReturnsHoldAndClearsCounters) {
  catch_flat(200, 0xffffffff);
  catch_flat(200, 0xffffffff);  // rotates
  ASSERT_NE(d.cd_hold, nullptr);
  uint8_t *held = d.cd_hold;
  d.cd_seen = 5;
  d.cd_matched = 4;
  d.cd_dropped = 3;
  reset_d(&d);
  EXPECT_EQ(d.cd_hold, nullptr);
  EXPECT_EQ(d.cd_free, held);
  EXPECT_EQ(d.cd_storelen, 0);
  EXPECT_EQ(d.cd_holdlen, 0);
  EXPECT_EQ(d.cd_seen + d.cd_matched + d.cd_dropped, 0u);
}

// Packets in mbuf chains are copied across the mbufs.
TEST_F(bpfDesc, ChainCopy) {
  struct mbuf m[3];
  memset(m, 0, sizeof m);
  size_t cuts[] = {5, 17, 40};
  size_t from = 0;
  for (int i = 0; i < 3; i++) {
    m[i].m_data = pkt.data() + from;
    m[i].m_len = static_cast<int32_t>(cuts[i] - from);
    m[i].m_next = i < 2 ? &m[i + 1] : nullptr;
    from = cuts[i];
  }
  catchpacket(&d, &m[0], 40, 30, 60, bpf_mcopy);
  EXPECT_EQ(le32(d.cd_store + 8), 30u);
  EXPECT_EQ(le32(d.cd_store + 12), 40u);
  EXPECT_EQ(memcmp(d.cd_store + 60, pkt.data(), 30), 0);
}

// A chain shorter than the bytes asked for is fatal.
TEST_F(bpfDesc, ChainCopyOfAShortChainPanics) {
  struct mbuf m;
  memset(&m, 0, sizeof m);
  m.m_data = pkt.data();
  m.m_len = 10;
  uint8_t out[20];
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the console is standard output
        bpf_mcopy(&m, out, sizeof out);
      },
      "bpf_mcopy");
}

TEST_F(bpfDesc, StatisticsRecordLayout) {
  d.cd_promisc = 1;
  d.cd_immediate = 1;
  d.cd_hdrcmplt = 1;
  d.cd_async = 1;
  d.cd_seen = 9;
  d.cd_dropped = 2;
  d.cd_matched = 7;
  d.cd_pid = 1234;
  d.cd_locked = 1;
  strcpy(d.cd_comm, "a-nineteen-char-cmd");
  struct capture_stat s;
  bpf_fill_stat(&d, "ge-0/0/0", &s);
  const auto *b = reinterpret_cast<const uint8_t *>(&s);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2] | b[3], 0);
  EXPECT_EQ(le32(b + 4), 1u);
  EXPECT_EQ(le32(b + 8), 1u);
  EXPECT_EQ(le32(b + 12), 1u);
  EXPECT_EQ(le32(b + 16), 9u);
  EXPECT_EQ(le32(b + 20), 2u);
  EXPECT_EQ(le32(b + 24), 7u);
  EXPECT_EQ(le32(b + 28), 23u);
  EXPECT_EQ(le32(b + 40), 512u);
  EXPECT_EQ(le32(b + 44), 1234u);
  EXPECT_STREQ(reinterpret_cast<const char *>(b + 48), "ge-0/0/0");
  EXPECT_STREQ(reinterpret_cast<const char *>(b + 108), "a-nineteen-char-cm");  // 18 characters
  EXPECT_EQ(le32(b + 128), 1u);
}

}  // namespace

namespace {

// Two descriptors on one tap: each counts what it sees and what its filter
// accepts, stores the filter's length after the tap's header length, and
// a sent packet skips the one that does not see sent packets.
TEST(bpfTap, DeliversToEveryDescriptor) {
  struct capture_tap tp;
  memset(&tp, 0, sizeof tp);
  mtx_init(&tp.ct_mtx, "bpf interface lock", nullptr, MTX_DEF);
  tp.ct_hdrlen = 62;
  struct capture_desc a, b;
  for (struct capture_desc *d : {&a, &b}) {
    memset(d, 0, sizeof *d);
    bpf_desc_init(d, "bpf0");
    ASSERT_EQ(bpf_allocbufs(d), 0);
    d->cd_tap = &tp;
    capture_desc_list::of(tp.ct_descs).insert_head(d);
  }
  // b keeps 4 bytes of IPv4 frames only, and does not see sent packets.
  static struct bpf_insn prog[] = {BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
                                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 1),
                                   BPF_STMT(BPF_RET | BPF_K, 4), BPF_STMT(BPF_RET | BPF_K, 0)};
  b.cd_rfilter = static_cast<struct bpf_insn *>(kern_malloc(sizeof prog, M_BPF, M_WAITOK));
  memcpy(b.cd_rfilter, prog, sizeof prog);
  b.cd_seesent = 0;
  u_char ip[20] = {};
  ip[12] = 0x08;
  u_char arp[20] = {};
  arp[12] = 0x08;
  arp[13] = 0x06;
  bpf_tap(&tp, ip, sizeof ip);
  bpf_tap(&tp, arp, sizeof arp);
  bpf_tap(&tp, arp, 0);  // nothing to capture
  bpf_deliver(&tp, ip, sizeof ip, sizeof ip, false, bpf_bcopy);
  EXPECT_EQ(a.cd_seen, 3u);
  EXPECT_EQ(a.cd_matched, 3u);
  EXPECT_EQ(b.cd_seen, 2u);
  EXPECT_EQ(b.cd_matched, 1u);
  EXPECT_EQ(b.cd_storelen, 66);
  EXPECT_EQ(le32(b.cd_store + 8), 4u);
  EXPECT_EQ(le32(b.cd_store + 12), 20u);
  EXPECT_EQ(a.cd_storelen, 84 + 84 + 82);  // 82-byte records at 0, 84 and 168
  for (struct capture_desc *d : {&a, &b}) {
    capture_desc_list::remove(d);
    bpf_freed(d);
  }
  mtx_destroy(&tp.ct_mtx);
  EXPECT_EQ(kmem::blocks(M_BPF), 0);
}

}  // namespace
