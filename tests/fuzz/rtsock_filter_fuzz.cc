// Fuzz target for routing-socket filter program preparation and
// evaluation.
//
// Input: byte 0 picks the object kind whose record type the program is
// prepared for (devices, units, families, addresses, next hops, routes,
// filters, or the control block only); the rest is the program as a
// daemon hands it over. A program that preparation accepts is run on
// three objects (a zeroed record, one linked to the others as the kernel
// links them, and NULL): the result is -1 or the program's value, and no
// evaluation reads outside the records, the program or the kernel's stack
// (the sanitizers see every stray read).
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
#include "kmem_hooks.h"
#include "net/dfw.h"
#include "net/dfw_store.h"
#include "net/if_var.h"
#include "net/route.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsock.h"

extern "C" {
void rts_filter_kern_init(void *);
int __wrap_halvern_printf(const char *, ...) { return 0; }
}

namespace {

// One record of each kind, each in a heap block of exactly its size, and
// linked as the interface, route and filter layers link them.
struct world {
  ifd_t *ifd;
  ifl_t *ifl;
  iff_t *iff;
  ifa_t *ifa;
  rnh_t *rnh;
  rtentry_t *rt;
  struct dfw_program_header *dph;
  struct dfw_t *dfw;
  template <typename T>
  static T *alloc(size_t extra = 0) {
    return static_cast<T *>(calloc(1, sizeof(T) + extra));
  }
  explicit world(bool linked) {
    ifd = alloc<ifd_t>();
    ifl = alloc<ifl_t>();
    iff = alloc<iff_t>();
    ifa = alloc<ifa_t>();
    rnh = alloc<rnh_t>();
    rt = alloc<rtentry_t>(4 * sizeof(uint32_t));
    dph = alloc<struct dfw_program_header>();
    dfw = alloc<struct dfw_t>();
    rt->rt_plen = 128;
    if (!linked) return;
    ifd->ifd_index = 5;
    strcpy(ifd->ifd_name, "ge-0/0/0");
    ifd->ifd_media.ifm_porttype = 5;
    ifl->ifl_subunit = 5;
    ifl->ifl_dev = ifd;
    iff->iff_af = 2;
    iff->iff_ifl = ifl;
    ifa->ifa_iff = iff;
    rnh->rnh_iff = iff;
    rt->rt_nh = rnh;
    rt->rt_plen = 24;
    dph->dph_kind = 4;
    dfw->dfw_program = reinterpret_cast<uint8_t *>(dph);
  }
  ~world() {
    free(ifd);
    free(ifl);
    free(iff);
    free(ifa);
    free(rnh);
    free(rt);
    free(dph);
    free(dfw);
  }
  void *of(int kind) {
    void *objs[] = {ifd, ifl, iff, ifa, rnh, rt, dfw, nullptr};
    return objs[kind];
  }
};

constexpr const char *kKinds[] = {"ifd_t", "ifl_t", "iff_t", "ifa_t", "rnh_t", "rtentry_t", "dfw_t", nullptr};
constexpr int kNumKinds = sizeof kKinds / sizeof kKinds[0];

uint32_t accepted;

void start() {
  static bool done;
  if (done) return;
  done = true;
  rts_filter_kern_init(nullptr);
}

void run(const uint8_t *data, size_t size) {
  start();
  if (size < 1) return;
  const int kind = data[0] % kNumKinds;
  const char *sname = kKinds[kind];
  // The program in a heap block of exactly its size (an empty program
  // still gets a block, so that preparation never sees a null pointer).
  const size_t plen = size - 1;
  auto *copy = static_cast<uint8_t *>(malloc(plen > 0 ? plen : 1));
  if (plen > 0) memcpy(copy, data + 1, plen);
  struct rts_filter_prog *p = rts_filter_prep_fields(sname, copy, plen);
  free(copy);
  if (p == nullptr) return;
  accepted++;
  world zero(false), linked(true);
  struct rtcb *rp = static_cast<struct rtcb *>(calloc(1, sizeof(struct rtcb)));
  void *objs[] = {zero.of(kind), linked.of(kind), nullptr};
  for (void *o : objs) (void)rts_filter(o, p, rp);
  rts_filter_prog_free(p);
  free(rp);
}

// A few programs in the preparation's accepted forms.
std::vector<fuzz::Input> seeds() {
  auto entry = [](std::vector<uint8_t> &b, uint16_t type, const void *v, uint32_t n, uint32_t skip = 0,
                  uint32_t pol = 0, uint32_t arg = 0) {
    uint32_t off = static_cast<uint32_t>(b.size());
    uint8_t h[16] = {};
    uint16_t len = static_cast<uint16_t>(16 + n);
    memcpy(h, &skip, 4);
    memcpy(h + 4, &pol, 4);
    memcpy(h + 8, &arg, 4);
    memcpy(h + 12, &type, 2);
    memcpy(h + 14, &len, 2);
    b.insert(b.end(), h, h + 16);
    b.insert(b.end(), static_cast<const uint8_t *>(v), static_cast<const uint8_t *>(v) + n);
    b.resize((b.size() + 15) & ~size_t{15});
    return off;
  };
  auto done = [](std::vector<uint8_t> b, uint8_t kind) {
    uint16_t len = static_cast<uint16_t>(b.size() - 16);
    memcpy(&b[14], &len, 2);
    b.insert(b.begin(), kind);
    return b;
  };
  uint32_t five = 5, fetch = RTSF_OP_FETCH, eq = RTSF_OP_EQ, andop = RTSF_OP_AND, seq = RTSF_OP_EQ, ipeq = RTSF_OP_IPV4_EQ;
  std::vector<fuzz::Input> out;
  {
    std::vector<uint8_t> b(16, 0);
    entry(b, RTSF_STRUCT, "x", 2);
    entry(b, RTSF_FIELD, "ifd_index", 10);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_INT, &five, 4);
    uint32_t l = entry(b, RTSF_OP, &eq, 4);
    entry(b, RTSF_STRUCT, "x", 2);
    entry(b, RTSF_FIELD, "ifd_media", 10);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_FIELD, "ifm_porttype", 13);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_INT, &five, 4);
    entry(b, RTSF_OP, &eq, 4);
    uint32_t a = entry(b, RTSF_OP, &andop, 4);
    uint32_t d = a - l;
    memcpy(&b[l], &d, 4);
    out.push_back(done(b, 0));
  }
  {
    std::vector<uint8_t> b(16, 0);
    entry(b, RTSF_STRUCT, "x", 2);
    entry(b, RTSF_FIELD, "ifd_name", 9);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_STRING, "ge-0/0/0", 9);
    entry(b, RTSF_OP, &seq, 4);
    out.push_back(done(b, 0));
  }
  {
    std::vector<uint8_t> b(16, 0);
    uint32_t addr = 0;
    entry(b, RTSF_STRUCT, "x", 2);
    entry(b, RTSF_FIELD, "rt_prefix", 10);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_ADDR4, &addr, 4);
    entry(b, RTSF_OP, &ipeq, 4, 0, 0, 1);
    out.push_back(done(b, 5));
  }
  {
    // A route followed down to its device's media.
    std::vector<uint8_t> b(16, 0);
    entry(b, RTSF_STRUCT, "x", 2);
    for (const char *f : {"rt_nh", "rnh_iff", "iff_ifl", "ifl_dev", "ifd_media", "ifm_porttype"}) {
      entry(b, RTSF_FIELD, f, static_cast<uint32_t>(strlen(f) + 1));
      entry(b, RTSF_OP, &fetch, 4);
    }
    entry(b, RTSF_INT, &five, 4);
    entry(b, RTSF_OP, &eq, 4);
    out.push_back(done(b, 5));
  }
  {
    std::vector<uint8_t> b(16, 0);
    entry(b, RTSF_STRUCT, "x", 2);
    entry(b, RTSF_FIELD, "dfw_dph", 8);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_FIELD, "dph_flavor", 11);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_INT, &five, 4);
    entry(b, RTSF_OP, &eq, 4);
    out.push_back(done(b, 6));
  }
  {
    std::vector<uint8_t> b(16, 0);
    uint32_t t = 26;
    entry(b, RTSF_CONTEXT, nullptr, 0);
    entry(b, RTSF_FIELD, "rtm_type", 9);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_INT, &t, 4);
    entry(b, RTSF_OP, &eq, 4);
    out.push_back(done(b, 7));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  std::vector<fuzz::Input> all = seeds();
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, [](const fuzz::Input &s, uint32_t &x) { return fuzz::mutate(s, x, 1, 256); });
  printf("rtsock_filter_fuzz: %zu seeds, %u mutations each, %u programs accepted\n", all.size(), rounds, accepted);
  if (accepted < all.size()) {
    fprintf(stderr, "rtsock_filter_fuzz: a seed was refused\n");
    return 1;
  }
  return 0;
}
#endif
