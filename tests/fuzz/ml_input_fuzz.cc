// Fuzz target for what a multilink bundle reads of the frames the
// forwarding engine hands up for it: frames into ml_input on a bundle that
// carries IPv4, IPv6 and ISO, with two members of which one has LCP open,
// and frames a member device receives into the PPP and frame-relay member
// input routines, which hand them to the bundle or to the link layer.
//
// Input: byte 0 picks whether the bundle's device is marked link down
// (bit 0), whether the frame has a receive unit (bit 1), and (bits 3-4)
// the entry: ml_input, the PPP member input, the frame-relay member input
// (bit 5 picks the member); the rest is the frame. Every packet is consumed exactly once: after each input, and
// the queues it may use drained, no buffer is left (ASan reports a second
// release).
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "libkern/itable.h"
#include "mbuf/mbuf_zones.h"
#include "net/if_ethersubr_ext.h"
#include "net/if_ift.h"
#include "net/if_mlsubr.h"
#include "net/if_queue.h"
#include "net/if_spppsubr.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "vm/uma_int.h"

namespace {
unsigned inputs, delivered;
void take(struct mbuf *m) {
  delivered++;
  m_freem(m);
}

ifd_t bundle_dev, member_dev[2];
ifl_t bundle, member[2];
iff_t fams[3];
struct ppp_ifl pp[2];
uint8_t bundle_name[17] = "lsq-0/0/0.0";
struct ml_bundle_dev hooks = {nullptr, nullptr, nullptr, 8, 0, nullptr};

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "ml_input_fuzz: %s\n", what);
  abort();
}

void add_unit(ifd_t *d, ifl_t *l, uint32_t index) {
  ifl_add(d, l);
  (void)itable32_insert(iftable[0], l, &index);
}

void build() {
  bundle_name[15] = 11;
  strcpy(bundle_dev.ifd_name, "lsq-0/0/0");
  bundle_dev.ifd_ml_dev = &hooks;
  bundle_dev.ifd_kind = ML_LINKTYPE_PPP;
  ifd_add(&bundle_dev);
  bundle.ifl_index = 700;
  bundle.ifl_encap = ML_ENCAP_BUNDLE_PPP;
  add_unit(&bundle_dev, &bundle, bundle.ifl_index);
  const uint8_t afs[3] = {IF_AF_INET, IF_AF_INET6, 7};
  for (int i = 0; i < 3; i++) {
    fams[i].iff_af = afs[i];
    iff_add(&bundle, &fams[i]);
  }
  for (int i = 0; i < 2; i++) {
    snprintf(member_dev[i].ifd_name, sizeof member_dev[i].ifd_name, "so-0/0/%d", i);
    member_dev[i].ifd_media.ifd_link = ML_IFML_PPP;
    member_dev[i].ifd_mtu = 4474;
    ifd_add(&member_dev[i]);
    member[i].ifl_index = 701 + static_cast<uint32_t>(i);
    member[i].ifl_ppp = &pp[i];
    pp[i].pp_bundle_name = reinterpret_cast<char *>(bundle_name);
    pp[i].pp_lcp_state = i == 1 ? 5 : 3;
    add_unit(&member_dev[i], &member[i], member[i].ifl_index);
    int id = -1;
    if (ml_bitstring_op(&bundle, member[i].ifl_index, IFOP_ADD, &id, 0) != 0) fail("no link id");
    member[i].ifl_ml_link_id = static_cast<int16_t>(id);
    if (ml_link_op(&bundle, member[i].ifl_index, IFOP_ADD) != 0) fail("no bind");
  }
  for (struct ifqueue *q : {&sppp_intrq, &esisintrq}) {
    if (!mtx_initialized(&q->ifq_mtx)) mtx_init(&q->ifq_mtx, "ml fuzz", nullptr, MTX_DEF);
    q->ifq_maxlen = 100000;
    q->ifq_maxpkts = 4;
  }
}

void drain(struct ifqueue *q) {
  while (struct mbuf *m = ifq_dequeue(q)) take(m);
}

// The buffers of the frames a queue holds: each frame is a chain.
int64_t queued_buffers(struct ifqueue *q) {
  int64_t n = 0;
  mtx_lock(&q->ifq_mtx);
  for (struct mbuf *p = q->ifq_head; p != nullptr; p = p->m_nextpkt)
    for (struct mbuf *m = p; m != nullptr; m = m->m_next) n++;
  mtx_unlock(&q->ifq_mtx);
  return n;
}

