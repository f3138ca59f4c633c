// Compounds through a version-4 mount's RPC client against the scripted
// server (tests/peer/nfs_script.h): the status word as an errno, and the
// client id exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_threads.h"
#include "mbuf_zones.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_socket.h"
#include "nfs_script.h"
#include "nfsclient/nfsargs.h"
#include "nfsclient/nfsmount.h"
#include "rpc/rpcclnt.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/mib.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/ucred.h"

namespace {

using nfs_script::Bytes;
using nfs_script::srv;

// XDR order: the high byte of each word goes first, so W({7}) is 00 00 00 07.
Bytes W(std::initializer_list<uint32_t> ws) {
  Bytes v;
  for (uint32_t w : ws)
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(w >> s));
  return v;
}
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Reads one big-endian word; there is no bounds check, so off + 3 must lie inside b.
uint32_t word_at(const Bytes &b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}
// Where a call's first operation starts: after the credential, the
// verifier, the tag, the minor version and the operation count.
size_t first_op(const Bytes &msg) {
  // The credential's length is at 28 and its body at 32; the 8 more bytes are the verifier's
  // flavor and length, its body taken as empty. With a 20-byte credential and a 5-byte tag, args
  // is 60, the tag pads to 8, and the first operation is at 60 + 4 + 8 + 8 = 80.
  size_t args = 32 + word_at(msg, 28) + 8;
  uint32_t taglen = word_at(msg, args);
  return args + 4 + ((taglen + 3) & ~3u) + 8;
}

class nfs4_request_calls : public KernelThreads {
 protected:
  nfsmount nm_{};
  struct mtx cred_mtx_{};
  uidinfo uid_{};
  ucred cred_{};
  int saved_hz_ = 0;

  void SetUp() override {
    KernelThreads::SetUp();
    mbuf_zones_start();
    nfs_script::start();
    saved_hz_ = hz;
    hz = 1000;
    rpcclnt_init();
    nfsm_v4init();
    mtx_init(&cred_mtx_, "cred", nullptr, MTX_DEF);
    // The credential and its uidinfo are members of the fixture, not heap objects; the reference
    // held here keeps balanced holds and drops from reaching zero.
    uid_.ui_ref = 1;
    uid_.ui_mtxp = &cred_mtx_;
    cred_.cr_ref = 1;
    cred_.cr_mtxp = &cred_mtx_;
    cred_.cr_ngroups = 1;
    cred_.cr_uidinfo = &uid_;
    nm_.nm_flag = NFSMNT_NFSV4 | NFSMNT_NFSV3;
    nm_.nm_nam = nfs_script::address();
    nm_.nm_sotype = SOCK_STREAM;
    nm_.nm_soproto = nfs_script::kStream;
    nm_.nm_rsize = nm_.nm_wsize = nm_.nm_readdirsize = 8192;
    nm_.nm_retry = 10;
    nm_.nm_timeo = 100;
    nm_.nm_deadthresh = 9;
    // Comes last because the connection is made from the fields filled in above.
    ASSERT_EQ(nfs4_connect(&nm_), 0);
  }
  // Undoes SetUp in reverse: the mount disconnects while the RPC client is still initialised.
  void TearDown() override {
    nfs4_disconnect(&nm_);
    rpcclnt_uninit();
    hz = saved_hz_;
    KernelThreads::TearDown();
  }
  // A reply's body after the compound status: the tag and the results.
  static Bytes results(std::initializer_list<uint32_t> ws) { return W({0}) + W(ws); }
};

