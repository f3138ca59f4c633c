// The MAC address database and MAC statistics requests of the routing
// socket: a daemon names a device (or a unit) by index or name, the device
// layer asks the device's own routine, and a get is answered on the same
// socket. While the device routine runs, the request's forwarding-engine
// query record is reachable through the control block, for the engine
// statistics code.

#include "netrtsock/rts_mac.h"

#include "netrtsock/rts_ifstats.h"

#include <cstddef>

#include "net/if_stats.h"
#include "net/if_var.h"
#include "netrtsock/rtsock.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t kMacVersion = 99;
constexpr uint8_t kTypeMacDb = 51;
constexpr uint8_t kTypeMacStats = 52;
constexpr int kNameMax = 60;  // characters of a device name an answer carries


// Type 51 (host byte order).
struct mac_db_msg {
  struct rts_hdr_legacy hdr;
  uint16_t hw24;
  uint16_t pad26;
  uint8_t selector;
  uint8_t namelen;  // with the NUL; 0: no name
  uint16_t options;
  uint16_t ifd_index;
  uint16_t pad34;
  uint32_t unit;
  uint16_t count;
  uint16_t len1;
  uint16_t len2;
  uint16_t pfe_selector;
  uint32_t qflags;
  uint16_t clear52;
  uint8_t clear_dev;  // device-wide clear when nonzero
  uint8_t clear_kind;
  uint32_t clear_w1;
  uint32_t clear_w2;
};
static_assert(sizeof(mac_db_msg) == RTS_MAC_DB_FIXLEN);
static_assert(offsetof(mac_db_msg, selector) == 28);
static_assert(offsetof(mac_db_msg, ifd_index) == 32);
static_assert(offsetof(mac_db_msg, count) == 40);
static_assert(offsetof(mac_db_msg, qflags) == 48);
static_assert(offsetof(mac_db_msg, clear_dev) == 54);
static_assert(offsetof(mac_db_msg, clear_w1) == 56);

// Type 52 (host byte order).
struct mac_stats_msg {
  struct rts_hdr_legacy hdr;
  uint16_t hw24;
  uint16_t ifd_index;
  uint32_t index;
  uint32_t clear32;
  uint8_t clear_dev;
  uint8_t selector;
  uint8_t namelen;
  uint8_t pad39[5];
  uint8_t block[RTS_MAC_STATS_BLOCK];
  uint16_t pfe_selector;
  uint16_t qflags;
};
static_assert(sizeof(mac_stats_msg) == RTS_MAC_STATS_FIXLEN);
static_assert(offsetof(mac_stats_msg, clear_dev) == 36);
static_assert(offsetof(mac_stats_msg, block) == 44);
static_assert(offsetof(mac_stats_msg, pfe_selector) == 348);


constexpr uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

uint32_t name_chars(const struct ifd *ifd) {
  return static_cast<uint32_t>(strnlen(ifd->ifd_name, IFD_NAMELEN) < kNameMax
                                   ? strnlen(ifd->ifd_name, IFD_NAMELEN)
                                   : kNameMax);
}

// Bytes of the name part: the characters and a NUL, padded to 4.
uint32_t name_part(const struct ifd *ifd) { return pad4(name_chars(ifd) + 1); }

// The name part written at `at`; the length byte the fixed record keeps.
uint8_t put_name(const struct ifd *ifd, uint8_t *at) {
  const uint32_t n = name_chars(ifd);
  memset(at, 0, name_part(ifd));
  memcpy(at, ifd->ifd_name, n);
  return static_cast<uint8_t>(n + 1);
}

uint16_t entries_of(const struct rts_mac_answer *a) {
  return a->ma_count < RTS_MAC_DB_ENTRIES ? a->ma_count : RTS_MAC_DB_ENTRIES;
}

// The fixed record of a request (zeros beyond what it carries).
template <typename T>
T fixed_of(struct mbuf *req) {
  T q = {};
  const uint32_t have = static_cast<uint32_t>(req->m_pkthdr.len);
  m_copydata(req, 0, static_cast<int>(have < sizeof q ? have : sizeof q), &q);
  return q;
}

// The request's name at rtm_fixlen: its characters in `name` (NUL added),
// their count, 0 for none.
unsigned name_of(struct mbuf *req, const struct rts_hdr_legacy &h, uint8_t namelen, char *name) {
  if (namelen == 0) return 0;
  m_copydata(req, h.rtm_fixlen, namelen, name);
  name[namelen - 1] = '\0';
  return namelen - 1u;
}

