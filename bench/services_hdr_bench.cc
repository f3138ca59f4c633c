// The services header of a services unit's shared next hop built in front
// of every packet handed to the card, beside a 12-byte memcpy of a header
// made once. Both are timed by the wall clock around the build alone.
#include <chrono>
#include <cstring>

#include "bench_support.h"
#include "inet_start.h"
#include "libkern/itable.h"
#include "net/if_tree.h"
#include "net/if_var.h"
#include "net/if_var_req.h"
#include "netinet/in_services.h"
#include "sys/socket.h"

namespace {

// Times the build of one services header against a fixed copy. The first call here registers a
// device and a logical interface and adds the AF_INET family on it; later calls return the cached
// family. BM_Kernel takes the shared next hop from that family and rebuilds the header each
// iteration, while BM_Memcpy needs no set-up.
iff_t *services_family() {
  static iff_t *fam;
  if (fam != nullptr) return fam;
  inet_start();
  // Static, like ifl below, so that both live as long as the cached family set up on them.
  static ifd_t ifd{};
  snprintf(ifd.ifd_name, IFD_NAMELEN, "sp-0/0/0");
  ifd.ifd_index = 240;
  ifd.ifd_mtu = 9192;
  if (ift_insert(&ifdevtable, &ifd, ifd.ifd_index) != 0) return nullptr;
  ifd_add(&ifd);
  static ifl_t ifl{};
  ifl.ifl_index = 2400;
  ifl.ifl_dev = &ifd;
  ifl_add(&ifd, &ifl);
  if (itable32_insert(iftable[0], &ifl, &ifl.ifl_index) != 0) return nullptr;
  iffconfig_req r{};
  r.ifr_af = AF_INET;
  if (in_services_iffconfig(&ifl, nullptr, IFOP_ADD, &r, &fam, nullptr) != 0) fam = nullptr;
  return fam;
}

void BM_Kernel(benchmark::State &st) {
  iff_t *fam = services_family();
  rnh_t *nh = fam != nullptr ? in_services_shared_nh(fam) : nullptr;
  if (nh == nullptr) {
    st.SkipWithError("no services family");
    return;
  }
  uint8_t buf[IN_SERVICES_HDR_MAX];
  for (auto _ : st) {
    // Reset on each pass so that the length check below cannot pass on a value left from the
    // previous build.
    int len = 0;
    uint8_t flags = 0;
    auto t0 = std::chrono::steady_clock::now();
    in_services_setrewrite(nh, nullptr, buf, &len, &flags);
    benchmark::DoNotOptimize(buf);
    // Forces the header's bytes to be written to memory before the second clock reading.
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (len != 8) st.SkipWithError("no header");
  }
}

void BM_Memcpy(benchmark::State &st) {
  const uint8_t made[IN_SERVICES_HDR_MAX] = {0x40, 0xe2, 0, 0, 0, 0x40, 0x09, 0x60};
  uint8_t buf[IN_SERVICES_HDR_MAX];
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    // Copies the whole array, including the zero bytes after the eight listed.
    memcpy(buf, made, sizeof made);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

}  // namespace

// Manual time reports only what SetIterationTime is given, so the resets and the length check are
// not counted.
BENCHMARK(BM_Kernel)->Name("services_header/kernel")->UseManualTime();
BENCHMARK(BM_Memcpy)->Name("services_header/memcpy")->UseManualTime();
