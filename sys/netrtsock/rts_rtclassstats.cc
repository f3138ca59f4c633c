// Route-class statistics requests: the engines count traffic per source
// and destination class on each family of a unit, and reverse-path check
// results; a daemon names the class (by index or by its name-table name)
// and the unit, and reads or clears those counters. The reply names the
// unit's device and carries one class, every class still named, or the
// reverse-path counters.

#include "netrtsock/rts_rtclassstats.h"

#include "idl/ifmsg_idl.h"
#include "net/if_unit.h"
#include "net/if_var.h"
#include "netpfe/rt_pfestat.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_ntbl.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr int kTypeRtClassStats = 29;
constexpr uint32_t kNameMax = 255;

// What each class kind asks of a family and where its names live.
struct class_kind {
  uint64_t iff_flag;
  uint8_t name_table;  // 0: none
  int code;            // of the engines' statistics query
};
constexpr class_kind kKinds[] = {
    {IFFF_CLASS1, 1, 9},
    {IFFF_CLASS2, 2, 10},
    {IFFF_RPF, 0, 11},
};

const class_kind *kind_of(int kind) {
  return kind >= RTCS_KIND_SOURCE && kind <= RTCS_KIND_RPF ? &kKinds[kind - 1] : nullptr;
}

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

ifl_t *unit_lookup(uint32_t ifl_index, uint32_t namelen, const char *name, uint32_t unit, int *error) {
  struct ifl_msg msg = {};
  msg.ifl.idx = ifl_index;
  msg.unit = unit;
  if (namelen != 0) {
    msg.ifd_name = reinterpret_cast<uint8_t *>(const_cast<char *>(name));
    msg.ifd_name_len = namelen + 1;
  }
  struct iflconfig_req req = {};
  req.ilr_subunit = unit;
  req.ilr_msg = &msg;
  ifl_t *ifl = nullptr;
  *error = ifl_request(IFOP_GET, &msg, &req, &ifl);
  if (*error == 0 && ifl == nullptr) *error = ENOENT;
  return *error == 0 ? ifl : nullptr;
}

// A variable part of a request: its characters, NUL-terminated, and
// their count without the NUL.
uint32_t name_at(struct mbuf *req, uint32_t off, uint32_t len, char *out) {
  out[0] = '\0';
  if (len == 0) return 0;
  m_copydata(req, static_cast<int>(off), static_cast<int>(len), out);
  out[len] = '\0';
  return static_cast<uint32_t>(strlen(out));
}

// The reply chain being written: its first packet, its last buffer, the
// room left there and the write position.
struct writer {
  struct mbuf *first = nullptr;
  struct mbuf *last = nullptr;
  int room = 0;
  uint8_t *pos = nullptr;

  bool start() {
    first = last = m_getclust(M_NOWAIT, MT_DATA, M_PKTHDR);
    if (first == nullptr) return false;
    first->m_len = MCLSIZE;
    room = MCLSIZE;
    pos = mtod(first, uint8_t *);
    return true;
  }
  void put(const void *p, uint32_t n) {
    memcpy(pos, p, n);
    pos += n;
    room -= static_cast<int>(n);
  }
  void zero(uint32_t n) {
    memset(pos, 0, n);
    pos += n;
    room -= static_cast<int>(n);
  }
  // A name of at most `max` characters and its NUL, padded to 4: the
  // length stored (with the NUL).
  uint8_t name(const char *s, uint32_t max) {
    uint32_t n = 0;
    while (n < max && s[n] != '\0') n++;
    put(s, n);
    zero(pad4(n + 1) - n);
    return static_cast<uint8_t>(n + 1);
  }
};

const uint8_t *first_record(struct mbuf *answer, uint8_t *buf) {
  if (answer == nullptr || answer->m_pkthdr.len < RTCS_ANSWER_REC) return nullptr;
  m_copydata(answer, 0, RTCS_ANSWER_REC, buf);
  return buf;
}

}  // namespace

extern "C" struct rts_ifstate *rtcs_get_ifs_for_stats_request(int code, uint16_t class_index) {
  if (code == 9) return ntbl_get_ifstate(1, class_index);
  if (code == 10) return ntbl_get_ifstate(2, class_index);
  return nullptr;
}

