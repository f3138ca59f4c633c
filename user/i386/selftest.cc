// selftest: checks of the kernel's user-mode machinery on the processor,
// one line per failed check and a count at the end:
// "usertest: N checks, M failures".
//
// With an argument it instead faults on purpose, for its parent to see the
// signal that ends it: "int3" executes a breakpoint, "divide" divides by
// zero.

#include "sys.h"

namespace {

int checks, failures;

void check(bool ok, const char *what) {
  checks++;
  if (ok) return;
  failures++;
  char num[12];
  u::say("usertest: failed: ", what, " (errno ", u::decimal(errno, num), ")\n");
}

void *map_anon(size_t len, int prot) {
  return mmap(nullptr, len, prot, u::kMapPrivate | u::kMapAnon, -1, 0, 0, 0);
}
bool mapped(void *p) { return p != reinterpret_cast<void *>(-1); }

int install(int sig, void (*handler)(int, void *, void *)) {
  sigaction_rec sa = {handler, u::kSaSiginfo, {}};
  return sigaction(sig, &sa, nullptr);
}

// Runs fn in a child and returns the child's wait status (-1 on failure).
int in_child(void (*fn)()) {
  int pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int status = 0;
  return wait4(pid, &status, 0, nullptr) == pid ? status : -1;
}

// A call's result and its error number.
void syscall_results() {
  check(getppid() == 1, "getppid is init");
  int pid = getpid();
  check(pid > 1, "getpid");
  errno = 0;
  check(close(999) == -1 && errno == u::kEbadf, "close of a descriptor not open: EBADF");
  errno = 0;
  check(kenv(u::kKenvGet, "usertest.no.such.name", nullptr, 0) == -1 && errno == u::kEnoent,
        "kenv of a missing name: ENOENT");
}

// read into an unmapped buffer: EFAULT; the descriptor stays usable and
// its offset where it was (the next read gets the file's first byte).
void read_efault() {
  int fd = open("/etc/motd", u::kRdonly, 0);
  check(fd >= 0, "open /etc/motd");
  errno = 0;
  check(read(fd, reinterpret_cast<void *>(0x1000), 16) == -1 && errno == u::kEfault, "read into unmapped memory: EFAULT");
  char after = 0, first = 1;
  check(read(fd, &after, 1) == 1, "read after EFAULT");
  close(fd);
  fd = open("/etc/motd", u::kRdonly, 0);
  check(read(fd, &first, 1) == 1 && first == after, "a failed read moves no offset");
  close(fd);
}

// A store to a read-only page: SIGBUS (a protection failure; SIGSEGV is
// for addresses with nothing mapped) at that address; the handler makes
// the page writable and returns, the store is retried and succeeds, and the
// registers the handler's frame saved come back as they were.
volatile uint32_t prot_signo, prot_addr;
void *prot_page;

void prot_handler(int sig, void *info, void *) {
  prot_signo = static_cast<uint32_t>(sig);
  prot_addr = static_cast<siginfo32 *>(info)->addr;
  mprotect(prot_page, u::kPage, u::kProtRead | u::kProtWrite);
}

}  // namespace

// Stores value at addr with known values in ebx, esi, edi and ebp, then
// writes those four registers to out[0..3].
extern "C" void marked_store(volatile uint32_t *addr, uint32_t value, uint32_t *out);
__asm__(
    ".text\n"
    "marked_store:\n"
    "  pushl %ebp; pushl %ebx; pushl %esi; pushl %edi\n"
    "  movl 20(%esp), %ecx\n"
    "  movl 24(%esp), %eax\n"
    "  movl 28(%esp), %edx\n"
    "  movl $0x11111111, %ebx; movl $0x22222222, %esi; movl $0x33333333, %edi; movl $0x44444444, %ebp\n"
    "  movl %eax, (%ecx)\n"
    "  movl %ebx, 0(%edx); movl %esi, 4(%edx); movl %edi, 8(%edx); movl %ebp, 12(%edx)\n"
    "  popl %edi; popl %esi; popl %ebx; popl %ebp\n"
    "  ret\n");

