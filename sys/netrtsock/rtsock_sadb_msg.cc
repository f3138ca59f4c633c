// Security associations through routing sockets: type-41 requests are
// turned into the database's request record, get and get-next are
// answered with the SA's message, every change is reported to the sockets
// subscribed to SAs, and type 50 reads the IPsec traffic counters of
// logical units. Keys travel in these messages, so reading them takes a
// privileged socket.

#include "netrtsock/rtsock_sadb.h"

#include "net/if_var.h"
#include "netkey/ipsec_sadb.h"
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

extern "C" void OPENSSL_cleanse(void *ptr, size_t len);

namespace {

rts_listener_registry<struct ipsec_sa *, void *, int> sadb_listeners;

constexpr uint32_t round4(uint64_t n) { return static_cast<uint32_t>((n + 3) & ~uint64_t{3}); }

uint32_t keyblk_len(const struct ipsec_sa_key &k) { return k.bits / 8u + 4u; }
uint32_t addr_len(const uint8_t *a) { return a[0] > SADB_ADDR_MAX ? SADB_ADDR_MAX : a[0]; }

// Copies a block of n bytes at *off, padded to 4 with zeros.
void put_blk(uint8_t *b, uint32_t *off, const void *src, uint32_t n) {
  if (n == 0) return;
  memset(b + *off + round4(n) - 4, 0, 4);
  memcpy(b + *off, src, n);
  *off += round4(n);
}

// The request's copy holds the SA's keys: they are wiped before the memory
// goes back.
void free_request_copy(uint8_t *img, size_t size) {
  OPENSSL_cleanse(img, size);
  free(img, M_TEMP);
}

void put_key(uint8_t *b, uint32_t *off, const struct ipsec_sa_key &k) {
  uint8_t tmp[4 + SADB_KEY_MAX];
  memcpy(tmp, &k.word, 2);
  memcpy(tmp + 2, &k.bits, 2);
  memcpy(tmp + 4, k.key, k.bits / 8u);
  put_blk(b, off, tmp, keyblk_len(k));
}

int sadb_kind_reg(int flag, struct rts_list *list) { return rts_sadbregister(flag, rts_sadbreporter, list); }

}  // namespace

extern "C" uint32_t rts_sadbmlen(const struct ipsec_sa *sa, int rep) {
  uint32_t n = SADB_FIXLEN + round4(sa->sa_namelen);
  if (sa->sa_has_auth) n += round4(keyblk_len(sa->sa_auth));
  if (sa->sa_has_iv) n += round4(sa->sa_ivlen + 4u);
  if (sa->sa_has_enc) n += round4(keyblk_len(sa->sa_enc));
  n += round4(addr_len(sa->sa_local)) + round4(addr_len(sa->sa_remote));
  n += round4(sa->sa_devlen) + round4(sa->sa_bdevlen);
  if (rep) n += round4(SADB_REP_MAX);
  return n;
}

