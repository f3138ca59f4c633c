// Fuzz target for what ATM sockets and inverse ATMARP read from outside:
// requests an ILMI agent sends, and InATMARP packets a peer sends on a VC.
//
// Input: byte 0 picks the reader (bit 0: 0 a socket request, 1 an ARP
// packet), for requests whether the device name and its length are forced
// to the ATM device's (bit 1), and for ARP packets whether the unit has an
// IPv4 address (bit 2) and the VC answers (bit 3). The rest is the request
// record or the packet after its LLC/SNAP header.
//
// Every request and packet is consumed exactly once: no buffer is left
// afterwards, and a reply is sent only for an answered request.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "atm_test_dev.h"
#include "fuzz_replay.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_atm.h"
#include "net/if_stats.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "netinet/in_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "vm/uma_int.h"

namespace {
bool has_addr;
unsigned sent_frames, replies;
}  // namespace

extern "C" {
void __wrap_rts_ifvc_ifstate_attach(struct ifvc *) {}
bool __wrap_in_ifa_local(const ifa_t *, struct in_addr *out) {
  if (!has_addr) return false;
  out->s_addr = 0x0100000a;
  return true;
}
}

namespace {

constexpr uint32_t kVpci = 0x00010020;

int output(ifd_t *, struct mbuf *m) {
  sent_frames++;
  m_freem(m);
  return 0;
}
int oam_request(ifd_t *, const uint8_t *, struct vpci_node *) { return 0; }
const struct atm_ifd_ops kOps = {.key_from = atmtest::key_from, .oam_request = oam_request};

struct world {
  ifd_t dev;
  struct aifd aifd;
  ifl_t unit;
  uint8_t stats[IFD_STATS_SIZE];
  iff_t fam;
  ifa_t addr;
  struct socket so;
  struct atmsocb cb;
  struct vpci_node *vn;
};
world w;

void build() {
  if (iftable[0] == nullptr) iftable[0] = itable32_create(0, 0);
  w.dev.ifd_atm_ops = &kOps;
  w.dev.ifd_ops.output = output;
  w.dev.ifd_media_type = IFD_KIND_ATM;
  w.aifd.aifd_hdrlen = 16;
  w.dev.ifd_kind_words[0] = reinterpret_cast<uintptr_t>(&w.aifd);
  w.dev.ifd_index = 78;
  strncpy(w.dev.ifd_name, "at-8/0/0", IFD_NAMELEN);
  ifd_add(&w.dev);
  ifl_t *l = &w.unit;
  l->ifl_dev = &w.dev;
  l->ifl_subunit = 2;
  l->ifl_index = 780;
  l->ifl_encap = 2;
  l->ifl_stats = w.stats;
  ifl_add(&w.dev, l);
  (void)itable32_insert(iftable[0], l, &l->ifl_index);
  w.fam.iff_af = AF_INET;
  w.fam.iff_ifl = l;
  w.fam.iff_addrs = &w.addr;
  w.addr.ifa_iff = &w.fam;
  if (iftable[AF_INET] == nullptr) iftable[AF_INET] = itable32_create(0, 0);
  (void)itable32_insert(iftable[AF_INET], &w.fam, &l->ifl_index);
  struct ifvc *vc = nullptr;
  uint8_t cookie[4];
  if (atm_vpci_add(l, &vc, kVpci, cookie, nullptr, 0) != 0) abort();
  if (atm_vpci_find(&w.dev, kVpci, nullptr, &w.vn, 1) == nullptr) abort();
  w.cb.so = &w.so;
  w.so.so_pcb = &w.cb;
}

void fail(const char *what) {
  fprintf(stderr, "atm_sock_fuzz: %s\n", what);
  abort();
}

void run(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return;
  const uint8_t ctl = data[0];
  std::vector<uint8_t> b(data + 1, data + size);
  const int64_t before = uma_zone_in_use(zone_mbuf);
  const unsigned sent_before = sent_frames;
  if ((ctl & 1) == 0) {
    if ((ctl & 2) && b.size() >= ATM_REQ_PAYLOAD) {
      memset(&b[ATM_REQ_NAME], 0, ATM_REQ_NAME_MAX);
      memcpy(&b[ATM_REQ_NAME], "at-8/0/0", 8);
      const uint16_t n = 8;
      memcpy(&b[ATM_REQ_NAMELEN], &n, 2);
      const uint16_t len = static_cast<uint16_t>(b.size());
      memcpy(&b[ATM_REQ_LEN], &len, 2);
    }
    struct mbuf *m = m_devget(b.data(), static_cast<int>(b.size()), 0, 0, nullptr);
    if (m != nullptr) {
      m->m_pkthdr.len = static_cast<int>(b.size());
      (void)atm_output(m, &w.so);
    }
  } else {
    has_addr = (ctl & 4) != 0;
    if (ctl & 8) w.vn->vn_flags |= ATM_VN_INATMARP;
    else w.vn->vn_flags &= static_cast<uint16_t>(~ATM_VN_INATMARP);
    std::vector<uint8_t> p = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};
    p.insert(p.end(), b.begin(), b.end());
    const uint32_t answered = w.vn->vn_arpstats[ATM_ARPST_ANSWERED];
    struct mbuf *m = m_devget(p.data(), static_cast<int>(p.size()), 0, 0, nullptr);
    if (m != nullptr) (void)atm_arp(m, &w.unit, w.vn, 0, w.unit.ifl_index);
    const bool answer = w.vn->vn_arpstats[ATM_ARPST_ANSWERED] != answered;
    if (answer) replies++;
    if (sent_frames - sent_before != (answer ? 1u : 0u)) fail("a reply without an answered request");
  }
  if (uma_zone_in_use(zone_mbuf) != before) fail("a request or packet was not consumed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    inet_start();
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds;
  auto request = [](uint8_t ctl, uint8_t cmd, size_t paylen) {
    fuzz::Input r(1 + ATM_REQ_PAYLOAD + paylen, 0);
    r[0] = ctl;
    uint8_t *q = r.data() + 1;
    q[ATM_REQ_CMD] = cmd;
    q[ATM_REQ_UNIT] = 2;
    memcpy(q + ATM_REQ_VPCI, &kVpci, 4);
    const uint16_t p = static_cast<uint16_t>(paylen);
    memcpy(q + ATM_REQ_PAYLEN, &p, 2);
    return r;
  };
  seeds.push_back(request(2, ATM_CMD_ILMI, 20));
  seeds.push_back(request(2, ATM_CMD_LOOPBACK, 52));
  seeds.push_back(request(2, ATM_CMD_NOP, 0));
  seeds.push_back(request(0, ATM_CMD_ILMI, 4));
  auto arp = [](uint8_t ctl, std::initializer_list<uint8_t> body) {
    fuzz::Input f = {ctl};
    f.insert(f.end(), body);
    return f;
  };
  seeds.push_back(arp(1 | 4 | 8, {0x00, 0x13, 0x08, 0x00, 0x02, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x47,
                                  0x00, 192, 168, 1, 1}));
  seeds.push_back(arp(1 | 8, {0x00, 0x13, 0x08, 0x00, 0x3f, 0x3f, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04}));
  seeds.push_back(arp(1, {0x00, 0x13}));
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x,
               [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  printf("atm_sock_fuzz: %u inputs, %u replies\n", rounds, replies);
  return 0;
}
#endif
