// The upcall device and the identity caches, with the test body as the
// identity daemon and kernel threads as the translating callers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_threads.h"
#include "mbuf_zones.h"
#include "nfs4client/nfs4.h"
#include "nfs4client/nfs4_dev.h"
#include "nfs4client/nfs4_idmap.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Each test holds the device open and drives every exchange by hand: a spawned thread asks for a
// translation, fetch() takes the request it queued, answer() puts the reply, and run_all() lets
// the thread go on to its result. Results are checked only after that last run_all(), since a
// reply alone does not run the caller.
class nfs4_upcall : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    mbuf_zones_start();
    // Set up once per process, not per test, and nothing in this fixture resets the identity
    // caches. The tests therefore look up different uids (100, 501 to 512, 9000, 9001), so that a
    // first lookup needs an upcall.
    static bool once = [] {
      nfs4dev_init();
      idmap_init();
      return true;
    }();
    ASSERT_TRUE(once);
    ASSERT_EQ(nfs4dev_open(nfs4device, 0, 0, curthread), 0);
  }
  // The close result is ignored because a test may have closed the device already, and a second
  // close returns ENOENT. The close comes before run_all() so that threads still waiting for a
  // reply are woken and can finish before the base class tears down.
  void TearDown() override {
    (void)nfs4dev_close(nfs4device, 0, 0, curthread);
    nfs4dev_purge();
    run_all();
    KernelThreads::TearDown();
  }
  int ioctl(u_long cmd, nfs4dev_msg *m) {
    return nfs4dev_ioctl(nfs4device, cmd, reinterpret_cast<caddr_t>(m), 0, curthread);
  }
  // The next request the daemon fetches, as an identity payload.
  bool fetch(nfs4dev_msg *m, idmap_msg *im = nullptr) {
    // The caller must run first to queue its request; without this the GET would find nothing and
    // return EAGAIN.
    run_all();
    if (ioctl(NFS4DEV_IOC_GET, m) != 0) return false;
    if (im != nullptr) memcpy(im, m->msg_data, sizeof *im);
    return true;
  }
  // Answers `req` with the identity payload `im`.
  int answer(const nfs4dev_msg &req, const idmap_msg &im, uint32_t len = sizeof(idmap_msg)) {
    // Starting from the request keeps its transaction id, version and type, by which the reply is
    // matched. The whole payload is copied whatever `len` says; `len` changes only the declared
    // length.
    nfs4dev_msg r = req;
    memcpy(r.msg_data, &im, sizeof im);
    r.msg_len = len;
    return ioctl(NFS4DEV_IOC_PUT, &r);
  }
  static idmap_msg named(uint32_t type, uint32_t id, const std::string &name) {
    idmap_msg im{};
    im.id_type = type;
    im.id_id = id;
    im.id_namelen = static_cast<uint32_t>(name.size());
    // Nothing here bounds the copy, so callers must pass names shorter than id_name. The
    // terminator comes from the zeroed struct, not from this copy.
    memcpy(im.id_name, name.data(), name.size());
    return im;
  }

  struct lookup {
    int err = -1;
    std::string name;
    bool done = false;
  };
  // The thread writes through the reference, so `l` must outlive it; the uid is copied.
  void uid_to_name(lookup &l, uint32_t uid) {
    spawn(100, [&l, uid] {
      char *n = nullptr;
      size_t len = 0;
      l.err = idmap_uid_to_name(uid, &n, &len);
      if (l.err == 0) l.name.assign(n, len);
      l.done = true;
    });
  }
};

TEST_F(nfs4_upcall, DeviceOpensOnceAndQueuesAreSeenByPoll) {
  EXPECT_EQ(nfs4dev_open(nfs4device, 0, 0, curthread), EBUSY);
  nfs4dev_msg m{};
  EXPECT_EQ(ioctl(NFS4DEV_IOC_GET, &m), EAGAIN);
  EXPECT_EQ(nfs4dev_ioctl(nfs4device, NFS4DEV_IOC_GET, nullptr, 0, curthread), EFAULT);
  EXPECT_EQ(ioctl(0x20004300, &m), EOPNOTSUPP);
  EXPECT_EQ(nfs4dev_poll(nfs4device, POLLIN, curthread), 0);
  lookup l;
  uid_to_name(l, 100);
  run_all();
  // Poll reports the queued request even with no events asked for. Once it is fetched, poll
  // changes to POLLOUT: nothing to read, but a reply is awaited.
  EXPECT_EQ(nfs4dev_poll(nfs4device, 0, curthread), POLLIN);
  idmap_msg im;
  ASSERT_TRUE(fetch(&m, &im));
  EXPECT_EQ(m.msg_vers, NFS4DEV_VERSION);
  EXPECT_EQ(m.msg_type, 0u);
  EXPECT_EQ(m.msg_len, sizeof(idmap_msg));
  EXPECT_EQ(im.id_type, IDMAP_TYPE_UID);
  EXPECT_EQ(im.id_id, 100u);
  EXPECT_EQ(nfs4dev_poll(nfs4device, POLLIN, curthread), POLLOUT);
  EXPECT_EQ(answer(m, named(IDMAP_TYPE_UID, 100, "alice")), 0);
  run_all();
  ASSERT_TRUE(l.done);
  EXPECT_EQ(l.err, 0);
  EXPECT_EQ(l.name, "alice");
  // Answered from the cache now.
  lookup again;
  uid_to_name(again, 100);
  run_all();
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.name, "alice");
  EXPECT_EQ(ioctl(NFS4DEV_IOC_GET, &m), EAGAIN) << "no second upcall";
}

