// RPC intake of the NFS server: records cut from datagrams and from the
// record-marked stream of a connection, aligned for in-place XDR reads,
// parsed into calls; the reply header every procedure starts with; sending.

#include "nfsserver/nfs_srv.h"

#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Received bytes become calls here in stages. The socket's upcall just marks the socket; a server
// thread later reads it, cuts a stream into fragments by their record marks or takes one record
// per datagram, and queues aligned records on ns_rec. nfsrv_dorec takes the oldest record and lets
// nfs_getreq turn it into a request with credentials, or into a no-op that carries an error
// status. nfs_rephead starts the reply and nfsrv_send passes it to the socket. Socket state is
// guarded by nfsd_mtx, which is dropped around the receive and around allocations that may sleep.
MALLOC_DEFINE(M_NFSRVDESC, "NFSV3 srvdesc", "NFS server call and record");

// Chains checked for alignment and chains that had to be copied; both are exported as sysctls.
int nfsrv_realign_test, nfsrv_realign_count;

// Version 2 procedure numbers as version 3 numbers them; ROOT and
// WRITECACHE have no counterpart and land on the no-op.
const int nfsrv_nfsv3_procid[NFS_NPROCS] = {
    NFSPROC_NULL,    NFSPROC_GETATTR, NFSPROC_SETATTR, NFSPROC_NOOP,   NFSPROC_LOOKUP,  NFSPROC_READLINK,
    NFSPROC_READ,    NFSPROC_NOOP,    NFSPROC_WRITE,   NFSPROC_CREATE, NFSPROC_REMOVE,  NFSPROC_RENAME,
    NFSPROC_LINK,    NFSPROC_SYMLINK, NFSPROC_MKDIR,   NFSPROC_RMDIR,  NFSPROC_READDIR, NFSPROC_FSSTAT,
    NFSPROC_NOOP,    NFSPROC_NOOP,    NFSPROC_NOOP,    NFSPROC_NOOP,   NFSPROC_NOOP,
};

