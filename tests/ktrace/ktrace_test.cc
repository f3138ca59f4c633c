// Kernel tracing over the test file system: the records the writer thread
// appends to a trace file, decoded here from the byte offsets of the trace
// file format (not from the kernel's structures), the pool and its drop
// mark, the ktrace call's rules, and what a failing write stops.
//
// The writer is the kernel process the tracing start-up makes, once per
// binary; it runs whenever the test thread lets threads run (run_all).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "namei_fixture.h"
#include "support/user_memory.h"
#include "kmem_hooks.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kernel.h"
#include "sys/ktrace.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

extern "C" {
// These have C linkage, so the linker compares names only. A signature that drifts from the
// kernel's would still link and then pass wrong arguments.
int kern_readv(struct thread *td, int fd, struct uio *uio);
int kern_writev(struct thread *td, int fd, struct uio *uio);
int sys_utrace(struct thread *td, const uint32_t *args);
void ktrace_init(void *);
}

namespace {

// ---- decoding a trace file by the format's offsets ----

int32_t i32(const std::string &s, size_t at) {
  // Copied rather than read through a cast pointer, because records follow each other without
  // padding: after a lookup of 11 bytes the next header starts 55 bytes on, at an odd distance.
  // The caller must have checked that the bytes from `at` lie within the string.
  int32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}
int16_t i16(const std::string &s, size_t at) {
  int16_t v;
  memcpy(&v, s.data() + at, 2);
  return v;
}

// One decoded record. The header holds the length at 0, the type at 4, padding at 6, the pid at 8,
// the command at 12 (20 bytes) and the tid at 40; bytes 32 to 39 are not examined.
struct record {
  int32_t len;
  uint16_t type;  // with the drop bit
  int32_t pid, tid;
  std::string comm;
  std::string data;  // everything after the 44-byte header
};

// The records of a file; a truncated tail fails the test.
std::vector<record> records(const std::string &file) {
  std::vector<record> out;
  size_t at = 0;
  while (at < file.size()) {
    // The loop condition keeps `at` below the size, so the subtraction cannot wrap.
    if (file.size() - at < 44) {
      ADD_FAILURE() << "truncated header at " << at;
      break;
    }
    record r;
    r.len = i32(file, at);
    r.type = static_cast<uint16_t>(i16(file, at + 4));
    EXPECT_EQ(i16(file, at + 6), 0) << "padding";
    r.pid = i32(file, at + 8);
    // Bounded by the field's 20 bytes, so a name that fills the field without a NUL does not run
    // into what follows.
    r.comm = std::string(file.data() + at + 12, strnlen(file.data() + at + 12, 20));
    r.tid = i32(file, at + 40);
    // At least 44 bytes are known to remain, so this subtraction cannot wrap either. A bad length
    // ends the walk because it is the only way to find the next record; those decoded before it
    // are still returned.
    if (r.len < 0 || file.size() - at - 44 < static_cast<size_t>(r.len)) {
      ADD_FAILURE() << "truncated record at " << at;
      break;
    }
    r.data = file.substr(at + 44, static_cast<size_t>(r.len));
    out.push_back(r);
    // The length counts the data alone: a system call record with 16 bytes of data moves 60 bytes
    // on.
    at += 44 + static_cast<size_t>(r.len);
  }
  return out;
}

// Shared by every test credential through cr_mtxp. It has static storage, so it is initialised by
// the first test only and stays valid between fixtures.
struct mtx cred_mtx;

// The writer's process, by the name the tracing start-up gives it.
struct proc *find_writer() {
  // Returns null when no process has the name. The list lock covers the walk only; the pointer is
  // used after it is dropped, which relies on the writer living as long as the test program.
  struct proc *found = nullptr;
  sx_slock(&allproc_lock);
  for (struct proc *p : iterate(proclist::of(allproc)))
    if (strcmp(p->p_comm, "ktrace") == 0) found = p;
  sx_sunlock(&allproc_lock);
  return found;
}

// Fixture around one trace file. A test sets tracing with ktrace(), makes records through the
// kernel's ktr calls, then calls written() to let the writer empty its queue and to decode the
// result. The credentials are members of the fixture, so traces that refer to them are detached
// before it goes away.
class Ktrace : public NameiTest {
 protected:
  void SetUp() override {
    NameiTest::SetUp();
    // Must come before make_cred, which stores the mutex's address in each credential.
    if (!mtx_initialized(&cred_mtx)) mtx_init(&cred_mtx, "test creds", nullptr, MTX_DEF);
    root_cred = make_cred(0);
    user_cred_ = make_cred(1000);
    // Both the thread and its process get the root credential. Tests later swap only the thread's
    // to act as another user.
    main_.td.td_ucred = main_.p.p_ucred = &root_cred;
    // The writer, the pool and the queue outlive the tests.
    static bool once = (ktrace_init(nullptr), true);
    (void)once;
    writer = find_writer();
    ASSERT_NE(writer, nullptr);
    run_all();  // the writer waits for requests
    mkfile("trace");
    mkdir("dir");
    testfs_mknode(fs, 1, "dev", VCHR);
    // Kept so that file() can read the bytes from the test file system's node, with no open or
    // lookup that would itself be traced.
    trace_ino = ino("trace");
  }
  void TearDown() override {
    // Drains the queue first: a queued request holds its own reference to the trace vnode, which
    // must be gone before the file system is taken down.
    run_all();
    for (struct proc *p : traced) untrace(p);
    // The main process is not made by process(), so it is not in `traced` and needs its own call.
    untrace(&main_.p);
    NameiTest::TearDown();
    // Left until after the base teardown, as processes made by the test point at these credentials
    // until then.
    drop_cred(root_cred);
    drop_cred(user_cred_);
  }
  static struct ucred make_cred(uid_t uid) {
    struct ucred c = {};
    c.cr_uid = c.cr_ruid = c.cr_svuid = uid;
    c.cr_ngroups = 1;
    // A count this high (1,048,576) keeps the kernel's releases from reaching zero, where it would
    // try to free a structure that lives inside the fixture.
    c.cr_ref = 1u << 20;
    c.cr_mtxp = &cred_mtx;
    // Forking from a thread with these counts its processes by user.
    c.cr_uidinfo = uifind(uid);
    // A second lookup although the uid is the same: each field owns one reference, and drop_cred
    // gives both back.
    c.cr_ruidinfo = uifind(uid);
    return c;
  }
  static void drop_cred(struct ucred &c) {
    uifree(c.cr_uidinfo);
    uifree(c.cr_ruidinfo);
  }
  // A kernel process of the test, a child of process 0 unless a parent is
  // given.
  kthread *process(uid_t uid, struct proc *parent = nullptr) {
    // The thread has an empty body and is not started. Many tests need only the process to exist;
    // one that wants it to run sets `body` and calls start.
    kthread *k = spawn(120, [] {}, false);
    // Any uid other than 0 gets the one ordinary credential, whose uid is 1000 whatever number was
    // passed.
    k->p.p_ucred = k->td.td_ucred = uid == 0 ? &root_cred : &user_cred_;
    if (parent != nullptr) {
      // Changing a parent needs the process tree lock held exclusively and the child's own lock,
      // taken in that order.
      sx_xlock(&proctree_lock);
      PROC_LOCK(&k->p);
      proc_reparent(&k->p, parent);
      PROC_UNLOCK(&k->p);
      sx_xunlock(&proctree_lock);
    }
    traced.push_back(&k->p);
    return k;
  }
  // Detaching under the process lock moves the vnode and credential out to the caller, and they
  // are released only after the unlock, since releasing a vnode can sleep and the process mutex
  // must not be held then. TearDown also calls this for processes whose trace is already gone.
  void untrace(struct proc *p) {
    struct vnode *vp;
    struct ucred *cred;
    PROC_LOCK(p);
    ktrace_detach(p, &vp, &cred);
    PROC_UNLOCK(p);
    ktrace_release(vp, cred);
  }
  // Acts with the main thread's current credential. A positive pid names a process and a negative
  // one a process group; the clear operations other than clear-file may pass a null path.
  int ktrace(const char *path, int ops, int facs, int pid) {
    return kern_ktrace(td(), path, SEG_SYS, ops, facs, pid);
  }
  std::string file() { return std::string(fs->nodes[trace_ino].data.begin(), fs->nodes[trace_ino].data.end()); }
  std::vector<record> written() {
    // Records sit in the queue until the writer gets to run; without this the file would still
    // lack them.
    run_all();
    return records(file());
  }
  // Reads the pool size into `old` and, if `set` is not null, changes it. After a change `old`
  // holds the size from before, so seeing the new one takes a second call.
  int sysctl_pool(u_int *old, const u_int *set) {
    size_t len = sizeof *old;
    return kernel_sysctlbyname(td(), "kern.ktrace.request_pool", old, &len, set, set ? sizeof *set : 0, nullptr, 0);
  }

