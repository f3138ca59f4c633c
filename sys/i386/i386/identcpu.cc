// CPU identification: refining the entry's guess for Cyrix and IBM parts,
// naming the model, the CPU banner with its feature lists, and the few
// per-model settings the kernel applies.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

#include "ddb/ddb.h"
#include "machine/clock.h"
#include "machine/cpufunc.h"
#include "machine/cpuregs.h"
#include "machine/cputypes.h"
#include "machine/identcpu.h"
#include "machine/md_var.h"

// Identifies the running x86 processor, applies a few per-model settings and prints the boot
// banner. finishidentcpu settles Cyrix and IBM parts, and initializecpu picks its settings from
// the resulting cpu value. printcpuinfo then derives the class, model text and extended feature
// words, and may refine cpu once more; panicifcpuunsupported reads the class and so has to come
// after it. The steps share their results through globals such as cpu, cpu_id, cpu_vendor and
// cyrix_did.
int cpu_class;
// Filled in stages by printcpuinfo: the table name, then the vendor routine's text, then the brand
// string if there is one.
char cpu_model[128];
char cpu_brand[48];
u_int cpu_exthigh;
u_int amd_feature, amd_feature2;
u_int cpu_procinfo2;
// DIR0 in the low byte and DIR1 in the next, or one of two fixed values when the part has no such
// registers; identifycyrix sets it.
u_int cyrix_did;
int hw_clockrate;
int tsc_is_broken;
int trap_by_rdmsr;

SYSCTL_STRING(_hw, OID_AUTO, model, CTLFLAG_RD, cpu_model, 0, "Machine model");
SYSCTL_INT(_hw, OID_AUTO, clockrate, CTLFLAG_RD, &hw_clockrate, 0, "CPU instruction clock rate");

// The banner prints the feature words with the kernel's %b bit-name format,
// which the compiler's format check does not know.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {
struct cpu_nameclass {
  const char *name;
  int cpu_class;
};
// Indexed directly by cpu, so the entries have to stay in the order of the CPU_ constants.
constexpr cpu_nameclass i386_cpus[] = {
    {"Intel 80286", CPUCLASS_286}, {"i386SX", CPUCLASS_386},       {"i386DX", CPUCLASS_386},
    {"i486SX", CPUCLASS_486},      {"i486DX", CPUCLASS_486},       {"Pentium", CPUCLASS_586},
    {"Cyrix 486", CPUCLASS_486},   {"Pentium Pro", CPUCLASS_686},  {"Cyrix 5x86", CPUCLASS_486},
    {"Cyrix 6x86", CPUCLASS_486},  {"Blue Lightning", CPUCLASS_486}, {"Cyrix 6x86MX", CPUCLASS_686},
    {"NexGen 586", CPUCLASS_386},  {"Cyrix 486S/DX", CPUCLASS_486}, {"Pentium II", CPUCLASS_686},
    {"Pentium III", CPUCLASS_686}, {"Pentium 4", CPUCLASS_686},
};
constexpr int kNumCpus = static_cast<int>(sizeof i386_cpus / sizeof i386_cpus[0]);
// Indexed by the brand number in the low byte of cpu_procinfo. A null entry leaves the brand
// unset, and name_intel's limit of 8 has to match the array size.
constexpr const char *cpu_brandtable[9] = {nullptr, "Intel Celeron", "Intel Pentium III",
                                           "Intel Pentium III Xeon", nullptr, nullptr, nullptr, nullptr,
                                           "Intel Pentium 4"};

// In a %b string the first byte is the number base, and each name follows its bit number counted
// from 1, so \001FPU names bit 0.
constexpr const char kFeatures[] =
    "\020\001FPU\002VME\003DE\004PSE\005TSC\006MSR\007PAE\010MCE\011CX8\012APIC\013oldMTRR\014SEP"
    "\015MTRR\016PGE\017MCA\020CMOV\021PAT\022PSE36\023PN\024CLFLUSH\025<b20>\026DTS\027ACPI\030MMX"
    "\031FXSR\032SSE\033SSE2\034SS\035HTT\036TM\037IA64\040PBE";
