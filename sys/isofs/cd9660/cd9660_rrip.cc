// Rock Ridge: the entries of the System Use Sharing Protocol that follow a
// directory record's identifier. One scanner walks a record's system-use
// area and its continuation areas; each use brings a table of the entries
// it handles and of the defaults that stand in for entries it did not find.

#include "isofs/cd9660/cd9660_rrip.h"

#include "isofs/cd9660/cd9660_bio.h"
#include "isofs/cd9660/cd9660_node.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/libkern.h"
#include "sys/mib.h"
#include "sys/mount.h"
#include "sys/systm.h"

namespace {

// Entry header: signature, length of the whole entry, version.
constexpr int kSuspLen = 2;
constexpr int kSuspVersion = 3;
constexpr int kSuspHeader = 4;

// The scan's state, on the caller's stack.
struct rrip_scan {
  cd9660_node *inop;
  // A mask of RRIP_ bits. Handlers clear the bits they have settled, "RR" clears those the record
  // lacks, and zero ends the whole scan.
  int fields;           // still wanted
  int64_t iso_ce_blk;   // continuation area recorded by "CE"
  int64_t iso_ce_off;
  int iso_ce_len;
  cd9660_volume *imp;
  // Set only by cd9660_rrip_getname; the "CL" and "PL" handler writes through it.
  uint32_t *inump;
  char *outbuf;         // advanced while text is appended
  uint16_t *outlen;
  int maxlen;
  int cont;             // the last link component continues
};

using rrip_handler = int (*)(const uint8_t *p, rrip_scan *ana);
using rrip_default = void (*)(const uint8_t *isodir, rrip_scan *ana);

// One kind of entry. func reads it and returns the bits it found, 0 when it is unusable or more is
// to come. func2, if any, runs after the scan when no bit of result was found. A null func ends a
// table, and the rows with a func2 must come first, because the pass over the defaults stops at
// the first row without one.
struct rrip_row {
  char type[2];
  rrip_handler func;
  rrip_default func2;
  int result;
  int minlen;  // shorter entries cannot hold the fields read
};

// Text appended to the output, or a piece too long for it.
bool append(rrip_scan *ana, const char *piece, int len) {
  // All or nothing: a piece that does not fit leaves the output as it was. With 250 bytes written
  // and a limit of 255, a piece of 10 is refused. No terminating null is written.
  if (*ana->outlen + len > ana->maxlen) return false;
  bcopy(piece, ana->outbuf, len);
  ana->outbuf += len;
  *ana->outlen = static_cast<uint16_t>(*ana->outlen + len);
  return true;
}

// Relies on outbuf and outlen having moved together, as they do in append.
void rewind(rrip_scan *ana) {
  ana->outbuf -= *ana->outlen;
  *ana->outlen = 0;
}

int cd9660_rrip_attr(const uint8_t *p, rrip_scan *ana) {
  cd9660_node *ip = ana->inop;
  // Each number is recorded in both byte orders, little-endian first, so the fields lie 8 bytes
  // apart and the last ends at 36, the row's minlen. The mode includes the file type.
  ip->inode_mode = static_cast<uint16_t>(iso_le32(p + 4));
  ip->inode_links = static_cast<int16_t>(iso_le32(p + 12));
  ip->inode_uid = static_cast<uint16_t>(iso_le32(p + 20));
  ip->inode_gid = static_cast<uint16_t>(iso_le32(p + 28));
  ana->fields &= ~RRIP_PX;
  return RRIP_PX;
}

void cd9660_rrip_defattr(const uint8_t *isodir, rrip_scan *ana) {
  printf("RRIP without PX field?\n");
  // The null ext lets cd9660_defattr read an extended attribute record itself if the mount asks
  // for them.
  cd9660_defattr(isodir, ana->inop, nullptr, CD9660_FT_RRIP);
}

int cd9660_rrip_tstamp(const uint8_t *p, rrip_scan *ana) {
  cd9660_node *ip = ana->inop;
  int flags = p[4];
  bool longform = (flags & 0x80) != 0;
  int stamp = longform ? 17 : 7;
  const uint8_t *ptime = p + 5;
  const uint8_t *pend = p + p[kSuspLen];
  // The next stamp, or null when the entry is too short to hold it.
  auto next = [&]() -> const uint8_t * {
    // ptime stays put on failure, and the stamp falls back as if its flag were clear.
    if (ptime + stamp > pend) return nullptr;
    const uint8_t *at = ptime;
    ptime += stamp;
    return at;
  };
  auto convert = [&](const uint8_t *at, struct timespec *ts) {
    if (longform)
      cd9660_tstamp_conv17(at, ts);
    else
      cd9660_tstamp_conv7(at, ts, CD9660_FT_RRIP);
  };
  // Stamps are packed in flag order and absent ones take no room, so this one must be stepped
  // over. With short stamps and flags 0x03, creation lies at 5 and modification at 12.
  if (flags & 0x01) next();  // creation time: not kept
  const uint8_t *at;
  if ((flags & 0x02) && (at = next()) != nullptr) {
    convert(at, &ip->inode_mtime);
  } else {
    // Modification time is settled first because the other two fall back on it.
    ip->inode_mtime.tv_sec = 0;
    ip->inode_mtime.tv_nsec = 0;
  }
  if ((flags & 0x04) && (at = next()) != nullptr)
    convert(at, &ip->inode_atime);
  else
    ip->inode_atime = ip->inode_mtime;
  if ((flags & 0x08) && (at = next()) != nullptr)
    convert(at, &ip->inode_ctime);
  else
    ip->inode_ctime = ip->inode_mtime;
  ana->fields &= ~RRIP_TF;
  return RRIP_TF;
}

void cd9660_rrip_deftstamp(const uint8_t *isodir, rrip_scan *ana) {
  cd9660_deftstamp(isodir, ana->inop, nullptr, CD9660_FT_RRIP);
}

int cd9660_rrip_device(const uint8_t *p, rrip_scan *ana) {
  uint32_t high = iso_le32(p + 4), low = iso_le32(p + 12);
  // A zero high word means that low holds the whole packed device number; otherwise high is the
  // major number. High 3 and low 5 give 3 << 8 | 5 = 773.
  if (high == 0)
    ana->inop->inode_dev = static_cast<dev_t>(umajor(low) << 8 | uminor(low));
  else
    ana->inop->inode_dev = static_cast<dev_t>(high << 8 | uminor(low));
  ana->fields &= ~RRIP_PN;
  return RRIP_PN;
}

int cd9660_rrip_reldir(const uint8_t *, rrip_scan *ana) {
  *ana->outlen = 0;
  // Ends the scan with an empty name. Reporting RRIP_NM as found keeps cd9660_rrip_defname from
  // filling in the recorded name.
  ana->fields = 0;
  return RRIP_RE | RRIP_NM | RRIP_CL | RRIP_PL;
}

int cd9660_rrip_idflag(const uint8_t *p, rrip_scan *ana) {
  // The byte tells which entries the record has, so wanted ones it does not list are given up.
  // ~0xff keeps the bits above the low byte, about which it says nothing.
  ana->fields &= p[4] | ~0xff;
  if (ana->fields & RRIP_RE) return cd9660_rrip_reldir(p, ana);
  return RRIP_RR;
}

int cd9660_rrip_cont(const uint8_t *p, rrip_scan *ana) {
  // Only noted here: the rest of the current area is read first, and cd9660_rrip_loop follows the
  // link afterwards.
  ana->iso_ce_blk = iso_le32(p + 4);
  ana->iso_ce_off = iso_le32(p + 12);
  ana->iso_ce_len = static_cast<int>(iso_le32(p + 20));
  return RRIP_CE;
}

// scan_area takes this bit out of the result again, so it never reaches the callers.
int cd9660_rrip_stop(const uint8_t *, rrip_scan *) { return RRIP_ST; }

int cd9660_rrip_extref(const uint8_t *p, rrip_scan *ana) {
  static constexpr char kRrip[] = "RRIP_1991A";
  constexpr int kRripLen = sizeof(kRrip) - 1;
  // The identifier starts at 8, so the entry needs 18 bytes for it. A different extension returns
  // 0 and leaves RRIP_ER wanted, and the scan goes on to the next "ER".
  if (p[4] != kRripLen || p[7] != 1 || p[kSuspLen] < 8 + kRripLen ||
      bcmp(p + 8, kRrip, kRripLen) != 0)
    return 0;
  ana->fields &= ~RRIP_ER;
  return RRIP_ER;
}

int cd9660_rrip_altname(const uint8_t *p, rrip_scan *ana) {
  if ((ana->fields & RRIP_NM) == 0) return 0;  // "RR" said there is none
  const char *piece = reinterpret_cast<const char *>(p + 5);
  // The text fills the entry after the five-byte header: length 12 holds 7 characters.
  int len = p[kSuspLen] - 5;
  bool more = false;
  bool bad = false;
  switch (p[4]) {
    case 0:
      break;
    case 1:
      more = true;
      break;
    case 2:
      piece = ".";
      len = 1;
      break;
    case 4:
      piece = "..";
      len = 2;
      break;
    case 32:
      piece = hostname;
      len = static_cast<int>(strlen(hostname));
      break;
    default:
      printf("RRIP with incorrect NM flags?\n");
      bad = true;
      break;
  }
  if (bad || !append(ana, piece, len)) {
    // Too long: as if there were no "NM", so the recorded name stands.
    ana->fields &= ~RRIP_NM;
    rewind(ana);
    return 0;
  }
  // The bit stays wanted, so the next "NM" is appended to this piece.
  if (more) return 0;
  ana->fields &= ~RRIP_NM;
  return RRIP_NM;
}

void cd9660_rrip_defname(const uint8_t *isodir, rrip_scan *ana) {
  cd9660_volume *imp = ana->imp;
  uint16_t len;
  isofntrans(isodir + ISO_DR_NAME, isodir[ISO_DR_NAMELEN], ana->outbuf, &len, 1,
             isodir[ISO_DR_FLAGS] & ISO_FLAG_ASSOC, imp->joliet_level, imp->im_flags,
             imp->im_d2l);
  // The recorded names of a directory itself and of its parent are the single bytes 0 and 1. An
  // empty name matches neither case.
  switch (len > 0 ? ana->outbuf[0] : -1) {
    case 0:
      ana->outbuf[0] = '.';
      len = 1;
      break;
    case 1:
      ana->outbuf[0] = ana->outbuf[1] = '.';
      len = 2;
      break;
  }
  // Moved by the same amount as outlen, which rewind depends on.
  ana->outbuf += len;
  *ana->outlen = len;
}

int cd9660_rrip_pclink(const uint8_t *p, rrip_scan *ana) {
  *ana->inump = iso_le32(p + 4) << ana->imp->im_bshift;
  // Either link settles both, so the scan does not wait for the other.
  ana->fields &= ~(RRIP_CL | RRIP_PL);
  return p[0] == 'C' ? RRIP_CL : RRIP_PL;
}

int cd9660_rrip_slink(const uint8_t *p, rrip_scan *ana) {
  const uint8_t *pcomp = p + 5;
  const uint8_t *pend = p + p[kSuspLen];
  const char *mnton = "";
  if (ana->imp->im_mountp != nullptr) mnton = ana->imp->im_mountp->mnt_stat.f_mntonname;
  // Clearing fields ends the scan, and without RRIP_SL in the result cd9660_rrip_getsymname
  // reports no link.
  auto fail = [ana]() {
    ana->cont = 1;
    ana->fields = 0;
    rewind(ana);
    return 0;
  };
  // A component is a flag byte, a length byte and the text; both header bytes must lie inside the
  // entry before the length is read.
  for (; pcomp + 2 <= pend; pcomp += 2 + pcomp[1]) {
    int clen = pcomp[1];
    if (pcomp + 2 + clen > pend) break;
    // The separator is written before a component, not after it, so the link gets no trailing
    // slash. Components ".." and "lib" give "../lib". At the limit it is left out, and the append
    // of any text then fails.
    if (!ana->cont && *ana->outlen < ana->maxlen) append(ana, "/", 1);
    ana->cont = 0;
    const char *piece = reinterpret_cast<const char *>(pcomp + 2);
    int len = clen;
    switch (pcomp[0]) {
      case 1:
        // The next component carries on the same name: "foo" marked so and then "bar" give
        // "foobar".
        ana->cont = 1;
        break;
      case 0:
        break;
      case 2:
        piece = ".";
        len = 1;
        break;
      case 4:
        piece = "..";
        len = 2;
        break;
      case 8:
        // The root. Leading, it is the link's "/" and the next component
        // takes no separator of its own.
        len = 0;
        if (*ana->outlen == 0) {
          piece = "/";
          len = 1;
          // Root followed by "usr" gives "/usr", not "//usr".
          ana->cont = 1;
        }
        break;
      case 16:
        // The mount point is an absolute path, so whatever was collected before it is thrown away.
        rewind(ana);
        piece = mnton;
        len = static_cast<int>(strlen(mnton));
        break;
      case 32:
        piece = hostname;
        len = static_cast<int>(strlen(hostname));
        break;
      default:
        printf("RRIP with incorrect flags?");
        return fail();
    }
    if (!append(ana, piece, len)) return fail();
  }
  // cont and the text stay in ana between entries. RRIP_SL is reported only by the entry that ends
  // the link, so an unfinished one counts as not found.
  if (p[4] != 0) return 0;  // continued in a later "SL"
  ana->fields &= ~RRIP_SL;
  return RRIP_SL;
}

// "PN" has no default: most files have no device number, and the node's is then left alone.
constexpr rrip_row rrip_table_analyze[] = {
    {{'P', 'X'}, cd9660_rrip_attr, cd9660_rrip_defattr, RRIP_PX, 36},
    {{'T', 'F'}, cd9660_rrip_tstamp, cd9660_rrip_deftstamp, RRIP_TF, 5},
    {{'P', 'N'}, cd9660_rrip_device, nullptr, RRIP_PN, 20},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RRIP_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RRIP_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RRIP_ST, 4},
    {{0, 0}, nullptr, nullptr, 0, 0},
};

