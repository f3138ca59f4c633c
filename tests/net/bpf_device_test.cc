// Capture devices and taps over a hand-made interface hierarchy: the
// device switch called as the device file system calls it, with sleeps,
// selector records and read timers recorded so that each wait can be
// ended as a timeout, a signal or by packets arriving meanwhile.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ifnet_fixture.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/bpf.h"
#include "net/bpf_dev.h"
#include "net/bpf_tap.h"
#include "net/if_local.h"
#include "net/if_tree.h"
#include "netinet/in_dfw.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventvar.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/sigio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/syslog.h"
#include "sys/ttycom.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "user_memory.h"

namespace {

using bytes = std::vector<uint8_t>;

// What a sleeping reader meets: the result of its sleep and what happens
// while it sleeps.
struct sleep_script {
  // The default is what msleep returns when its time runs out, so a test that scripts nothing gets
  // a timeout. A result of 0 stands for a wakeup and EINTR for a signal.
  int result = EWOULDBLOCK;
  // Runs inside the sleep, on the reader's own stack, so packets or a device removal can be made
  // to happen at that exact point without a second thread.
  std::function<void()> meanwhile;
  int sleeps = 0;
  // timo starts at -1 because 0 is a real argument, a sleep without limit.
  int pri = 0, timo = -1;
} sleeping;
int selrecords;
// -1 means that no callout has been set since SetUp or since a test put the value back.
int timer_ticks = -1;

}  // namespace

extern "C" {
// Returns at once with the scripted result, so a reader that loops until data comes must be given
// a result or a callback that ends the loop.
int __wrap_msleep(void *, struct mtx *mtx, int pri, const char *wmesg, int timo) {
  EXPECT_STREQ(wmesg, "bpf");
  sleeping.sleeps++;
  sleeping.pri = pri;
  sleeping.timo = timo;
  // msleep releases the mutex while it sleeps and holds it again on return. The callback needs the
  // same, because it enters the tap and detach paths while the reader is stopped here.
  if (sleeping.meanwhile) {
    mtx_unlock(mtx);
    sleeping.meanwhile();
    mtx_lock(mtx);
  }
  return sleeping.result;
}
void __wrap_selrecord(struct thread *, struct selinfo *) { selrecords++; }
// The function is not kept and never fires from here. Tests that need the timer to expire call
// bpf_timed_out themselves.
int __wrap_callout_reset(struct callout *, int ticks, void (*)(void *), void *) {
  timer_ticks = ticks;
  return 0;
}
}

namespace {

// Frames a device's raw output was handed.
std::vector<bytes> sent;
// The output routine owns the chain it is handed, so the bytes are copied out before the chain is
// freed.
int record_output(ifd_t *, struct mbuf *m) {
  bytes b(m_length(m, nullptr));
  m_copydata(m, 0, static_cast<int>(b.size()), b.data());
  sent.push_back(b);
  m_freem(m);
  return 0;
}

// The top byte is widened before the shift because p[3] << 24 as an int would overflow from 0x80
// up. The other three bytes stay within an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// len must be at least 14, since the addresses and the type are written without a check. The type
// goes in network order: 0x0806 gives f[12] = 0x08 and f[13] = 0x06.
bytes ether(uint16_t type, size_t len, uint8_t fill = 0x5a) {
  bytes f(len, fill);
  const uint8_t dst[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, src, 6);
  f[12] = static_cast<uint8_t>(type >> 8);
  f[13] = static_cast<uint8_t>(type);
  return f;
}

// The packet as an mbuf chain cut at the given offsets.
struct mbuf *chain_of(const bytes &p, std::vector<size_t> cuts = {}) {
  // The packet's end is added as the last cut, so the loop needs no special case for the
  // remainder: 80 bytes with the cut {30} become mbufs of 30 and 50 bytes. Cuts must ascend and
  // stay inside the packet.
  cuts.push_back(p.size());
  struct mbuf *head = nullptr, **tail = &head;
  size_t at = 0;
  for (size_t cut : cuts) {
    // The first mbuf alone carries a packet header, which is where the total length is set after
    // the loop.
    struct mbuf *m = head == nullptr ? m_gethead(M_WAITOK, MT_DATA) : m_getone(M_WAITOK, MT_DATA);
    // A piece must fit in one mbuf's data area, as nothing here splits it further. The largest the
    // tests build is 80 bytes.
    m->m_len = static_cast<int32_t>(cut - at);
    memcpy(m->m_data, p.data() + at, cut - at);
    at = cut;
    *tail = m;
    tail = &m->m_next;
  }
  head->m_pkthdr.len = static_cast<int32_t>(p.size());
  return head;
}

// Leaves the chain alone, unlike record_output, so a test can compare the caller's packet after a
// tap and still free it.
bytes flatten(struct mbuf *m) {
  bytes b(m_length(m, nullptr));
  m_copydata(m, 0, static_cast<int>(b.size()), b.data());
  return b;
}

// One record of a read buffer.
struct record {
  uint32_t caplen, datalen;
  uint16_t hdrlen;
  bytes data;
};
// Walks the buffer by the lengths found in it. The fixed part of a header is 18 bytes: 8 of time,
// 4 of caplen, 4 of datalen and 2 of hdrlen, so the walk stops when fewer remain.
std::vector<record> records(const bytes &buf) {
  std::vector<record> out;
  size_t at = 0;
  while (at + 18 <= buf.size()) {
    record r;
    r.caplen = le32(&buf[at + 8]);
    r.datalen = le32(&buf[at + 12]);
    r.hdrlen = static_cast<uint16_t>(buf[at + 16] | buf[at + 17] << 8);
    r.data.assign(buf.begin() + static_cast<long>(at + r.hdrlen),
                  buf.begin() + static_cast<long>(at + r.hdrlen + r.caplen));
    out.push_back(r);
    // The next record starts at the next multiple of 4: 62 + 200 = 262 moves on to 264, while 62 +
    // 42 = 104 stays. The last record may be unpadded, which can put the offset past the end and
    // simply ends the loop.
    at = (at + r.hdrlen + r.caplen + 3) & ~size_t{3};
  }
  return out;
}

// 0x06 is BPF_RET | BPF_K: the program returns k, the number of bytes to keep, and 0 refuses the
// packet.
struct bpf_insn ret(uint32_t k) { return {0x06, 0, 0, k}; }

// Each test starts with bpf0 open but not attached, and with the Ethernet device ge-0/0/0 at index
// 5. Requests, reads and writes go through bpf_cdevsw, so the helpers follow the same entry points
// as a user of the device.
class bpfDevice : public ::testing::Test {
 protected:
  iftest::hierarchy h;
  user_memory um{4 * 4096, 0x10000};
  ifd_t *ge = nullptr;
  struct cdev dev {};
  // Lets a test close the device itself to look at what is left, without TearDown closing it a
  // second time.
  bool open_ = false;

