// Key sockets on the socket layer's fixture: who may open one, the checks
// that fail a write without reply, the refusals answered with an error
// reply, promiscuous copies, and key-chain messages through the socket.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/esp_core.h"
#include "env/console_capture.h"
#include "netkey/ah_core.h"
#include "netkey/ipsec.h"
#include "netkey/key_debug.h"
#include "netkey/key_spd.h"
#include "netkey/key_var.h"
#include "netkey/keychain.h"
#include "keysock_fixture.h"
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

TEST_F(keysock, OnlyTheSuperuserOpensOne) {
  struct socket *so = nullptr;
  struct ucred *saved = main_.td.td_ucred;
  // The credential is changed in the thread as well as in the argument, since socreate receives
  // both. It must be put back before open(), which uses the thread's.
  main_.td.td_ucred = cred_;  // an ordinary user
  EXPECT_EQ(socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, cred_, &main_.td), EPERM);
  main_.td.td_ucred = saved;
  // The refused attempt must not be counted as an open key socket.
  EXPECT_EQ(key_cb.any_count, 0u);
  so = open();
  ASSERT_NE(so, nullptr);
  EXPECT_TRUE(so->so_state & SS_ISCONNECTED);
  EXPECT_TRUE(so->so_options & SO_USELOOPBACK);
  EXPECT_EQ(key_cb.any_count, 1u);
  // Attaching a second time is refused, because the socket already has its control block from
  // socreate.
  EXPECT_EQ(key_usrreqs.pru_attach(so, PF_KEY_V2, &main_.td), EISCONN);
}

// These errors come back from the write itself and nothing is queued on the socket, unlike the
// refusals that are answered with a message.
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
  // Offset 4 is the message's length in 8-byte units. The bare header is 24 bytes, or 3, so 4
  // claims 32. It is written after done() so that done() does not set it right again.
  wrong_len.put16(4, 4);
  message dup(SADB_GET, 3);
  dup.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_SRC, kB).v4(SADB_EXT_ADDRESS_DST, kB);
  message zero_len(SADB_FLUSH, 0);
  zero_len.ext(SADB_EXT_SPIRANGE, std::string(12, '\0'));
  // Offset 24 is the first extension's length field. A walk that trusted a 0 there would never
  // advance.
  zero_len.put16(24, 0);
  message overrun(SADB_FLUSH, 0);
  overrun.ext(SADB_EXT_SPIRANGE, std::string(12, '\0'));
  // The extension has 4 + 12 = 16 bytes, or 2 units; 3 claims 24 and runs past the end of the
  // message.
  overrun.put16(24, 3);
  message odd_sa(SADB_GET, 3);
  odd_sa.ext(SADB_EXT_SA, std::string(12, '\0'));  // 16 bytes, not 144
  message big(SADB_FLUSH, 0);
  // 24 + 4 + 2028 = 2056 bytes, the first multiple of 8 above 2048, so the size and not the
  // alignment is what fails.
  big.ext(SADB_EXT_PROPOSAL, std::string(2049 - 24 - 4 + 7, '\0'));
  big.done();
  std::string big_msg = big.b;
  message keytype3(SADB_FLUSH, 0, 3);
  std::string overlong_sa = message(SADB_GET, 3).address(SADB_EXT_ADDRESS_SRC, 0, 32, 2, 16).done();
  // Offset 32 is the first byte of the sockaddr, after the 24-byte header and 8 bytes of the
  // address extension. It claims 24 bytes where the extension holds 16.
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
  // Guards the row above: a helper that built a shorter message would no longer reach the size
  // limit.
  EXPECT_GE(big_msg.size(), 2049u);
}

// The write succeeds and the error travels in byte 2 of the reply, which is otherwise the request
// unchanged and goes to the writer alone.
TEST_F(keysock, RefusalsAreAnsweredWithTheRequestAndItsError) {
  struct socket *so = open(), *other = open();
  ASSERT_NE(other, nullptr);
  struct row {
    const char *what;
    std::string msg;
    int error;
  };
  message v1(SADB_FLUSH, 0);
  // Byte 0 is the version.
  v1.b[0] = 1;
  message mixed(SADB_GET, 3);
  // An IPv4 source with a 28-byte IPv6 destination.
  mixed.v4(SADB_EXT_ADDRESS_SRC, kA).address(SADB_EXT_ADDRESS_DST, 255, 128, 28, 28);
  message v4_28(SADB_GET, 3);
  // Both addresses agree with each other here, so only the size that does not belong to family 2
  // is at fault.
  v4_28.address(SADB_EXT_ADDRESS_SRC, 255, 32, 2, 28).address(SADB_EXT_ADDRESS_DST, 255, 32, 2, 28);
  message link(SADB_GET, 3);
  link.address(SADB_EXT_ADDRESS_SRC, 255, 0, 18, 20).address(SADB_EXT_ADDRESS_DST, 255, 0, 18, 20);
  message proto(SADB_GET, 3);
  // Protocol 6 on the source and 17 on the destination.
  proto.v4(SADB_EXT_ADDRESS_SRC, kA, 32, 6).v4(SADB_EXT_ADDRESS_DST, kB, 32, 17);
  message prefix(SADB_GET, 3);
  prefix.v4(SADB_EXT_ADDRESS_SRC, kA, 33).v4(SADB_EXT_ADDRESS_DST, kB);
  message sizes(SADB_GET, 3);
  // The family is the same on both sides and only the sockaddr sizes, 16 and 24, differ.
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
    // Has to stop the case on a mismatch, because byte 2 is indexed next and an absent reply is an
    // empty string.
    ASSERT_EQ(reply.size(), r.msg.size()) << r.what;
    EXPECT_EQ(reply[2], static_cast<char>(r.error)) << r.what;
    // With the error cleared, the reply must equal the request byte for byte.
    reply[2] = 0;
    EXPECT_EQ(reply, r.msg) << r.what << ": the request comes back as it was";
    EXPECT_EQ(take(other), "") << r.what << ": to the writer alone";
  }
}