// Each row spoils one good reply. A bad transaction id, length or version is refused with the
// caller left waiting; a daemon error, wrong type or oversized reply ends both sides with an
// error; a malformed identity is accepted by the PUT, which returns 0, and fails only in the
// caller with EFAULT.
TEST_F(nfs4_upcall, RepliesAreCheckedBeforeTheyReachTheCaller) {
  struct {
    const char *what;
    void (*edit)(nfs4dev_msg *, idmap_msg *);
    int ioctl_err;  // what the daemon's PUT returns
    int lookup_err;  // what the caller gets; -1 still waiting
  } const cases[] = {
      {"no such transaction", [](nfs4dev_msg *m, idmap_msg *) { m->msg_xid += 1000; }, EIO, -1},
      {"payload of 351", [](nfs4dev_msg *m, idmap_msg *) { m->msg_len = 351; }, EINVAL, -1},
      {"payload of 0", [](nfs4dev_msg *m, idmap_msg *) { m->msg_len = 0; }, EINVAL, -1},
      {"other version", [](nfs4dev_msg *m, idmap_msg *) { m->msg_vers = 1; }, EINVAL, -1},
      {"the daemon's error", [](nfs4dev_msg *m, idmap_msg *) { m->msg_error = 2; }, 2, ENOENT},
      {"reply of another type", [](nfs4dev_msg *m, idmap_msg *) { m->msg_type = 1; }, EIO, EIO},
      {"a 100-byte payload", [](nfs4dev_msg *m, idmap_msg *) { m->msg_len = 100; }, 0, EFAULT},
      {"350 bytes, beyond the caller's room", [](nfs4dev_msg *m, idmap_msg *) { m->msg_len = 350; }, EFAULT, EFAULT},
      {"a name of 250 bytes", [](nfs4dev_msg *, idmap_msg *im) { im->id_namelen = 250; }, 0, EFAULT},
      {"a name not terminated", [](nfs4dev_msg *, idmap_msg *im) { memset(im->id_name, 'x', 252); im->id_namelen = 5; },
       0, EFAULT},
      {"a length beside the name", [](nfs4dev_msg *, idmap_msg *im) { im->id_namelen = 2; }, 0, EFAULT},
      {"a group for a user", [](nfs4dev_msg *, idmap_msg *im) { im->id_type = IDMAP_TYPE_GID; }, 0, EFAULT},
  };
  uint32_t uid = 500;
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    lookup l;
    // A new uid for each row, from 501, keeps an answer cached by an earlier row from standing in
    // for the upcall.
    uid_to_name(l, ++uid);
    nfs4dev_msg m{};
    ASSERT_TRUE(fetch(&m));
    idmap_msg im = named(IDMAP_TYPE_UID, uid, "bob");
    // Kept from before the edit, so that a row whose reply is refused can still answer the same
    // transaction properly.
    nfs4dev_msg sent = m;
    cs.edit(&m, &im);
    memcpy(m.msg_data, &im, sizeof im);
    EXPECT_EQ(ioctl(NFS4DEV_IOC_PUT, &m), cs.ioctl_err);
    run_all();
    if (cs.lookup_err == -1) {
      EXPECT_FALSE(l.done) << "the waiting upcall is untouched";
      EXPECT_EQ(nfs4dev_poll(nfs4device, 0, curthread), POLLOUT);
      EXPECT_EQ(answer(sent, named(IDMAP_TYPE_UID, uid, "bob")), 0);
      run_all();
      ASSERT_TRUE(l.done);
      EXPECT_EQ(l.err, 0);
      continue;
    }
    ASSERT_TRUE(l.done);
    EXPECT_EQ(l.err, cs.lookup_err);
    // A failed translation is not cached: the next one asks again.
    lookup next;
    uid_to_name(next, uid);
    ASSERT_TRUE(fetch(&m));
    EXPECT_EQ(answer(m, named(IDMAP_TYPE_UID, uid, "bob")), 0);
    run_all();
    EXPECT_EQ(next.err, 0);
    EXPECT_EQ(next.name, "bob");
  }
}

