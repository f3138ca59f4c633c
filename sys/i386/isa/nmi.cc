// What a non-maskable interrupt was: the status bits of system control
// port B and of the EISA NMI port.

#include "sys/param.h"
#include "sys/syslog.h"
#include "sys/systm.h"

#include "machine/cpufunc.h"
#include "machine/icu.h"

// Reads both status ports once, logs what they report and tells the caller whether a known cause
// was found. On a parity error it also runs this hook, which may stay null.
void (*ecc_mbe_check)(void);

namespace {
constexpr u_int kPortB = 0x61, kEisaNmi = 0x461;
constexpr uint8_t kParity = 0x80, kChannelCheck = 0x40;
constexpr uint8_t kParityDisable = 0x04, kChannelCheckDisable = 0x08;
}  // namespace

// Returns 1 if at least one cause was recognised and 0 otherwise. Several causes can be set
// together, so each is tested in turn.
extern "C" int isa_nmi(int) {
  int retval = 0;
  uint8_t isa_port = inb(kPortB);
  uint8_t eisa_port = inb(kEisaNmi);
  kern_log(LOG_CRIT, "NMI ISA %x, EISA %x\n", isa_port, eisa_port);
  if (isa_port & kParity) {
    kern_log(LOG_CRIT, "%s\n", "RAM parity error, likely hardware failure.");
    if (ecc_mbe_check != nullptr) ecc_mbe_check();
    // Pulsing the check's disable bit clears the latched error.
    outb(kPortB, static_cast<uint8_t>((isa_port & 0x0f) | kParityDisable));
    // Only the low four bits are written back; 0x0b drops the disable bit again and so re-enables
    // the parity check.
    outb(kPortB, static_cast<uint8_t>(isa_port & 0x0b));
    retval = 1;
  }
  if (isa_port & kChannelCheck) {
    kern_log(LOG_CRIT, "%s\n", "I/O channel check, likely hardware failure.");
    outb(kPortB, static_cast<uint8_t>((isa_port & 0x0f) | kChannelCheckDisable));
    // 0x07 likewise drops bit 3, the channel check's disable bit.
    outb(kPortB, static_cast<uint8_t>(isa_port & 0x07));
    retval = 1;
  }
  // All ones is what a port with no device behind it reads as, so no EISA cause is reported.
  if (eisa_port == 0xff) return retval;
  struct {
    uint8_t bit;
    const char *what;
  } const eisa[] = {{0x80, "EISA watchdog timer expired, likely hardware failure."},
                    {0x40, "EISA bus timeout, likely hardware failure."},
                    {0x20, "EISA I/O port status error."}};
  for (auto &e : eisa) {
    if (eisa_port & e.bit) {
      kern_log(LOG_CRIT, "%s\n", e.what);
      retval = 1;
    }
  }
  return retval;
}
