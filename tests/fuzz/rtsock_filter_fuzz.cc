// Fuzz target for routing-socket filter program preparation and
// evaluation.
//
// Input: byte 0 picks the object kind whose record type the program is
// prepared for (devices with the layout below, routes, or the control
// block); the rest is the program as a daemon hands it over. A program
// that preparation accepts is run on three objects (a zeroed one, one
// with pointers set and one with a NULL pointer): the result is -1 or
// the program's value, and no evaluation reads outside the objects, the
// program or the kernel's stack (the sanitizers see every stray read).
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
#include "netrtsock/rts_filter.h"
#include "netrtsock/rtsock.h"

extern "C" {
void rts_filter_kern_init(void *);
int rts_filter_field_offset_set(const char *sname, const char *fname, int32_t offset);
int __wrap_halvern_printf(const char *, ...) { return 0; }
}

namespace {

struct media {
  uint32_t pad;
  uint16_t porttype;
};
struct device {
  uint32_t pad;
  int32_t index;
  char name[16];
  struct media *media;
};
struct route {
  uint32_t prefix[4];
  uint16_t plen;
};

uint32_t accepted;

void start() {
  static bool done;
  if (done) return;
  done = true;
  rts_filter_kern_init(nullptr);
  rts_filter_field_offset_set("ifd_t", "ifd_index", offsetof(device, index));
  rts_filter_field_offset_set("ifd_t", "ifd_name", offsetof(device, name));
  rts_filter_field_offset_set("ifd_t", "ifd_media", offsetof(device, media));
  rts_filter_field_offset_set("ifmedia_t", "ifm_porttype", offsetof(media, porttype));
  rts_filter_field_offset_set("rtentry_t", "rt_prefix", offsetof(route, prefix));
  rts_filter_field_offset_set("rtentry_t", "rt_plen", offsetof(route, plen));
}

void run(const uint8_t *data, size_t size) {
  start();
  if (size < 1) return;
  static const char *const kinds[] = {"ifd_t", "rtentry_t", nullptr};
  const char *sname = kinds[data[0] % 3];
  // The program in a heap block of exactly its size (an empty program
  // still gets a block, so that preparation never sees a null pointer).
  const size_t plen = size - 1;
  auto *copy = static_cast<uint8_t *>(malloc(plen > 0 ? plen : 1));
  if (plen > 0) memcpy(copy, data + 1, plen);
  struct rts_filter_prog *p = rts_filter_prep_fields(sname, copy, plen);
  free(copy);
  if (p == nullptr) return;
  accepted++;
  static struct media m = {1, 3};
  struct device *zero = static_cast<struct device *>(calloc(1, sizeof(struct device)));
  struct device *set = static_cast<struct device *>(calloc(1, sizeof(struct device)));
  set->index = 5;
  strcpy(set->name, "ge-0/0/0");
  set->media = &m;
  struct route *r = static_cast<struct route *>(calloc(1, sizeof(struct route)));
  struct rtcb *rp = static_cast<struct rtcb *>(calloc(1, sizeof(struct rtcb)));
  void *objs[] = {sname != nullptr && sname[1] == 'f' ? static_cast<void *>(zero) : static_cast<void *>(r),
                  sname != nullptr && sname[1] == 'f' ? static_cast<void *>(set) : static_cast<void *>(r), nullptr};
  for (void *o : objs) (void)rts_filter(o, p, rp);
  rts_filter_prog_free(p);
  free(zero);
  free(set);
  free(r);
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
    out.push_back(done(b, 1));
  }
  {
    std::vector<uint8_t> b(16, 0);
    uint32_t t = 26;
    entry(b, RTSF_CONTEXT, nullptr, 0);
    entry(b, RTSF_FIELD, "rtm_type", 9);
    entry(b, RTSF_OP, &fetch, 4);
    entry(b, RTSF_INT, &t, 4);
    entry(b, RTSF_OP, &eq, 4);
    out.push_back(done(b, 2));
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
