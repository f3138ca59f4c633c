// Socket options: moving option values between the caller of setsockopt or
// getsockopt (a user program, or kernel code with sopt_td null) and the
// socket layer or a protocol, as flat buffers or as mbuf chains.

#include <climits>

#include "netkey/ipsec_sainfo.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/pcpu.h"
#include "sys/protosw.h"
#include "sys/socket_user.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

// Copies len bytes of the request's value in or out, from user space when
// the request has a thread.
int copy_value_in(const struct sockopt *sopt, const void *from, void *to, size_t len) {
  // copyin checks the user address and gives back an error such as EFAULT. The bcopy path has no
  // such check, so a request without a thread must carry a valid kernel pointer of at least len
  // bytes.
  if (sopt->sopt_td != nullptr) return copyin(from, to, len);
  bcopy(from, to, len);
  return 0;
}

int copy_value_out(const struct sockopt *sopt, const void *from, void *to, size_t len) {
  if (sopt->sopt_td != nullptr) return copyout(from, to, len);
  bcopy(from, to, len);
  return 0;
}

// Pointer and size move together, so sopt_valsize is the count of bytes still to go while a chain
// is copied. The size is unsigned: len must not exceed it, or it wraps to a huge value.
void advance_value(struct sockopt *sopt, u_int len) {
  sopt->sopt_val = static_cast<uint8_t *>(sopt->sopt_val) + len;
  sopt->sopt_valsize -= len;
}

}  // namespace

// Takes a value of minlen bytes or more and cuts a longer one to len, leaving the count copied in
// sopt_valsize. With both limits at 4, a 2-byte value gets EINVAL and an 8-byte one has its first
// 4 bytes used. If minlen is below len, a short value leaves the end of buf untouched, so the
// caller must have set it beforehand.
extern "C" int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen) {
  if (sopt->sopt_valsize < minlen) return EINVAL;
  if (sopt->sopt_valsize > len) sopt->sopt_valsize = static_cast<u_int>(len);
  return copy_value_in(sopt, sopt->sopt_val, buf, sopt->sopt_valsize);
}

// A buffer smaller than the value gets a shortened copy and no error; sopt_valsize tells how much
// was delivered. A null sopt_val copies nothing but still has its size cut to len.
extern "C" int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len) {
  if (sopt->sopt_valsize > len) sopt->sopt_valsize = static_cast<u_int>(len);
  if (sopt->sopt_val == nullptr) return 0;
  return copy_value_out(sopt, buf, sopt->sopt_val, sopt->sopt_valsize);
}

// A chain with room for the whole value: plain mbufs, or clusters where
// more than one mbuf's worth remains.
extern "C" int soopt_getm(struct sockopt *sopt, struct mbuf **mp) {
  const int how = sopt->sopt_td != nullptr ? M_WAITOK : M_NOWAIT;
  // tail points at the link to fill next, so the first mbuf needs no special case. A value of size
  // zero skips the loop and yields a null chain with success.
  struct mbuf *head = nullptr, **tail = &head;
  for (uint32_t left = sopt->sopt_valsize; left > 0;) {
    struct mbuf *m = m_getone(how, MT_DATA);
    if (m == nullptr) {
      m_freem(head);
      return ENOBUFS;
    }
    uint32_t room = MLEN;
    if (left > MLEN) {
      m_addclust(m, how);
      // A missing M_EXT is the sign that no cluster was attached. m is not linked into the chain
      // yet, so it has to be freed apart from head.
      if ((m->m_flags & M_EXT) == 0) {
        (void)m_freeone(m);
        m_freem(head);
        return ENOBUFS;
      }
      room = MCLSIZE;
    }
    // The lengths are set before there is any data, because soopt_mcopyin copies by m_len. Where
    // MCLSIZE is 2048, a 2060-byte value becomes a cluster of 2048 and a plain mbuf of 12.
    m->m_len = static_cast<int32_t>(left < room ? left : room);
    left -= static_cast<uint32_t>(m->m_len);
    *tail = m;
    tail = &m->m_next;
  }
  *mp = head;
  return 0;
}