  static void SetUpTestSuite() {
    mbuf_zones_start();
    // This function runs once for each suite, and bpfMtap inherits it, so one process can come
    // here twice. The flag keeps the driver's start-up from being repeated.
    static bool started;
    if (!mtx_initialized(&sigio_lock)) mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
    if (!started) bpf_drvinit(nullptr);
    // Without a clock rate the timeout arithmetic would divide by zero. With hz at 100 a tick is
    // 10000 microseconds.
    if (hz == 0) {
      hz = 100;  // as the clock's start-up leaves them
      tick = 1000000 / hz;
    }
    started = true;
  }
  void SetUp() override {
    // The script, the counters and the sent frames are globals that outlive a test, so they are
    // put back before the device is opened.
    sleeping = sleep_script{};
    selrecords = 0;
    timer_ticks = -1;
    sent.clear();
    kmem::log().clear();
    ge = ethernet("ge-0/0/0", 5);
    dev.si_flags = SI_NAMED;
    dev.si_name = "bpf0";
    ASSERT_EQ(open(), 0);
  }
  void TearDown() override {
    // The close has to come before the two checks, because an open descriptor still owns memory
    // and is still counted.
    if (open_) close();
    EXPECT_EQ(kmem::blocks(M_BPF), 0) << "descriptors, buffers, filters and taps all freed";
    EXPECT_EQ(bpf_bpfd_cnt, 0);
  }

  // With the default MTU the largest frame a write may carry is 1514 bytes, the 1500 plus the
  // 14-byte link header.
  ifd_t *ethernet(const char *name, uint16_t index, uint32_t mtu = 1500) {
    ifd_t *d = h.device(name, index);
    d->ifd_media_type = 3;  // Ethernet framing: link type 178
    d->ifd_l2hdr_len = 14;
    d->ifd_mtu = mtu;
    d->ifd_ops.output = record_output;
    return d;
  }
  int open() {
    int e = bpf_cdevsw.d_open(&dev, O_RDWR, 0, um.thread());
    if (e == 0) open_ = true;
    return e;
  }
  void close() {
    (void)bpf_cdevsw.d_close(&dev, O_RDWR, 0, um.thread());
    open_ = false;
  }
  // The driver keeps its descriptor in si_drv1, so this pointer is for use while the device is
  // open.
  struct capture_desc *desc() { return static_cast<struct capture_desc *>(dev.si_drv1); }
  // data is a kernel address that the request reads and writes in place. Only pointers inside it,
  // such as a filter program's, refer to the user memory in um.
  int ioc(u_long cmd, void *data) { return bpf_cdevsw.d_ioctl(&dev, cmd, static_cast<caddr_t>(data), 0, um.thread()); }
  // v is a copy, so a value the request writes back is lost. Tests that look at the result call
  // ioc with their own variable.
  int ioc_int(u_long cmd, int32_t v) { return ioc(cmd, &v); }
  // Attaching again moves the descriptor: it leaves its present tap, which goes away if nobody
  // else listens there. The zeroed request and the length less one keep the name terminated.
  int attach(const char *name) {
    char req[BPF_IFREQ_LEN] = {};
    strncpy(req, name, sizeof req - 1);
    return ioc(BIOCSETIF, req);
  }
  int read(bytes *out, int len = -1, int ioflag = 0) {
    // The length defaults to the descriptor's buffer size because a read of another length is
    // refused with EINVAL.
    if (len < 0) len = desc()->cd_bufsize;
    out->assign(static_cast<size_t>(len), 0);
    struct iovec iov = {out->data(), static_cast<uint32_t>(len)};
    struct uio u = {&iov, 1, 0, len, SEG_SYS, DIR_READ, um.thread()};
    int e = bpf_cdevsw.d_read(&dev, &u, ioflag);
    // Cut to what was moved, so an empty vector with result 0 means a read that timed out without
    // data.
    out->resize(static_cast<size_t>(len - u.remaining));
    return e;
  }
  // The frame is taken by value because the iovec needs a pointer to writable bytes.
  int write(bytes frame) {
    struct iovec iov = {frame.data(), static_cast<uint32_t>(frame.size())};
    struct uio u = {&iov, 1, 0, static_cast<int32_t>(frame.size()), SEG_SYS, DIR_WRITE, um.thread()};
    return bpf_cdevsw.d_write(&dev, &u, 0);
  }
  // A program in user memory, installed by request.
  int set_filter(u_long cmd, const std::vector<struct bpf_insn> &prog) {
    // The program has to lie in user memory, since the request copies it in from a 32-bit user
    // address. An empty vector sends count 0 and address 0, the form that removes a filter.
    if (!prog.empty()) memcpy(um.bytes(), prog.data(), prog.size() * sizeof(struct bpf_insn));
    struct bpf_program32 p = {static_cast<uint32_t>(prog.size()), prog.empty() ? 0 : um.base()};
    return ioc(cmd, &p);
  }
  // Packets tapped from flat memory get no extension header, so a record is the 62-byte header and
  // the frame. The mbuf taps used by bpfMtap add one.
  void tap_flat(ifd_t *d, const bytes &p) { bpf_ifdtap(d, p.data(), static_cast<u_int>(p.size())); }
};

// ---- requests ----

TEST_F(bpfDevice, RequestsThatNeedATapRefuseBeforeAttach) {
  struct {
    u_long cmd;
    const char *name;
  } const rows[] = {
      {BPF_SIOCGIFADDR, "SIOCGIFADDR"}, {BIOCPROMISC, "BIOCPROMISC"}, {BIOCGDLT, "BIOCGDLT"},
      {BIOCGDLTLIST, "BIOCGDLTLIST"},   {BIOCSDLT, "BIOCSDLT"},       {BIOCGETIF, "BIOCGETIF"},
      {0xc0044299u, "an unknown request"},
  };
  for (const auto &r : rows) {
    uint8_t data[128] = {};
    EXPECT_EQ(ioc(r.cmd, data), EINVAL) << r.name;
  }
  bytes buf;
  EXPECT_EQ(read(&buf), ENXIO);
  EXPECT_EQ(write(ether(0x0800, 60)), ENXIO);
  EXPECT_EQ(bpf_cdevsw.d_poll(&dev, POLLIN, um.thread()), 6);
}

TEST_F(bpfDevice, BufferSizeIsBoundedWrittenBackAndFixedOnceAttached) {
  // The size is held between 32 and 524288, and -5 gives 32 and not the maximum, so the comparison
  // is signed. The last row matters beyond the loop: it leaves 8192 set for the reads at the end.
  struct {
    int32_t asked, stored;
  } const rows[] = {{16, 32}, {31, 32}, {32, 32}, {1000000, 524288}, {524289, 524288}, {-5, 32}, {8192, 8192}};
  for (const auto &r : rows) {
    int32_t v = r.asked;
    ASSERT_EQ(ioc(BIOCSBLEN, &v), 0);
    EXPECT_EQ(v, r.stored) << r.asked;
    int32_t got = 0;
    ASSERT_EQ(ioc(BIOCGBLEN, &got), 0);
    EXPECT_EQ(got, r.stored) << r.asked;
  }
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  // Attaching allocated the buffers, so their size can no longer change. The reads below are one
  // byte to either side of it.
  EXPECT_EQ(ioc_int(BIOCSBLEN, 4096), EINVAL);
  bytes buf;
  EXPECT_EQ(read(&buf, 8191), EINVAL);
  EXPECT_EQ(read(&buf, 8193), EINVAL);
}

TEST_F(bpfDevice, ALockedDescriptorKeepsOnlyItsReadingRequests) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  ASSERT_EQ(ioc(BIOCLOCK, nullptr), 0);
  // Permission goes by request and not by direction: BIOCGSEESENT and FIOGETOWN are refused
  // although they ask for a value, while BIOCFLUSH, BIOCSRTIMEOUT and BIOCIMMEDIATE pass although
  // they change the descriptor.
  struct {
    u_long cmd;
    bool allowed;
  } const rows[] = {
      {FIONREAD, true},       {BPF_SIOCGIFADDR, false}, {BIOCGBLEN, true},    {BIOCSBLEN, false},
      {BIOCSETF, false},      {BIOCSETWF, false},       {BIOCFLUSH, true},    {BIOCPROMISC, false},
      {BIOCGDLT, true},       {BIOCGDLTLIST, true},     {BIOCSDLT, false},    {BIOCGETIF, true},
      {BIOCSETIF, false},     {BIOCSRTIMEOUT, true},    {BIOCGRTIMEOUT, true}, {BIOCGSTATS, true},
      {BIOCIMMEDIATE, true},  {BIOCVERSION, true},      {BIOCGRSIG, true},    {BIOCSRSIG, false},
      {BIOCGHDRCMPLT, true},  {BIOCSHDRCMPLT, false},   {BIOCGSEESENT, false}, {BIOCSSEESENT, false},
      {BIOCLOCK, true},       {FIONBIO, false},         {FIOASYNC, false},    {FIOSETOWN, false},
      {FIOGETOWN, false},     {TIOCSPGRP, false},       {TIOCGPGRP, true},
  };
  for (const auto &r : rows) {
    uint8_t data[128] = {};
    // This request writes through a pointer inside its argument, so zeroed data would not do.
    if (r.cmd == BIOCGDLTLIST) {
      auto *l = reinterpret_cast<struct bpf_dltlist *>(data);
      l->bfl_len = 4;
      l->bfl_list = um.base();
    }
    int e = ioc(r.cmd, data);
    // Allowed means only that the lock did not refuse it. The zeroed argument may still earn
    // another error.
    if (r.allowed) EXPECT_NE(e, EPERM) << std::hex << r.cmd;
    else EXPECT_EQ(e, EPERM) << std::hex << r.cmd;
  }
  EXPECT_EQ(desc()->cd_locked, 1);
}

