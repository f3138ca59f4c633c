// The GPT class: finds a GUID partition table behind a protective MBR and
// offers every used entry of it as a slice. It only reads the table.

#include "geom/geom_gpt.h"

#include "geom/geom_slice.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/uuid.h"

namespace {

constexpr u_int kSlices = 128;
constexpr u_int kHeaderMin = 92;  // the header's fields end here
constexpr u_int kEntryMin = 128;  // the entry's fields end here

// Header fields used.
constexpr int kHdrSize = 12, kHdrCrc = 16, kHdrTable = 72, kHdrEntries = 80, kHdrEntsz = 84;
// Entry fields.
constexpr int kEntType = 0, kEntUuid = 16, kEntStart = 32, kEntEnd = 40, kEntAttr = 48, kEntName = 56;
constexpr int kEntNameLen = 72;

// One decoded entry, kept for the slice it configured.
struct g_gpt_ent {
  struct uuid ent_type;
  struct uuid ent_uuid;
  uint64_t ent_lba_start;
  uint64_t ent_lba_end;  // inclusive
  uint64_t ent_attr;
  uint8_t ent_name[kEntNameLen];
};

// The slicer's extension area: the entries of the configured slices, kept
// in place so that they go with the slicer.
struct g_gpt_softc {
  struct g_gpt_ent part[kSlices];
};

// Entries of this type are named as slices ('s'), all others as partitions.
constexpr struct uuid kTypeSlices = {0x516e7cb4, 0x6ecf, 0x11d6, 0x8f, 0xf8, {0x00, 0x02, 0x2d, 0x09, 0x71, 0x2b}};

bool uuid_equal(const struct uuid &a, const struct uuid &b) { return memcmp(&a, &b, sizeof a) == 0; }
bool uuid_nil(const struct uuid &a) {
  static const struct uuid nil = {};
  return uuid_equal(a, nil);
}

bool is_pmbr(const u_char *mbr) {
  if (mbr[510] != 0x55 || mbr[511] != 0xaa) return false;
  for (int ofs = 450; ofs < 510; ofs += 16)
    if (mbr[ofs] != 0 && mbr[ofs] != 0xee) return false;
  return true;
}

// The header's signature, size and CRC; the CRC field is put back.
bool is_gpt_hdr(u_char *hdr, u_int secsz) {
  if (memcmp(hdr, "EFI PART", 8) != 0) return false;
  uint32_t size = le32dec(hdr + kHdrSize);
  // The CRC covers `size` bytes of the sector read: no more, and at least
  // the fields read below.
  if (size < kHeaderMin || size > secsz) return false;
  uint32_t crc = le32dec(hdr + kHdrCrc);
  le32enc(hdr + kHdrCrc, 0);
  bool ok = g_gpt_crc32(hdr, size) == crc;
  le32enc(hdr + kHdrCrc, crc);
  return ok;
}

void decode_ent(const u_char *p, struct g_gpt_ent *ent) {
  le_uuid_dec(p + kEntType, &ent->ent_type);
  le_uuid_dec(p + kEntUuid, &ent->ent_uuid);
  ent->ent_lba_start = le64dec(p + kEntStart);
  ent->ent_lba_end = le64dec(p + kEntEnd);
  ent->ent_attr = le64dec(p + kEntAttr);
  memcpy(ent->ent_name, p + kEntName, kEntNameLen);
}

int g_gpt_start(struct bio *) { return 0; }

void g_gpt_dumpconf(struct sbuf *sb, const char *indent, struct g_geom *gp, struct g_consumer *cp,
                    struct g_provider *pp) {
  g_slice_dumpconf(sb, indent, gp, cp, pp);
  auto *gsp = static_cast<struct g_slicer *>(gp->softc);
  if (gsp == nullptr || pp == nullptr) return;
  const struct uuid &type = static_cast<struct g_gpt_softc *>(gsp->softc)->part[pp->index].ent_type;
  if (indent == nullptr) {
    sbuf_cat(sb, " ty ");
    sbuf_printf_uuid(sb, &type);
  } else {
    sbuf_printf(sb, "%s<type>", indent);
    sbuf_printf_uuid(sb, &type);
    sbuf_cat(sb, "</type>\n");
  }
}

// Reads the table and configures a slice for every used entry among the
// first 128. Runs with the topology lock released.
void g_gpt_read(struct g_geom *gp, struct g_consumer *cp, struct g_gpt_softc *gs, u_int secsz) {
  struct g_provider *pp = cp->provider;
  int error;
  auto *buf = static_cast<u_char *>(g_read_data(cp, 0, 2 * off_t{secsz}, &error));
  if (buf == nullptr) return;
  u_char *hdr = buf + secsz;
  if (!is_pmbr(buf) || !is_gpt_hdr(hdr, secsz)) {
    free(buf, M_GEOM);
    return;
  }
  uint64_t table = le64dec(hdr + kHdrTable);
  uint32_t entries = le32dec(hdr + kHdrEntries);
  uint32_t entsz = le32dec(hdr + kHdrEntsz);
  free(buf, M_GEOM);
  if (entsz < kEntryMin) return;
  uint32_t used = entries < kSlices ? entries : kSlices;
  // Only the entries looked at are read, and only from inside the disk.
  uint64_t len = uint64_t{used} * entsz;
  len = (len + secsz - 1) / secsz * secsz;
  uint64_t media = static_cast<uint64_t>(pp->mediasize);
  if (len == 0 || table > media / secsz || len > media - table * secsz) return;
  auto *tbl = static_cast<u_char *>(g_read_data(cp, static_cast<off_t>(table * secsz), static_cast<off_t>(len), &error));
  if (tbl == nullptr) return;
  for (uint32_t i = 0; i < used; i++) {
    struct g_gpt_ent ent;
    decode_ent(tbl + size_t{i} * entsz, &ent);
    if (uuid_nil(ent.ent_type)) continue;
    // An entry that ends before it starts describes no partition; its
    // length would wrap round to a huge one.
    if (ent.ent_lba_end < ent.ent_lba_start) continue;
    gs->part[i] = ent;
    char letter = uuid_equal(ent.ent_type, kTypeSlices) ? 's' : 'p';
    off_t offset = static_cast<off_t>(ent.ent_lba_start * secsz);
    off_t length = static_cast<off_t>((ent.ent_lba_end - ent.ent_lba_start + 1) * secsz);
    g_topology_lock();
    (void)g_slice_config(gp, i, G_SLICE_CONFIG_SET, offset, length, secsz, "%s%c%d", gp->name, letter,
                         static_cast<int>(i + 1));
    g_topology_unlock();
  }
  free(tbl, M_GEOM);
}

struct g_geom *g_gpt_taste(struct g_class *mp, struct g_provider *pp, int) {
  g_topology_assert();
  g_trace(G_T_TOPOLOGY, "g_gpt_taste(%s,%s)", mp->name, pp->name);
  struct g_consumer *cp;
  void *extra;
  struct g_geom *gp = g_slice_new(mp, kSlices, pp, &cp, &extra, sizeof(struct g_gpt_softc), g_gpt_start);
  if (gp == nullptr) return nullptr;
  g_topology_unlock();
  u_int secsz = cp->provider->sectorsize;
  if (secsz >= 512) g_gpt_read(gp, cp, static_cast<struct g_gpt_softc *>(extra), secsz);
  g_topology_lock();
  return g_slice_taste_end(gp, cp);
}

}  // namespace

extern "C" uint32_t g_gpt_crc32(const void *buf, size_t len) {
  auto *p = static_cast<const uint8_t *>(buf);
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < len; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

struct g_class g_gpt_class = {
    .name = "GPT",
    .version = G_VERSION,
    .taste = g_gpt_taste,
    .dumpconf = g_gpt_dumpconf,
};

DECLARE_GEOM_CLASS(g_gpt_class, g_gpt);