constexpr const char kFeatures2[] = "\020\001SSE3\003RSVD2\004MON\005DS_CPL\006VMX\010EST\011TM2\013CNTX-ID\016CX16";
// The bit numbers need all three octal digits where a name starts with a digit: \0373DNow+ is bit
// number 037 followed by "3DNow+".
constexpr const char kAmdFeatures[] =
    "\020\001<s0>\002<s1>\003<s2>\004<s3>\005<s4>\006<s5>\007<s6>\010<s7>\011<s8>\012<s9>\014SYSCALL"
    "\015<s12>\016<s13>\017<s14>\020<s15>\021<s16>\022<s17>\024MP\025NX\027MMX+\030<s23>\031<s24>"
    "\032FFXSR\034RDTSCP\036LM\0373DNow+\0403DNow";
constexpr const char kAmdFeatures2[] = "\020\001LAHF\002CMP\005CR8";

constexpr uint32_t kHtt = 0x10000000;
constexpr uint32_t kAmdSharedMask = 0x0183f3ff;  // bits leaf 1 already reports

bool vendor_is(const char *v) { return strcmp(cpu_vendor, v) == 0; }
bool intel() { return vendor_is("GenuineIntel"); }
bool amd() { return vendor_is("AuthenticAMD"); }
u_int family() { return (cpu_id >> 8) & 0xf; }
// Keeps family and model and drops the stepping: 0x58c becomes 0x580.
u_int signature() { return cpu_id & 0xff0; }

void cat(const char *s) { strlcat(cpu_model, s, sizeof cpu_model); }

// Builds the model text from type, family and model, and narrows cpu for the later family 6 models
// and family 15. Families below 4 return at once, which leaves the table name from printcpuinfo in
// place.
void name_intel() {
  if (family() < 4) return;
  cpu_model[0] = '\0';
  switch ((cpu_id >> 12) & 3) {
    case 1: cat("Overdrive "); break;
    case 2: cat("Dual "); break;
    default: break;
  }
  u_int model = (cpu_id >> 4) & 0xf;
  switch (family()) {
    case 4: {
      cat("i486 ");
      static const char *const m[] = {"DX", "DX", "SX", "DX2", "SL", "SX2", nullptr, "DX2 Write-Back Enhanced",
                                      "DX4"};
      // Both tests are needed: model 6 has a null entry, and models from 9 up lie past the array.
      if (model < 9 && m[model] != nullptr) cat(m[model]);
      break;
    }
    case 5: {
      cat("Pentium");
      static const char *const m[] = {" A-step", "/P5", "/P54C", "/P54T Overdrive", "/P55C", nullptr, nullptr,
                                      "/P54C", "/P55C (quarter-micron)"};
      if (model < 9 && m[model] != nullptr) cat(m[model]);
      break;
    }
    case 6:
      switch (model) {
        case 0: cat("Pentium Pro A-step"); break;
        case 1: cat("Pentium Pro"); break;
        case 3: case 5: case 6:
          cat("Pentium II/Pentium II Xeon/Celeron");
          cpu = CPU_PII;
          break;
        case 7: case 8: case 0xa: case 0xb:
          cat("Pentium III/Pentium III Xeon/Celeron");
          cpu = CPU_PIII;
          break;
        case 9:
          cat("Pentium M/Centrino");
          cpu = CPU_PM;
          break;
        default: cat("Unknown 80686"); break;
      }
      break;
    case 15:
      cat("Pentium 4");
      cpu = CPU_P4;
      break;
    default: cat("unknown"); break;
  }
  u_int brand = cpu_procinfo & 0xff;
  // The brand number counts only when the extended CPUID leaves gave no brand string. A name set
  // here goes on to replace cpu_model in printcpuinfo.
  if (cpu_high > 0 && cpu_brand[0] == '\0' && brand <= 8 && cpu_brandtable[brand] != nullptr)
    strlcpy(cpu_brand, cpu_brandtable[brand], sizeof cpu_brand);
}

