// The process file system: which nodes a process directory shows for its
// marks and kind, the exact texts of status, limits, command line and the
// identity files, the control file's commands and signals, the register
// files, set-id modes and the stop-event ioctls of "mem".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fs/procfs/procfs.h"
#include "machine/frame.h"
#include "machine/reg.h"
#include "procfs_fixture.h"
#include "sys/errno.h"
#include "sys/kinfo_proc.h"
#include "sys/mount.h"
#include "sys/pcpu.h"
#include "sys/sbuf.h"
#include "sys/signal.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Signals posted through psignal: (pid, signal).
std::vector<std::pair<int, int>> posted;

// The executable marks' values for the identity files.
uint16_t provider_id = 0x2a;
uint32_t origin_id = 0xdeadbeef;

}  // namespace

// Records the call and does nothing else, so a signalled process keeps its flags and exit status.
// The tests set those by hand where a real signal would have changed them, and compare the whole
// vector, which also shows that nothing extra was posted.
extern "C" void __wrap_halvern_psignal(struct proc *p, int sig) { posted.push_back({p->p_pid, sig}); }

extern "C" int __wrap_provider_info_get_proc_provider_id(struct proc *p, uint16_t *id) {
  // The comma expression stores 0 and then returns 0: a process without the mark is a success with
  // id 0, not an error.
  if ((p->p_rtflags & PXF_PROVIDER) == 0) return *id = 0, 0;
  *id = provider_id;
  return 0;
}
extern "C" int __wrap_provider_info_get_proc_provider_prefix(struct proc *p, char *buf, size_t *len) {
  // Unlike the two id lookups, a missing mark is an error here, and neither buf nor *len is
  // touched.
  if ((p->p_rtflags & PXF_PROVIDER) == 0) return ENOENT;
  // *len is read as the buffer's size, and snprintf cuts the text to fit with its NUL. The length
  // is not written back.
  std::snprintf(buf, *len, "%s", "acme/");
  return 0;
}
extern "C" int __wrap_origin_info_get_proc_origin_id(struct proc *p, uint32_t *id) {
  if ((p->p_rtflags & PXF_ORIGIN) == 0) return *id = 0, 0;
  *id = origin_id;
  return 0;
}