// Fills a chain from soopt_getm. If a copy fails the whole chain is freed here and the caller must
// not touch it again; on success it stays with the caller. A null sopt_val returns 0 with the
// chain unfilled.
extern "C" int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m) {
  struct mbuf *m0 = m;
  if (sopt->sopt_val == nullptr) return 0;
  for (; m != nullptr && sopt->sopt_valsize >= static_cast<uint32_t>(m->m_len); m = m->m_next) {
    const auto len = static_cast<u_int>(m->m_len);
    int error = copy_value_in(sopt, sopt->sopt_val, mtod(m, uint8_t *), len);
    if (error != 0) {
      m_freem(m0);
      return error;
    }
    advance_value(sopt, len);
  }
  // soopt_getm sized the chain from this request: more mbufs than value
  // means the two were not made for each other.
  if (m != nullptr) panic("ip6_sooptmcopyin");
  return 0;
}

// Copies the chain out but frees it only on failure, so after success the caller still owns it.
// EINVAL means the caller's buffer ran out before the chain did; the mbufs that fitted have been
// copied out by then.
extern "C" int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m) {
  struct mbuf *m0 = m;
  if (sopt->sopt_val == nullptr) return 0;
  uint32_t copied = 0;
  for (; m != nullptr && sopt->sopt_valsize >= static_cast<uint32_t>(m->m_len); m = m->m_next) {
    const auto len = static_cast<u_int>(m->m_len);
    int error = copy_value_out(sopt, mtod(m, uint8_t *), sopt->sopt_val, len);
    if (error != 0) {
      m_freem(m0);
      return error;
    }
    advance_value(sopt, len);
    copied += len;
  }
  if (m != nullptr) {
    m_freem(m0);
    return EINVAL;
  }
  // advance_value has reduced sopt_valsize to the unused room, so the total is put back. With room
  // for 400 and mbufs of 100 and 50, it goes 400, 300, 250 and ends as 150.
  sopt->sopt_valsize = copied;
  return 0;
}

// ---- socket-level options -------------------------------------------------

