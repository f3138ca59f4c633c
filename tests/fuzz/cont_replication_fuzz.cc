// Fuzz target for the child indexes of container next hops that a backup
// routing engine receives from its master: records of any length and
// content, into rnh_cont_request on a replicated backup with a container
// unit of four members (units 81-84 at positions 0-3), an IRB unit (60)
// over it and a unit that is no container (65).
//
// Input: steps of {u8 action, u8 next-hop selector, u8 unit selector, u8
// underlying selector, u8 child count, u8 member count, then that many
// 32-bit words of child indexes and of member unit indexes} (fewer at the
// end of the input). Action bits 0-1: a request of operation 1, 2 or 3, or
// (3) the next hop's pre-add (it takes the pending record) or, with bit 2,
// its delete with the freeing of its record. Member words below 8 name
// units 81 + w; child words below 64 are indexes in a small window, so that
// requests meet each other. After the steps every next hop made is deleted
// and freed and the pending table emptied; then no record may be left and
// every child index must be free again.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays built-in seeds and seeded mutations of each, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz_replay.h"
#include "kernel_names.h"
#include "kmem_hooks.h"
#include "libkern/itable.h"
#include "net/ifnet_fixture.h"
#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/nh_request.h"
#include "net/rt_neighbours.h"
#include "net/rt_nexthop.h"
#include "netpfe/if_pfe.h"
#include "netpfe/rt_pfe_cont.h"
#include "netpfe/rt_pfe_nh.h"
#include "netrtsock/rts_rnhmsg.h"
#include "sys/malloc.h"

namespace {

constexpr int kNextHops = 8;
constexpr nh_idx_t kNhBase = 0x600;
constexpr uint32_t kChildBase = 0x700;
constexpr uint32_t kWindow = 64;
constexpr uint32_t kCont = 71, kIrb = 60, kPlain = 65;

struct fixture {
  iftest::hierarchy h;
  ifl_t *cont = nullptr;
  iff_t *cfam = nullptr;
  struct nh_holder {
    alignas(8) uint8_t mem[sizeof(rnh_t) + RNH_TAG_LEN] = {};
    bool made = false;
    rnh_t *nh() { return reinterpret_cast<rnh_t *>(mem); }
  } nhs[kNextHops];