namespace {

// Fixture for the tests below: a fresh procfs mount for each test, with helpers that look up a
// path, do one transfer and release the vnode. The base SetUp must run first, since it loads the
// pseudofs module and empties the process table that the mount shows.
class Procfs : public PfsMount {
 protected:
  void SetUp() override {
    PfsMount::SetUp();
    // The static's initializer runs once per program, so procfs is registered by the first test
    // and the later ones only look at the stored result. The mount, by contrast, is made anew each
    // time because tear-down unmounts it.
    static bool registered = [] { return vfs_register(&procfs_vfsconf) == 0; }();
    ASSERT_TRUE(registered);
    mp = mount_pfs(&procfs_vfsconf);
    ASSERT_NE(mp, nullptr);
    posted.clear();
    take_kout();
  }
  // The vnode comes back locked and referenced, so a caller that gets one must vput it; on null
  // there is nothing to release.
  struct vnode *at(const std::string &p, int *error = nullptr) { return path(mp, p, error); }
  std::string text_of(const std::string &p, int *error = nullptr, int64_t offset = 0) {
    std::string out;
    struct vnode *vp = at(p, error);
    // The marker keeps a failed lookup apart from a file that reads as empty; *error then holds
    // the lookup's error.
    if (vp == nullptr) return "<none>";
    int e = read(vp, &out, offset);
    if (error != nullptr) *error = e;
    vput(vp);
    return out;
  }
  // Returns the lookup's error or the write's through the same value, so an ENOENT here would mean
  // that the node was not found rather than refused.
  int write_to(const std::string &p, const std::string &text) {
    int e = 0;
    struct vnode *vp = at(p, &e);
    if (vp == nullptr) return e;
    e = write(vp, text);
    vput(vp);
    return e;
  }
  // A status line made by the handler directly.
  std::string status(struct proc *p) {
    // The buffer has a fixed length and does not grow. sbuf_finish has to come before sbuf_data,
    // as it ends the string, and the text is copied out before sbuf_delete frees it.
    struct sbuf *sb = sbuf_new(nullptr, nullptr, 1024, SB_FIXEDLEN);
    EXPECT_EQ(procfs_doprocstatus(curthread, p, nullptr, sb, nullptr), 0);
    sbuf_finish(sb);
    std::string s = sbuf_data(sb);
    sbuf_delete(sb);
    return s;
  }
  struct mount *mp = nullptr;
};

// The order matters, because names() is compared element by element: a directory lists its newest
// node first and the two dot entries last.
const std::vector<std::string> kAllNodes = {"origin-id", "provider-prefix", "devprefix", "provider-id", "devid",
                                            "file",      "status",          "rlimit",    "regs",        "notepg",
                                            "note",      "mem",             "map",       "fpregs",      "etype",
                                            "dbregs",    "ctl",             "cmdline",   "..",          "."};

// Works on its own copy and keeps the order of what is left, so the result can be compared
// directly with a listing.
std::vector<std::string> without(std::vector<std::string> all, const std::vector<std::string> &gone) {
  std::erase_if(all, [&](const std::string &n) { return std::find(gone.begin(), gone.end(), n) != gone.end(); });
  return all;
}

// Each case gets a process of its own, and the marks are set before its directory is first looked
// up. Either mark shows only its own nodes, and P_SYSTEM hides the nodes of both even when both
// are set.
TEST_F(Procfs, ProcessDirectoryNodesFollowMarksAndKind) {
  const std::vector<std::string> marks = {"devid", "provider-id", "devprefix", "provider-prefix"};
  const std::vector<std::string> system = {"map", "file", "dbregs", "fpregs", "mem", "note", "notepg", "regs"};
  struct {
    const char *what;
    int rtflags, flags;
    std::vector<std::string> expected;
  } cases[] = {
      {"unmarked", 0, 0, without(kAllNodes, {"devid", "provider-id", "devprefix", "provider-prefix", "origin-id"})},
      {"provider", PXF_PROVIDER, 0, without(kAllNodes, {"origin-id"})},
      {"origin", PXF_ORIGIN, 0, without(kAllNodes, marks)},
      {"both", PXF_PROVIDER | PXF_ORIGIN, 0, kAllNodes},
      {"system", PXF_PROVIDER | PXF_ORIGIN, P_SYSTEM,
       without(without(kAllNodes, system), {"devid", "provider-id", "devprefix", "provider-prefix", "origin-id"})},
  };
  // Pids run from 20 for "unmarked" to 24 for "system"; the two lookups after the loop depend on
  // this numbering.
  pid_t pid = 20;
  for (auto &c : cases) {
    struct proc *p = add_process(pid, c.what);
    p->p_rtflags = c.rtflags;
    p->p_flag = c.flags;
    struct vnode *dir = at(std::to_string(pid));
    ASSERT_NE(dir, nullptr) << c.what;
    EXPECT_EQ(names(dir), c.expected) << c.what;
    vput(dir);
    pid++;
  }
  // A hidden node is not found either.
  int e;
  EXPECT_EQ(at("20/provider-id", &e), nullptr);
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(at("24/map", &e), nullptr);
  EXPECT_EQ(e, ENOENT);
}

TEST_F(Procfs, RootListsProcessesAndCurproc) {
  add_process(1, "init");
  struct vnode *root = at("");
  // The newest process comes first, so 1 stands before 10, the pid that process 0 has during a
  // test.
  EXPECT_EQ(names(root), (std::vector<std::string>{"1", "10", "curproc", "..", "."}));
  vput(root);
  struct vnode *cur = at("curproc");
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->v_type, VLNK);
  std::string target;
  EXPECT_EQ(readlink(cur, &target), 0);
  EXPECT_EQ(target, "10");
  vput(cur);
}