namespace {

// Options whose name is also their bit in so_options and which need nothing but that bit changed.
// SO_LINGER and SO_CLOSE_ON_DISCONNECT stay out because setting them does further work,
// SO_ACCEPTCONN because it can only be read.
constexpr uint32_t kFlagOptions = SO_DEBUG | SO_REUSEADDR | SO_KEEPALIVE | SO_DONTROUTE | SO_BROADCAST |
                                  SO_USELOOPBACK | SO_OOBINLINE | SO_REUSEPORT | SO_TIMESTAMP | SO_NOSIGPIPE |
                                  SO_BINTIME | SO_TABLE_SRCADDR;

bool is_flag_option(int name) {
  // The power-of-two test refuses a name made of several flags, which would otherwise change them
  // all at once: for 12, 12 & 11 is 8, so it fails.
  return name > 0 && name <= SO_TABLE_SRCADDR && (name & (name - 1)) == 0 && (kFlagOptions & name) != 0;
}

int copyin_int(struct sockopt *sopt, int32_t *v) { return sooptcopyin(sopt, v, sizeof(*v), sizeof(*v)); }

// Any name but the three send options selects the receive buffer, so only buffer options may be
// passed.
struct sockbuf *buffer_of(struct socket *so, int name) {
  return (name == SO_SNDBUF || name == SO_SNDLOWAT || name == SO_SNDTIMEO) ? &so->so_snd : &so->so_rcv;
}

// A timeout value in ticks, or EDOM.
int timeval_to_ticks(const struct utimeval &tv, int32_t *ticks) {
  // The seconds are bounded before they are multiplied.
  if (tv.tv_sec < 0 || tv.tv_sec > INT32_MAX / hz || tv.tv_usec < 0 || tv.tv_usec >= 1000000) return EDOM;
  const int64_t t = int64_t{tv.tv_sec} * hz + tv.tv_usec / tick;
  // Microseconds can still push the sum over. At hz 100 the largest tv_sec is 21474836, or
  // 2147483600 ticks, and 99 more pass INT32_MAX. A nonzero time shorter than a tick becomes 1,
  // since a timeout of 0 means waiting without limit.
  if (t > INT32_MAX) return EDOM;
  *ticks = (t == 0 && tv.tv_usec != 0) ? 1 : static_cast<int32_t>(t);
  return 0;
}

void set_close_on_disconnect(struct socket *so, bool on) {
  mtx_guard g(&so_global_mtx);
  // The option bit doubles as the record of list membership. Testing it makes a repeated call
  // harmless: a second insert or remove would corrupt the list.
  const bool linked = (so->so_options & SO_CLOSE_ON_DISCONNECT) != 0;
  if (on && !linked) {
    codlist::of(close_on_disconnect_list).insert_head(so);
    so->so_options |= SO_CLOSE_ON_DISCONNECT;
  } else if (!on && linked) {
    codlist::remove(so);
    so->so_options &= ~SO_CLOSE_ON_DISCONNECT;
  }
}

int set_socket_option(struct socket *so, struct sockopt *sopt) {
  const int name = sopt->sopt_name;
  int32_t optval = 0;
  int error;
  if (is_flag_option(name)) {
    if ((error = copyin_int(sopt, &optval)) != 0) return error;
    SOCK_LOCK(so);
    if (optval != 0)
      so->so_options |= static_cast<uint32_t>(name);
    else
      so->so_options &= ~static_cast<uint32_t>(name);
    SOCK_UNLOCK(so);
    return 0;
  }
  switch (name) {
    case SO_ACCEPTFILTER:
      return do_setopt_accept_filter(so, sopt);
    case SO_LINGER: {
      struct linger l;
      if ((error = sooptcopyin(sopt, &l, sizeof(l), sizeof(l))) != 0) return error;
      // Both parts change under one lock, so the getter sees a matching pair. The time is stored
      // even when lingering is turned off.
      SOCK_LOCK(so);
      so->so_linger = static_cast<int16_t>(l.l_linger);
      if (l.l_onoff != 0)
        so->so_options |= SO_LINGER;
      else
        so->so_options &= ~SO_LINGER;
      SOCK_UNLOCK(so);
      return 0;
    }
    case SO_CLOSE_ON_DISCONNECT:
      if ((error = copyin_int(sopt, &optval)) != 0) return error;
      set_close_on_disconnect(so, optval != 0);
      return 0;
    case SO_LRID:
      if ((error = copyin_int(sopt, &optval)) != 0) return error;
      if (optval > SO_LRID_NONE - 1) return EINVAL;
      // The id can be set only while it is still SO_LRID_NONE; later attempts get EADDRINUSE.
      if (so->so_lrid != SO_LRID_NONE) return EADDRINUSE;
      so->so_lrid = static_cast<int16_t>(optval);
      return 0;
    case SO_SNDBUF:
    case SO_RCVBUF:
    case SO_SNDLOWAT:
    case SO_RCVLOWAT: {
      if ((error = copyin_int(sopt, &optval)) != 0) return error;
      // Zero and negative sizes stop here, before the casts to unsigned would turn a negative one
      // into a huge number.
      if (optval < 1) return EINVAL;
      struct sockbuf *sb = buffer_of(so, name);
      if (name == SO_SNDBUF || name == SO_RCVBUF)
        return sbreserve(sb, static_cast<u_long>(optval), so, curthread) ? 0 : ENOBUFS;
      mtx_guard g(SOCKBUF_MTX(sb));
      // A low-water mark above sb_hiwat could never be reached and would leave callers waiting, so
      // it is lowered without an error: 10000 against a limit of 8192 is stored as 8192.
      sb->sb_lowat = static_cast<uint32_t>(optval) > sb->sb_hiwat ? static_cast<int32_t>(sb->sb_hiwat) : optval;
      return 0;
    }
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
      struct utimeval tv;
      if ((error = sooptcopyin(sopt, &tv, sizeof(tv), sizeof(tv))) != 0) return error;
      int32_t ticks;
      if ((error = timeval_to_ticks(tv, &ticks)) != 0) return error;
      buffer_of(so, name)->sb_timeo = ticks;
      return 0;
    }
    case SO_OUTPUT_QUEUE:
      if ((error = copyin_int(sopt, &optval)) != 0) return error;
      if (optval > 3) return EINVAL;
      so->so_output_queue = optval;
      return 0;
    case SO_IPSEC_SA: {
      uint8_t value[IPSEC_SAINFO_LEN];
      if ((error = sooptcopyin(sopt, value, sizeof(value), sizeof(value))) != 0) return error;
      return ipsec_set_sainfo_in_sock(so, value);
    }
    case SO_PLP: {
      if ((error = copyin_int(sopt, &optval)) != 0) return error;
      mtx_guard g(SOCKBUF_MTX(&so->so_snd));
      if (optval != 0)
        so->so_snd.sb_flags |= SB_PLP;
      else
        so->so_snd.sb_flags &= ~SB_PLP;
      return 0;
    }
    case SO_LABEL:
      return EOPNOTSUPP;
    default:
      // SO_ACCEPTCONN, SO_RTS_ASYNC (the routing socket sets it itself), the
      // read-only values and unknown names.
      return ENOPROTOOPT;
  }
}