void name_amd() {
  strlcpy(cpu_model, "AMD ", sizeof cpu_model);
  struct {
    u_int sig;
    const char *name;
  } static const t[] = {{0x410, "Standard Am486DX"}, {0x430, "Enhanced Am486DX2 Write-Through"},
                        {0x470, "Enhanced Am486DX2 Write-Back"}, {0x480, "Enhanced Am486DX4/Am5x86 Write-Through"},
                        {0x490, "Enhanced Am486DX4/Am5x86 Write-Back"}, {0x4e0, "Am5x86 Write-Through"},
                        {0x4f0, "Am5x86 Write-Back"}, {0x500, "K5 model 0"}, {0x510, "K5 model 1"},
                        {0x520, "K5 PR166 (model 2)"}, {0x530, "K5 PR200 (model 3)"}, {0x560, "K6"},
                        {0x570, "K6 266 (model 1)"}, {0x580, "K6-2"}, {0x590, "K6-III"}};
  for (auto &e : t)
    if (e.sig == signature()) {
      cat(e.name);
      if (e.sig == 0x500) tsc_is_broken = 1;
      return;
    }
  cat("Unknown");
}

// Tries the CPUID signature first; when that is not listed, the device id from identifycyrix
// decides, its high nibble giving the group and its low nibble the member.
void name_cyrix() {
  strlcpy(cpu_model, "Cyrix ", sizeof cpu_model);
  switch (signature()) {
    case 0x440: cat("MediaGX"); return;
    case 0x520: cat("6x86"); return;
    case 0x540:
      // Overrides the class printcpuinfo took from the table, so the banner and
      // panicifcpuunsupported see this value.
      cpu_class = CPUCLASS_586;
      cat("GXm");
      return;
    case 0x600: cat("6x86MX"); return;
    default: break;
  }
  u_int lo = cyrix_did & 0xf;
  switch (cyrix_did & 0xf0) {
    case 0x00: {
      static const char *const m[] = {"486SLC", "486DLC", "486SLC2", "486DLC2", "486SRx", "486DRx",
                                      "486SRx2", "486DRx2", "486SRu", "486DRu", "486SRu2", "486DRu2"};
      // The low nibble can reach 15 but there are twelve names, so 12 to 15 must not index the
      // array.
      cat(lo < 12 ? m[lo] : "Unknown");
      break;
    }
    case 0x10:
      switch (lo) {
        case 0x0: cat("486S"); break;
        case 0x1: cat("486S2"); break;
        case 0x2: cat("486Se"); break;
        case 0x3: cat("486S2e"); break;
        case 0xa: cat("486DX"); break;
        case 0xb: cat("486DX2"); break;
        case 0xf: cat("486DX4"); break;
        default: cat("Unknown"); break;
      }
      break;
    case 0x20: cat((cyrix_did & 0x08) ? "5x86" : "6x86"); break;
    case 0x30: cat("6x86"); break;
    case 0x40:
      // Bits 12-15 are the upper nibble of DIR1; the value 3 there separates GXm from MediaGX.
      if ((cyrix_did & 0xf000) == 0x3000) {
        cpu_class = CPUCLASS_586;
        cat("GXm");
      } else {
        cat("MediaGX");
      }
      break;
    case 0x50: cat("6x86MX"); break;
    case 0xf0:
      switch (lo) {
        case 0xd: cat("Overdrive CPU"); break;
        case 0xe: strlcpy(cpu_model, "Texas Instruments 486SXL", sizeof cpu_model); break;
        case 0xf: cat("486SLC/DLC"); break;
        default: cat("Unknown"); break;
      }
      break;
    default: cat("Unknown"); break;
  }
}

void name_centaur() {
  cpu_model[0] = '\0';
  switch (signature()) {
    case 0x540:
      cat("IDT WinChip C6");
      tsc_is_broken = 1;
      break;
    case 0x580: cat("IDT WinChip 2"); break;
    case 0x660: cat("VIA C3 Samuel"); break;
    case 0x670: cat((cpu_id & 0x8) ? "VIA C3 Ezra" : "VIA C3 Samuel 2"); break;
    case 0x680: cat("VIA C3 Ezra-T"); break;
    case 0x690: {
      cat("VIA C3 Nehemiah");
      u_int regs[4];
      do_cpuid(0xc0000000, regs);
      // EAX of leaf 0xc0000000 gives the highest Centaur leaf, so the feature leaf is read only
      // when it is reported.
      if (regs[0] == 0xc0000001) {
        do_cpuid(0xc0000001, regs);
        u_int stepping = cpu_id & 0xf;
        // Each unit has a pair of bits, one for present and one for enabled; both must be set
        // before the name is added.
        if (stepping > 2 && (regs[3] & 0xc) == 0xc) cat("+RNG");
        if ((stepping & 0x8) && (regs[3] & 0xc0) == 0xc0) cat("+ACE");
      }
      break;
    }
    default: cat("VIA/IDT Unknown"); break;
  }
}

