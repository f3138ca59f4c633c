// The i386 image (build/i386/halvern.elf, built by the i386 preset): what
// the multiboot loader needs of it, read with readelf and from its bytes;
// then the image booted under QEMU's PC, its serial console read.

#include <gtest/gtest.h>

#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/host_file.h"
#include "support/linux_peer.h"

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool have_command(const char *name) { return run(std::string("command -v ") + name + " 2>/dev/null").size() > 0; }

// The i386 build needs the compiler's 32-bit mode and its 32-bit libgcc.
bool have_32bit_toolchain() {
  return run("echo 'int f(void){return 0;}' | ${CXX:-c++} -m32 -x c++ -c -o /dev/null - 2>/dev/null && "
             "test -f \"$(${CXX:-c++} -m32 -print-libgcc-file-name)\" && echo yes")
             .find("yes") != std::string::npos;
}

std::vector<unsigned char> image_bytes() {
  return hostfile::read<unsigned char>(HALVERN_I386_IMAGE);
}

uint32_t word(const std::vector<unsigned char> &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

#define SKIP_WITHOUT_TOOLCHAIN()                                                         \
  do {                                                                                   \
    if (!have_32bit_toolchain())                                                         \
      GTEST_SKIP() << "no 32-bit toolchain (g++-multilib): the i386 image is not built"; \
  } while (0)

class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_TOOLCHAIN();
    bytes = image_bytes();
    ASSERT_GE(bytes.size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  }
  std::vector<unsigned char> bytes;
};

TEST_F(Image, IsAnElf32ExecutableForI386) {
  std::string h = run("readelf -h " HALVERN_I386_IMAGE);
  for (const char *want : {"ELF32", "Intel 80386", "EXEC (Executable file)", "2's complement, little endian"})
    EXPECT_NE(h.find(want), std::string::npos) << want << "\n" << h;
}

// Exactly one header, 4-byte aligned in the first 8 KiB: magic, flags,
// checksum summing to zero. The ELF program headers place the image, so
// the header's address fields are not asked for (flag bit 16 clear);
// the shim wants the memory information (bit 1).
TEST_F(Image, HasOneValidMultibootHeaderInItsFirst8KiB) {
  constexpr uint32_t kMagic = 0x1badb002;
  std::vector<size_t> found;
  for (size_t off = 0; off + 12 <= 8192; off += 4) {
    if (word(bytes, off) != kMagic) continue;
    found.push_back(off);
    uint32_t flags = word(bytes, off + 4);
    EXPECT_EQ(0u, static_cast<uint32_t>(kMagic + flags + word(bytes, off + 8))) << "checksum at " << off;
    EXPECT_EQ(0u, flags & 0x10000u) << "address fields at " << off;
    EXPECT_EQ(0x2u, flags & 0x2u) << "memory information at " << off;
    EXPECT_EQ(0u, flags & 0xfffcu) << "unknown required flags at " << off;
  }
  EXPECT_EQ(1u, found.size());
}

// The shim is linked and entered at its physical address above 1 MiB; the
// kernel is linked at KERNBASE + 4 MiB and loaded at 4 MiB.
TEST_F(Image, ShimIsTheEntryAndTheKernelLoadsAt4MiB) {
  std::string l = run("readelf -lW " HALVERN_I386_IMAGE);
  EXPECT_NE(l.find("0xc0400000 0x00400000"), std::string::npos) << l;
  uint32_t entry = word(bytes, 24);
  EXPECT_GE(entry, 0x100000u);
  EXPECT_LT(entry, 0x400000u);
  std::string s = run("readelf -sW " HALVERN_I386_IMAGE);
  char hex[16];
  snprintf(hex, sizeof hex, "%08x", entry);
  EXPECT_NE(s.find(std::string(hex) + "     0 NOTYPE  GLOBAL DEFAULT    1 mb_entry"), std::string::npos)
      << "entry " << hex << " is not mb_entry";
}

// The value of a symbol of the image's own ELF symbol table (readelf).
uint32_t elf_symbol(const std::string &syms, const std::string &name) {
  size_t at = syms.find(" " + name + "\n");
  if (at == std::string::npos) return 0;
  size_t line = syms.rfind('\n', at) + 1;
  std::string fields = syms.substr(line, at - line);
  unsigned num;
  uint32_t value = 0;
  if (sscanf(fields.c_str(), " %u: %x", &num, &value) != 2) return 0;
  return value;
}

// The kernel linker's table of the kernel's symbols is linked into the
// image (the shim hands it over when the loader passes none): every
// function the image defines, by name, at the address the image gives it.
TEST_F(Image, CarriesTheKernelsOwnSymbolTable) {
  std::string syms = run("readelf -sW " HALVERN_I386_IMAGE);
  uint32_t symtab = elf_symbol(syms, "halvern_ksym_symtab"), strtab = elf_symbol(syms, "halvern_ksym_strtab"),
           strend = elf_symbol(syms, "halvern_ksym_strtab_end");
  ASSERT_NE(symtab, 0u) << "no linked symbol table";
  ASSERT_GT(strtab, symtab);
  ASSERT_GT(strend, strtab);
  ASSERT_EQ((strtab - symtab) % 16, 0u);
  // Both lie in .rodata; the file offset follows from its header.
  std::string sections = run("readelf -SW " HALVERN_I386_IMAGE);
  size_t ro = sections.find(" .rodata ");
  ASSERT_NE(ro, std::string::npos) << sections;
  char type[32];
  uint32_t addr, off;
  ASSERT_EQ(sscanf(sections.c_str() + ro, " .rodata %31s %x %x", type, &addr, &off), 3);
  auto file_at = [&](uint32_t va) { return static_cast<size_t>(va - addr + off); };
  ASSERT_LE(file_at(strend), bytes.size());
  const char *strings = reinterpret_cast<const char *>(bytes.data() + file_at(strtab));
  size_t strsize = strend - strtab;

  std::map<std::string, uint32_t> table;
  for (uint32_t s = symtab + 16; s < strtab; s += 16) {
    uint32_t name = word(bytes, file_at(s));
    ASSERT_LT(name, strsize);
    table[strings + name] = word(bytes, file_at(s + 4));
  }
  for (const char *fn : {"mi_startup", "panic", "link_elf_init", "npx_probe", "init386"}) {
    ASSERT_TRUE(table.count(fn)) << fn;
    EXPECT_EQ(table[fn], elf_symbol(syms, fn)) << fn;
    EXPECT_GE(table[fn], 0xc0400000u) << fn;
  }
}

// Nothing in the image waits for a constructor: the start-up code runs
// none, so every initialised object must be laid out by the compiler.
TEST_F(Image, NeedsNoConstructors) {
  std::string sections = run("readelf -SW " HALVERN_I386_IMAGE);
  for (const char *name : {" .init_array ", " .ctors "}) EXPECT_EQ(sections.find(name), std::string::npos) << name;
}

// The QEMU command of the boot: a verbose boot (-h 0x800), the hint that
// starts the local and I/O APICs from the firmware's MP table, and
// debug.selftest=1, which runs the machine layer's self-test once the
// clocks run (its timer check wants the local APIC timer as the clock).
// Hints on the command line replace the compiled table, so the serial
// console's are given too, as a loader configuration with hints does.
// The serial-console flag, as a loader gives it: QEMU's display adapter
// would otherwise make the screen the console, and the tests read the
// serial port.
const std::string kSerialConsole = "-h 0x1000";
const char *const kBootArgs =
    "-h 0x800 hint.apic.0.disabled=0 hint.sio.0.at=isa hint.sio.0.port=0x3F8 hint.sio.0.flags=0x90 "
    "hint.sio.0.irq=4 hint.sio.1.at=isa hint.sio.1.port=0x3E8 hint.sio.1.irq=5 hint.atkbdc.0.at=isa "
    "hint.atkbdc.0.port=0x060 hint.atkbd.0.at=atkbdc hint.atkbd.0.irq=1 hint.psm.0.at=atkbdc hint.psm.0.irq=12 "
    "debug.selftest=1";
