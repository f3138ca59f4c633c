#pragma once
// What the i386 user programs know of the system: the system calls of
// start.S, the few constants and records they pass, and output helpers.
// There is no C library; these are the whole runtime.

#include <stddef.h>
#include <stdint.h>

extern "C" {
extern int errno;

[[noreturn]] void _exit(int status);
int read(int fd, void *buf, size_t len);
int write(int fd, const void *buf, size_t len);
int open(const char *path, int flags, int mode);
int close(int fd);
int wait4(int pid, int *status, int options, void *rusage);
int getpid(void);
int getppid(void);
int reboot(int howto);
int ioctl(int fd, unsigned long request, void *arg);
int execve(const char *path, char *const argv[], char *const envp[]);
int munmap(void *addr, size_t len);
int mprotect(void *addr, size_t len, int prot);
int dup2(int from, int to);
int setsid(void);
// The offset is a 64-bit word after a pad word.
void *mmap(void *addr, size_t len, int prot, int flags, int fd, int pad, uint32_t off_lo, uint32_t off_hi);
int kenv(int what, const char *name, char *value, int len);
int sysarch(int op, void *parms);
int __sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *newp, size_t newlen);
int fork(void);
int pipe(int fds[2]);
int socket(int domain, int type, int protocol);
int setsockopt(int fd, int level, int name, const void *value, uint32_t len);
int bind(int fd, const void *addr, uint32_t len);
int listen(int fd, int backlog);
int accept(int fd, void *addr, uint32_t *len);

// An IPv4 socket address: length, family, port and address in network
// order.
struct sockaddr_in32 {
  uint8_t len, family;
  uint16_t port;
  uint8_t addr[4];
  uint8_t zero[8];
};
static_assert(sizeof(sockaddr_in32) == 16);

struct sigset {
  uint32_t bits[4];
};
struct sigaction_rec {
  void (*handler)(int, void *, void *);
  int32_t flags;
  sigset mask;
};
struct timeval32 {
  int32_t sec, usec;
};
struct itimerval32 {
  timeval32 interval, value;
};
struct siginfo32 {
  int32_t signo, err, code, pid;
  uint32_t uid;
  int32_t status;
  uint32_t addr;
  int32_t value, band, spare[7];
};
static_assert(sizeof(siginfo32) == 64);
// The registers of a signal's context: the machine context starts 16
// bytes into the user context, the trap-frame words 8 bytes into that.
struct mcontext32 {
  int32_t onstack, gs, fs, es, ds, edi, esi, ebp, isp, ebx, edx, ecx, eax, trapno, err, eip, cs, eflags, esp, ss;
};
struct ucontext32 {
  sigset mask;
  mcontext32 mc;
};

int sigaction(int sig, const sigaction_rec *act, sigaction_rec *old);
int sigprocmask(int how, const sigset *set, sigset *old);
int sigsuspend(const sigset *mask);
int setitimer(int which, const itimerval32 *value, itimerval32 *old);

// The compiler may call these for copies and clears.
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
}

namespace u {

constexpr int kRdonly = 0x0, kRdwr = 0x2;
constexpr int kEnoent = 2, kEintr = 4, kEbadf = 9, kEacces = 13, kEfault = 14, kEnoexec = 8;
constexpr int kSigtrap = 5, kSigfpe = 8, kSigbus = 10, kSigsegv = 11, kSigalrm = 14;
constexpr int kSaSiginfo = 0x40;
constexpr int kSigBlock = 1;
constexpr int kProtRead = 1, kProtWrite = 2;
constexpr int kMapPrivate = 0x2, kMapAnon = 0x1000;
constexpr int kItimerReal = 0;
constexpr int kKenvGet = 0;
constexpr int kRbHalt = 0x8;
constexpr int kPfRoute = 17, kSockSeqpacket = 5;
constexpr int kAfInet = 2, kSockStream = 1;
constexpr int kRouteSlaveMode = 8;  // a routing socket's rights where the board is no master
constexpr int kSetIoperm = 4, kSetGsbase = 10;  // sysarch operations
struct ioperm_args {
  uint32_t start, length, enable;
};
constexpr uint32_t kPage = 4096;

inline size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}
inline bool streq(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) a++, b++;
  return *a == *b;
}

// Formats v in decimal into buf (12 bytes at least); returns buf.
inline char *decimal(int v, char *buf) {
  char digits[12];
  int n = 0;
  uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  char *at = buf;
  if (v < 0) *at++ = '-';
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  return buf;
}

// Writes the texts, in order, to fd 1 as one line's parts.
template <typename... Texts>
void say(const Texts *...texts) {
  (write(1, texts, strlen(texts)), ...);
}

}  // namespace u