TEST_F(bpfDevice, SmallRequestsStoreAndReport) {
  int32_t v = 0;
  EXPECT_EQ(ioc_int(BIOCSRSIG, 32), EINVAL);
  EXPECT_EQ(ioc_int(BIOCSRSIG, -1), EINVAL) << "compared unsigned";
  EXPECT_EQ(ioc_int(BIOCSRSIG, 31), 0);
  ASSERT_EQ(ioc(BIOCGRSIG, &v), 0);
  EXPECT_EQ(v, 31);
  // Any nonzero value is stored as 1, which the read-back shows.
  EXPECT_EQ(ioc_int(BIOCSHDRCMPLT, 7), 0);
  ASSERT_EQ(ioc(BIOCGHDRCMPLT, &v), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(ioc(BIOCGSEESENT, &v), 0);
  EXPECT_EQ(v, 1) << "sent packets are seen by default";
  struct bpf_version32 ver = {};
  ASSERT_EQ(ioc(BIOCVERSION, &ver), 0);
  EXPECT_EQ(ver.bv_major, 1);
  EXPECT_EQ(ver.bv_minor, 1);
  EXPECT_EQ(ioc_int(FIONBIO, 1), 0);
  EXPECT_EQ(ioc_int(FIOASYNC, 1), 0);
  EXPECT_EQ(desc()->cd_async, 1);

  // Timeouts are whole ticks, rounded up, and read back from them.
  struct {
    int32_t sec, usec;
  } const times[] = {{0, 0}, {1, 500000}, {0, 1}, {2, 0}};
  for (const auto &t : times) {
    struct bpf_timeval32 tv = {t.sec, t.usec};
    ASSERT_EQ(ioc(BIOCSRTIMEOUT, &tv), 0);
    // With a tick of 10000 microseconds, 1.5 s gives (1500000 + 9999) / 10000 = 150 ticks, and 1
    // microsecond gives 1 tick. Rounding down would turn the latter into 0, which means no
    // timeout.
    uint32_t ticks = static_cast<uint32_t>((static_cast<int64_t>(t.sec) * 1000000 + t.usec + tick - 1) / tick);
    EXPECT_EQ(desc()->cd_timeout, ticks) << t.sec << "." << t.usec;
    struct bpf_timeval32 back = {-1, -1};
    ASSERT_EQ(ioc(BIOCGRTIMEOUT, &back), 0);
    // What comes back is the rounded value: 150 ticks read as 1 s and 500000 microseconds, but the
    // timeout set as 1 microsecond reads as 10000.
    EXPECT_EQ(back.tv_sec, static_cast<int32_t>(ticks / hz));
    EXPECT_EQ(back.tv_usec, static_cast<int32_t>((ticks % hz) * tick));
  }
  struct bpf_timeval32 bad = {0, 1000000};
  EXPECT_EQ(ioc(BIOCSRTIMEOUT, &bad), EINVAL);

  // The device's link-level address: its bytes after the name, and nothing
  // for a device without one.
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  uint8_t req[BPF_IFREQ_LEN];
  // The pattern shows which bytes the request touched: none while the device has no address, and
  // exactly six once it has one.
  memset(req, 0xee, sizeof req);
  ASSERT_EQ(ioc(BPF_SIOCGIFADDR, req), 0);
  EXPECT_EQ(req[0], 0xee);
  // The kernel's form: name length at byte 9, address length at 10, the
  // name from byte 12.
  const uint8_t dl[24] = {24, 18, 0, 0, 5, 0, 0, 0, 6, 3, 6, 0, 'g', 'e', '0', 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The address begins at 12 plus the name length, here 12 + 3 = 15, and runs for 6 bytes.
  ge->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(const_cast<uint8_t *>(dl));
  ASSERT_EQ(ioc(BPF_SIOCGIFADDR, req), 0);
  EXPECT_EQ(bytes(req, req + 7), (bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xee}));
  // dl lives on this function's stack, so the device must not keep pointing at it after the test.
  ge->ifd_addrs[0] = nullptr;
}

TEST_F(bpfDevice, FiltersAreValidatedCopiedAndRemoved) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  EXPECT_EQ(set_filter(BIOCSETF, {}), 0) << "no program and no count removes the filter";
  struct bpf_program32 p = {3, 0};
  EXPECT_EQ(ioc(BIOCSETF, &p), EINVAL) << "a count without a program";
  EXPECT_EQ(set_filter(BIOCSETF, {{0x00, 0, 0, 0}}), EINVAL) << "no final return";
  p = {513, um.base()};
  EXPECT_EQ(ioc(BIOCSETF, &p), EINVAL) << "over net.bpf.maxinsns";
  p = {1, um.end()};
  EXPECT_EQ(ioc(BIOCSETF, &p), EINVAL) << "a program the copy cannot reach";
  // Installing a program resets the descriptor: what was stored and counted goes.
  tap_flat(ge, ether(0x0800, 100));
  ASSERT_EQ(set_filter(BIOCSETWF, {ret(0)}), 0);
  EXPECT_EQ(desc()->cd_seen, 0u);
  EXPECT_EQ(desc()->cd_storelen, 0);
  EXPECT_EQ(write(ether(0x0800, 60)), EPERM) << "the write filter refuses";
  EXPECT_TRUE(sent.empty());
  // A read program that keeps 20 bytes of each packet.
  ASSERT_EQ(set_filter(BIOCSETF, {ret(20)}), 0);
  // Immediate mode lets the reads below take a single record from the store buffer without waiting
  // for it to fill.
  ASSERT_EQ(ioc_int(BIOCIMMEDIATE, 1), 0);
  tap_flat(ge, ether(0x0800, 100));
  bytes buf;
  ASSERT_EQ(read(&buf), 0);
  auto recs = records(buf);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].caplen, 20u);
  EXPECT_EQ(recs[0].datalen, 100u);
  const bytes whole = ether(0x0800, 100);
  EXPECT_EQ(recs[0].data, bytes(whole.begin(), whole.begin() + 20));
  // Removing it accepts whole packets again.
  ASSERT_EQ(set_filter(BIOCSETF, {}), 0);
  tap_flat(ge, ether(0x0800, 100));
  ASSERT_EQ(read(&buf), 0);
  ASSERT_EQ(records(buf).size(), 1u);
  EXPECT_EQ(records(buf)[0].caplen, 100u);
}