int get_socket_option(struct socket *so, struct sockopt *sopt) {
  const int name = sopt->sopt_name;
  int32_t optval;
  if (is_flag_option(name) || name == SO_ACCEPTCONN) {
    // The answer is the flag's own bit, not 1, so callers should test for nonzero.
    optval = static_cast<int32_t>(so->so_options & static_cast<uint32_t>(name));
    return sooptcopyout(sopt, &optval, sizeof(optval));
  }
  switch (name) {
    case SO_ACCEPTFILTER:
      return do_getopt_accept_filter(so, sopt);
    case SO_LINGER: {
      SOCK_LOCK(so);
      struct linger l = {static_cast<int32_t>(so->so_options & SO_LINGER), so->so_linger};
      // The copy to the user may fault and sleep, so it works from the local l after the lock is
      // dropped.
      SOCK_UNLOCK(so);
      return sooptcopyout(sopt, &l, sizeof(l));
    }
    case SO_LRID: optval = so->so_lrid; break;
    case SO_TYPE: optval = so->so_type; break;
    case SO_ERROR:
      // Reading the error also clears it. Doing both under the lock keeps two readers from getting
      // the same error.
      SOCK_LOCK(so);
      optval = so->so_error;
      so->so_error = 0;
      SOCK_UNLOCK(so);
      break;
    case SO_SNDBUF:
    case SO_RCVBUF: optval = static_cast<int32_t>(buffer_of(so, name)->sb_hiwat); break;
    case SO_SNDLOWAT:
    case SO_RCVLOWAT: optval = buffer_of(so, name)->sb_lowat; break;
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
      const int32_t t = buffer_of(so, name)->sb_timeo;
      // Reverses timeval_to_ticks, to whole ticks. At hz 100, 150 ticks read back as 1 s and
      // 500000 us, while a timeout set as 5000 us was stored as 1 tick and reads back as 10000.
      struct utimeval tv = {t / hz, (t % hz) * tick};
      return sooptcopyout(sopt, &tv, sizeof(tv));
    }
    case SO_LABEL:
    case SO_PEERLABEL: return EOPNOTSUPP;
    case SO_LISTENQLIMIT: optval = so->so_qlimit; break;
    case SO_LISTENQLEN: optval = so->so_qlen; break;
    case SO_LISTENINCQLEN: optval = so->so_incqlen; break;
    case SO_OUTPUT_QUEUE: optval = so->so_output_queue; break;
    case SO_PCB_ID: optval = static_cast<int32_t>(so_kaddr_handle(so->so_pcb)); break;
    case SO_PLP: optval = (so->so_snd.sb_flags & SB_PLP) != 0 ? SB_PLP : 0; break;
    default:
      // SO_RTS_ASYNC, SO_CLOSE_ON_DISCONNECT, SO_IPSEC_SA and unknown names.
      return ENOPROTOOPT;
  }
  return sooptcopyout(sopt, &optval, sizeof(optval));
}

}  // namespace

extern "C" int sosetopt(struct socket *so, struct sockopt *sopt) {
  int (*ctloutput)(struct socket *, struct sockopt *) = so->so_proto->pr_ctloutput;
  // Other levels belong to the protocol alone, and its result is the caller's result.
  if (sopt->sopt_level != SOL_SOCKET) return ctloutput != nullptr ? ctloutput(so, sopt) : ENOPROTOOPT;
  int error = set_socket_option(so, sopt);
  // The protocol sees socket-level changes too; what it says of them does
  // not change the outcome.
  if (error == 0 && ctloutput != nullptr) (void)ctloutput(so, sopt);
  return error;
}

// Unlike sosetopt, this never shows a socket-level request to the protocol.
extern "C" int sogetopt(struct socket *so, struct sockopt *sopt) {
  if (sopt->sopt_level != SOL_SOCKET) {
    int (*ctloutput)(struct socket *, struct sockopt *) = so->so_proto->pr_ctloutput;
    return ctloutput != nullptr ? ctloutput(so, sopt) : ENOPROTOOPT;
  }
  return get_socket_option(so, sopt);
}

extern "C" int so_setsockopt(struct socket *so, int level, int optname, void *optval, size_t optlen) {
  // The null thread selects the bcopy path, so optval must be a kernel address. The request lives
  // on the stack, so changes to its size do not reach the caller.
  struct sockopt sopt = {SOPT_SET, level, optname, optval, static_cast<u_int>(optlen), nullptr};
  return sosetopt(so, &sopt);
}
