// The routing engine's name: from the board descriptor's assembly id, or,
// on boards whose descriptor leaves it to the board, from the assembly id
// in ID EEPROM 6.

#include "dev/piixsmb/piix_smb.h"
#include "dev/tekiic/at24c32.h"
#include "platform/qrv_re.h"
#include "sys/kernel.h"
#include "sys/systm.h"

namespace {
constexpr int kIdEeprom = 6, kIdAddr = 4;
}

// Identification calls this before it makes the chosen descriptor this_re.
extern "C" void set_re_name(void) {
  uint32_t id = qrv_re_data[qrv_re_type]->assembly_id;
  if (id == 0) {
    uint8_t b[2] = {};
    cfg_smb_interface(0);
    int e = at24c32_read(kIdEeprom, kIdAddr, 0, sizeof b, b);
    cfg_smb_interface(1);
    if (e != 0)
      printf("tekiic: cannot read ass. id %x - %x\n", b[0], b[1]);
    else
      id = static_cast<uint32_t>(b[0] << 8 | b[1]);
    if (bootverbose) printf("tekkiic: found ass. id %x\n", id);
  }
  select_re_name(id);
}