// "NM" must stay the first row: cd9660_rrip_getname steps over it for "." and "..".
constexpr rrip_row rrip_table_getname[] = {
    {{'N', 'M'}, cd9660_rrip_altname, cd9660_rrip_defname, RRIP_NM, 5},
    {{'C', 'L'}, cd9660_rrip_pclink, nullptr, RRIP_CL | RRIP_PL, 12},
    {{'P', 'L'}, cd9660_rrip_pclink, nullptr, RRIP_CL | RRIP_PL, 12},
    {{'R', 'E'}, cd9660_rrip_reldir, nullptr, RRIP_RE, 4},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RRIP_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RRIP_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RRIP_ST, 4},
    {{0, 0}, nullptr, nullptr, 0, 0},
};

constexpr rrip_row rrip_table_getsymname[] = {
    {{'S', 'L'}, cd9660_rrip_slink, nullptr, RRIP_SL, 5},
    {{'R', 'R'}, cd9660_rrip_idflag, nullptr, RRIP_RR, 5},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RRIP_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RRIP_ST, 4},
    {{0, 0}, nullptr, nullptr, 0, 0},
};

constexpr rrip_row rrip_table_extref[] = {
    {{'E', 'R'}, cd9660_rrip_extref, nullptr, RRIP_ER, 8},
    {{'C', 'E'}, cd9660_rrip_cont, nullptr, RRIP_CE, 28},
    {{'S', 'T'}, cd9660_rrip_stop, nullptr, RRIP_ST, 4},
    {{0, 0}, nullptr, nullptr, 0, 0},
};

