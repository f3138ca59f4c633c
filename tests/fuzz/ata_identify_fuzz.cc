// Fuzz target for what ATA and ATAPI devices tell the system: an IDENTIFY
// block through the string clean-up, the best-mode routines, the first
// mode of a channel with and without DMA, mode limits, the disk's geometry
// and description parts and the drivers' probe tests; then ATAPI replies
// (sense data, READ CAPACITY, READ CAPACITY(16), the flexible-disk mode
// page) through the names and the removable disk's sizing.
//
// Input: 512 bytes of IDENTIFY data, then 18 bytes of sense data, 8 and 12
// bytes of capacity replies and 40 bytes of mode page, each zero-filled
// when the input is short. Checked: the cleaned strings end inside their
// fields, mode codes are ones the table names or the ceilings, a limited
// mode never passes its ceiling, and the sized medium agrees with its reply.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target. Otherwise its
// main replays seeded random inputs, for ctest.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dev/ata/ata.h"
#include "dev/ata/ata_disk.h"
#include "dev/ata/atapi_fd.h"
#include "fuzz_fail.h"
#include "fuzz_replay.h"

namespace {

fuzz::input_log input_log("ata_identify_fuzz");

[[noreturn]] void die(const char *what) { input_log.fail(what); }

bool known_mode(int m) {
  return m == -1 || (m >= ATA_PIO0 && m <= ATA_PIO4) || (m >= ATA_WDMA0 && m <= ATA_WDMA2) ||
         (m >= ATA_UDMA0 && m <= ATA_UDMA6) || m == ATA_PIO_MAX || m == ATA_DMA_MAX;
}

void identify(const uint8_t *block) {
  struct ata_device atadev = {};
  memcpy(&atadev.param, block, sizeof atadev.param);
  struct ata_params &p = atadev.param;
  if (ata_clean_params(&p) == 0) {
    // Cleaned strings are NUL-terminated inside their fields unless full.
    if (memchr(p.model(), 0, 40) == nullptr && strnlen(p.model(), 40) != 40) die("model not terminated");
    char vendor[48];
    const char *product;
    char model[41];
    memcpy(model, p.model(), 40);
    model[40] = 0;
    ad_split_model(model, vendor, sizeof vendor, &product);
    if (product < model || product > model + 40) die("product outside the model");
  }
  for (int m : {ata_pmode(&p), ata_wmode(&p), ata_umode(&p)})
    if (!known_mode(m)) die("unknown best mode");
  struct ata_dma_engine engine = {};
  struct ata_channel with_dma = {}, without = {};
  with_dma.dma = &engine;
  for (struct ata_channel *ch : {&with_dma, &without}) {
    int first = ata_first_mode(ch, &p);
    if (first != ATA_PIO_MAX && first != ATA_DMA_MAX) die("first mode");
    if (ch->dma == nullptr && first != ATA_PIO_MAX) die("DMA without an engine");
  }
  for (int ceiling : {0, ATA_PIO_MAX, ATA_WDMA2, ATA_UDMA2, ATA_UDMA5, ATA_DMA_MAX})
    for (int mode : {ATA_PIO_MAX, ATA_WDMA2, ATA_UDMA6, ATA_DMA_MAX}) {
      int got = ata_limit_mode(&atadev, mode, ceiling);
      if (ceiling != 0 && got > ceiling) die("limit passed its ceiling");
      if (got > mode) die("limit raised the mode");
      (void)ata_mode2str(got);
    }
  struct ad_disk adp = {};
  ad_geometry(&adp, &atadev);
  if ((p.w[83] & ATA_SUPPORT_ADDRESS48) == 0 && adp.total_secs > 0xffffffffull) die("28-bit disk past 32 bits");
  (void)ad_timeout(static_cast<uint32_t>(adp.total_secs));
  (void)ad_version(p.w[80]);
}

void replies(const uint8_t *sense, const uint8_t *cap, const uint8_t *cap16, const uint8_t *page) {
  (void)ata_skey2str(sense[2] & 0x0f);
  (void)ata_skey2str(sense[2]);
  struct ata_request r = {};
  r.flags = ATA_R_ATAPI;
  memcpy(r.u.atapi.ccb, sense, 16);
  r.u.atapi.saved_cmd = sense[16];
  if (sense[17] & 1) r.data = reinterpret_cast<caddr_t>(r.u.atapi.sense);
  if (ata_cmd2str(&r) == nullptr) die("no command name");
  (void)ata_get_lba(&r);
  char text[32];
  struct afd_disk fdp = {};
  afd_parse_capacity(&fdp, cap);
  if (fdp.sectorsize != 0 && fdp.mediasize % fdp.sectorsize != 0) die("capacity not whole sectors");
  afd_size_text(fdp.mediasize, text, sizeof text);
  afd_parse_capacity16(&fdp, cap16);
  afd_size_text(fdp.mediasize, text, sizeof text);
  if (afd_parse_mode_page(&fdp, page) != ((page[8] & 0x3f) == 0x05)) die("mode page accepted wrongly");
  afd_size_text(fdp.mediasize, text, sizeof text);
  if (page[2] == 0 && (page[8] & 0x3f) == 0x05 && fdp.mediasize != 0) die("no medium has a size");
}

constexpr size_t kIdentify = 512, kSense = 18, kCap = 8, kCap16 = 12, kPage = 40;
constexpr size_t kTotal = kIdentify + kSense + kCap + kCap16 + kPage;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  input_log.set(data, size);
  uint8_t in[kTotal] = {};
  memcpy(in, data, size < kTotal ? size : kTotal);
  identify(in);
  replies(in + kIdentify, in + kIdentify + kSense, in + kIdentify + kSense + kCap,
          in + kIdentify + kSense + kCap + kCap16);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // ata_identify_fuzz [random inputs]
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 2000);
  uint32_t x = fuzz::kSeed;
  auto next = [&x] { return fuzz::next(x); };
  for (uint32_t i = 0; i < rounds; i++) {
    std::vector<uint8_t> s(1 + next() % (kTotal + 16));
    for (auto &b : s) b = static_cast<uint8_t>(next() >> 8);
    // Mostly printable models, valid-word bits and page 5.
    if (s.size() > 94 && i % 2 == 0)
      for (size_t k = 54; k < 94; k++) s[k] = static_cast<uint8_t>(0x20 + s[k] % 0x5f);
    if (s.size() > kIdentify + kSense + kCap + kCap16 + 9 && i % 3 == 0)
      s[kIdentify + kSense + kCap + kCap16 + 8] = 0x05;
    LLVMFuzzerTestOneInput(s.data(), s.size());
  }
  printf("ata_identify_fuzz: %u random inputs\n", rounds);
  return 0;
}
#endif
