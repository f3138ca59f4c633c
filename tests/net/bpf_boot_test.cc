// Capture devices on a booted kernel, used by a hosted program as a
// capture tool would: /dev/bpf0 made on lookup, attached by name to an
// Ethernet test device and to one without a link header, reads ended by
// the timer or woken by a kernel thread that injects frames as a driver
// would, poll, non-blocking reads, and writes reaching the device's raw
// output. The read buffers are written as capture files and decoded with
// tshark; the extension items are checked by our own decoder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imgact_hosted.h"
#include "net/bpf_dev.h"
#include "net/bpf_tap.h"
#include "net/if_ift.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "support/report_boot.h"
#include "support/report_rows.h"
#include "sys/conf.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "usys.h"

namespace {

using bytes = std::vector<uint8_t>;

// The boot's exit code after end_row, which the tests require before trusting any reported row.
constexpr int kAllDone = 45;
// System call numbers of the program. The slots from kReport to kSent are filled by install(), so
// both sides must use the same constants.
constexpr int32_t kRead = 3, kWrite = 4, kOpen = 5, kClose = 6, kIoctl = 54, kMmap = 197, kPoll = 209;
constexpr int32_t kReport = 210, kEnd = 211, kSetup = 212, kMode = 213, kInject = 214, kDump = 215, kSent = 216;
constexpr int32_t kRdwr = 2, kNonblock = 4, kPollIn = 1;

// Fixed user addresses inside the one 16 KB mapping that bpf_main makes. kBuf has two pages behind
// it, so a full 4096-byte read fits, and kData has one page, enough for the 1515-byte write.
constexpr uint32_t kPage = 0x20000000;
constexpr uint32_t kLabel = kPage, kPath = kPage + 0x100, kArg = kPage + 0x200, kPollFd = kPage + 0x300,
                   kData = kPage + 0x1000, kBuf = kPage + 0x2000;

// ---- the frames ----

void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4/UDP datagram with a correct header checksum.
bytes ipv4_udp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload) {
  // The vector starts zeroed, which leaves the UDP checksum at 0; over IPv4 that means none was
  // computed.
  bytes p(20 + 8 + payload, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(p, 10, static_cast<uint16_t>(~sum));
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<uint16_t>(8 + payload));
  for (size_t i = 0; i < payload; i++) p[28 + i] = static_cast<uint8_t>('a' + i % 26);
  return p;
}

bytes ether(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const bytes &payload) {
  bytes f(14);
  memcpy(f.data(), dst, 6);
  memcpy(f.data() + 6, src, 6);
  put16(f, 12, type);
  f.insert(f.end(), payload.begin(), payload.end());
  // Ethernet's minimum without the trailing check sequence is 60 bytes. The ARP frame is 14 + 28 =
  // 42 and gets 18 zero bytes; the first IPv4 frame is 14 + 46 = 60 and gets none.
  if (f.size() < 60) f.resize(60, 0);
  return f;
}