TEST_F(keysock, PromiscuousSocketsSeeEveryMessageBehindAHeaderOfTheirOwn) {
  struct socket *a = open(), *b = open(), *c = open();
  ASSERT_NE(c, nullptr);
  // The SA type field carries the switch: 1 turns promiscuous mode on for the writer, 0 turns it
  // off.
  const std::string on = message(SADB_X_PROMISC, 1).done();
  ASSERT_EQ(write(a, on), 0);
  // The switch goes to every socket, the sender too.
  for (struct socket *so : {b, c}) EXPECT_EQ(take(so), on);
  // A is promiscuous by now: the prefixed copy, then, served last, the
  // message itself.
  EXPECT_EQ(take(a).size(), 48u);
  EXPECT_EQ(take(a), on);
  const std::string off = message(SADB_X_PROMISC, 0).done();
  // Written by c, so it changes c and not a: a still receives prefixed copies below.
  ASSERT_EQ(write(c, off), 0);
  EXPECT_EQ(take(b), off);
  EXPECT_EQ(take(c), off);
  // Declarators are evaluated from left to right, so the prefixed copy is read first and the plain
  // message second.
  std::string copy = take(a), plain = take(a);
  ASSERT_EQ(copy.size(), 48u);
  EXPECT_EQ(copy[0], 2);
  EXPECT_EQ(copy[1], SADB_X_PROMISC);
  // 6 * 8 = 48: the prefix header counts itself and the 24-byte message behind it.
  EXPECT_EQ(copy[4], 6) << "the whole copy in 8-byte units";
  EXPECT_EQ(copy.substr(24), off);
  EXPECT_EQ(plain, off);

  // A reply to one socket alone still reaches the promiscuous one.
  ASSERT_EQ(write(b, pfkey::keychain(KEYCHAIN_OP_ADD, "kc")), 0);
  EXPECT_EQ(take(b).size(), 80u);
  EXPECT_EQ(take(c), "");
  copy = take(a);
  // The prefix header and then the 80-byte reply that went to b.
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

// Here the store's error comes back twice, from the write and in byte 2 of the reply, while a
// refused request of the other classes makes the write return 0.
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

  // The 80-byte header and one element: 8 bytes and a 20-byte key make 28, rounded up to 32.
  std::string add = pfkey::keychain(KEYCHAIN_OP_ELEM_ADD, "peers", 80 + 32);
  add[30] = 1;  // entries
  const uint32_t start = 100;
  // The element begins at 80 with its start time, followed by the id at 84, the key length at 85
  // and the key itself from 86.
  memcpy(&add[80], &start, 4);
  add[84] = 5;
  add[85] = 20;
  for (int i = 0; i < 20; i++) add[86 + i] = static_cast<char>(0xa0 + i);
  ASSERT_EQ(write(so, add), 0);
  EXPECT_EQ(take(so).size(), 80u);

  std::string get = pfkey::keychain(KEYCHAIN_OP_ELEM_GET, "peers", 88);
  // The id that is asked for.
  get[78] = 5;
  ASSERT_EQ(write(so, get), 0);
  r = take(so);
  ASSERT_EQ(r.size(), 108u) << "the whole element, though the length field rounds down";
  // 108 bytes are 13.5 units, so the field says 13 and a reader has to rely on the size of the
  // record.
  EXPECT_EQ(r[4], 13);
  EXPECT_EQ(r.substr(86, 20), add.substr(86, 20));
  EXPECT_EQ(take(other), "");

  // A reply the writer has no room for is lost; the write still says what
  // the request did.
  const auto hiwat = so->so_rcv.sb_hiwat;
  // A limit of 0 leaves no room for any reply. It is restored before the last read, which shows
  // that neither reply was queued.
  so->so_rcv.sb_hiwat = 0;
  const uint64_t lost = pfkeystat.in_nomem;
  EXPECT_EQ(write(so, pfkey::keychain(KEYCHAIN_OP_ADD, "more", 80, 30)), 0);
  EXPECT_EQ(write(so, pfkey::keychain(KEYCHAIN_OP_ADD, "more")), EEXIST);
  // Each of the two lost replies is counted once.
  EXPECT_EQ(pfkeystat.in_nomem, lost + 2);
  so->so_rcv.sb_hiwat = hiwat;
  EXPECT_EQ(take(so), "");
}

}  // namespace