void print_assoc(u_int v) {
  if (v == 0xff)
    printf(", fully associative\n");
  else
    printf(", %d-way associative\n", v);
}

void print_AMD_info() {
  u_int regs[4];
  // A leaf is queried only when the highest extended leaf reaches it. cpu_exthigh stays 0 on parts
  // without extended leaves, which skips the cache details.
  if (cpu_exthigh >= 0x80000005) {
    do_cpuid(0x80000005, regs);
    printf("Data TLB: %d entries", (regs[1] >> 16) & 0xff);
    print_assoc(regs[1] >> 24);
    printf("Instruction TLB: %d entries", regs[1] & 0xff);
    print_assoc((regs[1] >> 8) & 0xff);
    printf("L1 data cache: %d kbytes", regs[2] >> 24);
    printf(", %d bytes/line", regs[2] & 0xff);
    printf(", %d lines/tag", (regs[2] >> 8) & 0xff);
    print_assoc((regs[2] >> 16) & 0xff);
    printf("L1 instruction cache: %d kbytes", regs[3] >> 24);
    printf(", %d bytes/line", regs[3] & 0xff);
    printf(", %d lines/tag", (regs[3] >> 8) & 0xff);
    print_assoc((regs[3] >> 16) & 0xff);
  }
  if (cpu_exthigh >= 0x80000006) {
    do_cpuid(0x80000006, regs);
    printf("L2 internal cache: %d kbytes", regs[2] >> 16);
    printf(", %d bytes/line", regs[2] & 0xff);
    printf(", %d lines/tag", (regs[2] >> 8) & 0x0f);
    print_assoc((regs[2] >> 12) & 0x0f);
  }
  // The MSR read below controls write allocation on family 5; on later AMD processors the same
  // number is a system-call register, so other families leave here.
  if (family() != 5) return;
  u_int model = (cpu_id >> 4) & 0xf, stepping = cpu_id & 0xf;
  if (model >= 9 || (model == 8 && stepping >= 8)) {
    uint64_t msr = rdmsr(0xc0000082);
    if ((msr & 0xffc00000) == 0) {
      printf("Write Allocate Disable\n");
    } else {
      // The limit field starts at bit 22 and counts 4 MiB units: a field of 32 prints 128M.
      printf("Write Allocate Enable Limit: %dM bytes\n", static_cast<int>((msr & 0xffc00000) >> 22) * 4);
      printf("Write Allocate 15-16M bytes: %s\n", (msr & 0x10000) ? "Enable" : "Disable");
    }
  } else if (model == 6 || model == 7) {
    uint64_t msr = rdmsr(0xc0000082);
    if ((msr & 0xfe) == 0) {
      printf("Write Allocate Disable\n");
    } else {
      // Here the field sits in bits 1-7: an MSR value of 0x41 gives 32 units, 128M, and its bit 0
      // reports the 15-16M area as enabled.
      printf("Write Allocate Enable Limit: %dM bytes\n", static_cast<int>((msr & 0xfe) >> 1) * 4);
      printf("Write Allocate 15-16M bytes: %s\n", (msr & 0x1) ? "Enable" : "Disable");
      printf("Hardware Write Allocate Control: %s\n", (msr & 0x100) ? "Enable" : "Disable");
    }
  }
}