// Answers a get: a buffer reusing the request, built by `put`, which must
// write exactly `len` bytes.
template <typename Put>
int answer(struct mbuf **reply, int len, const char *who, Put put) {
  struct mbuf *m = rts_getbuf(len, *reply, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  if (put(mtod(m, uint8_t *)) != len) panic("%s length mismatch", who);
  *reply = m;
  return -1;
}

}  // namespace

extern "C" int rts_mac_dbmlen(const struct ifd *ifd, const struct rts_mac_answer *a) {
  return static_cast<int>(RTS_MAC_DB_FIXLEN + name_part(ifd) + 2u * RTS_MAC_ENTRY_LEN * entries_of(a));
}

extern "C" int rts_mac_statsmlen(const struct ifd *ifd) {
  return static_cast<int>(RTS_MAC_STATS_FIXLEN + name_part(ifd));
}

namespace {

// The pieces of a database answer in their order: the fixed record, the
// name part, the two entry arrays. Every byte of the answer is in one of
// them.
struct db_answer {
  mac_db_msg fixed;
  uint8_t name[kNameMax + 4];
  uint32_t name_len;
  const uint8_t *arrays[2];
};

db_answer db_answer_of(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                       const struct rts_mac_answer *a) {
  db_answer d = {};
  mac_db_msg &r = d.fixed;
  r.hdr.rtm_version = kMacVersion;
  r.hdr.rtm_type = kTypeMacDb;
  r.hdr.rtm_op = static_cast<uint8_t>(op);
  r.hdr.rtm_seq = seq;
  r.hdr.rtm_fixlen = RTS_MAC_DB_FIXLEN;
  r.hw24 = hw24;
  r.ifd_index = ifd->ifd_index;
  r.selector = selector;
  r.options = a->ma_options;
  const uint16_t n = entries_of(a);
  r.count = n;
  r.len1 = r.len2 = static_cast<uint16_t>(n * RTS_MAC_ENTRY_LEN);
  r.namelen = put_name(ifd, d.name);
  d.name_len = name_part(ifd);
  d.arrays[0] = a->ma_first;
  d.arrays[1] = a->ma_second;
  r.hdr.rtm_len = RTS_MAC_DB_FIXLEN + d.name_len + r.len1 + r.len2;
  return d;
}

// Writes the pieces through put(offset, bytes, length); the bytes written.
template <typename Put>
int emit_db(const db_answer &d, Put put) {
  uint32_t at = 0;
  auto piece = [&](const void *p, uint32_t n) {
    put(at, p, n);
    at += n;
  };
  piece(&d.fixed, sizeof d.fixed);
  piece(d.name, d.name_len);
  piece(d.arrays[0], d.fixed.len1);
  piece(d.arrays[1], d.fixed.len2);
  return static_cast<int>(at);
}

}  // namespace

extern "C" int rts_mac_dbmput(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                              const struct rts_mac_answer *a, uint8_t *buf) {
  return emit_db(db_answer_of(op, seq, selector, ifd, hw24, a),
                 [&](uint32_t at, const void *p, uint32_t n) { memcpy(buf + at, p, n); });
}