TEST_F(nfs4_upcall, FullPayloadDeliveredWithinTheCallersRoom) {
  uint8_t reply[NFS4DEV_MAXMSGLEN];
  // On entry the room in `reply`, on return the length received: here it goes from
  // NFS4DEV_MAXMSGLEN to 350. The same 350 bytes fail with EFAULT for an identity lookup, whose
  // room is smaller.
  size_t len = sizeof reply;
  int err = -1;
  spawn(100, [&] {
    uint8_t req[4] = {1, 2, 3, 4};
    err = nfs4dev_call(0, req, sizeof req, reply, &len);
  });
  nfs4dev_msg m{};
  ASSERT_TRUE(fetch(&m));
  nfs4dev_msg first = m;
  // One call queues one request, so a second GET finds none. The first message is saved beforehand
  // and restored for the reply.
  ASSERT_TRUE(fetch(&m) == false);
  m = first;
  m.msg_len = 350;
  memset(m.msg_data, 0x5a, 350);
  EXPECT_EQ(ioctl(NFS4DEV_IOC_PUT, &m), 0);
  run_all();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(len, 350u);
  EXPECT_EQ(reply[349], 0x5a);
  EXPECT_EQ(nfs4dev_call(2, reply, 4, reply, &len), EOPNOTSUPP);
}

TEST_F(nfs4_upcall, NamesUpTo249BytesAndIdsStepByAByte) {
  struct {
    size_t len;
    int err;
  } const cases[] = {{249, 0}, {250, EINVAL}, {0, EINVAL}};
  uint32_t last_xid = 0;
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.len);
    std::string name(cs.len, 'n');
    name[0] = static_cast<char>('a' + cs.len % 26);
    int err = -1;
    uint32_t uid = 0;
    spawn(100, [&] { err = idmap_name_to_uid(name.data(), name.size(), &uid); });
    nfs4dev_msg m{};
    idmap_msg im;
    // Only the 249-byte name needs the daemon. Lengths 250 and 0 return EINVAL from the run_all()
    // below without any reply.
    if (cs.err == 0) {
      ASSERT_TRUE(fetch(&m, &im));
      EXPECT_EQ(im.id_namelen, cs.len);
      EXPECT_EQ(std::string(im.id_name), name);
      if (last_xid != 0) {
        EXPECT_GE(m.msg_xid - last_xid, 1u);
        EXPECT_LE(m.msg_xid - last_xid, 255u);
      }
      last_xid = m.msg_xid;
      EXPECT_EQ(answer(m, named(IDMAP_TYPE_UID, 777, name)), 0);
    }
    run_all();
    EXPECT_EQ(err, cs.err);
    if (cs.err == 0) EXPECT_EQ(uid, 777u);
  }
  EXPECT_EQ(idmap_name_to_uid(nullptr, 3, nullptr), EFAULT);
}

TEST_F(nfs4_upcall, ClosingWakesWaitersAndWithoutADaemonOwnersAreNobody) {
  lookup l;
  uid_to_name(l, 9000);
  nfs4dev_msg m{};
  ASSERT_TRUE(fetch(&m));
  // The request has been fetched but not answered, so the close must also wake callers whose
  // request has left the queue.
  EXPECT_EQ(nfs4dev_close(nfs4device, 0, 0, curthread), 0);
  run_all();
  ASSERT_TRUE(l.done);
  EXPECT_EQ(l.err, EINTR);
  EXPECT_EQ(nfs4dev_close(nfs4device, 0, 0, curthread), ENOENT);
  lookup none;
  uid_to_name(none, 9001);
  run_all();
  // With the device closed the lookup fails at once instead of waiting for a daemon.
  EXPECT_EQ(none.err, EINVAL) << "no daemon";
  // The attribute codec goes on with the stand-in names.
  nfsv4_fattr fa{};
  // An encoded fattr4: two bitmap words, the second 0x30, which sets bits 4 and 5, attributes 36
  // (owner) and 37 (owner_group). Then 16 bytes of values: "eve" and "ops", each a 4-byte length,
  // 3 characters and 1 byte of padding.
  uint8_t wire[] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0, 16, 0, 0, 0, 3, 'e', 'v', 'e', 0,
                    0, 0, 0, 3, 'o', 'p', 's', 0};
  struct mbuf *mb = m_gethead(M_WAITOK, MT_DATA);
  memcpy(mtod(mb, uint8_t *), wire, sizeof wire);
  mb->m_len = sizeof wire;
  nfsm_dcursor d = {mb, mtod(mb, uint8_t *)};
  int err = -1;
  spawn(100, [&] { err = nfsm_v4dissect_attrs_xx(&fa, &d); });
  run_all();
  EXPECT_EQ(err, 0);
  // Neither name can be translated, yet decoding returns 0 and both ids fall back to nobody, so a
  // missing daemon does not make attributes unreadable.
  EXPECT_EQ(fa.fa4_uid, NFS4_NOBODY_ID);
  EXPECT_EQ(fa.fa4_gid, NFS4_NOBODY_ID);
  m_freem(mb);
}

}  // namespace
