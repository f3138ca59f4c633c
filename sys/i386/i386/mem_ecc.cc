// Memory-error reporting of the memory controllers the host-bridge scan
// recognises: the integrity mode they run in, multi-bit error reporting,
// SERR# and the NMI path switched on, SMI on multi-bit errors off, and a
// check that a RAM-parity NMI runs to name the failing address.

#include "sys/param.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/mem_ecc.h"
#include "machine/pci_cfgreg.h"

// Sets up error reporting on a memory controller through PCI configuration space and later decodes
// its error registers. A setup routine records the controller's bus, slot and function, prints its
// state, and installs the matching check in ecc_mbe_check; the check then reads the registers at
// that recorded location, so setup must come first. The two ecc_report routines only print and
// install no check. A check that finds an error formats a message into the shared buffer, logs it,
// raises the flag and counter, and writes the status register back.
char qrv_re_eccmbe_buf[ECC_MBE_BUFSIZE];
// Set to 1 when a check finds a multi-bit error; no code here sets it back to 0.
int qrv_re_eccmbe_nmi;
int qrv_re_eccmbecount;

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, eccmbecount, CTLFLAG_RD, &qrv_re_eccmbecount, 0, "");

namespace {

// Location of the controller the checks read. There is one set, so the last cfg_save decides which
// device rds and wrs reach.
int bus_save, slot_save, func_save;
// The pair of status registers that the 2541 and 3593 checks both walk, reading one byte or two
// from each.
constexpr int kStatusRegs[] = {0x80, 0x82};

constexpr const char *integrity_modes[] = {"Non-ECC", "EC-only", "ECC Mode", "ECC Mode with h/w scrubbing"};
constexpr const char *memory_types[] = {"BANK_EDO", "BANK_SDR", "BANK_RDR", "BANK_RESERVED"};

constexpr u_int kNmiPort = 0x61;
// The bit is a disable bit: SERR# can raise an NMI while it is clear.
constexpr uint8_t kSerrNmiDisable = 0x04;

uint32_t rd(int bus, int slot, int func, int reg, int w) { return pci_cfgregread(bus, slot, func, reg, w); }
void wr(int bus, int slot, int func, int reg, uint32_t v, int w) { pci_cfgregwrite(bus, slot, func, reg, v, w); }
uint32_t rds(int reg, int w) { return rd(bus_save, slot_save, func_save, reg, w); }
void wrs(int reg, uint32_t v, int w) { wr(bus_save, slot_save, func_save, reg, v, w); }

// The mask keeps the index inside the four-entry table whatever the caller passes.
void print_mode(uint32_t mode) { printf("DRAM Data Integrity Mode: %s\n", integrity_modes[mode & 3]); }

// Each bank has a one-byte end address in units of 1 << shift: a register value of 4 with shift 25
// prints 0x8000000, or 128 MB.
void print_banks(int bus, int slot, int func, int shift) {
  for (int bank = 0; bank < 4; bank++)
    printf("Bank %d endaddr 0x%lx\n", bank, static_cast<u_long>(rd(bus, slot, func, 0x60 + bank, 1)) << shift);
}

// Lets PCI SERR# raise an NMI.
void enable_serr_nmi(const char *found, const char *done) {
  uint8_t v = inb(kNmiPort);
  if (!(v & kSerrNmiDisable)) return;
  if (bootverbose) printf(found, v);
  outb(kNmiPort, static_cast<uint8_t>(v & ~kSerrNmiDisable));
  // The port is read back so that the success message depends on what the hardware accepted.
  v = inb(kNmiPort);
  if (bootverbose && !(v & kSerrNmiDisable)) printf(done, v);
}

// The caller passes the command register value it has already read. The write is two bytes wide
// because the PCI status register follows at 0x06, and its error bits are cleared by writing ones.
void enable_serr(int bus, int slot, int func, uint32_t cmd, const char *found) {
  if (cmd & 0x100) return;
  if (bootverbose) printf(found, cmd);
  wr(bus, slot, func, 0x04, cmd | 0x100, 2);
  cmd = rd(bus, slot, func, 0x04, 2);
  if (bootverbose && (cmd & 0x100)) printf("SERR# Enable is set now (0x%4x)\n", cmd);
}

// Steps shared by the 82845 and the E7221: the NMI path, SMI on single-
// and multi-bit errors, SERR#.
void setup_nmi_smi_serr(int bus, int slot, int func, uint32_t smicmd, uint32_t cmd) {
  enable_serr_nmi("Found NMI on PCI SERR# disabled (0x%2x)\n", "NMI on PCI SERR# has been enabled now (0x%2x)\n");
  if (bootverbose) printf("Found SMI %s on single bit ECC errors\n", (smicmd & 1) ? "enabled" : "disabled");
  // Only bit 1 is cleared; the single-bit setting is reported and kept, so 3 becomes 1.
  if (smicmd & 2) {
    if (bootverbose) printf("Disabling SMI on multibit error\n");
    wr(bus, slot, func, 0xcc, smicmd & ~2u, 2);
  }
  enable_serr(bus, slot, func, cmd, "Found SERR# Enable unset (0x%4x)\n");
}

// Leaves the text in the global buffer as well as the log. Longer text is cut to the buffer size,
// and the log call passes it through "%s" so that it is never taken as a format.
__printflike(1, 2) void report(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(qrv_re_eccmbe_buf, sizeof qrv_re_eccmbe_buf, fmt, ap);
  va_end(ap);
  kern_log(LOG_CRIT, "%s", qrv_re_eccmbe_buf);
}

void count(void) {
  qrv_re_eccmbe_nmi = 1;
  qrv_re_eccmbecount++;
}

// Logs only: the message buffer, flag and counter keep the values of the last error found.
void no_mbe(void) { kern_log(LOG_CRIT, "\nECC: Error status register doesn't indicate MBE\n"); }

// Two status registers, each naming one multi-bit error; the address of
// one of them.
void report_two(int n, uint32_t address) {
  if (n == 1) report("\nECC: Single MBE detected at address 0x%x memory\n", address);
  else if (n == 2) report("\nECC: Multiple MBE detected, one address is 0x%x memory\n", address);
}

}  // namespace