  struct ucred root_cred = {}, user_cred_ = {};
  struct proc *writer = nullptr;
  uint32_t trace_ino = 0;
  // Every process made by process(), so that TearDown can detach whatever a test left traced.
  std::vector<struct proc *> traced;
};

// KTRFAC_ROOT is left out because the kernel adds it when root sets the trace, and KTRFAC_INHERIT
// because it records nothing.
constexpr int kAll = KTRFAC_SYSCALL | KTRFAC_SYSRET | KTRFAC_NAMEI | KTRFAC_GENIO | KTRFAC_PSIG | KTRFAC_CSW |
                     KTRFAC_USER;

TEST_F(Ktrace, EachRecordTypeHasItsLayout) {
  ASSERT_EQ(ktrace("trace", KTROP_SET, kAll, main_.p.p_pid), 0);
  EXPECT_EQ(main_.p.p_traceflag, static_cast<int>(kAll | KTRFAC_ROOT));
  const int32_t args[3] = {7, -1, 0x12345678};
  ktrsyscall(4, 3, args);
  ktrsysret(4, 22, -5);
  ktrnamei("a/long/path");
  ktrnamei("");
  // Each word is a multiple of 0x11, so a swapped or shifted word shows: index 2 must read 0x33.
  struct __sigset mask = {{0x11, 0x22, 0x33, 0x44}};
  ktrpsig(128, 0xbfbfe000u, &mask, 9);
  ktrcsw(1, 1);

  auto rs = written();
  ASSERT_EQ(rs.size(), 6u);
  for (const record &r : rs) {
    EXPECT_EQ(r.pid, main_.p.p_pid);
    EXPECT_EQ(r.tid, main_.td.td_tid);
    EXPECT_EQ(r.comm, main_.p.p_comm);
  }
  // System call: number, argument count, the arguments.
  EXPECT_EQ(rs[0].type, KTR_SYSCALL);
  // Two 16-bit fields and three 32-bit arguments: 4 + 3 * 4 = 16.
  ASSERT_EQ(rs[0].len, 16);
  EXPECT_EQ(i16(rs[0].data, 0), 4);
  EXPECT_EQ(i16(rs[0].data, 2), 3);
  EXPECT_EQ(i32(rs[0].data, 4), 7);
  EXPECT_EQ(i32(rs[0].data, 8), -1);
  EXPECT_EQ(i32(rs[0].data, 12), 0x12345678);
  // Return: number, reserved, error, value.
  EXPECT_EQ(rs[1].type, KTR_SYSRET);
  ASSERT_EQ(rs[1].len, 12);
  EXPECT_EQ(i16(rs[1].data, 0), 4);
  EXPECT_EQ(i16(rs[1].data, 2), 0);
  EXPECT_EQ(i32(rs[1].data, 4), 22);
  EXPECT_EQ(i32(rs[1].data, 8), -5);
  // Lookups: the path without its NUL; an empty one is a bare header.
  EXPECT_EQ(rs[2].type, KTR_NAMEI);
  EXPECT_EQ(rs[2].data, "a/long/path");
  EXPECT_EQ(rs[3].type, KTR_NAMEI);
  EXPECT_EQ(rs[3].len, 0);
  // Signal: 128 stays 128.
  EXPECT_EQ(rs[4].type, KTR_PSIG);
  // Signal, action and code take 12 bytes and the four mask words 16. The code comes before the
  // mask in the file, though the call passes it after.
  ASSERT_EQ(rs[4].len, 28);
  EXPECT_EQ(i32(rs[4].data, 0), 128);
  EXPECT_EQ(static_cast<uint32_t>(i32(rs[4].data, 4)), 0xbfbfe000u);
  EXPECT_EQ(i32(rs[4].data, 8), 9);
  for (int w = 0; w < 4; w++) EXPECT_EQ(i32(rs[4].data, 12 + 4 * w), 0x11 * (w + 1));
  EXPECT_EQ(rs[5].type, KTR_CSW);
  ASSERT_EQ(rs[5].len, 8);
  EXPECT_EQ(i32(rs[5].data, 0), 1);
  EXPECT_EQ(i32(rs[5].data, 4), 1);
  // The file must come to 6 * 44 + 16 + 12 + 11 + 0 + 28 + 8 = 339 bytes; a stray byte at the end
  // would be reported as a truncated header.
  EXPECT_EQ(records(file()).size(), 6u) << "exactly 44 + len bytes each";
}

// The host reader decodes a file the writer wrote, and refuses a cut one.
TEST_F(Ktrace, TheHostReaderDecodesTheFile) {
  ASSERT_EQ(ktrace("trace", KTROP_SET, kAll, main_.p.p_pid), 0);
  const int32_t args[3] = {1, 2, 3};
  ktrsyscall(3, 3, args);
  ktrsysret(3, 0, 10000);
  ktrnamei("");
  struct __sigset mask = {{1, 0, 0, 0}};
  ktrpsig(15, 0, &mask, 0);
  ktrcsw(0, 0);
  run_all();
  u_int one = 1, old = 0, hundred = 100;
  // The queue was drained just before, so all requests are free and the pool really shrinks to
  // one. "kept" takes it, "dropped" finds none, and the next record, "marked", carries the drop
  // bit.
  ASSERT_EQ(sysctl_pool(&old, &one), 0);
  ktrnamei("kept");
  ktrnamei("dropped");
  run_all();
  ktrnamei("marked");
  // The pool outlives the test, so its size is put back for the tests that follow. Growing it
  // while "marked" is still queued does not disturb that request.
  ASSERT_EQ(sysctl_pool(&old, &hundred), 0);
  run_all();
  const std::string bytes = file();

  // Runs the reader script on `data` and returns its exit status, or -1 if it could not be started
  // or was ended by a signal. The output lands in `out`.
  auto run = [](const std::string &data, std::string *out) {
    char path[] = "/tmp/halvern-ktrdump.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // A spawn, not a fork: the test process maps the whole board.
    char outpath[] = "/tmp/halvern-ktrdump-out.XXXXXX";
    int ofd = mkstemp(outpath);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, ofd, 1);
    // Standard error joins standard output in one file, so the checks below can see the reader's
    // messages too.
    posix_spawn_file_actions_adddup2(&fa, ofd, 2);
    char py[] = "python3", *script = const_cast<char *>(KTRDUMP);
    char *argv[] = {py, script, path, nullptr};
    pid_t pid;
    // This value does not decode as a normal exit, so a failed spawn also gives -1 at the return.
    int st = -1;
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) == 0) waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
    close(ofd);
    std::ifstream in(outpath);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(outpath);
    unlink(path);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string out;
  ASSERT_EQ(run(bytes, &out), 0) << out;
  const std::string who = std::to_string(main_.p.p_pid) + " " + main_.p.p_comm + " " + std::to_string(main_.td.td_tid);
  EXPECT_EQ(out, who + " CALL 16 code 3 narg 3 args 0x1,0x2,0x3\n" +
                     who + " RET 12 code 3 error 0 retval 10000\n" +
                     who + " NAMI 0 \"\"\n" +
                     who + " PSIG 28 sig 15 action 0x0 code 0 mask 0x1,0x0,0x0,0x0\n" +
                     who + " CSW 8 in kernel\n" +
                     who + " NAMI 4 \"kept\"\n" +
                     who + " DROP NAMI 6 \"marked\"\n");
  // One byte short leaves the last header whole but only 5 of the 6 bytes of "marked".
  ASSERT_EQ(run(bytes.substr(0, bytes.size() - 1), &out), 1);
  EXPECT_NE(out.find("ktrdump: truncated record at offset"), std::string::npos) << out;
  // Twenty bytes do not fill even the first 44-byte header, so the message is the entire output.
  ASSERT_EQ(run(bytes.substr(0, 20), &out), 1);
  EXPECT_EQ(out, "ktrdump: truncated header at offset 0\n");
}

