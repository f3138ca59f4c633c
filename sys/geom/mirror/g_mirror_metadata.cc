// The mirror's metadata record: version 4 as written, versions 0-3 as
// older components still carry them, each closed by an MD5 hash of the
// bytes before it.

#include "geom/mirror/g_mirror.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/md5.h"


namespace {

// Where a version's fields stand; -1 for a field it does not carry.
struct layout {
  // Byte offsets into the record. The fields before them are the same in all versions and take
  // 16+4+16+4+4+1 = 45 bytes, which is why the tables start at 45. The hash offset is also the
  // number of bytes hashed.
  int genid, syncid, priority, slice, balance, mediasize, sectorsize, sync_offset, mflags, dflags, provider,
      provsize, start_off, hash;
};
// Without a genid, the fields from syncid to provider stand four bytes lower than in the later
// versions.
constexpr layout kV01 = {-1, 45, 49, 50, 54, 55, 63, 67, 75, 83, 91, -1, -1, 107};
constexpr layout kV2 = {45, 49, 53, 54, 58, 59, 67, 71, 79, 87, 95, -1, -1, 111};
constexpr layout kV3 = {45, 49, 53, 54, 58, 59, 67, 71, 79, 87, 95, 111, -1, 119};
constexpr layout kV4 = {45, 49, 53, 54, 58, 59, 67, 71, 79, 87, 95, 111, 119, 127};
static_assert(kV4.hash + 16 == G_MIRROR_METADATA_SIZE);

const layout &layout_of(uint32_t version) {
  switch (version) {
    case 0:
    case 1: return kV01;
    case 2: return kV2;
    case 3: return kV3;
    // Stands for version 4; decode refuses anything above G_MIRROR_VERSION before it asks for a
    // layout.
    default: return kV4;
  }
}

// Indexed by balance id, so the order must match the G_MIRROR_BALANCE constants and the last entry
// must be G_MIRROR_BALANCE_MAX.
constexpr const char *kBalanceNames[] = {"none", "round-robin", "load", "split", "prefer"};

}  // namespace

extern "C" const char *balance_name(u_int balance) {
  return balance <= G_MIRROR_BALANCE_MAX ? kBalanceNames[balance] : "unknown";
}

// The inverse of balance_name: "load" gives 2, and a name not in the table gives -1.
extern "C" int balance_id(const char *name) {
  for (int i = 0; i <= G_MIRROR_BALANCE_MAX; i++)
    if (strcmp(name, kBalanceNames[i]) == 0) return i;
  return -1;
}

// Lays the fields out as version 4 whatever md_version says, so the caller must have set it to
// match, or decode would pick another layout. data needs room for 143 bytes; md_hash is filled in
// as a side effect.
extern "C" void mirror_metadata_encode(struct g_mirror_metadata *md, u_char *data) {
  const layout &l = kV4;
  memset(data, 0, G_MIRROR_METADATA_SIZE);
  memcpy(data, md->md_magic, 16);
  le32enc(data + 16, md->md_version);
  memcpy(data + 20, md->md_name, 16);
  le32enc(data + 36, md->md_mid);
  le32enc(data + 40, md->md_did);
  data[44] = md->md_all;
  le32enc(data + l.genid, md->md_genid);
  le32enc(data + l.syncid, md->md_syncid);
  data[l.priority] = md->md_priority;
  le32enc(data + l.slice, md->md_slice);
  data[l.balance] = md->md_balance;
  le64enc(data + l.mediasize, static_cast<uint64_t>(md->md_mediasize));
  le32enc(data + l.sectorsize, md->md_sectorsize);
  le64enc(data + l.sync_offset, md->md_sync_offset);
  le64enc(data + l.mflags, md->md_mflags);
  le64enc(data + l.dflags, md->md_dflags);
  memcpy(data + l.provider, md->md_provider, 16);
  le64enc(data + l.provsize, md->md_provsize);
  le64enc(data + l.start_off, md->md_start_off);
  // Has to follow the stores above, since it covers bytes 0 to 126 as they will stand on disk.
  md5_digest(data, static_cast<size_t>(l.hash), md->md_hash);
  memcpy(data + l.hash, md->md_hash, 16);
}

// Fields are stored as they are read and the hash is compared last, so md may be partly or wholly
// filled on an error; use it only after a return of 0.
extern "C" int mirror_metadata_decode(const u_char *data, size_t len, struct g_mirror_metadata *md) {
  if (len < G_MIRROR_METADATA_SIZE) return EINVAL;
  memcpy(md->md_magic, data, 16);
  if (memcmp(md->md_magic, G_MIRROR_MAGIC, sizeof G_MIRROR_MAGIC) != 0) return EINVAL;
  md->md_magic[15] = '\0';
  md->md_version = le32dec(data + 16);
  if (md->md_version > G_MIRROR_VERSION) return EOPNOTSUPP;
  const layout &l = layout_of(md->md_version);
  memcpy(md->md_name, data + 20, 16);
  md->md_mid = le32dec(data + 36);
  md->md_did = le32dec(data + 40);
  md->md_all = data[44];
  // Fields the version lacks become 0, so callers need not look at the version.
  md->md_genid = l.genid < 0 ? 0 : le32dec(data + l.genid);
  md->md_syncid = le32dec(data + l.syncid);
  md->md_priority = data[l.priority];
  md->md_slice = le32dec(data + l.slice);
  md->md_balance = data[l.balance];
  md->md_mediasize = static_cast<int64_t>(le64dec(data + l.mediasize));
  md->md_sectorsize = le32dec(data + l.sectorsize);
  md->md_sync_offset = le64dec(data + l.sync_offset);
  md->md_mflags = le64dec(data + l.mflags);
  md->md_dflags = le64dec(data + l.dflags);
  memcpy(md->md_provider, data + l.provider, 16);
  md->md_provsize = l.provsize < 0 ? 0 : le64dec(data + l.provsize);
  md->md_start_off = l.start_off < 0 ? 0 : le64dec(data + l.start_off);
  memcpy(md->md_hash, data + l.hash, 16);
  u_char hash[16];
  md5_digest(data, static_cast<size_t>(l.hash), hash);
  if (memcmp(hash, md->md_hash, 16) != 0) return EILSEQ;
  return 0;
}
