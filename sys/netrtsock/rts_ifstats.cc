// Interface statistics, alarm and device-type requests of the routing
// socket. Each reply is first planned as its fixed record and a list of
// parts (the name, then the present statistics blocks), so that its length
// and its bytes come from one description; the plan is then written into
// one buffer or across a chain of buffers in the same layout.

#include "netrtsock/rts_ifstats.h"

#include <cstddef>

#include "net/if_dev.h"
#include "net/if_session.h"
#include "net/if_stats.h"
#include "net/if_var.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Answers legacy statistics, alarm and device-type requests and builds the same records for other
// callers. A handler copies the leading bytes of the request into a zero-filled view, checks
// lengths, operation and options, and then queries the interface layer inside a socket context.
// The result goes to a planner, which fills the fixed record and lists pointers to the variable
// parts; a writer then copies the plan into a buffer or a chain. Plans borrow their data, so
// statistics are released only after the writing is done. Offsets in the planners and the handlers
// describe the same wire layout and must change together.
constexpr uint8_t kTypeIfds = 15, kTypeIfls = 16, kTypeIfda = 17, kTypeIfdalm = 20, kTypeIffs = 70;
// Each number is stamped on replies of its type and is also the version from which a request must
// carry the full fixed record.
constexpr uint8_t kVersionIfds = 97, kVersionIfls = 98, kVersionIffs = 98, kVersionIfdalm = 99,
                  kVersionIfda = 97;
// Characters kept of a name; with the NUL the stored length is at most 61.
constexpr int kNameMax = 60;
// Only these ten bits of a selector count, so 0x400 is the same as no selector.
constexpr uint16_t kSelectorMask = 0x3ff;

constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Record fields are read by byte offset, where a direct typed access could be misaligned; memcpy
// avoids that.
template <typename T>
T ld(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}
// The type decides how many bytes are written, so callers name it explicitly; a wider type would
// overwrite the neighbouring field.
template <typename T>
void st(uint8_t *p, T v) {
  memcpy(p, &v, sizeof v);
}

// ---- reply plans ------------------------------------------------------------

struct part {
  // Borrowed, not copied: the object has to stay alive and unchanged until the plan is written.
  const void *data;
  uint32_t len;
  uint32_t room;  // len and its zero padding
};

// Built in a fixed order: header, then the fields and parts, then seal. The parts are written in
// the order they were added, and a reader finds them by adding up the padded lengths, so that
// order is part of the format.
struct plan {
  uint8_t fixed[RTS_IFLS_FIXLEN];  // the longest fixed record
  uint32_t fixlen;
  // add does not check the bound. The largest plan, type 15, takes a name and ten blocks, 11
  // entries.
  part parts[12];
  int nparts;
  // The fixed length plus the padded room of the parts added so far.
  uint32_t total;

  void add(const void *data, uint32_t len, uint32_t room) {
    parts[nparts++] = {data, len, room};
    total += room;
  }
  // A block that is present only with its data.
  uint32_t block(const void *data, uint32_t len) {
    // An absent block adds nothing and gives 0, and that 0 in the length field tells the reader to
    // expect no bytes.
    if (data == nullptr || len == 0) return 0;
    add(data, len, pad4(len));
    // The plain length goes into the record and the padding is implied: a 10-byte block is
    // recorded as 10 and takes 12.
    return len;
  }
  // A name part: the characters, a NUL and zeros to 4 bytes; the length
  // byte the record keeps.
  uint8_t name(const char *s, size_t maxlen) {
    uint32_t n = static_cast<uint32_t>(strnlen(s, maxlen));
    if (n > kNameMax) n = kNameMax;
    // The NUL comes out of the padding: "abc" takes 4 bytes and "abcd" takes 8. An empty name
    // still takes 4 zero bytes and is recorded as length 1.
    add(s, n, pad4(n + 1));
    return static_cast<uint8_t>(n + 1);
  }
  // Sets up the whole plan, whose members hold no defined values before this call. It also clears
  // the fixed record, so fields written earlier would be lost.
  void header(int version, int type, int op, bool priv, uint32_t seq, uint32_t fl) {
    memset(fixed, 0, sizeof fixed);
    fixlen = fl;
    nparts = 0;
    total = fl;
    auto *h = reinterpret_cast<struct rts_hdr_legacy *>(fixed);
    h->rtm_version = static_cast<uint8_t>(version);
    h->rtm_type = static_cast<uint8_t>(type);
    h->rtm_op = static_cast<uint8_t>(op);
    h->rtm_flags = priv ? RTM_F_PRIVATE : 0;
    h->rtm_seq = seq;
    h->rtm_fixlen = static_cast<uint16_t>(fl);
  }
  // Comes last, because each added part raises the total.
  void seal() { reinterpret_cast<struct rts_hdr_legacy *>(fixed)->rtm_len = total; }
};