// ---- reads ----

TEST_F(bpfDevice, ReadsHandOverWholeBuffersByModeAndTimer) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  bytes buf;
  // A reader that asks not to wait gets the error and does not reach the sleep.
  EXPECT_EQ(read(&buf, -1, IOF_NDELAY), EWOULDBLOCK);

  // A timeout with nothing stored returns no bytes; with a record, that
  // partly filled buffer.
  struct bpf_timeval32 tv = {0, 100000};
  // 100000 microseconds are 10 ticks at the rate set above. The scripted result is still
  // EWOULDBLOCK, so the next sleep ends as if that time had passed.
  ASSERT_EQ(ioc(BIOCSRTIMEOUT, &tv), 0);
  ASSERT_EQ(read(&buf), 0);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(sleeping.timo, static_cast<int>(desc()->cd_timeout));
  EXPECT_EQ(sleeping.pri, BPF_PRIORITY | PCATCH);
  tap_flat(ge, ether(0x0806, 42));
  int32_t avail = 0;
  ASSERT_EQ(ioc(FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 62 + 42);
  ASSERT_EQ(read(&buf), 0);
  ASSERT_EQ(records(buf).size(), 1u);
  EXPECT_EQ(records(buf)[0].data, ether(0x0806, 42));

  // Without immediate mode and timeout the reader sleeps until a buffer fills.
  tv = {0, 0};
  ASSERT_EQ(ioc(BIOCSRTIMEOUT, &tv), 0);
  int filled = 0;
  // A record takes 262 bytes and starts at a multiple of 264, so 15 fit in 4096 bytes and the 16th
  // frame rotates the buffers. The read returns the 15 of the first buffer, and the result 0 plays
  // the wakeup.
  sleeping = {0, [&] {
                for (int i = 0; i < 40; i++) tap_flat(ge, ether(0x0800, 200));
                filled++;
              }};
  ASSERT_EQ(read(&buf), 0);
  EXPECT_EQ(filled, 1);
  EXPECT_EQ(records(buf).size(), 4096u / (62 + 200 + 2));
  // The callback refers to locals and would tap 40 more frames at the next sleep.
  sleeping.meanwhile = nullptr;

  // A signal ends the sleep with its error; immediate mode hands over the
  // store buffer at once.
  ASSERT_EQ(ioc(BIOCFLUSH, nullptr), 0);
  sleeping.result = EINTR;
  EXPECT_EQ(read(&buf), EINTR);
  ASSERT_EQ(ioc_int(BIOCIMMEDIATE, 1), 0);
  tap_flat(ge, ether(0x0800, 60));
  // The scripted result is still EINTR, so a read that slept here would fail. The count of 0
  // confirms that it did not sleep.
  sleeping.sleeps = 0;
  ASSERT_EQ(read(&buf), 0);
  EXPECT_EQ(sleeping.sleeps, 0);
  EXPECT_EQ(records(buf).size(), 1u);
}

TEST_F(bpfDevice, PacketsArrivingWhileTheReaderHoldsTheOtherBufferAreDropped) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  for (int i = 0; i < 40; i++) tap_flat(ge, ether(0x0800, 200));  // rotates once, then fills again
  struct bpf_stat32 st = {};
  ASSERT_EQ(ioc(BIOCGSTATS, &st), 0);
  EXPECT_EQ(st.bs_recv, 40u);
  EXPECT_GT(st.bs_drop, 0u);
  // Both buffers hold 15 records, so 30 of the 40 frames are kept and 10 dropped. bs_recv counts
  // the dropped ones too.
  EXPECT_EQ(st.bs_recv - st.bs_drop, 2 * (4096u / (62 + 200 + 2)));
}

