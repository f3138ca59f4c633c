// Looking into the peers of the internal network: the information record
// of one peer (type 24), a statistics block of one peer, answered at once
// or later (type 25), and the down map (type 81), a next-hop database
// probe to one engine whose answer, each next-hop index described by the
// kernel's own next hop, goes to the requesting socket alone. None of
// these keeps objects.

#include "netrtsock/rtsock_pfeinfo.h"

#include "net/if_var.h"
#include "net/nh_index.h"
#include "net/rt_nexthop.h"
#include "netrtsock/rts_ifstats.h"
#include "netrtsock/rts_listeners.h"
#include "netrtsock/rts_subs.h"
#include "netrtsock/rtsock_svcobj.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

rts_listener_registry<> dwn_map_listeners;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
constexpr uint32_t round4(uint32_t n) { return (n + 3) & ~3u; }
constexpr uint32_t kMaxContig = 2048;

// Registers the list without a reporter function, because an answer goes straight to one socket
// from rts_pfe_dwn_map_send_rsp and not through the registry.
int dwn_map_kind_reg(int flag, struct rts_list *list) {
  return rts_pfe_dwn_map_register(flag, nullptr, list);
}

// Describes one next hop in a 52-byte entry. An index that no longer resolves to a next hop with
// an interface leaves the entry all zero, so it still holds its place in the answer and byte 49
// tells the reader that nothing was found.
void fill_entry(uint8_t *e, uint32_t index) {
  memset(e, 0, PFE_DWN_MAP_ENTRY_LEN);
  rnh_t *nh = nhid_lookup_idx(index);
  if (nh == nullptr || nh->rnh_af == 0 || nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr) return;
  ifl_t *ifl = nh->rnh_iff->iff_ifl;
  e[49] = 1;
  if (rnh_has_valid_tag(nh)) {
    uint32_t words[3] = {};
    int n = rt_pfe_gen_tags(nh, words);
    if (n <= 0) {
      // With no words generated, one is made here, so an entry for a next hop with a valid tag
      // always has a count of at least 1 in byte 48.
      words[0] = nh_gen_tag_label(3, 0, 0, 255);
      n = 1;
    }
    // Three words fill offsets 20, 24 and 28. A fourth would fall on offset 32, where the tag
    // bytes start.
    if (n > 3) n = 3;
    for (int i = 0; i < n; i++) rts_svc_set<uint32_t>(e, 20 + 4 * i, words[i]);
    e[48] = static_cast<uint8_t>(n);
    const uint8_t *tag = rnh_get_tag(nh);
    memcpy(e + 32, tag + 16, 4);
    memcpy(e + 36, tag + 20, 4);
    // Only the high four bits are kept: a tag byte of 0x50 is stored as 5.
    e[46] = tag[11] >> 4;
  }
  rts_svc_set<uint32_t>(e, 16, ifl->ifl_index);
  rts_svc_set<uint32_t>(e, 40, ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_snmp_index : 0);
  // 0xFFFF stands for a next hop without an interface address, since 0 could be read as a real
  // table id.
  rts_svc_set<uint16_t>(e, 44, nh->rnh_ifa != nullptr ? nh->rnh_ifa->ifa_rtb_id : 0xFFFF);
  e[50] = (ifl->ifl_status & IFLS_P2P) != 0 ? 1 : 0;  // a point-to-point unit
  if (nh->rnh_addr != nullptr) {
    const auto *sa = static_cast<const uint8_t *>(nh->rnh_addr);
    // The family byte is stored even when it is neither of the two below; the address bytes then
    // stay zero. An IPv4 address is 4 bytes at offset 4 of its socket address, an IPv6 address 16
    // bytes at offset 8.
    e[47] = sa[1];
    if (sa[1] == 2) memcpy(e, sa + 4, 4);
    else if (sa[1] == 28) memcpy(e, sa + 8, 16);
  }
}

}  // namespace

// ---- information ----

extern "C" uint32_t rts_pfeimput(int op, uint32_t seq, const uint8_t *record, uint8_t *b) {
  memset(b, 0, PFEINFO_FIXLEN);
  rts_svc_hdr(b, PFEINFO_VERSION, RTM_PFEINFO, op, seq, PFEINFO_REPLY_LEN, PFEINFO_FIXLEN);
  b[22] = record[2];  // peer type: the record's second u16, low byte
  b[23] = record[0];  // peer index: its first u16, low byte
  rts_svc_set<uint32_t>(b, 24, PFEINFO_RECORD_LEN);
  memcpy(b + PFEINFO_FIXLEN, record, PFEINFO_RECORD_LEN);
  return PFEINFO_REPLY_LEN;
}