// The end of start-up: the image has no root file system, so the root
// mount ends at the console's dialogue; the test answers it with an empty
// line, and the kernel panics.
const char *const kEndOfStartup = "panic: Root mount failed, startup aborted.";
const char *const kRootPrompt = "mountroot> ";
const char *const kEndOfReport = "Automatic reboot in ";
// QEMU's clock counts the guest's instructions, 128 ns each, and the CMOS
// clock keeps that time too: a busy wait of the kernel (DELAY, the clocks'
// calibration, a driver's polling) ends after the instructions its length
// is worth instead of holding a host core for that length, most of a boot's
// run. Time the guest spends halted still passes as the host's (sleep=on),
// so that the test's guards see it as before. A guest whose network card
// meets a peer of the host (a TAP device) keeps the host's clock: while it
// computes, its retries and waits would run ahead of the peer's.
const char *const kClock[] = {"-icount", "shift=7,sleep=on", "-rtc", "clock=vm"};
// A halt waits for a key; the reset that follows it ends QEMU (-no-reboot).
const char *const kHaltPrompt = "Please press any key to reboot.";
// A panic enters the in-kernel debugger: "c" lets the panic go on to the
// reboot.
const char *const kDebuggerPrompt = "db> ";

struct console_run {
  std::string out;
  int status = -1;  // QEMU's wait status; -1 when the test stopped it
};

// Boots the image (with `initrd` as its multiboot module unless empty) and
// returns the serial console. The console's prompts are answered with an
// empty line, the debugger's with the lines of `debugger_lines` in turn and
// then with "c". With `stop_at` the run ends at the end of the line holding
// it (QEMU is then stopped); else it lasts until QEMU ends, a reset with
// -no-reboot or the guard against a hang.
console_run boot_console(const std::string &args, const std::string &initrd = "",
                         const char *stop_at = kEndOfReport, int guard_seconds = 180,
                         const std::vector<std::string> &devices = {},
                         const std::vector<std::string> &drives = {},
                         const std::vector<std::string> &debugger_lines = {},
                         const std::vector<std::string> &more = {}) {
  console_run run;
  int fds[2], in[2];
  if (pipe(fds) != 0 || pipe(in) != 0) {
    run.out = "pipe failed";
    return run;
  }
  std::string guard = std::to_string(guard_seconds);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    setpgid(0, 0);
    std::vector<const char *> argv = {"timeout", "--kill-after=10", guard.c_str(), "qemu-system-i386",
                                      "-machine", "pc", "-m", "128", "-nographic", "-serial", "stdio",
                                      "-monitor", "none", "-no-reboot", "-kernel", HALVERN_I386_IMAGE,
                                      "-append", args.c_str()};
    if (std::find(more.begin(), more.end(), "-netdev") == more.end())
      argv.insert(argv.end(), std::begin(kClock), std::end(kClock));
    if (!initrd.empty()) argv.insert(argv.end(), {"-initrd", initrd.c_str()});
    for (const std::string &d : devices) argv.insert(argv.end(), {"-device", d.c_str()});
    for (const std::string &d : drives) argv.insert(argv.end(), {"-drive", d.c_str()});
    for (const std::string &a : more) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("timeout", const_cast<char *const *>(argv.data()));
    _exit(127);
  }
  close(fds[1]);
  close(in[0]);
  char buf[4096];
  ssize_t n;
  size_t answered = 0;  // where the next prompt is looked for
  size_t typed = 0;     // debugger lines sent
  bool stopped = false;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    run.out.append(buf, static_cast<size_t>(n));
    for (const char *prompt : {kRootPrompt, kHaltPrompt, kDebuggerPrompt}) {
      size_t at = run.out.find(prompt, answered);
      if (at == std::string::npos) continue;
      std::string answer = "\n";
      if (prompt == kDebuggerPrompt) answer = typed < debugger_lines.size() ? debugger_lines[typed++] + "\n" : "c\n";
      ssize_t w = write(in[1], answer.data(), answer.size());
      (void)w;
      answered = at + strlen(prompt);
    }
    if (stop_at == nullptr) continue;
    size_t end = run.out.find(stop_at);
    if (end != std::string::npos && run.out.find('\n', end) != std::string::npos) {
      stopped = true;
      break;
    }
  }
  close(fds[0]);
  close(in[1]);
  if (stopped) kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!stopped) run.status = status;
  run.out.erase(std::remove(run.out.begin(), run.out.end(), '\r'), run.out.end());
  return run;
}

size_t count(const std::string &text, const std::string &what) {
  size_t c = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) c++;
  return c;
}

// The verbose boot's console, booted once for the cases that read it.
// A second 16550A at the compiled hints' sio1 (0x3E8, IRQ 5) beside the
// console's.
const std::string &verbose_boot() {
  static const std::string out =
      boot_console(kBootArgs, "", kEndOfReport, 180, {"isa-serial,iobase=0x3e8,irq=5"}).out;
  return out;
}