// A writer into one buffer or across a chain.
class writer {
 public:
  // A single buffer is written without a bound, so it must hold the plan's total.
  explicit writer(uint8_t *buf) : flat_(buf) {}
  // A chain is filled up to each buffer's m_len, which therefore has to be set beforehand.
  explicit writer(struct mbuf *m) : m_(m) {}

  void bytes(const void *p, uint32_t n, const char *short_msg) { copy(static_cast<const uint8_t *>(p), n, short_msg); }
  void zeros(uint32_t n, const char *short_msg) { copy(nullptr, n, short_msg); }
  uint32_t written() const { return written_; }
  // Chain space the plan did not use.
  bool space_left() const {
    // The length of a single buffer is unknown here, so it never reports spare room.
    if (flat_ != nullptr) return false;
    // In the current buffer only the bytes past off_ are free; later buffers are untouched, so any
    // length above 0 counts.
    for (struct mbuf *m = m_; m != nullptr; m = m->m_next)
      if (m->m_len > (m == m_ ? off_ : 0)) return true;
    return false;
  }

 private:
  // A null source writes zeros, which lets data and padding share the same stepping across
  // buffers.
  void copy(const uint8_t *p, uint32_t n, const char *short_msg) {
    if (flat_ != nullptr) {
      if (p != nullptr) memcpy(flat_ + written_, p, n);
      else memset(flat_ + written_, 0, n);
      written_ += n;
      return;
    }
    while (n > 0) {
      // A loop, so that empty buffers in the chain are skipped too.
      while (m_ != nullptr && off_ == m_->m_len) {
        m_ = m_->m_next;
        off_ = 0;
      }
      // Reached only while bytes remain, so a chain that ends exactly with the data is fine.
      if (m_ == nullptr) panic("%s", short_msg);
      uint32_t room = static_cast<uint32_t>(m_->m_len - off_);
      // Splits a piece at the buffer's end: 10 bytes with 4 left go out as 4, and then 6 into the
      // next buffer.
      uint32_t k = n < room ? n : room;
      uint8_t *to = mtod(m_, uint8_t *) + off_;
      if (p != nullptr) {
        memcpy(to, p, k);
        p += k;
      } else {
        memset(to, 0, k);
      }
      off_ += static_cast<int>(k);
      written_ += k;
      n -= k;
    }
  }

  uint8_t *flat_ = nullptr;
  struct mbuf *m_ = nullptr;
  // Bytes already used in m_; starts again at 0 with each new buffer.
  int off_ = 0;
  uint32_t written_ = 0;
};

void emit(const plan &p, writer &w) {
  w.bytes(p.fixed, p.fixlen, "out of mbufs with more data left");
  for (int i = 0; i < p.nparts; i++) {
    w.bytes(p.parts[i].data, p.parts[i].len, "out of mbufs with more data left");
    // Cannot wrap, since each part's room is its length rounded up, or more for a name.
    w.zeros(p.parts[i].room - p.parts[i].len, "out of mbufs with more pad left");
  }
}

int put_flat(const plan &p, uint8_t *buf) {
  writer w(buf);
  emit(p, w);
  return static_cast<int>(w.written());
}