  fixture() {
    ifd_t *cdev = h.device("ci-0", 12, IFDF_PRESENT);
    cdev->ifd_porttype = 108;
    cont = h.unit(cdev, 0, kCont);
    if (rt_pfe_cont_info_alloc_and_set(cont) != 0) abort();
    cfam = h.family(cont, 2);
    for (int p = 0; p < 4; p++) {
      ifd_t *d = h.device("ge-0/0/" + std::to_string(p), static_cast<uint16_t>(20 + p), IFDF_PRESENT);
      ifl_t *u = h.unit(d, 0, 81 + p);
      iff_t *f = h.family(u, 59);
      f->iff_agg.bundle = cont;
      f->iff_agg.slot = static_cast<uint8_t>(p);
      cont->ifl_agg.members[p] = u;
    }
    ifd_t *irb = h.device("irb", 30, IFDF_PRESENT);
    irb->ifd_porttype = 80;
    h.unit(irb, 0, kIrb);
    ifd_t *ge = h.device("ge-1/0/0", 31, IFDF_PRESENT);
    h.unit(ge, 0, kPlain);
    for (int i = 0; i < kNextHops; i++) {
      rnh_t *nh = nhs[i].nh();
      nh->rnh_index = kNhBase + static_cast<nh_idx_t>(i);
      nh->rnh_type = RNH_UNICAST;
      nh->rnh_af = 2;
      nh->rnh_iff = cfam;
    }
  }
};

fixture *fx;

void init() {
  static bool done;
  if (done) return;
  done = true;
  if_nh_tables_init(nhid_reserved_size(4), 192);
  qrv_cap_p->replica = 1;
  fx = new fixture;
}

uint32_t unit_of(uint8_t sel) {
  switch (sel % 4) {
    case 0: return kCont;
    case 1: return kIrb;
    case 2: return kPlain;
    default: return 999;
  }
}

uint32_t word(const uint8_t *&p, const uint8_t *end) {
  uint32_t w = 0;
  for (int i = 0; i < 4; i++) w |= uint32_t{p < end ? *p++ : uint8_t{0}} << (8 * i);
  return w;
}

bool index_free(nh_idx_t i) {
  rnh_t probe = {};
  qrv_cap_p->replica = 0;
  const bool free_now = rnh_index_alloc(&probe, i, NHID_RANGE_REGULAR) == 0;
  if (free_now) nhid_remove_idx(i);
  qrv_cap_p->replica = 1;
  return free_now;
}

void cleanup() {
  for (auto &n : fx->nhs) {
    if (!n.made) continue;
    (void)rt_pfe_nh_cont_ifstate_pre_op(3, n.nh());
    rt_pfe_nh_cont_cnh_free(n.nh()->rnh_index);
    n.nh()->rnh_kflags = 0;
    n.made = false;
  }
  for (int i = 0; i < kNextHops; i++) (void)rnh_cont_request(3, 0, kNhBase + static_cast<nh_idx_t>(i), nullptr, 0);
}

void run(const uint8_t *data, size_t size) {
  init();
  const int64_t before = kmem::blocks(M_DEVBUF);
  const uint8_t *p = data, *end = data + size;
  while (end - p >= 6) {
    const uint8_t action = p[0], nhsel = p[1] % kNextHops, usel = p[2], under = p[3];
    const uint32_t nc = p[4] % 20, nm = p[5] % 20;
    p += 6;
    std::vector<uint32_t> children, members;
    for (uint32_t i = 0; i < nc; i++) {
      uint32_t w = word(p, end);
      children.push_back(w < kWindow ? kChildBase + w : w);
    }
    for (uint32_t i = 0; i < nm; i++) {
      uint32_t w = word(p, end);
      members.push_back(w < 8 ? 81 + w : w);
    }
    const nh_idx_t index = kNhBase + nhsel;
    auto &n = fx->nhs[nhsel];
    if ((action & 3) == 3) {
      if (action & 4) {
        if (n.made) {
          (void)rt_pfe_nh_cont_ifstate_pre_op(3, n.nh());
          rt_pfe_nh_cont_cnh_free(index);
          n.nh()->rnh_kflags = 0;
          n.made = false;
        }
      } else if (rt_pfe_nh_cont_ifstate_pre_op(1, n.nh()) == 0 && rt_pfe_nh_cont_info_get_frm_cont_table(index)) {
        n.made = true;
      }
      continue;
    }
    struct rnh_tlv t[2] = {{RNHTLV_CONT_CNH_INDICES, static_cast<uint32_t>(4 * children.size()), children.data()},
                           {RNHTLV_CONT_CIFL_INDICES, static_cast<uint32_t>(4 * members.size()), members.data()}};
    const struct rnh_tlv *list[2] = {&t[0], &t[1]};
    struct rnh_req_ext ext = {};
    ext.rnhx_tlvs = list;
    ext.rnhx_ntlvs = static_cast<uint8_t>(action & 0x80 ? 1 : 2);
    const int op = (action & 3) + 1;
    (void)rnh_cont_request(op, unit_of(usel), index, action & 0x40 ? nullptr : &ext, under & 1 ? kCont : under);
  }
  cleanup();
  uint32_t at = 0;
  if (itable32_getnext(rnhconttable, nullptr, &at, ITABLE_WALK_ALL) != nullptr ||
      itable32_getnext(rnh_cont_pend_table, nullptr, &at, ITABLE_WALK_ALL) != nullptr) {
    fprintf(stderr, "cont_replication_fuzz: a record is left\n");
    abort();
  }
  if (kmem::blocks(M_DEVBUF) != before) {
    fprintf(stderr, "cont_replication_fuzz: container memory leaked\n");
    abort();
  }
  for (uint32_t i = 0; i < kWindow; i++)
    if (!index_free(kChildBase + i)) {
      fprintf(stderr, "cont_replication_fuzz: child index %u still held\n", kChildBase + i);
      abort();
    }
}

using bytes = fuzz::Input;

void put_step(bytes &b, uint8_t action, uint8_t nh, uint8_t unit, uint8_t under, const std::vector<uint32_t> &c,
              const std::vector<uint32_t> &m) {
  b.insert(b.end(), {action, nh, unit, under, static_cast<uint8_t>(c.size()), static_cast<uint8_t>(m.size())});
  for (uint32_t w : c)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  for (uint32_t w : m)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

std::vector<bytes> seeds() {
  std::vector<bytes> s;
  bytes add;  // add, then the next hop, then a change with a new member
  put_step(add, 0, 0, 0, 0, {1, 2}, {1, 0});
  put_step(add, 3, 0, 0, 0, {}, {});
  put_step(add, 1, 0, 0, 0, {1, 2, 3}, {1, 0, 2});
  s.push_back(add);
  bytes uneven;  // counts that differ, then a delete
  put_step(uneven, 0, 1, 0, 0, {1, 2, 3}, {0, 1});
  put_step(uneven, 2, 1, 0, 0, {}, {});
  s.push_back(uneven);
  bytes irb;  // over the IRB unit, an underlying change and a move
  put_step(irb, 0, 2, 1, 1, {4}, {0});
  put_step(irb, 3, 2, 0, 0, {}, {});
  put_step(irb, 1, 2, 1, 1, {5}, {0});
  put_step(irb, 1, 2, 1, 7, {6}, {1});
  put_step(irb, 7, 2, 0, 0, {}, {});
  s.push_back(irb);
  bytes odd;  // units that are no container, one record, no message
  put_step(odd, 0, 3, 2, 0, {7}, {0});
  put_step(odd, 0, 3, 3, 0, {7}, {0});
  put_step(odd, 0x80, 3, 0, 0, {7}, {});
  put_step(odd, 0x40, 3, 0, 0, {}, {});
  put_step(odd, 0, 4, 0, 0, {8, 8, 8, 8}, {0, 1, 2, 3});
  put_step(odd, 3, 4, 0, 0, {}, {});
  s.push_back(odd);
  return s;
}

}  // namespace

#ifdef IDL_FUZZ
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}
#else
int main(int argc, char **argv) {
  // cont_replication_fuzz [mutations per seed]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(seeds(), rounds, x, run, [](const bytes &s, uint32_t &st) { return fuzz::mutate(s, st, 0, 64); });
  printf("cont_replication_fuzz: done\n");
  return 0;
}
#endif