namespace {

using pfkey::request;

// The policy extension of a reply: its offset, found by walking.
size_t ext_at(const std::string &m, uint16_t type) {
  // Extensions follow the 24-byte header, each starting with its length in 8-byte units and its
  // type. A length of 0 ends the walk, which would otherwise stay in place; npos means the type is
  // absent.
  for (size_t off = 24; off + 4 <= m.size();) {
    uint16_t len, t;
    memcpy(&len, &m[off], 2);
    memcpy(&t, &m[off + 2], 2);
    if (t == type) return off;
    if (len == 0) break;
    off += len * 8u;
  }
  return std::string::npos;
}
uint32_t u32(const std::string &m, size_t at) {
  // Copied out because the offset need not be aligned. An offset too near the end gives 0 instead
  // of reading past the string.
  uint32_t v = 0;
  if (at + 4 <= m.size()) memcpy(&v, &m[at], 4);
  return v;
}
uint32_t policy_id(const std::string &m) {
  // The id is at offset 8 of the policy extension. A message without one gives 0.
  size_t at = ext_at(m, SADB_X_EXT_POLICY);
  return at == std::string::npos ? 0 : u32(m, at + 8);
}

class key_spd : public keysock {
 protected:
  // Policies are global and the base fixture does not remove them, so they are flushed here while
  // a socket can still be opened. The flush is answered to all key sockets, whose buffers are
  // emptied before the base closes them; the socket opened here is closed there too.
  void TearDown() override {
    struct socket *so = open();
    if (so != nullptr) {
      EXPECT_EQ(write(so, message(SADB_X_SPDFLUSH, 0).done()), 0);
      for (struct socket *s : socks) sbflush(&s->so_rcv);
    }
    keysock::TearDown();
  }
  // A policy message over 10.0.0.<s>/32 to 10.0.0.<d>/32.
  static std::string spd(uint8_t type, uint8_t dir, uint32_t id, uint16_t ptype = IPSEC_POLICY_IPSEC,
                         const std::string &reqs = request(50, 1, 1), char s = 1, char d = 2) {
    // The selectors differ only in the last byte of each address, so a case gets unrelated
    // policies by changing s or d.
    const char a[4] = {10, 0, 0, s}, b[4] = {10, 0, 0, d};
    message m(type, 0);
    m.v4(SADB_EXT_ADDRESS_SRC, a).v4(SADB_EXT_ADDRESS_DST, b).policy(ptype, dir, id, reqs);
    return m.done();
  }
  static std::string by_id(uint8_t type, uint32_t id) {
    // Has no addresses, so the id alone names the policy. That suits a get or a delete by id; an
    // add in this form is refused.
    message m(type, 0);
    m.policy(IPSEC_POLICY_NONE, IPSEC_DIR_OUTBOUND, id);
    return m.done();
  }
  // Writes and returns the writer's reply.
  std::string ask(struct socket *so, const std::string &m) {
    // Policy errors arrive in byte 2 of the reply while the write itself returns 0.
    EXPECT_EQ(write(so, m), 0);
    return take(so);
  }
};

// Ids below 16384 are the key manager's to choose; from there on the kernel hands them out. An id
// of 0 asks the kernel for one.
TEST_F(key_spd, PolicyIdsRequestIdsAndReplacement) {
  struct socket *so = open(), *other = open();
  std::string r = ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 16383, IPSEC_POLICY_IPSEC, request(50, 1, 3)));
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(policy_id(r), 16383u) << "a key manager's id is kept";
  size_t x = ext_at(r, SADB_X_EXT_POLICY);
  uint16_t reqid = 0;
  // The first request follows the 16 fixed bytes of the policy extension, and its reqid is 6 bytes
  // into it.
  memcpy(&reqid, &r[x + 16 + 6], 2);
  EXPECT_EQ(reqid, 16385) << "a unique request gets the kernel's first reqid";
  EXPECT_EQ(take(other), r) << "the reply goes to every key socket";

  // The same selector and direction as the first policy, so the add collides whatever id it asks
  // for.
  r = ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 0));
  EXPECT_EQ(r[2], EEXIST);
  EXPECT_EQ(ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 16384, IPSEC_POLICY_IPSEC, request(51, 1, 2), 3, 4))[2],
            EPERM)
      << "16384 names the IPv4 default policy";
  // The kernel numbers its own ids in turn, after the two default policies'.
  r = ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 20000, IPSEC_POLICY_IPSEC, request(51, 1, 2), 3, 4));
  EXPECT_EQ(r[2], 0);
  const uint32_t given = policy_id(r);
  EXPECT_NE(given, 20000u) << "an id of the kernel's range is replaced";
  EXPECT_GE(given, 16386u);
  // Same selector as the first policy but id 0, so the replacement gets the kernel's next number
  // and 16383 disappears.
  r = ask(so, spd(SADB_X_SPDUPDATE, IPSEC_DIR_OUTBOUND, 0, IPSEC_POLICY_DISCARD, ""));
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(policy_id(r), given + 1) << "an update answers the new policy's id";
  r = ask(so, by_id(SADB_X_SPDGET, 16383));
  EXPECT_EQ(r[2], ENOENT) << "the replaced policy is gone";

  struct row {
    const char *what;
    std::string msg;
    int error;
  };
  const row rows[] = {
      {"direction 0", spd(SADB_X_SPDADD, 0, 0, IPSEC_POLICY_IPSEC, request(50, 1, 1), 5, 6), EINVAL},
      {"direction 3", spd(SADB_X_SPDADD, 3, 0, IPSEC_POLICY_IPSEC, request(50, 1, 1), 5, 6), EINVAL},
      {"entrust", spd(SADB_X_SPDADD, 1, 0, IPSEC_POLICY_ENTRUST, "", 5, 6), EINVAL},
      {"IPsec without requests", spd(SADB_X_SPDADD, 1, 0, IPSEC_POLICY_IPSEC, "", 5, 6), EINVAL},
      {"protocol 6", spd(SADB_X_SPDADD, 1, 0, IPSEC_POLICY_IPSEC, request(6, 1, 1), 5, 6), EPROTONOSUPPORT},
      {"mode 3", spd(SADB_X_SPDADD, 1, 0, IPSEC_POLICY_IPSEC, request(50, 3, 1), 5, 6), EINVAL},
      {"level 4", spd(SADB_X_SPDADD, 1, 0, IPSEC_POLICY_IPSEC, request(50, 1, 4), 5, 6), EINVAL},
      {"policy type 5", spd(SADB_X_SPDADD, 1, 0, 5, "", 5, 6), EINVAL},
      {"no addresses", by_id(SADB_X_SPDADD, 0), EINVAL},
  };
  for (const row &w : rows) EXPECT_EQ(ask(so, w.msg)[2], w.error) << w.what;
  EXPECT_EQ(ask(so, spd(SADB_X_SPDSETIDX, 1, 0, IPSEC_POLICY_IPSEC, "", 5, 6))[2], 0)
      << "set-index takes an IPsec policy without requests";
}