TEST(Boot, StartsUpUnderQemuThroughTheFirmwareAndTheApics) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const std::string &out = verbose_boot();

  // In start-up order: the clocks, the CPU, memory sizing by BIOS calls in
  // virtual-8086 mode, the APICs from the MP table, the BIOS32 directory
  // and the PCI BIOS through its far call, the PCI bus routed by the MP
  // table, the local APIC timer.
  const char *const in_order[] = {
      "Calibrating clock(s) ... i8254 clock: ",
      "CPU: ",
      "real memory  = ",
      "avail memory = ",
      "bios32: Found BIOS32 Service Directory header at ",
      "pcibios: PCI BIOS entry at ",
      "ioapic0 <Version ",
      "pcibios: BIOS version 2.",
      "pcib0: <MPTable Host-PCI bridge> pcibus 0 on motherboard",
      "pci0: <PCI bus> on pcib0",
      "Device configuration finished.",
      "lapic: Divisor ",
      "Timecounters tick every ",
      // The self-test: a copyin fault resumed at its recovery label, int
      // 0x12 in virtual-8086 mode, the PCI BIOS through the BIOS32 gate,
      // ticks from the local APIC timer, and two kernel threads keeping
      // their own x87 state across switches by device-not-available traps,
      // and a zlib round trip of the distribution's stack-protected 32-bit
      // library. A failing check prints its own line before this one.
      "selftest: 6 checks, 0 failures",
      kEndOfStartup,
  };
  size_t at = 0;
  for (const char *want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found;
  }
  // The APIC enumerator and the CPU start-up that prints the memory sizes
  // share one start-up key, and the start-up sort is not stable: either may
  // run first, so only the enumerator's place before the I/O APIC is fixed.
  size_t apic = out.find("APIC: Using the MPTable enumerator.");
  EXPECT_NE(apic, std::string::npos) << out;
  EXPECT_LT(apic, out.find("ioapic0 <Version ")) << out;
  EXPECT_EQ(out.find("metadata is missing"), std::string::npos) << out;
  EXPECT_EQ(out.find("Symbols are corrupt!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
  EXPECT_EQ(1u, count(out, "panic: ")) << "a panic other than the end of start-up\n" << out;
  // The panic's trace names the panic routine, then the debugger stops.
  EXPECT_NE(out.find(") at panic+", out.find(kEndOfStartup)), std::string::npos) << out;
  EXPECT_NE(out.find("KDB: enter: panic\n"), std::string::npos) << out;
}

// The console devices of QEMU's PC: its first 16550A is the serial console,
// the second a plain port, the keyboard behind its i8042 answers as a
// 101/102-key keyboard, its mouse is identified by its model, and its
// standard VGA is found from the BIOS data and taken by the screen console.
TEST(Boot, StartsUpWithTheSerialConsoleAndTheKeyboard) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const std::string &out = verbose_boot();
  for (const char *want : {"sio0: type 16550A, console\n", "sio1: type 16550A\n",
                           "atkbdc0: <Keyboard controller (i8042)> at port 0x60,0x64 on isa0\n",
                           "atkbd0: <AT Keyboard> irq 1 on atkbdc0\n", ": atkbd0, AT 101/102 (2), config:0x0, flags:0x",
                           "psm0: <PS/2 Mouse> irq 12 on atkbdc0\n", "psm0: model ",
                           "vga0: <Generic ISA VGA> at port 0x3c0-0x3df iomem 0xa0000-0xbffff on isa0\n",
                           "sc0: VGA <16 virtual consoles, flags=0x0>\n",
                           "sc0: fb0, kbd0, terminal emulator: sc (syscons terminal)\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  // Attaching the adapter dumps nothing, even at a verbose boot.
  EXPECT_EQ(out.find("fb0: vga0, vga"), std::string::npos) << out;
}

// QEMU's PC has no ISA Plug and Play card: the ISA bus's identification
// tries every read port, in order, and ends.
TEST(Boot, StartsUpTryingEveryPlugAndPlayReadPort) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const std::string &out = verbose_boot();
  size_t at = out.find("isa0: ");
  ASSERT_NE(at, std::string::npos) << out;
  for (const char *port : {"203", "243", "283", "2c3", "303", "343", "383", "3c3"}) {
    std::string line = std::string("pnp_identify: Trying Read_Port at ") + port + "\n";
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << line << "\"\n" << out;
    at = found;
  }
  EXPECT_NE(out.find("PNP Identify complete\n", at), std::string::npos) << out;
  EXPECT_LT(out.find("PNP Identify complete\n"), out.find("Device configuration finished.")) << out;
}

// The drivers' own devices announce themselves on the verbose boot; QEMU's
// processor is no PadLock part, so the random device runs the software
// generator.
TEST(Boot, StartsUpWithTheMemoryNullAndRandomDevices) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const std::string &out = verbose_boot();
  for (const char *want : {"mem: <memory>\n", "null: <null device, zero device>\n",
                           "random: <entropy source, Software, Yarrow>\n"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
}

// With QEMU's simulated BMC behind a KCS interface the IPMI driver attaches
// and registers its watchdog handler. The driver takes no interrupts, so
// the interface is set up without one.
// QEMU's PCI: the i440FX host bridge gets its uniprocessor fix, the PIIX3
// is the PCI-ISA bridge with the ISA bus below it, and a PCI-PCI bridge
// carries a bus of its own with a function no driver claims. The PIIX3's
// USB function carries a bus (the board QEMU is identified as has USB)
// whose root hub finds QEMU's hub on its first port.
TEST(Boot, ThePciBusesAndTheIsaBridge) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  std::string out = boot_console(kBootArgs, "", kEndOfReport, 180,
                                 {"pci-bridge,id=b1,chassis_nr=1", "i6300esb,bus=b1,addr=1", "piix3-usb-uhci,id=u",
                                  "usb-hub,bus=u.0,port=1"})
                        .out;
  for (const char *want : {"pci0: <PCI bus> on pcib0\n", "Correcting Natoma config for non-SMP\n",
                           "isab0: <PCI-ISA bridge>", "isa0: <ISA bus> on isab0\n", "pci1: <PCI bus> on pcib1\n",
                           "pci1: <base peripheral> at device 1.0 (no driver attached)\n",
                           "uhci0: <Intel 82371SB (PIIX3) USB controller>", "usb0: USB revision 1.0\n",
                           "uhub0: Intel UHCI root hub, class 9/0, rev 1.00/1.00, addr 1\n",
                           "uhub0: 2 ports with 2 removable, self powered\n", "uhub1: "})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  EXPECT_NE(out.find(" 8 ports with 8 removable, self powered\n", out.find("uhub1: ")), std::string::npos) << out;
  EXPECT_EQ(out.find("host controller halted"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

// QEMU's PRO/1000 models (82540EM, 82544GC, 82545EM), alone on the bus in
// place of the default network card: each attaches as em0 with the address
// QEMU gives it, and its link comes up.
TEST(Boot, QemusPro1000sAttachAsEm0) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  for (const char *model : {"e1000", "e1000-82544gc", "e1000-82545em"}) {
    SCOPED_TRACE(model);
    std::string out = boot_console(kBootArgs, "", kEndOfReport, 180, {std::string(model) + ",mac=52:54:00:12:34:56"},
                                   {}, {}, {"-nic", "none"})
                          .out;
    for (const char *want : {"em0: <Intel(R) PRO/1000 Network Connection Version - 3.2.18>",
                             "em0: bus=0, device=3, func=0, Ethernet address 52:54:00:12:34:56\n",
                             "em0: Link is up 1000 Mbps Full Duplex\n"})
      EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
    EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
  }
}

// QEMU's 8255x models (82557B, 82559ER), alone on the bus in place of the
// default network card: each attaches as the management port fxp0 with the
// address QEMU gives it.
TEST(Boot, Qemus8255xsAttachAsFxp0) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const struct {
    const char *model, *desc;
  } rows[] = {{"i82557b", "fxp0: <Intel 82557 Pro/100 Ethernet>"},
              {"i82559er", "<Intel 82559ER Embedded 10/100 Ethernet>"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.model);
    std::string out = boot_console(kBootArgs, "", kEndOfReport, 180, {std::string(r.model) + ",mac=52:54:00:12:34:57"},
                                   {}, {}, {"-nic", "none"})
                          .out;
    for (const char *want : {r.desc, "fxp0: Ethernet address 52:54:00:12:34:57\n"})
      EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
    EXPECT_EQ(out.find("SCB timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
  }
}

// A TAP device of the host whose frames a thread sends back as they came
// (a cable with a reflector at its far end): QEMU's e1000 opens the
// device by name, and the thread reads what QEMU sent through a packet
// socket on it and sends each frame back the same way.
class tap_reflector {
 public:
  // "" when the device is there and reflecting, else why not.
  std::string open(const std::string &name) {
    if (geteuid() != 0) return "root, to make a TAP device";
    if (!have_command("ip")) return "the ip command (iproute2)";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun";
    if (!run("ip tuntap add dev " + name + " mode tap 2>&1").empty()) return "a TAP device";
    name_ = name;
    // No frames of the host's own: no IPv6, no addresses.
    (void)run("sysctl -qw net.ipv6.conf." + name + ".disable_ipv6=1 2>&1");
    if (!run("ip link set " + name + " up 2>&1").empty()) return "the TAP device up";
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return "a packet socket";
    struct sockaddr_ll at = {};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) return "a packet socket on the device";
    if (pipe(stop_) != 0) return "pipe";
    thread_ = std::thread([this] { reflect(); });
    return "";
  }
  ~tap_reflector() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
      close(stop_[0]);
      close(stop_[1]);
    }
    if (fd_ >= 0) close(fd_);
    if (!name_.empty()) (void)run("ip link del " + name_ + " 2>&1");
  }
  uint64_t reflected() const { return reflected_; }

 private:
  void reflect() {
    uint8_t frame[2048];
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      struct sockaddr_ll from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
      // What this socket sent itself comes by as outgoing.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      if (send(fd_, frame, static_cast<size_t>(n), 0) == n) reflected_++;
    }
  }
  int fd_ = -1, stop_[2] = {-1, -1};
  std::string name_;
  std::thread thread_;
  std::atomic<uint64_t> reflected_{0};
};