void print_transmeta_info() {
  u_int regs[4];
  do_cpuid(0x80860000, regs);
  u_int nreg = regs[0];
  if (nreg >= 0x80860001) {
    do_cpuid(0x80860001, regs);
    printf("  Processor revision %u.%u.%u.%u\n", (regs[1] >> 24) & 0xff, (regs[1] >> 16) & 0xff,
           (regs[1] >> 8) & 0xff, regs[1] & 0xff);
  }
  if (nreg >= 0x80860002) {
    do_cpuid(0x80860002, regs);
    printf("  Code Morphing Software revision %u.%u.%u-%u-%u\n", (regs[1] >> 24) & 0xff, (regs[1] >> 16) & 0xff,
           (regs[1] >> 8) & 0xff, regs[1] & 0xff, regs[2]);
  }
  if (nreg >= 0x80860006) {
    char info[65];
    // Four leaves of 16 bytes fill the first 64 bytes; the extra byte holds the terminator, since
    // the registers carry plain text.
    for (u_int i = 0; i < 4; i++) do_cpuid(0x80860003 + i, reinterpret_cast<u_int *>(info + 16 * i));
    info[64] = '\0';
    printf("  %s\n", info);
  }
}
}  // namespace

// The index written to port 0x22 selects the register for the next access to 0x23. Another user of
// the ports in between would redirect that access, so identifycyrix and init_6x86MX keep
// interrupts off.
extern "C" u_char read_cyrix_reg(u_char reg) {
  outb(0x22, reg);
  return inb(0x23);
}

extern "C" void write_cyrix_reg(u_char reg, u_char data) {
  outb(0x22, reg);
  outb(0x23, data);
}

// Returns 0 for Intel, 2 for Cyrix and 1 for IBM. Any outcome other than trap 6 or 13 counts as
// IBM, so the answer means something only for parts already narrowed to a 486.
extern "C" int identblue(void) {
  trap_by_rdmsr = 0;
  // An IBM part executes this MSR read; a Cyrix 486 traps with 13 and an
  // Intel one with 6.
  uint64_t v;
  int trap = rdmsr_trap(0x1002, &v);
  if (trap == 6) trap_by_rdmsr = 0xa8c1d;
  if (trap == 13) trap_by_rdmsr = 0xa89c4;
  if (trap_by_rdmsr == 0xa8c1d) return 0;
  if (trap_by_rdmsr == 0xa89c4) return 2;
  return 1;
}

// Finds out which registers exist by flipping one bit in CCR2 and one in CCR3 and seeing whether
// the change sticks. If CCR3 keeps it, the device id registers are read. Otherwise the id becomes
// 0x10 or 0xff, which name_cyrix shows as 486S or 486SLC/DLC.
extern "C" void identifycyrix(void) {
  uint32_t ef = read_eflags();
  disable_intr();
  u_char ccr2 = read_cyrix_reg(CCR2);
  write_cyrix_reg(CCR2, ccr2 ^ 0x04);
  bool ccr2_test = read_cyrix_reg(CCR2) != ccr2;
  // The old value goes back whatever the outcome, so the probe leaves the configuration unchanged.
  write_cyrix_reg(CCR2, ccr2);
  u_char ccr3 = read_cyrix_reg(CCR3);
  write_cyrix_reg(CCR3, ccr3 ^ 0x80);
  bool ccr3_test = read_cyrix_reg(CCR3) != ccr3;
  write_cyrix_reg(CCR3, ccr3);
  if (ccr3_test)
    cyrix_did = read_cyrix_reg(DIR0) | (static_cast<u_int>(read_cyrix_reg(DIR1)) << 8);
  else
    cyrix_did = ccr2_test ? 0x10 : 0xff;
  // Restores the caller's interrupt flag instead of turning interrupts on, so a caller that had
  // them off keeps them off.
  write_eflags(ef);
}