TEST_F(bpfDevice, PollAndKqueueReportReadabilityAndStartTheTimer) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  EXPECT_EQ(bpf_cdevsw.d_poll(&dev, POLLOUT | POLLIN, um.thread()), POLLOUT);
  EXPECT_EQ(selrecords, 1);
  EXPECT_EQ(timer_ticks, -1) << "no timeout, no timer";
  struct bpf_timeval32 tv = {0, 50000};
  ASSERT_EQ(ioc(BIOCSRTIMEOUT, &tv), 0);
  // Asking for readability with a timeout set starts the timer and marks the descriptor as
  // waiting. From then on stored data alone is not enough: the poll after the packet still reports
  // nothing until the timer runs out or a buffer fills.
  EXPECT_EQ(bpf_cdevsw.d_poll(&dev, POLLRDNORM, um.thread()), 0);
  EXPECT_EQ(timer_ticks, static_cast<int>(desc()->cd_timeout));
  EXPECT_EQ(desc()->cd_state, BPF_WAITING);
  tap_flat(ge, ether(0x0800, 60));
  EXPECT_EQ(bpf_cdevsw.d_poll(&dev, POLLRDNORM, um.thread()), 0) << "stored, not yet timed out";
  // Stands in for the callout, which the wrapper never fires. It is called without the
  // descriptor's mutex held.
  bpf_timed_out(desc());
  EXPECT_EQ(desc()->cd_state, BPF_TIMED_OUT);
  EXPECT_EQ(bpf_cdevsw.d_poll(&dev, POLLIN | POLLRDNORM, um.thread()), POLLIN | POLLRDNORM);

  struct kqueue kq = {};
  mtx_init(&kq.kq_mutex, "kqueue", nullptr, MTX_DEF);
  struct knote kn = {};
  kn.kn_queue = &kq;
  kn.kn_filter = EVFILT_WRITE;
  // Read notes are the kind offered here, and 1 is the refusal of a write note.
  EXPECT_EQ(bpf_cdevsw.d_kqfilter(&dev, &kn), 1);
  kn.kn_filter = EVFILT_READ;
  ASSERT_EQ(bpf_cdevsw.d_kqfilter(&dev, &kn), 0);
  {
    // The note's event function expects the descriptor's mutex to be held, as it is when packets
    // wake the note. Detaching further down is done without it.
    mtx_guard g(&desc()->cd_mtx);
    EXPECT_EQ(kn.kn_ops->f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_data, 62 + 60);
  }
  ASSERT_EQ(ioc(BIOCFLUSH, nullptr), 0);
  // Put back so that the check below sees a start made by the note and not the one left by poll.
  timer_ticks = -1;
  {
    mtx_guard g(&desc()->cd_mtx);
    EXPECT_EQ(kn.kn_ops->f_event(&kn, 0), 0);
  }
  EXPECT_EQ(timer_ticks, static_cast<int>(desc()->cd_timeout)) << "a waiting note starts the timer";
  kn.kn_ops->f_detach(&kn);
  EXPECT_EQ(kn.kn_list, nullptr);
  mtx_destroy(&kq.kq_mutex);
}

// ---- writes ----

TEST_F(bpfDevice, WritesCheckTheLinkHeaderTheMtuAndTheSize) {
  ifd_t *jumbo = ethernet("xe-1/0/0", 6, 9000);
  ifd_t *ppp = h.device("so-2/0/0", 7);
  ppp->ifd_media_type = 6;
  ppp->ifd_encap = 5;  // PPP framing: a link type writes cannot frame
  ppp->ifd_ops.output = record_output;
  // 1514 is the MTU of 1500 plus the link header and 1515 is one too many. On the device with an
  // MTU of 9000 a separate limit of 2048 bytes applies first, and it answers EIO instead of
  // EMSGSIZE. Ten bytes are too few for a link header.
  struct {
    const char *dev;
    uint16_t flags;
    size_t len;
    int error;
  } const rows[] = {
      {"ge-0/0/0", 0x2, 60, ENETDOWN}, {"ge-0/0/0", 0x4, 60, ENETDOWN}, {"ge-0/0/0", 0, 0, 0},
      {"ge-0/0/0", 0, 1515, EMSGSIZE}, {"ge-0/0/0", 0, 1514, 0},        {"xe-1/0/0", 0, 2049, EIO},
      {"xe-1/0/0", 0, 2048, 0},        {"ge-0/0/0", 0, 10, EPERM},      {"so-2/0/0", 0, 60, EIO},
  };
  for (const auto &r : rows) {
    ifd_t *d = ifd_find(r.dev, static_cast<unsigned>(strlen(r.dev)));
    ASSERT_EQ(attach(r.dev), 0);
    // The flags are set after the attach because a device with flag 0x2 refuses the attach itself,
    // and the write would then not be tested. They are cleared again below for the next row.
    d->ifd_flags = r.flags;
    sent.clear();
    bytes f = r.len >= 14 ? ether(0x0800, r.len) : bytes(r.len, 1);
    EXPECT_EQ(write(f), r.error) << r.dev << " " << r.len;
    d->ifd_flags = 0;
    // An empty write succeeds but sends no frame, so it is checked along with the failures.
    if (r.error == 0 && r.len != 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], f) << "the frame with its link header reaches the raw output";
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  (void)jumbo;
}

// ---- taps ----

TEST_F(bpfDevice, TapsComeWithTheFirstDescriptorAndGoWithTheLast) {
  ifl_t *u = h.unit(ge, 3, 40);
  ifd_t *raw = h.device("lsi", 9);
  raw->ifd_media_type = 1;  // no link header
  EXPECT_EQ(attach("ge-0/0/0.3"), 0);
  auto *tp = static_cast<struct capture_tap *>(u->ifl_bpf);
  ASSERT_NE(tp, nullptr);
  EXPECT_EQ(ge->ifd_bpf, nullptr) << "the device itself has no listener";
  // 62 plus the 14-byte link header is 76, a multiple of 4, so the network header of a flat frame
  // lies on a 4-byte boundary in the buffer. The device without a link header gets 60 for the same
  // result.
  EXPECT_EQ(tp->ct_hdrlen, 62u);
  EXPECT_EQ(tp->ct_isunit, 1);
  char name[BPF_IFREQ_LEN] = {};
  ASSERT_EQ(ioc(BIOCGETIF, name), 0);
  EXPECT_STREQ(name, "ge-0/0/0.3");

  // A unit the device lacks names the device's tap.
  EXPECT_EQ(attach("ge-0/0/0.77"), 0);
  EXPECT_EQ(u->ifl_bpf, nullptr) << "the unit's tap went with its last descriptor";
  ASSERT_NE(ge->ifd_bpf, nullptr);
  ASSERT_EQ(ioc(BIOCGETIF, name), 0);
  EXPECT_STREQ(name, "ge-0/0/0");

  EXPECT_EQ(attach("lsi"), 0);
  EXPECT_EQ(ge->ifd_bpf, nullptr);
  EXPECT_EQ(static_cast<struct capture_tap *>(raw->ifd_bpf)->ct_hdrlen, 60u);
  // Starts at a value the request cannot leave by accident, so that 0 proves it was written.
  uint32_t dlt = 99;
  ASSERT_EQ(ioc(BIOCGDLT, &dlt), 0);
  EXPECT_EQ(dlt, 0u);
  close();
  EXPECT_EQ(raw->ifd_bpf, nullptr) << "closing the last descriptor removes the tap";
}

TEST_F(bpfDevice, AttachRefusals) {
  ifd_t *atm = h.device("at-1/0/0", 11);
  atm->ifd_media_type = 5;
  ifd_t *down = ethernet("ge-0/0/9", 12);
  ifd_t *lt = ethernet("lt-0/0/0", 13);
  lt->ifd_encap = 44;
  // The flags column applies to ge-0/0/9 alone. The row for lt-0/0/0 has to stay last, because the
  // checks after the loop expect the descriptor to be on that device's tap.
  struct {
    const char *name;
    uint16_t flags;
    int error;
  } const rows[] = {
      {"nosuch", 0, ENXIO},      {"at-1/0/0", 0, ENXIO},    {"ge-0/0/9", 0x1, ENETDOWN},
      {"ge-0/0/9", 0x2, ENETDOWN}, {"ge-0/0/9", 0x4, 0},     {"ge-0/0/0.x", 0, EINVAL},
      {"lt-0/0/0", 0, EOPNOTSUPP},
  };
  for (const auto &r : rows) {
    down->ifd_flags = r.flags;
    EXPECT_EQ(attach(r.name), r.error) << r.name << " flags " << r.flags;
  }
  EXPECT_NE(desc()->cd_tap, nullptr) << "an unsupported link type still leaves the descriptor attached";
  EXPECT_EQ(desc()->cd_tap, lt->ifd_bpf);
}

