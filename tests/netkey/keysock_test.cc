// Key sockets on the socket layer's fixture: who may open one, the checks
// that fail a write without reply, the refusals answered with an error
// reply, promiscuous copies, and key-chain messages through the socket.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "socket_core_support.h"
#include "support/pfkey_msg.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"

namespace {

using pfkey::message;

const char kA[4] = {10, 0, 0, 1};
const char kB[4] = {10, 0, 0, 2};

class keysock : public sockt::SocketTest {
 protected:
  std::vector<struct socket *> socks;

  void SetUp() override {
    sockt::SocketTest::SetUp();
    static bool added;
    if (!added) net_add_domain(&keydomain);
    added = true;
    (void)keychain_flush();
  }
  void TearDown() override {
    for (struct socket *so : socks) EXPECT_EQ(soclose(so), 0);
    (void)keychain_flush();
    sockt::SocketTest::TearDown();
  }
  struct socket *open() {
    struct socket *so = nullptr;
    EXPECT_EQ(socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, main_.td.td_ucred, &main_.td), 0);
    if (so != nullptr) socks.push_back(so);
    return so;
  }
  int write(struct socket *so, const std::string &m) { return send(so, m); }
  // The next record of the socket, "" when none.
  std::string take(struct socket *so) {
    if (so->so_rcv.sb_cc == 0) return "";
    std::string data;
    int flags = 0;
    EXPECT_EQ(recv(so, &data, 4096, &flags), 0);
    return data;
  }
};

TEST_F(keysock, OnlyTheSuperuserOpensOne) {
  struct socket *so = nullptr;
  struct ucred *saved = main_.td.td_ucred;
  main_.td.td_ucred = cred_;  // an ordinary user
  EXPECT_EQ(socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, cred_, &main_.td), EPERM);
  main_.td.td_ucred = saved;
  EXPECT_EQ(key_cb.any_count, 0u);
  so = open();
  ASSERT_NE(so, nullptr);
  EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
  EXPECT_TRUE(so->so_options & SO_USELOOPBACK);
  EXPECT_EQ(key_cb.any_count, 1u);
  EXPECT_EQ(key_usrreqs.pru_attach(so, PF_KEY_V2, &main_.td), EISCONN);
}

TEST_F(keysock, MalformedWritesFailWithoutReply) {
  struct socket *so = open();
  ASSERT_NE(so, nullptr);
  struct row {
    const char *what;
    std::string msg;
    int error;
  };
  message wrong_len(SADB_FLUSH, 0);
  wrong_len.done();
  wrong_len.put16(4, 4);
  message dup(SADB_GET, 3);
  dup.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_SRC, kB).v4(SADB_EXT_ADDRESS_DST, kB);
  message zero_len(SADB_FLUSH, 0);
  zero_len.ext(SADB_EXT_SPIRANGE, std::string(12, '\0'));
  zero_len.put16(24, 0);
  message overrun(SADB_FLUSH, 0);
  overrun.ext(SADB_EXT_SPIRANGE, std::string(12, '\0'));
  overrun.put16(24, 3);
  message odd_sa(SADB_GET, 3);
  odd_sa.ext(SADB_EXT_SA, std::string(12, '\0'));  // 16 bytes, not 144
  message big(SADB_FLUSH, 0);
  big.ext(SADB_EXT_PROPOSAL, std::string(2049 - 24 - 4 + 7, '\0'));
  big.done();
  std::string big_msg = big.b;
  message keytype3(SADB_FLUSH, 0, 3);
  std::string overlong_sa = message(SADB_GET, 3).address(SADB_EXT_ADDRESS_SRC, 0, 32, 2, 16).done();
  overlong_sa[32] = 24;  // the sockaddr's own length
  const row rows[] = {
      {"16 bytes", std::string(16, '\0'), EINVAL},
      {"a length field other than the bytes", wrong_len.b, EINVAL},
      {"a duplicate extension", dup.done(), EINVAL},
      {"extension type 0", message(SADB_FLUSH, 0).ext(0, std::string(4, '\0')).done(), EINVAL},
      {"extension type 17", message(SADB_FLUSH, 0).ext(17, std::string(4, '\0')).done(), EINVAL},
      {"extension type 20", message(SADB_FLUSH, 0).ext(20, std::string(4, '\0')).done(), EINVAL},
      {"an extension of length 0", zero_len.done(), EINVAL},
      {"an extension beyond the end", overrun.done(), EINVAL},
      {"an SA extension of 16 bytes", odd_sa.done(), EINVAL},
      {"an address whose sockaddr overruns it", overlong_sa, EINVAL},
      {"a message class of 3", keytype3.done(), EINVAL},
      {"a key-chain message under its header", message(0, 0, 2).done(), EINVAL},
      {"more than 2048 bytes", big_msg, ENOBUFS},
  };
  for (const row &r : rows) {
    EXPECT_EQ(write(so, r.msg), r.error) << r.what;
    EXPECT_EQ(take(so), "") << r.what;
  }
  EXPECT_GE(big_msg.size(), 2049u);
}