// Walks the entries of one area; false when nothing is wanted any more.
bool scan_area(const uint8_t *phead, const uint8_t *pend, rrip_scan *ana, const rrip_row *table,
               int *result) {
  // Cleared for each area, so that a "CE" already followed is not taken again when the next area
  // has none.
  ana->iso_ce_len = 0;
  while (pend - phead >= kSuspHeader) {
    // The lower limit also guarantees progress: zero bytes at the end of an area read as length 0
    // and would never advance phead.
    int len = phead[kSuspLen];
    // An entry that claims more than its area holds ends the area.
    if (len < kSuspHeader || len > pend - phead) break;
    if (phead[kSuspVersion] == 1) {
      for (const rrip_row *row = table; row->func != nullptr; row++) {
        if (phead[0] == row->type[0] && phead[1] == row->type[1]) {
          // An entry too short for its handler is stepped over like an unknown one, and its
          // default may still apply.
          if (len >= row->minlen) *result |= row->func(phead, ana);
          break;
        }
      }
      if (ana->fields == 0) return false;
    }
    // "ST" ends this area only. The result is still true, so a "CE" seen before it is followed,
    // and the bit is cleared to keep it from stopping the next area.
    if (*result & RRIP_ST) {
      *result &= ~RRIP_ST;
      break;
    }
    phead += len;
  }
  return true;
}