TEST_F(Ktrace, DescriptorIoAndLookupsAreRecordedWhereTheyHappen) {
  mkfile("big", std::string(10000, 'x'));
  mkfile("out");
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_GENIO | KTRFAC_NAMEI, main_.p.p_pid), 0);
  ASSERT_EQ(kern_open(td(), "big", SEG_SYS, O_RDONLY, 0), 0);
  const int rfd = td()->td_retval[0];
  std::vector<char> buf(10000);
  struct iovec iov = {buf.data(), 10000};
  struct uio uio = {&iov, 1, 0, 10000, SEG_SYS, DIR_READ, td()};
  ASSERT_EQ(kern_readv(td(), rfd, &uio), 0);
  EXPECT_EQ(td()->td_retval[0], 10000);
  ASSERT_EQ(kern_close(td(), rfd), 0);
  // A failed transfer records nothing.
  ASSERT_EQ(kern_open(td(), "out", SEG_SYS, O_WRONLY, 0), 0);
  const int fd = td()->td_retval[0];
  fs->fail[&vop_write_desc] = EIO;
  const char hello[] = "hello";
  struct iovec wiov = {const_cast<char *>(hello), 5};
  struct uio wuio = {&wiov, 1, 0, 5, SEG_SYS, DIR_WRITE, td()};
  EXPECT_EQ(kern_writev(td(), fd, &wuio), EIO);
  fs->fail.erase(&vop_write_desc);
  // Both structures are built again, because a transfer may advance them even when it fails.
  wiov = {const_cast<char *>(hello), 5};
  wuio = {&wiov, 1, 0, 5, SEG_SYS, DIR_WRITE, td()};
  ASSERT_EQ(kern_writev(td(), fd, &wuio), 0);
  ASSERT_EQ(kern_close(td(), fd), 0);

  auto rs = written();
  // One lookup and one transfer for each file; the closes and the failed write add nothing.
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].type, KTR_NAMEI);
  EXPECT_EQ(rs[0].data, "big");
  EXPECT_EQ(rs[1].type, KTR_GENIO);
  // The descriptor and the direction take 8 bytes ahead of the data, and the data is cut at 4096
  // although the read itself returned all 10,000.
  ASSERT_EQ(rs[1].len, 8 + 4096) << "a 10,000-byte read carries genio_size bytes";
  EXPECT_EQ(i32(rs[1].data, 0), rfd);
  // Direction 0 is a read; the write further down has 1.
  EXPECT_EQ(i32(rs[1].data, 4), 0);
  EXPECT_EQ(rs[1].data.substr(8), std::string(4096, 'x'));
  EXPECT_EQ(rs[2].data, "out");
  EXPECT_EQ(rs[3].type, KTR_GENIO);
  EXPECT_EQ(i32(rs[3].data, 4), 1);
  EXPECT_EQ(rs[3].data.substr(8), "hello");
}