TEST_F(Procfs, StatusLine) {
  struct proc *init = add_process(1, "init");
  std::string line = text_of("1/status");
  // rfind with position 0 can match only at the start, so this is a prefix test. The parent, group
  // and session ids are 0 because add_process leaves the process without a parent or group.
  EXPECT_EQ(line.rfind("init 1 0 0 0 - noflags ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(" nochan 0 0 0,0 -\n")) << line;  // root, in group 0

  // Escapes, parent, the wait message and the credential's ids and groups.
  struct proc *p = add_process(7, "");
  // Space, backslash and 127 come out as three octal digits, while '~' stays. 0xc8 is a negative
  // char, -56, which widens to 0xffffffc8 and prints as \37777777710.
  const char comm[] = {'a', ' ', 'b', '\\', char(0xc8), char(127), '~', 0};
  std::memcpy(p->p_comm, comm, sizeof comm);
  p->p_pptr = init;
  // Static because the process points at it after the test body has returned, until tear-down puts
  // the saved credential back.
  static struct ucred cred = {};
  cred.cr_uid = 5;
  cred.cr_ruid = 6;
  cred.cr_rgid = 7;
  cred.cr_ngroups = 2;
  cred.cr_groups[0] = 8;
  cred.cr_groups[1] = 9;
  p->p_ucred = &cred;
  struct thread *td = FIRST_THREAD_IN_PROC(p);
  static int chan;
  td->td_wchan = &chan;
  td->td_wmesg = "pause";
  // stats_ is shared by the test's processes. The start is counted from boot, so 100 seconds after
  // a boot time of 1000 shows as 1100, with the 250 microseconds unchanged.
  stats_.p_start = {100, 250};
  boottime = {1000, 0};
  std::string s = status(p);
  td->td_wchan = nullptr;
  EXPECT_EQ(s.rfind("a\\040b\\134\\37777777710\\177~ 7 1 0 0 - noflags ", 0), 0u) << s;
  EXPECT_NE(s.find(" 1100,250 "), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with(" pause 5 6 7,8,9 -\n")) << s;

  // An empty name still shows its first byte; a swapped-out process has no times.
  std::memset(p->p_comm, 0, sizeof p->p_comm);
  // Cleared only around the call. Start, user and system time then each print as -1,-1.
  p->p_sflag &= ~PS_INMEM;
  s = status(p);
  p->p_sflag |= PS_INMEM;
  EXPECT_EQ(s.rfind("\\000 7 1 0 0 - noflags -1,-1 -1,-1 -1,-1 nochan ", 0), 0u) << s;
}

TEST_F(Procfs, RlimitHasElevenLines) {
  struct proc *p = add_process(7, "seven");
  // add_process sets each limit to RLIM_INFINITY, which prints as -1, so only the two lines
  // changed here show other numbers.
  p->p_limit->pl_rlimit[RLIMIT_CPU] = {100, 200};
  p->p_limit->pl_rlimit[RLIMIT_NOFILE] = {64, RLIM_INFINITY};
  EXPECT_EQ(text_of("7/rlimit"),
            "cpu 100 200\nfsize -1 -1\ndata -1 -1\nstack -1 -1\ncore -1 -1\nrss -1 -1\nmemlock -1 -1\n"
            "nproc -1 -1\nnofile 64 -1\nsbsize -1 -1\nvmem -1 -1\n");
}

TEST_F(Procfs, CommandLineTypeAndFile) {
  // The name has 21 characters and the file shows the first 19. Without saved arguments the
  // command line falls back to this name.
  struct proc *p = add_process(7, "a-command-name-of-19x");
  EXPECT_EQ(text_of("7/cmdline"), "a-command-name-of-1");
  static const char args[] = "ls\0-l\0";
  // sizeof args counts the literal's own closing NUL, so one is taken off: 6 bytes, "ls" and "-l"
  // each with a NUL. The expected string is built with a length for the same reason, since it
  // holds NULs inside.
  p->p_args = pargs_alloc(sizeof args - 1);
  std::memcpy(p->p_args->ar_args, args, sizeof args - 1);
  EXPECT_EQ(text_of("7/cmdline"), std::string(args, sizeof args - 1));
  pargs_drop(p->p_args);
  p->p_args = nullptr;
  // add_process leaves p_sysent null, so there is no system-call vector to name a type from.
  EXPECT_EQ(text_of("7/etype"), "Not Available\n");
  struct vnode *file = at("7/file");
  std::string target;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(readlink(file, &target), 0);
  EXPECT_EQ(target, "unknown");
  vput(file);
}

TEST_F(Procfs, IdentityFiles) {
  struct proc *p = add_process(7, "marked");
  p->p_rtflags = PXF_PROVIDER | PXF_ORIGIN;
  EXPECT_EQ(text_of("7/provider-id"), "0x2a\n");
  // A read that starts past the first byte gets nothing, not the rest of the value.
  EXPECT_EQ(text_of("7/provider-id", nullptr, 1), "");
  EXPECT_EQ(text_of("7/provider-prefix"), "acme/");
  EXPECT_EQ(text_of("7/origin-id"), "0xdeadbeef\n");
  // Zero prints without the "0x". The variable is global to the program, so it is set back for the
  // checks that follow.
  provider_id = 0;
  EXPECT_EQ(text_of("7/provider-id"), "0\n");
  provider_id = 0x2a;
  struct vnode *link = at("7/devid");
  std::string target;
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(readlink(link, &target), 0);
  EXPECT_EQ(target, "provider-id");
  vput(link);
  EXPECT_EQ(write_to("7/provider-id", "x"), EBADF);
}

TEST_F(Procfs, ControlFile) {
  struct proc *init = add_process(1, "init");
  struct proc *p = add_process(7, "seven");
  ::list<struct proc, &proc::p_sibling>::of(init->p_children).insert_head(p);
  // Both halves of the link, the child list and p_pptr, are made by hand. Attach moves the process
  // to the writer and keeps the old parent's pid in p_oppid, from which detach returns it to init.
  p->p_pptr = init;
  struct proc *traced = add_process(8, "traced");
  traced->p_flag |= P_TRACED;
  struct {
    const char *path, *text;
    int error;
  } cases[] = {
      {"10/ctl", "attach\n", EINVAL}, {"8/ctl", "attach", EBUSY},   {"7/ctl", "Attach", EOPNOTSUPP},
      {"7/ctl", "run", EBUSY}, {"7/ctl", "step", EBUSY},
      {"7/ctl", "detach", 0},         {"7/ctl", "sigkill", EOPNOTSUPP}, {"7/ctl", "kill\n\t ", 0},
  };
  // Process 7 stays untraced throughout: run and step are refused, yet detach succeeds. Process 10
  // is the writer itself and cannot attach to itself. Words are case-sensitive, signals go without
  // "sig", and trailing blanks are dropped.
  for (auto &c : cases) EXPECT_EQ(write_to(c.path, c.text), c.error) << c.path << " " << c.text;
  EXPECT_EQ(write_to("7/ctl", std::string("kill\0", 5)), EOPNOTSUPP);  // compared with its NUL
  EXPECT_EQ(posted, (std::vector<std::pair<int, int>>{{7, SIGKILL}}));
  EXPECT_NE(kout().find("procfs: got a sigkill\n"), std::string::npos);
  int e;
  EXPECT_EQ(text_of("7/ctl", &e), "");
  EXPECT_EQ(e, EBADF);

  // Attach: traced, stopped by a signal, and the writer's child until detach.
  posted.clear();
  EXPECT_EQ(write_to("7/ctl", "attach\n"), 0);
  EXPECT_NE(take_kout().find("procfs: got a attach command\n"), std::string::npos);
  EXPECT_TRUE(p->p_flag & P_TRACED);
  EXPECT_EQ(p->p_pptr, &main_.p);
  EXPECT_EQ(p->p_oppid, 1);
  EXPECT_EQ(posted, (std::vector<std::pair<int, int>>{{7, SIGSTOP}}));
  // A traced, stopped child takes a signal as its exit status.
  posted.clear();
  // The recorded SIGSTOP stopped nothing, so the flag is set by hand. Both "usr1" and "run" clear
  // it, which is why it is set again between them.
  p->p_flag |= P_STOPPED_SIG;
  EXPECT_EQ(write_to("7/ctl", "usr1"), 0);
  EXPECT_EQ(p->p_xstat, SIGUSR1);
  EXPECT_FALSE(p->p_flag & P_STOPPED_SIG);
  EXPECT_TRUE(posted.empty());
  p->p_flag |= P_STOPPED_SIG;
  EXPECT_EQ(write_to("7/ctl", "run"), 0);
  EXPECT_FALSE(p->p_flag & P_STOPPED_SIG);
  EXPECT_EQ(write_to("7/ctl", "detach"), 0);
  EXPECT_FALSE(p->p_flag & P_TRACED);
  EXPECT_EQ(p->p_pptr, init);
  EXPECT_EQ(p->p_oppid, 0);
}

TEST_F(Procfs, RegisterFiles) {
  struct proc *p = add_process(7, "seven");
  // The low two bits of 0x33 are 3, the user privilege level. The partial write further down
  // leaves this field as it is in the frame.
  FIRST_THREAD_IN_PROC(p)->td_frame->tf_cs = 0x33;  // a user code selector
  struct vnode *regs = at("7/regs");
  struct vnode *dbregs = at("7/dbregs");
  ASSERT_NE(regs, nullptr);
  ASSERT_NE(dbregs, nullptr);
  std::string out;
  EXPECT_EQ(read(regs, &out), 0);
  EXPECT_EQ(out.size(), sizeof(struct reg));
  EXPECT_EQ(read(dbregs, &out), 0);
  EXPECT_EQ(out.size(), sizeof(struct dbreg));
  // A running process's general registers cannot be written; its debug
  // registers can, and every access starts at the beginning.
  EXPECT_EQ(write(regs, std::string(4, '\0')), EBUSY);
  struct dbreg want = {};
  // Starting from the bytes just read leaves the other debug registers unchanged. Bit 0 of dr7
  // enables the breakpoint whose address is in dr0, and only that bit is compared afterwards.
  std::memcpy(&want, out.data(), sizeof want);
  want.dr[0] = 0x1000;
  want.dr[7] = 0x1;
  EXPECT_EQ(write(dbregs, std::string(reinterpret_cast<char *>(&want), sizeof want)), 0);
  EXPECT_EQ(read(dbregs, &out), 0);
  ASSERT_EQ(out.size(), sizeof want);
  struct dbreg got;
  std::memcpy(&got, out.data(), sizeof got);
  EXPECT_EQ(got.dr[0], 0x1000u);
  EXPECT_EQ(got.dr[7] & 0x1, 0x1u);
  // Stopped, the written bytes overlay the set and reach the thread.
  p->p_flag |= P_STOPPED_SIG;
  struct reg r;
  ASSERT_EQ(read(regs, &out), 0);
  std::memcpy(&r, out.data(), sizeof r);
  r.r_eax = 0x1234;
  // Writes only the front of the structure, up to and including r_eax; the registers after it keep
  // their current values.
  EXPECT_EQ(write(regs, std::string(reinterpret_cast<char *>(&r), offsetof(struct reg, r_eax) + 4)), 0);
  EXPECT_EQ(FIRST_THREAD_IN_PROC(p)->td_frame->tf_eax, 0x1234u);
  vput(regs);
  vput(dbregs);
}

TEST_F(Procfs, SetIdProcessesHideTheirDebugFiles) {
  struct proc *p = add_process(7, "seven");
  struct {
    const char *node;
    uint16_t mode, setid_mode;
  } cases[] = {
      {"ctl", 0200, 0}, {"mem", 0600, 0}, {"regs", 0600, 0}, {"fpregs", 0600, 0}, {"dbregs", 0600, 0},
      {"note", 0200, 0}, {"status", 0444, 0444}, {"", 0555, 0},
  };
  for (int setid = 0; setid < 2; setid++) {
    // Replaces the whole flag word. The lookups succeed in both rounds: set-id takes away a node's
    // mode bits, not its name, and status keeps 0444. The empty name stands for the process
    // directory.
    p->p_flag = setid ? P_SUGID : 0;
    for (auto &c : cases) {
      struct vnode *vp = at(std::string("7/") + c.node);
      ASSERT_NE(vp, nullptr) << c.node;
      struct vattr va;
      ASSERT_EQ(VOP_GETATTR(vp, &va, curthread->td_ucred, curthread), 0);
      EXPECT_EQ(va.va_mode, setid ? c.setid_mode : c.mode) << c.node << " set-id " << setid;
      vput(vp);
    }
  }
}

TEST_F(Procfs, MemIoctls) {
  struct proc *p = add_process(7, "seven");
  struct vnode *mem = at("7/mem");
  ASSERT_NE(mem, nullptr);
  // The array carries the argument in and the answer out. All five words are copied even on an
  // error, so out must have room for five.
  auto ioctl = [&](u_long cmd, uint32_t arg, uint32_t *out = nullptr) {
    uint32_t data[5] = {arg};
    int e = VOP_IOCTL(mem, cmd, data, 0, curthread->td_ucred, curthread);
    if (out != nullptr) std::memcpy(out, data, sizeof data);
    return e;
  };
  struct {
    u_long cmd;
    uint32_t arg;
    int error;
    int stops, pfsflags;
  } cases[] = {
      {0x20007001, 0x5, 0, 0x5, 0},  {0x80007001, 0x8, 0, 0xd, 0}, {0x20007002, 0x1, 0, 0xc, 0},
      {0x80007002, 0x4, 0, 0x8, 0},  {0x20007003, 0x1, 0, 0x8, 1}, {0x80007003, 0x103, 0, 0x8, 3},
      {0x20007005, 300, 0, 0x8, 3},  {0x40047008, 0, ENOTTY, 0x8, 3},
  };
  // The rows build on each other and must stay in order: stops go from 0x5 to 0xd by adding 0x8,
  // to 0xc by clearing 0x1, then to 0x8 by clearing 0x4.
  for (auto &c : cases) {
    EXPECT_EQ(ioctl(c.cmd, c.arg), c.error) << std::hex << c.cmd;
    EXPECT_EQ(p->p_stops, c.stops) << std::hex << c.cmd;
    EXPECT_EQ(p->p_pfsflags, c.pfsflags) << std::hex << c.cmd;
  }
  uint32_t out[5];
  EXPECT_EQ(ioctl(0x40047007, 0, out), 0);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(ioctl(0x40147006, 0, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{1, 0, 0x8, 0, 0}));
  // Stopped at an event: the status shows it, and continuing checks the signal.
  p->p_step = 1;
  p->p_stype = 0x8;
  p->p_xstat = 5;
  // p_step is already 1, so the status comes back with a first word of 0 instead of 1, and the
  // last two words are p_stype and p_xstat.
  EXPECT_EQ(ioctl(0x40147004, 0, out), 0);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 5), (std::vector<uint32_t>{0, 0, 0x8, 0x8, 5}));
  // The same command took 300 in the table while p_step was 0. Now the number is checked, and a
  // refused one leaves the process stopped.
  EXPECT_EQ(ioctl(0x20007005, 129), EINVAL);
  EXPECT_EQ(p->p_step, 1);
  EXPECT_EQ(ioctl(0x20007005, SIGCONT), 0);
  EXPECT_EQ(p->p_step, 0);
  EXPECT_EQ(posted, (std::vector<std::pair<int, int>>{{7, SIGCONT}}));
  // The last close ends the stop events unless they linger.
  p->p_step = 1;
  // The flags are still 3 from the table, so this close keeps the stop events. Once the next ioctl
  // clears the flag, a second close drops them and resets p_step.
  EXPECT_EQ(VOP_CLOSE(mem, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(p->p_stops, 0x8);
  EXPECT_EQ(ioctl(0x20007003, 0), 0);
  EXPECT_EQ(VOP_CLOSE(mem, 0, curthread->td_ucred, curthread), 0);
  EXPECT_EQ(p->p_stops, 0);
  EXPECT_EQ(p->p_step, 0);
  vput(mem);
}

TEST_F(Procfs, NotesAreRefused) {
  add_process(7, "seven");
  // The note file can be written, and its handler refuses the text; status has no write side,
  // hence the different error.
  EXPECT_EQ(write_to("7/note", "hup\n"), EOPNOTSUPP);
  EXPECT_EQ(write_to("7/status", "x"), EBADF);
}

}  // namespace
