// The TNP fixture (tnp_fixture.h).

#include "tnp_proto_fixture.h"

#include "net/if_ether.h"
#include "nettnp/ttp.h"
#include "sys/domain.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/ucred.h"


namespace tnpt {

namespace {

Tnp *current;
constexpr tnp_peer::mac_t kKernelMac{0x02, 0, 0, 0, 0, 0x04};
constexpr tnp_peer::mac_t kPeerMac{0x02, 0, 0, 0, 0, 0x10};

bytes bytes_of(struct mbuf *m) {
  bytes b(static_cast<size_t>(m->m_pkthdr.len));
  m_copydata(m, 0, static_cast<int>(b.size()), b.data());
  return b;
}

struct mbuf *mbuf_of(const uint8_t *p, size_t n, int skew = 0) {
  struct mbuf *m = m_gethead(M_NOWAIT, MT_DATA);
  if (m == nullptr) return nullptr;
  m->m_data += skew;
  if (n > 0 && m_append(m, static_cast<int>(n), p) == 0) {
    m_freem(m);
    return nullptr;
  }
  return m;
}

}  // namespace

void Tnp::SetUp() {
  Rts::SetUp();
  static bool added;
  if (!added) {
    added = true;
    net_add_domain(&tnpdomain);
  }
  current = this;
  tnp_local_addr = kLocal;
  tnp_addr_chassis_server = tnp_addr_virt_chassis_server = 0;
  tnpstat = {};
  for (auto &s : rdpstat) s = 0;
  for (auto &s : tudpstat) s = 0;
  for (auto &s : ttp_stats) s = 0;
  tnp_port_ephemeral_last = TNP_PORT_EPHEMERAL_LO;
  tnp_debug_mode = 0;
  // The peer's entry: what is sent to it leaves through capture().
  struct tnp_neighbor &n = clear_peer_entry();
  n.nbr_addr = kPeer;
  n.nbr_version = 3;
  n.nbr_hopcount = 1;
  n.nbr_mtu = 1500;
  n.nbr_output = capture;
  root_ = crdup(scall::sock_cred());
  root_->cr_uid = 0;
  make_peer();
}

void Tnp::TearDown() {
  tnp_peer::stop_process(far_);
  for (struct socket *so : open_) soclose(so);
  open_.clear();
  crfree(root_);
  root_ = nullptr;
  (void)clear_peer_entry();
  to_peer.clear();
  to_kernel.clear();
  peer_.reset();
  current = nullptr;
  Rts::TearDown();
}

tnp_peer::peer &Tnp::make_peer(tnp_peer::config c) {
  c.addr = kPeer;
  c.mac = kPeerMac;
  to_peer.clear();
  to_kernel.clear();
  peer_ = std::make_unique<tnp_peer::peer>(c, [this](const bytes &f) { to_kernel.push_back(f); });
  return *peer_;
}

bool Tnp::roll(int percent) {
  if (percent <= 0) return false;
  rng_ = rng_ * 1103515245u + 12345u;
  return static_cast<int>((rng_ >> 16) % 100) < percent;
}

int Tnp::capture(struct tnp_neighbor *, struct mbuf *m) {
  Tnp *t = current;
  bytes pkt = bytes_of(m);
  m_freem(m);
  if (auto p = tnp_peer::decode_tnp(pkt.data(), pkt.size())) {
    t->sent.push_back(*p);
    t->sent_at.push_back(t->now_ms);
  }
  if (t->roll(t->kf.drop)) return 0;
  tnp_peer::frame f;
  f.dst = kPeerMac;
  f.src = kKernelMac;
  f.data = pkt;
  bytes wire = tnp_peer::encode_frame(f);
  t->to_peer.push_back(wire);
  if (t->roll(t->kf.dup)) t->to_peer.push_back(wire);
  return 0;
}

void Tnp::deliver_to_kernel(const bytes &frame, int skew) {
  if (frame.size() < 14) return;
  struct ether_header eh;
  memcpy(&eh, frame.data(), sizeof eh);
  struct mbuf *m = mbuf_of(frame.data() + 14, frame.size() - 14, skew);
  if (m != nullptr) tnp_input(m, &eh);
}

void Tnp::inject(const tnp_peer::tnp_packet &p, int skew) { inject_raw(tnp_peer::encode_tnp(p), skew); }

void Tnp::inject_raw(const bytes &pkt, int skew) {
  tnp_peer::frame f;
  f.dst = kKernelMac;
  f.src = kPeerMac;
  f.data = pkt;
  deliver_to_kernel(tnp_peer::encode_frame(f), skew);
}

void Tnp::step() {
  now_ms += 10;
  // A peer process runs on its own clock: it is given a moment to answer.
  if (far_.fd >= 0)
    for (bytes &f : tnp_peer::frames_from(far_, 2)) to_kernel.push_back(std::move(f));
  while (!to_kernel.empty() || !to_peer.empty()) {
    if (!to_kernel.empty()) {
      bytes f = std::move(to_kernel.front());
      to_kernel.pop_front();
      deliver_to_kernel(f);
    }
    if (!to_peer.empty()) {
      bytes f = std::move(to_peer.front());
      to_peer.pop_front();
      if (far_.fd >= 0) tnp_peer::frame_to(far_, f);
      else if (peer_) peer_->receive(f.data(), f.size(), now_ms);
    }
  }
  if (now_ms % 100 == 0) rdp_hpri_fast_timo(nullptr);
  if (now_ms % 200 == 0) rdp_fasttimo();
  if (now_ms % 500 == 0) {
    rdp_hpri_timo(nullptr);
    rdp_slowtimo();
  }
  if (peer_) peer_->tick(now_ms);
}

void Tnp::run_ms(int64_t ms) {
  for (int64_t t = 0; t < ms; t += 10) step();
}

// The peer's neighbour entry emptied; its fragment queue, whose mutex
// lives as long as the table, is kept, empty.
struct tnp_neighbor &Tnp::clear_peer_entry() {
  struct tnp_neighbor &n = tnp_neighbor_table[0];
  if (!n.nbr_fragq_ready) {
    n = tnp_neighbor{};
    mtx_init(&n.nbr_fragq.ifq_mtx, "nbr_fraq", nullptr, MTX_DEF);
    n.nbr_fragq_ready = true;
  }
  while (struct mbuf *m = ifq_dequeue(&n.nbr_fragq)) m_freem(m);
  struct ifqueue q = n.nbr_fragq;
  n = tnp_neighbor{};
  n.nbr_fragq = q;
  n.nbr_fragq_ready = true;
  n.nbr_fragq.ifq_maxpkts = TNP_FRAGQ_MAXPKTS;
  n.nbr_fragq.ifq_maxlen = TNP_FRAGQ_MAXBYTES;
  return n;
}

struct socket *Tnp::tnp_socket(int type, int proto) {
  // Raw sockets ask the calling thread's credential.
  struct socket *so = nullptr;
  scall::sock_cred()->cr_uid = 0;
  int error = socreate(AF_TNP, &so, type, proto, root_, td());
  scall::sock_cred()->cr_uid = 1001;
  EXPECT_EQ(error, 0);
  if (so != nullptr) open_.push_back(so);
  return so;
}

void Tnp::close(struct socket *so) {
  for (auto it = open_.begin(); it != open_.end(); ++it)
    if (*it == so) {
      open_.erase(it);
      break;
    }
  soclose(so);
}

namespace {
struct sockaddr *sa(struct sockaddr_tnp &a) { return reinterpret_cast<struct sockaddr *>(&a); }
}  // namespace

int Tnp::connect(struct socket *so, uint32_t addr, uint16_t port) {
  struct sockaddr_tnp a = {sizeof a, AF_TNP, htons(port), addr};
  return soconnect(so, sa(a), td());
}

int Tnp::bind(struct socket *so, uint32_t addr, uint16_t port) {
  struct sockaddr_tnp a = {sizeof a, AF_TNP, htons(port), addr};
  return sobind(so, sa(a), td());
}

int Tnp::set_int_opt(struct socket *so, int level, int name, int v) {
  return so_setsockopt(so, level, name, &v, sizeof v);
}

int Tnp::get_int_opt(struct socket *so, int level, int name, int *v) {
  struct sockopt o = {SOPT_GET, level, name, v, sizeof *v, nullptr};
  return sogetopt(so, &o);
}

int Tnp::send(struct socket *so, const bytes &data, const struct sockaddr_tnp *to) {
  struct mbuf *m = mbuf_of(data.data(), data.size());
  if (m == nullptr) return ENOBUFS;
  struct sockaddr_tnp a{};
  if (to != nullptr) a = *to;
  return so->so_proto->pr_usrreqs->pru_send(so, 0, m, to != nullptr ? sa(a) : nullptr, nullptr, td());
}

std::vector<bytes> Tnp::records(struct socket *so, std::vector<struct sockaddr_tnp> *from) {
  std::vector<bytes> out;
  while (so->so_rcv.sb_mb != nullptr) {
    bytes r;
    for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_next) {
      if (m->m_type == MT_SONAME) {
        if (from != nullptr) {
          struct sockaddr_tnp a{};
          memcpy(&a, mtod(m, void *), std::min<size_t>(sizeof a, static_cast<size_t>(m->m_len)));
          from->push_back(a);
        }
        continue;
      }
      if (m->m_type == MT_CONTROL) continue;
      r.insert(r.end(), mtod(m, uint8_t *), mtod(m, uint8_t *) + m->m_len);
    }
    sbdroprecord(&so->so_rcv);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tnpt