extern "C" void finishidentcpu(void) {
  if (vendor_is("CyrixInstead")) {
    // The Cyrix vendor name on a CPU_486 is only a guess at this point; if the MSR probe points to
    // IBM, both vendor and cpu are corrected before any Cyrix register is touched.
    if (cpu == CPU_486 && identblue() == 1) {
      strcpy(cpu_vendor, "IBM");
      cpu = CPU_BLUE;
      return;
    }
    if (family() == 6) {
      identifycyrix();
      cpu = CPU_M2;
      return;
    }
    identifycyrix();
    switch (cyrix_did & 0xf0) {
      case 0x00: case 0xf0: cpu = CPU_486DLC; break;
      case 0x10: cpu = CPU_CY486DX; break;
      case 0x20: cpu = (cyrix_did & 0x0f) < 8 ? CPU_M1SC : CPU_M1; break;
      case 0x30: cpu = CPU_M1; break;
      case 0x40: cpu = CPU_M1SC; break;
      default: {
        cpu = CPU_M2;
        // Let the part answer CPUID.
        u_char ccr3 = read_cyrix_reg(CCR3);
        // CCR4 can be reached only while CCR3 maps the extended registers in. Bit 7 of CCR4 then
        // turns CPUID on, and CCR3 gets its old value back before the instruction is used.
        write_cyrix_reg(CCR3, 0x10);
        write_cyrix_reg(CCR4, read_cyrix_reg(CCR4) | 0x80);
        write_cyrix_reg(CCR3, ccr3);
        u_int regs[4];
        do_cpuid(0, regs);
        // Fills the CPUID globals now that the instruction answers, so later checks of family,
        // signature and features work on real values.
        cpu_high = regs[0];
        do_cpuid(1, regs);
        cpu_id = regs[0];
        cpu_feature = regs[3];
        break;
      }
    }
    return;
  }
  // Covers a 486 that reported no vendor at all. Without the name set here, printcpuinfo would not
  // find its IBM case.
  if (cpu == CPU_486 && cpu_vendor[0] == '\0' && identblue() == 1) {
    strcpy(cpu_vendor, "IBM");
    cpu = CPU_BLUE;
  }
}

namespace {
// Sets the configuration registers with the cache disabled and interrupts off, then enables the
// cache again.
void init_6x86MX() {
  uint32_t ef = read_eflags();
  disable_intr();
  load_cr0(rcr0() | CR0_CD | CR0_NW);
  write_cyrix_reg(CCR0, read_cyrix_reg(CCR0) | 0x02);
  write_cyrix_reg(CCR1, read_cyrix_reg(CCR1) & ~0x10);
  write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) & ~0x08);
  u_char ccr3 = read_cyrix_reg(CCR3);
  write_cyrix_reg(CCR3, 0x10);
  write_cyrix_reg(CCR4, read_cyrix_reg(CCR4) | 0x07);
  write_cyrix_reg(CCR3, ccr3);
  // CCR2 bit 2 locks the NW bit of CR0. It is cleared so that the next CR0 write can change NW,
  // and set again afterwards.
  write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) & ~0x04);
  load_cr0(rcr0() & ~(CR0_CD | CR0_NW));
  write_cyrix_reg(CCR2, read_cyrix_reg(CCR2) | 0x04);
  write_eflags(ef);
}

// Clears bit 11 of the APIC base register, the local APIC's global enable, and keeps the base
// address and other bits.
void init_ppro() { wrmsr(0x1b, rdmsr(0x1b) & ~0x800ull); }
}  // namespace

// Signature 0x610 is family 6 model 1; other processors that are not CPU_M2 pass through
// untouched.
extern "C" void initializecpu(void) {
  if (cpu == CPU_M2) init_6x86MX();
  else if (cpu == CPU_686 && intel() && signature() == 0x610) init_ppro();
}