namespace {

void write_fault() {
  prot_page = map_anon(u::kPage, u::kProtRead);
  check(mapped(prot_page), "mmap of a read-only page");
  if (!mapped(prot_page)) return;
  check(install(u::kSigbus, prot_handler) == 0, "sigaction SIGBUS");
  auto *word = static_cast<volatile uint32_t *>(prot_page);
  uint32_t regs[4] = {};
  marked_store(word, 0x5a5a5a5a, regs);
  check(prot_signo == u::kSigbus, "write to a read-only page: SIGBUS");
  check(prot_addr == reinterpret_cast<uintptr_t>(prot_page), "the fault address in the signal information");
  check(*word == 0x5a5a5a5a, "the store retried after the handler returned");
  check(regs[0] == 0x11111111 && regs[1] == 0x22222222 && regs[2] == 0x33333333 && regs[3] == 0x44444444,
        "registers intact across the handler and sigreturn");
  munmap(prot_page, u::kPage);
  install(u::kSigbus, nullptr);  // the default action again: later faults end their process
}

// After fork parent and child each write the same page and each sees its
// own value, whichever of them writes first.
volatile int shared_word = 1;
void copy_on_write() {
  int pid = fork();
  if (pid == 0) {
    shared_word = 2;
    (void)getpid();  // a kernel entry, where the parent may run
    _exit(shared_word == 2 ? 42 : 1);
  }
  check(pid > 0, "fork");
  shared_word = 3;
  int status = 0;
  check(wait4(pid, &status, 0, nullptr) == pid && status == (42 << 8), "the child saw its own write");
  check(shared_word == 3, "the parent saw its own write");
}

void exec_errors() {
  char *argv[] = {nullptr};
  errno = 0;
  check(execve("/bin/no-such-program", argv, argv) == -1 && errno == u::kEnoent, "execve of a missing file: ENOENT");
  errno = 0;
  check(execve("/bin/notelf", argv, argv) == -1 && errno == u::kEnoexec, "execve of a file not ELF: ENOEXEC");
}

// Anonymous memory, written and read, then unmapped: touching it faults.
volatile uint32_t *gone;
void touch_gone() { (void)*gone; }
void anonymous_memory() {
  constexpr size_t kLen = 4 * u::kPage;
  auto *p = static_cast<volatile uint32_t *>(map_anon(kLen, u::kProtRead | u::kProtWrite));
  check(mapped(const_cast<uint32_t *>(p)), "mmap of anonymous memory");
  if (!mapped(const_cast<uint32_t *>(p))) return;
  bool zero = true, kept = true;
  for (size_t i = 0; i < kLen / 4; i += 1024) zero &= p[i] == 0;
  for (size_t i = 0; i < kLen / 4; i += 1024) p[i] = static_cast<uint32_t>(i) + 7;
  for (size_t i = 0; i < kLen / 4; i += 1024) kept &= p[i] == static_cast<uint32_t>(i) + 7;
  check(zero, "new anonymous pages read zero");
  check(kept, "anonymous pages keep what was written");
  check(munmap(const_cast<uint32_t *>(p), kLen) == 0, "munmap");
  gone = p + 1024;
  int status = in_child(touch_gone);
  check(status != -1 && (status & 0x7f) == u::kSigsegv, "a touch of unmapped memory: SIGSEGV");
}

// A SIGALRM from the interval timer ends a pause with EINTR.
volatile int alarms;
void alarm_handler(int, void *, void *) { alarms = alarms + 1; }
void alarm_pause() {
  check(install(u::kSigalrm, alarm_handler) == 0, "sigaction SIGALRM");
  itimerval32 it = {{0, 0}, {0, 20000}};
  check(setitimer(u::kItimerReal, &it, nullptr) == 0, "setitimer");
  sigset now = {};
  sigprocmask(u::kSigBlock, nullptr, &now);
  errno = 0;
  int r = sigsuspend(&now);  // pause: wait with the mask unchanged
  check(r == -1 && errno == u::kEintr, "pause interrupted: EINTR");
  check(alarms == 1, "one SIGALRM delivered");
}

// A %gs base set through sysarch: ring-3 loads through %gs read the word
// there, in the process and in its fork child, and still after switches.
uint32_t tls_word = 0x600dcafe;
uint32_t gs_word() {
  uint32_t v;
  __asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
  return v;
}
void gs_child() { _exit(gs_word() == 0x600dcafe ? 0 : 1); }
void gs_base() {
  uint32_t base = reinterpret_cast<uintptr_t>(&tls_word);
  check(sysarch(u::kSetGsbase, &base) == 0, "sysarch sets the %gs base");
  check(gs_word() == 0x600dcafe, "a load through %gs reads at its base");
  check(in_child(gs_child) == 0, "the fork child keeps the %gs base");
  check(gs_word() == 0x600dcafe, "the %gs base survives switches");
}

// Ports are closed to ring 3 (a protection fault, SIGBUS) until the I/O
// permission bitmap of the process's private task-state segment opens
// them; a fork child starts without one, and the parent keeps its own
// across the switches to the child and back.
void read_port() {
  uint8_t v;
  __asm__ __volatile__("inb $0x80, %0" : "=a"(v));
  (void)v;
}
bool port_faults_in_child() {
  int status = in_child(read_port);
  return status != -1 && (status & 0x7f) == u::kSigbus;
}
void io_permission() {
  check(port_faults_in_child(), "inb without permission: SIGBUS");
  u::ioperm_args io = {0x80, 1, 1};
  check(sysarch(u::kSetIoperm, &io) == 0, "sysarch opens port 0x80");
  read_port();  // a fault here ends the test without its count line
  check(port_faults_in_child(), "the fork child has no I/O permission of its parent");
  read_port();
  check(true, "the parent reads the port after the child ran");
}

// A key socket: an ESP SA with a triple-DES key added through it is
// mature at once (the engine knows the cipher and its key length), and a GET
// of the SA says so. The messages are this system's 24-byte header and the
// SA, address and key extensions.
struct key_msg {
  uint8_t b[512];
  size_t len;
  void put16(size_t at, uint16_t v) { memcpy(b + at, &v, 2); }
  void put32(size_t at, uint32_t v) { memcpy(b + at, &v, 4); }
  key_msg(uint8_t type, uint8_t satype) : b{}, len(24) {
    b[0] = 2;  // version
    b[1] = type;
    b[3] = satype;
    put32(16, 1);  // the key-engine class
  }
  // Appends an extension of `type` whose body follows its 4-byte head.
  void ext(uint16_t type, const void *body, size_t n) {
    const size_t total = (4 + n + 7) / 8 * 8;
    put16(len, static_cast<uint16_t>(total / 8));
    put16(len + 2, type);
    memcpy(b + len + 4, body, n);
    len += total;
  }
  void sa(uint32_t spi_be, uint8_t enc) {
    uint8_t body[140] = {};
    memcpy(body, &spi_be, 4);
    body[7] = enc;
    body[8] = 1;  // flags
    ext(1, body, sizeof body);
  }
  void v4(uint16_t type, uint8_t last) {
    uint8_t body[20] = {255, 32, 0, 0, 16, 2, 0, 0, 10, 0, 0, last};
    ext(type, body, sizeof body);
  }
  const uint8_t *done() {
    put16(4, static_cast<uint16_t>(len / 8));
    return b;
  }
};

void esp_sa() {
  constexpr int kPfKey = 27, kSockRaw = 3, kPfKeyV2 = 2;
  constexpr uint8_t kAdd = 3, kGet = 5, kEsp = 3, k3DesCbc = 3, kMature = 1;
  const uint32_t spi = 0x00100000;  // 4096 in network order
  int so = socket(kPfKey, kSockRaw, kPfKeyV2);
  check(so >= 0, "a key socket");
  if (so < 0) return;
  key_msg add(kAdd, kEsp);
  add.sa(spi, k3DesCbc);
  add.v4(5, 1);
  add.v4(6, 2);
  uint8_t key[28] = {};
  const uint16_t bits = 192;
  memcpy(key, &bits, 2);
  for (int i = 4; i < 28; i++) key[i] = static_cast<uint8_t>(0x31 + i);
  add.ext(9, key, sizeof key);
  uint8_t reply[2048];
  check(write(so, add.done(), add.len) == static_cast<int>(add.len), "SADB_ADD of an ESP SA written");
  int n = read(so, reply, sizeof reply);
  check(n >= 24 && reply[1] == kAdd && reply[2] == 0, "SADB_ADD of an ESP SA with a triple-DES key accepted");
  key_msg get(kGet, kEsp);
  get.sa(spi, 0);
  get.v4(5, 1);
  get.v4(6, 2);
  check(write(so, get.done(), get.len) == static_cast<int>(get.len), "SADB_GET written");
  n = read(so, reply, sizeof reply);
  int state = -1;
  for (int at = 24; n >= 24 && reply[2] == 0 && at + 4 <= n;) {
    const int elen = (reply[at] | reply[at + 1] << 8) * 8;
    if (elen == 0) break;
    if (reply[at + 2] == 1 && reply[at + 3] == 0 && at + 10 <= n) state = reply[at + 9];
    at += elen;
  }
  check(state == kMature, "the ESP SA is mature");
  close(so);
}

[[noreturn]] void fault(const char *how) {
  if (u::streq(how, "int3")) __asm__ __volatile__("int3");
  if (u::streq(how, "divide")) {
    int q;
    __asm__ __volatile__("xorl %%edx, %%edx; movl $1, %%eax; xorl %%ecx, %%ecx; idivl %%ecx"
                         : "=a"(q)
                         :
                         : "ecx", "edx");
  }
  _exit(0);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc > 1) fault(argv[1]);
  syscall_results();
  read_efault();
  write_fault();
  copy_on_write();
  exec_errors();
  anonymous_memory();
  alarm_pause();
  gs_base();
  io_permission();
  esp_sa();
  char n[12], m[12];
  u::say("usertest: ", u::decimal(checks, n), " checks, ", u::decimal(failures, m), " failures\n");
  return failures == 0 ? 0 : 1;
}