TEST_F(key_spd, DefaultPoliciesGetDumpsAndFlush) {
  struct socket *so = open();
  std::string r = ask(so, by_id(SADB_X_SPDGET, 16384));
  ASSERT_EQ(r[2], 0);
  EXPECT_EQ(r.size(), 24u + 16u + 64u) << "the IPv4 default policy has no selector";
  EXPECT_EQ(ext_at(r, SADB_EXT_ADDRESS_SRC), std::string::npos);
  // Without addresses the policy extension comes directly after the header. Its type is the low 16
  // bits of the word at offset 4, and the mask drops what follows.
  EXPECT_EQ(u32(r, 24 + 4) & 0xffff, static_cast<uint32_t>(IPSEC_POLICY_NONE));
  EXPECT_EQ(ask(so, by_id(SADB_X_SPDDELETE2, 16384))[2], EPERM);
  EXPECT_EQ(ask(so, message(SADB_X_SPDDUMP, 0).done())[2], ENOENT) << "dumps skip the default policies";

  std::vector<uint32_t> ids;
  for (char s : {1, 3, 5}) {
    r = ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_INBOUND, 0, IPSEC_POLICY_IPSEC, request(50, 1, 1), s, 9));
    ASSERT_EQ(r[2], 0);
    ids.push_back(policy_id(r));
  }
  // Consecutive numbers, as nothing else asks for an id between these adds.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  ASSERT_EQ(write(so, message(SADB_X_SPDDUMP, 0).done()), 0);
  std::vector<uint32_t> seqs;
  // Each policy arrives as a record of its own, so the loop reads until the socket is empty.
  for (std::string d = take(so); !d.empty(); d = take(so)) {
    EXPECT_EQ(d[1], SADB_X_SPDDUMP);
    EXPECT_NE(ext_at(d, SADB_EXT_ADDRESS_DST), std::string::npos);
    seqs.push_back(u32(d, 8));
  }
  // The sequence number counts down to 0, which marks the last record: three policies give 2, 1,
  // 0.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{2, 1, 0}));

  r = ask(so, spd(SADB_X_SPDDELETE, IPSEC_DIR_INBOUND, 0, IPSEC_POLICY_IPSEC, request(50, 1, 1), 3, 9));
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(policy_id(r), ids[1]) << "a delete by selector answers the policy's id";
  // A selector that matches nothing gives EINVAL, where a get by an unknown id gives ENOENT.
  EXPECT_EQ(ask(so, spd(SADB_X_SPDDELETE, IPSEC_DIR_INBOUND, 0, IPSEC_POLICY_IPSEC, request(50, 1, 1), 3, 9))[2],
            EINVAL);

  message with_ext(SADB_X_SPDFLUSH, 0);
  with_ext.policy(0, 1, 0);
  EXPECT_EQ(ask(so, with_ext.done())[2], EINVAL) << "a flush is the bare header";
  r = ask(so, message(SADB_X_SPDFLUSH, 0).done());
  EXPECT_EQ(r.size(), 24u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(ask(so, message(SADB_X_SPDDUMP, 0).done())[2], ENOENT);
  EXPECT_EQ(ask(so, by_id(SADB_X_SPDGET, 16384))[2], 0) << "flush keeps the persistent policies";
}

TEST_F(key_spd, AHardLifetimeExpiresThePolicyAndTheClockGoingBackExpiresNothing) {
  struct socket *so = open(), *watch = open();
  // The watcher is promiscuous so that it sees the expiry message, which is not addressed to it as
  // a socket that registered for nothing.
  ASSERT_EQ(write(watch, message(SADB_X_PROMISC, 1).done()), 0);
  // Ends only when both sockets are empty, so that later reads start from a known state.
  while (!take(watch).empty() || !take(so).empty()) {
  }
  // The clock is a kernel global, saved here and put back at the end for the cases that follow.
  const time_t saved = time_second;
  time_second = 1000;
  message m(SADB_X_SPDADD, 0);
  m.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).policy(IPSEC_POLICY_NONE, 1, 0).hard(10);
  ASSERT_EQ(ask(so, m.done())[2], 0);
  // The reply to the add reaches the watcher twice: as a prefixed copy and as the message itself.
  take(watch);
  take(watch);
  // The policy was made at 1000, so its age here is -500; taken as an unsigned number that would
  // look far past any lifetime.
  key_spd_timehandler(500);  // the clock set back
  // An age of exactly 10, which is still within the lifetime of 10.
  key_spd_timehandler(1010);
  EXPECT_EQ(take(watch), "") << "not yet more than 10 seconds";
  // key_timehandler is not given a time, so the clock itself has to move. The age is now 11.
  time_second = 1011;
  key_timehandler(nullptr);  // the key timer's pass
  std::string e = take(watch);
  ASSERT_GE(e.size(), 48u);
  EXPECT_EQ(e[1], SADB_X_PROMISC);
  EXPECT_EQ(e[24 + 1], SADB_X_SPDEXPIRE) << "the announcement, as a promiscuous socket sees it";
  // Past the prefix: the 24-byte header, a first lifetime of 32 bytes, then the hard lifetime,
  // with its add time at offset 16.
  EXPECT_EQ(u32(e.substr(24), 24 + 32 + 16), 10u) << "the hard add time";
  ASSERT_EQ(write(so, message(SADB_X_SPDDUMP, 0).done()), 0);
  EXPECT_EQ(take(so)[2], 0) << "still listed until the next pass";
  // The earlier pass announced the expiry and this one takes the policy off the list.
  key_spd_timehandler(1012);
  EXPECT_EQ(ask(so, message(SADB_X_SPDDUMP, 0).done())[2], ENOENT);
  time_second = saved;
}

TEST_F(key_spd, AnUpdateThatCannotReplaceAReferencedPolicyKeepsIt) {
  struct socket *so = open();
  ASSERT_EQ(ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 77))[2], 0);
  // Takes a reference that key_freesp has to give back.
  struct secpolicy *held = key_getspbyid(77);
  ASSERT_NE(held, nullptr);
  // The update asks for the id its predecessor still occupies. As the reference keeps the old
  // policy from going away, the request fails and the old policy must remain usable.
  EXPECT_EQ(ask(so, spd(SADB_X_SPDUPDATE, IPSEC_DIR_OUTBOUND, 77, IPSEC_POLICY_DISCARD, ""))[2], ENOBUFS);
  std::string r = ask(so, by_id(SADB_X_SPDGET, 77));
  EXPECT_EQ(r[2], 0) << "the old policy is alive";
  key_freesp(held);
  r = ask(so, spd(SADB_X_SPDUPDATE, IPSEC_DIR_OUTBOUND, 77, IPSEC_POLICY_DISCARD, ""));
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(policy_id(r), 77u) << "once unreferenced, the id passes to the new policy";

  // A packet's selector finds the policy by prefix.
  struct secpolicyindex pkt = {};
  // IPv4 sockaddrs byte by byte: length 16, family 2, the port, then the address. The ports and
  // protocol 6 are a packet's own values, and the policy matches without naming them.
  const uint8_t sin_a[16] = {16, 2, 0x12, 0x34, 10, 0, 0, 1}, sin_b[16] = {16, 2, 0, 80, 10, 0, 0, 2};
  memcpy(pkt.src, sin_a, 16);
  memcpy(pkt.dst, sin_b, 16);
  pkt.prefs = pkt.prefd = 32;
  pkt.ul_proto = 6;
  struct secpolicy *sp = key_allocsp(&pkt, IPSEC_DIR_OUTBOUND);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->id, 77u);
  key_freesp(sp);
  // The same packet in the other direction finds nothing, because the policy is outbound only.
  EXPECT_EQ(key_allocsp(&pkt, IPSEC_DIR_INBOUND), nullptr);
}