extern "C" uint32_t rts_sadbmput(int op, uint32_t seq, const struct ipsec_sa *sa, uint8_t *b, int rep) {
  memset(b, 0, SADB_FIXLEN);
  rts_svc_set<uint16_t>(b, 28, sa->sa_index);
  rts_svc_set<uint32_t>(b, 32, sa->sa_subunit);
  rts_svc_set<uint32_t>(b, 36, sa->sa_ifl);
  rts_svc_set<uint32_t>(b, 40, sa->sa_value);
  b[44] = sa->sa_af;
  b[45] = sa->sa_ttl;
  b[46] = sa->sa_seqsnap;
  rts_svc_set<uint16_t>(b, 48, sa->sa_type);
  rts_svc_set<uint16_t>(b, 50, sa->sa_mode);
  rts_svc_set<uint16_t>(b, 52, sa->sa_dir);
  rts_svc_set<uint32_t>(b, 56, rep ? __builtin_bswap32(sa->sa_spi) : sa->sa_spi);
  rts_svc_set<uint32_t>(b, 60, rep ? __builtin_bswap32(sa->sa_aux_spi) : sa->sa_aux_spi);
  rts_svc_set<uint32_t>(b, 64, sa->sa_replay);
  b[68] = sa->sa_proto;
  b[69] = sa->sa_namelen;
  uint32_t off = SADB_FIXLEN;
  put_blk(b, &off, sa->sa_name, sa->sa_namelen);
  if (sa->sa_has_auth) {
    rts_svc_set<uint16_t>(b, 70, static_cast<uint16_t>(keyblk_len(sa->sa_auth)));
    put_key(b, &off, sa->sa_auth);
  }
  if (sa->sa_has_iv) {
    rts_svc_set<uint16_t>(b, 72, static_cast<uint16_t>(sa->sa_ivlen + 4));
    uint8_t tmp[4 + SADB_IV_MAX];
    memcpy(tmp, &sa->sa_ivlen, 4);
    memcpy(tmp + 4, sa->sa_iv, sa->sa_ivlen);
    put_blk(b, &off, tmp, sa->sa_ivlen + 4);
  }
  if (sa->sa_has_enc) {
    rts_svc_set<uint16_t>(b, 74, static_cast<uint16_t>(keyblk_len(sa->sa_enc)));
    put_key(b, &off, sa->sa_enc);
  }
  b[76] = static_cast<uint8_t>(addr_len(sa->sa_local));
  b[77] = static_cast<uint8_t>(addr_len(sa->sa_remote));
  put_blk(b, &off, sa->sa_local, b[76]);
  put_blk(b, &off, sa->sa_remote, b[77]);
  b[78] = sa->sa_devlen;
  b[79] = sa->sa_bdevlen;
  put_blk(b, &off, sa->sa_dev, sa->sa_devlen);
  put_blk(b, &off, sa->sa_bdev, sa->sa_bdevlen);
  if (rep) {
    uint8_t blk[SADB_REP_MAX] = {};
    uint32_t word = 0;
    uint32_t n = ipsec_sadb_rep_info(sa, blk, &word);
    if (n > SADB_REP_MAX) n = SADB_REP_MAX;
    rts_svc_set<uint16_t>(b, 82, static_cast<uint16_t>(n));
    rts_svc_set<uint32_t>(b, 84, word);
    // The block takes its bound, so that the message has the length sized.
    memset(b + off, 0, round4(SADB_REP_MAX));
    memcpy(b + off, blk, n);
    off += round4(SADB_REP_MAX);
  }
  rts_svc_hdr(b, SADB_VERSION, RTM_SADB, op, seq, off, SADB_FIXLEN);
  b[7] = sa->sa_type == 4 ? 1 : 0;
  return off;
}

extern "C" uint32_t rts_sadbdelmlen(const struct sadb_del_ident *id) {
  const uint32_t nl = static_cast<uint32_t>(strnlen(id->name, sizeof id->name));
  return SADB_FIXLEN + (nl != 0 ? round4(nl + 1) : 0);
}

extern "C" uint32_t rts_sadbdelmput(const struct sadb_del_ident *id, uint8_t *b) {
  const uint32_t len = rts_sadbdelmlen(id);
  memset(b, 0, len);
  rts_svc_set<uint16_t>(b, 28, id->index);
  rts_svc_set<uint16_t>(b, 52, id->dir);
  rts_svc_set<uint32_t>(b, 56, id->spi);
  const uint32_t nl = static_cast<uint32_t>(strnlen(id->name, sizeof id->name));
  if (nl != 0) {
    b[69] = static_cast<uint8_t>(nl + 1);
    memcpy(b + SADB_FIXLEN, id->name, nl);
  }
  rts_svc_hdr(b, SADB_VERSION, RTM_SADB, RTM_OP_DELETE, 0, len, SADB_FIXLEN);
  return len;
}

