// The BSD disklabel's little-endian disk form: decoder, encoder and the
// checksum that makes the words of the label cancel out.

#include "geom/geom_bsd.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"

namespace {

// The fixed part ends here and the 16-byte entries follow: 148 + 8 * 16 = 276, the whole label.
constexpr int kPartOffset = 148;
constexpr int kChecksumOffset = 136;

// XOR of the 16-bit words of the fixed part and the first npart entries. The stored checksum is
// the XOR of the other words, so a sound label sums to 0: words 0x1234 and 0x00FF need checksum
// 0x12CB, and all three cancel. The caller must bound npart, since it sets how far ptr is read.
uint16_t label_sum(const u_char *ptr, int npart) {
  uint16_t sum = 0;
  for (int i = 0; i < kPartOffset + 16 * npart; i += 2) sum ^= le16dec(ptr + i);
  return sum;
}

}  // namespace

// Reads by byte offset, so neither the host's byte order nor the alignment of ptr matters. Offsets
// must stay in step with the encoder below.
extern "C" void bsd_partition_le_dec(const u_char *ptr, struct bsd_partition *d) {
  d->p_size = le32dec(ptr + 0);
  d->p_offset = le32dec(ptr + 4);
  d->p_fsize = le32dec(ptr + 8);
  d->p_fstype = ptr[12];
  d->p_frag = ptr[13];
  d->p_cpg = le16dec(ptr + 14);
}

extern "C" void bsd_partition_le_enc(u_char *ptr, const struct bsd_partition *d) {
  le32enc(ptr + 0, d->p_size);
  le32enc(ptr + 4, d->p_offset);
  le32enc(ptr + 8, d->p_fsize);
  ptr[12] = d->p_fstype;
  ptr[13] = d->p_frag;
  le16enc(ptr + 14, d->p_cpg);
}

extern "C" int bsd_disklabel_le_dec(const u_char *ptr, struct disklabel *d, int maxpart) {
  // Both magics, at the start and near the end of the fixed part, must match before any count in
  // the label is believed.
  if (le32dec(ptr + 0) != DISKMAGIC || le32dec(ptr + 132) != DISKMAGIC) return EINVAL;
  int npart = le16dec(ptr + 138);
  // Has to precede the sum: a count of 65535 would make label_sum read 148 + 16 * 65535 bytes,
  // over a megabyte.
  if (npart > maxpart) return EINVAL;
  if (label_sum(ptr, npart) != 0) return EINVAL;
  // d is first written here, so a refused label leaves the caller's record untouched.
  d->d_magic = le32dec(ptr + 0);
  d->d_type = le16dec(ptr + 4);
  d->d_subtype = le16dec(ptr + 6);
  // Sixteen raw bytes; a name that fills the field has no terminating zero.
  memcpy(d->d_typename, ptr + 8, 16);
  memcpy(d->d_packname, ptr + 24, 16);
  d->d_secsize = le32dec(ptr + 40);
  d->d_nsectors = le32dec(ptr + 44);
  d->d_ntracks = le32dec(ptr + 48);
  d->d_ncylinders = le32dec(ptr + 52);
  d->d_secpercyl = le32dec(ptr + 56);
  d->d_secperunit = le32dec(ptr + 60);
  d->d_sparespertrack = le16dec(ptr + 64);
  d->d_sparespercyl = le16dec(ptr + 66);
  d->d_acylinders = le32dec(ptr + 68);
  d->d_rpm = le16dec(ptr + 72);
  d->d_interleave = le16dec(ptr + 74);
  d->d_trackskew = le16dec(ptr + 76);
  d->d_cylskew = le16dec(ptr + 78);
  d->d_headswitch = le32dec(ptr + 80);
  d->d_trkseek = le32dec(ptr + 84);
  d->d_flags = le32dec(ptr + 88);
  for (int i = 0; i < 5; i++) d->d_drivedata[i] = le32dec(ptr + 92 + 4 * i);
  for (int i = 0; i < 5; i++) d->d_spare[i] = le32dec(ptr + 112 + 4 * i);
  d->d_magic2 = le32dec(ptr + 132);
  d->d_checksum = le16dec(ptr + kChecksumOffset);
  d->d_npartitions = static_cast<uint16_t>(npart);
  d->d_bbsize = le32dec(ptr + 140);
  d->d_sbsize = le32dec(ptr + 144);
  // Decodes the full table whatever the count says, so ptr must offer all 276 bytes even for a
  // label with fewer partitions.
  for (int i = 0; i < MAXPARTITIONS; i++) bsd_partition_le_dec(ptr + kPartOffset + 16 * i, &d->d_partitions[i]);
  return 0;
}

// Writes 148 bytes plus 16 for each entry counted by d_npartitions and leaves the rest of the
// buffer alone. The caller must hold the count to MAXPARTITIONS and clear the buffer beforehand if
// the tail matters.
extern "C" void bsd_disklabel_le_enc(u_char *ptr, const struct disklabel *d) {
  le32enc(ptr + 0, d->d_magic);
  le16enc(ptr + 4, d->d_type);
  le16enc(ptr + 6, d->d_subtype);
  memcpy(ptr + 8, d->d_typename, 16);
  memcpy(ptr + 24, d->d_packname, 16);
  le32enc(ptr + 40, d->d_secsize);
  le32enc(ptr + 44, d->d_nsectors);
  le32enc(ptr + 48, d->d_ntracks);
  le32enc(ptr + 52, d->d_ncylinders);
  le32enc(ptr + 56, d->d_secpercyl);
  le32enc(ptr + 60, d->d_secperunit);
  le16enc(ptr + 64, d->d_sparespertrack);
  le16enc(ptr + 66, d->d_sparespercyl);
  le32enc(ptr + 68, d->d_acylinders);
  le16enc(ptr + 72, d->d_rpm);
  le16enc(ptr + 74, d->d_interleave);
  le16enc(ptr + 76, d->d_trackskew);
  le16enc(ptr + 78, d->d_cylskew);
  le32enc(ptr + 80, d->d_headswitch);
  le32enc(ptr + 84, d->d_trkseek);
  le32enc(ptr + 88, d->d_flags);
  for (int i = 0; i < 5; i++) le32enc(ptr + 92 + 4 * i, d->d_drivedata[i]);
  for (int i = 0; i < 5; i++) le32enc(ptr + 112 + 4 * i, d->d_spare[i]);
  le32enc(ptr + 132, d->d_magic2);
  // Cleared so that an old value in the buffer does not enter the sum below; d_checksum itself is
  // not used.
  le16enc(ptr + kChecksumOffset, 0);
  le16enc(ptr + 138, d->d_npartitions);
  le32enc(ptr + 140, d->d_bbsize);
  le32enc(ptr + 144, d->d_sbsize);
  for (int i = 0; i < d->d_npartitions; i++) bsd_partition_le_enc(ptr + kPartOffset + 16 * i, &d->d_partitions[i]);
  // Comes last because it covers the fields and entries just written. With the field at 0 the sum
  // is the XOR of the other words, which is the value that makes the decoder's sum 0.
  le16enc(ptr + kChecksumOffset, label_sum(ptr, d->d_npartitions));
}
