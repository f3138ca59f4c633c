// Partition tables, labels and mirror metadata on a disk, tasted by every
// class that reads them: GUID headers and tables, PC tables with their
// chains of extended boot records (loops included), BSD labels and mirror
// metadata (in the disk's last sector). The first input byte picks the disk's sector size (bits 0-1:
// 512, 2048, 4096) and whether the GUID header's CRC is made to match
// (bit 4), so that mutations of the header's fields reach the table; the
// rest is the disk from byte 0, its last sector the input's last.

#include <cstdio>
#include <cstring>

#include "fuzz_replay.h"
#include "geom/geom_bsd.h"
#include "geom/geom_gpt.h"
#include "geom/geom_mbr.h"
#include "geom/mirror/g_mirror.h"
#include "geom_fixture.h"
#include "sys/errno.h"

namespace {

constexpr u_int kSectorSizes[] = {512, 2048, 4096, 512};
constexpr size_t kMinDisk = 16384;

class label_env : public GeomTest {
 public:
  void TestBody() override {}
  void start() {
    SetUp();
    for (struct g_class *mp : {&g_mbr_class, &g_mbrext_class, &g_bsd_class, &g_gpt_class, &g_mirror_class})
      if (load(mp) != 0) abort();
  }
  void run(const uint8_t *data, size_t size) {
    if (size < 1) return;
    u_int secsz = kSectorSizes[data[0] & 3];
    size_t len = std::max(kMinDisk, (size - 1 + secsz - 1) / secsz * secsz);
    disks_.push_back(std::make_unique<test_disk>());
    test_disk *d = disks_.back().get();
    d->data.assign(len, 0);
    memcpy(d->data.data(), data + 1, size - 1);
    if ((data[0] & 0x10) && secsz + 16 <= len) {
      unsigned char *h = d->data.data() + secsz;
      uint32_t hdrsize = static_cast<uint32_t>(h[12] | h[13] << 8 | h[14] << 16) | uint32_t{h[15]} << 24;
      if (hdrsize >= 20 && hdrsize <= secsz) {
        memset(h + 16, 0, 4);
        uint32_t crc = g_gpt_crc32(h, hdrsize);
        for (int i = 0; i < 4; i++) h[16 + i] = static_cast<unsigned char>(crc >> (8 * i));
      }
    }
    topo([&] {
      d->gp = g_new_geomf(&test_disk_class, "fz0");
      d->gp->softc = d;
      d->pp = g_new_providerf(d->gp, "fz0");
      d->pp->mediasize = static_cast<off_t>(len);
      d->pp->sectorsize = secsz;
      g_error_provider(d->pp, 0);
    });
    topo([&] {
      for (struct g_class *mp : {&g_mbr_class, &g_mbrext_class, &g_bsd_class, &g_gpt_class, &g_mirror_class})
        for (struct g_geom *gp : iterate(mp->geom))
          for (struct g_provider *pp : iterate(gp->provider)) {
            (void)pp;
            providers++;
          }
    });
    cleanup();
    disks_.clear();
  }
  unsigned providers = 0;  // partitions offered over the run
};

label_env *env;

void run(const uint8_t *data, size_t size) {
  if (env == nullptr) {
    env = new label_env;
    env->start();
  }
  env->run(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
namespace {

using fuzz::Input;

void put32(Input &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void pc_table(Input &b, size_t at, std::initializer_list<std::array<uint32_t, 4>> entries) {
  size_t i = 0;
  for (auto &e : entries) {
    size_t p = at + 446 + 16 * i++;
    b[p] = static_cast<uint8_t>(e[0]);
    b[p + 4] = static_cast<uint8_t>(e[1]);
    put32(b, p + 8, e[2]);
    put32(b, p + 12, e[3]);
  }
  b[at + 510] = 0x55;
  b[at + 511] = 0xaa;
}
void bsd_label(Input &b, size_t at, uint32_t secsize) {
  put32(b, at, DISKMAGIC);
  put32(b, at + 40, secsize);
  put32(b, at + 132, DISKMAGIC);
  b[at + 138] = 3;
  uint32_t parts[3][2] = {{16, 40}, {8, 60}, {64, 0}};
  for (int i = 0; i < 3; i++) {
    put32(b, at + 148 + 16 * i, parts[i][0]);
    put32(b, at + 152 + 16 * i, parts[i][1]);
  }
  uint16_t sum = 0;
  for (size_t k = 0; k < 148 + 48; k += 2) sum ^= static_cast<uint16_t>(b[at + k] | b[at + k + 1] << 8);
  b[at + 136] = static_cast<uint8_t>(sum);
  b[at + 137] = static_cast<uint8_t>(sum >> 8);
}

// The first byte, then the disk.
std::vector<Input> seeds() {
  std::vector<Input> out;
  {  // A GUID table of two entries; the harness fixes the CRC.
    Input s(1 + 8192, 0);
    s[0] = 0x10;
    pc_table(s, 1, {{0, 0xee, 1, 0xffffffff}});
    uint8_t *h = &s[1 + 512];
    memcpy(h, "EFI PART", 8);
    put32(s, 1 + 512 + 12, 92);
    put32(s, 1 + 512 + 72, 2);
    put32(s, 1 + 512 + 80, 128);
    put32(s, 1 + 512 + 84, 128);
    for (int e = 0; e < 2; e++) {
      size_t p = 1 + 1024 + 128 * e;
      s[p] = 0x5a;  // a type that is not nil
      put32(s, p + 32, 40 + 4 * e);
      put32(s, p + 40, 43 + 4 * e);
    }
    out.push_back(s);
  }
  {  // Primary entries, one extended with a chain of three records.
    Input s(1 + 16384, 0);
    pc_table(s, 1, {{0x80, 0x83, 1, 4}, {0, 5, 8, 24}});
    pc_table(s, 1 + 8 * 512, {{0, 0x83, 1, 2}, {0, 5, 4, 4}});
    pc_table(s, 1 + 12 * 512, {{0, 0x07, 1, 2}, {0, 15, 8, 4}});
    pc_table(s, 1 + 16 * 512, {{0, 0x0b, 1, 2}, {0, 5, 0, 4}});  // loops back
    out.push_back(s);
  }
  {  // A BSD label in slice 1 of type 165, and one at byte 64 of a disk.
    Input s(1 + 16384, 0);
    pc_table(s, 1, {{0, 0xa5, 2, 30}});
    bsd_label(s, 1 + 2 * 512 + 512, 512);
    out.push_back(s);
    Input t(1 + 16384, 0);
    bsd_label(t, 1 + 64, 512);
    out.push_back(t);
    Input u = t;
    u[0] = 1;  // 2048-byte sectors: the label found at 512 instead
    std::fill(u.begin() + 1, u.end(), 0);
    bsd_label(u, 1 + 512, 2048);
    out.push_back(u);
  }
  {  // Mirror records in the last sector: a device of one, and one of two
     // that waits for its second component.
    for (int all : {1, 2}) {
      Input s(1 + 16384, 0);
      struct g_mirror_metadata md = {};
      memcpy(md.md_magic, G_MIRROR_MAGIC, sizeof G_MIRROR_MAGIC);
      md.md_version = G_MIRROR_VERSION;
      memcpy(md.md_name, "fz", 3);
      md.md_mid = 1;
      md.md_did = 2;
      md.md_all = static_cast<uint8_t>(all);
      md.md_syncid = 1;
      md.md_balance = G_MIRROR_BALANCE_ROUND_ROBIN;
      md.md_mediasize = 16384 - 512;
      md.md_sectorsize = 512;
      mirror_metadata_encode(&md, &s[1 + 16384 - 512]);
      out.push_back(s);
    }
  }
  return out;
}

// Three edits in four among the first sectors, where the tables are; the
// rest anywhere, the last sector's record among them.
Input mutate(const Input &s, uint32_t &x) {
  if (fuzz::next(x) % 3 == 0 && s.size() > 513) {
    Input m(s.begin() + static_cast<long>(s.size() - 512), s.end());
    m = fuzz::mutate_image(std::move(m), x, 143);
    Input out = s;
    std::copy(m.begin(), m.end(), out.begin() + static_cast<long>(s.size() - 512));
    return out;
  }
  return fuzz::mutate_image(s, x, 2048);
}

}  // namespace

int main(int argc, char **argv) {
  // geom_label_fuzz [mutations per seed] [corpus directory] [--write]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 200);
  auto all = seeds();
  if (argc > 3 && std::string(argv[3]) == "--write") fuzz::write_seeds(argv[2], all);
  if (argc > 2) fuzz::read_corpus(argv[2], all, true);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, run, mutate);
  printf("geom_label_fuzz: %zu seeds, %u mutations each; %u partitions offered\n", all.size(), rounds,
         env->providers);
  return 0;
}
#endif