TEST_F(bpfDevice, LinkTypeListAndSwitchBetweenUnitAndDeviceTaps) {
  ifd_t *so = h.device("so-0/1/0", 20);
  so->ifd_media_type = 15;
  so->ifd_encap = 19;
  ifl_t *u0 = h.unit(so, 0, 50);
  ifl_t *u1 = h.unit(so, 1, 51);
  u1->ifl_subtype = 16;
  (void)u0;
  ASSERT_EQ(attach("so-0/1/0.1"), 0);
  uint32_t dlt = 0;
  ASSERT_EQ(ioc(BIOCGDLT, &dlt), 0);
  EXPECT_EQ(dlt, 131u);

  struct bpf_dltlist l = {8, um.base()};
  ASSERT_EQ(ioc(BIOCGDLTLIST, &l), 0);
  // Three entries match the device and its two units. Equal types are not merged, so 130 appears
  // twice.
  ASSERT_EQ(l.bfl_len, 3u);
  EXPECT_EQ(le32(um.bytes()), 130u);
  EXPECT_EQ(le32(um.bytes() + 4), 130u);
  EXPECT_EQ(le32(um.bytes() + 8), 131u);
  l = {2, um.base()};
  EXPECT_EQ(ioc(BIOCGDLTLIST, &l), ENOMEM);
  EXPECT_EQ(l.bfl_len, 2u);
  // With no room and no list address the request stores nothing and reports how many entries there
  // are.
  l = {0, 0};
  ASSERT_EQ(ioc(BIOCGDLTLIST, &l), 0) << "a count-only request";
  EXPECT_EQ(l.bfl_len, 3u);

  // The device's tap exists only while a second descriptor listens there.
  EXPECT_EQ(ioc_int(BIOCSDLT, 130), EINVAL);
  struct cdev dev2 {};
  dev2.si_flags = SI_NAMED;
  dev2.si_name = "bpf1";
  ASSERT_EQ(bpf_cdevsw.d_open(&dev2, O_RDONLY, 0, um.thread()), 0);
  char req[BPF_IFREQ_LEN] = "so-0/1/0";
  ASSERT_EQ(bpf_cdevsw.d_ioctl(&dev2, BIOCSETIF, req, 0, um.thread()), 0);
  // Asked for on the unit's tap, but the reference is counted on the device beneath it.
  ASSERT_EQ(ioc(BIOCPROMISC, nullptr), 0);
  EXPECT_EQ(so->ifd_promisc_refs, 1);
  ASSERT_EQ(ioc_int(BIOCSDLT, 130), 0);
  EXPECT_EQ(desc()->cd_tap, so->ifd_bpf);
  EXPECT_EQ(u1->ifl_bpf, nullptr);
  EXPECT_EQ(desc()->cd_promisc, 1) << "promiscuous mode is taken again on the new tap";
  // Still 1 and not 2: the old tap's reference was given up before the new one was taken. A leak
  // would show again after the close.
  EXPECT_EQ(so->ifd_promisc_refs, 1);
  EXPECT_EQ(ioc_int(BIOCSDLT, 130), 0) << "the current type";
  (void)bpf_cdevsw.d_close(&dev2, O_RDONLY, 0, um.thread());
  close();
  EXPECT_EQ(so->ifd_promisc_refs, 0);
}

TEST_F(bpfDevice, ARemovedDeviceWakesItsReadersWhoSeeNoDevice) {
  ifd_t *gone = ethernet("ge-0/0/5", 30);
  ASSERT_EQ(attach("ge-0/0/5"), 0);
  bytes buf;
  // The sleep ends with 0, an ordinary wakeup, so the reader must look at its tap again after
  // waking to learn that the device is gone.
  sleeping = {0, [&] { bpfifddetach(gone); }};
  EXPECT_EQ(read(&buf), ENXIO);
  EXPECT_EQ(gone->ifd_bpf, nullptr);
  EXPECT_EQ(desc()->cd_tap, nullptr);
  EXPECT_EQ(write(ether(0x0800, 60)), ENXIO);
}

// A reader whose timer runs out as its device goes away still takes what
// the store buffer gathered.
TEST_F(bpfDevice, ATimedOutReaderOfARemovedDeviceTakesTheStoreBuffer) {
  ifd_t *gone = ethernet("ge-0/0/6", 31);
  ASSERT_EQ(attach("ge-0/0/6"), 0);
  struct bpf_timeval32 tv = {0, 100000};
  ASSERT_EQ(ioc(BIOCSRTIMEOUT, &tv), 0);
  tap_flat(gone, ether(0x0806, 42));
  bytes buf;
  sleeping = {EWOULDBLOCK, [&] { bpfifddetach(gone); }};
  ASSERT_EQ(read(&buf), 0);
  EXPECT_EQ(desc()->cd_tap, nullptr);
  ASSERT_EQ(records(buf).size(), 1u);
  EXPECT_EQ(records(buf)[0].data, ether(0x0806, 42));
  // Left in place, the callback would detach the same device a second time if the next read slept.
  sleeping.meanwhile = nullptr;
  EXPECT_EQ(read(&buf), ENXIO) << "nothing is left to hand over";
}

TEST_F(bpfDevice, StatisticsPortalOneRecordPerAttachedDescriptor) {
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  ASSERT_EQ(ioc_int(BIOCIMMEDIATE, 1), 0);
  tap_flat(ge, ether(0x0800, 60));
  size_t len = 0, got = 0;
  // Without an output buffer the call reports the size needed, here one record of 132 bytes.
  ASSERT_EQ(kernel_sysctlbyname(um.thread(), "net.bpf.stats", nullptr, &len, nullptr, 0, &got, 0), 0);
  EXPECT_EQ(got, 132u);
  // Room for two records, so a returned length of 132 shows that there was just one.
  uint8_t out[264] = {};
  len = 100;
  EXPECT_EQ(kernel_sysctlbyname(um.thread(), "net.bpf.stats", out, &len, nullptr, 0, &got, 0), ENOMEM);
  len = sizeof out;
  ASSERT_EQ(kernel_sysctlbyname(um.thread(), "net.bpf.stats", out, &len, nullptr, 0, &got, 0), 0);
  ASSERT_EQ(got, 132u);
  EXPECT_EQ(out[1], 1) << "immediate";
  EXPECT_EQ(le32(out + 16), 1u) << "seen";
  EXPECT_EQ(le32(out + 24), 1u) << "matched";
  EXPECT_EQ(le32(out + 28), 23u) << "signal";
  EXPECT_EQ(le32(out + 32), 62u + 60u) << "store length";
  EXPECT_EQ(le32(out + 40), 4096u);
  EXPECT_STREQ(reinterpret_cast<char *>(out + 48), "ge-0/0/0");

  struct ucred *cred = um.thread()->td_ucred;
  uid_t saved = cred->cr_uid;
  cred->cr_uid = 1001;
  len = sizeof out;
  EXPECT_EQ(kernel_sysctlbyname(um.thread(), "net.bpf.stats", out, &len, nullptr, 0, nullptr, 0), EPERM);
  // The credential belongs to the thread that the fixture uses for its other calls, including the
  // close in TearDown.
  cred->cr_uid = saved;
}