extern "C" void printcpuinfo(void) {
  // A cpu value past the table gets the class of CPU_686 and an empty name. The class is taken
  // before the vendor routines run, so their changes to cpu do not alter it.
  cpu_class = i386_cpus[cpu < kNumCpus ? cpu : CPU_686].cpu_class;
  printf("CPU: ");
  strlcpy(cpu_model, cpu < kNumCpus ? i386_cpus[cpu].name : "", sizeof cpu_model);
  u_int regs[4];
  if (cpu_high > 0 && (intel() || amd() || vendor_is("GenuineTMx86") || vendor_is("TransmetaCPU") ||
                       vendor_is("Geode by NSC"))) {
    do_cpuid(0x80000000, regs);
    // The top bit shows that the reply is a real extended leaf number; without it cpu_exthigh
    // stays 0 and the extended leaves are skipped.
    if (regs[0] & 0x80000000) {
      cpu_exthigh = regs[0];
      if (cpu_exthigh >= 0x80000004) {
        u_int *brand = reinterpret_cast<u_int *>(cpu_brand);
        // Three leaves of 16 bytes fill the 48-byte buffer exactly, so the last byte is forced to
        // zero to bound the scan for leading spaces below.
        for (u_int i = 0x80000002; i < 0x80000005; i++, brand += 4) do_cpuid(i, brand);
        cpu_brand[47] = '\0';
      }
    }
  }
  if (intel() || amd()) {
    if (cpu_exthigh > 0x80000000) {
      do_cpuid(0x80000001, regs);
      // Drops the bits that leaf 1 has already set in cpu_feature, so the banner does not list a
      // shared feature twice.
      amd_feature = regs[3] & ~(cpu_feature & kAmdSharedMask);
      amd_feature2 = regs[2];
    }
    if (cpu_exthigh > 0x80000007) {
      do_cpuid(0x80000008, regs);
      cpu_procinfo2 = regs[2];
    }
  }
  if (intel()) name_intel();
  else if (amd()) name_amd();
  else if (vendor_is("CyrixInstead")) name_cyrix();
  else if (vendor_is("RiseRiseRise")) {
    strlcpy(cpu_model, "Rise ", sizeof cpu_model);
    cat(signature() == 0x500 ? "mP6" : "Unknown");
  } else if (vendor_is("CentaurHauls")) name_centaur();
  else if (vendor_is("IBM")) strlcpy(cpu_model, "Blue Lightning CPU", sizeof cpu_model);
  else if (vendor_is("Geode by NSC")) {
    if ((cpu_id & 0xfff) == 0x540) {
      strlcpy(cpu_model, "Geode SC1100", sizeof cpu_model);
      cpu = CPU_GEODE1100;
      tsc_is_broken = 1;
    } else {
      strlcpy(cpu_model, "Geode/NSC unknown", sizeof cpu_model);
    }
  }

  const char *brand = cpu_brand;
  while (*brand == ' ') brand++;
  // A brand that is empty or all spaces leaves the vendor routine's name in place.
  if (*brand != '\0') strlcpy(cpu_model, brand, sizeof cpu_model);

  printf("%s (", cpu_model);
  switch (cpu_class) {
    case CPUCLASS_286: printf("286"); break;
    case CPUCLASS_386: printf("386"); break;
    case CPUCLASS_686:
      // Whole MHz goes to the sysctl, with two decimals on the banner: 2793651000 Hz stores 2793
      // and prints 2793.65. The other classes leave hw_clockrate unset.
      hw_clockrate = static_cast<int>((tsc_freq + 5000) / 1000000);
      printf("%jd.%02d-MHz ", static_cast<intmax_t>((tsc_freq + 4999) / 1000000),
             static_cast<int>(((tsc_freq + 4999) / 10000) % 100));
      printf("686");
      break;
    // The 486 and 586 classes land here as well; panicifcpuunsupported stops on them.
    default: printf("Unknown"); break;
  }
  printf("-class CPU)\n");
  if (cpu_vendor[0] != '\0') printf("  Origin = \"%s\"", cpu_vendor);
  if (cpu_id != 0) printf("  Id = 0x%x", cpu_id);

  bool cyrix = vendor_is("CyrixInstead");
  if (intel() || amd() || vendor_is("GenuineTMx86") || vendor_is("TransmetaCPU") || vendor_is("RiseRiseRise") ||
      vendor_is("CentaurHauls") || vendor_is("Geode by NSC") || (cyrix && family() >= 6)) {
    printf("  Stepping = %u", cpu_id & 0xf);
    if (cyrix) printf("  DIR=0x%04x", cyrix_did);
    if (cpu_high > 0) {
      printf("\n  Features=0x%b", cpu_feature, kFeatures);
      if (cpu_feature2 != 0) printf("\n  Features2=0x%b", cpu_feature2, kFeatures2);
      if (amd_feature != 0) printf("\n  AMD Features=0x%b", amd_feature, kAmdFeatures);
      if (amd_feature2 != 0) printf("\n  AMD Features2=0x%b", amd_feature2, kAmdFeatures2);
      if ((cpu_feature & kHtt) && amd()) {
        // Changes the global after the feature line has been printed, so the banner still lists
        // HTT while the count below and later readers see it cleared.
        cpu_feature &= ~kHtt;
        if (bootverbose)
          printf("\n    HTT bit cleared - Halvern does not have licensing issues requiring it.\n");
      }
      // With HTT set, bits 16-23 of cpu_procinfo hold the logical processors per package;
      // otherwise the count is 1.
      int logical = (cpu_feature & kHtt) ? static_cast<int>((cpu_procinfo >> 16) & 0xff) : 1;
      int cores = 1;
      if (amd() && (amd_feature2 & 0x2)) {
        cores = static_cast<int>((cpu_procinfo2 & 0xff) + 1);
      } else if (intel() && cpu_high >= 4) {
        do_cpuid(4, regs);
        // The field holds the core count minus one: 1 in bits 26-31 means two cores, as does a low
        // byte of 1 in the AMD case above.
        cores = static_cast<int>((regs[0] >> 26) + 1);
      }
      if (cores > 1) printf("\n  Cores per package: %d", cores);
      // Four logical processors on two cores print 2 per core. The divisor is at least 1, and a
      // quotient of 0 or 1 prints nothing.
      if (logical / cores > 1) printf("\n  Logical CPUs per core: %d", logical / cores);
    }
  } else if (cyrix) {
    printf("  DIR=0x%04x", cyrix_did);
    printf("  Stepping=%u", (cyrix_did & 0xf000) >> 12);
    printf("  Revision=%u", (cyrix_did & 0x0f00) >> 8);
    // Compares DIR1 alone by masking off DIR0: an id of 0x1431 counts as 0x1400 and prints the
    // line.
    if (cpu == CPU_M1 && (cyrix_did & 0xff00) < 0x1700) printf("\n  CPU cache: write-through mode");
  }
  if (cpu_vendor[0] != '\0' || cpu_id != 0) printf("\n");
  if (!bootverbose) return;
  if (amd()) print_AMD_info();
  else if (vendor_is("GenuineTMx86") || vendor_is("TransmetaCPU")) print_transmeta_info();
}