// The diagnostic mode's external loopback over one of QEMU's network cards
// on a TAP device that reflects every frame: the i386 program emdiag sends
// 3000 bytes through the port's control device in two test frames and gets
// the same bytes back. `init_flag` asks init for the run, `card` is the
// card's -device argument (on netdev n0); the console holds `in_order`.
void external_test_through_reflector(const std::string &init_flag, const std::string &card,
                                     const std::vector<std::string> &in_order) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (hostfile::read_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  const std::string tap = "hvdiag" + std::to_string(getpid() % 100000);
  tap_reflector r;
  if (std::string missing = r.open(tap); !missing.empty()) GTEST_SKIP() << "the reflector needs " << missing;
  console_run c = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 " + init_flag + "=1", HALVERN_I386_ROOT,
                               nullptr, 180, {card + ",netdev=n0"}, {}, {},
                               {"-netdev", "tap,id=n0,ifname=" + tap + ",script=no,downscript=no,vnet_hdr=off"});
  const std::string &out = c.out;
  size_t at = 0;
  for (const std::string &want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found + want.size();
  }
  EXPECT_GE(r.reflected(), 2u) << "the two test frames crossed the TAP device";
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

TEST(Boot, Em0sExternalTestThroughATapReflector) {
  external_test_through_reflector("init.emdiag", "e1000,mac=52:54:00:12:34:56",
                                  {"em0: bus=0, device=3, func=0, Ethernet address 52:54:00:12:34:56\n",
                                   "emdiag: 3000 bytes sent and returned equal\n", "init: /sbin/emdiag: exited 0\n",
                                   "The operating system has halted.\n"});
}

// The same through the 8255x management port of each of QEMU's 8255x
// models, diagnostic mode 2: fxp0 is first brought up by a routing-socket
// change (a port never initialised has no diagnostic modes), then tested
// through /dev/fxp0.
TEST(Boot, Fxp0sExternalTestThroughATapReflector) {
  for (const char *model : {"i82557b", "i82559er"}) {
    SCOPED_TRACE(model);
    external_test_through_reflector("init.fxpdiag", std::string(model) + ",mac=52:54:00:12:34:57",
                                    {"fxp0: Ethernet address 52:54:00:12:34:57\n", "ifup: fxp0 up\n",
                                     "init: /sbin/ifup fxp0: exited 0\n", "emdiag: 3000 bytes sent and returned equal\n",
                                     "init: /sbin/emdiag /dev/fxp0: exited 0\n", "The operating system has halted.\n"});
    if (IsSkipped() || HasFatalFailure()) return;
  }
}

// IPv4 between the Linux stack and the i386 image over QEMU's e1000,
// whose cable is a TAP device in a network namespace: init has ifup give
// em0 its address (device, unit, family and address requests on a routing
// socket), Linux resolves and pings it, and socat sends 256 KiB through a
// TCP connection to tcpecho, which sends every byte back. QEMU reaches
// the TAP device through the descriptor the test opened.
TEST(Boot, Em0CarriesIpv4AndTcpToLinux) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (hostfile::read_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  if (std::string missing = linuxpeer::peer::probe({"ping", "socat", "sha256sum"}); !missing.empty())
    GTEST_SKIP() << "the Linux peer needs " << missing;
  const std::string ns = "hvinet" + std::to_string(getpid() % 100000), tap = "hvi" + std::to_string(getpid() % 100000);
  const char kOwn[] = "10.81.7.1", kLinux[] = "10.81.7.2";
  linuxpeer::peer peer;
  int fd = -1;
  if (std::string e = peer.add_tap(ns, tap, std::string(kLinux) + "/24", 1500, &fd); !e.empty())
    GTEST_SKIP() << "no Linux peer: " << e;
  // QEMU inherits the descriptor.
  ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);

  const std::string dir = "/tmp/hvinet" + std::to_string(getpid());
  ASSERT_EQ(peer.run(ns, "mkdir -p " + dir + " && head -c 262144 /dev/urandom >" + dir + "/sent"), 0);
  // Linux's side, while the image boots: pings until the first answer
  // (the boot takes a while), three more, then the TCP exchange, retried
  // until tcpecho listens; all of it given up once QEMU has ended.
  std::string pings, exchange;
  bool answered = false;
  int echoed = -1;
  std::atomic<bool> ended{false};
  std::thread linux_side([&] {
    while (!answered && !ended)
      answered = peer.run(ns, std::string("ping -c 1 -W 1 ") + kOwn + " >/dev/null 2>&1") == 0;
    if (!answered) return;
    (void)peer.run(ns, std::string("ping -c 3 -i 0.2 -W 2 ") + kOwn + " 2>&1", &pings);
    for (int i = 0; i < 10 && echoed != 0 && !ended; i++) {
      echoed = peer.run(ns, "socat -t 30 -T 60 - TCP:" + std::string(kOwn) + ":7,connect-timeout=5 <" + dir +
                                "/sent >" + dir + "/back 2>" + dir + "/err",
                        nullptr);
      if (echoed != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    (void)peer.run(ns, "cat " + dir + "/err; cd " + dir + " && sha256sum sent back && wc -c <back", &exchange);
  });
  console_run c = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.inet=" + kOwn + "/24",
                               HALVERN_I386_ROOT, nullptr, 150, {"e1000,mac=52:54:00:12:34:58,netdev=n0"}, {}, {},
                               {"-netdev", "tap,id=n0,fd=" + std::to_string(fd)});
  ended = true;
  linux_side.join();
  close(fd);
  (void)peer.run(ns, "rm -rf " + dir);
  const std::string &out = c.out;
  size_t at = 0;
  for (const std::string want : {"ifup: em0 up with 10.81.7.1/24\n", "init: /sbin/ifup em0: exited 0\n",
                                 "tcpecho: listening on port 7\n", "tcpecho: 262144 bytes echoed\n",
                                 "init: /sbin/tcpecho: exited 0\n", "The operating system has halted.\n"}) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out << exchange;
    at = found + want.size();
  }
  ASSERT_TRUE(answered) << "no answer to a ping\n" << out;
  EXPECT_NE(pings.find("3 received"), std::string::npos) << pings;
  EXPECT_EQ(echoed, 0) << exchange;
  // Two sums, equal: the bytes came back whole and in order.
  std::istringstream sums(exchange);
  std::string sent, back, name;
  sums >> sent >> name >> back >> name;
  EXPECT_EQ(sent.size(), 64u) << exchange;
  EXPECT_EQ(sent, back) << exchange;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