// ---- mbuf packets and the extension header ----

// The extension header of the single captured record, split from the frame.
struct capture {
  bytes ext, frame;
};

class bpfMtap : public bpfDevice {
 protected:
  // Takes the one record waiting and splits it. It assumes an extension header is there, so a
  // packet captured without one has to be read with records instead.
  capture one() {
    bytes buf;
    EXPECT_EQ(read(&buf), 0);
    auto recs = records(buf);
    EXPECT_EQ(recs.size(), 1u);
    if (recs.size() != 1) return {};
    const bytes &d = recs[0].data;
    EXPECT_EQ(recs[0].datalen, d.size());
    size_t n = 4;
    // Bit 0x80 of the fourth byte says that items follow, with their total length in bytes 4 and
    // 5, high byte first. A length of 7 puts the frame at 6 + 7 = 13. Without the bit the header
    // is 4 bytes.
    if (d.size() >= 6 && (d[3] & 0x80)) n = 6 + (d[4] << 8 | d[5]);
    return {bytes(d.begin(), d.begin() + static_cast<long>(n)), bytes(d.begin() + static_cast<long>(n), d.end())};
  }
  void SetUp() override {
    // The base opens the device, which the request on the next line needs.
    bpfDevice::SetUp();
    ASSERT_EQ(ioc_int(BIOCIMMEDIATE, 1), 0);
  }
};

TEST_F(bpfMtap, ItemsOfSentAndReceivedPackets) {
  ge->ifd_encap = 72;  // reported as 1
  bytes f = ether(0x0800, 80);
  ASSERT_EQ(attach("ge-0/0/0"), 0);
  struct mbuf *m = chain_of(f, {30});
  bpf_ifdmtap(ge, m, 0);
  capture c = one();
  // Items are a type, a length and a value: 3,1,1 is the device's encapsulation as reported, and
  // 1,2,5,0 its index 5 with the low byte first. The bit 0x01 beside 0x80 is clear for a sent
  // packet.
  EXPECT_EQ(c.ext, (bytes{'M', 'G', 'C', 0x80, 0, 7, 3, 1, 1, 1, 2, 5, 0}));
  EXPECT_EQ(c.frame, f);
  EXPECT_EQ(flatten(m), f) << "the caller's chain is unchanged";
  EXPECT_EQ(m->m_len, 30);
  m_freem(m);

  ifl_t *u = h.unit(ge, 0, 0x01020304);
  u->ifl_encap = 14;
  ASSERT_EQ(attach("ge-0/0/0.0"), 0);
  m = chain_of(f);
  bpf_iflmtap(u, m, 1);
  c = one();
  // A unit adds two items: 6,1,14 is its own encapsulation, and 4,4 is followed by its index
  // 0x01020304, low byte first. The lengths add up to 3 + 3 + 4 + 6 = 16.
  EXPECT_EQ(c.ext, (bytes{'M', 'G', 'C', 0x81, 0, 16, 3, 1, 1, 6, 1, 14, 1, 2, 5, 0, 4, 4, 4, 3, 2, 1}));
  m_freem(m);

  // Sent packets reach only descriptors that see them.
  ASSERT_EQ(ioc_int(BIOCSSEESENT, 0), 0);
  m = chain_of(f);
  bpf_iflmtap(u, m, 0);
  bytes buf;
  EXPECT_EQ(read(&buf, -1, IOF_NDELAY), EWOULDBLOCK);
  m_freem(m);
}

// An internal-network frame: the transport header names the interface a
// forwarding engine received the packet on, by device or unit index.
bytes tnp_frame(int extra_bits, uint8_t kind, uint32_t index) {
  // The two bits stand for 0, 8, 16 and 16 extra bytes ahead of the transport header.
  int extra = extra_bits == 1 ? 8 : extra_bits >= 2 ? 16 : 0;
  bytes f = ether(0x8850, static_cast<size_t>(14 + 20 + extra + 30), 0);
  f[14] = static_cast<uint8_t>(5 | extra_bits << 4);
  uint8_t *th = &f[static_cast<size_t>(14 + extra)];
  th[0] = kind;  // without extra bytes this is the first byte itself
  // Without extra bytes th[0] is f[14], so the kind just written has replaced the first byte and
  // it must be set again. The kind argument then has no effect, and the header's byte 0 is 5.
  f[14] = static_cast<uint8_t>(5 | extra_bits << 4);
  // The index goes in network order: 700 becomes 0, 0, 2, 0xbc.
  th[4] = static_cast<uint8_t>(index >> 24);
  th[5] = static_cast<uint8_t>(index >> 16);
  th[6] = static_cast<uint8_t>(index >> 8);
  th[7] = static_cast<uint8_t>(index);
  return f;
}