namespace {

// Large enough that a receive takes whatever the socket holds. The byte count is this figure minus
// what the uio has left: 1000000000 - 999999868 = 132.
constexpr int kStreamResid = 1000000000;
// A datagram or fragment of a call is never longer than the largest call.
constexpr int kMaxRecord = NFS_MAXPACKET;

// Receives whatever the socket holds, as a chain, with nfsd_mtx dropped.
int receive_chain(struct socket *so, struct sockaddr **nam, struct mbuf **mp, int *count) {
  struct uio auio = {};
  auio.remaining = kStreamResid;
  int flags = MSG_DONTWAIT;
  // The socket layer calls back into nfsrv_rcv, which takes nfsd_mtx, so the mutex is not held
  // while calling down. Other threads may change the socket's state until it is retaken.
  mtx_unlock(&nfsd_mtx);
  int error = so->so_proto->pr_usrreqs->pru_soreceive(so, nam, &auio, mp, nullptr, &flags);
  mtx_lock(&nfsd_mtx);
  *count = kStreamResid - auio.remaining;
  return error;
}

// Wraps a chain in a queue entry that takes over both nam and m. The mutex is dropped because the
// M_WAITOK allocation and the realigning copy may sleep; the caller queues the entry once the
// mutex is held again.
struct nfsrv_record *new_record(struct sockaddr *nam, struct mbuf *m) {
  mtx_unlock(&nfsd_mtx);
  auto *rec = static_cast<struct nfsrv_record *>(malloc(sizeof(struct nfsrv_record), M_NFSRVDESC, M_WAITOK));
  nfsrv_realign(&m, 10 * NFSX_UNSIGNED);
  mtx_lock(&nfsd_mtx);
  rec->nr_address = nam;
  rec->nr_packet = m;
  return rec;
}

// Takes the 4-byte record mark off the head of the raw chain, which holds
// at least that many bytes.
uint32_t take_mark(struct nfsrv_socket *slp) {
  uint8_t mark[NFSX_UNSIGNED];
  int got = 0;
  struct mbuf *m = slp->ns_raw;
  while (got < NFSX_UNSIGNED) {
    while (m->m_len == 0) m = m->m_next;
    // The mark can be split over buffers: with 1 byte in the first and the rest in the next, the
    // loop copies 1 and then 3. Bytes are cut off in place, so an emptied buffer stays in the
    // chain with length 0 and has to be skipped above.
    int n = imin(m->m_len, NFSX_UNSIGNED - got);
    bcopy(m->m_data, mark + got, n);
    m->m_data += n;
    m->m_len -= n;
    got += n;
  }
  slp->ns_cc -= NFSX_UNSIGNED;
  return uint32_t{mark[0]} << 24 | uint32_t{mark[1]} << 16 | uint32_t{mark[2]} << 8 | mark[3];
}

// Cuts fragments off ns_raw until it needs more data, then returns 0. ns_reclen carries the state
// between calls: 0 means a mark comes next, otherwise the mark has been read and that many bytes
// of its fragment are awaited. EPERM means the connection has to go; EWOULDBLOCK means a copy
// failed and the cut can be tried again.
int getstream_locked(struct nfsrv_socket *slp, int waitflag) {
  for (;;) {
    if (slp->ns_reclen == 0) {
      if (slp->ns_cc < NFSX_UNSIGNED) return 0;
      uint32_t mark = take_mark(slp);
      if (mark & RPC_LASTFRAG)
        slp->ns_flag |= SLP_LASTFRAG;
      else
        slp->ns_flag &= ~SLP_LASTFRAG;
      // A mark of 0x80000084 is a last fragment of 132 bytes.
      uint32_t len = mark & RPC_FRAGLEN;
      // A length of 0 could not be stored in any case, because ns_reclen uses 0 for "no mark read
      // yet".
      if (len == 0 || len > kMaxRecord) return EPERM;
      slp->ns_reclen = static_cast<int>(len);
    }

    struct mbuf *frag;
    // The buffered data ends exactly with the fragment, so the chain moves over without a copy.
    if (slp->ns_cc == slp->ns_reclen) {
      frag = slp->ns_raw;
      slp->ns_raw = slp->ns_rawend = nullptr;
      slp->ns_cc = slp->ns_reclen = 0;
    } else if (slp->ns_cc > slp->ns_reclen) {
      int len = 0;
      struct mbuf *m = slp->ns_raw, *tail = nullptr;
      frag = nullptr;
      while (len < slp->ns_reclen) {
        if (len + m->m_len <= slp->ns_reclen) {
          len += m->m_len;
          tail = m;
          m = m->m_next;
          continue;
        }
        // The buffer straddles the fragment's end: its leading part is
        // copied off and it keeps the rest.
        int lead = slp->ns_reclen - len;
        mtx_unlock(&nfsd_mtx);
        struct mbuf *part = m_copym(m, 0, lead, waitflag);
        mtx_lock(&nfsd_mtx);
        // Nothing has been unlinked so far and ns_reclen still holds the length, so a later call
        // can start the same cut again.
        if (part == nullptr) return EWOULDBLOCK;
        m->m_data += lead;
        m->m_len -= lead;
        // With buffers of 100 and 80 bytes and a fragment of 150, the first buffer goes whole, 50
        // bytes copied from the second are hung behind it, and ns_raw then starts with the
        // remaining 30. Without a whole buffer in front, the copied part alone is the fragment.
        if (tail != nullptr) {
          tail->m_next = part;
          frag = slp->ns_raw;
        } else {
          frag = part;
        }
        len = slp->ns_reclen;
      }
      if (frag == nullptr) {
        // The fragment ends at a buffer's end.
        frag = slp->ns_raw;
        tail->m_next = nullptr;
      }
      slp->ns_raw = m;
      slp->ns_cc -= slp->ns_reclen;
      slp->ns_reclen = 0;
    } else {
      return 0;
    }

    // The fragment joins the record being reassembled. A whole record that
    // outgrows the largest call tears the connection down like a bad mark:
    // unbounded, a peer could hold any amount of kernel memory with
    // fragments that never end a record.
    if (slp->ns_frag == nullptr) {
      slp->ns_frag = frag;
    } else {
      m_cat(slp->ns_frag, frag);
    }
    if (m_length(slp->ns_frag, nullptr) > kMaxRecord) {
      m_freem(slp->ns_frag);
      slp->ns_frag = nullptr;
      return EPERM;
    }
    // Without the last-fragment flag the pieces stay in ns_frag, across calls if need be, and the
    // loop goes on to the next mark.
    if (slp->ns_flag & SLP_LASTFRAG) {
      struct nfsrv_record *rec = new_record(nullptr, slp->ns_frag);
      slp->ns_rec.insert_tail(rec);
      slp->ns_frag = nullptr;
    }
  }
}

}  // namespace