extern "C" void cfg_save(int bus, int slot, int func) {
  bus_save = bus;
  slot_save = slot;
  func_save = func;
}

extern "C" void ecc_clear_buffer(void) { memset(qrv_re_eccmbe_buf, 0, sizeof qrv_re_eccmbe_buf); }

extern "C" void ecc_report_e7501(int bus, int slot, int func) {
  uint32_t v = rd(bus, slot, func, 0x7c, 4);
  if (bootverbose) printf("DRAM Controller Mode = 0x%08x\n", v);
  // Two registers are combined: 2 from bits 20-21 of the first and 1 from bit 0 of the second give
  // 3, the scrubbing mode.
  print_mode(((v >> 20) & 3) | (rd(bus, slot, func, 0x52, 2) & 1));
}

extern "C" void ecc_report_845gl(int bus, int slot, int func) {
  // The mode is fixed at Non-ECC; no register is read to find it.
  print_mode(0);
  if (bootverbose) print_banks(bus, slot, func, 25);
}

extern "C" void ecc_setup_82443bx(int bus, int slot, int func) {
  cfg_save(bus, slot, func);
  uint32_t nbxcfg = rd(bus, slot, func, 0x50, 4), dramc = rd(bus, slot, func, 0x57, 1);
  uint32_t errcmd = rd(bus, slot, func, 0x90, 1), cmd = rd(bus, slot, func, 0x04, 2);
  if (bootverbose) {
    uint32_t errsts = rd(bus, slot, func, 0x91, 1), eap = rd(bus, slot, func, 0x80, 4);
    printf("Memory type = %s ERRCMD 0x%2x NBXCFG 0x%x\n", memory_types[(dramc >> 3) & 3], errcmd, nbxcfg);
    printf("ERRSTS 0x%2x EAP 0x%x\n", errsts, eap);
    // Eight banks in 8 MB units here, with a bit per bank from bit 24 upwards; a set bit prints as
    // ecc off.
    for (int bank = 0; bank < 8; bank++)
      printf("Bank %d endaddr 0x%lx ecc %s\n", bank, static_cast<u_long>(rd(bus, slot, func, 0x60 + bank, 1)) << 23,
             (nbxcfg & (1u << (24 + bank))) ? "off" : "on");
  }
  // Bits 7-8 hold the mode: 0x100 gives 2, ECC Mode.
  print_mode((nbxcfg >> 7) & 3);
  enable_serr_nmi("NMI on PCI SERR# is disabled (0x%2x)\n", "NMI on PCI SERR# is enabled now (0x%2x)\n");
  enable_serr(bus, slot, func, cmd, "SERR# Enable is unset (0x%4x)\n");
  // The other bits of the register are kept, and the value is read back before success is printed.
  if (!(errcmd & 2)) {
    if (bootverbose) printf("Multiple-Bit ECC/Parity error reporting is off\n");
    wr(bus, slot, func, 0x90, errcmd | 2, 1);
    errcmd = rd(bus, slot, func, 0x90, 1);
    if (bootverbose && (errcmd & 2)) printf("Multiple-Bit ECC/Parity error reporting has been turned on\n");
  }
  ecc_mbe_check = intel82443bx_check;
}

