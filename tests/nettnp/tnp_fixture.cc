// The internal network's test hierarchy, frame builders and recorders.

#include "tnp_fixture.h"

#include <cstring>

#include "kernel_names.h"
#include "kmem_hooks.h"
#include "net/if_family.h"
#include "net/if_tree.h"
#include "net/if_var_req.h"
#include "net/netisr.h"
#include "net/rt_nexthop.h"
#include "route_start.h"
#include "sys/callout.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"

// The interface layer's announcements are its own business (and its own
// tests'): here a family is linked into its unit and the family table, and
// addresses are announced to nobody.
extern "C" int __wrap_iff_attach(ifl_t *ifl, iff_t *iff) {
  // Calls to iff_attach land here through the linker's --wrap. The family is linked to its unit
  // first, then entered in its address family's table under the unit's index; the table's result
  // is returned to the caller.
  iff_add(ifl, iff);
  uint32_t index = ifl->ifl_index;
  return itable32_insert(iftable[iff->iff_af], iff, &index);
}
extern "C" void __wrap_iff_detach(iff_t *iff) {
  uint32_t index = iff->iff_ifl->ifl_index;
  itable32_remove(iftable[iff->iff_af], &index);
  iff_remove(iff);
}
extern "C" void __wrap_ifa_attached(ifa_t *) {}
extern "C" void __wrap_ifa_detaching(ifa_t *) {}
// The "net" software interrupt is requested, never run.
extern "C" void __wrap_swi_sched(void *, int) {}

// What the raw sockets of a protocol were handed.
extern "C" void __wrap_tnp_rawinput(struct mbuf *m, uint32_t src, int proto) {
  // from_mbuf frees the chain, so the mbuf is used up here and the caller must not touch it again.
  tnpt::raw_in().push_back({src, proto, tnpt::from_mbuf(m)});
}

namespace tnpt {

namespace {

// Takes the place of a device's output routine: the frame is copied into sent() and freed, and 0
// reports success.
int record_output(ifd_t *ifd, struct mbuf *m) {
  sent().push_back({ifd->ifd_index, from_mbuf(m)});
  return 0;
}

void put16(bytes &b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
void put32(bytes &b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v >> 16));
  put16(b, off + 2, static_cast<uint16_t>(v));
}

}  // namespace

// Lives for the whole process, so frames would carry over between tests if SetUp and TearDown did
// not empty it.
std::vector<frame> &sent() {
  static std::vector<frame> v;
  return v;
}

std::vector<raw_packet> &raw_in() {
  static std::vector<raw_packet> v;
  return v;
}

// From version 2 on the header has 16 bytes with 32-bit addresses at 8 and 12; before that it has
// 8 bytes and just the low byte of each address at 6 and 7. The first byte packs version and
// protocol: version 3 with protocol 1 gives 0x31.
bytes header(int version, int proto, uint8_t frag, uint16_t seq, uint32_t dst, uint32_t src, uint16_t len) {
  bytes b(version >= 2 ? 16 : 8, 0);
  b[0] = static_cast<uint8_t>(version << 4 | proto);
  b[1] = frag;
  put16(b, 2, len);
  put16(b, 4, seq);
  if (version >= 2) {
    put32(b, 8, dst);
    put32(b, 12, src);
  } else {
    b[6] = static_cast<uint8_t>(dst);
    b[7] = static_cast<uint8_t>(src);
  }
  return b;
}

