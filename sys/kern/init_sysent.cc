// The native system-call table: one row per call number (argument words
// with the MP-safe bit, the handler, a word the dispatcher does not read).
// Calls whose handlers are not part of the kernel yet answer through nosys
// with their own argument count. The table is writable: modules install
// their calls in the free and reserved rows. Each row calls its handler
// through the handler's own type (sysent_call in sys/sysent.h).

#include "machine/md_var.h"
#include "sys/gmon.h"
#include "sys/mib.h"
#include "sys/reboot.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/wait.h"

struct gethostname_args;
struct getkerninfo_args;
struct kenv_args;
struct kldfind_args;
struct kldfirstmod_args;
struct kldload_args;
struct kldnext_args;
struct kldstat_args;
struct kldsym_args;
struct kldunload_args;
struct kldunloadf_args;
struct modfind_args;
struct modnext_args;
struct modstat_args;
struct mount_args;
struct nmount_args;
struct sethostid_args;
struct sigreturn_args;
struct sysarch_args;
struct unmount_args;
struct uuidgen_args;

// The handlers, as their own files define them.
extern "C" {
int __acl_aclcheck_fd(struct thread *td, const uint32_t *);
int __acl_aclcheck_file(struct thread *td, const uint32_t *);
int __acl_aclcheck_link(struct thread *td, const uint32_t *);
int __acl_delete_fd(struct thread *td, const uint32_t *);
int __acl_delete_file(struct thread *td, const uint32_t *);
int __acl_delete_link(struct thread *td, const uint32_t *);
int __acl_get_fd(struct thread *td, const uint32_t *);
int __acl_get_file(struct thread *td, const uint32_t *);
int __acl_get_link(struct thread *td, const uint32_t *);
int __acl_set_fd(struct thread *td, const uint32_t *);
int __acl_set_file(struct thread *td, const uint32_t *);
int __acl_set_link(struct thread *td, const uint32_t *);
int __mac_execve(struct thread *td, void *);
int _umtx_lock(struct thread *td, void *);
int _umtx_op(struct thread *td, void *);
int _umtx_unlock(struct thread *td, void *);
int halvern4_sigaction(struct thread *td, void *);
int halvern4_sigreturn(struct thread *td, struct sigreturn_args *);
int kenv(struct thread *td, struct kenv_args *);
int kldfind(struct thread *td, struct kldfind_args *);
int kldfirstmod(struct thread *td, struct kldfirstmod_args *);
int kldload(struct thread *td, struct kldload_args *);
int kldnext(struct thread *td, struct kldnext_args *);
int kldstat(struct thread *td, struct kldstat_args *);
int kldsym(struct thread *td, struct kldsym_args *);
int kldunload(struct thread *td, struct kldunload_args *);
int kldunloadf(struct thread *td, struct kldunloadf_args *);
int kse_create(struct thread *td, void *);
int kse_exit(struct thread *td, void *);
int kse_release(struct thread *td, void *);
int kse_switchin(struct thread *td, void *);
int kse_thr_interrupt(struct thread *td, void *);
int kse_wakeup(struct thread *td, void *);
int lkmressys(struct thread *td, void *);
int modfind(struct thread *td, struct modfind_args *);
int modfnext(struct thread *td, struct modnext_args *);
int modnext(struct thread *td, struct modnext_args *);
int modstat(struct thread *td, struct modstat_args *);
int nmount(struct thread *td, struct nmount_args *);
int ogethostid(struct thread *td, void *);
int ogethostname(struct thread *td, struct gethostname_args *);
int ogetkerninfo(struct thread *td, struct getkerninfo_args *);
int ogetrlimit(struct thread *td, void *);
int okillpg(struct thread *td, void *);
int oquota(struct thread *td, void *);
int osethostid(struct thread *td, struct sethostid_args *);
int osethostname(struct thread *td, struct gethostname_args *);
int osetrlimit(struct thread *td, void *);
int osigaction(struct thread *td, void *);
int osigblock(struct thread *td, void *);
int osigpending(struct thread *td, void *);
int osigprocmask(struct thread *td, void *);
int osigreturn(struct thread *td, struct sigreturn_args *);
int osigsetmask(struct thread *td, void *);
int osigstack(struct thread *td, void *);
int osigsuspend(struct thread *td, void *);
int osigvec(struct thread *td, void *);
int owait(struct thread *td, void *);
int sys___getcwd(struct thread *td, const uint32_t *);
int sys___mac_get_fd(struct thread *td, void *);
int sys___mac_get_file(struct thread *td, void *);
int sys___mac_get_link(struct thread *td, void *);
int sys___mac_get_pid(struct thread *td, void *);
int sys___mac_get_proc(struct thread *td, void *);
int sys___mac_set_fd(struct thread *td, void *);
int sys___mac_set_file(struct thread *td, void *);
int sys___mac_set_link(struct thread *td, void *);
int sys___mac_set_proc(struct thread *td, void *);
int sys___setugid(struct thread *td, void *);
int sys_accept(struct thread *td, const uint32_t *);
int sys_access(struct thread *td, const uint32_t *);
int sys_acct(struct thread *td, const uint32_t *);
int sys_adjtime(struct thread *td, const uint32_t *);
int sys_audit(struct thread *td, void *);
int sys_auditctl(struct thread *td, void *);
int sys_auditon(struct thread *td, void *);
int sys_bind(struct thread *td, const uint32_t *);
int sys_chdir(struct thread *td, const uint32_t *);
int sys_chflags(struct thread *td, const uint32_t *);
int sys_chmod(struct thread *td, const uint32_t *);
int sys_chown(struct thread *td, const uint32_t *);
int sys_chroot(struct thread *td, const uint32_t *);
int sys_clock_getres(struct thread *td, const uint32_t *);
int sys_clock_gettime(struct thread *td, const uint32_t *);
int sys_clock_settime(struct thread *td, const uint32_t *);
int sys_close(struct thread *td, const uint32_t *);
int sys_connect(struct thread *td, const uint32_t *);
int sys_dup(struct thread *td, const uint32_t *);
int sys_dup2(struct thread *td, const uint32_t *);
int sys_eaccess(struct thread *td, const uint32_t *);
int sys_execve(struct thread *td, void *);
int sys_exit(struct thread *td, void *);
int sys_extattr_delete_fd(struct thread *td, const uint32_t *);
int sys_extattr_delete_file(struct thread *td, const uint32_t *);
int sys_extattr_delete_link(struct thread *td, const uint32_t *);
int sys_extattr_get_fd(struct thread *td, const uint32_t *);
int sys_extattr_get_file(struct thread *td, const uint32_t *);
int sys_extattr_get_link(struct thread *td, const uint32_t *);
int sys_extattr_list_fd(struct thread *td, const uint32_t *);
int sys_extattr_list_file(struct thread *td, const uint32_t *);
int sys_extattr_list_link(struct thread *td, const uint32_t *);
int sys_extattr_set_fd(struct thread *td, const uint32_t *);
int sys_extattr_set_file(struct thread *td, const uint32_t *);
int sys_extattr_set_link(struct thread *td, const uint32_t *);
int sys_extattrctl(struct thread *td, const uint32_t *);
int sys_fchdir(struct thread *td, const uint32_t *);
int sys_fchflags(struct thread *td, const uint32_t *);
int sys_fchmod(struct thread *td, const uint32_t *);
int sys_fchown(struct thread *td, const uint32_t *);
int sys_fcntl(struct thread *td, const uint32_t *);
int sys_fhopen(struct thread *td, const uint32_t *);
int sys_fhstat(struct thread *td, const uint32_t *);
int sys_fhstatfs(struct thread *td, const uint32_t *);
int sys_flock(struct thread *td, const uint32_t *);
int sys_fork(struct thread *td, void *);
int sys_fpathconf(struct thread *td, const uint32_t *);
int sys_fstat(struct thread *td, const uint32_t *);
int sys_fstatfs(struct thread *td, const uint32_t *);
int sys_fsync(struct thread *td, const uint32_t *);
int sys_ftruncate(struct thread *td, const uint32_t *);
int sys_futimes(struct thread *td, const uint32_t *);
int sys_getaudit(struct thread *td, void *);
int sys_getaudit_addr(struct thread *td, void *);
int sys_getauid(struct thread *td, void *);
int sys_getdents(struct thread *td, const uint32_t *);
int sys_getdirentries(struct thread *td, const uint32_t *);
int sys_getdtablesize(struct thread *td, const uint32_t *);
int sys_getfh(struct thread *td, const uint32_t *);
int sys_getfsstat(struct thread *td, const uint32_t *);
int sys_getgroups(struct thread *td, void *);
int sys_getitimer(struct thread *td, const uint32_t *);
int sys_getlogin(struct thread *td, void *);
int sys_getpeername(struct thread *td, const uint32_t *);
int sys_getpgid(struct thread *td, void *);
int sys_getpriority(struct thread *td, void *);
int sys_getresgid(struct thread *td, void *);
int sys_getresuid(struct thread *td, void *);
int sys_getrlimit(struct thread *td, void *);
int sys_getrusage(struct thread *td, void *);
int sys_getsid(struct thread *td, void *);
int sys_getsockname(struct thread *td, const uint32_t *);
int sys_getsockopt(struct thread *td, const uint32_t *);
int sys_gettimeofday(struct thread *td, const uint32_t *);
int sys_halvern4_fhstatfs(struct thread *td, const uint32_t *);
int sys_halvern4_fstatfs(struct thread *td, const uint32_t *);
int sys_halvern4_getfsstat(struct thread *td, const uint32_t *);
int sys_halvern4_sendfile(struct thread *td, const uint32_t *);
int sys_halvern4_statfs(struct thread *td, const uint32_t *);
int sys_ioctl(struct thread *td, const uint32_t *);
int sys_jail(struct thread *td, const uint32_t *);
int sys_jail_attach(struct thread *td, const uint32_t *);
int sys_kevent(struct thread *td, const uint32_t *);
int sys_kill(struct thread *td, void *);
int sys_kqueue(struct thread *td, const uint32_t *);
int sys_ktrace(struct thread *td, const uint32_t *);
int sys_lchflags(struct thread *td, const uint32_t *);
int sys_lchmod(struct thread *td, const uint32_t *);
int sys_lchown(struct thread *td, const uint32_t *);
int sys_lgetfh(struct thread *td, const uint32_t *);
int sys_link(struct thread *td, const uint32_t *);
int sys_listen(struct thread *td, const uint32_t *);
int sys_lseek(struct thread *td, const uint32_t *);
int sys_lstat(struct thread *td, const uint32_t *);
int sys_lutimes(struct thread *td, const uint32_t *);
int sys_mac_syscall(struct thread *td, void *);
int sys_madvise(struct thread *td, const uint32_t *);
int sys_mincore(struct thread *td, const uint32_t *);
int sys_minherit(struct thread *td, const uint32_t *);
int sys_mkdir(struct thread *td, const uint32_t *);
int sys_mkfifo(struct thread *td, const uint32_t *);
int sys_mknod(struct thread *td, const uint32_t *);
int sys_mlock(struct thread *td, const uint32_t *);
int sys_mlockall(struct thread *td, const uint32_t *);
int sys_mmap(struct thread *td, const uint32_t *);
int sys_mount(struct thread *td, struct mount_args *);
int sys_mprotect(struct thread *td, const uint32_t *);
int sys_msync(struct thread *td, const uint32_t *);
int sys_munlock(struct thread *td, const uint32_t *);
int sys_munlockall(struct thread *td, const uint32_t *);
int sys_munmap(struct thread *td, const uint32_t *);
int sys_nanosleep(struct thread *td, const uint32_t *);
int sys_nfstat(struct thread *td, const uint32_t *);
int sys_nlstat(struct thread *td, const uint32_t *);
int sys_nstat(struct thread *td, const uint32_t *);
int sys_ntp_adjtime(struct thread *td, const uint32_t *);
int sys_ntp_gettime(struct thread *td, const uint32_t *);
int sys_oaccept(struct thread *td, const uint32_t *);
int sys_obreak(struct thread *td, const uint32_t *);
int sys_ocreat(struct thread *td, const uint32_t *);
int sys_ofstat(struct thread *td, const uint32_t *);
int sys_oftruncate(struct thread *td, const uint32_t *);
int sys_ogetdirentries(struct thread *td, const uint32_t *);
int sys_ogetpagesize(struct thread *td, const uint32_t *);
int sys_ogetpeername(struct thread *td, const uint32_t *);
int sys_ogetsockname(struct thread *td, const uint32_t *);
int sys_olseek(struct thread *td, const uint32_t *);
int sys_olstat(struct thread *td, const uint32_t *);
int sys_ommap(struct thread *td, const uint32_t *);
int sys_open(struct thread *td, const uint32_t *);
int sys_orecv(struct thread *td, const uint32_t *);
int sys_orecvfrom(struct thread *td, const uint32_t *);
int sys_orecvmsg(struct thread *td, const uint32_t *);
int sys_osend(struct thread *td, const uint32_t *);
int sys_osendmsg(struct thread *td, const uint32_t *);
int sys_ostat(struct thread *td, const uint32_t *);
int sys_otruncate(struct thread *td, const uint32_t *);
int sys_ovadvise(struct thread *td, const uint32_t *);
int sys_pathconf(struct thread *td, const uint32_t *);
int sys_pipe(struct thread *td, const uint32_t *);
int sys_poll(struct thread *td, const uint32_t *);
int sys_pread(struct thread *td, const uint32_t *);
int sys_preadv(struct thread *td, const uint32_t *);
int sys_ptrace(struct thread *td, const uint32_t *);
int sys_pwrite(struct thread *td, const uint32_t *);
int sys_pwritev(struct thread *td, const uint32_t *);
int sys_qorvsys(struct thread *td, const uint32_t *);
int sys_quotactl(struct thread *td, const uint32_t *);
int sys_read(struct thread *td, const uint32_t *);
int sys_readlink(struct thread *td, const uint32_t *);
int sys_readv(struct thread *td, const uint32_t *);
int sys_recvfrom(struct thread *td, const uint32_t *);
int sys_recvmsg(struct thread *td, const uint32_t *);
int sys_rename(struct thread *td, const uint32_t *);
int sys_revoke(struct thread *td, const uint32_t *);
int sys_rfork(struct thread *td, void *);
int sys_rmdir(struct thread *td, const uint32_t *);
int sys_rtprio(struct thread *td, void *);
int sys_sbrk(struct thread *td, const uint32_t *);
int sys_sched_get_priority_max(struct thread *td, void *);
int sys_sched_get_priority_min(struct thread *td, void *);
int sys_sched_getparam(struct thread *td, void *);
int sys_sched_getscheduler(struct thread *td, void *);
int sys_sched_rr_get_interval(struct thread *td, void *);
int sys_sched_setparam(struct thread *td, void *);
int sys_sched_setscheduler(struct thread *td, void *);
int sys_sched_yield(struct thread *td, void *);
int sys_select(struct thread *td, const uint32_t *);
int sys_sendfile(struct thread *td, const uint32_t *);
int sys_sendmsg(struct thread *td, const uint32_t *);
int sys_sendto(struct thread *td, const uint32_t *);
int sys_setaudit(struct thread *td, void *);
int sys_setaudit_addr(struct thread *td, void *);
int sys_setauid(struct thread *td, void *);
int sys_setegid(struct thread *td, void *);
int sys_seteuid(struct thread *td, void *);
int sys_setgid(struct thread *td, void *);
int sys_setgroups(struct thread *td, void *);
int sys_setitimer(struct thread *td, const uint32_t *);
int sys_setlogin(struct thread *td, void *);
int sys_setpgid(struct thread *td, void *);
int sys_setpriority(struct thread *td, void *);
int sys_setregid(struct thread *td, void *);
int sys_setresgid(struct thread *td, void *);
int sys_setresuid(struct thread *td, void *);
int sys_setreuid(struct thread *td, void *);
int sys_setrlimit(struct thread *td, void *);
int sys_setsid(struct thread *td, void *);
int sys_setsockopt(struct thread *td, const uint32_t *);
int sys_settimeofday(struct thread *td, const uint32_t *);
int sys_setuid(struct thread *td, void *);
int sys_shutdown(struct thread *td, const uint32_t *);
int sys_sigaction(struct thread *td, void *);
int sys_sigaltstack(struct thread *td, void *);
int sys_sigpending(struct thread *td, void *);
int sys_sigprocmask(struct thread *td, void *);
int sys_sigsuspend(struct thread *td, void *);
int sys_sigtimedwait(struct thread *td, void *);
int sys_sigwait(struct thread *td, void *);
int sys_sigwaitinfo(struct thread *td, void *);
int sys_socket(struct thread *td, const uint32_t *);
int sys_socketpair(struct thread *td, const uint32_t *);
int sys_sstk(struct thread *td, const uint32_t *);
int sys_stat(struct thread *td, const uint32_t *);
int sys_statfs(struct thread *td, const uint32_t *);
int sys_swapoff(struct thread *td, const uint32_t *);
int sys_swapon(struct thread *td, const uint32_t *);
int sys_symlink(struct thread *td, const uint32_t *);
int sys_sync(struct thread *td, const uint32_t *);
int sys_truncate(struct thread *td, const uint32_t *);
int sys_umask(struct thread *td, const uint32_t *);
int sys_undelete(struct thread *td, const uint32_t *);
int sys_unlink(struct thread *td, const uint32_t *);
int sys_utimes(struct thread *td, const uint32_t *);
int sys_utrace(struct thread *td, const uint32_t *);
int sys_vfork(struct thread *td, void *);
int sys_write(struct thread *td, const uint32_t *);
int sys_writev(struct thread *td, const uint32_t *);
int sysarch(struct thread *td, struct sysarch_args *);
int thr_create(struct thread *td, void *);
int thr_exit(struct thread *td, void *);
int thr_kill(struct thread *td, void *);
int thr_new(struct thread *td, void *);
int thr_self(struct thread *td, void *);
int thr_suspend(struct thread *td, void *);
int thr_wake(struct thread *td, void *);
int unmount(struct thread *td, struct unmount_args *);
int uuidgen(struct thread *td, struct uuidgen_args *);
int getcontext(struct thread *td, void *args) __kname(getcontext);
int setcontext(struct thread *td, void *args) __kname(setcontext);
int swapcontext(struct thread *td, void *args) __kname(swapcontext);
}