TEST_F(Ktrace, UserRecordsUpToTheirLimit) {
  user_memory um(3 * 4096, 0x10000000, td());
  memset(um.bytes(), 'u', 4096);
  const uint32_t at = um.base();
  uint32_t args[2] = {at, 2048};
  EXPECT_EQ(sys_utrace(td(), args), 0) << "untraced: nothing, no error";
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_USER, main_.p.p_pid), 0);
  EXPECT_EQ(sys_utrace(td(), args), 0);
  // 2048 bytes is the most a user record may carry, so one byte more is refused.
  args[1] = 2049;
  EXPECT_EQ(sys_utrace(td(), args), EINVAL);
  // Starts 4 bytes before the end of the mapped memory and asks for 8, so the second half cannot
  // be copied in. Neither refused call may leave a record, hence the single one below.
  args[0] = um.end() - 4;
  args[1] = 8;
  EXPECT_EQ(sys_utrace(td(), args), EFAULT);
  auto rs = written();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].type, KTR_USER);
  EXPECT_EQ(rs[0].data, std::string(2048, 'u'));
}

TEST_F(Ktrace, RecordsOfSeveralProcessesKeepTheirQueueOrder) {
  kthread *a = process(0), *b = process(0), *c = process(0);
  for (struct proc *p : {&a->p, &b->p, &c->p, &main_.p})
    ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_NAMEI | KTRFAC_CSW, p->p_pid), 0);
  auto run = [&](kthread *k, const char *name) {
    // The body is set before the thread starts. It captures only the pointer, which is enough
    // because the names are string literals.
    k->body = [name] { ktrnamei(name); };
    start(k);
    // Lets each thread finish before the next record is made, which fixes the queue order that the
    // test compares.
    run_all();
  };
  run(a, "a");
  run(b, "b");
  ktrnamei("main");
  run(c, "c");
  std::vector<std::string> order;
  for (const record &r : written()) {
    EXPECT_NE(r.pid, writer->p_pid) << "the writer records nothing of its own";
    // Context switch records fall in between depending on scheduling, so only lookups are
    // compared.
    if (r.type == KTR_NAMEI) order.push_back(std::to_string(r.pid) + ":" + r.data);
  }
  auto at = [](kthread *k, const char *n) { return std::to_string(k->p.p_pid) + ":" + n; };
  EXPECT_EQ(order, (std::vector<std::string>{at(a, "a"), at(b, "b"), at(&main_, "main"), at(c, "c")}));
}