extern "C" void ecc_setup_82845(int bus, int slot, int func) {
  uint32_t errcmd = rd(bus, slot, func, 0xca, 2), cmd = rd(bus, slot, func, 0x04, 2);
  uint32_t drc = rd(bus, slot, func, 0x7c, 4), smicmd = rd(bus, slot, func, 0xcc, 2);
  cfg_save(bus, slot, func);
  if (bootverbose) {
    uint32_t errsts = rd(bus, slot, func, 0xc8, 2), eap = rd(bus, slot, func, 0x8c, 4);
    printf("ERRCMD 0x%2x DRC 0x%x SMICMD 0x%x\n", errcmd, drc, smicmd);
    printf("ERRSTS 0x%2x EAP 0x%x\n", errsts, eap);
    print_banks(bus, slot, func, 25);
  }
  uint32_t mode = (drc >> 20) & 3;
  print_mode(mode);
  setup_nmi_smi_serr(bus, slot, func, smicmd, cmd);
  // Reporting is switched on only when the controller runs in some integrity mode. The register
  // was read as two bytes, but only its low byte is written back, leaving the high byte alone.
  if (mode != 0 && !(errcmd & 2)) {
    if (bootverbose) printf("Found Multiple-Bit ECC/Parity error reporting disabled\n");
    wr(bus, slot, func, 0xca, (errcmd | 2) & 0xff, 1);
    errcmd = rd(bus, slot, func, 0xca, 1);
    if (bootverbose && (errcmd & 2)) printf("Multiple-Bit ECC/Parity error reporting has been enabled\n");
  }
  ecc_mbe_check = intel82845_check;
}

extern "C" void ecc_setup_e7221(int bus, int slot, int func) {
  uint32_t errcmd = rd(bus, slot, func, 0xca, 2), cmd = rd(bus, slot, func, 0x04, 2);
  uint32_t smicmd = rd(bus, slot, func, 0xcc, 2);
  cfg_save(bus, slot, func);
  if (bootverbose) {
    uint32_t errsts = rd(bus, slot, func, 0xc8, 2), deap = rd(bus, slot, func, 0x58, 4);
    printf("ERRCMD 0x%2x DRC 0x%x SMICMD 0x%x\n", errcmd, 0u, smicmd);
    printf("ERRSTS 0x%2x DEAP 0x%x\n", errsts, deap);
  }
  setup_nmi_smi_serr(bus, slot, func, smicmd, cmd);
  ecc_mbe_check = intelE7221_check;
}

extern "C" void ecc_setup_2541(int bus, int slot, int func) {
  cfg_save(bus, slot, func);
  uint32_t v = rd(bus, slot, func, 0x8c, 1);
  // The reporting bit is only shown here, not changed.
  if (bootverbose) printf("SERR on Multi-bit DRAM ECC Error: %s\n", (v & 2) ? "Enabled" : "Disabled");
  ecc_mbe_check = intel2541_check;
}

extern "C" void ecc_setup_3593(int bus, int slot, int func) {
  cfg_save(bus, slot, func);
  uint32_t v = rd(bus, slot, func, 0x8c, 1);
  if (!(v & 2)) {
    if (bootverbose) printf("Multi-Bit ECC error reporting is off\n");
    wr(bus, slot, func, 0x8c, v | 2, 1);
    v = rd(bus, slot, func, 0x8c, 1);
    if (bootverbose && (v & 2)) printf("Multi-Bit ECC error reporting has been turned on\n");
    // Reached only when reporting was off at entry; any nonzero setting in this byte is replaced
    // as a whole by 0.
    if (rd(bus, slot, func, 0x8a, 1) != 0) {
      wr(bus, slot, func, 0x8a, 0, 1);
      if (bootverbose) printf("SMI on memory error is disabled\n");
    }
  }
  ecc_mbe_check = intel3593_check;
}

