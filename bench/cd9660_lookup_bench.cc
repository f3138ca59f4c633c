// Repeated lookups in one large ISO 9660 directory, names asked in
// directory order (as a listing followed by a stat of every entry does):
// the per-directory offset cache starts each search where the last one
// ended, against a scan from the first record every time.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "isofs/cd9660_image.h"
#include "isofs/mem_device.h"
#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_lookup.h"
#include "sys/buf.h"

namespace {

struct Data {
  size_t n;
  isotest::Image img;
  cd9660_volume *imp = nullptr;
  cd9660_node dir{};
  std::vector<std::string> names;

  Data() : n(bench::scaled(5000) < 10 ? 10 : bench::scaled(5000)) {
    img.bytes = isotest::xorriso_image({}, [this](const std::string &d) {
      for (size_t i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "F%05zu", i);
        std::ofstream(d + "/" + name) << "x";
        names.push_back(name);
      }
    });
    if (img.bytes.empty()) {
      fprintf(stderr, "cd9660_lookup_bench: xorriso is not installed\n");
      exit(1);
    }
    struct vnode *devvp = mem_device([this](int64_t off, uint8_t *dst, size_t len) {
      for (size_t i = 0; i < len; i++) {
        size_t at = size_t(off) + i;
        dst[i] = at < img.bytes.size() ? img.bytes[at] : 0;
      }
    });
    iso_mount_args args = {CD9660_NORRIP, 0, nullptr, nullptr};
    if (iso_read_volume(devvp, &args, &imp) != 0) abort();
    dir.i_mnt = imp;
    dir.iso_start = imp->root_extent;
    dir.i_size = uint32_t(imp->root_size);
  }
  static Data &get() {
    static Data d;
    return d;
  }
};

void lookups(benchmark::State &state, bool cached) {
  Data &d = Data::get();
  size_t q = 0;
  for (auto _ : state) {
    if (!cached) d.dir.i_diroff = 0;
    const std::string &name = d.names[q];
    iso_lookup_result r{};
    if (cd9660_dirsearch(&d.dir, name.data(), int(name.size()), ISO_LOOKUP_PLAIN | ISO_LOOKUP_FINAL,
                         &r) != 0)
      abort();
    cd9660_brelse(r.bp, false);
    q = q + 1 == d.names.size() ? 0 : q + 1;
  }
  state.counters["entries"] = double(d.n);
}

void Lookup_kernel(benchmark::State &s) { lookups(s, true); }
void Lookup_scan(benchmark::State &s) { lookups(s, false); }

}  // namespace

BENCHMARK(Lookup_kernel)->Name("Cd9660Lookup/kernel");
BENCHMARK(Lookup_scan)->Name("Cd9660Lookup/scan_from_start");

HALVERN_BENCH_MAIN()