TEST_F(Ktrace, AnEmptyPoolDropsAndMarksTheNextRecord) {
  u_int old = 0, one = 1, hundred = 100;
  ASSERT_EQ(sysctl_pool(&old, &one), 0);
  // Holds only if earlier tests in the same process put the pool back to 100; this one does so at
  // its end.
  EXPECT_EQ(old, 100u);
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_NAMEI, main_.p.p_pid), 0);
  // Discards console output from before, so the comparison below sees only what the empty pool
  // prints.
  take_kout();
  ktrnamei("first");    // takes the only request; the writer has not run
  ktrnamei("dropped");
  ktrnamei("dropped too");
  EXPECT_EQ(take_kout(), "Out of ktrace request objects.\n") << "announced once";
  // The writer finishes "first" and its request returns to the pool, so "after" can be recorded.
  run_all();
  ktrnamei("after");
  auto rs = written();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].type, KTR_NAMEI);
  EXPECT_EQ(rs[0].data, "first");
  EXPECT_EQ(rs[1].type, KTR_NAMEI | KTR_DROP);
  EXPECT_EQ(rs[1].data, "after");
  // The pending mark is cleared once a record has carried it; otherwise every later record would
  // claim a drop.
  EXPECT_EQ(main_.p.p_traceflag & KTRFAC_DROP, 0);

  // Shrinking with requests in use takes only the free ones; the old size
  // is reported and the call succeeds.
  u_int three = 3, none = 0;
  ASSERT_EQ(sysctl_pool(&old, &three), 0);
  EXPECT_EQ(old, 1u);
  ktrnamei("held 1");
  ktrnamei("held 2");
  // Of three requests two are queued and one is free, so asking for zero removes one and leaves
  // two.
  ASSERT_EQ(sysctl_pool(&old, &none), 0);
  EXPECT_EQ(old, 3u);
  ASSERT_EQ(sysctl_pool(&old, nullptr), 0);
  EXPECT_EQ(old, 2u) << "the two in use stay";
  run_all();
  ASSERT_EQ(sysctl_pool(&old, &hundred), 0);
  ASSERT_EQ(sysctl_pool(&old, nullptr), 0);
  EXPECT_EQ(old, 100u);
}

