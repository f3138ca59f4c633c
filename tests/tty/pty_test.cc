// Pseudo-terminals through their device switches: masters made by the
// clone handler, the pair at the first master open, the modes, and the
// slave's view of the master going away.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/kernel_threads.h"
#include "support/kuio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/tty.h"
#include "sys/ucred.h"
#include "sys/uio.h"

namespace {



// Cases reach the pair through the open, close, ioctl, read and write entries of its device
// switch, acting as curthread. A master comes from pty_clone by name, and the slave can be looked
// up only after that master has been opened, so each case clones, opens, then calls
// dev_lookup_name. Bytes written to the master become typed input on the slave, and what the slave
// puts out is read back from the master. The last case also looks into the slave's tty record to
// count queued characters.
class Pty : public KernelThreads {
 protected:
  void SetUp() override {
    KernelThreads::SetUp();
    static bool once = [] {
      clist_init(nullptr);
      return true;
    }();
    (void)once;
    // Device nodes hold the credential of their maker: process 0's own.
  }
  struct cdev *clone(const std::string &name) {
    // The buffer is zeroed and the name copied without its terminator, so a name must be shorter
    // than 16 characters to stay a C string. The result stays null when the handler does not claim
    // the name.
    char buf[16] = {};
    memcpy(buf, name.data(), name.size());
    struct cdev *d = nullptr;
    pty_clone(nullptr, curthread->td_ucred, buf, static_cast<int>(name.size()), &d);
    return d;
  }
  static int open(struct cdev *d, int flag = FREAD | FWRITE) { return d->si_devsw->d_open(d, flag, 0, curthread); }
  static int close(struct cdev *d) { return d->si_devsw->d_close(d, FREAD | FWRITE, 0, curthread); }
  static int ioctl(struct cdev *d, u_long cmd, int arg) {
    // The driver gets the address of the by-value parameter, so anything it stores there is lost
    // to the caller.
    return d->si_devsw->d_ioctl(d, cmd, reinterpret_cast<caddr_t>(&arg), FREAD | FWRITE, curthread);
  }
  static std::string read(struct cdev *d, int n, int flag, int *error) {
    std::string buf(static_cast<size_t>(n), '\0');
    kuio k(buf.data(), n, DIR_READ);
    *error = d->si_devsw->d_read(d, &k.u, flag);
    // Cutting to the bytes moved keeps embedded zero bytes: n 16 with 15 remaining gives a string
    // of one byte.
    buf.resize(static_cast<size_t>(n - k.u.remaining));
    return buf;
  }
  static int write(struct cdev *d, const std::string &s, int flag = 0) {
    std::string buf = s;
    kuio k(buf.data(), static_cast<int>(buf.size()), DIR_WRITE);
    return d->si_devsw->d_write(d, &k.u, flag);
  }
};

TEST_F(Pty, LookupMakesMastersOnlyForPairNames) {
  // The fourth character picks a bank of 32 and the fifth a digit from 0-9a-v. For ptyq5, q is
  // bank 1, so 32 + 5 = 37; for ptySv, S is bank 7, so 224 + 31 = 255. A digit w is past the end,
  // and x names no bank.
  struct {
    const char *name;
    int unit;  // -1: nothing is made
  } const cases[] = {{"ptyq5", 37}, {"ptyP0", 128}, {"ptySv", 255}, {"ptyx5", -1}, {"ptyqw", -1},
                     {"ptyq", -1},  {"ptyq55", -1}, {"ttyq5", -1}, {"ptyqA", -1}};
  for (auto c : cases) {
    struct cdev *d = clone(c.name);
    if (c.unit < 0) {
      EXPECT_EQ(d, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(minor2unit(minor(d)), c.unit);
    EXPECT_STREQ(devtoname(d), c.name);
    EXPECT_TRUE(d->si_flags & SI_CHEAPCLONE);
    struct cdev *again = d;
    pty_clone(nullptr, curthread->td_ucred, const_cast<char *>(c.name), 5, &again);
    EXPECT_EQ(again, d) << "an answered lookup is left alone";
    dev_rel(d);
    destroy_dev(d);
  }
}

TEST_F(Pty, FirstMasterOpenMakesTheSlaveAndModesExcludeEachOther) {
  struct cdev *m = clone("ptyr3");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(dev_lookup_name("ttyr3"), nullptr);
  ASSERT_EQ(open(m), 0);
  struct cdev *s = dev_lookup_name("ttyr3");
  ASSERT_NE(s, nullptr) << "the slave comes with the first master open";
  EXPECT_FALSE(m->si_flags & SI_CHEAPCLONE);
  EXPECT_EQ(open(m), EIO) << "a second master";
  EXPECT_EQ(ioctl(m, TIOCGETA, 0), EAGAIN) << "before the slave opens";
  // Packet mode and user control exclude each other in both directions: whichever is on must be
  // turned off before the other is accepted.
  EXPECT_EQ(ioctl(m, TIOCPKT, 1), 0);
  EXPECT_EQ(ioctl(m, TIOCUCNTL, 1), EINVAL);
  EXPECT_EQ(ioctl(m, TIOCPKT, 0), 0);
  EXPECT_EQ(ioctl(m, TIOCUCNTL, 1), 0);
  EXPECT_EQ(ioctl(m, TIOCPKT, 1), EINVAL);
  EXPECT_EQ(ioctl(m, TIOCUCNTL, 0), 0);

  // Packet mode: the slave's stop character reaches the master as one byte.
  ASSERT_EQ(open(s), 0);
  ASSERT_EQ(ioctl(m, TIOCPKT, 1), 0);
  EXPECT_EQ(write(m, "\x13"), 0);
  int error = -1;
  EXPECT_EQ(read(m, 16, kNonBlock, &error), "\x04");
  EXPECT_EQ(error, 0);
  // Output then comes after a zero byte.
  EXPECT_EQ(write(m, "\x11"), 0);
  EXPECT_EQ(read(m, 16, kNonBlock, &error), "\x08") << "restarted";
  EXPECT_EQ(write(s, "hi\n"), 0);
  // The length is given because the string starts with a zero byte: one data mark, then h, i,
  // return and newline, the last two made from the slave's single newline.
  EXPECT_EQ(read(m, 16, kNonBlock, &error), std::string("\0hi\r\n", 5));
  EXPECT_EQ(close(s), 0);
  EXPECT_EQ(close(m), 0);
}

TEST_F(Pty, SlaveReaderSeesEndOfFileWhenTheMasterCloses) {
  struct cdev *m = clone("ptys1");
  ASSERT_EQ(open(m), 0);
  struct cdev *s = dev_lookup_name("ttys1");
  ASSERT_EQ(open(s), 0);
  int error = -1;
  // A value no read can give here tells an empty result from a reader that never came back.
  std::string got = "unset";
  kthread *k = spawn(120, [&] { got = read(s, 16, 0, &error); });
  run_all();
  ASSERT_FALSE(k->done);
  EXPECT_EQ(close(m), 0);
  run_all();
  EXPECT_TRUE(k->done);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got, "");
  EXPECT_EQ(write(s, "x"), EIO) << "nobody reads what the slave writes";
  EXPECT_EQ(close(s), 0);
}

TEST_F(Pty, AFullCanonicalLineStillTakesItsEditingCharacters) {
  struct cdev *m = clone("ptyq9");
  ASSERT_EQ(open(m), 0);
  struct cdev *s = dev_lookup_name("ttyq9");
  ASSERT_EQ(open(s), 0);
  struct tty *tp = tty_gettp(s);
  // With echo off the typed characters land in the raw queue without also being queued as output.
  tp->t_lflag &= ~ECHO;
  EXPECT_EQ(write(m, std::string(TTYHOG - 2, 'x'), kNonBlock), 0);
  EXPECT_EQ(tp->t_rawq.c_cc, TTYHOG - 2);
  EXPECT_EQ(write(m, "\x7f", kNonBlock), 0);
  EXPECT_EQ(tp->t_rawq.c_cc, TTYHOG - 3) << "the erase got through";
  // Without canonical mode the master waits for room instead.
  tp->t_lflag &= ~ICANON;
  // The queue goes from TTYHOG - 3 to TTYHOG - 2, so just one of the two characters is taken. A
  // non-blocking write that made some progress still returns 0; the next one makes none and gets
  // EWOULDBLOCK.
  EXPECT_EQ(write(m, "yy", kNonBlock), 0);
  EXPECT_EQ(write(m, "z", kNonBlock), EWOULDBLOCK);
  EXPECT_EQ(tp->t_rawq.c_cc, TTYHOG - 2);
  EXPECT_EQ(close(s), 0);
  EXPECT_EQ(close(m), 0);
}

}  // namespace