extern "C" int rts_pfeimputgeneric(int op, uint32_t seq, const uint8_t *record, struct mbuf *req,
                                   struct mbuf **reply) {
  struct mbuf *m = rts_getbuf(PFEINFO_REPLY_LEN, req, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  // Longer than one buffer: built in a temporary image and copied in.
  auto *img = static_cast<uint8_t *>(malloc(PFEINFO_REPLY_LEN, M_TEMP, M_NOWAIT));
  if (img == nullptr) return ENOMEM;  // the buffer is the request's and goes with it
  const uint32_t n = rts_pfeimput(op, seq, record, img);
  if (n != PFEINFO_REPLY_LEN)
    panic("rts_pfeimputgeneric length mismatch, allocated %d bytes, wrote %d bytes", PFEINFO_REPLY_LEN,
          static_cast<int>(n));
  m_copyback(m, 0, PFEINFO_REPLY_LEN, img);
  free(img, M_TEMP);
  *reply = m;
  // -1 means that *reply holds an answer. rts_pfeimproc passes it on unchanged, and rts_pfesmproc
  // uses the same value.
  return -1;
}

extern "C" int rts_pfeimproc(struct mbuf *m, struct mbuf **reply, struct rtcb *) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  // Both lengths are tested: the one the header claims, and the bytes really contiguous in the
  // first mbuf, since the fields below are read straight through the pointer.
  if (h->rtm_len < PFEINFO_FIXLEN || static_cast<uint32_t>(m->m_len) < PFEINFO_FIXLEN) return EMSGSIZE;
  const int op = h->rtm_op;
  if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
  const uint8_t *b = mtod(m, uint8_t *);
  const uint8_t ptype = b[22], pindex = b[23];
  // Operation, peer and sequence are copied out before the reply is built, because
  // rts_pfeimputgeneric gets its buffer by way of this same request.
  const uint32_t seq = h->rtm_seq;
  // Zeroed because the full record is copied into the reply, so bytes that pfeinfo_request does
  // not fill go out as zero and not as old memory contents.
  auto *rec = static_cast<uint8_t *>(malloc(PFEINFO_RECORD_LEN, M_TEMP, M_WAITOK | M_ZERO));
  if (rec == nullptr) return ENOMEM;
  int error = pfeinfo_request(op, ptype, pindex, rec);
  if (error == 0) error = rts_pfeimputgeneric(op, seq, rec, m, reply);
  free(rec, M_TEMP);
  return error;
}

// ---- statistics ----

extern "C" int rts_pfesmput(struct mbuf **reply, struct pfe_stats_ctx *c) {
  if (c == nullptr) {
    kern_log(LOG_ERR, "%s: null pfe context structure (pfes)\n", "rts_pfesmput");
    return EINVAL;
  }
  uint32_t blen = c->len;
  // A length past the context's buffer is clipped to it: nothing beyond the buffer is read.
  if (blen > c->bufsize) blen = c->bufsize;
  // The message is padded to four bytes, while the length field at offset 26 keeps the unpadded
  // size: a block of 5 bytes gives a message of 32 + 8 = 40 and a field of 5.
  const uint32_t len = PFESTATS_FIXLEN + round4(blen);
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m != nullptr) {
    auto put = [&](uint8_t *b) {
      memset(b, 0, PFESTATS_FIXLEN);
      rts_svc_hdr(b, PFESTATS_VERSION, RTM_PFESTATS, c->op, c->seq, len, PFESTATS_FIXLEN);
      b[22] = c->type;
      b[23] = c->kind;
      b[24] = static_cast<uint8_t>(c->peer_type);
      b[25] = static_cast<uint8_t>(c->peer_index);
      rts_svc_set<uint16_t>(b, 26, static_cast<uint16_t>(blen));
      if (blen != 0) {
        // The last word is cleared before the copy so that the padding is zero: for 5 bytes, 36 to
        // 39 are cleared and 32 to 36 copied over. With an empty block this would clear bytes 28
        // to 31 of the fixed part, hence the test above.
        memset(b + PFESTATS_FIXLEN + round4(blen) - 4, 0, 4);
        memcpy(b + PFESTATS_FIXLEN, c->block, blen);
      }
      return len;
    };
    (void)rts_svc_put(m, len, [](const void *x, uint8_t *b) { return (*static_cast<const decltype(put) *>(x))(b); },
                      &put);
    *reply = m;
  }
  free(c, M_PFESTAT);
  return m != nullptr ? 0 : ENOBUFS;
}

