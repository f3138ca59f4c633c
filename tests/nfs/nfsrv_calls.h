#pragma once
// Calls of the NFS server's procedures as the service loop makes them, for
// the tests over exported volumes: arguments built as XDR, the request as
// intake leaves it, and the reply's words after the RPC header's verifier.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "netinet/in.h"
#include "nfsserver/nfs_srv.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/socket.h"

namespace nfsrvtest {

using bytes_t = std::vector<uint8_t>;

inline void put_be32(bytes_t &v, uint32_t w) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
}
inline bytes_t be(std::initializer_list<uint32_t> ws) {
  bytes_t v;
  for (uint32_t w : ws) put_be32(v, w);
  return v;
}
inline bytes_t cat(std::initializer_list<bytes_t> parts) {
  bytes_t v;
  for (const bytes_t &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// A string or opaque: its length word (len_word), the bytes, the padding.
inline bytes_t xdr_name(const std::string &name, uint32_t len_word) {
  bytes_t v;
  put_be32(v, len_word);
  v.insert(v.end(), name.begin(), name.end());
  while (v.size() % 4 != 0) v.push_back(0);
  return v;
}
inline bytes_t xdr_name(const std::string &name) { return xdr_name(name, static_cast<uint32_t>(name.size())); }
// A handle as a call carries it: version 3 with a length word.
inline bytes_t fh_arg(const fhandle &fh, bool v3, int len = NFSX_V3FH) {
  bytes_t v;
  if (v3) put_be32(v, static_cast<uint32_t>(len));
  auto *p = reinterpret_cast<const uint8_t *>(&fh);
  int n = v3 ? len : NFSX_V2FH;
  for (int i = 0; i < n; i++) v.push_back(i < NFSX_V3FH ? p[i] : 0);
  return v;
}
// A version 3 sattr3 that sets nothing, or only the size.
inline bytes_t sattr3(int64_t size = -1) {
  if (size < 0) return be({0, 0, 0, 0, 0, 0});
  return be({0, 0, 0, 1, static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32), static_cast<uint32_t>(size), 0, 0});
}
// A version 2 sattr with the mode and size words, the rest unset.
inline bytes_t sattr2(uint32_t mode, uint32_t size = 0xffffffffu) {
  return be({mode, 0xffffffffu, 0xffffffffu, size, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu});
}

inline std::vector<uint32_t> words_of(const mbuf *m) {
  std::vector<uint8_t> b;
  for (; m != nullptr; m = m->m_next) b.insert(b.end(), m->m_data, m->m_data + m->m_len);
  std::vector<uint32_t> w;
  for (size_t i = 0; i + 4 <= b.size(); i += 4)
    w.push_back(uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3]);
  return w;
}

struct result {
  int ret;
  std::vector<uint32_t> words;  // accept_stat on
  bytes_t raw;                  // the whole reply
};

// A request's credential for uid, in its own group, as intake makes it.
inline struct ucred *cred_of(uint32_t uid) {
  if (mtxpool_sleep == nullptr) mtxpool_sleep = mtx_pool_create("sleep mtxpool", 128, MTX_DEF);
  struct ucred *cr = crget();
  cr->cr_uid = uid;
  cr->cr_ngroups = 1;
  cr->cr_groups[0] = uid;
  return cr;
}

// The procedure run on the arguments for uid (its own group), as a call
// over a stream or, with `datagram`, from a UDP peer.
inline result call(nfsrv_proc_t *proc, bool v3, uint32_t procnum, const bytes_t &args, uint32_t uid,
                   bool datagram = false) {
  static sockaddr_in udp_peer = [] {
    sockaddr_in sin{};
    sin.sin_len = sizeof sin;
    sin.sin_family = AF_INET;
    return sin;
  }();
  nfsrv_request nd{};
  nd.nd_flag = v3 ? ND_NFSV3 : 0;
  nd.nd_procnum = procnum;
  nd.nd_retxid = 77;
  if (datagram) nd.nd_nam = nd.nd_nam2 = reinterpret_cast<sockaddr *>(&udp_peer);
  nd.nd_cr = cred_of(uid);
  mbuf *m = m_gethead(M_WAITOK, MT_DATA);
  m->m_len = 0;
  m->m_pkthdr.len = 0;
  if (!args.empty()) EXPECT_TRUE(m_append(m, static_cast<int>(args.size()), args.data()));
  nd.nd_mreq = m;
  nd.nd_dc = {m, mtod(m, uint8_t *)};
  mbuf *rep = nullptr;
  mtx_lock(&nfsd_mtx);
  int ret = proc(&nd, nullptr, curthread, &rep);
  mtx_unlock(&nfsd_mtx);
  m_freem(nd.nd_mreq);
  crfree(nd.nd_cr);
  result r{ret, {}, {}};
  if (rep != nullptr) {
    for (mbuf *n = rep; n != nullptr; n = n->m_next) r.raw.insert(r.raw.end(), n->m_data, n->m_data + n->m_len);
    std::vector<uint32_t> w = words_of(rep);
    EXPECT_GE(w.size(), 6u);
    if (w.size() >= 6) r.words.assign(w.begin() + 5, w.end());
    m_freem(rep);
  }
  return r;
}

// Words of a reply after the status, with the attribute records the
// procedures put in front taken off.
struct reader {
  const std::vector<uint32_t> &w;
  size_t i;
  uint32_t next() { return i < w.size() ? w[i++] : 0xdeadbeefu; }
  // Post-operation attributes: their presence, and the type word.
  bool postop(uint32_t *type = nullptr) {
    if (next() == 0) return false;
    if (type != nullptr) *type = w[i];
    i += NFSX_V3FATTR / 4;
    return true;
  }
  // wcc data: before and after presence.
  std::pair<bool, bool> wcc() {
    bool before = next() != 0;
    if (before) i += 6;
    return {before, postop()};
  }
  bool done() const { return i == w.size(); }
};

}  // namespace nfsrvtest