#define MPSAFE SYF_MPSAFE
#define ROW(narg, flags, handler) {(narg) | (flags), sysent_call<handler>(), 0}

struct sysent sysent[SYS_MAXSYSCALL] = {
    ROW(0, MPSAFE, nosys),                  // 0 nosys
    ROW(1, MPSAFE, sys_exit),               // 1 sys_exit
    ROW(0, MPSAFE, sys_fork),               // 2 fork
    ROW(3, MPSAFE, sys_read),               // 3 read
    ROW(3, MPSAFE, sys_write),              // 4 write
    ROW(3, MPSAFE, sys_open),               // 5 open
    ROW(1, MPSAFE, sys_close),              // 6 close
    ROW(4, MPSAFE, wait4),                  // 7 wait4
    ROW(2, MPSAFE, sys_ocreat),             // 8 ocreat
    ROW(2, MPSAFE, sys_link),               // 9 link
    ROW(1, MPSAFE, sys_unlink),             // 10 unlink
    ROW(0, 0, nosys),                       // 11 nosys
    ROW(1, MPSAFE, sys_chdir),              // 12 chdir
    ROW(1, MPSAFE, sys_fchdir),             // 13 fchdir
    ROW(3, MPSAFE, sys_mknod),              // 14 mknod
    ROW(2, MPSAFE, sys_chmod),              // 15 chmod
    ROW(3, MPSAFE, sys_chown),              // 16 chown
    ROW(1, MPSAFE, sys_obreak),             // 17 obreak
    ROW(3, MPSAFE, sys_halvern4_getfsstat), // 18 halvern4_getfsstat
    ROW(3, MPSAFE, sys_olseek),             // 19 olseek
    ROW(0, MPSAFE, getpid),                 // 20 getpid
    ROW(4, 0, sys_mount),                   // 21 mount
    ROW(2, 0, unmount),                     // 22 unmount
    ROW(1, MPSAFE, sys_setuid),             // 23 setuid
    ROW(0, MPSAFE, getuid),                 // 24 getuid
    ROW(0, MPSAFE, geteuid),                // 25 geteuid
    ROW(4, MPSAFE, sys_ptrace),             // 26 ptrace
    ROW(3, MPSAFE, sys_recvmsg),            // 27 recvmsg
    ROW(3, MPSAFE, sys_sendmsg),            // 28 sendmsg
    ROW(6, MPSAFE, sys_recvfrom),           // 29 recvfrom
    ROW(3, MPSAFE, sys_accept),             // 30 accept
    ROW(3, MPSAFE, sys_getpeername),        // 31 getpeername
    ROW(3, MPSAFE, sys_getsockname),        // 32 getsockname
    ROW(2, MPSAFE, sys_access),             // 33 access
    ROW(2, MPSAFE, sys_chflags),            // 34 chflags
    ROW(2, MPSAFE, sys_fchflags),           // 35 fchflags
    ROW(0, MPSAFE, sys_sync),               // 36 sync
    ROW(2, MPSAFE, sys_kill),               // 37 kill
    ROW(2, MPSAFE, sys_ostat),              // 38 ostat
    ROW(0, MPSAFE, getppid),                // 39 getppid
    ROW(2, MPSAFE, sys_olstat),             // 40 olstat
    ROW(1, MPSAFE, sys_dup),                // 41 dup
    ROW(0, MPSAFE, sys_pipe),               // 42 pipe
    ROW(0, MPSAFE, getegid),                // 43 getegid
    ROW(4, MPSAFE, profil),                 // 44 profil
    ROW(4, MPSAFE, sys_ktrace),             // 45 ktrace
    ROW(3, MPSAFE, osigaction),             // 46 osigaction
    ROW(0, MPSAFE, getgid),                 // 47 getgid
    ROW(2, MPSAFE, osigprocmask),           // 48 osigprocmask
    ROW(2, MPSAFE, sys_getlogin),           // 49 getlogin
    ROW(1, MPSAFE, sys_setlogin),           // 50 setlogin
    ROW(1, MPSAFE, sys_acct),               // 51 acct
    ROW(0, MPSAFE, osigpending),            // 52 osigpending
    ROW(2, MPSAFE, sys_sigaltstack),        // 53 sigaltstack
    ROW(3, MPSAFE, sys_ioctl),              // 54 ioctl
    ROW(1, MPSAFE, reboot),                 // 55 reboot
    ROW(1, MPSAFE, sys_revoke),             // 56 revoke
    ROW(2, MPSAFE, sys_symlink),            // 57 symlink
    ROW(3, MPSAFE, sys_readlink),           // 58 readlink
    ROW(3, MPSAFE, sys_execve),             // 59 execve
    ROW(1, MPSAFE, sys_umask),              // 60 umask
    ROW(1, MPSAFE, sys_chroot),             // 61 chroot
    ROW(2, MPSAFE, sys_ofstat),             // 62 ofstat
    ROW(4, MPSAFE, ogetkerninfo),           // 63 ogetkerninfo
    ROW(0, MPSAFE, sys_ogetpagesize),       // 64 ogetpagesize
    ROW(3, MPSAFE, sys_msync),              // 65 msync
    ROW(0, MPSAFE, sys_vfork),              // 66 vfork
    ROW(0, 0, nosys),                       // 67 nosys
    ROW(0, 0, nosys),                       // 68 nosys
    ROW(1, MPSAFE, sys_sbrk),               // 69 sbrk
    ROW(1, MPSAFE, sys_sstk),               // 70 sstk
    ROW(6, MPSAFE, sys_ommap),              // 71 ommap
    ROW(1, MPSAFE, sys_ovadvise),           // 72 ovadvise
    ROW(2, MPSAFE, sys_munmap),             // 73 munmap
    ROW(3, MPSAFE, sys_mprotect),           // 74 mprotect
    ROW(3, MPSAFE, sys_madvise),            // 75 madvise
    ROW(0, 0, nosys),                       // 76 nosys
    ROW(0, 0, nosys),                       // 77 nosys
    ROW(3, MPSAFE, sys_mincore),            // 78 mincore
    ROW(2, MPSAFE, sys_getgroups),          // 79 getgroups
    ROW(2, MPSAFE, sys_setgroups),          // 80 setgroups
    ROW(0, MPSAFE, getpgrp),                // 81 getpgrp
    ROW(2, MPSAFE, sys_setpgid),            // 82 setpgid
    ROW(3, MPSAFE, sys_setitimer),          // 83 setitimer
    ROW(0, MPSAFE, owait),                  // 84 owait
    ROW(1, MPSAFE, sys_swapon),             // 85 swapon
    ROW(2, MPSAFE, sys_getitimer),          // 86 getitimer
    ROW(2, MPSAFE, ogethostname),           // 87 ogethostname
    ROW(2, MPSAFE, osethostname),           // 88 osethostname
    ROW(0, MPSAFE, sys_getdtablesize),      // 89 getdtablesize
    ROW(2, MPSAFE, sys_dup2),               // 90 dup2
    ROW(0, 0, nosys),                       // 91 nosys
    ROW(3, MPSAFE, sys_fcntl),              // 92 fcntl
    ROW(5, MPSAFE, sys_select),             // 93 select
    ROW(0, 0, nosys),                       // 94 nosys
    ROW(1, MPSAFE, sys_fsync),              // 95 fsync
    ROW(3, MPSAFE, sys_setpriority),        // 96 setpriority
    ROW(3, MPSAFE, sys_socket),             // 97 socket
    ROW(3, MPSAFE, sys_connect),            // 98 connect
    ROW(3, MPSAFE, sys_oaccept),            // 99 oaccept
    ROW(2, MPSAFE, sys_getpriority),        // 100 getpriority
    ROW(4, MPSAFE, sys_osend),              // 101 osend
    ROW(4, MPSAFE, sys_orecv),              // 102 orecv
    ROW(1, MPSAFE, osigreturn),             // 103 osigreturn
    ROW(3, MPSAFE, sys_bind),               // 104 bind
    ROW(5, MPSAFE, sys_setsockopt),         // 105 setsockopt
    ROW(2, MPSAFE, sys_listen),             // 106 listen
    ROW(0, 0, nosys),                       // 107 nosys
    ROW(3, MPSAFE, osigvec),                // 108 osigvec
    ROW(1, MPSAFE, osigblock),              // 109 osigblock
    ROW(1, MPSAFE, osigsetmask),            // 110 osigsetmask
    ROW(1, MPSAFE, osigsuspend),            // 111 osigsuspend
    ROW(2, MPSAFE, osigstack),              // 112 osigstack
    ROW(3, MPSAFE, sys_orecvmsg),           // 113 orecvmsg
    ROW(3, MPSAFE, sys_osendmsg),           // 114 osendmsg
    ROW(0, 0, nosys),                       // 115 nosys
    ROW(2, MPSAFE, sys_gettimeofday),       // 116 gettimeofday
    ROW(2, MPSAFE, sys_getrusage),          // 117 getrusage
    ROW(5, MPSAFE, sys_getsockopt),         // 118 getsockopt
    ROW(0, 0, nosys),                       // 119 nosys
    ROW(3, MPSAFE, sys_readv),              // 120 readv
    ROW(3, MPSAFE, sys_writev),             // 121 writev
    ROW(2, MPSAFE, sys_settimeofday),       // 122 settimeofday
    ROW(3, MPSAFE, sys_fchown),             // 123 fchown
    ROW(2, MPSAFE, sys_fchmod),             // 124 fchmod
    ROW(6, MPSAFE, sys_orecvfrom),          // 125 orecvfrom
    ROW(2, MPSAFE, sys_setreuid),           // 126 setreuid
    ROW(2, MPSAFE, sys_setregid),           // 127 setregid
    ROW(2, MPSAFE, sys_rename),             // 128 rename
    ROW(2, MPSAFE, sys_otruncate),          // 129 otruncate
    ROW(2, MPSAFE, sys_oftruncate),         // 130 oftruncate
    ROW(2, MPSAFE, sys_flock),              // 131 flock
    ROW(2, MPSAFE, sys_mkfifo),             // 132 mkfifo
    ROW(6, MPSAFE, sys_sendto),             // 133 sendto
    ROW(2, MPSAFE, sys_shutdown),           // 134 shutdown
    ROW(4, MPSAFE, sys_socketpair),         // 135 socketpair
    ROW(2, MPSAFE, sys_mkdir),              // 136 mkdir
    ROW(1, MPSAFE, sys_rmdir),              // 137 rmdir
    ROW(2, MPSAFE, sys_utimes),             // 138 utimes
    ROW(0, 0, nosys),                       // 139 nosys
    ROW(2, MPSAFE, sys_adjtime),            // 140 adjtime
    ROW(3, MPSAFE, sys_ogetpeername),       // 141 ogetpeername
    ROW(0, MPSAFE, ogethostid),             // 142 ogethostid
    ROW(1, MPSAFE, osethostid),             // 143 osethostid
    ROW(2, MPSAFE, ogetrlimit),             // 144 ogetrlimit
    ROW(2, MPSAFE, osetrlimit),             // 145 osetrlimit
    ROW(2, MPSAFE, okillpg),                // 146 okillpg
    ROW(0, MPSAFE, sys_setsid),             // 147 setsid
    ROW(4, MPSAFE, sys_quotactl),           // 148 quotactl
    ROW(0, MPSAFE, oquota),                 // 149 oquota
    ROW(3, MPSAFE, sys_ogetsockname),       // 150 ogetsockname
    ROW(0, 0, nosys),                       // 151 nosys
    ROW(0, 0, nosys),                       // 152 nosys
    ROW(0, 0, nosys),                       // 153 nosys
    ROW(0, 0, nosys),                       // 154 nosys
    ROW(2, MPSAFE, nosys),                  // 155 nosys
    ROW(4, 0, sys_ogetdirentries),          // 156 ogetdirentries
    ROW(2, MPSAFE, sys_halvern4_statfs),    // 157 halvern4_statfs
    ROW(2, MPSAFE, sys_halvern4_fstatfs),   // 158 halvern4_fstatfs
    ROW(2, 0, sys_qorvsys),                 // 159 qorvsys
    ROW(2, MPSAFE, sys_lgetfh),             // 160 lgetfh
    ROW(2, MPSAFE, sys_getfh),              // 161 getfh
    ROW(2, MPSAFE, getdomainname),          // 162 getdomainname
    ROW(2, MPSAFE, setdomainname),          // 163 setdomainname
    ROW(1, MPSAFE, uname),                  // 164 uname
    ROW(2, MPSAFE, sysarch),                // 165 sysarch
    ROW(3, MPSAFE, sys_rtprio),             // 166 rtprio
    ROW(0, 0, nosys),                       // 167 nosys
    ROW(0, 0, nosys),                       // 168 nosys
    ROW(5, MPSAFE, lkmressys),              // 169 lkmressys
    ROW(6, MPSAFE, lkmressys),              // 170 lkmressys
    ROW(4, MPSAFE, lkmressys),              // 171 lkmressys
    ROW(0, 0, nosys),                       // 172 nosys
    ROW(6, MPSAFE, sys_pread),              // 173 pread
    ROW(6, MPSAFE, sys_pwrite),             // 174 pwrite
    ROW(0, 0, nosys),                       // 175 nosys
    ROW(1, MPSAFE, sys_ntp_adjtime),        // 176 ntp_adjtime
    ROW(0, 0, nosys),                       // 177 nosys
    ROW(0, 0, nosys),                       // 178 nosys
    ROW(0, 0, nosys),                       // 179 nosys
    ROW(0, 0, nosys),                       // 180 nosys
    ROW(1, MPSAFE, sys_setgid),             // 181 setgid
    ROW(1, MPSAFE, sys_setegid),            // 182 setegid
    ROW(1, MPSAFE, sys_seteuid),            // 183 seteuid
    ROW(0, 0, nosys),                       // 184 nosys
    ROW(0, 0, nosys),                       // 185 nosys
    ROW(0, 0, nosys),                       // 186 nosys
    ROW(0, 0, nosys),                       // 187 nosys
    ROW(2, MPSAFE, sys_stat),               // 188 stat
    ROW(2, MPSAFE, sys_fstat),              // 189 fstat
    ROW(2, MPSAFE, sys_lstat),              // 190 lstat
    ROW(2, MPSAFE, sys_pathconf),           // 191 pathconf
    ROW(2, MPSAFE, sys_fpathconf),          // 192 fpathconf
    ROW(0, 0, nosys),                       // 193 nosys
    ROW(2, MPSAFE, sys_getrlimit),          // 194 getrlimit
    ROW(2, MPSAFE, sys_setrlimit),          // 195 setrlimit
    ROW(4, MPSAFE, sys_getdirentries),      // 196 getdirentries
    ROW(8, MPSAFE, sys_mmap),               // 197 mmap
    ROW(0, MPSAFE, nosys),                  // 198 nosys
    ROW(5, MPSAFE, sys_lseek),              // 199 lseek
    ROW(4, MPSAFE, sys_truncate),           // 200 truncate
    ROW(4, MPSAFE, sys_ftruncate),          // 201 ftruncate
    ROW(6, MPSAFE, __sysctl),               // 202 __sysctl
    ROW(2, MPSAFE, sys_mlock),              // 203 mlock
    ROW(2, MPSAFE, sys_munlock),            // 204 munlock
    ROW(1, MPSAFE, sys_undelete),           // 205 undelete
    ROW(2, MPSAFE, sys_futimes),            // 206 futimes
    ROW(1, MPSAFE, sys_getpgid),            // 207 getpgid
    ROW(0, 0, nosys),                       // 208 nosys
    ROW(3, MPSAFE, sys_poll),               // 209 poll
    ROW(1, 0, lkmnosys),                    // 210 lkmnosys
    ROW(1, 0, lkmnosys),                    // 211 lkmnosys
    ROW(1, 0, lkmnosys),                    // 212 lkmnosys
    ROW(1, 0, lkmnosys),                    // 213 lkmnosys
    ROW(1, 0, lkmnosys),                    // 214 lkmnosys
    ROW(1, 0, lkmnosys),                    // 215 lkmnosys
    ROW(1, 0, lkmnosys),                    // 216 lkmnosys
    ROW(1, 0, lkmnosys),                    // 217 lkmnosys
    ROW(1, 0, lkmnosys),                    // 218 lkmnosys
    ROW(1, 0, lkmnosys),                    // 219 lkmnosys
    ROW(4, MPSAFE, lkmressys),              // 220 lkmressys
    ROW(3, MPSAFE, lkmressys),              // 221 lkmressys
    ROW(3, MPSAFE, lkmressys),              // 222 lkmressys
    ROW(0, 0, nosys),                       // 223 nosys
    ROW(3, MPSAFE, lkmressys),              // 224 lkmressys
    ROW(2, MPSAFE, lkmressys),              // 225 lkmressys
    ROW(4, MPSAFE, lkmressys),              // 226 lkmressys
    ROW(5, MPSAFE, lkmressys),              // 227 lkmressys
    ROW(3, MPSAFE, lkmressys),              // 228 lkmressys
    ROW(3, MPSAFE, lkmressys),              // 229 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 230 lkmressys
    ROW(3, MPSAFE, lkmressys),              // 231 lkmressys
    ROW(2, MPSAFE, sys_clock_gettime),      // 232 clock_gettime
    ROW(2, MPSAFE, sys_clock_settime),      // 233 clock_settime
    ROW(2, MPSAFE, sys_clock_getres),       // 234 clock_getres
    ROW(0, 0, nosys),                       // 235 nosys
    ROW(0, 0, nosys),                       // 236 nosys
    ROW(0, 0, nosys),                       // 237 nosys
    ROW(0, 0, nosys),                       // 238 nosys
    ROW(0, 0, nosys),                       // 239 nosys
    ROW(2, MPSAFE, sys_nanosleep),          // 240 nanosleep
    ROW(0, 0, nosys),                       // 241 nosys
    ROW(0, 0, nosys),                       // 242 nosys
    ROW(0, 0, nosys),                       // 243 nosys
    ROW(0, 0, nosys),                       // 244 nosys
    ROW(0, 0, nosys),                       // 245 nosys
    ROW(0, 0, nosys),                       // 246 nosys
    ROW(0, 0, nosys),                       // 247 nosys
    ROW(1, MPSAFE, sys_ntp_gettime),        // 248 ntp_gettime
    ROW(0, 0, nosys),                       // 249 nosys
    ROW(3, MPSAFE, sys_minherit),           // 250 minherit
    ROW(1, MPSAFE, sys_rfork),              // 251 rfork
    ROW(3, MPSAFE, sys_poll),               // 252 pestrow_poll
    ROW(0, MPSAFE, issetugid),              // 253 issetugid
    ROW(3, MPSAFE, sys_lchown),             // 254 lchown
    ROW(0, 0, nosys),                       // 255 nosys
    ROW(0, 0, nosys),                       // 256 nosys
    ROW(0, 0, nosys),                       // 257 nosys
    ROW(0, 0, nosys),                       // 258 nosys
    ROW(0, 0, nosys),                       // 259 nosys
    ROW(0, 0, nosys),                       // 260 nosys
    ROW(0, 0, nosys),                       // 261 nosys
    ROW(0, 0, nosys),                       // 262 nosys
    ROW(0, 0, nosys),                       // 263 nosys
    ROW(0, 0, nosys),                       // 264 nosys
    ROW(0, 0, nosys),                       // 265 nosys
    ROW(0, 0, nosys),                       // 266 nosys
    ROW(0, 0, nosys),                       // 267 nosys
    ROW(0, 0, nosys),                       // 268 nosys
    ROW(0, 0, nosys),                       // 269 nosys
    ROW(0, 0, nosys),                       // 270 nosys
    ROW(0, 0, nosys),                       // 271 nosys
    ROW(3, MPSAFE, sys_getdents),           // 272 getdents
    ROW(0, 0, nosys),                       // 273 nosys
    ROW(2, MPSAFE, sys_lchmod),             // 274 lchmod
    ROW(3, MPSAFE, sys_lchown),             // 275 lchown
    ROW(2, MPSAFE, sys_lutimes),            // 276 lutimes
    ROW(3, MPSAFE, sys_msync),              // 277 msync
    ROW(2, MPSAFE, sys_nstat),              // 278 nstat
    ROW(2, MPSAFE, sys_nfstat),             // 279 nfstat
    ROW(2, MPSAFE, sys_nlstat),             // 280 nlstat
    ROW(0, 0, nosys),                       // 281 nosys
    ROW(0, 0, nosys),                       // 282 nosys
    ROW(0, 0, nosys),                       // 283 nosys
    ROW(0, 0, nosys),                       // 284 nosys
    ROW(0, 0, nosys),                       // 285 nosys
    ROW(0, 0, nosys),                       // 286 nosys
    ROW(0, 0, nosys),                       // 287 nosys
    ROW(0, 0, nosys),                       // 288 nosys
    ROW(5, MPSAFE, sys_preadv),             // 289 preadv
    ROW(5, MPSAFE, sys_pwritev),            // 290 pwritev
    ROW(0, 0, nosys),                       // 291 nosys
    ROW(0, 0, nosys),                       // 292 nosys
    ROW(0, 0, nosys),                       // 293 nosys
    ROW(0, 0, nosys),                       // 294 nosys
    ROW(0, 0, nosys),                       // 295 nosys
    ROW(0, 0, nosys),                       // 296 nosys
    ROW(2, MPSAFE, sys_halvern4_fhstatfs),  // 297 halvern4_fhstatfs
    ROW(2, MPSAFE, sys_fhopen),             // 298 fhopen
    ROW(2, MPSAFE, sys_fhstat),             // 299 fhstat
    ROW(1, MPSAFE, modnext),                // 300 modnext
    ROW(2, MPSAFE, modstat),                // 301 modstat
    ROW(1, MPSAFE, modfnext),               // 302 modfnext
    ROW(1, MPSAFE, modfind),                // 303 modfind
    ROW(1, MPSAFE, kldload),                // 304 kldload
    ROW(1, MPSAFE, kldunload),              // 305 kldunload
    ROW(1, MPSAFE, kldfind),                // 306 kldfind
    ROW(1, MPSAFE, kldnext),                // 307 kldnext
    ROW(2, MPSAFE, kldstat),                // 308 kldstat
    ROW(1, MPSAFE, kldfirstmod),            // 309 kldfirstmod
    ROW(1, MPSAFE, sys_getsid),             // 310 getsid
    ROW(3, MPSAFE, sys_setresuid),          // 311 setresuid
    ROW(3, MPSAFE, sys_setresgid),          // 312 setresgid
    ROW(0, 0, nosys),                       // 313 nosys
    ROW(1, 0, lkmressys),                   // 314 lkmressys
    ROW(3, 0, lkmressys),                   // 315 lkmressys
    ROW(2, 0, lkmressys),                   // 316 lkmressys
    ROW(1, 0, lkmressys),                   // 317 lkmressys
    ROW(1, 0, lkmressys),                   // 318 lkmressys
    ROW(1, 0, lkmressys),                   // 319 lkmressys
    ROW(4, 0, lkmressys),                   // 320 lkmressys
    ROW(0, MPSAFE, nosys),                  // 321 yield
    ROW(0, 0, nosys),                       // 322 nosys
    ROW(0, 0, nosys),                       // 323 nosys
    ROW(1, MPSAFE, sys_mlockall),           // 324 mlockall
    ROW(0, MPSAFE, sys_munlockall),         // 325 munlockall
    ROW(2, MPSAFE, sys___getcwd),           // 326 __getcwd
    ROW(2, MPSAFE, sys_sched_setparam),     // 327 sched_setparam
    ROW(2, MPSAFE, sys_sched_getparam),     // 328 sched_getparam
    ROW(3, MPSAFE, sys_sched_setscheduler), // 329 sched_setscheduler
    ROW(1, MPSAFE, sys_sched_getscheduler), // 330 sched_getscheduler
    ROW(0, MPSAFE, sys_sched_yield),        // 331 sched_yield
    ROW(1, MPSAFE, sys_sched_get_priority_max),// 332 sched_get_priority_max
    ROW(1, MPSAFE, sys_sched_get_priority_min),// 333 sched_get_priority_min
    ROW(2, MPSAFE, sys_sched_rr_get_interval),// 334 sched_rr_get_interval
    ROW(2, MPSAFE, sys_utrace),             // 335 utrace
    ROW(8, MPSAFE, sys_halvern4_sendfile),  // 336 halvern4_sendfile
    ROW(3, MPSAFE, kldsym),                 // 337 kldsym
    ROW(1, MPSAFE, sys_jail),               // 338 jail
    ROW(0, 0, nosys),                       // 339 nosys
    ROW(3, MPSAFE, sys_sigprocmask),        // 340 sigprocmask
    ROW(1, MPSAFE, sys_sigsuspend),         // 341 sigsuspend
    ROW(3, MPSAFE, halvern4_sigaction),     // 342 halvern4_sigaction
    ROW(1, MPSAFE, sys_sigpending),         // 343 sigpending
    ROW(1, MPSAFE, halvern4_sigreturn),     // 344 halvern4_sigreturn
    ROW(3, MPSAFE, sys_sigtimedwait),       // 345 sigtimedwait
    ROW(2, MPSAFE, sys_sigwaitinfo),        // 346 sigwaitinfo
    ROW(3, MPSAFE, __acl_get_file),         // 347 __acl_get_file
    ROW(3, MPSAFE, __acl_set_file),         // 348 __acl_set_file
    ROW(3, MPSAFE, __acl_get_fd),           // 349 __acl_get_fd
    ROW(3, MPSAFE, __acl_set_fd),           // 350 __acl_set_fd
    ROW(2, MPSAFE, __acl_delete_file),      // 351 __acl_delete_file
    ROW(2, MPSAFE, __acl_delete_fd),        // 352 __acl_delete_fd
    ROW(3, MPSAFE, __acl_aclcheck_file),    // 353 __acl_aclcheck_file
    ROW(3, MPSAFE, __acl_aclcheck_fd),      // 354 __acl_aclcheck_fd
    ROW(5, MPSAFE, sys_extattrctl),         // 355 extattrctl
    ROW(5, MPSAFE, sys_extattr_set_file),   // 356 extattr_set_file
    ROW(5, MPSAFE, sys_extattr_get_file),   // 357 extattr_get_file
    ROW(3, MPSAFE, sys_extattr_delete_file),// 358 extattr_delete_file
    ROW(2, 0, lkmressys),                   // 359 lkmressys
    ROW(3, MPSAFE, sys_getresuid),          // 360 getresuid
    ROW(3, MPSAFE, sys_getresgid),          // 361 getresgid
    ROW(0, MPSAFE, sys_kqueue),             // 362 kqueue
    ROW(6, MPSAFE, sys_kevent),             // 363 kevent
    ROW(0, 0, nosys),                       // 364 nosys
    ROW(0, 0, nosys),                       // 365 nosys
    ROW(0, 0, nosys),                       // 366 nosys
    ROW(0, 0, nosys),                       // 367 nosys
    ROW(0, 0, nosys),                       // 368 nosys
    ROW(0, 0, nosys),                       // 369 nosys
    ROW(1, 0, lkmressys),                   // 370 lkmressys
    ROW(5, MPSAFE, sys_extattr_set_fd),     // 371 extattr_set_fd
    ROW(5, MPSAFE, sys_extattr_get_fd),     // 372 extattr_get_fd
    ROW(3, MPSAFE, sys_extattr_delete_fd),  // 373 extattr_delete_fd
    ROW(1, MPSAFE, sys___setugid),          // 374 __setugid
    ROW(2, 0, nosys),                       // 375 nosys
    ROW(2, MPSAFE, sys_eaccess),            // 376 eaccess
    ROW(0, 0, nosys),                       // 377 nosys
    ROW(3, 0, nmount),                      // 378 nmount
    ROW(0, MPSAFE, kse_exit),               // 379 kse_exit
    ROW(1, MPSAFE, kse_wakeup),             // 380 kse_wakeup
    ROW(2, MPSAFE, kse_create),             // 381 kse_create
    ROW(3, MPSAFE, kse_thr_interrupt),      // 382 kse_thr_interrupt
    ROW(1, MPSAFE, kse_release),            // 383 kse_release
    ROW(1, MPSAFE, sys___mac_get_proc),     // 384 __mac_get_proc
    ROW(1, MPSAFE, sys___mac_set_proc),     // 385 __mac_set_proc
    ROW(2, MPSAFE, sys___mac_get_fd),       // 386 __mac_get_fd
    ROW(2, MPSAFE, sys___mac_get_file),     // 387 __mac_get_file
    ROW(2, MPSAFE, sys___mac_set_fd),       // 388 __mac_set_fd
    ROW(2, MPSAFE, sys___mac_set_file),     // 389 __mac_set_file
    ROW(4, MPSAFE, kenv),                   // 390 kenv
    ROW(2, MPSAFE, sys_lchflags),           // 391 lchflags
    ROW(2, MPSAFE, uuidgen),                // 392 uuidgen
    ROW(8, MPSAFE, sys_sendfile),           // 393 sendfile
    ROW(3, MPSAFE, sys_mac_syscall),        // 394 mac_syscall
    ROW(3, MPSAFE, sys_getfsstat),          // 395 getfsstat
    ROW(2, MPSAFE, sys_statfs),             // 396 statfs
    ROW(2, MPSAFE, sys_fstatfs),            // 397 fstatfs
    ROW(2, MPSAFE, sys_fhstatfs),           // 398 fhstatfs
    ROW(0, 0, nosys),                       // 399 nosys
    ROW(1, MPSAFE, lkmressys),              // 400 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 401 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 402 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 403 lkmressys
    ROW(2, MPSAFE, lkmressys),              // 404 lkmressys
    ROW(5, MPSAFE, lkmressys),              // 405 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 406 lkmressys
    ROW(2, MPSAFE, lkmressys),              // 407 lkmressys
    ROW(1, MPSAFE, lkmressys),              // 408 lkmressys
    ROW(2, MPSAFE, sys___mac_get_pid),      // 409 __mac_get_pid
    ROW(2, MPSAFE, sys___mac_get_link),     // 410 __mac_get_link
    ROW(2, MPSAFE, sys___mac_set_link),     // 411 __mac_set_link
    ROW(5, MPSAFE, sys_extattr_set_link),   // 412 extattr_set_link
    ROW(5, MPSAFE, sys_extattr_get_link),   // 413 extattr_get_link
    ROW(3, MPSAFE, sys_extattr_delete_link),// 414 extattr_delete_link
    ROW(4, MPSAFE, __mac_execve),           // 415 __mac_execve
    ROW(3, MPSAFE, sys_sigaction),          // 416 sigaction
    ROW(1, MPSAFE, sigreturn),              // 417 sigreturn
    ROW(0, 0, nosys),                       // 418 nosys
    ROW(0, 0, nosys),                       // 419 nosys
    ROW(0, 0, nosys),                       // 420 nosys
    ROW(1, MPSAFE, getcontext),             // 421 getcontext
    ROW(1, MPSAFE, setcontext),             // 422 setcontext
    ROW(2, MPSAFE, swapcontext),            // 423 swapcontext
    ROW(1, MPSAFE, sys_swapoff),            // 424 swapoff
    ROW(3, MPSAFE, __acl_get_link),         // 425 __acl_get_link
    ROW(3, MPSAFE, __acl_set_link),         // 426 __acl_set_link
    ROW(2, MPSAFE, __acl_delete_link),      // 427 __acl_delete_link
    ROW(3, MPSAFE, __acl_aclcheck_link),    // 428 __acl_aclcheck_link
    ROW(2, MPSAFE, sys_sigwait),            // 429 sigwait
    ROW(3, MPSAFE, thr_create),             // 430 thr_create
    ROW(1, MPSAFE, thr_exit),               // 431 thr_exit
    ROW(1, MPSAFE, thr_self),               // 432 thr_self
    ROW(2, MPSAFE, thr_kill),               // 433 thr_kill
    ROW(1, MPSAFE, _umtx_lock),             // 434 _umtx_lock
    ROW(1, MPSAFE, _umtx_unlock),           // 435 _umtx_unlock
    ROW(1, MPSAFE, sys_jail_attach),        // 436 jail_attach
    ROW(4, MPSAFE, sys_extattr_list_fd),    // 437 extattr_list_fd
    ROW(4, MPSAFE, sys_extattr_list_file),  // 438 extattr_list_file
    ROW(4, MPSAFE, sys_extattr_list_link),  // 439 extattr_list_link
    ROW(2, MPSAFE, kse_switchin),           // 440 kse_switchin
    ROW(2, MPSAFE, lkmressys),              // 441 lkmressys
    ROW(1, MPSAFE, thr_suspend),            // 442 thr_suspend
    ROW(1, MPSAFE, thr_wake),               // 443 thr_wake
    ROW(2, MPSAFE, kldunloadf),             // 444 kldunloadf
    ROW(2, MPSAFE, sys_audit),              // 445 audit
    ROW(3, MPSAFE, sys_auditon),            // 446 auditon
    ROW(1, MPSAFE, sys_getauid),            // 447 getauid
    ROW(1, MPSAFE, sys_setauid),            // 448 setauid
    ROW(1, MPSAFE, sys_getaudit),           // 449 getaudit
    ROW(1, MPSAFE, sys_setaudit),           // 450 setaudit
    ROW(2, MPSAFE, sys_getaudit_addr),      // 451 getaudit_addr
    ROW(2, MPSAFE, sys_setaudit_addr),      // 452 setaudit_addr
    ROW(2, MPSAFE, sys_auditctl),           // 453 auditctl
    ROW(5, MPSAFE, _umtx_op),               // 454 _umtx_op
    ROW(2, MPSAFE, thr_new),                // 455 thr_new
};