extern "C" void ecc_setup_serverworksle(int bus, int slot, int func) {
  cfg_save(bus, slot, func);
  uint32_t errcmd = rd(bus, slot, func, 0x46, 1), efcr = rd(bus, slot, func, 0xe0, 1);
  uint32_t mccr = rd(bus, slot, func, 0x92, 2);
  if (bootverbose) {
    uint32_t errsts = rd(bus, slot, func, 0x47, 1), mesr = rd(bus, slot, func, 0x94, 4);
    printf("EFCR = 0x%x MCCR = 0x%x ERRCMD 0x%2x \n", efcr, mccr, errcmd);
    printf("ERRSTS = 0x%x MESR = 0x%x\n", errsts, mesr);
  }
  // Bit 2 of EFCR selects ECC and bit 0 of MCCR adds scrubbing: EFCR 4 with MCCR 0 prints ECC
  // Mode. Without the EFCR bit, MCCR is ignored.
  const char *mode = (efcr & 4) ? ((mccr & 1) ? integrity_modes[3] : integrity_modes[2]) : integrity_modes[0];
  printf("DRAM Data Integrity Mode: %s\n", mode);
  ecc_mbe_check = serverworksle_check;
}

extern "C" void intel82845_check(void) {
  uint32_t errsts = rds(0xc8, 2);
  if (!(errsts & 2)) {
    no_mbe();
    return;
  }
  uint32_t address = (rds(0x80, 4) >> 1) << 5;
  report("\nECC: MBE detected at address 0x%x memory\n", address);
  count();
  wrs(0xc8, errsts | 2, 2);
}

// Shares the 82845 check, which works on whichever device cfg_save recorded last.
extern "C" void intelE7221_check(void) { intel82845_check(); }

extern "C" void intel82443bx_check(void) {
  uint32_t errsts = rds(0x91, 1);
  if (!(errsts & 0x10)) {
    no_mbe();
    return;
  }
  // The row is in bits 5-7 of the status: 0x70 has the error bit 0x10 set and names row 3. The
  // address is cut to a 4 KB block.
  report("\nECC: MBE detected in DRAM row %d, memory block 0x%x\n", (errsts >> 5) & 7, rds(0x80, 4) & 0xfffff000);
  count();
  // Written after the report, because the row and address must be read while the registers still
  // describe this error.
  wrs(0x91, 0x11, 1);
  wrs(0x80, 3, 1);
}

extern "C" void serverworksle_check(void) {
  uint32_t errsts = rds(0x47, 1);
  if (!(errsts & 4)) {
    no_mbe();
    return;
  }
  uint32_t mesr = rds(0x94, 4);
  // The register splits into 3 bits of row, 14 of column and 15 of row address: 0x40008005 gives
  // row 2, column 1, row address 5.
  report("\nECC: MBE detected in DRAM row %d, row address 0x%x ,column address 0x%x\n", mesr >> 29, mesr & 0x7fff,
         (mesr >> 15) & 0x3fff);
  count();
  wrs(0x47, 6, 1);
}

// Each register with bit 1 set counts as one error, so a single call can raise the counter by two.
// If neither has it, nothing is logged.
extern "C" void intel2541_check(void) {
  int n = 0;
  for (int reg : kStatusRegs)
    if (rds(reg, 1) & 2) {
      count();
      wrs(reg, 2, 1);
      n++;
    }
  // The address register holds 64-byte units: 0x40 becomes 0x1000.
  if (n != 0) report_two(n, rds(0xb0, 4) << 6);
}

extern "C" void intel3593_check(void) {
  int n = 0;
  for (int reg : kStatusRegs) {
    // Bits 1 and 9 both mark an error. A register with both set still counts once, and just the
    // bits that were found are written back.
    uint32_t v = rds(reg, 2) & 0x202;
    if (v != 0) {
      count();
      wrs(reg, v, 2);
      n++;
    }
  }
  if (n != 0) report_two(n, rds(0xa4, 4) << 4);
}