TEST_F(Ktrace, TheCallsRules) {
  // Every kernel process descends from process 0: the tree to descend is
  // one of the test's own.
  kthread *top = process(0);
  kthread *child = process(0, &top->p);
  kthread *grandchild = process(0, &child->p);
  kthread *other = process(1000);
  // A process of root's other than the caller's own (a process may always
  // trace itself).
  kthread *roots = process(0);
  struct Case {
    const char *what;
    const char *path;
    int ops, facs, pid;
    int error;
  } cases[] = {
      {"no facilities", "trace", KTROP_SET, 0, main_.p.p_pid, EINVAL},
      {"no facilities, clear", "trace", KTROP_CLEAR, 0, main_.p.p_pid, EINVAL},
      {"a directory: the open for writing refuses it", "dir", KTROP_SET, KTRFAC_USER, main_.p.p_pid, EISDIR},
      {"not a regular file", "dev", KTROP_SET, KTRFAC_USER, main_.p.p_pid, EACCES},
      {"no such file", "missing", KTROP_SET, KTRFAC_USER, main_.p.p_pid, ENOENT},
      {"no such process", "trace", KTROP_SET, KTRFAC_USER, 99999, ESRCH},
      {"no such group", "trace", KTROP_SET, KTRFAC_USER, -99999, ESRCH},
      {"root mark alone is no facility", "trace", KTROP_SET, static_cast<int>(KTRFAC_ROOT), main_.p.p_pid, EINVAL},
  };
  for (const Case &c : cases) EXPECT_EQ(ktrace(c.path, c.ops, c.facs, c.pid), c.error) << c.what;
  // None of the refused calls may leave a facility set on the process.
  EXPECT_EQ(main_.p.p_traceflag, 0);

  // Descend reaches every descendant.
  ASSERT_EQ(ktrace("trace", KTROP_SET | KTRFLAG_DESCEND, KTRFAC_USER | KTRFAC_INHERIT, top->p.p_pid), 0);
  for (struct proc *p : {&top->p, &child->p, &grandchild->p}) {
    EXPECT_EQ(p->p_traceflag & KTRFAC_USER, KTRFAC_USER);
    EXPECT_NE(p->p_tracevp, nullptr);
    // The trace keeps the credential of the caller that set it, not that of the traced process.
    EXPECT_EQ(p->p_tracecred, &root_cred);
  }
  EXPECT_EQ(other->p.p_traceflag, 0);
  // Inherit: a forked child gets the trace; without the bit it does not.
  kthread *forked = process(0);
  ktrace_fork(&child->p, &forked->p);
  EXPECT_EQ(forked->p.p_traceflag, child->p.p_traceflag);
  EXPECT_EQ(forked->p.p_tracevp, child->p.p_tracevp);
  kthread *plain = process(0);
  // KTRFAC_INHERIT can be cleared by itself and the child stays traced through KTRFAC_USER, so the
  // next fork shows the effect of the missing bit alone.
  ASSERT_EQ(ktrace(nullptr, KTROP_CLEAR, KTRFAC_INHERIT, child->p.p_pid), 0);
  ktrace_fork(&child->p, &plain->p);
  EXPECT_EQ(plain->p.p_traceflag, 0);
  EXPECT_EQ(plain->p.p_tracevp, nullptr);
  // Clearing the last facility takes the file away.
  ASSERT_EQ(ktrace(nullptr, KTROP_CLEAR, KTRFAC_USER, grandchild->p.p_pid), 0);
  // The descending set had also given this process KTRFAC_INHERIT and the root mark. Neither
  // records anything, so both go with the last facility that does.
  EXPECT_EQ(grandchild->p.p_traceflag, 0);
  EXPECT_EQ(grandchild->p.p_tracevp, nullptr);

  // A trace root set cannot be cleared by an ordinary user, even on the
  // user's own process; the user's own trace carries no root mark.
  fs->nodes[trace_ino].mode = 0666;
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_USER, other->p.p_pid), 0);
  td()->td_ucred = &user_cred_;
  EXPECT_EQ(ktrace(nullptr, KTROP_CLEAR, KTRFAC_USER, other->p.p_pid), EPERM);
  // Several processes still carry traces that root set to this file, and an ordinary user may not
  // stop those.
  EXPECT_EQ(ktrace("trace", KTROP_CLEARFILE, 0, 0), EPERM);
  EXPECT_EQ(other->p.p_traceflag, static_cast<int>(KTRFAC_USER | KTRFAC_ROOT));
  // The file's mode lets this user write it, so the refusal comes from the check on the target
  // process.
  EXPECT_EQ(ktrace("trace", KTROP_SET, KTRFAC_USER, roots->p.p_pid), EPERM) << "root's process";
  td()->td_ucred = &root_cred;
  // Root removes its own trace first, so that the one the user sets next starts without the root
  // mark.
  ASSERT_EQ(ktrace(nullptr, KTROP_CLEAR, KTRFAC_USER, other->p.p_pid), 0);
  td()->td_ucred = &user_cred_;
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_USER, other->p.p_pid), 0);
  EXPECT_EQ(other->p.p_traceflag, KTRFAC_USER);
  EXPECT_EQ(ktrace_isroot(&other->p), 0);
  td()->td_ucred = &root_cred;

  // Clear-file with no facilities stops every trace to the file.
  ASSERT_EQ(ktrace("trace", KTROP_CLEARFILE, 0, 0), 0);
  // These four were still traced; the grandchild and the plain fork had lost or never had a trace.
  for (struct proc *p : {&top->p, &child->p, &forked->p, &other->p}) {
    EXPECT_EQ(p->p_traceflag, 0);
    EXPECT_EQ(p->p_tracevp, nullptr);
  }
}