extern "C" int rtcs_request(int op, int kind, uint8_t af, uint16_t *class_index, uint32_t classlen,
                            const char *classname, uint32_t ifl_index, uint32_t unitlen, const char *unitname,
                            uint32_t unit, uint8_t flags, uint32_t *out_ifl_index, struct mbuf **answer) {
  if (op != RTM_OP_GET && op != RTM_OP_CLEAR) return EOPNOTSUPP;
  const class_kind *k = kind_of(kind);
  if (k == nullptr) return EINVAL;
  if (k->name_table != 0 && (*class_index != 0 || classlen != 0)) {
    uint32_t nlen = classlen;
    const char *name = classname;
    if (int e = ntbl_request(RTM_OP_GET, k->name_table, class_index, &nlen, &name, nullptr, nullptr); e != 0)
      return e;
  }
  if (ifl_index == 0 && unitlen == 0) return EINVAL;
  int error;
  ifl_t *ifl = unit_lookup(ifl_index, unitlen, unitname, unit, &error);
  if (ifl == nullptr) return error;
  *out_ifl_index = ifl->ifl_index;
  iff_t *iff = ifl->ifl_iffs;
  while (iff != nullptr && !(iff->iff_af == af && (iff->iff_flags & k->iff_flag))) iff = iff->iff_next;
  if (iff == nullptr) return ENOENT;
  if (op == RTM_OP_CLEAR)
    return dfw_pfe_rt_stats_clear(k->code, kind == RTCS_KIND_RPF ? 0 : *class_index, ifl->ifl_index, af, iff);
  return dfw_pfe_rt_stats_get(k->code, *class_index, ifl->ifl_index, af, flags, answer, iff);
}

extern "C" int rtcs_build_rtclass_stats_block(struct mbuf *answer, struct mbuf **last, int *room, uint8_t **pos,
                                              uint8_t table, uint16_t *statlen) {
  for (struct mbuf *a = answer; a != nullptr; a = a->m_nextpkt) {
    const int len = a->m_pkthdr.len;
    if (len % RTCS_ANSWER_REC != 0) return EINVAL;
    for (int off = 0; off < len; off += RTCS_ANSWER_REC) {
      uint8_t rec[RTCS_ANSWER_REC];
      m_copydata(a, off, RTCS_ANSWER_REC, rec);
      uint16_t index;
      memcpy(&index, rec + RTCS_ANSWER_INDEX, sizeof index);
      uint32_t nlen = 0;
      const char *name = nullptr;
      int e = ntbl_request(RTM_OP_GET, table, &index, &nlen, &name, nullptr, nullptr);
      if (e == ENOENT) continue;  // deleted since the engines counted it
      if (e != 0) return e;
      // The entry's length is a byte: names are cut as in single-class
      // reports so that it cannot wrap.
      if (nlen > RTS_RTCSM_CLASSNAME_MAX) nlen = RTS_RTCSM_CLASSNAME_MAX;
      const uint32_t elen = (nlen + 32) & ~3u;
      if (*room < static_cast<int>(elen)) {
        auto *p = static_cast<uint8_t *>(rts_chain_alloc(last, room));
        if (p == nullptr) return ENOENT;
        *pos = p;
      }
      uint8_t *e0 = *pos;
      memset(e0, 0, elen);
      e0[0] = static_cast<uint8_t>(elen);
      memcpy(e0 + 2, &index, sizeof index);
      memcpy(e0 + 4, rec + RTCS_ANSWER_COUNTERS, RTS_RTCSM_COUNTERS);
      memcpy(e0 + 4 + RTS_RTCSM_COUNTERS, name, nlen);
      *pos += elen;
      *room -= static_cast<int>(elen);
      *statlen = static_cast<uint16_t>(*statlen + elen);
    }
  }
  (*last)->m_len -= *room;
  *room = 0;
  return 0;
}