// May replace the chain at *pm with an aligned copy. It may also sleep, which is why new_record
// drops nfsd_mtx before calling it.
void nfsrv_realign(struct mbuf **pm, int) {
  nfsrv_realign_test++;
  bool copied = false;
  if (nfsm_realign(pm, M_WAITOK, &copied) == 0 && copied) nfsrv_realign_count++;
}

// getstream_locked drops nfsd_mtx midway, and two threads cutting the same ns_raw would corrupt
// it. nfssvc_nfsd holds the socket's send lock around this path, so finding SLP_GETSTREAM set
// means that rule was broken.
int nfsrv_getstream(struct nfsrv_socket *slp, int waitflag) {
  if (slp->ns_flag & SLP_GETSTREAM) panic("nfs getstream");
  slp->ns_flag |= SLP_GETSTREAM;
  int error = getstream_locked(slp, waitflag);
  slp->ns_flag &= ~SLP_GETSTREAM;
  return error;
}

// Has two kinds of caller. The socket's upcall passes M_NOWAIT and does not hold nfsd_mtx; it
// leaves a mark and wakes a thread. nfssvc_nfsd passes M_WAITOK with nfsd_mtx held, and that call
// does the reading.
void nfsrv_rcv(struct socket *so, void *arg, int waitflag) {
  auto *slp = static_cast<struct nfsrv_socket *>(arg);
  if (waitflag == M_NOWAIT) {
    // The socket layer's context: mark the socket and let a thread read it.
    mtx_lock(&nfsd_mtx);
    // The upcall is installed before SLP_VALID is set. A call that comes in between can be
    // dropped, because nfssvc_addsock marks the socket for reading itself.
    if ((slp->ns_flag & SLP_VALID) == 0) {
      mtx_unlock(&nfsd_mtx);
      return;
    }
    slp->ns_flag |= SLP_NEEDQ;
    if (!slp->ns_rec.empty() || (slp->ns_flag & (SLP_NEEDQ | SLP_DISCONN)) != 0) nfsrv_wakenfsd(slp);
    mtx_unlock(&nfsd_mtx);
    return;
  }
  mtx_assert(&nfsd_mtx, MA_OWNED);
  if ((slp->ns_flag & SLP_VALID) == 0) return;
  if (so->so_type == SOCK_STREAM) {
    struct mbuf *mp = nullptr;
    int count = 0;
    int error = receive_chain(so, nullptr, &mp, &count);
    // No data and no error is the end of the stream and disconnects like a hard error. EWOULDBLOCK
    // just asks for another read later.
    if (error != 0 || mp == nullptr) {
      if (error == EWOULDBLOCK)
        slp->ns_flag |= SLP_NEEDQ;
      else
        slp->ns_flag |= SLP_DISCONN;
      return;
    }
    // ns_rawend is the last buffer of ns_raw, kept so that appending does not walk the older data.
    if (slp->ns_rawend != nullptr) {
      slp->ns_rawend->m_next = mp;
      slp->ns_cc += count;
    } else {
      slp->ns_raw = mp;
      slp->ns_cc = count;
    }
    while (mp->m_next != nullptr) mp = mp->m_next;
    slp->ns_rawend = mp;
    error = nfsrv_getstream(slp, waitflag);
    // EPERM is a bad mark or an oversized record. After other errors the buffered bytes are kept
    // for another pass.
    if (error == EPERM)
      slp->ns_flag |= SLP_DISCONN;
    else if (error != 0)
      slp->ns_flag |= SLP_NEEDQ;
    return;
  }
  // Takes one message per round and ends when a receive brings no chain, normally with
  // EWOULDBLOCK.
  for (;;) {
    struct mbuf *mp = nullptr;
    struct sockaddr *nam = nullptr;
    int count = 0;
    int error = receive_chain(so, &nam, &mp, &count);
    if (mp == nullptr) {
      if (nam != nullptr) free(nam, M_SONAME);
      // Without a connection the socket serves many clients, so a receive error does not take it
      // out of service.
      if (error != 0 && error != EWOULDBLOCK && (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0)
        slp->ns_flag |= SLP_DISCONN;
      return;
    }
    slp->ns_rec.insert_tail(new_record(nam, mp));
    if (error != 0 && error != EWOULDBLOCK && (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0) {
      slp->ns_flag |= SLP_DISCONN;
      return;
    }
  }
}

// Turns the oldest queued record into a request. ENOBUFS means no record is waiting; an error from
// nfs_getreq means this record was discarded. On success the caller owns the request, its chain in
// nd_mreq and the address in nd_nam2.
int nfsrv_dorec(struct nfsrv_socket *slp, struct nfsd_thread *nfsd, struct nfsrv_request **ndp) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  *ndp = nullptr;
  if ((slp->ns_flag & SLP_VALID) == 0 || slp->ns_rec.empty()) return ENOBUFS;
  struct nfsrv_record *rec = slp->ns_rec.first();
  slp->ns_rec.remove_head();
  struct sockaddr *nam = rec->nr_address;
  struct mbuf *m = rec->nr_packet;
  free(rec, M_NFSRVDESC);
  mtx_unlock(&nfsd_mtx);
  auto *nd = static_cast<struct nfsrv_request *>(malloc(sizeof(struct nfsrv_request), M_NFSRVDESC, M_WAITOK));
  nd->nd_cr = crget();
  mtx_lock(&nfsd_mtx);
  nd->nd_mrep = nullptr;
  nd->nd_mreq = m;
  nd->nd_dc = {m, mtod(m, uint8_t *)};
  nd->nd_nam2 = nam;
  // nd_nam2 is the sender's address, owned by the request and null for a stream. nd_nam is a
  // borrowed pointer for looking at, which falls back on the address kept with the socket.
  nd->nd_nam = nam != nullptr ? nam : slp->ns_nam;
  int error = nfs_getreq(nd, nfsd, 1);
  if (error != 0) {
    // nfs_getreq frees the chain when it fails, so the address, the credential and the request
    // itself are what is left to release.
    if (nam != nullptr) free(nam, M_SONAME);
    nfsrv_freereq(nd);
    return error;
  }
  *ndp = nd;
  return 0;
}

// Releases the credential and the request alone. Chains and nd_nam2 have to be freed before this
// call.
void nfsrv_freereq(struct nfsrv_request *nd) {
  if (nd->nd_cr != nullptr) crfree(nd->nd_cr);
  free(nd, M_NFSRVDESC);
}

// Insertion sort, ascending and in place: {20, 5, 10} becomes {5, 20, 10} and then {5, 10, 20}.
void nfsrvw_sort(gid_t *list, int num) {
  for (int i = 1; i < num; i++) {
    gid_t v = list[i];
    int j = i;
    for (; j > 0 && list[j - 1] > v; j--) list[j] = list[j - 1];
    list[j] = v;
  }
}

// Copies the uid and groups into a fresh credential with one reference. The bzero wipes outcred
// without releasing what it held, so it must not be a credential that others refer to.
void nfsrv_setcred(const struct ucred *incred, struct ucred *outcred) {
  bzero(outcred, sizeof *outcred);
  outcred->cr_ref = 1;
  outcred->cr_uid = incred->cr_uid;
  outcred->cr_ngroups = incred->cr_ngroups;
  for (int i = 0; i < incred->cr_ngroups && i < XU_NGROUPS; i++) outcred->cr_groups[i] = incred->cr_groups[i];
  nfsrvw_sort(outcred->cr_groups, outcred->cr_ngroups);
}

namespace {

// The call is parsed but not served: the no-op answers with this status.
int answer(struct nfsrv_request *nd, int status) {
  nd->nd_repstat = status;
  nd->nd_procnum = NFSPROC_NOOP;
  return 0;
}

// For calls too malformed to answer: nfsrv_dorec passes the error on and no reply is sent.
int reject(struct nfsrv_request *nd) {
  m_freem(nd->nd_mreq);
  nd->nd_mreq = nullptr;
  return EBADRPC;
}

}  // namespace

// Decodes the call header in wire order. word() reads relative to tl, so after each dissect it
// sees the new window, and values needed later must be taken out first. The result is 0 with a
// procedure to run, 0 with the no-op and an error status, or EBADRPC with the chain freed.
int nfs_getreq(struct nfsrv_request *nd, struct nfsd_thread *, int) {
  struct nfsm_dcursor *d = &nd->nd_dc;
  auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(10 * NFSX_UNSIGNED, d));
  if (tl == nullptr) return reject(nd);
  auto word = [&](int i) { return fxdr_get(tl + i * NFSX_UNSIGNED); };
  if (word(1) != RPC_CALL) return reject(nd);
  nd->nd_retxid = word(0);
  nd->nd_repstat = 0;
  nd->nd_flag = 0;
  if (word(2) != RPC_VER2) return answer(nd, ERPCMISMATCH);
  if (word(3) != NFS_PROG) return answer(nd, EPROGUNAVAIL);
  uint32_t vers = word(4);
  if (vers != NFS_VER2 && vers != NFS_VER3) return answer(nd, EPROGMISMATCH);
  nd->nd_procnum = word(5);
  // NULL is accepted before the credential is looked at, so a ping works with whatever flavour the
  // client sends.
  if (nd->nd_procnum == NFSPROC_NULL) return 0;
  if (vers == NFS_VER3) {
    nd->nd_flag = ND_NFSV3;
    if (nd->nd_procnum >= NFS_NPROCS) return answer(nd, EPROCUNAVAIL);
  } else {
    // Version 2 numbers end at 17, one below FSSTAT in version 3. The table then renumbers them: a
    // version 2 WRITE, 8, becomes 7.
    if (nd->nd_procnum > NFSPROC_FSSTAT - 1) return answer(nd, EPROCUNAVAIL);
    nd->nd_procnum = static_cast<uint32_t>(nfsrv_nfsv3_procid[nd->nd_procnum]);
  }
  uint32_t flavour = word(6), len = word(7), namelen = word(9);
  if (len > RPCAUTH_MAXSIZ) return reject(nd);
  if (flavour != RPCAUTH_UNIX) return answer(nd, NFSERR_AUTHERR | AUTH_REJECTCRED);
  if (namelen > NFS_MAXNAMLEN) return reject(nd);
  if (nfsm_adv_xx(nfsm_rndup(static_cast<int>(namelen)), d) != 0) return reject(nd);

  tl = static_cast<uint8_t *>(nfsm_dissect_xx(3 * NFSX_UNSIGNED, d));
  if (tl == nullptr) return reject(nd);
  uint32_t uid = word(0), gid = word(1), ngroups = word(2);
  if (ngroups > NFS_MAXGRPS) return reject(nd);
  struct ucred *cr = nd->nd_cr;
  cr->cr_uid = uid;
  cr->cr_groups[0] = gid;
  // The two extra words are the verifier's flavour and length, which follow the groups. With 3
  // groups five words are read and the verifier's length is word(4).
  tl = static_cast<uint8_t *>(nfsm_dissect_xx(static_cast<int>(ngroups + 2) * NFSX_UNSIGNED, d));
  if (tl == nullptr) return reject(nd);
  for (uint32_t i = 1; i <= ngroups; i++) {
    if (i < NFS_MAXGRPS) cr->cr_groups[i] = word(static_cast<int>(i) - 1);
  }
  // Slot 0 holds gid, so a list of NFS_MAXGRPS groups loses its last entry and the count is
  // capped. A list of 3 gives 4.
  cr->cr_ngroups = static_cast<short>(ngroups >= NFS_MAXGRPS ? NFS_MAXGRPS : ngroups + 1);
  if (cr->cr_ngroups > 1) nfsrvw_sort(cr->cr_groups, cr->cr_ngroups);
  uint32_t verflen = word(static_cast<int>(ngroups) + 1);
  if (verflen > RPCAUTH_MAXSIZ) return reject(nd);
  if (verflen > 0 && nfsm_adv_xx(nfsm_rndup(static_cast<int>(verflen)), d) != 0) return reject(nd);
  return 0;
}

