// Fuzz target for the ISO link input and the daemons' sends: whatever
// Ethernet input queues on the ISO input queue (header, LLC and PDU) for a
// plain unit, a tagged unit or a unit without an ISO family, through the
// Ethernet decode and the dispatch into ES-IS, IS-IS and CLNP; ES-IS/IS-IS
// sends with any link-level address record; and SNA sends with any
// control data.
//
// Input: byte 0 picks the kind (bit 3: an SNA send, bit 2: an ES-IS/IS-IS
// send, else a frame) and the unit (low 2 bits). A send's byte 1 is the
// length of the record or control data, which follows; the rest is the PDU
// or frame. A frame is the rest.
//
// Every packet is consumed once: no buffer is left after each input, and
// ASan sees no second release.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_802filter.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_queue.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netiso/clnp.h"
#include "netiso/esis.h"
#include "netiso/iso_link.h"
#include "netiso/iso_var.h"
#include "netsna/sna.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "vm/uma_int.h"

namespace {

const struct ether_vlan_rec kTag = {.evr_tpid = 0x8100, .evr_ntags = 1, .evr_vid = 5, .evr_tpid2 = 0, .evr_vid2 = 0};
ifl_t units[3];

}  // namespace

extern "C" {
void __wrap_netisr_schedule(int) {}
void __wrap_netisr_rate_exceeded(int) {}
const struct ether_vlan_rec *__wrap_ether_ifl_vlan(const struct ifl *ifl) { return ifl == &units[1] ? &kTag : nullptr; }
}