// len was measured by the caller, normally from an earlier plan of the same object. *mp is
// replaced only after the chain has been filled completely.
int put_chain(const plan &p, int len, struct mbuf **mp, const char *who) {
  struct mbuf *m = rts_getbuf(len, *mp, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  writer w(m);
  emit(p, w);
  // A plan longer than the chain already panics in the writer. This catches one shorter than len,
  // and a chain with more room than was asked for.
  if (w.written() != static_cast<uint32_t>(len) || w.space_left()) panic("%s", who);
  *mp = m;
  return 0;
}

// The statistics blocks 1-10 of a query result: the counters and their
// baselines, then the engine statistics (block 7, the first of the pair
// sharing one length). Blocks 8-10 have no source in this layer.
struct blocks {
  // Index i holds block i + 1. The first six lengths are constants, entries 6 and 7 take theirs
  // from the result, and entries 8 and 9 stay empty.
  const void *p[10];
  uint32_t len[10];
};

blocks blocks_of(const struct ifallstats *s) {
  blocks b = {};
  // Without a result no block is present, and the reply shrinks to its fixed record and name.
  if (s == nullptr) return b;
  b.p[0] = s->ias_counters, b.len[0] = IFD_STATS_SIZE;
  b.p[1] = s->ias_counters_base, b.len[1] = IFD_STATS_SIZE;
  b.p[2] = s->ias_counters2, b.len[2] = IFD_STATS2_SIZE;
  b.p[3] = s->ias_counters2_base, b.len[3] = IFD_STATS2_SIZE;
  b.p[4] = s->ias_counters3, b.len[4] = IFD_STATS3_SIZE;
  b.p[5] = s->ias_counters3_base, b.len[5] = IFD_STATS3_SIZE;
  b.p[6] = s->ias_tlv, b.len[6] = s->ias_tlv_len;
  b.p[7] = s->ias_tlv2, b.len[7] = s->ias_tlv2_len;
  return b;
}

// A result reports its own local-only byte; without one the request's byte is echoed.
uint8_t lead_byte(const struct ifallstats *s, uint8_t reqbyte) { return s != nullptr ? s->ias_local_only : reqbyte; }

// Type 15.
void plan_ifds(plan &p, int op, uint32_t seq, uint8_t reqbyte, const struct ifd *ifd, const struct ifallstats *s) {
  // The private bit is set whichever form the reply takes.
  p.header(kVersionIfds, kTypeIfds, op, ifd_is_private(ifd), seq, RTS_IFDS_FIXLEN);
  uint8_t *f = p.fixed;
  st<uint16_t>(f + 26, ifd->ifd_index);
  f[28] = lead_byte(s, reqbyte);
  f[31] = p.name(ifd->ifd_name, IFD_NAMELEN);
  const blocks b = blocks_of(s);
  // Six blocks with one-byte lengths at offsets 32 to 37. A block here has to stay below 256
  // bytes, or its recorded length would be cut.
  for (int i = 0; i < 6; i++) f[32 + i] = static_cast<uint8_t>(p.block(b.p[i], b.len[i]));
  // The other four have two-byte lengths: i = 6 goes to offset 38, i = 7 to 40 and i = 9 to 44.
  for (int i = 6; i < 10; i++) st<uint16_t>(f + 38 + 2 * (i - 6), static_cast<uint16_t>(p.block(b.p[i], b.len[i])));
  p.seal();
}

// Type 16.
void plan_ifls(plan &p, int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, const struct ifallstats *s) {
  p.header(kVersionIfls, kTypeIfls, op, ifl_is_private(ifl), seq, RTS_IFLS_FIXLEN);
  uint8_t *f = p.fixed;
  const struct ifd *ifd = ifl->ifl_dev;
  st<uint32_t>(f + 28, ifl->ifl_subunit);
  st<uint32_t>(f + 32, ifl->ifl_index);
  st<uint16_t>(f + 36, ifd != nullptr ? ifd->ifd_index : 0);
  f[38] = lead_byte(s, reqbyte);
  // A unit without a device still gets a name part, the empty one, so the blocks behind it are
  // found in the same way.
  f[41] = ifd != nullptr ? p.name(ifd->ifd_name, IFD_NAMELEN) : p.name("", 0);
  const blocks b = blocks_of(s);
  // Blocks 3 to 6 have no field in this record and are not sent.
  f[42] = static_cast<uint8_t>(p.block(b.p[0], b.len[0]));
  f[43] = static_cast<uint8_t>(p.block(b.p[1], b.len[1]));
  st<uint16_t>(f + 44, static_cast<uint16_t>(p.block(b.p[6], b.len[6])));
  st<uint16_t>(f + 46, static_cast<uint16_t>(p.block(b.p[7], b.len[7])));
  // The two policer blocks come from the unit and not from the query result. They sit between
  // blocks 8 and 9, in the order of their length fields.
  st<uint16_t>(f + 48, static_cast<uint16_t>(p.block(ifl->ifl_polstats, IFL_POLSTATS_SIZE)));
  st<uint16_t>(f + 50, static_cast<uint16_t>(p.block(ifl->ifl_polstats_base, IFL_POLSTATS_SIZE)));
  st<uint16_t>(f + 52, static_cast<uint16_t>(p.block(b.p[8], b.len[8])));
  st<uint16_t>(f + 54, static_cast<uint16_t>(p.block(b.p[9], b.len[9])));
  if (const struct ksdb_client_session *ks = ksdb_client_session_get_by_ifl_idx(ifl->ifl_index)) {
    // The 64-bit session id is stored low word first. Without a session both words stay 0 from
    // header.
    st<uint32_t>(f + 60, static_cast<uint32_t>(ks->ks_id));
    st<uint32_t>(f + 64, static_cast<uint32_t>(ks->ks_id >> 32));
  }
  p.seal();
}

// Type 70: the family statistics block, when there is a result.
void plan_iffs(plan &p, int op, int type, uint32_t seq, uint8_t reqbyte, const struct iff *iff, const uint8_t *s) {
  const struct ifl *ifl = iff->iff_ifl;
  p.header(kVersionIffs, type, op, ifl != nullptr && ifl_is_private(ifl), seq, RTS_IFFS_FIXLEN);
  uint8_t *f = p.fixed;
  // A family without a unit leaves the unit and device fields at 0.
  if (ifl != nullptr) {
    st<uint32_t>(f + 28, ifl->ifl_subunit);
    st<uint32_t>(f + 32, ifl->ifl_index);
    if (ifl->ifl_dev != nullptr) st<uint16_t>(f + 36, ifl->ifl_dev->ifd_index);
  }
  f[38] = reqbyte;
  // Without a result the block is left out and its length byte is 0.
  f[40] = static_cast<uint8_t>(p.block(s, RTS_IFFS_BLOCK));
  f[41] = iff->iff_af;
  p.seal();
}

// Type 20.
void plan_ifdalm(plan &p, int op, uint32_t seq, const struct ifd *ifd, uint32_t kind, uint32_t bits,
                 uint32_t changed) {
  p.header(kVersionIfdalm, kTypeIfdalm, op, ifd_is_private(ifd), seq, RTS_IFDALM_FIXLEN);
  uint8_t *f = p.fixed;
  st<uint16_t>(f + 24, ifd->ifd_index);
  // Only the low eight bits of the kind are sent: 0x123 becomes 0x23.
  st<uint16_t>(f + 26, static_cast<uint16_t>(kind & 0xff));
  st<uint32_t>(f + 28, bits);
  st<uint32_t>(f + 32, changed);
  // This record keeps the name length in two bytes, where the other types use one.
  st<uint16_t>(f + 36, p.name(ifd->ifd_name, IFD_NAMELEN));
  st<uint16_t>(f + 38, IFMEDIA_SIZE);
  st<uint16_t>(f + 40, ifd->ifd_flags);
  st<uint16_t>(f + 42, static_cast<uint16_t>(ifd->ifd_status));
  // Added after the name, so the media follows it on the wire; its length field was already filled
  // above.
  p.block(&ifd->ifd_media, IFMEDIA_SIZE);
  p.seal();
}

// Type 17: the name follows the header, its length in the header's last byte.
void plan_ifda(plan &p, int op, uint32_t seq, const struct ifd_add_entry *e) {
  p.header(kVersionIfda, kTypeIfda, op, false, seq, RTS_IFDA_FIXLEN);
  // Offset 23 lies inside the record that header clears, so the length can be stored only after
  // that call.
  p.fixed[23] = p.name(e->iae_name, IFD_NAMELEN);
  p.seal();
}

// ---- requests -------------------------------------------------------------

// The leading part of a request (zeros beyond what it carries).
struct req_view {
  // As long as the longest fixed record, so the handlers can read any field offset without a
  // bounds test of their own.
  uint8_t b[RTS_IFLS_FIXLEN];
  const struct rts_hdr_legacy *h() const { return reinterpret_cast<const struct rts_hdr_legacy *>(b); }
};

req_view view_of(struct mbuf *req) {
  req_view v = {};
  const int have = req->m_pkthdr.len;
  // Copies the smaller of the packet and the view; a short request leaves zeros behind it.
  m_copydata(req, 0, have < static_cast<int>(sizeof v.b) ? have : static_cast<int>(sizeof v.b), v.b);
  return v;
}

// The name at rtm_fixlen: its characters in `name` (NUL-terminated) and
// their count; 0 without one.
unsigned name_of(struct mbuf *req, const struct rts_hdr_legacy *h, unsigned namelen, char *name) {
  // Expects the length check to have passed and name to hold at least namelen bytes.
  if (namelen == 0) return 0;
  m_copydata(req, h->rtm_fixlen, static_cast<int>(namelen), name);
  // The last counted byte is made the NUL whatever was sent: length 5 gives 4 characters. Length 1
  // gives 0, which the handlers treat as no name.
  name[namelen - 1] = '\0';
  return namelen - 1;
}

// An operation comes from an unsigned byte, so the default -1 matches none.
bool op_in(int op, int a, int b, int c = -1) { return op == a || op == b || op == c; }

// The bracket with the statistics-query state in rtcb_pfestati.
class stats_bracket {
 public:
  stats_bracket(struct rtcb *rp, const struct rts_hdr_legacy *h, uint16_t options, uint16_t selector)
      : rp_(rp), q_{options, selector, h->rtm_type} {
    // Entering comes first, because the query state is attached to the socket whose context is now
    // current.
    saved_ = rtcb_enter(rp, h->rtm_type, h->rtm_op);
    // One query at a time: a second bracket on the same socket must not replace the state of the
    // first.
    KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
    // Points into this object, so the state is valid only as long as the bracket exists.
    rp->rtcb_pfestati = &q_;
  }
  // Runs on each way out of a handler, so no return needs its own rtcb_leave.
  ~stats_bracket() { rtcb_leave(rp_, saved_); }

 private:
  struct rtcb *rp_;
  struct rtcb *saved_;
  struct rts_pfe_query q_;
};

// Step 9 for a planned reply: one buffer up to 2048 bytes, a chain above.
int answer(const plan &p, struct mbuf **reply, const char *who) {
  const int len = static_cast<int>(p.total);
  // A reply of exactly 2048 bytes still goes into one buffer; 2049 takes a chain.
  if (len > RTS_MAX_CONTIG) {
    if (int e = put_chain(p, len, reply, who); e != 0) return e;
    return -1;
  }
  struct mbuf *m = rts_getbuf(len, *reply, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  // *reply is set only after the written length has matched the plan.
  if (put_flat(p, mtod(m, uint8_t *)) != len) panic("%s length mismatch", who);
  *reply = m;
  // -1 means that a reply is ready, as distinct from 0, success without one.
  return -1;
}

}  // namespace

// ---- shared checks ----------------------------------------------------------

extern "C" int rts_legacy_len_check(const struct rts_hdr_legacy *h, int version, uint32_t fixed, uint32_t body) {
  // A request of an older version may have a shorter fixed record, but not one shorter than the
  // header.
  const bool current = h->rtm_version >= version;
  if ((current && h->rtm_len < fixed) || h->rtm_len < h->rtm_fixlen) return EMSGSIZE;
  if ((current && h->rtm_fixlen < fixed) || h->rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  // The body is counted from the sender's own fixed length. With rtm_fixlen 48 and a body of 12,
  // an rtm_len of 56 is refused and 60 passes.
  if (h->rtm_len < h->rtm_fixlen + body) return EMSGSIZE;
  return 0;
}

extern "C" int rts_stats_option_check(uint32_t options, uint16_t selector) {
  // Bits 0x1 and 0x2 are valid only together and then need a selector: options 3 with selector 1
  // passes, options 1 or 2 alone fail, and so does 3 with selector 0x400. With neither bit set the
  // selector is ignored.
  if (options & 0x1) {
    if (!(options & 0x2) || (selector & kSelectorMask) == 0) return EINVAL;
  } else if (options & 0x2) {
    return EINVAL;
  }
  return 0;
}

// ---- lengths and builders -----------------------------------------------------

extern "C" int rts_ifdsmlen(const struct ifd *ifd, const struct ifallstats *s) {
  // Operation, sequence number and request byte do not affect the length, so fixed values stand
  // in. The builders use the same planner, so the lengths agree while the device and its
  // statistics stay unchanged.
  plan p;
  plan_ifds(p, RTM_OP_GET, 0, 0, ifd, s);
  return static_cast<int>(p.total);
}
extern "C" int rts_iflsmlen(const struct ifl *ifl, const struct ifallstats *s) {
  plan p;
  plan_ifls(p, RTM_OP_GET, 0, 0, ifl, s);
  return static_cast<int>(p.total);
}
extern "C" int rts_iffsmlen(const struct iff *iff, const uint8_t *s) {
  plan p;
  plan_iffs(p, RTM_OP_GET, kTypeIffs, 0, 0, iff, s);
  return static_cast<int>(p.total);
}
extern "C" int rts_ifdalmlen(const struct ifd *ifd) {
  plan p;
  plan_ifdalm(p, RTM_OP_GET, 0, ifd, 0, 0, 0);
  return static_cast<int>(p.total);
}
extern "C" int rts_ifdamlen(const struct ifd_add_entry *e) {
  plan p;
  plan_ifda(p, RTM_OP_GET, 0, e);
  return static_cast<int>(p.total);
}

// Needs a buffer of at least rts_ifdsmlen bytes for the same device and statistics; returns the
// bytes written.
extern "C" int rts_ifdsmput(int op, uint32_t seq, uint8_t reqbyte, const struct ifd *ifd, uint32_t,
                            const struct ifallstats *s, uint8_t *buf) {
  plan p;
  plan_ifds(p, op, seq, reqbyte, ifd, s);
  return put_flat(p, buf);
}
extern "C" int rts_iflsmput(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t,
                            const struct ifallstats *s, uint8_t *buf) {
  plan p;
  plan_ifls(p, op, seq, reqbyte, ifl, s);
  return put_flat(p, buf);
}
// The type is the caller's choice here, while the chain handler below and rts_iffsmlen share the
// same layout; the length does not depend on it.
extern "C" int rts_iffsmput(int op, int type, uint32_t seq, uint8_t reqbyte, const struct iff *iff, uint32_t,
                            const uint8_t *s, uint8_t *buf) {
  plan p;
  plan_iffs(p, op, type, seq, reqbyte, iff, s);
  return put_flat(p, buf);
}
extern "C" int rts_ifdalmput(int op, uint32_t seq, const struct ifd *ifd, uint32_t kind, uint32_t bits,
                             uint32_t changed, uint8_t *buf) {
  plan p;
  plan_ifdalm(p, op, seq, ifd, kind, bits, changed);
  return put_flat(p, buf);
}
extern "C" int rts_ifdamput(int op, uint32_t seq, const struct ifd_add_entry *e, uint8_t *buf) {
  plan p;
  plan_ifda(p, op, seq, e);
  return put_flat(p, buf);
}

// len has to be the rts_ifdsmlen of the same device and statistics; a different value ends in a
// panic and not in an error.
extern "C" int rts_ifdsmput_chain(int op, uint32_t seq, uint8_t reqbyte, const struct ifd *ifd, uint32_t,
                                  const struct ifallstats *s, int len, struct mbuf **mp) {
  plan p;
  plan_ifds(p, op, seq, reqbyte, ifd, s);
  return put_chain(p, len, mp, "rts_ifdsmput_chain");
}
extern "C" int rts_iflsmput_chain(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t,
                                  const struct ifallstats *s, int len, struct mbuf **mp) {
  plan p;
  plan_ifls(p, op, seq, reqbyte, ifl, s);
  return put_chain(p, len, mp, "rts_iflsmput_chain");
}
extern "C" int rts_iffsmput_chain(int op, int type, uint32_t seq, uint8_t reqbyte, const struct iff *iff,
                                  uint32_t, const uint8_t *s, int len, struct mbuf **mp) {
  plan p;
  plan_iffs(p, op, type, seq, reqbyte, iff, s);
  return put_chain(p, len, mp, "rts_iffsmput_chain");
}

extern "C" int rts_iflsmputgeneric(int op, uint32_t seq, uint8_t reqbyte, const struct ifl *ifl, uint32_t,
                                   const struct ifallstats *s, struct mbuf **mp) {
  plan p;
  plan_ifls(p, op, seq, reqbyte, ifl, s);
  // Chooses between buffer and chain by itself, so the caller does not measure first.
  const int r = answer(p, mp, "rts_iflsmputgeneric");
  // The -1 for a ready reply becomes 0, since this caller knows only success and errno.
  return r < 0 ? 0 : r;
}

// ---- handlers ---------------------------------------------------------------

extern "C" int rts_ifdsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const req_view v = view_of(req);
  const uint8_t *b = v.b;
  const struct rts_hdr_legacy *h = v.h();
  // Adds up the padded lengths the request claims for its name and ten blocks, at the offsets
  // plan_ifds writes: a name length of 5 counts as 8.
  uint32_t body = pad4(b[31]);
  for (int i = 0; i < 6; i++) body += pad4(b[32 + i]);
  for (int i = 0; i < 4; i++) body += pad4(ld<uint16_t>(b + 38 + 2 * i));
  if (int e = rts_legacy_len_check(h, kVersionIfds, RTS_IFDS_FIXLEN, body); e != 0) return e;
  const int op = h->rtm_op;
  if (!op_in(op, RTM_OP_GET, RTM_OP_GETNEXT, RTM_OP_CLEAR)) return EOPNOTSUPP;
  char name[256];
  // The length is a single byte, at most 255, so it fits the array. It is used only after the
  // length check has passed.
  const unsigned namelen = name_of(req, h, b[31], name);
  // Selector and options exist only in requests; replies leave these offsets at 0.
  const uint16_t selector = ld<uint16_t>(b + 46), options = ld<uint16_t>(b + 48);
  if (int e = rts_stats_option_check(options, selector); e != 0) return e;

  // Opened after the checks and before the query, so that the interface layer finds the options
  // and the selector through the socket.
  stats_bracket bracket(rp, h, options, selector);
  struct ifallstats s = {};
  struct ifd *ifd = nullptr;
  int error = ifd_getstats(op, ld<uint16_t>(b + 26), namelen, namelen ? name : nullptr, b[28], &s, &ifd);
  // A successful clear has nothing to report and returns 0 without a reply.
  if (error == 0 && op != RTM_OP_CLEAR) {
    plan p;
    plan_ifds(p, op, h->rtm_seq, b[28], ifd, &s);
    error = answer(p, reply, "rts_ifdsmproc");
  }
  // The plan points into these statistics, so they are released only after the reply is written.
  // The call is also made when the query has failed.
  ifd_release_ifallstats(&s);
  // EAGAIN is reported as success without a reply; -1 and the other errors pass unchanged.
  return error == EAGAIN ? 0 : error;
}

extern "C" int rts_iflsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const req_view v = view_of(req);
  const uint8_t *b = v.b;
  const struct rts_hdr_legacy *h = v.h();
  const uint32_t body = pad4(b[41]) + pad4(b[42]) + pad4(b[43]);
  if (int e = rts_legacy_len_check(h, kVersionIfls, RTS_IFLS_FIXLEN, body); e != 0) return e;
  const int op = h->rtm_op;
  if (!op_in(op, RTM_OP_GET, RTM_OP_GETNEXT, RTM_OP_CLEAR)) return EOPNOTSUPP;
  char name[256];
  const unsigned namelen = name_of(req, h, b[41], name);
  const uint16_t selector = ld<uint16_t>(b + 56), options = ld<uint16_t>(b + 58);
  if (int e = rts_stats_option_check(options, selector); e != 0) return e;

  stats_bracket bracket(rp, h, options, selector);
  struct ifallstats s = {};
  struct ifl *ifl = nullptr;
  // A unit can be described by its index, by device index or name with a unit number, or by the
  // two session words at 60 and 64; all of them are handed on.
  int error = ifl_getstats(op, ld<uint32_t>(b + 32), ld<uint16_t>(b + 36), namelen, namelen ? name : nullptr,
                           ld<uint32_t>(b + 28), b[38], ld<uint32_t>(b + 60), ld<uint32_t>(b + 64), &s, &ifl);
  if (error == 0 && op != RTM_OP_CLEAR) {
    plan p;
    plan_ifls(p, op, h->rtm_seq, b[38], ifl, &s);
    error = answer(p, reply, "rts_iflsmproc");
  }
  ifl_release_ifallstats(&s);
  return error == EAGAIN ? 0 : error;
}