extern "C" int rts_rtcsmbuild(int op, int kind, uint32_t seq, uint16_t class_index, uint32_t ifl_index,
                              struct mbuf **reply, struct mbuf *answer) {
  writer w;
  if (!w.start()) return ENOBUFS;
  struct rts_rtcsm_msg r = {};
  r.rtm_version = RTS_RTCSM_VERSION;
  r.rtm_type = kTypeRtClassStats;
  r.rtm_op = static_cast<uint8_t>(op);
  r.rtm_seq = seq;
  r.rtm_fixlen = RTS_RTCSM_FIXLEN;
  int report;
  switch (kind) {
    case RTCS_KIND_SOURCE: report = class_index != 0 ? RTCS_REPORT_SOURCE : RTCS_REPORT_SOURCE_ALL; break;
    case RTCS_KIND_DEST: report = class_index != 0 ? RTCS_REPORT_DEST : RTCS_REPORT_DEST_ALL; break;
    case RTCS_KIND_RPF: report = RTCS_REPORT_RPF; break;
    default: m_freem(w.first); return EINVAL;
  }
  int error;
  ifl_t *ifl = unit_lookup(ifl_index, 0, nullptr, 0, &error);
  if (ifl == nullptr) {
    m_freem(w.first);
    return error == ENOENT ? 0 : error;
  }
  r.rtcs_ifl_index = ifl->ifl_snmp_index;
  r.rtcs_unit = ifl->ifl_subunit;
  w.zero(RTS_RTCSM_FIXLEN);
  const char *devname = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "";
  uint8_t rec[RTCS_ANSWER_REC];
  const uint8_t *first = first_record(answer, rec);
  uint16_t statlen = 0;

  if (report == RTCS_REPORT_SOURCE || report == RTCS_REPORT_DEST) {
    const uint8_t table = kind_of(kind)->name_table;
    uint16_t index = class_index;
    uint32_t nlen = 0;
    const char *name = nullptr;
    if (int e = ntbl_request(RTM_OP_GET, table, &index, &nlen, &name, nullptr, nullptr); e != 0) {
      m_freem(w.first);
      return e;
    }
    r.rtcs_class = index;
    char cut[RTS_RTCSM_CLASSNAME_MAX + 1];
    if (nlen > RTS_RTCSM_CLASSNAME_MAX) nlen = RTS_RTCSM_CLASSNAME_MAX;
    memcpy(cut, name, nlen);
    cut[nlen] = '\0';
    r.rtcs_classlen = w.name(cut, RTS_RTCSM_CLASSNAME_MAX);
    r.rtcs_unitlen = w.name(devname, RTS_RTCSM_DEVNAME_MAX);
    if (first != nullptr) {
      w.put(first + RTCS_ANSWER_COUNTERS, RTS_RTCSM_COUNTERS);
      statlen = RTS_RTCSM_COUNTERS;
    }
    w.last->m_len -= w.room;
  } else if (report == RTCS_REPORT_RPF) {
    r.rtcs_unitlen = w.name(devname, RTS_RTCSM_DEVNAME_MAX);
    if (first != nullptr) {
      w.put(first + RTCS_ANSWER_COUNTERS, 16);
      w.zero(8);
      statlen = RTS_RTCSM_COUNTERS;
    }
    w.last->m_len -= w.room;
  } else {
    r.rtcs_unitlen = w.name(devname, RTS_RTCSM_DEVNAME_MAX);
    error = rtcs_build_rtclass_stats_block(answer, &w.last, &w.room, &w.pos, kind_of(kind)->name_table, &statlen);
    if (error != 0) {
      m_freem(w.first);
      return error;
    }
  }
  r.rtcs_kind = static_cast<uint8_t>(report);
  r.rtcs_len3 = statlen;
  r.rtm_len = RTS_RTCSM_FIXLEN + pad4(r.rtcs_classlen) + pad4(r.rtcs_unitlen) + statlen;
  memcpy(mtod(w.first, uint8_t *), &r, sizeof r);
  w.first->m_pkthdr.len = static_cast<int>(r.rtm_len);
  w.first->m_flags |= M_EOR;
  *reply = w.first;
  return 0;
}

extern "C" int rts_rtcsmproc(struct mbuf *req, struct mbuf **reply, struct rtcb *rp) {
  struct rts_rtcsm_msg q = {};
  m_copydata(req, 0, req->m_pkthdr.len < RTS_RTCSM_FIXLEN ? req->m_pkthdr.len : RTS_RTCSM_FIXLEN, &q);
  if (q.rtm_version >= RTS_RTCSM_VERSION && q.rtm_len < RTS_RTCSM_FIXLEN) return EMSGSIZE;
  if (q.rtm_fixlen > q.rtm_len) return EMSGSIZE;
  if (q.rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  const uint64_t need = uint64_t{q.rtm_fixlen} + pad4(q.rtcs_classlen) + pad4(q.rtcs_unitlen) + pad4(q.rtcs_len3);
  if (q.rtm_len < need || q.rtm_len > RTS_RTCSM_MAXLEN || static_cast<uint64_t>(req->m_pkthdr.len) < need)
    return EMSGSIZE;

  char classname[kNameMax + 1], unitname[kNameMax + 1];
  const uint32_t classlen = name_at(req, q.rtm_fixlen, q.rtcs_classlen, classname);
  const uint32_t unitlen = name_at(req, q.rtm_fixlen + pad4(q.rtcs_classlen), q.rtcs_unitlen, unitname);

  KASSERT(rp->rtcb_pfestati == nullptr, ("current_rtcb->rtcb_pfestati == NULL"));
  struct rts_pfe_query query = {q.rtcs_qflags, q.rtcs_qparam, kTypeRtClassStats};
  struct rtcb *saved = rtcb_enter(rp, kTypeRtClassStats, q.rtm_op);
  rp->rtcb_pfestati = &query;
  rp->rtcb_addi_valid = 0;

  uint16_t class_index = q.rtcs_class;
  uint32_t ifl_index = 0;
  struct mbuf *answer = nullptr;
  int error = rtcs_request(q.rtm_op, q.rtcs_kind, q.rtcs_af, &class_index, classlen, classname, q.rtcs_ifl_index,
                           unitlen, unitname, q.rtcs_unit, q.rtm_flags, &ifl_index, &answer);
  if (error == 0 && q.rtm_op == RTM_OP_GET) {
    struct mbuf *m = nullptr;
    error = rts_rtcsmbuild(q.rtm_op, q.rtcs_kind, q.rtm_seq, class_index, ifl_index, &m, answer);
    if (error == 0 && m != nullptr) {
      *reply = m;
      error = -1;
    }
  }
  if (error == EAGAIN) error = 0;
  rtcb_leave(rp, saved);
  rts_free_mbuf_pktlist(answer);
  return error;
}