TEST_F(keysock, RefusalsAreAnsweredWithTheRequestAndItsError) {
  struct socket *so = open(), *other = open();
  ASSERT_NE(other, nullptr);
  struct row {
    const char *what;
    std::string msg;
    int error;
  };
  message v1(SADB_FLUSH, 0);
  v1.b[0] = 1;
  message mixed(SADB_GET, 3);
  mixed.v4(SADB_EXT_ADDRESS_SRC, kA).address(SADB_EXT_ADDRESS_DST, 255, 128, 28, 28);
  message v4_28(SADB_GET, 3);
  v4_28.address(SADB_EXT_ADDRESS_SRC, 255, 32, 2, 28).address(SADB_EXT_ADDRESS_DST, 255, 32, 2, 28);
  message link(SADB_GET, 3);
  link.address(SADB_EXT_ADDRESS_SRC, 255, 0, 18, 20).address(SADB_EXT_ADDRESS_DST, 255, 0, 18, 20);
  message proto(SADB_GET, 3);
  proto.v4(SADB_EXT_ADDRESS_SRC, kA, 32, 6).v4(SADB_EXT_ADDRESS_DST, kB, 32, 17);
  message prefix(SADB_GET, 3);
  prefix.v4(SADB_EXT_ADDRESS_SRC, kA, 33).v4(SADB_EXT_ADDRESS_DST, kB);
  message sizes(SADB_GET, 3);
  sizes.address(SADB_EXT_ADDRESS_SRC, 255, 32, 2, 16).address(SADB_EXT_ADDRESS_DST, 255, 32, 2, 24);
  const row rows[] = {
      {"version 1", v1.done(), EINVAL},
      {"message type 23", message(23, 0).done(), EINVAL},
      {"GETSPI without SA type", message(SADB_GETSPI, 0).done(), EINVAL},
      {"EXPIRE without SA type", message(SADB_EXPIRE, 0).done(), EINVAL},
      {"SA type 1 on a flush", message(SADB_FLUSH, 1).done(), EINVAL},
      {"SA type 2 on a policy add", message(SADB_X_SPDADD, 2).done(), EINVAL},
      {"SA type 11 on a policy flush", message(SADB_X_SPDFLUSH, 11).done(), EINVAL},
      {"SA type 5", message(SADB_FLUSH, 5).done(), EOPNOTSUPP},
      {"SA type 4", message(SADB_FLUSH, 4).done(), EINVAL},
      {"SA type 12", message(SADB_FLUSH, 12).done(), EINVAL},
      {"type 17 with SA type 2", message(SADB_X_SPDACQUIRE, 2).done(), EINVAL},
      {"type 21 with SA type 2", message(SADB_X_SPDEXPIRE, 2).done(), EINVAL},
      {"type 8 from user space", message(SADB_EXPIRE, 2).done(), EINVAL},
      {"type 12", message(SADB_X_PCHANGE, 0).done(), EINVAL},
      {"addresses of two families", mixed.done(), EINVAL},
      {"an IPv4 sockaddr of 28 bytes", v4_28.done(), EINVAL},
      {"sockaddrs of two sizes", sizes.done(), EINVAL},
      {"link-layer addresses", link.done(), EAFNOSUPPORT},
      {"two upper-layer protocols", proto.done(), EINVAL},
      {"an IPv4 prefix of 33", prefix.done(), EINVAL},
      {"promiscuous mode 2", message(SADB_X_PROMISC, 2).done(), EINVAL},
  };
  for (const row &r : rows) {
    EXPECT_EQ(write(so, r.msg), 0) << r.what;
    std::string reply = take(so);
    ASSERT_EQ(reply.size(), r.msg.size()) << r.what;
    EXPECT_EQ(reply[2], static_cast<char>(r.error)) << r.what;
    reply[2] = 0;
    EXPECT_EQ(reply, r.msg) << r.what << ": the request comes back as it was";
    EXPECT_EQ(take(other), "") << r.what << ": to the writer alone";
  }
}