void run(const uint8_t *data, size_t size) {
  if (size < 1) return;
  inputs++;
  // Frames left queued by an earlier input are freed by this one's drain.
  const int64_t before = mbuf_buffers_in_use() - queued_buffers(&sppp_intrq) - queued_buffers(&esisintrq);
  bundle_dev.ifd_status = (data[0] & 1) ? ML_IFL_LINKDOWN : 0;
  const int entry = (data[0] >> 3) & 3;
  ifl_t *rx = entry == 0 ? &bundle : &member[(data[0] >> 5) & 1];
  struct mbuf *m = m_devget(data + 1, static_cast<int>(size - 1), 0, (data[0] & 2) ? 0 : rx->ifl_index, nullptr);
  if (m == nullptr) {
    if (size > 1) fail("no buffer for the frame");
    return;
  }
  if (entry == 1)
    mlppp_bl_input(rx->ifl_dev, m);
  else if (entry == 2)
    mlfr_bl_input(rx->ifl_dev, m);
  else
    (void)ml_input(&bundle_dev, &bundle, m);
  if (data[0] & 4) return;  // let the queues fill up now and then
  drain(&sppp_intrq);
  drain(&esisintrq);
  if (mbuf_buffers_in_use() != before) fail("a frame kept a buffer");
}

}  // namespace

extern "C" {
void __wrap_ip_recv_input(struct mbuf *m) { take(m); }
void __wrap_ip6_recv_input(struct mbuf *m) { take(m); }
void __wrap_tag_recv_input(struct mbuf *m) { take(m); }
void __wrap_netisr_schedule(int) {}
void __wrap_sppp_input(ifd_t *, struct mbuf *m) { take(m); }
int __wrap_fr_input(ifd_t *, struct mbuf *m) {
  take(m);
  return 0;
}
void __wrap_ifl_change(ifl_t *, uint32_t) {}
void __wrap_agg_linkstate_ifl_change(ifl_t *) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    mbuf_zones_start();
    patricia_root_init(&ifd_root, 1, IFD_NAMELEN, 0);
    ift_init(&ifdevtable, 1, 1);
    for (auto &t : iftable)
      if (t == nullptr) t = itable32_create(0, 0);
    build();
    return true;
  }();
  (void)once;
  run(data, size);
  return 0;
}

#if !defined(IDL_FUZZ)
int main(int argc, char **argv) {
  // ml_input_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 4000);
  uint32_t x = fuzz::kSeed;
  std::vector<fuzz::Input> seeds = {
      {0, 0x00, 0x21, 0x45, 0, 0, 20}, {0, 0x21, 0x45},       {0, 0x03, 0xcc, 0x45},   {0, 0x00, 0x57, 0x60},
      {0, 0x02, 0x81, 0, 0, 1},        {0, 0xfe, 0xfe, 0x03}, {4, 0x03, 0x81, 1},      {0, 0x80, 0x21, 1, 1, 0, 4},
      {4, 0x80, 0x57, 1},              {1, 0x00, 0x21, 0x45}, {2, 0x00, 0x21, 0x45},   {0, 0xc0, 0x21, 1},
      {0, 0x23},                       {0},
      {8, 0xff, 0x03, 0x00, 0x21, 0x45}, {8, 0xff, 0x03, 0xc0, 0x21, 1}, {40, 0x57, 0x60}, {10, 0xff, 0x03, 0x00, 0x21},
      {16, 0x18, 0x41, 0x03, 0xcc, 0x45}, {16, 0x00, 0x01, 0x03, 0x08}, {48, 0x18, 0x41, 0x80, 0x21, 1}, {16, 0x18},
  };
  fuzz::replay(seeds, rounds / static_cast<uint32_t>(seeds.size()), x, [](const uint8_t *d, size_t n) { (void)LLVMFuzzerTestOneInput(d, n); },
               [](const fuzz::Input &s, uint32_t &r) { return fuzz::mutate(s, r); });
  drain(&sppp_intrq);
  drain(&esisintrq);
  printf("ml_input_fuzz: %u inputs, %u delivered\n", inputs, delivered);
  return 0;
}
#endif