TEST_F(nfs4_request_calls, CompoundStatusBecomesTheErrno) {
  struct {
    uint32_t status;
    int err;
  } const cases[] = {{0, 0}, {70, ESTALE}, {2, ENOENT}, {10008, 10008}, {10036, EBADRPC}, {10004, EOPNOTSUPP},
                     {10029, ELOOP}, {10016, EPERM}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.status);
    srv().calls.clear();
    int err = -1;
    mbuf *mrep = nullptr;
    nfsm_dcursor d{};
    // The thread sleeps until its reply comes and writes to these locals by reference, so the
    // second run_all must finish it before they go out of scope.
    spawn(100, [&] {
      mbuf *body = m_getone(M_WAITOK, MT_DATA);
      txdr_put(mtod(body, uint8_t *), 0x5eed);
      body->m_len = 4;
      err = nfs4_request_mnt(&nm_, body, 1, curthread, &cred_, &mrep, &d);
    });
    run_all();
    ASSERT_EQ(srv().calls.size(), 1u);
    EXPECT_EQ(srv().calls[0].proc, 1u);
    // The reply is matched by xid; its body is an empty tag followed by the word 7.
    srv().reply(srv().calls[0].xid, cs.status, results({7}));
    run_all();
    EXPECT_EQ(err, cs.err);
    EXPECT_EQ(mrep != nullptr, cs.err == 0);
    if (mrep != nullptr) {
      // Eight bytes cover the tag's zero length and the word after it, hence the 7 at tl + 4.
      auto *tl = static_cast<uint8_t *>(nfsm_dissect_xx(8, &d));
      ASSERT_NE(tl, nullptr);
      EXPECT_EQ(fxdr_get(tl + 4), 7u) << "the cursor stands on the tag";
    }
    m_freem(mrep);
  }
}

TEST_F(nfs4_request_calls, ClientIdRetriesWhileInUseThenGivesUp) {
  hostname[0] = '\0';
  strcpy(hostname, "gw1");
  int in_use = 0;  // how many SETCLIENTIDs find the id taken
  // Replies from inside the call, so one run_all carries the whole exchange.
  srv().on_call = [&](const nfs_script::call &c) {
    uint32_t op = word_at(c.msg, first_op(c.msg));
    if (op == NFSV4OP_SETCLIENTID) {
      if (in_use > 0) {
        in_use--;
        srv().reply(c.xid, 10017, W({0, 1, NFSV4OP_SETCLIENTID, 10017}));
      } else {
        // After the operation's status come the two words of the client id, then the two of the
        // confirm verifier.
        srv().reply(c.xid, 0, W({0, 1, NFSV4OP_SETCLIENTID, 0, 0xc1, 0x1d, 0xaaaa, 0xbbbb}));
      }
    } else {
      srv().reply(c.xid, 0, W({0, 1, NFSV4OP_SETCLIENTID_CONFIRM, 0}));
    }
  };
  // Five attempts are the limit: 4 refusals give 5 SETCLIENTIDs and a confirm, 6 calls; 5 refusals
  // use up the attempts and nothing is confirmed.
  struct {
    int in_use;
    int err;
    size_t calls;
  } const cases[] = {{0, 0, 2}, {4, 0, 6}, {5, NFSERR_V4_CLID_INUSE, 5}};
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.in_use);
    srv().calls.clear();
    // Cleared so that the id checked below can't be left from the previous case.
    nm_.nm_clientid = 0;
    in_use = cs.in_use;
    int err = -1;
    spawn(100, [&] { err = nfs4_do_setclientid(&nm_, &cred_); });
    run_all();
    EXPECT_EQ(err, cs.err);
    ASSERT_EQ(srv().calls.size(), cs.calls);
    if (cs.err == 0) EXPECT_EQ(nm_.nm_clientid, 0xc10000001dull);
    // Each attempt names the client by host and a number one higher.
    std::vector<std::string> ids;
    for (const auto &c : srv().calls) {
      size_t at = first_op(c.msg);
      if (word_at(c.msg, at) != NFSV4OP_SETCLIENTID) continue;
      // The operation word and an 8-byte verifier precede the id's length at 12; its bytes start
      // at 16.
      uint32_t len = word_at(c.msg, at + 12);
      ids.emplace_back(reinterpret_cast<const char *>(&c.msg[at + 16]), len);
    }
    for (size_t i = 0; i < ids.size(); i++) {
      EXPECT_EQ(ids[i].rfind("gw1-", 0), 0u) << ids[i];
      if (i > 0) EXPECT_EQ(std::stoi(ids[i].substr(4)), std::stoi(ids[i - 1].substr(4)) + 1);
    }
  }
  hostname[0] = '\0';
}

}  // namespace