TEST_F(bpfMtap, InternalNetworkFramesNameTheReceivingInterface) {
  ifd_t *em = ethernet("em0", 2);
  em->ifd_encap = 0;
  ifd_t *rx = ethernet("ge-1/0/0", 200);
  rx->ifd_encap = 9;
  ifl_t *rxu = h.unit(rx, 4, 700);
  rxu->ifl_encap = 33;
  // A frame that names device 200 gives no unit, and the default unit supplies item 8. That is why
  // rows by device and by unit index expect the same items.
  rx->ifd_default_ifl = rxu;
  ASSERT_EQ(attach("em0"), 0);
  // Kind 2 makes the index a device's and other kinds a unit's. 7,1,9 is the receiving device's
  // encapsulation and 8,1,33 the unit's. An index that finds nothing adds no items, and the frame
  // is still captured.
  struct {
    int extra_bits;
    uint8_t kind;
    uint32_t index;
    std::vector<size_t> cuts;
    bytes items;  // after items 3 and 1
  } const rows[] = {
      {0, 2, 700, {}, {7, 1, 9, 8, 1, 33}},  // byte 0 is the first byte: a unit index
      {1, 2, 200, {}, {7, 1, 9, 8, 1, 33}},
      {2, 1, 700, {}, {7, 1, 9, 8, 1, 33}},
      {3, 2, 200, {20}, {7, 1, 9, 8, 1, 33}},  // split header pulled up on a copy
      {1, 2, 999, {}, {}},                     // no such device
      {2, 1, 999, {40}, {}},                   // no such unit
  };
  for (const auto &r : rows) {
    bytes f = tnp_frame(r.extra_bits, r.kind, r.index);
    struct mbuf *m = chain_of(f, r.cuts);
    bpf_ifdmtap(em, m, 1);
    capture c = one();
    // The length byte covers the 7 bytes of the two basic items and what the row adds: 7 + 6 = 13
    // when the interface is found, 7 when it is not.
    bytes want = {'M', 'G', 'C', 0x81, 0, static_cast<uint8_t>(7 + r.items.size()), 3, 1, 0, 1, 2, 2, 0};
    want.insert(want.end(), r.items.begin(), r.items.end());
    EXPECT_EQ(c.ext, want) << "extra " << r.extra_bits << " index " << r.index;
    EXPECT_EQ(c.frame, f);
    EXPECT_EQ(flatten(m), f);
    if (!r.cuts.empty()) EXPECT_EQ(m->m_len, static_cast<int32_t>(r.cuts[0])) << "the caller's chain stays split";
    m_freem(m);
  }

  // Other Ethernet types are noted at debug priority and captured plainly.
  kmem::log().clear();
  struct mbuf *m = chain_of(ether(0x0800, 60));
  bpf_ifdmtap(em, m, 1);
  m_freem(m);
  ASSERT_EQ(kmem::log().size(), 1u);
  EXPECT_EQ(kmem::log()[0].first, LOG_DEBUG);
  EXPECT_EQ(kmem::log()[0].second, "bpf_mtap(): no TNP found (0x0800)\n");
  EXPECT_EQ(one().ext, (bytes{'M', 'G', 'C', 0x81, 0, 7, 3, 1, 0, 1, 2, 2, 0}));

  // A frame whose protocol nibble is not the transport's gets the basic items.
  bytes f = tnp_frame(0, 2, 200);
  f[14] = 0x04;
  m = chain_of(f);
  bpf_ifdmtap(em, m, 1);
  m_freem(m);
  // 6 bytes of header and the 7 of the two basic items.
  EXPECT_EQ(one().ext.size(), 13u);
}

TEST_F(bpfMtap, SendsOnEncapsulation44LoseFourBytesOnACopy) {
  ifd_t *lt = ethernet("lt-0/0/0", 40);
  lt->ifd_encap = 44;
  ifl_t *u = h.unit(lt, 1, 800);
  u->ifl_encap = 13;
  ASSERT_EQ(attach("lt-0/0/0.1"), 0);
  bytes f = ether(0x0800, 70);
  // The cut at 3 falls inside the four bytes to be removed, so the removal has to go past the
  // first mbuf.
  for (auto cuts : {std::vector<size_t>{}, std::vector<size_t>{3}}) {
    struct mbuf *m = chain_of(f, cuts);
    bpf_iflmtap(u, m, 0);
    capture c = one();
    EXPECT_EQ(c.frame, bytes(f.begin() + 4, f.end()));
    EXPECT_EQ(flatten(m), f);
    m_freem(m);
  }
  // Received packets keep their bytes.
  struct mbuf *m = chain_of(f);
  bpf_iflmtap(u, m, 1);
  EXPECT_EQ(one().frame, f);
  m_freem(m);
}

// The IPv4 filters show the packets they do not accept to the local
// device's captures.
TEST_F(bpfMtap, TheLocalDeviceSeesWhatTheFiltersStop) {
  // Its name has no device part for a request to name: the tap is made
  // and joined as a request would.
  ifd_local.ifd_media_type = 1;
  bpfifdattach(&ifd_local);
  ASSERT_NE(ifd_local.ifd_bpf, nullptr);
  // These are the steps of a request done by hand: the buffers must exist before the descriptor
  // joins a tap, as packets can be stored from then on, and joining is done under bpf_mtx.
  ASSERT_EQ(bpf_allocbufs(desc()), 0);
  {
    mtx_guard g(&bpf_mtx);
    bpf_attachd(desc(), static_cast<struct capture_tap *>(ifd_local.ifd_bpf));
  }
  bytes ip(40, 0x45);
  struct mbuf *m = chain_of(ip);
  in_dfw_local_tap(m);
  capture c = one();
  EXPECT_EQ(c.ext, (bytes{'M', 'G', 'C', 0x81, 0, 7, 3, 1, 0, 1, 2, 0, 0}));
  EXPECT_EQ(c.frame, ip);
  EXPECT_EQ(flatten(m), ip);
  m_freem(m);
  close();
  EXPECT_EQ(ifd_local.ifd_bpf, nullptr);
  m = chain_of(ip);
  in_dfw_local_tap(m);  // nobody listens: nothing happens
  m_freem(m);
  // ifd_local is a global shared with other tests.
  ifd_local.ifd_media_type = 0;
}

TEST_F(bpfMtap, AllocationFailuresLoseOnlyTheCapture) {
  ifd_t *lt = ethernet("lt-0/0/1", 41);
  lt->ifd_encap = 44;
  ifl_t *u = h.unit(lt, 2, 801);
  ASSERT_EQ(attach("lt-0/0/1.2"), 0);
  bytes f = ether(0x0800, 70);

  // No header mbuf: the packet is captured without the extension header.
  struct mbuf *m = chain_of(f);
  kmem::log().clear();
  // The count starts here, after chain_of has made its own allocations. Dropping the four bytes
  // takes a writable copy first, so the header mbuf is the second allocation; 0 switches the
  // failures off again.
  mbuf_zones_fail_nth(2);  // the copy succeeds, the header mbuf fails
  bpf_iflmtap(u, m, 0);
  mbuf_zones_fail_nth(0);
  // The zone notes its own failure first.
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().first, LOG_WARNING);
  EXPECT_EQ(kmem::log().back().second, "bpf_mtap(): couldn't obtain mbuf for bpf extension encapsulation header\n");
  bytes buf;
  ASSERT_EQ(read(&buf), 0);
  ASSERT_EQ(records(buf).size(), 1u);
  // The four bytes are gone although the header is missing: the copy had already been trimmed.
  EXPECT_EQ(records(buf)[0].data, bytes(f.begin() + 4, f.end()));

  // No copy: nothing is captured.
  kmem::log().clear();
  mbuf_zones_fail_nth(1);
  bpf_iflmtap(u, m, 0);
  mbuf_zones_fail_nth(0);
  ASSERT_FALSE(kmem::log().empty());
  EXPECT_EQ(kmem::log().back().first, LOG_WARNING);
  EXPECT_EQ(kmem::log().back().second, "bpf_mtap(): couldn't obtain mbuf for creating a writable copy\n");
  // Without a copy the packet is not stored at all, since removing bytes from the caller's chain
  // would damage the packet being sent.
  EXPECT_EQ(read(&buf, -1, IOF_NDELAY), EWOULDBLOCK);
  EXPECT_EQ(flatten(m), f);
  m_freem(m);
}

}  // namespace
