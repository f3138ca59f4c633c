// System calls as the int 0x80 and lcall gates enter them: the number in
// eax, the arguments on the user stack, results in eax/edx with the carry
// flag, restarts and the indirect forms; and every row of the table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "kernel_names.h"
#include "machine/sysarch.h"
#include "machine/trap.h"
#include "sys/errno.h"
#include "sys/kenv.h"
#include "sys/signal.h"
#include "sys/systm.h"
#include "user_space.h"

extern "C" int kenv(struct thread *td, struct kenv_args *uap);
extern "C" {
extern int trapsignal_last_sig;
extern u_long trapsignal_last_code;
}

namespace {

constexpr uint32_t kStack = 0xbfbfe000, kCode = 0x08048100;

class Syscall : public ::testing::Test {
 protected:
  user_space us;
  void SetUp() override {
    capture::clear();
    us.map(kStack - PAGE_SIZE);
    us.map(kStack);
  }
  // The frame of a call through int 0x80 (err 2) or lcall 7,0 (err 7) with
  // these words on the user stack above the return address.
  struct trapframe call(int32_t eax, std::initializer_list<int32_t> words, int err = 2, uint32_t esp = kStack) {
    int32_t ret = static_cast<int32_t>(kCode);
    us.put(esp, &ret, 4);
    uint32_t a = esp + 4;
    for (int32_t w : words) {
      us.put(a, &w, 4);
      a += 4;
    }
    struct trapframe tf = {};
    tf.tf_eax = eax;
    tf.tf_err = err;
    tf.tf_eip = static_cast<int32_t>(kCode + static_cast<uint32_t>(err));
    tf.tf_cs = UCSEL;
    tf.tf_ss = UDSEL;
    tf.tf_esp = static_cast<int32_t>(esp);
    tf.tf_edx = 0x5555;
    tf.tf_eflags = static_cast<int32_t>(PSL_RESERVED | PSL_I | PSL_C);
    return tf;
  }
};

TEST_F(Syscall, DirectAndIndirectGetpid) {
  const struct {
    int32_t eax;
    int32_t w0, w1;
  } rows[] = {{20, 0, 0}, {0, 20, 0} /* indirect */, {198, 20, 0} /* indirect with a 64-bit number */};
  struct proc parent = {};
  parent.p_pid = 7;
  us.proc.p_pptr = &parent;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.eax);
    struct trapframe tf = call(r.eax, {r.w0, r.w1});
    kern_syscall(&tf);
    EXPECT_EQ(tf.tf_eax, 42);
    EXPECT_EQ(tf.tf_edx, 7);  // the second result: the parent's pid
    EXPECT_EQ(tf.tf_eflags & PSL_C, 0u);
    EXPECT_EQ(us.td.td_frame, &tf);
  }
  us.proc.p_pptr = nullptr;
}

TEST_F(Syscall, UnknownNumbersGiveEnosysWithCarry) {
  uint32_t calls = PCPU_GET(cnt).v_syscall;
  for (int32_t eax : {456, 1000, -1, 11, 0}) {
    SCOPED_TRACE(eax);
    struct trapframe tf = call(eax, {eax == 0 ? 456 : 0});
    tf.tf_eflags &= ~static_cast<int32_t>(PSL_C);
    kern_syscall(&tf);
    EXPECT_EQ(tf.tf_eax, ENOSYS);
    EXPECT_EQ(tf.tf_eax, 78);
    EXPECT_NE(tf.tf_eflags & PSL_C, 0u);
    EXPECT_EQ(tf.tf_eip, static_cast<int32_t>(kCode + 2));
  }
  EXPECT_EQ(PCPU_GET(cnt).v_syscall - calls, 5u);
}

// A table of test handlers: results of every kind.
int last_args[8];
int restart(struct thread *, void *) { return ERESTART; }
int just_return(struct thread *td, void *) {
  td->td_frame->tf_eax = 0x77;
  return EJUSTRETURN;
}
int two_results(struct thread *td, void *a) {
  memcpy(last_args, a, sizeof last_args);
  td->td_retval[0] = last_args[0] + last_args[7];
  td->td_retval[1] = -1;
  return 0;
}
int fails(struct thread *, void *) { return EPERM; }
int needs_giant(struct thread *, void *) { return mtx_owned(&Giant) ? 0 : EDEADLK; }

sy_call_t *addr(sy_call_t *f) { return f; }