int cd9660_rrip_loop(const uint8_t *isodir, rrip_scan *ana, const rrip_row *table) {
  cd9660_volume *imp = ana->imp;
  int namelen = isodir[ISO_DR_NAMELEN];
  const uint8_t *pend = isodir + isodir[ISO_DR_LENGTH];
  // A pad byte follows an identifier of even length, so the system-use area starts at an even
  // offset.
  const uint8_t *phead = isodir + ISO_DR_NAME + namelen + ((namelen & 1) == 0 ? 1 : 0);
  uint16_t c;
  isochar(isodir + ISO_DR_NAME, pend, imp->joliet_level, &c, nullptr, imp->im_flags, imp->im_d2l);
  // Byte 0 names the "." record of any directory; the extent test picks out the root's, whose
  // entries may start at a different distance.
  if (c == 0 && static_cast<int>(iso_le32(isodir + ISO_DR_EXTENT)) == imp->root_extent)
    phead += imp->rr_skip0;
  else
    phead += imp->rr_skip;

  int result = 0;
  struct buf *bp = nullptr;
  // The count bounds the reads, so "CE" entries that point at each other cannot keep the scan
  // going for ever.
  for (int followed = 0;; followed++) {
    if (!scan_area(phead, pend, ana, table, &result)) break;
    if (ana->fields == 0 || ana->iso_ce_len == 0 || followed == RRIP_CE_MAX) break;
    // A continuation area must lie on the volume and within a single block, since only one block
    // is read.
    if (ana->iso_ce_blk >= imp->volume_space_size ||
        ana->iso_ce_off + ana->iso_ce_len > imp->logical_block_size)
      break;
    // The old area can go now: where the next one lies has already been copied into ana.
    cd9660_brelse(bp, false);
    if (cd9660_lblkread(imp, ana->iso_ce_blk, &bp) != 0) {
      // Keeps the release after the loop from seeing a buffer that was not obtained.
      bp = nullptr;
      break;
    }
    phead = reinterpret_cast<const uint8_t *>(bp->b_data) + ana->iso_ce_off;
    pend = phead + ana->iso_ce_len;
  }
  cd9660_brelse(bp, false);

  // Runs after all areas, since an entry may turn up in the last one. The defaults read the
  // directory record itself, not a continuation block.
  for (const rrip_row *row = table; row->func2 != nullptr; row++)
    if ((result & row->result) == 0) row->func2(isodir, ana);
  return result;
}

}  // namespace