bytes packet(int version, int proto, uint32_t dst, uint32_t src, const bytes &payload, uint8_t frag, uint16_t seq) {
  bytes b = header(version, proto, frag, seq, dst, src, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An entry takes 8 bytes from version 2 on, with a 32-bit address at its offset 4, and 4 bytes
// before that, with a one-byte address at offset 2. The hop byte is at offset 3 in both.
bytes hello(int version, const std::vector<hello_addr> &entries, uint16_t hold) {
  bytes b(4, 0);
  put16(b, 0, 1000);
  put16(b, 2, hold);
  for (const hello_addr &e : entries) {
    size_t at = b.size();
    if (version >= 2) {
      b.resize(at + 8, 0);
      put16(b, at, e.mtu);
      b[at + 3] = e.hop;
      put32(b, at + 4, e.addr);
    } else {
      b.resize(at + 4, 0);
      put16(b, at, e.mtu);
      b[at + 2] = static_cast<uint8_t>(e.addr);
      b[at + 3] = e.hop;
    }
  }
  return b;
}

bytes ether(const mac_t &dst, const mac_t &src, const bytes &payload) {
  bytes b(dst.begin(), dst.end());
  b.insert(b.end(), src.begin(), src.end());
  b.push_back(0x88);
  b.push_back(0x50);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct mbuf *to_mbuf(const bytes &b, uint32_t rcvif) {
  struct mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_pkthdr.rcvif = rcvif;
  EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
  return m;
}

bytes from_mbuf(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, m->m_pkthdr.len, b.data());
  m_freem(m);
  return b;
}

uint16_t be16_at(const bytes &b, size_t off) { return static_cast<uint16_t>(b.at(off) << 8 | b.at(off + 1)); }
uint32_t be32_at(const bytes &b, size_t off) {
  return static_cast<uint32_t>(be16_at(b, off)) << 16 | be16_at(b, off + 2);
}

// Ones' complement sum of big-endian words from `from` up to but not including `to`, folded but
// not inverted. A last odd byte counts as the high half of a word. Bytes ff ff 00 02 add up to
// 0x10001, which folds to 2.
uint32_t ones_sum(const bytes &b, size_t from, size_t to) {
  uint32_t s = 0;
  for (size_t i = from; i < to; i += 2) s += static_cast<uint32_t>(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
  while (s > 0xffff) s = (s & 0xffff) + (s >> 16);
  return s;
}

int log_lines(const std::string &text) {
  int n = 0;
  for (const auto &l : kmem::log())
    if (l.second.find(text) != std::string::npos) n++;
  return n;
}

void Fixture::SetUp() {
  // The callout wheel is set up once per process, the rest again for each test.
  static bool wheel;
  if (!wheel) kern_timeout_callwheel_init();
  wheel = true;
  if (hz <= 0) hz = 100;
  time_uptime = 100;
  route_layer_start(true);  // the addresses' local next hops and the private tables
  tnp_reset();
  tnp_init();
  // The recorders are emptied last, so nothing that the start-up sends or logs shows up in a test.
  sent().clear();
  raw_in().clear();
  kmem::log().clear();
}

void Fixture::TearDown() {
  tnp_reset();
  netisr_unregister(NETISR_TNP);
  for (ifl_t *u : units_)
    if (iff_t *f = iff_find(u, AF_TNP)) {
      // The next hop is detached while the address still points to it, and iff_addrs is cleared
      // before the family is deleted, so the deletion does not meet a freed address.
      if (f->iff_addrs != nullptr) {
        rnh_detach(static_cast<rnh_t *>(f->iff_addrs->ifa_nh[1]));
        kern_free(f->iff_addrs, M_IFADDR);
      }
      f->iff_addrs = nullptr;
      iff_t *out = nullptr;
      ASSERT_EQ(tnp_ether_iffconfig(u, f, IFOP_DELETE, nullptr, &out, nullptr), 0);
    }
  sent().clear();
}

ifl_t *Fixture::add_unit(const std::string &name, uint16_t index, const mac_t &mac, bool tnp, uint32_t mtu) {
  ifd_t *d = h_.device(name, index);
  d->ifd_mtu = 1514;
  d->ifd_l2hdr_len = 14;
  d->ifd_media.ifm_class = 3;  // an Ethernet device, as ether_ifattach makes it
  d->ifd_ops.output = record_output;
  // The device keeps a raw pointer into this buffer, so sdls_ has to hold it as long as the device
  // is used. The six MAC bytes at 12 end at 18, the length in byte 0.
  bytes &sdl = sdls_.emplace_back(18, 0);
  sdl[0] = 18;
  sdl[1] = 18;  // link level
  sdl[10] = 6;
  memcpy(sdl.data() + 12, mac.data(), 6);
  d->ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(sdl.data());
  ifl_t *u = h_.unit(d, 0, index);
  if (tnp) {
    struct iffconfig_req req = {};
    req.ifr_af = AF_TNP;
    req.ifr_mtu = mtu;
    iff_t *out = nullptr;
    EXPECT_EQ(tnp_ether_iffconfig(u, nullptr, IFOP_ADD, &req, &out, nullptr), 0);
    units_.push_back(u);
  }
  return u;
}

int Fixture::add_address(ifl_t *ifl, uint32_t addr) {
  // The unit must have been added with the TNP family, since the result is used unchecked. Callers
  // pass the address in host order, and it is byte-swapped below into network order.
  iff_t *f = iff_find(ifl, AF_TNP);
  uint32_t net = __builtin_bswap32(addr);
  ifa_t *out = nullptr;
  return f->iff_procs->ifarequest(f, IFOP_ADD, 0, nullptr, 32, &net, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0,
                                  &out);
}

int Fixture::delete_address(ifl_t *ifl, uint32_t addr) {
  iff_t *f = iff_find(ifl, AF_TNP);
  uint32_t net = __builtin_bswap32(addr);
  ifa_t *out = nullptr;
  return f->iff_procs->ifarequest(f, IFOP_DELETE, 0, nullptr, 32, &net, 0, nullptr, 0, nullptr, 0, nullptr, 32, 0,
                                  &out);
}

void Fixture::receive(ifl_t *ifl, const bytes &f) {
  (void)ether_input(ifl->ifl_dev, to_mbuf(f, ifl->ifl_index));
  // The software interrupt is never run in these tests, so the input routine is called directly to
  // handle the packet before receive returns.
  tnpintr(nullptr);
}

void Fixture::hello_from(ifl_t *ifl, const mac_t &mac, int version, uint32_t addr, uint8_t hop, uint16_t mtu) {
  const mac_t bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  receive(ifl, ether(bcast, mac, packet(version, TNP_PROTO_HELLO, 0xffffffffu, addr, hello(version, {{mtu, hop, addr}}))));
}

void Fixture::ticks_pass(int n) {
  while (n-- > 0) {
    // One tick at a time, so a callout runs at the tick it is due and not in one late batch.
    ticks++;
    softclock(nullptr);
  }
}

std::vector<frame> Fixture::take_sent() {
  // The swap leaves the recorder empty, so a later call returns just the frames sent since this
  // one.
  std::vector<frame> v;
  v.swap(sent());
  return v;
}

}  // namespace tnpt