// Returns -1 when the answer is already in *reply, 0 when it will come later, and an errno
// otherwise.
extern "C" int rts_pfesmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  auto *h = mtod(m, struct rts_hdr_legacy *);
  const uint32_t len = h->rtm_len;
  if (len < PFESTATS_FIXLEN || static_cast<uint32_t>(m->m_len) < PFESTATS_FIXLEN) return EMSGSIZE;
  const int op = h->rtm_op;
  if (op != RTM_OP_GET && op != RTM_OP_GETNEXT) return EOPNOTSUPP;
  const uint8_t *b = mtod(m, uint8_t *);
  const uint16_t fix = h->rtm_fixlen;
  uint16_t dlen = rts_svc_get<uint16_t>(b, 26);
  // The request data must lie inside the request.
  if (uint32_t{fix} + dlen > len) return EMSGSIZE;
  uint8_t *data = nullptr;
  if (dlen != 0) {
    data = static_cast<uint8_t *>(malloc(dlen, M_TEMP, M_WAITOK));
    m_copydata(m, fix, dlen, data);
  }
  // The query lives on this stack and is reachable through the socket only while pfestats_request
  // and rts_pfesmput run.
  struct rts_pfe_query query = {rts_svc_get<uint16_t>(b, 28), rts_svc_get<uint16_t>(b, 30), RTM_PFESTATS};
  struct rtcb *saved = rtcb_enter(rp, RTM_PFESTATS, static_cast<uint8_t>(op));
  MPASS4(rp->rtcb_pfestati == nullptr, "current_rtcb->rtcb_pfestati == NULL", "netrtsock/rtsock_pfe_msg", __LINE__);
  rp->rtcb_pfestati = &query;
  struct pfe_stats_ctx *ctx = nullptr;
  // The pairs are passed in the reverse of their order in the message: byte 23 before 22, and 25
  // before 24. rts_pfesmput writes kind, type, peer index and peer type back to these same
  // offsets.
  int error = pfestats_request(op, h->rtm_seq, b[23], b[22], b[25], b[24], &ctx, data, dlen);
  // The request is under way without an answer yet, which is not an error for the sender, so
  // *reply is left alone.
  if (error == EWOULDBLOCK) {
    error = 0;
  } else if (error == 0) {
    error = rts_pfesmput(reply, ctx);
    if (error == 0) error = -1;
  }
  // Must be cleared before returning, or the socket would keep a pointer into a dead stack frame
  // and the assertion above would fail on its next statistics request.
  rp->rtcb_pfestati = nullptr;
  rtcb_leave(rp, saved);
  if (data != nullptr) free(data, M_TEMP);
  return error;
}

// ---- down map ----

extern "C" int rts_pfe_dwn_map_register(int flag, rts_pfe_dwn_map_reporter_t fn, void *arg) {
  return dwn_map_listeners.reg(flag, reinterpret_cast<rts_listener_registry<>::reporter_t>(fn), arg);
}

extern "C" int rts_pfe_dwn_map_listener_count(void) { return dwn_map_listeners.count; }

// Leaves the listener registry as it is and drops the socket's outstanding probes. A late answer
// is delivered through a plain rtcb pointer, so no pending request may outlive its socket.
extern "C" void rts_pfe_dwn_map_delete_listener(struct rtcb *rp) { pfe_dwn_map_delete_pending_req(rp); }

// Checks a probe and sends it on. A return of 0 only means that it was handed over; *reply stays
// null, and the answer arrives later under the id taken from offset 28.
extern "C" int rts_pfe_dwn_map_proc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  static const char fn[] = "rts_pfe_dwn_map_proc";
  constexpr int kHead = 108;
  *reply = nullptr;
  // The fields read below reach up to offset 79, so a message shorter than the copied head is
  // turned away before m_copydata.
  if (m->m_pkthdr.len < kHead) return ENOBUFS;
  // The head read in a copy: the chain stays as the routing socket has it.
  uint8_t b[kHead];
  m_copydata(m, 0, kHead, b);
  auto *h = reinterpret_cast<const struct rts_hdr_legacy *>(b);
  const uint32_t len = h->rtm_len;
  if (len < PFE_DWN_MAP_FIXLEN) return EMSGSIZE;
  const uint16_t plen = rts_svc_get<uint16_t>(b, 24);
  if (plen == 0) return EINVAL;
  if (h->rtm_op != RTM_OP_GET) return EOPNOTSUPP;
  const uint32_t fix = h->rtm_fixlen;
  // The probe must lie inside the request.
  if (fix < PFE_DWN_MAP_FIXLEN || fix + plen > len) return EMSGSIZE;
  const uint32_t src = rts_svc_get<uint32_t>(b, 76);
  if (ifl_lookup_index(src) == nullptr) {
    kern_log(LOG_INFO, "%s: Invalid src iflindex (%d) provided\n", fn, static_cast<int>(src));
    return EINVAL;
  }
  int same = 0;
  struct pfe_peer *peer = pfe_peer_get_remote_peer(b + 32, &same);
  if (peer == nullptr) return EHOSTUNREACH;
  const uint32_t id = rts_svc_get<uint32_t>(b, 28);
  struct rtcb *saved = rtcb_enter(rp, RTM_PFE_DWN_MAP, h->rtm_op);
  int error;
  // The engine gets the probe without the header, another chassis the
  // whole request; either from a copy, since the request stays whole for
  // the routing socket to release.
  const int off = same ? PFE_DWN_MAP_FIXLEN : 0;
  const uint32_t n = same ? plen : round4(fix + plen);
  struct mbuf *probe = m_copym(m, off, same ? static_cast<int>(plen) : M_COPYALL, M_NOWAIT);
  if (probe == nullptr) {
    error = ENOBUFS;
  } else {
    error = same ? pfe_dwn_map_request(peer, &probe, n, id) : pfe_dwn_map_lcc_request(peer, &probe, n, id);
    // The request functions receive the address of probe, and whatever they leave in it is
    // released here, on success and on failure.
    m_freem(probe);
  }
  rtcb_leave(rp, saved);
  return error;
}