TEST_F(Syscall, ResultsRestartsAndErrors) {
  const struct sysent table[] = {
      {0, addr(nosys), 0},
      {SYF_MPSAFE, addr(restart), 0},
      {SYF_MPSAFE, addr(just_return), 0},
      {8 | SYF_MPSAFE, addr(two_results), 0},
      {SYF_MPSAFE, addr(fails), 0},
      {0, addr(needs_giant), 0},
      {SYF_MPSAFE, addr(needs_giant), 0},
  };
  us.sysvec.sv_table = table;
  us.sysvec.sv_size = 7;
  struct row {
    const char *what;
    int32_t eax;
    int err;
    int32_t want_eax, want_edx, want_eip;
    bool carry;
  };
  const int32_t at = static_cast<int32_t>(kCode);
  const row rows[] = {
      {"restart after int 0x80", 1, 2, 1, 0x5555, at, true},
      {"restart after lcall", 1, 7, 1, 0x5555, at, true},
      {"just return", 2, 2, 0x77, 0x5555, at + 2, true},
      {"two results and eight arguments", 3, 7, 1 + 8, -1, at + 7, false},
      {"an error", 4, 2, EPERM, 0x5555, at + 2, true},
      {"a row without the MP-safe bit runs under Giant", 5, 2, 0, 0x5555, at + 2, false},
      {"an MP-safe row does not", 6, 2, EDEADLK, 0x5555, at + 2, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    struct trapframe tf = call(r.eax, {1, 2, 3, 4, 5, 6, 7, 8}, r.err);
    kern_syscall(&tf);
    EXPECT_EQ(tf.tf_eax, r.want_eax);
    EXPECT_EQ(tf.tf_edx, r.want_edx);
    EXPECT_EQ(tf.tf_eip, r.want_eip);
    EXPECT_EQ((tf.tf_eflags & PSL_C) != 0, r.carry);
    EXPECT_FALSE(mtx_owned(&Giant));
  }
  // With an error table, codes inside it are translated and others become -1.
  const int errtbl[] = {0, 100, 101};
  us.sysvec.sv_errtbl = errtbl;
  us.sysvec.sv_errsize = 3;
  struct trapframe tf = call(4, {});
  kern_syscall(&tf);
  EXPECT_EQ(tf.tf_eax, 100);
  us.sysvec.sv_errsize = 1;
  tf = call(4, {});
  kern_syscall(&tf);
  EXPECT_EQ(tf.tf_eax, -1);
  EXPECT_NE(tf.tf_eflags & PSL_C, 0u);
  us.sysvec.sv_errsize = 0;
}

TEST_F(Syscall, FaultingArgumentsSkipTheHandler) {
  // The stack pointer sits on the last mapped word: the arguments run into
  // an unmapped page.
  struct trapframe tf = call(390, {}, 2, kStack + PAGE_SIZE - 4);
  kern_syscall(&tf);
  EXPECT_EQ(tf.tf_eax, EFAULT);
  EXPECT_NE(tf.tf_eflags & PSL_C, 0u);
  EXPECT_EQ(us.pcb().pcb_onfault, 0u);
  // A bad indirect number reads as -1, beyond the table.
  tf = call(0, {}, 2, kStack + PAGE_SIZE - 4);
  kern_syscall(&tf);
  EXPECT_EQ(tf.tf_eax, ENOSYS);
}

TEST_F(Syscall, SingleSteppingAcrossACallRaisesSigtrap) {
  trapsignal_last_sig = 0;
  struct trapframe tf = call(20, {});
  tf.tf_eflags |= 0x100;
  kern_syscall(&tf);
  EXPECT_EQ(tf.tf_eflags & 0x100, 0);
  EXPECT_EQ(trapsignal_last_sig, SIGTRAP);
  EXPECT_EQ(trapsignal_last_code, 0u);
}

struct row_spec {
  int number;
  const char *name;
  int narg;
  bool mpsafe;
};
const row_spec kRows[] = {
{0, "nosys", 0, true},
{1, "sys_exit", 1, true},
{2, "fork", 0, true},
{3, "read", 3, true},
{4, "write", 3, true},
{5, "open", 3, true},
{6, "close", 1, true},
{7, "wait4", 4, true},
{8, "ocreat", 2, true},
{9, "link", 2, true},
{10, "unlink", 1, true},
{11, "nosys", 0, false},
{12, "chdir", 1, true},
{13, "fchdir", 1, true},
{14, "mknod", 3, true},
{15, "chmod", 2, true},
{16, "chown", 3, true},
{17, "obreak", 1, true},
{18, "halvern4_getfsstat", 3, true},
{19, "olseek", 3, true},
{20, "getpid", 0, true},
{21, "mount", 4, false},
{22, "unmount", 2, false},
{23, "setuid", 1, true},
{24, "getuid", 0, true},
{25, "geteuid", 0, true},
{26, "ptrace", 4, true},
{27, "recvmsg", 3, true},
{28, "sendmsg", 3, true},
{29, "recvfrom", 6, true},
{30, "accept", 3, true},
{31, "getpeername", 3, true},
{32, "getsockname", 3, true},
{33, "access", 2, true},
{34, "chflags", 2, true},
{35, "fchflags", 2, true},
{36, "sync", 0, true},
{37, "kill", 2, true},
{38, "ostat", 2, true},
{39, "getppid", 0, true},
{40, "olstat", 2, true},
{41, "dup", 1, true},
{42, "pipe", 0, true},
{43, "getegid", 0, true},
{44, "profil", 4, true},
{45, "ktrace", 4, true},
{46, "osigaction", 3, true},
{47, "getgid", 0, true},
{48, "osigprocmask", 2, true},
{49, "getlogin", 2, true},
{50, "setlogin", 1, true},
{51, "acct", 1, true},
{52, "osigpending", 0, true},
{53, "sigaltstack", 2, true},
{54, "ioctl", 3, true},
{55, "reboot", 1, true},
{56, "revoke", 1, true},
{57, "symlink", 2, true},
{58, "readlink", 3, true},
{59, "execve", 3, true},
{60, "umask", 1, true},
{61, "chroot", 1, true},
{62, "ofstat", 2, true},
{63, "ogetkerninfo", 4, true},
{64, "ogetpagesize", 0, true},
{65, "msync", 3, true},
{66, "vfork", 0, true},
{67, "nosys", 0, false},
{68, "nosys", 0, false},
{69, "sbrk", 1, true},
{70, "sstk", 1, true},
{71, "ommap", 6, true},
{72, "ovadvise", 1, true},
{73, "munmap", 2, true},
{74, "mprotect", 3, true},
{75, "madvise", 3, true},
{76, "nosys", 0, false},
{77, "nosys", 0, false},
{78, "mincore", 3, true},
{79, "getgroups", 2, true},
{80, "setgroups", 2, true},
{81, "getpgrp", 0, true},
{82, "setpgid", 2, true},
{83, "setitimer", 3, true},
{84, "owait", 0, true},
{85, "swapon", 1, true},
{86, "getitimer", 2, true},
{87, "ogethostname", 2, true},
{88, "osethostname", 2, true},
{89, "getdtablesize", 0, true},
{90, "dup2", 2, true},
{91, "nosys", 0, false},
{92, "fcntl", 3, true},
{93, "select", 5, true},
{94, "nosys", 0, false},
{95, "fsync", 1, true},
{96, "setpriority", 3, true},
{97, "socket", 3, true},
{98, "connect", 3, true},
{99, "oaccept", 3, true},
{100, "getpriority", 2, true},
{101, "osend", 4, true},
{102, "orecv", 4, true},
{103, "osigreturn", 1, true},
{104, "bind", 3, true},
{105, "setsockopt", 5, true},
{106, "listen", 2, true},
{107, "nosys", 0, false},
{108, "osigvec", 3, true},
{109, "osigblock", 1, true},
{110, "osigsetmask", 1, true},
{111, "osigsuspend", 1, true},
{112, "osigstack", 2, true},
{113, "orecvmsg", 3, true},
{114, "osendmsg", 3, true},
{115, "nosys", 0, false},
{116, "gettimeofday", 2, true},
{117, "getrusage", 2, true},
{118, "getsockopt", 5, true},
{119, "nosys", 0, false},
{120, "readv", 3, true},
{121, "writev", 3, true},
{122, "settimeofday", 2, true},
{123, "fchown", 3, true},
{124, "fchmod", 2, true},
{125, "orecvfrom", 6, true},
{126, "setreuid", 2, true},
{127, "setregid", 2, true},
{128, "rename", 2, true},
{129, "otruncate", 2, true},
{130, "oftruncate", 2, true},
{131, "flock", 2, true},
{132, "mkfifo", 2, true},
{133, "sendto", 6, true},
{134, "shutdown", 2, true},
{135, "socketpair", 4, true},
{136, "mkdir", 2, true},
{137, "rmdir", 1, true},
{138, "utimes", 2, true},
{139, "nosys", 0, false},
{140, "adjtime", 2, true},
{141, "ogetpeername", 3, true},
{142, "ogethostid", 0, true},
{143, "osethostid", 1, true},
{144, "ogetrlimit", 2, true},
{145, "osetrlimit", 2, true},
{146, "okillpg", 2, true},
{147, "setsid", 0, true},
{148, "quotactl", 4, true},
{149, "oquota", 0, true},
{150, "ogetsockname", 3, true},
{151, "nosys", 0, false},
{152, "nosys", 0, false},
{153, "nosys", 0, false},
{154, "nosys", 0, false},
{155, "nosys", 2, true},
{156, "ogetdirentries", 4, false},
{157, "halvern4_statfs", 2, true},
{158, "halvern4_fstatfs", 2, true},
{159, "qorvsys", 2, false},
{160, "lgetfh", 2, true},
{161, "getfh", 2, true},
{162, "getdomainname", 2, true},
{163, "setdomainname", 2, true},
{164, "uname", 1, true},
{165, "sysarch", 2, true},
{166, "rtprio", 3, true},
{167, "nosys", 0, false},
{168, "nosys", 0, false},
{169, "lkmressys", 5, true},
{170, "lkmressys", 6, true},
{171, "lkmressys", 4, true},
{172, "nosys", 0, false},
{173, "pread", 6, true},
{174, "pwrite", 6, true},
{175, "nosys", 0, false},
{176, "ntp_adjtime", 1, true},
{177, "nosys", 0, false},
{178, "nosys", 0, false},
{179, "nosys", 0, false},
{180, "nosys", 0, false},
{181, "setgid", 1, true},
{182, "setegid", 1, true},
{183, "seteuid", 1, true},
{184, "nosys", 0, false},
{185, "nosys", 0, false},
{186, "nosys", 0, false},
{187, "nosys", 0, false},
{188, "stat", 2, true},
{189, "fstat", 2, true},
{190, "lstat", 2, true},
{191, "pathconf", 2, true},
{192, "fpathconf", 2, true},
{193, "nosys", 0, false},
{194, "getrlimit", 2, true},
{195, "setrlimit", 2, true},
{196, "getdirentries", 4, true},
{197, "mmap", 8, true},
{198, "nosys", 0, true},
{199, "lseek", 5, true},
{200, "truncate", 4, true},
{201, "ftruncate", 4, true},
{202, "__sysctl", 6, true},
{203, "mlock", 2, true},
{204, "munlock", 2, true},
{205, "undelete", 1, true},
{206, "futimes", 2, true},
{207, "getpgid", 1, true},
{208, "nosys", 0, false},
{209, "poll", 3, true},
{210, "lkmnosys", 1, false},
{211, "lkmnosys", 1, false},
{212, "lkmnosys", 1, false},
{213, "lkmnosys", 1, false},
{214, "lkmnosys", 1, false},
{215, "lkmnosys", 1, false},
{216, "lkmnosys", 1, false},
{217, "lkmnosys", 1, false},
{218, "lkmnosys", 1, false},
{219, "lkmnosys", 1, false},
{220, "lkmressys", 4, true},
{221, "lkmressys", 3, true},
{222, "lkmressys", 3, true},
{223, "nosys", 0, false},
{224, "lkmressys", 3, true},
{225, "lkmressys", 2, true},
{226, "lkmressys", 4, true},
{227, "lkmressys", 5, true},
{228, "lkmressys", 3, true},
{229, "lkmressys", 3, true},
{230, "lkmressys", 1, true},
{231, "lkmressys", 3, true},
{232, "clock_gettime", 2, true},
{233, "clock_settime", 2, true},
{234, "clock_getres", 2, true},
{235, "nosys", 0, false},
{236, "nosys", 0, false},
{237, "nosys", 0, false},
{238, "nosys", 0, false},
{239, "nosys", 0, false},
{240, "nanosleep", 2, true},
{241, "nosys", 0, false},
{242, "nosys", 0, false},
{243, "nosys", 0, false},
{244, "nosys", 0, false},
{245, "nosys", 0, false},
{246, "nosys", 0, false},
{247, "nosys", 0, false},
{248, "ntp_gettime", 1, true},
{249, "nosys", 0, false},
{250, "minherit", 3, true},
{251, "rfork", 1, true},
{252, "pestrow_poll", 3, true},
{253, "issetugid", 0, true},
{254, "lchown", 3, true},
{255, "nosys", 0, false},
{256, "nosys", 0, false},
{257, "nosys", 0, false},
{258, "nosys", 0, false},
{259, "nosys", 0, false},
{260, "nosys", 0, false},
{261, "nosys", 0, false},
{262, "nosys", 0, false},
{263, "nosys", 0, false},
{264, "nosys", 0, false},
{265, "nosys", 0, false},
{266, "nosys", 0, false},
{267, "nosys", 0, false},
{268, "nosys", 0, false},
{269, "nosys", 0, false},
{270, "nosys", 0, false},
{271, "nosys", 0, false},
{272, "getdents", 3, true},
{273, "nosys", 0, false},
{274, "lchmod", 2, true},
{275, "lchown", 3, true},
{276, "lutimes", 2, true},
{277, "msync", 3, true},
{278, "nstat", 2, true},
{279, "nfstat", 2, true},
{280, "nlstat", 2, true},
{281, "nosys", 0, false},
{282, "nosys", 0, false},
{283, "nosys", 0, false},
{284, "nosys", 0, false},
{285, "nosys", 0, false},
{286, "nosys", 0, false},
{287, "nosys", 0, false},
{288, "nosys", 0, false},
{289, "preadv", 5, true},
{290, "pwritev", 5, true},
{291, "nosys", 0, false},
{292, "nosys", 0, false},
{293, "nosys", 0, false},
{294, "nosys", 0, false},
{295, "nosys", 0, false},
{296, "nosys", 0, false},
{297, "halvern4_fhstatfs", 2, true},
{298, "fhopen", 2, true},
{299, "fhstat", 2, true},
{300, "modnext", 1, true},
{301, "modstat", 2, true},
{302, "modfnext", 1, true},
{303, "modfind", 1, true},
{304, "kldload", 1, true},
{305, "kldunload", 1, true},
{306, "kldfind", 1, true},
{307, "kldnext", 1, true},
{308, "kldstat", 2, true},
{309, "kldfirstmod", 1, true},
{310, "getsid", 1, true},
{311, "setresuid", 3, true},
{312, "setresgid", 3, true},
{313, "nosys", 0, false},
{314, "lkmressys", 1, false},
{315, "lkmressys", 3, false},
{316, "lkmressys", 2, false},
{317, "lkmressys", 1, false},
{318, "lkmressys", 1, false},
{319, "lkmressys", 1, false},
{320, "lkmressys", 4, false},
{321, "yield", 0, true},
{322, "nosys", 0, false},
{323, "nosys", 0, false},
{324, "mlockall", 1, true},
{325, "munlockall", 0, true},
{326, "__getcwd", 2, true},
{327, "sched_setparam", 2, true},
{328, "sched_getparam", 2, true},
{329, "sched_setscheduler", 3, true},
{330, "sched_getscheduler", 1, true},
{331, "sched_yield", 0, true},
{332, "sched_get_priority_max", 1, true},
{333, "sched_get_priority_min", 1, true},
{334, "sched_rr_get_interval", 2, true},
{335, "utrace", 2, true},
{336, "halvern4_sendfile", 8, true},
{337, "kldsym", 3, true},
{338, "jail", 1, true},
{339, "nosys", 0, false},
{340, "sigprocmask", 3, true},
{341, "sigsuspend", 1, true},
{342, "halvern4_sigaction", 3, true},
{343, "sigpending", 1, true},
{344, "halvern4_sigreturn", 1, true},
{345, "sigtimedwait", 3, true},
{346, "sigwaitinfo", 2, true},
{347, "__acl_get_file", 3, true},
{348, "__acl_set_file", 3, true},
{349, "__acl_get_fd", 3, true},
{350, "__acl_set_fd", 3, true},
{351, "__acl_delete_file", 2, true},
{352, "__acl_delete_fd", 2, true},
{353, "__acl_aclcheck_file", 3, true},
{354, "__acl_aclcheck_fd", 3, true},
{355, "extattrctl", 5, true},
{356, "extattr_set_file", 5, true},
{357, "extattr_get_file", 5, true},
{358, "extattr_delete_file", 3, true},
{359, "lkmressys", 2, false},
{360, "getresuid", 3, true},
{361, "getresgid", 3, true},
{362, "kqueue", 0, true},
{363, "kevent", 6, true},
{364, "nosys", 0, false},
{365, "nosys", 0, false},
{366, "nosys", 0, false},
{367, "nosys", 0, false},
{368, "nosys", 0, false},
{369, "nosys", 0, false},
{370, "lkmressys", 1, false},
{371, "extattr_set_fd", 5, true},
{372, "extattr_get_fd", 5, true},
{373, "extattr_delete_fd", 3, true},
{374, "__setugid", 1, true},
{375, "nosys", 2, false},
{376, "eaccess", 2, true},
{377, "nosys", 0, false},
{378, "nmount", 3, false},
{379, "kse_exit", 0, true},
{380, "kse_wakeup", 1, true},
{381, "kse_create", 2, true},
{382, "kse_thr_interrupt", 3, true},
{383, "kse_release", 1, true},
{384, "__mac_get_proc", 1, true},
{385, "__mac_set_proc", 1, true},
{386, "__mac_get_fd", 2, true},
{387, "__mac_get_file", 2, true},
{388, "__mac_set_fd", 2, true},
{389, "__mac_set_file", 2, true},
{390, "kenv", 4, true},
{391, "lchflags", 2, true},
{392, "uuidgen", 2, true},
{393, "sendfile", 8, true},
{394, "mac_syscall", 3, true},
{395, "getfsstat", 3, true},
{396, "statfs", 2, true},
{397, "fstatfs", 2, true},
{398, "fhstatfs", 2, true},
{399, "nosys", 0, false},
{400, "lkmressys", 1, true},
{401, "lkmressys", 1, true},
{402, "lkmressys", 1, true},
{403, "lkmressys", 1, true},
{404, "lkmressys", 2, true},
{405, "lkmressys", 5, true},
{406, "lkmressys", 1, true},
{407, "lkmressys", 2, true},
{408, "lkmressys", 1, true},
{409, "__mac_get_pid", 2, true},
{410, "__mac_get_link", 2, true},
{411, "__mac_set_link", 2, true},
{412, "extattr_set_link", 5, true},
{413, "extattr_get_link", 5, true},
{414, "extattr_delete_link", 3, true},
{415, "__mac_execve", 4, true},
{416, "sigaction", 3, true},
{417, "sigreturn", 1, true},
{418, "nosys", 0, false},
{419, "nosys", 0, false},
{420, "nosys", 0, false},
{421, "getcontext", 1, true},
{422, "setcontext", 1, true},
{423, "swapcontext", 2, true},
{424, "swapoff", 1, true},
{425, "__acl_get_link", 3, true},
{426, "__acl_set_link", 3, true},
{427, "__acl_delete_link", 2, true},
{428, "__acl_aclcheck_link", 3, true},
{429, "sigwait", 2, true},
{430, "thr_create", 3, true},
{431, "thr_exit", 1, true},
{432, "thr_self", 1, true},
{433, "thr_kill", 2, true},
{434, "_umtx_lock", 1, true},
{435, "_umtx_unlock", 1, true},
{436, "jail_attach", 1, true},
{437, "extattr_list_fd", 4, true},
{438, "extattr_list_file", 4, true},
{439, "extattr_list_link", 4, true},
{440, "kse_switchin", 2, true},
{441, "lkmressys", 2, true},
{442, "thr_suspend", 1, true},
{443, "thr_wake", 1, true},
{444, "kldunloadf", 2, true},
{445, "audit", 2, true},
{446, "auditon", 3, true},
{447, "getauid", 1, true},
{448, "setauid", 1, true},
{449, "getaudit", 1, true},
{450, "setaudit", 1, true},
{451, "getaudit_addr", 2, true},
{452, "setaudit_addr", 2, true},
{453, "auditctl", 2, true},
{454, "_umtx_op", 5, true},
{455, "thr_new", 2, true},};

TEST(SyscallTable, EveryRowHasItsHandlerCountAndLockingFlag) {
  static_assert(sizeof(kRows) / sizeof(kRows[0]) == SYS_MAXSYSCALL);
  // The handlers the kernel has so far; every other row answers ENOSYS.
  const std::map<std::string, sy_call_t *> built = {
      {"getpid", kern_getpid},
      {"kenv", sysent_call<&kenv>()},
      {"halvern4_sigreturn", sysent_call<&halvern4_sigreturn>()},
      {"osigreturn", sysent_call<&osigreturn>()},
      {"sysarch", sysent_call<&sysarch>()},
      {"lkmnosys", &lkmnosys},
      {"lkmressys", &lkmressys},
  };
  // Handlers other parts of the kernel provide, checked only for being there.
  const std::set<std::string> elsewhere = {
      // A handler known here only by its link name: the two compilers name
      // its row's adapter apart, so only its presence is checked.
      "sigreturn",
      // Rows of the process, file-system, descriptor and IPC calls, filled and
      // checked by their own tests.
      "__acl_aclcheck_fd", "__acl_aclcheck_file", "__acl_aclcheck_link", "__acl_delete_fd",
      "__acl_delete_file", "__acl_delete_link", "__acl_get_fd", "__acl_get_file", "__acl_get_link",
      "__acl_set_fd", "__acl_set_file", "__acl_set_link", "__getcwd", "__mac_execve", "__setugid", "access",
      "chdir", "chflags", "chmod", "chown", "chroot", "eaccess", "execve", "extattr_delete_fd",
      "extattr_delete_file", "extattr_delete_link", "extattr_get_fd", "extattr_get_file", "extattr_get_link",
      "extattr_list_fd", "extattr_list_file", "extattr_list_link", "extattr_set_fd", "extattr_set_file",
      "extattr_set_link", "extattrctl", "fchdir", "fchflags", "fchmod", "fchown", "fhopen", "fhstat",
      "fhstatfs", "fstatfs", "fsync", "ftruncate", "futimes", "getdents", "getdirentries", "getfh",
      "getfsstat", "getgroups", "getlogin", "getpgid", "getpriority", "getresgid", "getresuid", "getrlimit",
      "getrusage", "getsid", "halvern4_fhstatfs", "halvern4_fstatfs", "halvern4_getfsstat",
      "halvern4_sigaction", "halvern4_statfs", "kill", "lchflags", "lchmod", "lchown", "lgetfh", "link",
      "lseek", "lstat", "lutimes", "mkdir", "mkfifo", "mknod", "mount", "nlstat", "nmount", "nstat",
      "ocreat", "oftruncate", "ogetdirentries", "ogetrlimit", "okillpg", "olseek", "olstat", "open",
      "osetrlimit", "osigaction", "osigblock", "osigpending", "osigprocmask", "osigsetmask", "osigstack",
      "osigsuspend", "osigvec", "ostat", "otruncate", "pathconf", "pipe", "quotactl", "readlink", "rename",
      "revoke", "rmdir", "rtprio", "setegid", "seteuid", "setgid", "setgroups", "setlogin", "setpgid",
      "setpriority", "setregid", "setresgid", "setresuid", "setreuid", "setrlimit", "setsid", "setuid",
      "sigaction", "sigaltstack", "sigpending", "sigprocmask", "sigsuspend", "sigtimedwait", "sigwait",
      "sigwaitinfo", "stat", "statfs", "symlink", "sync", "truncate", "umask", "undelete", "unlink",
      "unmount", "utimes",
      "__sysctl", "kldfind",  "kldfirstmod", "kldload",    "kldnext",      "kldstat",       "kldsym",
      "kldunload", "kldunloadf", "modfind",  "modfnext",   "modnext",      "modstat",       "ogethostid",
      "ogethostname", "ogetkerninfo", "osethostid", "osethostname", "setdomainname", "uname", "getdomainname",
      "profil", "reboot", "setitimer", "getitimer", "gettimeofday", "settimeofday", "adjtime", "oquota",
      "ntp_adjtime", "clock_gettime", "clock_settime", "clock_getres", "nanosleep", "ntp_gettime", "uuidgen",
      "getppid", "getpgrp", "getuid", "geteuid", "getgid", "getegid", "issetugid", "qorvsys", "jail", "jail_attach",
      "read", "write", "close", "dup", "ioctl", "getdtablesize", "dup2", "fcntl", "select", "readv", "writev",
      "flock", "pread", "pwrite", "fstat", "ofstat", "nfstat", "fpathconf", "poll", "pestrow_poll", "preadv", "pwritev", "kqueue",
      "kevent", "obreak", "ogetpagesize", "msync", "sbrk", "sstk", "ommap", "ovadvise", "munmap", "mprotect",
      "madvise", "mincore", "mmap", "mlock", "munlock", "minherit", "mlockall", "munlockall",
      "sys_exit", "fork", "wait4", "vfork", "owait", "rfork", "swapon", "swapoff",
      "thr_create", "thr_exit", "thr_self", "thr_kill", "thr_suspend", "thr_wake", "thr_new",
      "_umtx_lock", "_umtx_unlock", "_umtx_op", "getcontext", "setcontext", "swapcontext",
      "kse_exit", "kse_wakeup", "kse_create", "kse_thr_interrupt", "kse_release", "kse_switchin",
      "sched_setparam", "sched_getparam", "sched_setscheduler", "sched_getscheduler", "sched_yield",
      "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval", "__mac_get_proc",
      "__mac_set_proc", "__mac_get_fd", "__mac_get_file", "__mac_set_fd", "__mac_set_file", "mac_syscall",
      "__mac_get_pid", "__mac_get_link", "__mac_set_link", "audit", "auditon", "getauid", "setauid",
      "getaudit", "setaudit", "getaudit_addr", "setaudit_addr", "auditctl", "acct", "ktrace", "utrace", "ptrace",
      "recvmsg", "sendmsg", "recvfrom", "accept", "getpeername", "getsockname", "socket", "connect", "oaccept",
      "osend", "orecv", "bind", "setsockopt", "listen", "orecvmsg", "osendmsg", "getsockopt", "orecvfrom",
      "sendto", "shutdown", "socketpair", "ogetpeername", "ogetsockname", "halvern4_sendfile", "sendfile"};
  for (const row_spec &r : kRows) {
    SCOPED_TRACE(std::to_string(r.number) + " " + r.name);
    const struct sysent &se = sysent[r.number];
    EXPECT_EQ(static_cast<int>(se.sy_narg & SYF_ARGMASK), r.narg);
    EXPECT_EQ((se.sy_narg & SYF_MPSAFE) != 0, r.mpsafe);
    EXPECT_EQ(se.sy_narg & ~(SYF_ARGMASK | SYF_MPSAFE), 0u);
    EXPECT_EQ(se.sy_auevent, 0u);
    auto it = built.find(r.name);
    if (elsewhere.count(r.name) != 0) {
      EXPECT_NE(sysent_handler(&se), &nosys);
      continue;
    }
    sy_call_t *want = it != built.end() ? it->second : &nosys;
    EXPECT_EQ(sysent_handler(&se), want);
  }
}

}  // namespace