// A deleted policy that something still holds stays known by its id
// until that reference goes.
TEST_F(key_spd, ADeletedPolicyStillHeldIsFoundByItsId) {
  struct socket *so = open();
  ASSERT_EQ(ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 78))[2], 0);
  struct secpolicy *held = key_getspbyid(78);
  ASSERT_NE(held, nullptr);
  // Succeeds although the policy is still held; it only becomes dead.
  ASSERT_EQ(ask(so, by_id(SADB_X_SPDDELETE2, 78))[2], 0);
  EXPECT_EQ(held->state, IPSEC_SPSTATE_DEAD);
  std::string r = ask(so, by_id(SADB_X_SPDGET, 78));
  EXPECT_EQ(r[2], 0) << "get finds it";
  EXPECT_EQ(policy_id(r), 78u);
  EXPECT_EQ(ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 78, IPSEC_POLICY_IPSEC, request(50, 1, 1), 3, 4))[2],
            EEXIST)
      << "its id is taken";
  EXPECT_EQ(ask(so, spd(SADB_X_SPDUPDATE, IPSEC_DIR_OUTBOUND, 78, IPSEC_POLICY_DISCARD, ""))[2], ENOBUFS);
  // This was the last reference, so the dead policy is freed and its id can be given out again.
  key_freesp(held);
  EXPECT_EQ(ask(so, by_id(SADB_X_SPDGET, 78))[2], ENOENT) << "gone with its last reference";
  EXPECT_EQ(ask(so, spd(SADB_X_SPDADD, IPSEC_DIR_OUTBOUND, 78))[2], 0) << "and its id free";
}

}  // namespace

namespace {

// The console lines of a message's dump; this program's console writes to
// the standard error.
template <class F>
std::string printed(F &&call) {
  // Output may come through either the console capture or the standard error, so both are
  // collected and joined, the console's part first. Carriage returns are dropped so that expected
  // text can end its lines in a plain newline.
  testing::internal::CaptureStderr();
  console_capture_begin();
  call();
  std::string out = console_capture_end();
  std::string err = testing::internal::GetCapturedStderr();
  for (char c : err)
    if (c != '\r') out += c;
  return out;
}
std::string dump(const std::string &m) {
  // The dumper follows the lengths inside the message, so m has to hold all the bytes its length
  // fields claim.
  return printed([&] { kdebug_sadb(reinterpret_cast<const struct sadb_msg *>(m.data())); });
}
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches are counted too.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

TEST(key_debug, MessagesDumpTheirExtensionsButNoKeyByte) {
  // A type without a name is printed as its number.
  EXPECT_STREQ(kdebug_sadb_msg_typestr(30), "30");
  EXPECT_STREQ(kdebug_sadb_msg_typestr(14), "SADB_X_SPDADD");
  EXPECT_STREQ(kdebug_sadb_ext_typestr(18), "SADB_X_EXT_POLICY");

  message m(SADB_ADD, 11);
  std::string key(4, '\0');
  const uint16_t bits = 128;
  memcpy(&key[0], &bits, 2);
  // Sixteen bytes, to agree with the 128 bits declared before them.
  key += std::string("\xde\xad\xbe\xef\xca\xfe\xf0\x0d\xde\xad\xbe\xef\xca\xfe\xf0\x0d", 16);
  m.ext(SADB_EXT_KEY_AUTH, key).v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB);
  std::string out = dump(m.done());
  EXPECT_NE(out.find("sadb_msg{ version=2 type=SADB_ADD errno=0 satype=11\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sadb_key{ bits=128 reserved=0\n  key= }\n"), std::string::npos) << out;
  // The needles are the key's first bytes in hex, but a plain search also finds them inside words.
  // The labels this dump prints must therefore contain neither "de" nor "ca".
  EXPECT_EQ(out.find("de"), std::string::npos) << "no key byte: " << out;
  EXPECT_EQ(out.find("ca"), std::string::npos) << out;
  EXPECT_EQ(count(out, "sadb_address{ proto=255 prefixlen=32 reserved=0x0000 }\nsockaddr{ len=16 family=2 port=0\n"),
            2u)
      << out;

  // An identity with data shows it in hex, closed by a double quote.
  message id(SADB_ADD, 3);
  std::string ident(12, '\0');
  ident[0] = 1;  // type
  ident[4] = 5;  // id
  // Eight bytes of data, which the dump prints in groups of four.
  ident += std::string("\x61\x62\x63\x64\x65\x66\x67\x68", 8);
  id.ext(SADB_EXT_IDENTITY_SRC, ident);
  out = dump(id.done());
  EXPECT_NE(out.find("sadb_ident_src{ type=1 id=5 61626364 65666768\" }\n"), std::string::npos) << out;
}

// Each extension's dump is there under its own name for modules and the
// debugger, reading the extension's length from its header; a missing
// lifetime is reported, not fatal.
TEST(key_debug, EachExtensionDumpsOnItsOwn) {
  using dump_fn = void (*)(const struct sadb_ext *);
  struct row {
    const char *name;
    dump_fn fn;
    std::vector<uint8_t> ext;
    const char *want;
  };
  // The bytes are laid out for a little-endian host, except the SPI, which is in network order: 0,
  // 0, 1, 2 gives 258. In the key row 128 bits need 16 bytes but a 16-byte extension has only 8
  // left after its fixed part, so the dumper reports a mismatch and prints no key.
  const row rows[] = {
      {"sa", kdebug_sadb_sa, {2, 0, 1, 0, 0, 0, 0x01, 0x02, 4, 1, 2, 3, 0x10, 0, 0, 0},
       "sadb_sa{ spi=258 replay=4 state=1\n  auth=2 encrypt=3 flags=0x00000010 }\n"},
      {"lifetime", kdebug_sadb_lifetime, {4, 0, 2, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,
                                          5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0},
       "sadb_lifetime{ alloc=7, bytes=9\n  addtime=5, usetime=6 }\n"},
      {"key", kdebug_sadb_key, {2, 0, 8, 0, 128, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0},
       "sadb_key{ bits=128 reserved=0\n  key=kdebug_sadb_key: key length mismatch, bit:16 len:8.\n }\n"},
      {"supported", kdebug_sadb_supported, {2, 0, 14, 0, 0, 0, 0, 0, 3, 8, 64, 0, 192, 0, 0, 0},
       "sadb_sup{\n  { id=3 ivlen=8 min=64 max=192 }\n}\n"},
      {"sa2", kdebug_sadb_x_sa2, {2, 0, 19, 0, 1, 0, 0, 0, 9, 0, 0, 0, 42, 0, 0, 0},
       "sadb_x_sa2{ mode=1 reqid=42\n  reserved1=0 reserved2=0 sequence=9 }\n"},
  };
  for (const row &r : rows) {
    const std::vector<uint8_t> e = r.ext;
    EXPECT_EQ(printed([&] { r.fn(reinterpret_cast<const struct sadb_ext *>(e.data())); }), r.want) << r.name;
  }
  EXPECT_EQ(printed([] { kdebug_sadb_lifetime(nullptr); }), "kdebug_sadb_lifetime: NULL pointer was passed.\n");
}