extern "C" uint32_t rts_pfe_dwn_map_rsp_len(const struct pfe_dwn_map_answer *a) {
  if (a == nullptr) return PFE_DWN_MAP_FIXLEN;
  // 44 is the fixed part of 40 plus two 16-bit counts. Two entries with 10 extra bytes give 44 +
  // 104 + 10 = 158. A null answer has neither counts nor entries, only the 40.
  return 44u + PFE_DWN_MAP_ENTRY_LEN * a->count + a->extra_len;
}

// len must be what rts_pfe_dwn_map_rsp_len returned for the same answer, because the copies below
// follow the answer's own counts and do not check against len.
extern "C" int rts_pfe_dwn_mapmput(uint32_t id, uint8_t status, const struct pfe_dwn_map_answer *a, struct mbuf *m,
                                   uint32_t len) {
  auto *img = static_cast<uint8_t *>(malloc(len, M_PFEIPC, M_NOWAIT | M_ZERO));
  if (img == nullptr) return ENOMEM;
  rts_svc_hdr(img, PFE_DWN_MAP_VERSION, RTM_PFE_DWN_MAP, RTM_OP_GET, 0, len, PFE_DWN_MAP_FIXLEN);
  img[23] = status;
  // Counts everything after the fixed part: 118 for a message of 158 bytes, and 0 for a null
  // answer.
  rts_svc_set<uint16_t>(img, 24, static_cast<uint16_t>(len - PFE_DWN_MAP_FIXLEN));
  rts_svc_set<uint32_t>(img, 28, id);
  if (a != nullptr) {
    rts_svc_set<uint16_t>(img, 40, a->count);
    rts_svc_set<uint16_t>(img, 42, a->extra_len);
    for (uint32_t i = 0; i < a->count; i++) fill_entry(img + 44 + PFE_DWN_MAP_ENTRY_LEN * i, a->idx[i]);
    if (a->extra_len != 0) memcpy(img + 44 + PFE_DWN_MAP_ENTRY_LEN * a->count, a->extra, a->extra_len);
  }
  // The image is built flat and then copied in, since the reply may be spread over several mbufs.
  m_copyback(m, 0, static_cast<int>(len), img);
  free(img, M_PFEIPC);
  return 0;
}

// Reports nothing back: when memory runs out the answer is dropped and the requesting socket
// receives no message for this id.
extern "C" void rts_pfe_dwn_map_send_rsp(uint32_t id, struct rtcb *rp, uint8_t status,
                                         const struct pfe_dwn_map_answer *a) {
  const uint32_t len = rts_pfe_dwn_map_rsp_len(a);
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m == nullptr) {
    kern_log(LOG_DEBUG, "%s: Failed to get rts buf\n", "rts_pfe_dwn_map_send_rsp");
    return;
  }
  if (rts_pfe_dwn_mapmput(id, status, a, m, len) != 0) {
    m_freem(m);
    return;
  }
  // A list naming only the requesting socket.
  struct rts_list one = {};
  // The node and its list are on this stack, so they must not be referenced once rts_input
  // returns.
  struct rts_subnode node = {};
  rts_nodes_t::of(one.rl_nodes).init();
  node.rsn_rtcb = rp;
  node.rsn_kind = RTS_KIND_PFE_DWN_MAP;
  node.rsn_family = 0;
  rts_nodes_t::of(one.rl_nodes).insert_tail(&node);
  // Kept by hand to agree with the single node linked above.
  one.rl_count = 1;
  (void)rts_input(m, 0, &one, 255, 0, nullptr);
}

extern "C" void rts_pfeinfo_msg_init(void *) {
  // The registry is emptied before the kind hook is installed, so that no registration can be
  // wiped by the reset.
  dwn_map_listeners = {};
  rts_kind_reg_set(RTS_KIND_PFE_DWN_MAP, dwn_map_kind_reg);
}
SYSINIT(rts_pfeinfo_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_pfeinfo_msg_init, nullptr);