// Looks for "SP" in a "." record, whose one-byte name needs no pad, and returns its skip byte, or
// -1 when the volume has no Rock Ridge.
int cd9660_rrip_offset(const uint8_t *isodir, cd9660_volume *imp) {
  static constexpr uint8_t kSp[6] = {'S', 'P', 7, 1, 0xbe, 0xef};
  imp->rr_skip0 = 0;
  const uint8_t *p = isodir + ISO_DR_NAME + 1;
  if (bcmp(p, kSp, sizeof(kSp)) != 0) {
    p += 15;
    // Must be set before the loop below, which uses it to find the entries of the root's "."
    // record.
    imp->rr_skip0 = 15;
    if (bcmp(p, kSp, sizeof(kSp)) != 0) return -1;
  }
  rrip_scan ana = {};
  ana.imp = imp;
  ana.fields = RRIP_ER;
  if ((cd9660_rrip_loop(isodir, &ana, rrip_table_extref) & RRIP_ER) == 0) return -1;
  return p[6];
}

int cd9660_rrip_analyze(const uint8_t *isodir, cd9660_node *inop, cd9660_volume *imp) {
  rrip_scan ana = {};
  ana.inop = inop;
  ana.imp = imp;
  // RRIP_RE must stay out of this mask: cd9660_rrip_idflag would pass it to cd9660_rrip_reldir,
  // which writes through outlen, and that is null here.
  ana.fields = RRIP_PX | RRIP_PN | RRIP_TF;
  return cd9660_rrip_loop(isodir, &ana, rrip_table_analyze);
}

