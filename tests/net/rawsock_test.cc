// Generic raw sockets on the socket layer's test domain: raw control
// blocks put on sockets of the domain's datagram sink, the matching of
// raw_input by family, protocol and addresses with a copy for every
// receiver but the last, and the errors of the raw requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_names.h"
#include "net/raw_cb.h"
#include "socket_core_support.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using sockt::addr;
using sockt::chain;

class rawsock : public sockt::SocketTest {
 protected:
  struct raw {
    struct socket *so;
    void *saved_pcb;
    struct rawcb *rp;
  };
  std::vector<raw> raws;

  void SetUp() override {
    sockt::SocketTest::SetUp();
    if (!mtx_initialized(&rawcb_mtx)) raw_init();
  }
  void TearDown() override {
    for (raw &r : raws) {
      {
        mtx_guard g(&rawcb_mtx);
        rawcb_list_t::remove(r.rp);
      }
      kern_free(r.rp, M_PCB);
      r.so->so_pcb = r.saved_pcb;
      EXPECT_EQ(soclose(r.so), 0);
    }
    sockt::free_sent();
    sockt::SocketTest::TearDown();
  }
  // A socket of the test family with a raw block of the given protocol and
  // addresses (index, or -1 for none; the fixture's static addresses),
  // attached directly or through the attach request, once, as a protocol
  // over the raw blocks attaches it.
  struct socket *make_raw(int proto, int laddr = -1, int faddr = -1, bool by_request = false) {
    struct socket *so = make(SOCK_DGRAM, sockt::kSinkDgram);
    auto *rp = static_cast<struct rawcb *>(kern_malloc(sizeof(struct rawcb), M_PCB, M_WAITOK | M_ZERO));
    raws.push_back({so, so->so_pcb, rp});
    so->so_pcb = rp;
    EXPECT_EQ(by_request ? raw_usrreqs.pru_attach(so, proto, nullptr) : raw_attach(so, proto), 0);
    if (laddr >= 0) rp->rcb_laddr = addr(laddr);
    if (faddr >= 0) rp->rcb_faddr = addr(faddr);
    return so;
  }
  std::string take(struct socket *so) {
    std::string data;
    struct sockaddr *from = nullptr;
    int flags = 0;
    if (so->so_rcv.sb_cc == 0) return "-";
    EXPECT_EQ(recv(so, &data, 256, &flags, &from), 0);
    // The sink protocol keeps no addresses apart: the source comes first.
    EXPECT_EQ(from, nullptr);
    if (data.size() < 4 || data[0] != 4 || data[1] != sockt::kFamily) return "?" + data;
    return std::to_string(static_cast<uint8_t>(data[2])) + ":" + data.substr(4);
  }
};

TEST_F(rawsock, InputReachesEveryMatchingSocket) {
  struct socket *any = make_raw(0);
  struct socket *p7 = make_raw(7);
  struct socket *p8 = make_raw(8);
  struct socket *to3 = make_raw(0, 3);
  struct socket *from5 = make_raw(0, -1, 5);
  struct {
    uint16_t family, protocol;
    int src, dst;
    std::vector<std::string> got;  // any, p7, p8, to3, from5
  } const rows[] = {
      {sockt::kFamily, 7, 5, 3, {"5:m", "5:m", "-", "5:m", "5:m"}},
      {sockt::kFamily, 8, 6, 2, {"6:m", "-", "6:m", "-", "-"}},
      {sockt::kFamily, 9, 5, 4, {"5:m", "-", "-", "-", "5:m"}},
      {sockt::kFamily + 1, 7, 5, 3, {"-", "-", "-", "-", "-"}},
  };
  for (const auto &r : rows) {
    struct sockproto sp = {r.family, r.protocol};
    struct sockaddr *src = addr(r.src), *dst = addr(r.dst);
    raw_input(chain("m"), &sp, src, dst);
    std::vector<std::string> got;
    for (struct socket *so : {any, p7, p8, to3, from5}) got.push_back(take(so));
    EXPECT_EQ(got, r.got) << "family " << r.family << " protocol " << r.protocol;
  }
}

TEST_F(rawsock, AFullReceiverLosesOnlyItsCopy) {
  struct socket *a = make_raw(0);
  struct socket *b = make_raw(0);
  (void)soreserve(a, 8192, 1);  // no room in a
  struct sockproto sp = {sockt::kFamily, 1};
  struct sockaddr *src = addr(7);
  raw_input(chain(std::string(100, 'x')), &sp, src, src);
  EXPECT_EQ(take(a), "-");
  EXPECT_EQ(take(b), "7:" + std::string(100, 'x'));
}

TEST_F(rawsock, RequestErrors) {
  // The request attaches a socket whose block is in place.
  struct socket *so = make_raw(0, 2, -1, true);
  const struct pr_usrreqs &u = raw_usrreqs;
  struct sockaddr *nam = nullptr;
  struct sockaddr *a1 = addr(1);
  EXPECT_EQ(u.pru_bind(so, a1, nullptr), EINVAL);
  EXPECT_EQ(u.pru_connect(so, a1, nullptr), EINVAL);
  EXPECT_EQ(u.pru_accept(so, &nam), EOPNOTSUPP);
  EXPECT_EQ(u.pru_control(so, 0, nullptr, nullptr, nullptr), EOPNOTSUPP);
  EXPECT_EQ(u.pru_listen(so, nullptr), EOPNOTSUPP);
  EXPECT_EQ(u.pru_rcvd(so, 0), EOPNOTSUPP);
  EXPECT_EQ(u.pru_rcvoob(so, nullptr, 0), EOPNOTSUPP);
  EXPECT_EQ(u.pru_disconnect(so), ENOTCONN);
  EXPECT_EQ(u.pru_peeraddr(so, &nam), ENOTCONN);
  ASSERT_EQ(u.pru_sockaddr(so, &nam), 0);
  EXPECT_EQ(static_cast<uint8_t>(nam->sa_data[0]), 2);
  kern_free(nam, M_SONAME);
  EXPECT_EQ(u.pru_send(so, 0, chain("x"), nullptr, nullptr, nullptr), ENOTCONN);
  EXPECT_EQ(u.pru_send(so, 0, chain("x"), nullptr, chain("c", false, MT_CONTROL), nullptr), EOPNOTSUPP);
  sotorawcb(so)->rcb_faddr = addr(4);
  EXPECT_EQ(u.pru_send(so, 0, chain("x"), a1, nullptr, nullptr), EISCONN);
  ASSERT_EQ(u.pru_peeraddr(so, &nam), 0);
  EXPECT_EQ(static_cast<uint8_t>(nam->sa_data[0]), 4);
  kern_free(nam, M_SONAME);

  // Without a block every request that needs one refuses.
  struct socket *bare = make(SOCK_DGRAM, sockt::kSinkDgram);
  void *pcb = bare->so_pcb;
  bare->so_pcb = nullptr;
  EXPECT_EQ(u.pru_attach(bare, 0, nullptr), EINVAL);
  EXPECT_EQ(u.pru_detach(bare), EINVAL);
  EXPECT_EQ(u.pru_disconnect(bare), EINVAL);
  EXPECT_EQ(u.pru_sense(bare, nullptr), EINVAL);
  EXPECT_EQ(u.pru_send(bare, 0, chain("x"), a1, nullptr, nullptr), EINVAL);
  bare->so_pcb = pcb;
  EXPECT_EQ(soclose(bare), 0);
}

}  // namespace