// What the process side is told of each call: recorded in order.
namespace {
std::vector<std::string> events;
int pets;
void record_pet(int how) {
  if (how == -1) pets++;
}
}  // namespace
extern "C" {
extern void (*dogreset)(int);
extern time_t lastwdogtime;
void __wrap_update_exec_reason(struct thread *, uint8_t reason, uint32_t detail) {
  events.push_back("reason " + std::to_string(reason) + " " + std::to_string(detail));
}
void __wrap_ktrsyscall(int code, int narg, const int32_t args[]) {
  events.push_back("ktrsyscall " + std::to_string(code) + " " + std::to_string(narg) + " " +
                   std::to_string(narg > 0 ? args[0] : 0));
}
void __wrap_ktrsysret(int code, int error, int32_t retval) {
  events.push_back("ktrsysret " + std::to_string(code) + " " + std::to_string(error) + " " + std::to_string(retval));
}
void __wrap_stopevent(struct proc *p, u_int event, u_int val) {
  EXPECT_TRUE(mtx_owned(&p->p_mtx));
  events.push_back("stopevent " + std::to_string(event) + " " + std::to_string(val));
}
int __wrap_ptracestop(struct thread *, int sig) {
  events.push_back("ptracestop " + std::to_string(sig));
  return 0;
}
}