extern "C" int rts_mac_dbmput_chain(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                                    const struct rts_mac_answer *a, int len, struct mbuf **mp) {
  struct mbuf *m = rts_getbuf(len, *mp, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  const int n = emit_db(db_answer_of(op, seq, selector, ifd, hw24, a), [&](uint32_t at, const void *p, uint32_t k) {
    m_copyback(m, static_cast<int>(at), static_cast<int>(k), p);
  });
  if (n != len || m->m_pkthdr.len != len) panic("%s length mismatch", "rts_mac_dbmput_chain");
  *mp = m;
  return 0;
}

extern "C" int rts_mac_statsmput(int op, uint32_t seq, uint8_t selector, const struct ifd *ifd, uint16_t hw24,
                                 const uint8_t *block, uint8_t *buf) {
  mac_stats_msg r = {};
  r.hdr.rtm_version = kMacVersion;
  r.hdr.rtm_type = kTypeMacStats;
  r.hdr.rtm_op = static_cast<uint8_t>(op);
  r.hdr.rtm_seq = seq;
  r.hdr.rtm_fixlen = RTS_MAC_STATS_FIXLEN;
  r.hw24 = hw24;
  r.selector = selector;
  memcpy(r.block, block, RTS_MAC_STATS_BLOCK);
  r.namelen = put_name(ifd, buf + RTS_MAC_STATS_FIXLEN);
  r.hdr.rtm_len = RTS_MAC_STATS_FIXLEN + name_part(ifd);
  memcpy(buf, &r, sizeof r);
  return static_cast<int>(r.hdr.rtm_len);
}

extern "C" int rts_mac_dbmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const mac_db_msg q = fixed_of<mac_db_msg>(req);
  const struct rts_hdr_legacy &h = q.hdr;
  if (int e = rts_legacy_len_check(&h, kMacVersion, RTS_MAC_DB_FIXLEN, pad4(q.namelen) + pad4(q.len1) + pad4(q.len2)); e != 0)
    return e;
  const int op = h.rtm_op;
  if (op != RTM_OP_GET && op != RTM_OP_GETNEXT && op != RTM_OP_CLEAR) return EOPNOTSUPP;
  char name[256];
  const unsigned namelen = name_of(req, h, q.namelen, name);
  if (int e = rts_stats_option_check(q.qflags, q.pfe_selector); e != 0) return e;

  struct rtcb *saved = rtcb_enter(rp, h.rtm_type, h.rtm_op);
  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  rts_pfe_query query = {static_cast<uint16_t>(q.qflags), q.pfe_selector, kTypeMacDb};
  rp->rtcb_pfestati = &query;
  int error;
  if (op == RTM_OP_CLEAR) {
    // Without a name and without the device flag the layer looks a unit up
    // by its index, which the request carries in its unit word.
    const uint32_t index = q.clear_dev ? q.ifd_index : q.unit;
    error = ifd_clearmacdb(index, namelen, namelen ? name : nullptr, q.unit, q.clear_w1, q.clear_w2,
                           q.clear_kind, q.clear_dev);
  } else {
    struct rts_mac_answer a = {};
    a.ma_options = q.options;
    struct ifd *ifd = nullptr;
    error = ifd_getmacdb(op, q.ifd_index, namelen, namelen ? name : nullptr, q.selector, &a, &ifd);
    if (error < 0) error = EOPNOTSUPP;
    const int len = error == 0 ? rts_mac_dbmlen(ifd, &a) : 0;
    if (error == 0 && len > RTS_MAX_CONTIG) {
      error = rts_mac_dbmput_chain(op, h.rtm_seq, q.selector, ifd, 0, &a, len, reply);
      if (error == 0) error = -1;
    } else if (error == 0) {
      error = answer(reply, len, "rts_mac_dbmproc", [&](uint8_t *buf) {
        return rts_mac_dbmput(op, h.rtm_seq, q.selector, ifd, 0, &a, buf);
      });
    }
  }
  rtcb_leave(rp, saved);
  return error;
}

extern "C" int rts_mac_statsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  const mac_stats_msg q = fixed_of<mac_stats_msg>(req);
  const struct rts_hdr_legacy &h = q.hdr;
  if (int e = rts_legacy_len_check(&h, kMacVersion, RTS_MAC_STATS_FIXLEN, pad4(q.namelen)); e != 0) return e;
  const int op = h.rtm_op;
  if (op != RTM_OP_GET && op != RTM_OP_CLEAR) return EOPNOTSUPP;
  char name[256];
  const unsigned namelen = name_of(req, h, q.namelen, name);
  if (int e = rts_stats_option_check(q.qflags, q.pfe_selector); e != 0) return e;

  struct rtcb *saved = rtcb_enter(rp, h.rtm_type, h.rtm_op);
  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  rts_pfe_query query = {q.qflags, q.pfe_selector, kTypeMacStats};
  rp->rtcb_pfestati = &query;
  int error;
  if (op == RTM_OP_CLEAR) {
    const uint32_t index = q.clear_dev ? q.ifd_index : q.index;
    error = ifd_clearmacstats(index, namelen, namelen ? name : nullptr, q.clear32, q.clear_dev);
  } else {
    uint8_t block[RTS_MAC_STATS_BLOCK] = {};
    memcpy(block, q.block, RTS_MAC_STATS_INPUT);
    struct ifd *ifd = nullptr;
    error = ifd_getmacstats(op, q.index, q.selector, block, &ifd);
    // A device without the routine answers nothing: not a success.
    if (error < 0) error = EOPNOTSUPP;
    if (error == 0)
      error = answer(reply, rts_mac_statsmlen(ifd), "rts_mac_statsmproc", [&](uint8_t *buf) {
        return rts_mac_statsmput(op, h.rtm_seq, q.selector, ifd, 0, block, buf);
      });
  }
  rtcb_leave(rp, saved);
  return error;
}