extern "C" void panicifcpuunsupported(void) {
  // Relies on the CPUCLASS_ constants rising with the generation, and on printcpuinfo having set
  // the class.
  if (cpu_class <= CPUCLASS_586) panic("CPU class not configured");
}

// Debugger "cyrixreg": the Cyrix configuration registers and CR0.
extern "C" void db_show_cyrixreg(intptr_t, bool, intptr_t, const char *) {
  u_int cr0 = rcr0();
  if (vendor_is("CyrixInstead")) {
    uint32_t ef = read_eflags();
    disable_intr();
    u_char ccr0 = 0, ccr4 = 0, ccr5 = 0, pcr0 = 0;
    // CCR0 is neither read nor printed for these two models.
    if (cpu != CPU_M1SC && cpu != CPU_CY486DX) ccr0 = read_cyrix_reg(CCR0);
    u_char ccr1 = read_cyrix_reg(CCR1), ccr2 = read_cyrix_reg(CCR2), ccr3 = read_cyrix_reg(CCR3);
    bool ext = cpu == CPU_M1SC || cpu == CPU_M1 || cpu == CPU_M2;
    if (ext) {
      // Maps the extended registers in for the reads below. ccr3 was saved first, so the printed
      // value is the one in force before this write, and it is put back afterwards.
      write_cyrix_reg(CCR3, static_cast<u_char>(0x10));
      ccr4 = read_cyrix_reg(CCR4);
      if (cpu == CPU_M1 || cpu == CPU_M2) ccr5 = read_cyrix_reg(CCR5);
      else pcr0 = read_cyrix_reg(PCR0);
      write_cyrix_reg(CCR3, ccr3);
    }
    // Printing waits until CCR3 and the interrupt flag are restored, which keeps the
    // interrupts-off stretch down to the port accesses.
    write_eflags(ef);
    if (cpu != CPU_M1SC && cpu != CPU_CY486DX) db_printf("CCR0=%x, ", ccr0);
    db_printf("CCR1=%x, CCR2=%x, CCR3=%x", ccr1, ccr2, ccr3);
    if (ext) {
      db_printf(", CCR4=%x, ", ccr4);
      if (cpu == CPU_M1SC) db_printf("PCR0=%x\n", pcr0);
      else db_printf("CCR5=%x\n", ccr5);
    }
  }
  db_printf("CR0=%x\n", cr0);
}

DB_SHOW_COMMAND_RECORD(cyrixreg, db_show_cyrixreg);
