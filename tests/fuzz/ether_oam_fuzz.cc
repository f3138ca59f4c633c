// Fuzz target for what the LLC2, DHCP relay and OAM daemons hand the
// kernel: LLC2 option TLV blocks compared with a unit's options, and the
// flood requests of DHCP and CFM sends.
//
// Input: byte 0 chooses the reader (mod 3: the TLV comparison, a DHCP send,
// a CFM send) and byte 1 the product type and whether the send is for a
// group address; the rest is the TLV block, or the flood request tag's
// bytes. The block is copied to a heap block of exactly its size, so the
// sanitizers see every read beyond it; each send must consume its frame
// and its tags whatever the request holds.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethoam.h"
#include "net/if_llc2.h"
#include "net/if_var_req.h"
#include "net/raw_if.h"
#include "../net/ifnet_fixture.h"
#include "platform/qrv_prodinfo.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

namespace {

uint32_t compared, sent;
int output(ifd_t *, struct mbuf *m) {
  m_freem(m);
  return 0;
}

struct world {
  iftest::hierarchy h;
  ifd_t *ge;
  ifl_t *u;
  struct llc2_ifl *llc;
  world() {
    ge = h.device("ge-0/0/0", 1);
    ge->ifd_media.ifm_class = 3;
    ge->ifd_ops.output = output;
    u = h.unit(ge, 0, 100);
    u->ifl_dev = ge;
    (void)h.family(u, 2, 0);
    llc = static_cast<struct llc2_ifl *>(kern_malloc(sizeof(struct llc2_ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
    llc->ifl.ifl_status = IFL_LLC2;
    llc->ifl.ifl_llc2_block = 1;
    llc->ifl.ifl_dev = ge;
  }
};

void run(const uint8_t *data, size_t size) {
  static world *w;
  if (w == nullptr) {
    mbuf_zones_start();
    w = new world;
  }
  if (size < 2 || size > 2 + 8192) return;
  kmem::log().clear();
  const uint8_t *rest = data + 2;
  const size_t len = size - 2;
  auto *block = static_cast<uint8_t *>(malloc(len > 0 ? len : 1));
  if (len > 0) memcpy(block, rest, len);
  const int reader = data[0] % 3;
  if (reader == 0) {
    struct ifd_devinfo_buf src = {block, static_cast<uint16_t>(len), LLC2_SRC_TLVS};
    int changed = 0;
    if (if_llc2_diff_iflconfig_tlv(w->ge, &w->llc->ifl, &src, &changed) == 0) compared++;
    free(block);
    return;
  }
  qrv_product_type = (data[1] & 1) ? 21 : 22;
  const uint32_t mbufs = mbstat.ms_mbufs;
  const int64_t tags = kmem::blocks(M_PACKET_TAGS);
  static const uint8_t frame[60] = {0x01, 0x80, 0xc2, 0, 0, 0x35};
  struct mbuf *m = m_devget(frame, sizeof frame, 0, 0, nullptr);
  RAW_IF_OUT_IFL(m) = 100;
  if (data[1] & 2) m->m_flags |= M_RAWIF_FLOOD;
  if (len > 0 && len <= 64) {
    struct m_tag *t = m_tag_alloc(0, RAW_IF_TAG_FLOOD, static_cast<int>(len), M_WAITOK);
    memcpy(t + 1, block, len);
    t->mt_next = m->m_pkthdr.tags;
    m->m_pkthdr.tags = t;
  }
  free(block);
  const int error = reader == 1 ? dhcpl2_proto_output(m, nullptr) : ethoam_cfm_proto_output(m, nullptr);
  if (error == 0) sent++;
  if (mbstat.ms_mbufs != mbufs || kmem::blocks(M_PACKET_TAGS) != tags) {
    fprintf(stderr, "ether_oam_fuzz: a send left mbufs or tags behind\n");
    abort();
  }
}

fuzz::Input tlv(fuzz::Input head, uint16_t type, uint16_t len, size_t value) {
  head.push_back(static_cast<uint8_t>(type));
  head.push_back(static_cast<uint8_t>(type >> 8));
  head.push_back(static_cast<uint8_t>(len));
  head.push_back(static_cast<uint8_t>(len >> 8));
  head.insert(head.end(), value, 0x11);
  return head;
}

std::vector<fuzz::Input> seeds() {
  std::vector<fuzz::Input> out;
  out.push_back(tlv(tlv({0, 0}, 3, 8, 4), 145, 2884, 2880));
  out.push_back(tlv({0, 0}, 145, 2880, 2876));
  out.push_back(tlv({3, 0}, 145, 300, 12));
  out.push_back({1, 3, 3, 0, 0, 0});                     // DHCP, default key of kind 3
  out.push_back({1, 3, 1, 0, 7, 0, 0xab, 0xcd, 0xef});  // DHCP by identifier
  out.push_back({2, 3, 1, 0, 7, 0, 0xff, 0xff, 0xff});  // CFM by identifier
  out.push_back({2, 0});                                 // CFM unicast
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 5000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 2, 128); });
  printf("ether_oam_fuzz: %zu seeds, %u mutations each, %u blocks compared, %u frames sent\n", all.size(), rounds,
         compared, sent);
  return compared == 0 || sent == 0 ? 1 : 0;
}
#endif