int cd9660_rrip_getname(const uint8_t *isodir, char *outbuf, uint16_t *outlen, uint32_t *inump,
                        cd9660_volume *imp) {
  rrip_scan ana = {};
  ana.imp = imp;
  ana.inump = inump;
  ana.outbuf = outbuf;
  ana.outlen = outlen;
  ana.maxlen = RRIP_NAME_MAX;
  ana.fields = RRIP_NM | RRIP_CL | RRIP_PL | RRIP_RE;
  *outlen = 0;
  const rrip_row *table = rrip_table_getname;
  uint16_t c;
  isochar(isodir + ISO_DR_NAME, isodir + isodir[ISO_DR_LENGTH], imp->joliet_level, &c, nullptr,
          imp->im_flags, imp->im_d2l);
  if (c == 0 || c == 1) {
    // "." and "..": their own names, whatever "NM" says.
    cd9660_rrip_defname(isodir, &ana);
    ana.fields &= ~RRIP_NM;
    // Skips the "NM" row and with it the default, so the name just written is neither extended nor
    // written twice. Links and relocation are still looked for.
    table++;
  }
  return cd9660_rrip_loop(isodir, &ana, table);
}

int cd9660_rrip_getsymname(const uint8_t *isodir, char *outbuf, uint16_t *outlen,
                           cd9660_volume *imp) {
  rrip_scan ana = {};
  ana.imp = imp;
  ana.outbuf = outbuf;
  ana.outlen = outlen;
  ana.maxlen = RRIP_LINK_MAX;
  ana.fields = RRIP_SL;
  // Starts as if a component were being continued, so the first one gets no "/" before it.
  ana.cont = 1;
  *outlen = 0;
  int found = cd9660_rrip_loop(isodir, &ana, rrip_table_getsymname) & RRIP_SL;
  // Drops the text of a link whose last part never came.
  if (!found) *outlen = 0;
  return found;
}