namespace {
TEST_F(Syscall, TracingStopsAndWatchdogAroundTheCall) {
  struct row {
    const char *what;
    int traceflag, pflags, flag, stops, qrvflag, suppress;
    std::vector<std::string> want;
    int pets;
  } const rows[] = {
      {"nothing asked", 0, 0, 0, 0, 0, 0, {"reason 1 20"}, 0},
      {"traced calls and returns", KTRFAC_SYSCALL | KTRFAC_SYSRET, 0, 0, 0, 0, 0,
       {"reason 1 20", "ktrsyscall 20 0 0", "ktrsysret 20 0 42"}, 0},
      {"inside the tracer", KTRFAC_SYSCALL | KTRFAC_SYSRET, TDP_INKTRACE, 0, 0, 0, 0, {"reason 1 20"}, 0},
      {"stop events", 0, 0, 0, S_SCE | S_SCX, 0, 0, {"reason 1 20", "stopevent 4 0", "stopevent 8 20"}, 0},
      {"debugger stops need the traced flag", 0, 0, 0, S_PT_SCE | S_PT_SCX, 0, 0, {"reason 1 20"}, 0},
      {"debugger stops", 0, 0, P_TRACED, S_PT_SCE | S_PT_SCX, 0, 0,
       {"reason 1 20", "ptracestop 5", "ptracestop 5"}, 0},
      {"watchdog petted once a second", 0, 0, 0, 0, QRVF_WDOG, 0, {"reason 1 20", "reason 1 20"}, 1},
      {"watchdog suppressed", 0, 0, 0, 0, QRVF_WDOG, 1, {"reason 1 20", "reason 1 20"}, 0},
  };
  void (*saved)(int) = dogreset;
  dogreset = record_pet;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    events.clear();
    pets = 0;
    lastwdogtime = -1;
    us.proc.p_traceflag = r.traceflag, us.td.td_pflags = r.pflags, us.proc.p_flag = r.flag;
    us.proc.p_stops = r.stops, us.proc.p_qrvflag = r.qrvflag, us.proc.p_wdog_suppress = r.suppress;
    int calls = r.qrvflag ? 2 : 1;
    for (int i = 0; i < calls; i++) {
      struct trapframe tf = call(20, {});
      kern_syscall(&tf);
      EXPECT_EQ(tf.tf_eax, 42);
    }
    EXPECT_EQ(events, r.want);
    EXPECT_EQ(pets, r.pets);
  }
  dogreset = saved;
  us.proc.p_traceflag = 0, us.td.td_pflags = 0, us.proc.p_flag = 0, us.proc.p_stops = 0, us.proc.p_qrvflag = 0;
}
}  // namespace