// Builds the RPC reply header and, for an accepted call that has a result, the NFS status. siz is
// the body size the caller expects and serves to choose the buffer. *mbp and *bposp are left where
// the body continues.
struct mbuf *nfs_rephead(int siz, struct nfsrv_request *nd, int err, struct mbuf **mbp, uint8_t **bposp) {
  nd->nd_repstat = err;
  // A version 2 error reply ends after its status, so no room for a body is needed.
  if (err != 0 && (nd->nd_flag & ND_NFSV3) == 0) siz = 0;
  mtx_unlock(&nfsd_mtx);
  struct mbuf *mreq = m_gethead(M_WAITOK, MT_DATA);
  // 28 bytes are the seven words of a normal reply: five up to the empty verifier, the accept
  // status and the NFS status. A small reply starts max_hdr bytes into its buffer, if there is
  // room, so that lower layers can put their headers in front.
  if (max_hdr + siz + 28 >= MCLMIN) {
    m_addclust(mreq, M_WAITOK);
  } else {
    mreq->m_data += imin(max_hdr, m_trailingspace(mreq));
  }
  mtx_lock(&nfsd_mtx);
  mreq->m_len = 0;
  struct nfsm_bcursor b = {mreq, mtod(mreq, uint8_t *)};
  auto put = [&](uint32_t v) { txdr_put(nfsm_build_xx(NFSX_UNSIGNED, &b), v); };
  put(nd->nd_retxid);
  put(RPC_REPLY);
  // A denied call has no verifier and no accept status. On a version mismatch the lowest and
  // highest supported versions follow, both RPC_VER2.
  if (err == ERPCMISMATCH || (err & NFSERR_AUTHERR) != 0) {
    put(RPC_MSGDENIED);
    if (err & NFSERR_AUTHERR) {
      put(RPC_AUTHERR);
      put(static_cast<uint32_t>(err & ~NFSERR_AUTHERR));
    } else {
      put(RPC_MISMATCH);
      put(RPC_VER2);
      put(RPC_VER2);
    }
  } else {
    put(RPC_MSGACCEPTED);
    put(RPCAUTH_NULL);
    put(0);
    switch (err) {
      case EPROGUNAVAIL:
        put(1);
        break;
      case EPROGMISMATCH:
        put(2);
        put(NFS_VER2);
        put(NFS_VER3);
        break;
      case EPROCUNAVAIL:
        put(3);
        break;
      case EBADRPC:
        put(4);
        break;
      default:
        put(RPC_SUCCESS);
        // NFSERR_RETVOID marks a procedure without a result, whose reply stops at the accept
        // status.
        if (err != NFSERR_RETVOID) put(err == 0 ? 0 : static_cast<uint32_t>(nfsrv_errmap(nd, err)));
        break;
    }
  }
  mreq->m_pkthdr.len = m_length(mreq, nullptr);
  if (err != 0 && err != NFSERR_RETVOID) nfsrvstats.srvrpc_errs++;
  *mbp = b.mb;
  *bposp = b.bpos;
  return mreq;
}

int nfsrv_send(struct socket *so, struct sockaddr *nam, struct mbuf *top) {
  // A connected socket already has its destination, so the address is passed just for unconnected
  // ones.
  struct sockaddr *sendnam =
      (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0 || (so->so_state & SS_ISCONNECTED) != 0 ? nullptr : nam;
  int flags = so->so_type == SOCK_SEQPACKET ? MSG_EOR : 0;
  int error = so->so_proto->pr_usrreqs->pru_sosend(so, sendnam, nullptr, top, nullptr, flags, curthread);
  // A datagram reply lost for want of buffers is made good by the client's retransmission.
  if (error == ENOBUFS && so->so_type == SOCK_DGRAM) error = 0;
  if (error != 0) {
    kern_log(LOG_INFO, "nfsd send error %d\n", error);
    // Four errors reach the caller. send_reply tears the socket down on EPIPE, and nfssvc_nfsd
    // ends its thread on EINTR or ERESTART. Others are logged and then count as sent.
    if (error != EINTR && error != ERESTART && error != EWOULDBLOCK && error != EPIPE) error = 0;
  }
  return error;
}