// QEMU's PIIX3 IDE: a disk at index 0 attaches as ad0, one at index 2 (the
// secondary master) as ad2, both in the chip's best DMA mode: the board
// QEMU is identified as allows DMA on the primary master.
TEST(Boot, QemusIdeDisksAttachAtTheirPositions) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  char d0[] = "/tmp/i386_ide0.XXXXXX", d2[] = "/tmp/i386_ide2.XXXXXX";
  int f0 = mkstemp(d0), f2 = mkstemp(d2);
  ASSERT_GE(f0, 0);
  ASSERT_GE(f2, 0);
  ASSERT_EQ(ftruncate(f0, 8 << 20), 0);
  ASSERT_EQ(ftruncate(f2, 16 << 20), 0);
  close(f0);
  close(f2);
  std::string out = boot_console(kBootArgs, "", kEndOfReport, 180, {},
                                 {std::string("file=") + d0 + ",if=ide,format=raw,index=0",
                                  std::string("file=") + d2 + ",if=ide,format=raw,index=2"})
                        .out;
  unlink(d0);
  unlink(d2);
  for (const char *want : {"atapci0: <Intel PIIX3 WDMA2 controller>", "ad0: 8MB <QEMU HARDDISK ",
                           "> at ata0-master WDMA2\n", "ad2: 16MB <QEMU HARDDISK ", "> at ata1-master WDMA2\n"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

// A program's write through /dev/ad0 reaches QEMU's disk: init (asked by
// init.disk=1) writes a pattern over the first 4 KiB of the primary master,
// and once QEMU has ended the host file holds exactly that pattern, the
// rest of the disk untouched.
TEST(Boot, BytesWrittenThroughAd0AreTheDisksFile) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (hostfile::read_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  char d0[] = "/tmp/i386_ide_write.XXXXXX";
  int f0 = mkstemp(d0);
  ASSERT_GE(f0, 0);
  std::vector<uint8_t> before(2 << 20, 0xa5);
  ASSERT_EQ(write(f0, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  close(f0);
  console_run r = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.disk=1", HALVERN_I386_ROOT, nullptr, 120, {},
                               {std::string("file=") + d0 + ",if=ide,format=raw,index=0"});
  std::string after = hostfile::read_text(d0);
  unlink(d0);
  EXPECT_NE(r.out.find("ad0: 2MB <QEMU HARDDISK "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init: disk write: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("panic"), std::string::npos) << r.out;
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < 4096; i++)
    ASSERT_EQ(static_cast<uint8_t>(after[i]), static_cast<uint8_t>((i * 7 + i / 512) & 0xff)) << "byte " << i;
  for (size_t i = 4096; i < after.size(); i++) ASSERT_EQ(static_cast<uint8_t>(after[i]), 0xa5) << "byte " << i;
}

// QEMU's USB disk on its PIIX3 UHCI controller, backed by a FAT image that
// mkfs.fat made: the mass-storage driver attaches to it and registers its
// bus, and the access method's scan reaches the device through it
// (INQUIRY and READ CAPACITY answered by QEMU's device).
TEST(Boot, QemusUsbDiskIsADiskOfItsOwnBus) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  if (!have_command("mkfs.fat")) GTEST_SKIP() << "no mkfs.fat (dosfstools): no volume for the disk";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  char img[] = "/tmp/i386_usb_disk.XXXXXX";
  int fd = mkstemp(img);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(img);
  std::string made = run(std::string("mkfs.fat -C -F 12 ") + img + " 1440 >/dev/null 2>&1 && echo made");
  ASSERT_NE(made.find("made"), std::string::npos) << "mkfs.fat failed";
  std::string out = boot_console(kBootArgs, "", kEndOfReport, 180,
                                 {"piix3-usb-uhci,id=u", "usb-storage,bus=u.0,drive=s"},
                                 {std::string("if=none,id=s,format=raw,file=") + img})
                        .out;
  unlink(img);
  for (const char *want : {"umass0:", "Attached to scbus", "da0 at umass-sim0 bus 0 target 0 lun 0\n",
                           "da0: 1MB (2880 512 byte sectors"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  for (const char *bad : {"Invalid CSW", "Phase Error", "BBB reset failed", "Fatal trap"})
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
}

// A program reads and writes QEMU's USB disk: the root image's init, asked
// by the kernel environment, runs /sbin/diskcheck, which hashes every byte
// of /dev/da0 and writes a pattern after its first 64 KiB. The hash is the
// host file's, and after the run the file holds the pattern there and its
// own bytes everywhere else.
TEST(Boot, ProgramsReadAndWriteQemusUsbDisk) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (hostfile::read_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  char img[] = "/tmp/i386_usb_io.XXXXXX";
  int fd = mkstemp(img);
  ASSERT_GE(fd, 0);
  std::string before;
  uint32_t state = 0x2545f491;
  for (int i = 0; i < 1440 * 1024; i++) {
    state = state * 1103515245u + 12345u;
    before.push_back(static_cast<char>(state >> 23));
  }
  ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  close(fd);
  uint32_t hash = 2166136261u;
  for (char c : before) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char line[96];
  snprintf(line, sizeof line, "diskcheck: /dev/da0: %zu bytes, fnv1a %08x\n", before.size(), hash);
  console_run r = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.diskcheck=1", HALVERN_I386_ROOT, nullptr, 180,
                               {"piix3-usb-uhci,id=u", "usb-storage,bus=u.0,drive=s"},
                               {std::string("if=none,id=s,format=raw,file=") + img});
  const std::string after = hostfile::read_text(img);
  unlink(img);
  const std::string &out = r.out;
  const std::string in_order[] = {"da0: 1MB (2880 512 byte sectors", line,
                                  "diskcheck: wrote 8192 bytes at 65536; read back equal\n",
                                  "init: /sbin/diskcheck: exited 0\n", "The operating system has halted.\n"};
  size_t at = 0;
  for (const std::string &want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found + want.size();
  }
  std::string want = before;
  for (size_t i = 0; i < 8192; i++) want[65536 + i] = static_cast<char>('A' + i % 23);
  EXPECT_EQ(after.size(), want.size());
  EXPECT_TRUE(after == want) << "the host file does not hold what the program wrote";
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
}

// A makefs UFS2 volume on QEMU's primary master is the root: the root
// mount from ad0 passes, and the kernel looks for init on it (the volume
// holds no programs, so the search ends in the "no init" panic).
TEST(Boot, QemusIdeDiskHoldsAUfsRoot) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  if (!have_command("makefs")) GTEST_SKIP() << "no makefs: no UFS volume to boot from";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  char tree[] = "/tmp/i386_ufs_tree.XXXXXX";
  ASSERT_NE(mkdtemp(tree), nullptr);
  std::string img = std::string(tree) + ".img";
  std::string made = run(std::string("mkdir -p ") + tree + "/etc " + tree + "/sbin && echo root on ufs > " + tree +
                         "/etc/motd && makefs -t ffs -o version=2,bsize=16384,fsize=2048 -s 8m " + img + " " + tree +
                         " >/dev/null 2>&1 && echo made");
  run(std::string("rm -rf ") + tree);
  ASSERT_NE(made.find("made"), std::string::npos) << "makefs failed";
  std::string out = boot_console(std::string(kBootArgs) + " vfs.root.mountfrom=ufs:/dev/ad0", "", kEndOfReport, 180, {},
                                 {"file=" + img + ",if=ide,format=raw,index=0"})
                        .out;
  unlink(img.c_str());
  const char *in_order[] = {"ad0: 8MB <QEMU HARDDISK ", "Trying to mount root from ufs:/dev/ad0\n",
                            "init: not found in path "};
  size_t at = 0;
  for (const char *want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found;
  }
  EXPECT_EQ(out.find("Root mount failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

TEST(Boot, TheIpmiWatchdogOfQemusBmc) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  if (run("qemu-system-i386 -device help 2>&1").find("\"ipmi-bmc-sim\"") == std::string::npos)
    GTEST_SKIP() << "this QEMU has no ipmi-bmc-sim device: no BMC to attach to";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  std::string out = boot_console(kBootArgs, "", kEndOfReport, 180, {"ipmi-bmc-sim,id=bmc0", "isa-ipmi-kcs,bmc=bmc0,irq=0"}).out;
  for (const char *want : {"ipmi0: KCS mode found at io 0xca2 alignment 0x1 on isa0\n", "ipmi0: Attached watchdog\n"})
    EXPECT_NE(out.find(want), std::string::npos) << "missing: \"" << want << "\"\n" << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
}

std::string file_text(const char *path) {
  return hostfile::read_text(path);
}

// A program's pat through /dev/fido reaches QEMU's BMC through the IPMI
// driver: init (asked by init.fido=1) pats with an active time-out of 9 s
// and waits, and the BMC's watchdog resets the machine, which ends QEMU
// (-no-reboot) before the guard does.
TEST(Boot, AProgramsPatThroughFidoArmsTheBmcsWatchdog) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  if (run("qemu-system-i386 -device help 2>&1").find("\"ipmi-bmc-sim\"") == std::string::npos)
    GTEST_SKIP() << "this QEMU has no ipmi-bmc-sim device: no BMC to arm";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (file_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  console_run r = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.fido=1", HALVERN_I386_ROOT, nullptr, 90,
                               {"ipmi-bmc-sim,id=bmc0", "isa-ipmi-kcs,bmc=bmc0,irq=0"});
  EXPECT_NE(r.out.find("ipmi0: Attached watchdog\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("init: fido pat: 0\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("panic"), std::string::npos) << r.out;
  ASSERT_TRUE(WIFEXITED(r.status)) << "QEMU ran until the guard stopped it: the watchdog never fired\n" << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
}

// The whole system on the processor: the root image as the multiboot
// module, taken as the memory disk md0 and mounted as the root; init, a
// static i386 program, prints /etc/motd through a pipe and, asked by the
// kernel environment, runs the user self-test (system calls and errors,
// EFAULT, a protection fault caught and returned from, copy-on-write,
// exec errors, anonymous memory, an interval timer ending a pause, a %gs
// base and the I/O permission bitmap set through sysarch, an ESP SA added
// through a key socket and found mature) and
// two programs that die by a breakpoint and a division by zero; then its
// child executes /bin/true and init halts the machine. The key the halt
// asks for resets it, and QEMU ends by itself.
TEST(Boot, RunsInitAndUserProgramsFromTheRootImage) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (file_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  std::string motd = file_text(HALVERN_I386_ROOT_TREE "/etc/motd");
  ASSERT_FALSE(motd.empty());
  console_run run = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.selftest=1", HALVERN_I386_ROOT,
                                 nullptr, 120);
  const std::string &out = run.out;

  const std::string in_order[] = {
      "md0: Preloaded image <" HALVERN_I386_ROOT "> ",
      "Trying to mount root from cd9660:/dev/md0\n",
      motd,
      // The protection fault, then the touch of unmapped memory in a child.
      "BAD_PAGE_FAULT: pid ",
      "got a write fault at ",
      "BAD_PAGE_FAULT: pid ",
      "got a read fault at ",
      "usertest: 41 checks, 0 failures\n",
      "init: /sbin/selftest: exited 0\n",
      "init: /sbin/selftest int3: killed by signal 5\n",   // SIGTRAP
      "init: /sbin/selftest divide: killed by signal 8\n", // SIGFPE
      "The operating system has halted.\n",
      kHaltPrompt,
  };
  size_t at = 0;
  for (const std::string &want : in_order) {
    size_t found = out.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: \"" << want << "\"\n" << out;
    at = found + want.size();
  }
  EXPECT_EQ(out.find("usertest: failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Fatal trap"), std::string::npos) << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
  // QEMU left by itself through the reset, not by the guard's signal.
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(0, WEXITSTATUS(run.status)) << out;
}

// A loopback TCP port that was free a moment ago.
int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  bool ok = s >= 0 && bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin) == 0 &&
            getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0;
  if (s >= 0) close(s);
  return ok ? ntohs(sin.sin_port) : -1;
}

// The remote debugger under QEMU: the boot flags stop start-up in the
// debugger with gdb as its back end, sio1 is the debug port on QEMU's second
// serial port, a loopback TCP server. gdb, with the image as its file, names
// the stop's callers and stops at a breakpoint after continuing; after its
// detach start-up goes on to the root prompt, and the next entry is the
// local debugger's.
TEST(Boot, GdbOverTheSecondSerialPortTracesAndBreaks) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  if (!have_command("gdb")) GTEST_SKIP() << "gdb is not installed";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  int port = free_tcp_port();
  ASSERT_GT(port, 0);
  const std::string args =
      "-h 0x8040 hint.sio.0.at=isa hint.sio.0.port=0x3F8 hint.sio.0.flags=0x10 hint.sio.0.irq=4 "
      "hint.sio.1.at=isa hint.sio.1.port=0x2F8 hint.sio.1.flags=0x80 hint.sio.1.irq=3";
  const std::string com2 = "tcp:127.0.0.1:" + std::to_string(port) + ",server=on,wait=off";
  int fds[2], in[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(in), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    setpgid(0, 0);
    execlp("timeout", "timeout", "--kill-after=10", "120", "qemu-system-i386", "-machine", "pc", "-m", "128",
           kClock[0], kClock[1], kClock[2], kClock[3], "-nographic", "-serial", "stdio", "-serial", com2.c_str(),
           "-monitor", "none", "-no-reboot", "-kernel", HALVERN_I386_IMAGE, "-append", args.c_str(),
           static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  close(in[0]);
  std::string console;
  // Reads the console until `what` appears after `from`, within the guard.
  auto wait_for = [&](const std::string &what, size_t from) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (console.find(what, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      struct pollfd p = {fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      for (ssize_t k = 0; k < n; k++)
        if (buf[k] != '\r') console += buf[k];
    }
    return true;
  };
  bool stopped = wait_for("GDB: current port: sio\n", 0);
  std::string out;
  size_t seen = console.size();
  if (stopped) {
    out = run("gdb -batch -nx -ex 'set remotetimeout 30' -ex 'file " HALVERN_I386_IMAGE "' -ex 'target remote 127.0.0.1:" +
              std::to_string(port) + "' -ex 'bt' -ex 'break mi_startup' -ex 'continue' -ex 'bt 1' -ex 'detach' 2>&1");
  }
  bool resumed = stopped && wait_for(kRootPrompt, seen);
  // The next entry, the panic that an empty answer brings, is the local
  // debugger's.
  size_t root = console.size();
  bool local = resumed && write(in[1], "\n", 1) == 1 && wait_for(kDebuggerPrompt, root);
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(in[1]);
  ASSERT_TRUE(stopped) << console;
  // The first trace: the debugger's entry called from the machine's start.
  size_t entry = out.find(" kdb_enter ");
  ASSERT_NE(entry, std::string::npos) << out;
  EXPECT_NE(out.find(" init386 ", entry), std::string::npos) << out;
  // The breakpoint, reached and named.
  EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos) << out;
  EXPECT_NE(out.find("#0  mi_startup "), std::string::npos) << out;
  EXPECT_TRUE(resumed) << out << console;
  EXPECT_TRUE(local) << console;
  EXPECT_NE(console.find("panic: Root mount failed", root), std::string::npos) << console;
}

// The reply to the debugger line `line`: what the console shows between its
// echo and the next prompt.
std::string debugger_reply(const std::string &out, const std::string &line, size_t from = 0) {
  std::string echoed = std::string(kDebuggerPrompt) + line + "\n";
  size_t at = out.find(echoed, from);
  if (at == std::string::npos) return "<no " + line + ">";
  at += echoed.size();
  return out.substr(at, out.find(kDebuggerPrompt, at) - at);
}

// Run control over the serial console: the boot flags stop start-up in the
// debugger. A breakpoint at printf's second instruction (count 1) stops every
// call and so counts them, beside printf's own with count 3; the breakpoint
// table holds 100; the debug registers take 8, 16 and 3 bytes and refuse 17;
// "next" runs to printf's own return, "c/c" counts instructions to the next
// stop; a store to a watched variable stops the kernel. At the panic that
// ends start-up, the threads and the trace.
TEST(Boot, TheDebuggerControlsTheRunOverTheSerialConsole) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  std::vector<std::string> lines = {"x/i printf", "break +", "break printf,3"};
  auto hex = [](int v) {
    char b[16];
    snprintf(b, sizeof b, "%x", v);
    return std::string(b);
  };
  for (int i = 0; i < 98; i++) lines.push_back("break " + hex(0x1000 + i));
  lines.push_back("break 2000");
  for (int i = 0; i < 98; i++) lines.push_back("d " + hex(0x1000 + i));
  for (const char *size : {"8", "0t16", "0t17", "3"}) {
    lines.push_back(std::string("hwatch ticks,") + size);
    lines.push_back("show watches");
    lines.push_back(std::string("dhwatch ticks,") + size);
  }
  for (int i = 0; i < 8; i++) lines.push_back("c");
  // Off with the counting breakpoint (dot is its address): printf's own
  // stops at its ninth call.
  // Then on to the root prompt, whose empty answer panics: the threads and
  // the trace at the panic's prompt.
  for (const char *l : {"d", "c", "next", "c/c", "d printf", "hwatch ticks", "c", "x/x ticks", "bt", "dhwatch ticks",
                        "c", "show threads", "bt"})
    lines.push_back(l);
  const std::string args =
      "-h 0x40 hint.sio.0.at=isa hint.sio.0.port=0x3F8 hint.sio.0.flags=0x10 hint.sio.0.irq=4";
  console_run r = boot_console(args, "", kEndOfReport, 120, {}, {}, lines);
  const std::string &out = r.out;
  ASSERT_NE(out.find(kRootPrompt), std::string::npos) << out;

  EXPECT_EQ(debugger_reply(out, "break 2000"), "All breakpoints used.\nToo many breakpoints.\n") << out;
  const std::string enabled = "enabled        write    4  0x";
  EXPECT_EQ(count(debugger_reply(out, "hwatch ticks,8"), "could not"), 0u) << out;
  size_t shown = out.find("db> hwatch ticks,8\n");
  EXPECT_EQ(count(debugger_reply(out, "show watches", shown), enabled), 2u) << out;
  shown = out.find("db> hwatch ticks,0t16\n");
  EXPECT_EQ(count(debugger_reply(out, "show watches", shown), enabled), 4u) << out;
  EXPECT_EQ(debugger_reply(out, "hwatch ticks,0t17"), "hardware watchpoint could not be set\n") << out;
  shown = out.find("db> hwatch ticks,0t17\n");
  EXPECT_EQ(count(debugger_reply(out, "show watches", shown), enabled), 0u) << out;
  shown = out.find("db> hwatch ticks,3\n");
  EXPECT_EQ(count(debugger_reply(out, "show watches", shown), enabled), 1u) << out;

  // Every stop, in order, by where it is and what instruction is there
  // (the console shows the tabs as spaces).
  std::vector<std::string> stops, insts;
  for (size_t at = 0; (at = out.find(" at ", at)) != std::string::npos; at += 4) {
    size_t begin = out.rfind('\n', at) + 1;
    std::string kind = out.substr(begin, at - begin);
    if (kind != "Breakpoint" && kind != "Stopped") continue;
    size_t loc = out.find_first_not_of(' ', at + 4), end = out.find(':', loc);
    stops.push_back(kind + " " + out.substr(loc, end - loc));
    size_t inst = out.find_first_not_of(' ', end + 1);
    insts.push_back(out.substr(inst, out.find_first_of(" \n", inst) - inst));
  }
  ASSERT_GE(stops.size(), 13u) << out;
  EXPECT_EQ(stops[0].rfind("Stopped kdb_enter+", 0), 0u) << out;
  // Calls 1 to 6: the third and the sixth stop at printf itself too.
  const std::string first = "Breakpoint printf+0x1", own = "Breakpoint printf";
  EXPECT_EQ(std::vector<std::string>(stops.begin() + 1, stops.begin() + 9),
            (std::vector<std::string>{first, first, own, first, first, first, own, first}))
      << out;
  EXPECT_EQ(stops[9], own) << out;  // the ninth call
  // "next": at printf's own return, past the returns of what it called.
  EXPECT_EQ(stops[10].rfind("Stopped printf+", 0), 0u) << out;
  EXPECT_EQ(insts[10], "ret") << out;
  std::string next = debugger_reply(out, "next");
  EXPECT_NE(next.find(" instructions (0 loads, 0 stores),\n"), std::string::npos) << out;
  // "c/c": counted up to the twelfth call.
  EXPECT_EQ(stops[11], own) << out;
  std::string counted = debugger_reply(out, "c/c");
  size_t after = counted.find("After ");
  ASSERT_NE(after, std::string::npos) << out;
  EXPECT_GT(atoi(counted.c_str() + after + 6), 0) << out;
  EXPECT_NE(counted.find(" instructions (0 loads, 0 stores),\n", after), std::string::npos) << out;
  // The first store to ticks stops the kernel in the clock's interrupt.
  EXPECT_EQ(stops[12].rfind("Stopped hardclock+", 0), 0u) << out;
  std::string ticks = debugger_reply(out, "x/x ticks");
  EXPECT_EQ(ticks.substr(0, ticks.find_last_not_of(" \n") + 1), "ticks:  1") << out;
  // Its trace crosses the interrupt: the frame is shown, and the walk goes
  // on in the routine the interrupt stopped.
  std::string through = debugger_reply(out, "bt", out.find("db> x/x ticks\n"));
  size_t frame = through.find("\n--- interrupt, eip = ");
  ASSERT_NE(frame, std::string::npos) << through;
  EXPECT_NE(through.find("hardclock("), std::string::npos) << through;
  size_t next_line = through.find('\n', frame + 1);
  EXPECT_NE(next_line, std::string::npos) << through;
  EXPECT_NE(through.find('(', next_line), std::string::npos) << through;
  ASSERT_EQ(stops.size(), 14u) << out;
  EXPECT_EQ(stops[13].rfind("Stopped kdb_enter+", 0), 0u) << out;

  // Threads that never ran trace as their first frame alone.
  EXPECT_NE(debugger_reply(out, "show threads").find(")  fork_trampoline() at fork_trampoline\n"), std::string::npos)
      << out;
  // The panic's trace: its callers under the names nm gives them, down to
  // the trap frame the first process started from.
  std::string bt = debugger_reply(out, "bt", out.find("db> show threads\n"));
  EXPECT_EQ(bt.rfind("Tracing pid 1 tid ", 0), 0u) << bt;
  EXPECT_NE(bt.find("\n--- trap 0, eip = 0, esp = 0x"), std::string::npos) << bt;
  std::string symbols = run("nm " HALVERN_I386_IMAGE);
  std::vector<std::string> names;
  for (size_t at = bt.find('\n'); at != std::string::npos && at + 1 < bt.size(); at = bt.find('\n', at + 1)) {
    size_t paren = bt.find('(', at), eol = bt.find('\n', at + 1);
    if (paren < eol && bt.compare(at + 1, 3, "---") != 0) names.push_back(bt.substr(at + 1, paren - at - 1));
  }
  EXPECT_GE(names.size(), 4u) << bt;
  for (const std::string &name : names) EXPECT_NE(symbols.find(" " + name + "\n"), std::string::npos) << name;
  for (const char *caller : {"kdb_enter", "panic", "start_init", "fork_exit", "fork_trampoline"})
    EXPECT_NE(std::find(names.begin(), names.end(), caller), names.end()) << caller << "\n" << bt;
}

// Traces through the machine's own frames. Init enters the debugger from a
// system call (debug.kdb.enter): the system call's frame names the call by
// its table and handler. Code the debugger then writes and runs loads an
// unmapped stack pointer and pushes, a fault the processor cannot deliver:
// the double fault's frame takes the failed context's registers from the
// task state, and the walk goes on from them.
TEST(Boot, TheDebuggerTracesSystemCallAndDoubleFaultFrames) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  if (file_text(HALVERN_I386_ROOT).size() < 32768)
    GTEST_SKIP() << HALVERN_I386_ROOT << " is missing: the i386 build found no xorriso to write it";
  // A buffer nothing uses on this board: movl $0x1000, %esp; pushl $0.
  const char *const scratch = "pfestat_table";
  const std::vector<std::string> lines = {"bt", std::string("w/b ") + scratch + " 0xbc 0 0x10 0 0 0x6a 0",
                                          std::string("set $eip = ") + scratch, "c", "bt"};
  console_run r = boot_console(kSerialConsole + " vfs.root.mountfrom=cd9660:/dev/md0 init.kdbenter=1",
                               HALVERN_I386_ROOT, kEndOfReport, 120, {}, {}, lines);
  const std::string &out = r.out;

  const std::string first = debugger_reply(out, "bt");
  const size_t call = first.find("\n--- syscall (202, Halvern ELF32, ");
  ASSERT_NE(call, std::string::npos) << out;
  const size_t regs = first.find("), eip = 0x", call);
  ASSERT_NE(regs, std::string::npos) << first;
  EXPECT_NE(first.substr(call, regs - call).find("__sysctl"), std::string::npos) << first;
  EXPECT_NE(first.find(", esp = 0x", regs), std::string::npos) << first;
  EXPECT_NE(first.find(" ---\n", regs), std::string::npos) << first;
  EXPECT_NE(first.rfind("\nXint0x80_syscall() at Xint0x80_syscall+", call), std::string::npos) << first;

  const size_t fatal = out.find("Fatal double fault:\n");
  ASSERT_NE(fatal, std::string::npos) << out;
  const std::string second = debugger_reply(out, "bt", fatal);
  uint32_t code = 0;
  {
    std::istringstream syms(run("nm " HALVERN_I386_IMAGE));
    std::string addr, type, name;
    while (syms >> addr >> type >> name)
      if (name == scratch) code = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  ASSERT_NE(code, 0u) << scratch;
  char want[96];
  snprintf(want, sizeof want, "\n--- trap 0x17, eip = %#x, esp = 0x1000, ebp = 0x", code + 5);  // at the push
  const size_t trap = second.find(want);
  ASSERT_NE(trap, std::string::npos) << want << "\n" << second;
  EXPECT_NE(second.rfind("\ndblfault_handler() at dblfault_handler+", trap), std::string::npos) << second;
  // On from the failed context: back through the system call.
  EXPECT_NE(second.find("\n--- syscall (202, ", trap), std::string::npos) << second;
}

// A console break the real-time layer holds is taken at the end of the next
// 8259A interrupt (the pending flag is set here by hand, as the console's
// receive path sets it while the layer holds the break). Its trace crosses
// that interrupt's frame and goes on in the routine the interrupt stopped,
// named by the frame's instruction pointer.
TEST(Boot, TheDebuggerTracesADeferredBreakIntoTheInterruptedRoutine) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  const std::string args =
      "-h 0x40 hint.sio.0.at=isa hint.sio.0.port=0x3F8 hint.sio.0.flags=0x10 hint.sio.0.irq=4";
  // Eight frames reach past the interrupted routine and stay within the
  // debugger's page.
  console_run r = boot_console(args, "", kEndOfReport, 120, {}, {}, {"w breakpending 1", "c", "bt ,8"});
  const std::string &out = r.out;
  const std::string bt = debugger_reply(out, "bt ,8");
  const size_t deferred = bt.find("\nhandle_deferred_break(");
  ASSERT_NE(deferred, std::string::npos) << out;
  const std::string separator = "\n--- interrupt, eip = ";
  const size_t frame = bt.find(separator, deferred);
  ASSERT_NE(frame, std::string::npos) << bt;
  EXPECT_NE(bt.rfind("\nXatpic_intr", frame), std::string::npos) << bt;
  const uint32_t eip = static_cast<uint32_t>(std::stoul(bt.substr(frame + separator.size()), nullptr, 16));
  // The routine that holds eip: the text symbol at or below it.
  std::istringstream syms(run("nm -n " HALVERN_I386_IMAGE));
  std::string addr, type, name, routine;
  while (syms >> addr >> type >> name) {
    if (type != "T" && type != "t") continue;
    if (std::stoul(addr, nullptr, 16) > eip) break;
    routine = name;
  }
  ASSERT_FALSE(routine.empty()) << bt;
  const size_t next = bt.find('\n', frame + 1) + 1;
  EXPECT_EQ(bt.substr(next, routine.size() + 1), routine + "(") << "the walk goes on in the interrupted routine\n" << bt;
}