extern "C" int rts_sadbmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *rp) {
  static const char fn[] = "rts_sadbmproc";
  auto *h = mtod(m, struct rts_hdr_legacy *);
  const uint32_t len = h->rtm_len;
  const bool current = h->rtm_version >= SADB_VERSION;
  const int op = h->rtm_op;
  const uint32_t seq = h->rtm_seq;
  if ((current && len < SADB_FIXLEN) || len < h->rtm_fixlen) return EMSGSIZE;
  if ((current && h->rtm_fixlen < SADB_FIXLEN) || h->rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  if (op == 8 || op == 9) return EOPNOTSUPP;
  // Replies carry the keys: reading takes a privileged socket.
  if ((op == RTM_OP_GET || op == RTM_OP_GETNEXT) && (rp->rtcb_flags & RTCB_F_PRIV) == 0) return EPERM;

  uint8_t f[SADB_FIXLEN] = {};
  m_copydata(m, 0, static_cast<int>(len < SADB_FIXLEN ? len : SADB_FIXLEN), f);
  const uint32_t lname = f[69], lauth = rts_svc_get<uint16_t>(f, 70), liv = rts_svc_get<uint16_t>(f, 72),
                 lenc = rts_svc_get<uint16_t>(f, 74), lloc = f[76], lrem = f[77], ldev = f[78], lbdev = f[79],
                 l80 = rts_svc_get<uint16_t>(f, 80), lrep = rts_svc_get<uint16_t>(f, 82);
  const uint64_t need = uint64_t{h->rtm_fixlen} + round4(lname) + round4(lauth) + round4(liv) + round4(lenc) +
                        round4(lloc) + round4(lrem) + round4(ldev) + round4(lbdev) + round4(l80) + round4(lrep);
  if (len < need) {
    kern_log(LOG_ERR, "%s(%d): SADB Msg len is not equal to the lengths of the fields combined\n", fn, 660);
    return EMSGSIZE;
  }

  // The whole request in one piece for the database to read.
  // An older request may end inside the fixed part: the rest reads as 0.
  const size_t img_size = len < SADB_FIXLEN ? SADB_FIXLEN : len;
  auto *img = static_cast<uint8_t *>(malloc(img_size, M_TEMP, M_WAITOK | M_ZERO));
  m_copydata(m, 0, static_cast<int>(len), img);
  struct sadb_request q = {};
  q.index = rts_svc_get<uint16_t>(img, 28);
  q.subunit = rts_svc_get<uint32_t>(img, 32);
  q.ifl = rts_svc_get<uint32_t>(img, 36);
  q.value = rts_svc_get<uint32_t>(img, 40);
  q.af = img[44];
  q.ttl = img[45];
  q.seqsnap = img[46];
  q.type = rts_svc_get<uint16_t>(img, 48);
  q.mode = rts_svc_get<uint16_t>(img, 50);
  q.dir = rts_svc_get<uint16_t>(img, 52);
  q.spi = rts_svc_get<uint32_t>(img, 56);
  q.aux_spi = rts_svc_get<uint32_t>(img, 60);
  q.replay = rts_svc_get<uint32_t>(img, 64);
  q.proto = img[68];

  int error = 0;
  uint32_t off = h->rtm_fixlen;
  const char *name = reinterpret_cast<const char *>(img + off);
  off += round4(lname);
  auto key = [&](uint32_t l, const uint8_t **out) {
    if (l == 0) return;
    if (l < 4 || rts_svc_get<uint16_t>(img, off + 2) / 8u + 4u > l) error = EMSGSIZE;
    *out = img + off;
    off += round4(l);
  };
  key(lauth, &q.auth);
  if (liv != 0) {
    if (liv < 4 || uint64_t{rts_svc_get<uint32_t>(img, off)} + 4 > liv) error = EMSGSIZE;
    q.iv = img + off;
    off += round4(liv);
  }
  key(lenc, &q.enc);
  auto addr = [&](uint32_t l, const uint8_t **out) {
    if (l == 0) return;
    if (img[off] == 0 || img[off] > l) error = EMSGSIZE;
    *out = img + off;
    off += round4(l);
  };
  addr(lloc, &q.local);
  addr(lrem, &q.remote);
  if (ldev != 0) {
    q.dev = reinterpret_cast<const char *>(img + off);
    q.devlen = ldev - 1;
    off += round4(ldev);
  }
  if (lbdev != 0) {
    q.bdev = reinterpret_cast<const char *>(img + off);
    q.bdevlen = lbdev - 1;
    off += round4(lbdev);
  }
  off += round4(l80);
  if (lrep != 0) {
    q.rep = img + off;
    q.replen = lrep;
    q.repword = img[84];
  }
  if (error != 0) {
    free_request_copy(img, img_size);
    return error;
  }

  struct rtcb *saved = rtcb_enter(rp, RTM_SADB, static_cast<uint8_t>(op));
  rp->rtcb_addi_valid = static_cast<uint8_t>(lrep);
  struct ipsec_sa *sa = nullptr;
  error = ipsec_sadb_request(op, q.index, lname != 0 ? lname - 1 : 0, name, &q, &sa);
  free_request_copy(img, img_size);
  if (error == 0 && (op == RTM_OP_GET || op == RTM_OP_GETNEXT)) {
    const uint32_t rlen = rts_sadbmlen(sa, 0);
    struct mbuf *r = rts_getbuf(static_cast<int>(rlen), m, M_NOWAIT);
    if (r == nullptr) {
      error = ENOBUFS;
    } else {
      auto put = [&](uint8_t *b) { return rts_sadbmput(op, seq, sa, b, 0); };
      if (rts_svc_put(r, rlen, [](const void *c, uint8_t *b) { return (*static_cast<const decltype(put) *>(c))(b); },
                      &put) != rlen)
        panic("%s length mismatch", fn);
      *reply = r;
      error = -1;
    }
  }
  rtcb_leave(rp, saved);
  return error;
}

// The counter reply: the request's fixed part (index count at 24, list bytes
// at 26) and index list, then the counters.
extern "C" uint32_t rts_sadbsmput(int op, uint32_t seq, const uint64_t *ctr, const uint8_t *req, uint32_t ctr_bytes,
                                  uint8_t *b) {
  const uint32_t count = rts_svc_get<uint16_t>(req, 24), bytes = rts_svc_get<uint16_t>(req, 26);
  const uint32_t listlen = round4(bytes), rlen = SADB_STATS_FIXLEN + listlen + ctr_bytes;
  memset(b, 0, SADB_STATS_FIXLEN);
  rts_svc_set<uint16_t>(b, 24, static_cast<uint16_t>(count));
  rts_svc_set<uint16_t>(b, 26, static_cast<uint16_t>(bytes));
  rts_svc_set<uint16_t>(b, 28, static_cast<uint16_t>(ctr_bytes));
  memcpy(b + SADB_STATS_FIXLEN, req + SADB_STATS_FIXLEN, listlen);
  memcpy(b + SADB_STATS_FIXLEN + listlen, ctr, ctr_bytes);
  rts_svc_hdr(b, SADB_VERSION, RTM_SADB_STATS, static_cast<uint8_t>(op), seq, rlen, SADB_STATS_FIXLEN);
  return rlen;
}

extern "C" int rts_sadbsmproc(struct mbuf *m, struct mbuf **reply, struct rtcb *) {
  static const char fn[] = "rts_sadbsmproc";
  auto *h = mtod(m, struct rts_hdr_legacy *);
  const uint32_t len = h->rtm_len;
  const bool current = h->rtm_version >= SADB_VERSION;
  uint8_t f[SADB_STATS_FIXLEN] = {};
  m_copydata(m, 0, static_cast<int>(len < SADB_STATS_FIXLEN ? len : SADB_STATS_FIXLEN), f);
  const uint32_t count = rts_svc_get<uint16_t>(f, 24), bytes = rts_svc_get<uint16_t>(f, 26);
  if (count == 0) return EMSGSIZE;
  if (count > SADB_STATS_MAX) return EINVAL;
  if ((current && len < SADB_STATS_FIXLEN) || len < h->rtm_fixlen) return EMSGSIZE;
  if ((current && h->rtm_fixlen < SADB_STATS_FIXLEN) || h->rtm_fixlen < RTS_HDR_LEN) return EINVAL;
  if (h->rtm_op != RTM_OP_GET) return EOPNOTSUPP;
  if (len < uint64_t{h->rtm_fixlen} + round4(bytes)) {
    kern_log(LOG_ERR, "%s(%d): SADB Stats Msg len is not equal to the lengths of the fields combined\n", fn, 860);
    return EMSGSIZE;
  }
  const uint32_t listlen = round4(bytes);
  // The request's fixed part followed by its index list, as the reply repeats them.
  auto *img = static_cast<uint8_t *>(malloc(SADB_STATS_FIXLEN + listlen + 4, M_TEMP, M_WAITOK | M_ZERO));
  uint8_t *list = img != nullptr ? img + SADB_STATS_FIXLEN : nullptr;
  auto *ctr = static_cast<uint64_t *>(malloc(8 * count, M_TEMP, M_WAITOK | M_ZERO));
  if (img == nullptr || ctr == nullptr) {
    free(img, M_TEMP);
    free(ctr, M_TEMP);
    return ENOBUFS;
  }
  memcpy(img, f, SADB_STATS_FIXLEN);
  m_copydata(m, h->rtm_fixlen, static_cast<int>(bytes), list);
  for (uint32_t i = 0; i < count; i++) {
    // An index the list does not hold counts as unknown.
    if (4 * (i + 1) > bytes) break;
    ifl_t *ifl = ifl_lookup_index(rts_svc_get<uint32_t>(list, 4 * i));
    if (ifl == nullptr) continue;
    uint64_t v = 0, w = 0;
    if (ifl->ifl_stats != nullptr) memcpy(&v, ifl->ifl_stats, 8);
    if (ifl->ifl_stats2 != nullptr) memcpy(&w, ifl->ifl_stats2, 8);
    ctr[i] = v + w;
  }
  const uint32_t rlen = SADB_STATS_FIXLEN + listlen + 8 * count;
  const uint32_t seq = h->rtm_seq;
  const uint8_t op = h->rtm_op;
  int error = -1;
  struct mbuf *r = rts_getbuf(static_cast<int>(rlen), m, M_NOWAIT);
  if (r == nullptr) {
    error = ENOBUFS;
  } else {
    auto put = [&](uint8_t *b) { return rts_sadbsmput(op, seq, ctr, img, 8 * count, b); };
    if (rts_svc_put(r, rlen, [](const void *c, uint8_t *b) { return (*static_cast<const decltype(put) *>(c))(b); },
                    &put) != rlen)
      panic("%s length mismatch", fn);
    *reply = r;
  }
  free(img, M_TEMP);
  free(ctr, M_TEMP);
  return error;
}

extern "C" int rts_sadbregister(int flag, rts_sadb_reporter_t fn, void *arg) {
  return sadb_listeners.reg(flag, fn, arg);
}

extern "C" int rts_sadbreport(struct ipsec_sa *sa, void *word, int op) {
  return sadb_listeners.report_until_error(sa, word, op);
}

extern "C" int rts_sadbreporter(void *arg, struct ipsec_sa *sa, void *, int op) {
  auto *list = static_cast<struct rts_list *>(arg);
  if (!rts_list_wants(list, 0, RTM_SADB)) return 0;
  const uint32_t len = rts_sadbmlen(sa, 0);
  struct mbuf *m = rts_getbuf(static_cast<int>(len), nullptr, M_NOWAIT);
  if (m == nullptr) {
    rts_bumpseq(list, 0, RTM_SADB);
    return 0;
  }
  auto put = [&](uint8_t *b) { return rts_sadbmput(op, 0, sa, b, 0); };
  if (rts_svc_put(m, len, [](const void *c, uint8_t *b) { return (*static_cast<const decltype(put) *>(c))(b); },
                  &put) != len)
    panic("%s length mismatch", "rts_sadbreporter");
  return rts_input(m, 0, list, 255, RTS_KIND_SADB, sa);
}

extern "C" void rts_sadb_msg_init(void *) {
  sadb_listeners = {};
  rts_kind_reg_set(RTS_KIND_SADB, sadb_kind_reg);
}
SYSINIT(rts_sadb_msg, SI_SUB_RTS_IFSTATE, SI_ORDER_SECOND, rts_sadb_msg_init, nullptr);
