// 64 KiB reads through a mirror of two memory disks (round-robin) beside
// the same reads from one memory disk, on the storage framework's test
// fixture: each read is issued through a consumer and waited for, so both
// paths cross the down and up threads, the mirror's worker on top.
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "dev/md/md.h"
#include "geom/mirror/g_mirror.h"
#include "geom_fixture.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"

extern struct g_class g_md_class;

namespace {

constexpr off_t kDisk = 4 << 20;  // three of them, their sectors in kernel memory
constexpr off_t kRead = 65536;

struct g_class reader = test_class("BENCHREADER");

class MirrorRig : public GeomTest {
 public:
  void TestBody() override {}
  void up() {
    SetUp();
    if (load(&g_md_class) != 0 || load(&reader) != 0 || load(&g_mirror_class) != 0) abort();
    for (int u = 0; u < 3; u++) attach(u);
    // md0 and md1 carry the records of one device of two; md2 stays plain.
    for (uint32_t u = 0; u < 2; u++) label(u);
    mirror_ = open("mirror/gm0");
    plain_ = open("md2");
    if (mirror_ == nullptr || plain_ == nullptr) abort();
  }
  int read(struct g_consumer *cp, off_t off) { return io(cp, BIO_READ, off, kRead, buf_.data()); }
  struct g_consumer *mirror_ = nullptr, *plain_ = nullptr;

 private:
  void attach(int unit) {
    md_ioctl m = {};
    m.md_type = MD_MALLOC;
    m.md_unit = static_cast<uint32_t>(unit);
    m.md_mediasize = kDisk;
    m.md_sectorsize = 512;
    if (status_dev->si_devsw->d_ioctl(status_dev, MDIOCATTACH, reinterpret_cast<caddr_t>(&m), 0, &main_.td) != 0)
      abort();
    run_all();
    // Every sector written once, so that reads find data, not holes.
    struct g_consumer *cp = open(("md" + std::to_string(unit)).c_str(), 0, 1);
    std::vector<unsigned char> fill(kDisk, static_cast<unsigned char>(unit + 1));
    if (io(cp, BIO_WRITE, 0, kDisk, fill.data()) != 0) abort();
    close(cp);
  }
  void label(uint32_t unit) {
    struct g_mirror_metadata md = {};
    memcpy(md.md_magic, G_MIRROR_MAGIC, sizeof G_MIRROR_MAGIC);
    md.md_version = G_MIRROR_VERSION;
    memcpy(md.md_name, "gm0", 4);
    md.md_mid = 77;
    md.md_did = unit + 1;
    md.md_all = 2;
    md.md_syncid = 1;
    md.md_balance = G_MIRROR_BALANCE_ROUND_ROBIN;
    md.md_mediasize = kDisk - 512;
    md.md_sectorsize = 512;
    std::vector<unsigned char> sector(512, 0);
    mirror_metadata_encode(&md, sector.data());
    struct g_consumer *cp = open(("md" + std::to_string(unit)).c_str(), 0, 1);
    if (io(cp, BIO_WRITE, kDisk - 512, 512, sector.data()) != 0) abort();
    close(cp);  // the last writer's close makes the mirror taste it
  }
  struct g_consumer *open(const char *name, int r = 1, int w = 0) {
    struct g_provider *pp = g_provider_by_name(name);
    if (pp == nullptr) return nullptr;
    struct g_consumer *cp = consume(&reader, pp, "bench");
    topo([&] {
      if (g_access(cp, r, w, 0) != 0) abort();
    });
    return cp;
  }
  void close(struct g_consumer *cp) { topo([&] { g_wither_geom_close(cp->geom, ENXIO); }); }
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(kRead);
};

MirrorRig &rig() {
  static MirrorRig *r = [] {
    auto *m = new MirrorRig;
    m->up();
    return m;
  }();
  return *r;
}

// Reads walk the disk in 64 KiB steps; the smoke run's scale shortens the
// walk.
template <bool Mirror>
void read_64k(benchmark::State &state) {
  MirrorRig &r = rig();
  off_t span = std::max<off_t>(kRead, static_cast<off_t>(bench::scaled(static_cast<size_t>(kDisk - kRead))) / kRead * kRead);
  off_t off = 0;
  for (auto _ : state) {
    if (r.read(Mirror ? r.mirror_ : r.plain_, off) != 0) state.SkipWithError("read failed");
    off = off + kRead >= span ? 0 : off + kRead;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRead);
}

}  // namespace

BENCHMARK(read_64k<true>)->Name("read_64k/kernel")->UseRealTime();
BENCHMARK(read_64k<false>)->Name("read_64k/one_memory_disk")->UseRealTime();
HALVERN_BENCH_MAIN()