// QEMU's display with the screen console as the kernel console, read and
// typed at through the QEMU monitor on a Unix socket.
class qemu_screen {
 public:
  qemu_screen(const std::string &args, int guard_seconds) {
    sock_ = "/tmp/halvern-screen-" + std::to_string(getpid()) + ".sock";
    unlink(sock_.c_str());
    std::string guard = std::to_string(guard_seconds);
    std::string monitor = "unix:" + sock_ + ",server=on,wait=off";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      setpgid(0, 0);
      std::vector<const char *> argv = {"timeout", "--kill-after=10", guard.c_str(), "qemu-system-i386",
                                        "-machine", "pc", "-m", "128", kClock[0], kClock[1], kClock[2], kClock[3],
                                        "-display", "none", "-serial", "null",
                                        "-monitor", monitor.c_str(), "-no-reboot", "-kernel", HALVERN_I386_IMAGE,
                                        "-append", args.c_str(), nullptr};
      execvp("timeout", const_cast<char *const *>(argv.data()));
      _exit(127);
    }
    for (int i = 0; i < 100 && fd_ < 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
        fd_ = fd;
        (void)command("");  // the banner and the first prompt
      } else {
        close(fd);
      }
    }
  }
  ~qemu_screen() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    unlink(sock_.c_str());
  }
  bool connected() const { return fd_ >= 0; }
  // A monitor command's reply, up to its next prompt.
  std::string command(const std::string &line) {
    if (!line.empty()) {
      std::string l = line + "\n";
      if (write(fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    }
    std::string out;
    char buf[4096];
    while (out.find("(qemu) ") == std::string::npos) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The 80 x 25 cells of the text buffer at 0xB8000.
  std::vector<uint16_t> cells() {
    std::string out = command("xp /2000hx 0xb8000");
    std::vector<uint16_t> v;
    for (size_t at = out.find(": "); at != std::string::npos; at = out.find(": ", at + 1)) {
      size_t eol = out.find('\n', at);
      for (size_t x = out.find("0x", at); x != std::string::npos && x < eol; x = out.find("0x", x + 2))
        v.push_back(static_cast<uint16_t>(strtoul(out.c_str() + x, nullptr, 16)));
    }
    return v;
  }
  // Whether the screen shows the text, with the attribute when one is given.
  bool shows(const std::string &text, int attr = -1) {
    std::vector<uint16_t> v = cells();
    for (size_t i = 0; i + text.size() <= v.size(); i++) {
      bool match = true;
      for (size_t j = 0; j < text.size() && match; j++)
        match = (v[i + j] & 0xff) == static_cast<uint8_t>(text[j]) && (attr < 0 || (v[i + j] >> 8) == attr);
      if (match) return true;
    }
    return false;
  }
  // Polls the screen until it shows the text or the time runs out.
  bool wait_for(const std::string &text, int seconds, int attr = -1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (shows(text, attr)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Without the serial-console flag the screen is the console: the boot
// messages show in bright white, and keys typed on QEMU's keyboard answer
// the root mount's dialogue and the panic's debugger.
TEST(Boot, TheScreenConsoleShowsTheBootAndTakesTypedKeys) {
  SKIP_WITHOUT_TOOLCHAIN();
  if (!have_command("qemu-system-i386")) GTEST_SKIP() << "no qemu-system-i386 (qemu-system-x86): the image is not booted";
  ASSERT_GE(image_bytes().size(), 8192u) << HALVERN_I386_IMAGE << " is missing: the i386 preset did not build";
  qemu_screen q("-h 0x1", 120);
  ASSERT_TRUE(q.connected()) << "no QEMU monitor";
  EXPECT_TRUE(q.wait_for("sc0: VGA <16 virtual consoles", 60, 0x0f));
  ASSERT_TRUE(q.wait_for("mountroot> ", 60));
  q.command("sendkey shift-slash");
  q.command("sendkey ret");
  EXPECT_TRUE(q.wait_for("List of GEOM managed disk devices:", 30));
  // An empty line gives up the root: the panic's debugger reads the
  // keyboard too.
  q.command("sendkey ret");
  ASSERT_TRUE(q.wait_for("db> ", 30));
  q.command("sendkey c");
  q.command("sendkey ret");
  EXPECT_TRUE(q.wait_for("Automatic reboot in ", 30));
}
}  // namespace