TEST_F(Ktrace, AFailingWriteStopsEveryTraceToTheFile) {
  kthread *other = process(0);
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_NAMEI, main_.p.p_pid), 0);
  ASSERT_EQ(ktrace("trace", KTROP_SET, KTRFAC_NAMEI, other->p.p_pid), 0);
  struct vnode *vp = main_.p.p_tracevp;
  ASSERT_NE(vp, nullptr);
  vref(vp);  // ours, so the count can be read afterwards
  // Read while both traces are set and nothing is queued. The two requests made later take and
  // drop their own references, so the final count is lower by the two traces alone.
  const int use_before = vp->v_usecount;
  fs->fail[&vop_write_desc] = ENOSPC;
  kmem::log().clear();
  ktrnamei("fails");
  // Queued before the writer runs, so it is already waiting when the first write fails with ENOSPC
  // (28).
  ktrnamei("queued behind it");
  run_all();
  EXPECT_EQ(kmem::log(), (std::vector<std::pair<int, std::string>>{
                                   {LOG_NOTICE, "ktrace write failed, errno 28, tracing stopped\n"}}))
      << "once: the queued record is dropped, not written";
  fs->fail.erase(&vop_write_desc);
  // The other process made no record at all, yet it loses its trace too, because the failure stops
  // tracing by file and not by process.
  for (struct proc *p : {&main_.p, &other->p}) {
    EXPECT_EQ(p->p_traceflag, 0);
    EXPECT_EQ(p->p_tracevp, nullptr);
    EXPECT_EQ(p->p_tracecred, nullptr);
  }
  EXPECT_TRUE(file().empty()) << "the queued record was dropped";
  EXPECT_EQ(vp->v_usecount, use_before - 2) << "the references of both traces and both requests released";
  vrele(vp);
}

}  // namespace