TEST_F(keysock, PromiscuousSocketsSeeEveryMessageBehindAHeaderOfTheirOwn) {
  struct socket *a = open(), *b = open(), *c = open();
  ASSERT_NE(c, nullptr);
  const std::string on = message(SADB_X_PROMISC, 1).done();
  ASSERT_EQ(write(a, on), 0);
  // The switch goes to every socket, the sender too.
  for (struct socket *so : {b, c}) EXPECT_EQ(take(so), on);
  // A is promiscuous by now: the prefixed copy, then, served last, the
  // message itself.
  EXPECT_EQ(take(a).size(), 48u);
  EXPECT_EQ(take(a), on);
  const std::string off = message(SADB_X_PROMISC, 0).done();
  ASSERT_EQ(write(c, off), 0);
  EXPECT_EQ(take(b), off);
  EXPECT_EQ(take(c), off);
  std::string copy = take(a), plain = take(a);
  ASSERT_EQ(copy.size(), 48u);
  EXPECT_EQ(copy[0], 2);
  EXPECT_EQ(copy[1], SADB_X_PROMISC);
  EXPECT_EQ(copy[4], 6) << "the whole copy in 8-byte units";
  EXPECT_EQ(copy.substr(24), off);
  EXPECT_EQ(plain, off);

  // A reply to one socket alone still reaches the promiscuous one.
  ASSERT_EQ(write(b, pfkey::keychain(KEYCHAIN_OP_ADD, "kc")), 0);
  EXPECT_EQ(take(b).size(), 80u);
  EXPECT_EQ(take(c), "");
  copy = take(a);
  EXPECT_EQ(copy.size(), 24u + 80u);
  EXPECT_EQ(take(a), "");

  // A longer promiscuous message goes to all without its header, though
  // what remains is shorter than a header.
  message longer(SADB_X_PROMISC, 0);
  longer.ext(SADB_EXT_SPIRANGE, std::string(12, 'x'));
  const std::string l = longer.done();
  ASSERT_EQ(write(b, l), 0);
  EXPECT_EQ(take(b), l.substr(24));
  EXPECT_EQ(take(c), l.substr(24));
}

TEST_F(keysock, KeyChainMessagesAreAnsweredToTheWriter) {
  struct socket *so = open(), *other = open();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(write(so, pfkey::keychain(KEYCHAIN_OP_ADD, "peers", 80, 30)), 0);
  std::string r = take(so);
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[4], 10);
  EXPECT_EQ(write(so, pfkey::keychain(KEYCHAIN_OP_ADD, "peers")), EEXIST);
  r = take(so);
  ASSERT_EQ(r.size(), 80u);
  EXPECT_EQ(r[2], EEXIST);

  std::string add = pfkey::keychain(KEYCHAIN_OP_ELEM_ADD, "peers", 80 + 32);
  add[30] = 1;  // entries
  const uint32_t start = 100;
  memcpy(&add[80], &start, 4);
  add[84] = 5;
  add[85] = 20;
  for (int i = 0; i < 20; i++) add[86 + i] = static_cast<char>(0xa0 + i);
  ASSERT_EQ(write(so, add), 0);
  EXPECT_EQ(take(so).size(), 80u);

  std::string get = pfkey::keychain(KEYCHAIN_OP_ELEM_GET, "peers", 88);
  get[78] = 5;
  ASSERT_EQ(write(so, get), 0);
  r = take(so);
  ASSERT_EQ(r.size(), 108u) << "the whole element, though the length field rounds down";
  EXPECT_EQ(r[4], 13);
  EXPECT_EQ(r.substr(86, 20), add.substr(86, 20));
  EXPECT_EQ(take(other), "");
}

}  // namespace