extern "C" int rts_iffsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const req_view v = view_of(req);
  const uint8_t *b = v.b;
  const struct rts_hdr_legacy *h = v.h();
  if (int e = rts_legacy_len_check(h, kVersionIffs, RTS_IFFS_FIXLEN, pad4(b[40])); e != 0) return e;
  const int op = h->rtm_op;
  if (!op_in(op, RTM_OP_GET, RTM_OP_GETNEXT)) return EOPNOTSUPP;
  const uint16_t selector = ld<uint16_t>(b + 42), options = ld<uint16_t>(b + 44);

  stats_bracket bracket(rp, h, options, selector);
  // Lives on the stack and needs no release. The planner takes RTS_IFFS_BLOCK bytes from it, so it
  // must not be smaller than that.
  uint8_t s[IFF_STATS_REPLY_SIZE] = {};
  struct iff *iff = nullptr;
  int error = iff_getstats(op, ld<uint32_t>(b + 32), b[38], s, b[41], &iff);
  if (error == 0) {
    plan p;
    plan_iffs(p, op, kTypeIffs, h->rtm_seq, b[38], iff, s);
    error = answer(p, reply, "rts_iffsmproc");
  }
  return error == EAGAIN ? 0 : error;
}

extern "C" int rts_ifdalmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const req_view v = view_of(req);
  const uint8_t *b = v.b;
  const struct rts_hdr_legacy *h = v.h();
  const uint16_t namelen_nul = ld<uint16_t>(b + 36);
  const uint32_t body = pad4(namelen_nul) + 4u * ((ld<uint16_t>(b + 38) + 31u) / 32u);
  if (int e = rts_legacy_len_check(h, kVersionIfdalm, RTS_IFDALM_FIXLEN, body); e != 0) return e;
  const int op = h->rtm_op;
  if (!op_in(op, RTM_OP_GET, RTM_OP_GETNEXT)) return EOPNOTSUPP;
  // No device name comes near this; a longer one names nothing.
  char name[256];
  // The length has 16 bits here and could exceed the array, so this test has to stay ahead of
  // name_of. 256 still fits, with the NUL in the last byte.
  if (namelen_nul > sizeof name) return EINVAL;
  const unsigned namelen = name_of(req, h, namelen_nul, name);
  const uint16_t selector = ld<uint16_t>(b + 44), options = ld<uint16_t>(b + 46);
  if (int e = rts_stats_option_check(options, selector); e != 0) return e;

  stats_bracket bracket(rp, h, options, selector);
  uint32_t bits = 0, kind = 0;
  struct ifd *ifd = nullptr;
  int error = ifdalarm_request(op, ld<uint16_t>(b + 24), namelen, namelen ? name : nullptr, &bits, &kind, &ifd);
  if (error == 0) {
    plan p;
    // The changed bits are 0, because a query reports the present state and not a change.
    plan_ifdalm(p, op, h->rtm_seq, ifd, kind, bits, 0);
    error = answer(p, reply, "rts_ifdalmproc");
  }
  return error == EAGAIN ? 0 : error;
}

extern "C" int rts_ifdamproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const req_view v = view_of(req);
  const struct rts_hdr_legacy *h = v.h();
  const uint8_t namelen_nul = v.b[23];
  if (int e = rts_legacy_len_check(h, kVersionIfda, RTS_IFDA_FIXLEN, pad4(namelen_nul)); e != 0) return e;
  const int op = h->rtm_op;
  if (!op_in(op, RTM_OP_GET, RTM_OP_GETNEXT)) return EOPNOTSUPP;
  char name[256];
  const unsigned namelen = name_of(req, h, namelen_nul, name);

  // No statistics query is involved, so the context is entered by hand, and a return added below
  // would need its own rtcb_leave.
  struct rtcb *saved = rtcb_enter(rp, h->rtm_type, h->rtm_op);
  struct ifd_add_entry *e = nullptr;
  // The count is at most 254, one less than the largest length byte, so the cast loses nothing.
  int error = ifd_add_request(op, static_cast<uint8_t>(namelen), namelen ? name : nullptr, &e);
  if (error == 0) {
    plan p;
    plan_ifda(p, op, h->rtm_seq, e);
    error = answer(p, reply, "rts_ifdamproc");
  }
  rtcb_leave(rp, saved);
  return error;
}