// A buffer's dump shows all of its flags, those above the low byte too.
TEST(key_debug, ABufferDumpShowsEveryFlag) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  struct mbuf m;
  memset(&m, 0, sizeof m);
  m.m_type = MT_DATA;
  m.m_flags = M_PKTHDR | M_PROTO5 | M_SKIPFW;
  m.m_data = reinterpret_cast<decltype(m.m_data)>(data);
  // Five bytes, so that the dump has one full group of four and a remainder.
  m.m_len = 5;
  m.m_pkthdr.len = 5;
  const std::string out = printed([&] { kdebug_mbuf(&m); });
  EXPECT_NE(out.find(" m_len:5 m_type:0x01 m_flags:0x4102 }\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  m_pkthdr{ len:5 rcvif:"), std::string::npos) << out;
  EXPECT_NE(out.find("  m_data:\n 01020304 05\n"), std::string::npos) << out;
  // A null header prints nothing, unlike a null lifetime, which is reported.
  EXPECT_EQ(printed([] { kdebug_mbufhdr(nullptr); }), "");
}

TEST(key_debug, APolicyExtensionPrintsItsRequestsAndStopsAtABrokenOne) {
  message m(SADB_X_SPDADD, 0);
  // The id is printed in hex, so 0x4001 appears as 4001. Each request without addresses is 8 bytes
  // long.
  m.policy(IPSEC_POLICY_IPSEC, 2, 0x4001, request(50, 1, 2) + request(51, 2, 3, 7));
  std::string out = dump(m.done());
  EXPECT_NE(out.find("sadb_x_policy{ type=2 dir=2 id=4001 }\n"), std::string::npos) << out;
  EXPECT_EQ(count(out, " { len=8 proto="), 2u) << out;
  EXPECT_NE(out.find(" { len=8 proto=51 mode=2 level=3 reqid=7\n }\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("wrong policy"), std::string::npos) << out;

  message broken(SADB_X_SPDADD, 0);
  // Eight zero bytes read as a request of length 0, which could not move the walk forward; the
  // dumper has to stop there with a message.
  broken.policy(IPSEC_POLICY_IPSEC, 2, 1, request(50, 1, 2) + std::string(8, '\0'));
  out = dump(broken.done());
  EXPECT_NE(out.find("kdebug_sadb_x_policy: wrong policy struct.\n"), std::string::npos) << out;
  message zero(SADB_FLUSH, 0);
  zero.ext(SADB_EXT_SPIRANGE, std::string(12, '\0'));
  // The same for an extension: its length field, at offset 24, is set to 0.
  zero.put16(24, 0);
  out = dump(zero.done());
  EXPECT_NE(out.find("kdebug_sadb: invalid ext_len=0 was passed.\n"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(key_spd, SpdAcquiresAreSuppressedPerSelectorAndForgottenAfterTheirLifetime) {
  struct socket *so = open(), *watch = open();
  ASSERT_EQ(write(watch, message(SADB_X_PROMISC, 1).done()), 0);
  while (!take(watch).empty() || !take(so).empty()) {
  }
  const time_t saved = time_second;
  time_second = 5000;
  // Set-index makes an IPsec policy without requests, which is enough for the kernel to want
  // details from a key manager.
  const std::string made = ask(so, spd(SADB_X_SPDSETIDX, IPSEC_DIR_OUTBOUND, 0, IPSEC_POLICY_IPSEC, ""));
  ASSERT_EQ(made[2], 0);
  // Clears the copies of the set-index reply, so that they are not read as part of the first
  // count.
  while (!take(watch).empty()) {
  }
  struct secpolicy *sp = key_getspbyid(policy_id(made));
  ASSERT_NE(sp, nullptr);
  // Empties the watcher and counts only the prefixed copies: 24 bytes of prefix and a 40-byte
  // message whose type is at 24 + 1. Each call therefore counts what was sent since the one
  // before.
  auto acquires = [&] {
    int n = 0;
    for (std::string m = take(watch); !m.empty(); m = take(watch))
      if (m.size() == 24u + 40u && m[24 + 1] == SADB_X_SPDACQUIRE) n++;
    return n;
  };
  EXPECT_EQ(key_spdacquire(sp), 0);
  EXPECT_EQ(acquires(), 1);
  // The first acquire made an entry for this selector. Ten more calls only add to its count, and
  // the eleventh sends again and starts the count anew.
  for (int i = 0; i < 10; i++) EXPECT_EQ(key_spdacquire(sp), 0);
  EXPECT_EQ(acquires(), 0) << "ten suppressed";
  EXPECT_EQ(key_spdacquire(sp), 0);
  EXPECT_EQ(acquires(), 1) << "then another";
  EXPECT_EQ(key_spdacquire(sp), 0);
  EXPECT_EQ(acquires(), 0);
  // Only the handler is told a later time. The clock stays at 5000, so the entry made by the next
  // acquire is dated 5000 again.
  key_spd_timehandler(5000 + 21);  // older than the pending lifetime
  EXPECT_EQ(key_spdacquire(sp), 0);
  EXPECT_EQ(acquires(), 1) << "a forgotten entry starts again";
  // Removes that last entry too, so that none is left behind when the case ends.
  key_spd_timehandler(5000 + 100);
  key_freesp(sp);
  time_second = saved;
}

}  // namespace

namespace {

// An IPv4 sockaddr as raw bytes: length 16, family 2, port 0 and the address from offset 4.
std::string sin(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::string s(16, '\0');
  s[0] = 16;
  s[1] = 2;
  s[4] = static_cast<char>(a);
  s[5] = static_cast<char>(b);
  s[6] = static_cast<char>(c);
  s[7] = static_cast<char>(d);
  return s;
}
// Points into the string's own buffer, so the string has to outlive the use; the cases keep theirs
// in named variables.
const struct sockaddr *sa(const std::string &s) { return reinterpret_cast<const struct sockaddr *>(s.data()); }

TEST_F(key_spd, ATunnelPacketFindsTheInboundPolicyOfItsEndPoints) {
  struct socket *so = open();
  // 10.1/16 to 10.2/16 inbound, through an ESP tunnel from 192.0.2.1 to
  // 192.0.2.2.
  std::string req = request(50, 2, 2);
  // A tunnel request carries its two end points behind the 8-byte request, which makes 8 + 16 + 16
  // = 40 bytes. Its length field still says 8 and is rewritten below.
  req += sin(192, 0, 2, 1) + sin(192, 0, 2, 2);
  const uint16_t rlen = static_cast<uint16_t>(req.size());
  memcpy(&req[0], &rlen, 2);
  const char net1[4] = {10, 1, 0, 0}, net2[4] = {10, 2, 0, 0};
  message m(SADB_X_SPDADD, 0);
  m.v4(SADB_EXT_ADDRESS_SRC, net1, 16).v4(SADB_EXT_ADDRESS_DST, net2, 16).policy(IPSEC_POLICY_IPSEC, 1, 0, req);
  ASSERT_EQ(ask(so, m.done())[2], 0);
  const std::string o1 = sin(192, 0, 2, 1), o2 = sin(192, 0, 2, 2), o3 = sin(192, 0, 2, 3);
  const std::string i1 = sin(10, 1, 5, 5), i2 = sin(10, 2, 7, 7), i3 = sin(10, 3, 7, 7);
  // Outer source and destination first, then the inner pair. The outer ones must equal the
  // tunnel's end points, while the inner ones only need to lie within the /16 selectors.
  struct secpolicy *sp = key_gettunnel(sa(o1), sa(o2), sa(i1), sa(i2));
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->dir, IPSEC_DIR_INBOUND);
  // The lookup returned a reference, which is given back here.
  key_freesp(sp);
  EXPECT_EQ(key_gettunnel(sa(o1), sa(o3), sa(i1), sa(i2)), nullptr) << "another outer end point";
  EXPECT_EQ(key_gettunnel(sa(o1), sa(o2), sa(i1), sa(i3)), nullptr) << "an inner address outside the selector";
  std::string six(28, '\0');
  six[0] = 28;
  six[1] = 28;
  EXPECT_EQ(key_gettunnel(sa(o1), sa(o2), sa(i1), sa(six)), nullptr) << "inner addresses of two families";
}

}  // namespace

namespace {

TEST_F(keysock, RegisteredSocketsHearOfTheAlgorithmsAndOfTheKernelsAnnouncements) {
  struct socket *so = open(), *other = open();
  // The comma sequences the write before the read and drops the write's result, so r is the reply.
  std::string r = (write(so, message(SADB_REGISTER, 11).done()), take(so));
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(take(other), "") << "the other socket registered for nothing";
  // The authentication algorithms in ascending order, TCP-MD5 with keys of
  // 1 to 80 bits among them.
  const size_t auth = 24;
  uint16_t len = 0, type = 0;
  memcpy(&len, &r[auth], 2);
  memcpy(&type, &r[auth + 2], 2);
  EXPECT_EQ(type, SADB_EXT_SUPPORTED_AUTH);
  // Twelve units: one for the extension's header and one for each of eleven algorithms.
  ASSERT_EQ(len, 12);
  EXPECT_EQ(static_cast<uint8_t>(r[auth + 8]), 2);
  // Entry 10 is the last of the eleven, as 252 is the highest number. The cast matters where char
  // is signed and the byte would read as -4.
  EXPECT_EQ(static_cast<uint8_t>(r[auth + 8 + 8 * 10]), 252);
  uint16_t lo = 0, hi = 0;
  memcpy(&lo, &r[auth + 8 + 8 * 10 + 2], 2);
  memcpy(&hi, &r[auth + 8 + 8 * 10 + 4], 2);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 80);
  // The cipher list starts right behind the first one, at 24 + 96 = 120.
  memcpy(&type, &r[auth + len * 8 + 2], 2);
  EXPECT_EQ(type, SADB_EXT_SUPPORTED_ENCRYPT);
  EXPECT_EQ(static_cast<struct keycb *>(so->so_pcb)->kp_registered, 1u);

  // A second registration for the same SA type is refused, and 13 is not a type that can be
  // registered.
  EXPECT_EQ((write(so, message(SADB_REGISTER, 11).done()), take(so))[2], EEXIST);
  EXPECT_EQ((write(so, message(SADB_REGISTER, 13).done()), take(so))[2], EINVAL);
  r = (write(other, message(SADB_REGISTER, 0).done()), take(other));
  EXPECT_EQ(r, "") << "SA type 0 registers nothing, so the writer is not among the registered";
  // The answer to a register goes to the registered sockets, so it reaches so although other wrote
  // the request.
  EXPECT_EQ(take(so)[1], SADB_REGISTER) << "the registered socket hears of it";

  // A registered socket gets the policies' announcements.
  ASSERT_EQ(write(so, message(SADB_REGISTER, 3).done()), 0);
  take(so);
  const time_t saved = time_second;
  time_second = 100;
  message m(SADB_X_SPDADD, 0);
  m.v4(SADB_EXT_ADDRESS_SRC, kA).v4(SADB_EXT_ADDRESS_DST, kB).policy(IPSEC_POLICY_NONE, 1, 0).hard(5);
  ASSERT_EQ(write(so, m.done()), 0);
  // The reply to the add went to every key socket, so both are emptied before the expiry.
  take(so);
  take(other);
  // An age of 6 against a lifetime of 5. Only the registered socket is told.
  key_spd_timehandler(106);
  EXPECT_EQ(take(so)[1], SADB_X_SPDEXPIRE);
  EXPECT_EQ(take(other), "");
  // The second pass removes the expired policy. This fixture does not flush policies at its end,
  // so without the pass it would remain for later cases.
  key_spd_timehandler(107);
  time_second = saved;
  // Closing the socket gives its registrations back (the fixture counts
  // the memory).
}

// The lists a REGISTER reply carries, entry by entry, are the algorithm
// tables: every number from 1 to 255 that a table knows, in ascending
// order, with its key bounds and (for ciphers) the IV length it reports.
TEST_F(keysock, TheSupportedListsAreTheAlgorithmTablesRowByRow) {
  struct socket *so = open();
  const std::string r = (write(so, message(SADB_REGISTER, 3).done()), take(so));
  ASSERT_GE(r.size(), 24u);
  EXPECT_EQ(r[2], 0);
  uint16_t total = 0;
  memcpy(&total, &r[4], 2);
  // The header's length covers the whole reply, with both lists.
  EXPECT_EQ(total * 8u, r.size());

  struct entry {
    int num, ivlen, keymin, keymax;
    // Lets the comparison below check all four values of an entry at once.
    bool operator==(const entry &) const = default;
  };
  std::vector<entry> auth, enc;
  // The expected rows come from the lookup functions, so adding an algorithm to a table needs no
  // change here. Authentication algorithms have no IV and are given 0.
  for (int num = 1; num <= 255; num++) {
    if (const ah_algorithm *a = ah_algorithm_lookup(num)) auth.push_back({num, 0, a->keymin, a->keymax});
    if (const esp_algorithm *e = esp_algorithm_lookup(num))
      enc.push_back({num, e->ivlen != nullptr ? e->ivlen(nullptr) : 0, e->keymin, e->keymax});
  }
  ASSERT_FALSE(auth.empty());
  ASSERT_FALSE(enc.empty());

  const struct {
    uint16_t type;
    // A reference, so the vectors must be filled before the lists are built and must outlive them.
    const std::vector<entry> &rows;
  } lists[] = {{SADB_EXT_SUPPORTED_AUTH, auth}, {SADB_EXT_SUPPORTED_ENCRYPT, enc}};
  size_t at = 24;
  for (const auto &l : lists) {
    SCOPED_TRACE(l.type);
    ASSERT_LE(at + 8, r.size());
    // reserved starts at 0xffff, so a 0 found in it must have come from the message.
    uint16_t len = 0, type = 0, reserved = 0xffff;
    memcpy(&len, &r[at], 2);
    memcpy(&type, &r[at + 2], 2);
    memcpy(&reserved, &r[at + 4], 2);
    EXPECT_EQ(type, l.type);
    EXPECT_EQ(reserved, 0);
    // One unit for the header and one per algorithm, each entry being 8 bytes.
    ASSERT_EQ(len, 1 + l.rows.size());
    // Checked before the entries are read, so that a wrong length stops the case and does not lead
    // past the end of the reply.
    ASSERT_LE(at + len * 8u, r.size());
    for (size_t i = 0; i < l.rows.size(); i++) {
      const char *e = &r[at + 8 + 8 * i];
      uint16_t lo = 0, hi = 0, rsv = 0xffff;
      memcpy(&lo, e + 2, 2);
      memcpy(&hi, e + 4, 2);
      memcpy(&rsv, e + 6, 2);
      // The casts keep numbers above 127 positive where char is signed.
      const entry got = {static_cast<uint8_t>(e[0]), static_cast<uint8_t>(e[1]), lo, hi};
      EXPECT_EQ(got, l.rows[i]) << "entry " << i << ": number " << got.num << ", table " << l.rows[i].num;
      EXPECT_EQ(rsv, 0);
    }
    at += len * 8u;
  }
  // Each round moved on by the list's own length, so this also shows that the two lengths add up
  // to the rest of the reply.
  EXPECT_EQ(at, r.size()) << "nothing follows the two lists";
}

// The key engine's diagnostics are priority 7 and the tunnel lookup's
// family mismatch priority 3, each written only while the IPsec debug
// switch is on and its level is at least the priority.
TEST_F(keysock, DiagnosticsFollowTheIpsecDebugSwitchAndLevel) {
  // Both settings are globals and are put back at the end.
  const int debug = ipsec_debug, level = ipsec_debug_level;
  auto console = [](const std::function<void()> &emit) {
    testing::internal::CaptureStderr();
    console_capture_begin();
    emit();
    std::string out = console_capture_end() + testing::internal::GetCapturedStderr();
    return out;
  };
  struct socket *so = open();
  // Registers once in advance, so that each later attempt fails with EEXIST and has its diagnostic
  // to write.
  ASSERT_EQ(write(so, message(SADB_REGISTER, 2).done()), 0);
  take(so);
  std::string v4(16, '\0'), v6(28, '\0');
  v4[0] = 16, v4[1] = 2;
  v6[0] = 28, v6[1] = 28;
  auto *a4 = reinterpret_cast<const struct sockaddr *>(v4.data());
  auto *a6 = reinterpret_cast<const struct sockaddr *>(v6.data());

  const struct {
    // Level 7 lets both messages through, 6 and 3 only the error, and 2 neither. The last row
    // shows that a high level has no effect while the switch is off.
    int debug, level;
    bool debug_line, error_line;
  } cases[] = {
      {1, 7, true, true}, {1, 6, false, true}, {1, 3, false, true}, {1, 2, false, false}, {0, 7, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "debug " << c.debug << " level " << c.level);
    ipsec_debug = c.debug;
    ipsec_debug_level = c.level;
    const std::string out = console([&] {
      EXPECT_EQ((write(so, message(SADB_REGISTER, 2).done()), take(so))[2], EEXIST);
      // An IPv4 inner source with an IPv6 inner destination makes the lookup give up and report
      // the mismatch of families 2 and 28.
      EXPECT_EQ(key_gettunnel(a4, a4, a4, a6), nullptr);
    });
    EXPECT_EQ(out.find("key_register: socket exists already.\n") != std::string::npos, c.debug_line) << out;
    EXPECT_EQ(out.find("protocol family mismatched 2 != 28\n") != std::string::npos, c.error_line) << out;
  }
  ipsec_debug = debug;
  ipsec_debug_level = level;
}

}  // namespace
