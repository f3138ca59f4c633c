#pragma once
// A routing socket as far as asynchronous mode reaches (its control block
// and a receive buffer), and a message of the test kind for it.

#include <algorithm>
#include <vector>

#include "ifstate_fixture.h"
#include "netrtsock/rtsock.h"
#include "netrtsock/rtsock_async.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"

namespace ifst {

constexpr int kObjMsgLen = RTS_HDR_LEN + 8;  // header, object id, version
constexpr uint8_t kObjMsgType = 12;

struct hdr_view {
  uint8_t type, op, flags;
  uint32_t len, seq, sender;
  int id;
  uint32_t version;
};

// The test kind's message for a routing socket: a legacy header, the
// object's id and version.
inline int socket_asyncmsg(int op, ifs_ident *ident, rts_ifcl **owner, rts_ifstate **) {
  rec *r = rec_of(rts_ifstate_of(ident));
  struct mbuf *m = rts_getbuf(kObjMsgLen, nullptr, M_NOWAIT);
  if (m == nullptr) return ENOBUFS;
  uint8_t b[kObjMsgLen] = {};
  auto *h = reinterpret_cast<rts_hdr_legacy *>(b);
  h->rtm_version = 1;
  h->rtm_type = kObjMsgType;
  h->rtm_op = static_cast<uint8_t>(op);
  h->rtm_len = kObjMsgLen;
  memcpy(b + RTS_HDR_LEN, &r->id, 4);
  memcpy(b + RTS_HDR_LEN + 4, &r->version, 4);
  m_copyback(m, 0, kObjMsgLen, b);
  auto *rp = reinterpret_cast<rtcb *>(reinterpret_cast<char *>(owner) - offsetof(rtcb, rtcb_client));
  return rts_inputifstate(m, rts_ifstate_of(ident), rp);
}
inline rts_ifstate_methods socket_methods;

// A routing socket as far as asynchronous mode reaches: its control block
// and a receive buffer.
struct rsock {
  struct socket so = {};
  struct rtcb rp = {};
  rsock() {
    mtx_init(&so.so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
    so.so_rcv.sb_hiwat = 1 << 22;
    so.so_rcv.sb_mbmax = 1 << 24;
    so.so_rcv.sb_lowat = 1;
    so.so_pcb = &rp;
    rp.rtcb_socket = &so;
    rp.rtcb_pid = 999;
  }
  ~rsock() {
    if (rp.rtcb_client != nullptr) rts_ifstate_client_close(rp.rtcb_client);
    SOCKBUF_LOCK(&so.so_rcv);
    sbflush_locked(&so.so_rcv);
    SOCKBUF_UNLOCK(&so.so_rcv);
  }
  // The messages waiting in the receive buffer, oldest first.
  std::vector<hdr_view> queued() {
    std::vector<hdr_view> v;
    for (struct mbuf *m = so.so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt) {
      uint8_t b[kObjMsgLen] = {};
      m_copydata(m, 0, std::min<int>(m->m_pkthdr.len, kObjMsgLen), b);
      auto *h = reinterpret_cast<rts_hdr_legacy *>(b);
      hdr_view hv{h->rtm_type, h->rtm_op, h->rtm_flags, h->rtm_len, h->rtm_seq, h->rtm_sender, 0, 0};
      if (h->rtm_type == kObjMsgType) {
        memcpy(&hv.id, b + RTS_HDR_LEN, 4);
        memcpy(&hv.version, b + RTS_HDR_LEN + 4, 4);
      }
      v.push_back(hv);
    }
    return v;
  }
  void take_all() {
    SOCKBUF_LOCK(&so.so_rcv);
    sbflush_locked(&so.so_rcv);
    SOCKBUF_UNLOCK(&so.so_rcv);
  }
};

}  // namespace ifst