constexpr uint8_t kDst[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kSrc[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
constexpr uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A frame together with the text tshark should print for it. An empty string stands for a field
// that the frame does not have, which tshark prints as an empty column.
struct frame {
  bytes b;
  const char *eth_dst, *eth_src, *eth_type, *ip_src, *ip_dst, *sport, *dport;
};

std::vector<frame> ether_frames() {
  // An ARP request: hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1. The
  // target hardware address stays zero because it is what the request asks for.
  bytes arp = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  arp.insert(arp.end(), kSrc, kSrc + 6);
  arp.insert(arp.end(), {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2});
  // The tag holds VLAN 100 (0x0064) and the inner type 0x0800. tshark is still expected to report
  // 0x8100, the outer type, but the addresses and ports of the inner datagram.
  bytes vlan = {0x00, 0x64, 0x08, 0x00};
  bytes inner = ipv4_udp(0xc0a80102, 0xc0a80103, 40000, 40001, 12);
  vlan.insert(vlan.end(), inner.begin(), inner.end());
  return {
      {ether(kDst, kSrc, 0x0800, ipv4_udp(0x0a000001, 0x0a000002, 1234, 4321, 18)), "00:11:22:33:44:55",
       "02:00:5e:10:20:30", "0x0800", "10.0.0.1", "10.0.0.2", "1234", "4321"},
      {ether(kBcast, kSrc, 0x0806, arp), "ff:ff:ff:ff:ff:ff", "02:00:5e:10:20:30", "0x0806", "", "", "", ""},
      {ether(kDst, kSrc, 0x8100, vlan), "00:11:22:33:44:55", "02:00:5e:10:20:30", "0x8100", "192.168.1.2",
       "192.168.1.3", "40000", "40001"},
      {ether(kDst, kSrc, 0x8850, bytes(40, 0)), "00:11:22:33:44:55", "02:00:5e:10:20:30", "0x8850", "", "", "",
       ""},
  };
}

// An IPv4 datagram behind the 4-byte family word of link type 0.
bytes null_frame() {
  // The family word is 2, AF_INET, in little-endian order. With 20 + 8 + 20 bytes of datagram the
  // whole frame is 52 bytes.
  bytes f = {2, 0, 0, 0};
  bytes ip = ipv4_udp(0xac100001, 0xac100002, 7777, 8888, 20);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// ---- kernel side ----

ifd_t ge_dev, raw_dev;
// The bytes of the latest packet that reached record_output, kept for sent_row to compare.
bytes last_sent;

// The output hook owns the mbuf it is given: it flattens the chain into last_sent and then frees
// it.
int record_output(ifd_t *, struct mbuf *m) {
  last_sent.assign(m_length(m, nullptr), 0);
  m_copydata(m, 0, static_cast<int>(last_sent.size()), last_sent.data());
  m_freem(m);
  return 0;
}

// Clearing the structure first leaves the tap pointer null until a descriptor attaches, and keeps
// the name terminated after strncpy.
void make_device(ifd_t *d, const char *name, uint16_t index, uint8_t media, uint8_t l2len) {
  memset(d, 0, sizeof *d);
  strncpy(d->ifd_name, name, IFD_NAMELEN - 1);
  d->ifd_index = index;
  d->ifd_media_type = media;
  d->ifd_l2hdr_len = l2len;
  d->ifd_mtu = 1500;
  d->ifd_ops.output = record_output;
  (void)ift_insert(&ifdevtable, d, index);
  ifd_add(d);
}

// Like the other rows, this one returns an errno and hands the program its value through
// td_retval[0]. Index 200 comes back later as the bytes {200, 0} in the extension header.
int setup_row(struct thread *td, void *) {
  make_device(&ge_dev, "ge-0/0/0", 200, 3, 14);
  make_device(&raw_dev, "raw0", 201, 1, 0);
  td->td_retval[0] = 0;
  return 0;
}

// Reports -1 for a missing device, which cannot be confused with a mode such as 0600.
int mode_row(struct thread *td, void *) {
  struct cdev *dev = dev_lookup_name("bpf0");
  td->td_retval[0] = dev != nullptr ? dev->si_mode : -1;
  return 0;
}

// The injecting thread: after a delay, what a driver hands the taps.
struct injection {
  // which is 0 for the Ethernet frames and anything else for the flat one; delay is in ticks.
  // There is a single slot, so a new injection may be set up only after the previous thread has
  // taken its copy.
  int which, delay;
} pending;
// Only the address matters, as a sleep channel. Nothing here wakes it, so the sleep ends by its
// timeout.
int injector_chan;

void injector(void *) {
  struct injection what = pending;
  // A timeout of 0 would make tsleep wait without limit, so a delay of 0 has to skip the call.
  if (what.delay > 0) (void)tsleep(&injector_chan, PZERO, "inject", what.delay);
  if (what.which == 0) {
    for (const frame &f : ether_frames()) {
      if (ge_dev.ifd_bpf == nullptr) break;  // as a driver tests the tap pointer
      struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
      memcpy(m->m_data, f.b.data(), f.b.size());
      m->m_len = m->m_pkthdr.len = static_cast<int32_t>(f.b.size());
      bpf_ifdmtap(&ge_dev, m, 1);
      // The tap does not consume the mbuf, so the thread frees it after each frame, as a driver
      // would go on using it.
      m_freem(m);
    }
  } else if (raw_dev.ifd_bpf != nullptr) {
    bytes f = null_frame();
    // The flat device takes the other tap entry, which is given a contiguous buffer instead of an
    // mbuf.
    bpf_ifdtap(&raw_dev, f.data(), static_cast<u_int>(f.size()));
  }
  // kthread_exit does not return, so it comes after the scopes that hold vectors; their
  // destructors have already run.
  kthread_exit(0);
}

int inject_row(struct thread *td, void *args) {
  auto *a = static_cast<const int32_t *>(args);
  // Filled in before the thread exists, so the injector cannot see the previous request.
  pending = {a[0], a[1]};
  td->td_retval[0] = kthread_create(injector, nullptr, nullptr, 0, 0, "bpfinject");
  return 0;
}

// Prints the user buffer as one console line, "BUF tag hex", which buffer() finds again on the
// host. Either copy failing gives EFAULT and prints nothing. The tag has to fit in 32 bytes with
// its terminator.
int dump_row(struct thread *td, void *args) {
  auto *a = static_cast<const uint32_t *>(args);
  char tag[32];
  size_t done;
  if (copyinstr(reinterpret_cast<void *>(static_cast<uintptr_t>(a[0])), tag, sizeof tag, &done) != 0) return EFAULT;
  bytes b(a[2]);
  if (copyin(reinterpret_cast<void *>(static_cast<uintptr_t>(a[1])), b.data(), b.size()) != 0) return EFAULT;
  std::string hex;
  char h[3];
  for (uint8_t c : b) {
    snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  fprintf(stderr, "BUF %s %s\n", tag, hex.c_str());
  td->td_retval[0] = 0;
  return 0;
}

int sent_row(struct thread *td, void *) {
  bytes want = ether_frames()[0].b;
  // Reports the length, 60, only when the bytes match the frame that was written; a mismatch or no
  // output at all gives -1.
  td->td_retval[0] = last_sent == want ? static_cast<int32_t>(last_sent.size()) : -1;
  return 0;
}

// ---- the program ----

int32_t addr(uint32_t a) { return static_cast<int32_t>(a); }

// The label is copied into user memory because the kernel row reads it through a user address.
// Each call overwrites the one before, which is fine as the row is done with it when the call
// returns.
void say(const char *label, int32_t v) {
  user_store(kLabel, label, strlen(label) + 1);
  usys::call(kReport, {addr(kLabel), v});
}

// Sends what lies in kBuf now, so it has to run before the next read replaces it.
void dump(const char *tag, int32_t len) {
  user_store(kLabel, tag, strlen(tag) + 1);
  usys::call(kDump, {addr(kLabel), addr(kBuf), len});
}

int32_t open_dev(const char *path, int32_t flags) {
  user_store(kPath, path, strlen(path) + 1);
  return usys::call(kOpen, {addr(kPath), flags});
}

// Input and output share kArg: a command that returns a value leaves it there, and the caller must
// load it before the next ioctl with an argument.
int32_t ioc(int32_t fd, uint32_t cmd, const void *in = nullptr, size_t len = 0) {
  if (in != nullptr) user_store(kArg, in, len);
  return usys::call(kIoctl, {fd, static_cast<int32_t>(cmd), addr(kArg)});
}

int32_t ioc_int(int32_t fd, uint32_t cmd, int32_t v) { return ioc(fd, cmd, &v, sizeof v); }

int32_t setif(int32_t fd, const char *name) {
  char req[BPF_IFREQ_LEN] = {};
  strncpy(req, name, sizeof req - 1);
  return ioc(fd, BIOCSETIF, req, sizeof req);
}

// The default length equals the device's buffer size, since a bpf read has to ask for exactly that
// many bytes.
int32_t read_buf(int32_t fd, int32_t len = 4096) { return usys::call(kRead, {fd, addr(kBuf), len}); }

// Returns the ready events, 0 on timeout, or a negative error. The word at offset 4 holds events
// in its low half and revents in its high half, so the store also clears revents, and a loaded
// 0x00010001 yields 1.
int32_t poll_in(int32_t fd, int32_t ms) {
  user_store32(kPollFd, static_cast<uint32_t>(fd));
  user_store32(kPollFd + 4, kPollIn);
  int32_t r = usys::call(kPoll, {addr(kPollFd), 1, ms});
  return r <= 0 ? r : static_cast<int32_t>(user_load32(kPollFd + 4) >> 16);
}

void set_timeout(int32_t fd, int32_t usec) {
  struct bpf_timeval32 tv = {0, usec};
  (void)ioc(fd, BIOCSRTIMEOUT, &tv, sizeof tv);
}

void bpf_main() {
  // Private anonymous memory, readable and writable, at a fixed address. This must come first,
  // because say() already stores its label there.
  usys::call(kMmap, {addr(kPage), 4 * 4096, 3, 0x1000 | 0x10 | 0x2, -1, 0, 0, 0});
  say("setup", usys::call(kSetup, {}));
  int32_t fd = open_dev("/dev/bpf0", kRdwr);
  // The descriptor number itself does not matter, so success is reported as 1 and a failure keeps
  // its negative errno.
  say("open", fd >= 0 ? 1 : fd);
  if (fd < 0) {
    usys::call(kEnd, {});
    return;
  }
  // The device is exclusive while fd is open, so this is refused with EBUSY (-16) and leaves no
  // descriptor to close.
  say("second_open", open_dev("/dev/bpf0", kRdwr));
  say("mode", usys::call(kMode, {}));
  say("setif", setif(fd, "ge-0/0/0"));
  (void)ioc(fd, BIOCGDLT);
  say("dlt", static_cast<int32_t>(user_load32(kArg)));
  (void)ioc(fd, BIOCGBLEN);
  say("blen", static_cast<int32_t>(user_load32(kArg)));
  // One byte less than the 4096-byte buffer is refused with EINVAL (-22).
  say("read_short", read_buf(fd, 4095));

  // A timer of 0.2 s ends a read that frames arrived in meanwhile, and then
  // one that nothing arrived in.
  set_timeout(fd, 200000);
  // The delay of 5 ticks has to end well inside the timer, so that all four frames land in the
  // buffer this one read returns.
  say("inject", usys::call(kInject, {0, 5}));
  int32_t n = read_buf(fd);
  say("read_timed", n);
  if (n > 0) dump("ether", n);
  say("read_empty", read_buf(fd));

  // Immediate mode without a timer: the first frame wakes a sleeping reader.
  set_timeout(fd, 0);
  say("immediate", ioc_int(fd, BIOCIMMEDIATE, 1));
  (void)usys::call(kInject, {0, 3});
  // Only "some bytes" is reported: the first frame wakes the reader while the injector may still
  // be adding others, so the length depends on scheduling. The loop below drains the rest, or the
  // later poll would return at once on old frames.
  say("read_woken", read_buf(fd) > 0);
  while (poll_in(fd, 0) > 0) (void)read_buf(fd);

  // Poll waits for the injector too.
  (void)usys::call(kInject, {0, 3});
  // The 5000 ms is only an upper bound; the expected result is kPollIn, set when the injector's
  // first frame arrives.
  say("poll", poll_in(fd, 5000));
  say("read_polled", read_buf(fd) > 0);

  // Writes go to the device's raw output.
  bytes f = ether_frames()[0].b;
  user_store(kData, f.data(), f.size());
  say("write", usys::call(kWrite, {fd, addr(kData), static_cast<int32_t>(f.size())}));
  // Asked before the next write, while last_sent can only hold the frame just sent.
  say("sent", usys::call(kSent, {}));
  // The limit is the MTU plus the link header, 1500 + 14 = 1514, so 1515 is the smallest length
  // refused, with EMSGSIZE (-40).
  say("write_big", usys::call(kWrite, {fd, addr(kData), 1515}));

  // A second, non-blocking descriptor on a device without link header.
  int32_t fd2 = open_dev("/dev/bpf1", kRdwr | kNonblock);
  say("open2", fd2 >= 0 ? 1 : fd2);
  say("setif2", setif(fd2, "raw0"));
  (void)ioc(fd2, BIOCGDLT);
  say("dlt2", static_cast<int32_t>(user_load32(kArg)));
  // Nothing has been injected on raw0 yet, so the non-blocking read returns EAGAIN (-35) instead
  // of sleeping.
  say("nonblock", read_buf(fd2));
  (void)ioc_int(fd2, BIOCIMMEDIATE, 1);
  (void)usys::call(kInject, {1, 2});
  // Immediate mode makes a single frame enough for poll to report input. Since the descriptor
  // never sleeps in read, this wait is what ensures the read below finds the frame.
  say("poll2", poll_in(fd2, 5000));
  n = read_buf(fd2);
  say("read_flat", n);
  if (n > 0) dump("flat", n);

  say("close", usys::call(kClose, {fd}));
  say("close2", usys::call(kClose, {fd2}));
  // Succeeds only if the close above gave up the exclusive hold that refused the second open.
  say("reopen", open_dev("/dev/bpf0", kRdwr) >= 0);
  usys::call(kEnd, {});
}

void install(void *) {
  hosted_program_register("bpftest", bpf_main);
  // The first member is the argument count, and it must match what the rows read from args: two
  // words for inject_row, three for dump_row.
  sysent[kReport] = {2 | SYF_MPSAFE, report_boot::report_row, 0};
  sysent[kEnd] = {0 | SYF_MPSAFE, report_boot::end_row<kAllDone>, 0};
  sysent[kSetup] = {0, setup_row, 0};
  sysent[kMode] = {0, mode_row, 0};
  sysent[kInject] = {2, inject_row, 0};
  sysent[kDump] = {3, dump_row, 0};
  sysent[kSent] = {0, sent_row, 0};
}
// Runs during boot, so the program and its calls are registered before the program is started.
SYSINIT(bpf_boot_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- host side ----

bytes from_hex(const std::string &h) {
  bytes b;
  // Testing i + 1 keeps an empty string from underflowing and skips an odd last digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

bytes buffer(const std::string &console, const std::string &tag) {
  std::istringstream in(console);
  // The space after the tag makes the match exact, so one tag cannot match a longer one that
  // begins with it. When no line matches, the empty result decodes to no records and the size
  // checks fail.
  std::string line, prefix = "BUF " + tag + " ";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return from_hex(line.substr(prefix.size()));
  return {};
}

// The top byte is widened to unsigned first; as an int, a value of 0x80 or more shifted by 24
// would reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// One decoded buffer entry. caplen is the number of bytes present, datalen the packet's full
// length, and hdrlen the distance from the start of the entry to its data.
struct record {
  uint32_t sec, usec, caplen, datalen;
  uint16_t hdrlen;
  bytes data;
};

std::vector<record> records(const bytes &buf) {
  std::vector<record> out;
  size_t at = 0;
  // 18 is the part of the header read here: four 32-bit words and the 16-bit header length.
  while (at + 18 <= buf.size()) {
    record r{le32(&buf[at]), le32(&buf[at + 4]), le32(&buf[at + 8]), le32(&buf[at + 12]),
             static_cast<uint16_t>(buf[at + 16] | buf[at + 17] << 8), {}};
    // An entry whose data would run past the buffer ends the walk, so a cut-off tail is dropped
    // rather than read.
    if (at + r.hdrlen + r.caplen > buf.size()) break;
    r.data.assign(buf.begin() + static_cast<long>(at + r.hdrlen),
                  buf.begin() + static_cast<long>(at + r.hdrlen + r.caplen));
    out.push_back(r);
    // Entries start on 4-byte boundaries. With a 62-byte header and 73 captured bytes the end is
    // at 135 and the next entry starts at 136.
    at = (at + r.hdrlen + r.caplen + 3) & ~size_t{3};
  }
  return out;
}

// A capture file of the records, in the classic format.
std::string write_pcap(const std::vector<record> &recs, uint32_t linktype) {
  // mkstemp replaces the X's in place, so the array must be writable, and it is this changed name
  // that gets returned. The caller removes the file.
  char path[] = "/tmp/halvern-bpf.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream out(path, std::ios::binary);
  auto w32 = [&](uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
  auto w16 = [&](uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
  // Written in host byte order; a reader learns that order from the magic number. Version 2.4
  // follows, then two zero words, the snapshot length and the link type.
  w32(0xa1b2c3d4);
  w16(2);
  w16(4);
  w32(0);
  w32(0);
  w32(65535);
  w32(linktype);
  // Records follow one another without the alignment padding that the bpf buffer has.
  for (const record &r : recs) {
    w32(r.sec);
    w32(r.usec);
    w32(r.caplen);
    w32(r.datalen);
    out.write(reinterpret_cast<const char *>(r.data.data()), static_cast<std::streamsize>(r.data.size()));
  }
  return path;
}

// Strips line ends but keeps trailing tabs, because those mark empty columns that the tests
// compare. If the command cannot be started the list is empty.
std::vector<std::string> lines_of(const std::string &cmd) {
  std::vector<std::string> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  pclose(p);
  return out;
}

bool have_tshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Decoded fields of every frame, tab-separated.
std::vector<std::string> tshark_fields(const std::string &pcap, const std::vector<std::string> &fields) {
  // -n keeps addresses and ports numeric, and occurrence=f prints only the first value of a
  // repeated field, so each field stays one plain column in the order requested.
  std::string cmd = "tshark -n -r " + pcap + " -T fields -E separator=/t -E occurrence=f";
  for (const auto &f : fields) cmd += " -e " + f;
  return lines_of(cmd + " 2>/dev/null");
}

// The extension header's items: type and value bytes.
std::vector<std::pair<uint8_t, bytes>> items(const bytes &d, size_t *len) {
  std::vector<std::pair<uint8_t, bytes>> out;
  *len = 4;
  // Without the 0x80 flag in byte 3 the header is only the 4 bytes of magic and flags, which is
  // the length already set.
  if (d.size() < 6 || memcmp(d.data(), "MGC", 3) != 0 || !(d[3] & 0x80)) return out;
  // The big-endian length counts the items alone. One item with a 1-byte value and one with a
  // 2-byte value take 3 + 4 = 7 bytes, so the header is 6 + 7 = 13.
  size_t n = static_cast<size_t>(d[4] << 8 | d[5]);
  *len = 6 + n;
  for (size_t at = 6; at + 2 <= 6 + n;) {
    uint8_t t = d[at], l = d[at + 1];
    out.emplace_back(t, bytes(d.begin() + static_cast<long>(at + 2), d.begin() + static_cast<long>(at + 2 + l)));
    at += 2 + l;
  }
  return out;
}

// Boots once for the whole suite; both tests then examine the same finished run and change nothing
// in it.
class bpfBoot : public ::testing::Test {
 protected:
  static report_boot::run *run_;
  static void SetUpTestSuite() {
    const std::string root = report_boot::root_image("bpftest");
    // Leaves run_ null, which SetUp turns into a skip, so the test bodies may dereference it
    // without checking.
    if (root.empty()) return;
    run_ = new report_boot::run(report_boot::boot_once(root));
    testboot::remove_image(root);
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  void SetUp() override {
    if (run_ == nullptr) GTEST_SKIP() << "xorriso is missing (scripts/setup installs it)";
  }
};
report_boot::run *bpfBoot::run_;

TEST_F(bpfBoot, AProgramCapturesAndSendsThroughTheDevices) {
  const report_boot::run &r = *run_;
  ASSERT_EQ(r.exit_code, kAllDone) << r.console;
  // Negative values are negated errnos. The rows whose value depends on timing or numbering were
  // reduced to 0 or 1 by the program.
  const report_boot::want wants[] = {
      {"setup", 0},       {"open", 1},        {"second_open", -16}, {"mode", 0600},      {"setif", 0},
      {"dlt", 178},       {"blen", 4096},     {"read_short", -22},  {"inject", 0},      {"read_empty", 0},
      {"immediate", 0},   {"read_woken", 1},  {"poll", kPollIn},    {"read_polled", 1}, {"write", 60},
      {"sent", 60},       {"write_big", -40}, {"open2", 1},         {"setif2", 0},      {"dlt2", 0},
      {"nonblock", -35},  {"poll2", kPollIn}, {"close", 0},         {"close2", 0},      {"reopen", 1},
  };
  report_boot::expect_results(r, wants);

  // The timed read holds every injected frame behind its extension header:
  // the device's encapsulation and index, received.
  auto recs = records(buffer(r.console, "ether"));
  auto frames = ether_frames();
  // Has to stop the test on a mismatch, since the loop indexes frames by record number.
  ASSERT_EQ(recs.size(), frames.size()) << r.console;
  EXPECT_EQ(r.result("read_timed"), static_cast<int>(buffer(r.console, "ether").size()));
  for (size_t i = 0; i < recs.size(); i++) {
    size_t hl;
    auto it = items(recs[i].data, &hl);
    EXPECT_EQ(recs[i].hdrlen, 62);
    // The recorded length includes the extension header: 60 + 13 = 73.
    EXPECT_EQ(recs[i].datalen, frames[i].b.size() + hl);
    // 0x80 says that items follow, and 0x01 marks the frame as received.
    EXPECT_EQ(recs[i].data[3], 0x81);
    ASSERT_EQ(it.size(), 2u);
    EXPECT_EQ(it[0], (std::pair<uint8_t, bytes>{3, {0}}));
    // The interface index 200 as a 16-bit little-endian value.
    EXPECT_EQ(it[1], (std::pair<uint8_t, bytes>{1, {200, 0}}));
    EXPECT_EQ(bytes(recs[i].data.begin() + static_cast<long>(hl), recs[i].data.end()), frames[i].b);
  }
  auto flat = records(buffer(r.console, "flat"));
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].hdrlen, 60);
  EXPECT_EQ(flat[0].data, null_frame()) << "no extension header on a flat buffer";
}

TEST_F(bpfBoot, TsharkDecodesTheCaptures) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is missing (scripts/setup installs it)";
  const report_boot::run &r = *run_;
  auto frames = ether_frames();
  std::string pcap = write_pcap(records(buffer(r.console, "ether")), 178);
  auto rows = tshark_fields(pcap, {"frame.len", "eth.dst", "eth.src", "eth.type", "ip.src", "ip.dst", "udp.srcport",
                                   "udp.dstport", "_ws.malformed", "_ws.expert"});
  ASSERT_EQ(rows.size(), frames.size()) << r.console;
  for (size_t i = 0; i < rows.size(); i++) {
    const frame &f = frames[i];
    // tshark counts the extension header in frame.len, so each 60-byte frame shows as 73.
    size_t hl = f.b.size() + 13;  // items 3 and 1
    // The closing two tabs stand for empty malformed and expert columns: tshark must decode the
    // frame without any complaint.
    std::string want = std::to_string(hl) + "\t" + f.eth_dst + "\t" + f.eth_src + "\t" + f.eth_type + "\t" +
                       f.ip_src + "\t" + f.ip_dst + "\t" + f.sport + "\t" + f.dport + "\t\t";
    EXPECT_EQ(rows[i], want) << "frame " << i;
  }
  std::remove(pcap.c_str());

  // Link type 0 tells tshark to expect the 4-byte family word, so the datagram is decoded from
  // offset 4 and the length is 52.
  pcap = write_pcap(records(buffer(r.console, "flat")), 0);
  rows = tshark_fields(pcap, {"frame.len", "ip.src", "ip.dst", "udp.srcport", "udp.dstport", "_ws.malformed",
                              "_ws.expert"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], std::to_string(null_frame().size()) + "\t172.16.0.1\t172.16.0.2\t7777\t8888\t\t");
  std::remove(pcap.c_str());
}

}  // namespace