namespace {

struct dev_rec {
  ifd_t ifd;
  uint8_t sdl[SDL_DATA + 6];
  struct i802_filter_list filters;
} dev;
unsigned sent, inputs;
int64_t baseline;

int sink(ifd_t *, struct mbuf *m) {
  sent++;
  m_freem(m);
  return 0;
}

void build() {
  net_add_domain(&isodomain);
  memset(&dev, 0, sizeof dev);
  snprintf(dev.ifd.ifd_name, IFD_NAMELEN, "ge-0/0/0");
  dev.ifd.ifd_index = 400;
  dev.ifd.ifd_mtu = 1514;
  dev.ifd.ifd_l2hdr_len = ETHER_HDR_LEN;
  dev.ifd.ifd_media.ifd_link = 6;
  dev.ifd.ifd_kflags |= IFDK_OWN_802;
  dev.sdl[0] = sizeof dev.sdl;
  dev.sdl[1] = 18;
  dev.sdl[SDL_ALEN] = 6;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
  memcpy(dev.sdl + SDL_DATA, mac, 6);
  dev.ifd.ifd_addrs[0] = reinterpret_cast<struct sockaddr *>(dev.sdl);
  dev.ifd.ifd_ops.output = sink;
  if (i802_filter_init(&dev.filters, nullptr, 1) != 0) abort();
  if (ift_insert(&ifdevtable, &dev.ifd, dev.ifd.ifd_index) != 0) abort();
  ifd_add(&dev.ifd);
  for (uint32_t i = 0; i < 3; i++) {
    ifl_t &l = units[i];
    l.ifl_subunit = i;
    l.ifl_index = 801 + i;
    l.ifl_dev = &dev.ifd;
    l.ifl_802_filters = &dev.filters;
    ifl_add(&dev.ifd, &l);
    if (itable32_insert(iftable[0], &l, &l.ifl_index) != 0) abort();
    if (i == 2) continue;  // no ISO family
    iffconfig_req r{};
    r.ifr_af = AF_ISO;
    iff_t *out = nullptr;
    if (iso_ether_iffconfig(&l, nullptr, IFOP_ADD, &r, &out, nullptr) != 0) abort();
  }
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 9217) return;
  uint8_t kind = data[0];
  ifl_t *l = &units[(kind & 3) % 3];
  if (kind & 8) {
    if (size < 2) return;
    size_t n = data[1];
    if (size < 2 + n) return;
    struct mbuf *c = n != 0 ? m_getone(M_NOWAIT, MT_CONTROL) : nullptr;
    if (c != nullptr) {
      memcpy(mtod(c, uint8_t *), data + 2, n);
      c->m_len = static_cast<int>(n);
    }
    struct mbuf *m = m_devget(data + 2 + n, static_cast<int>(size - 2 - n), 0, 0, nullptr);
    if (m != nullptr) (void)sna_output(m, c);
    if (c != nullptr) m_freem(c);
  } else if (kind & 4) {
    if (size < 2) return;
    size_t n = data[1];
    if (size < 2 + n) return;
    uint8_t rec[256] = {};
    memcpy(rec, data + 2, n);
    rec[0] = static_cast<uint8_t>(n);
    struct mbuf *m = m_devget(data + 2 + n, static_cast<int>(size - 2 - n), 0, 0, nullptr);
    if (m != nullptr) (void)esis_isis_output(rec, m);
  } else {
    struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, l->ifl_index, nullptr);
    if (m != nullptr) {
      esis_queue_input(m);
      esisintr(nullptr);
    }
  }
  while (clnlintr_Q.ifq_npkts != 0 || esisintrq.ifq_npkts != 0) {
    esisintr(nullptr);
    clnlintr(nullptr);
  }
  if (++inputs % 16 != 0) return;
  clnp_drain();
  int64_t now = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
  if (now != baseline) {
    fprintf(stderr, "esis_fuzz: a packet was not consumed\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    // The zones' caches are filled before the baseline is taken.
    static uint8_t big[9216];
    m_freem(m_devget(big, sizeof big, 0, 0, nullptr));
    baseline = uma_zone_in_use(zone_mbuf) + uma_zone_in_use(zone_clust);
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
namespace {

const std::vector<uint8_t> kGroup = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x14};
const std::vector<uint8_t> kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::vector<uint8_t> pdu(uint8_t nlpid, int len) {
  std::vector<uint8_t> p(static_cast<size_t>(len), 0x33);
  p[0] = nlpid;
  p[1] = static_cast<uint8_t>(len < 20 ? len : 20);
  p[2] = 1;
  p[4] = nlpid == 0x82 ? 2 : 0x0f;
  return p;
}

fuzz::Input frame(uint8_t unit, bool tagged, const std::vector<uint8_t> &p) {
  fuzz::Input f = {unit};
  f.insert(f.end(), kGroup.begin(), kGroup.end());
  f.insert(f.end(), kPeer.begin(), kPeer.end());
  if (tagged) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
  size_t len = p.size() + 3;
  f.insert(f.end(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0xfe, 0xfe, 0x03});
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

fuzz::Input send(uint8_t unit_sel, uint32_t unit, uint8_t family, const std::vector<uint8_t> &p) {
  std::vector<uint8_t> rec(18, 0);
  rec[0] = 18;
  rec[1] = family;
  memcpy(rec.data() + 4, &unit, 4);
  rec[ISO_SDL_ALEN] = 6;
  memcpy(rec.data() + ISO_SDL_DATA, kGroup.data(), 6);
  fuzz::Input f = {static_cast<uint8_t>(4 | unit_sel), 18};
  f.insert(f.end(), rec.begin(), rec.end());
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  // esis_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 8000);
  uint32_t x = fuzz::kSeed;
  (void)LLVMFuzzerTestOneInput(nullptr, 0);
  std::vector<fuzz::Input> seeds;
  for (uint8_t nlpid : {0x81, 0x82, 0x83}) {
    seeds.push_back(frame(0, false, pdu(nlpid, 40)));
    seeds.push_back(frame(1, true, pdu(nlpid, 40)));
    seeds.push_back(frame(2, false, pdu(nlpid, 40)));
  }
  for (uint8_t family : {13, 18}) {
    seeds.push_back(send(0, 801, family, pdu(0x83, 60)));
    seeds.push_back(send(0, 803, family, pdu(0x82, 30)));
  }
  seeds.push_back(send(0, 801, 13, pdu(0x83, 1600)));
  // SNA sends: one record naming unit 801, then two records.
  for (int records : {1, 2}) {
    fuzz::Input f = {8, static_cast<uint8_t>(20 * records)};
    for (int r = 0; r < records; r++) {
      const uint32_t w[5] = {20, 0, static_cast<uint32_t>(r), 801, 0};
      const auto *b = reinterpret_cast<const uint8_t *>(w);
      f.insert(f.end(), b, b + sizeof w);
    }
    std::vector<uint8_t> fr(40, 0x11);
    fr[12] = 0x80;
    fr[13] = 0xd5;
    f.insert(f.end(), fr.begin(), fr.end());
    seeds.push_back(f);
  }
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("esis_fuzz: %u inputs, %u frames sent\n", rounds, sent);
  return 0;
}
#endif
