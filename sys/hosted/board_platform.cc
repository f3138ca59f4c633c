// The router board's own chips: what the firmware shows of each kind of
// routing-engine board (its SMBIOS strings and signature blocks), the
// index/data port pairs where boards keep boot settings, the chassis
// control lines, the type-17/18 programmable logic on the secondary IDE
// ports, and the SMBus with its PIIX4-compatible host controller and the
// chassis's targets.
//
// Settings:
//   re.profile=N            the firmware of RE board type N (0-19)
//   bios.qvl=0              the Kontron block lacks its "QVL" mark
//   bios.oem=both|control|none   the OEM information records
//   board.temp=N            the temperature read-out (index 0x27 of 0x55/0x56)
//   cpld=ok|nobit1|reset    how the programmable logic answers
//   smb.host=piix|ich       the PIIX4 host's registers at 0x1000, or the ICH
//                           host's at 0x1020 (interrupting through the PCI
//                           function whose I/O window holds them)
//   chassis.product=0xID    the chassis EEPROM (SMBus 0x57) and its product id
//   chassis.cluster=node:cluster   its multi-chassis record
//   re.assembly=0xID        the RE EEPROM (SMBus 0x54)
//   smb.0xAA=value          a one-byte target (expanders 0x26/0x27, dual-RE
//                           0x20/0x21, multiplexer 0x77)
//   chassis.logic=1         the chassis logic at 0x58; chassis.master_after=N
//                           (absent or -1: never) polls of its register 0x60 until the
//                           master bit follows a request
//   smb.fault=0xAA:nack|collision|timeout|hang   a target's fault; a hang
//                           stays until the chassis logic's 0x1e bit 2 is set

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "board_ata.h"
#include "board_dev.h"
#include "board_eeprom.h"
#include "platform/qrv_re.h"
#include "board_impl.h"
#include "board_onewire.h"
#include "board_pci.h"
#include "board_platform.h"
#include "board_wdog.h"

namespace {

uint8_t *phys(uint32_t pa, size_t len) { return static_cast<uint8_t *>(board_phys(pa, len)); }

int profile() { return static_cast<int>(board_setting_u64("re.profile", 0)); }

// --- Firmware of the board types ------------------------------------------------------

struct profile_strings {
  const char *maker, *board_product, *product, *bios_version, *oem, *location;
};

profile_strings strings_of(int t) {
  switch (t) {
    case 3: return {"FORCE COMPUTERS", "CPCI-765", nullptr, "F3.1", nullptr, nullptr};
    case 4: return {"FORCE COMPUTERS", "CPCI-766", nullptr, "F4.1", nullptr, nullptr};
    case 7: return {"CELESTICA", "P3_MBD_845GL", nullptr, "C7.2", nullptr, nullptr};
    case 8: case 9: return {"INTEL", "S845ERD", nullptr, "I8.3", nullptr, nullptr};
    case 13: case 14: return {"QUORVAL NETWORKS", "W38_BOARD", nullptr, "Q14.1", nullptr, nullptr};
    case 17: case 18: return {"QUORVAL NETWORKS", "MELKIS_MBD_865", nullptr, "Q17.1", nullptr, nullptr};
    case 19:
      return {"IBM", "HS21 board", "IBM eServer BladeCenter HS21", "-[LJE124A]-",
              "$BDV01-DROVIK02-SD01-PSD05-REP03-REB04-PRDT960", "Bay 03"};
    default: return {};
  }
}

constexpr uint32_t kBlocks = 0xf4000;  // signature blocks of the board's BIOS
constexpr uint16_t kOemIndex = 0xc80, kOemData = 0xc81;

void put_block(uint32_t pa, const void *p, size_t n) { memcpy(phys(pa, n), p, n); }
void put_str(uint32_t pa, const char *s) { put_block(pa, s, strlen(s)); }

void kontron_block(const char *part) {
  uint8_t *b = phys(kBlocks, 256);
  memset(b, 0, 256);
  memcpy(b, "BCPSYS", 6);
  memcpy(b + 129, "KONTRON", 7);
  memcpy(b + 145, part, 7);
  memcpy(b + 154, "K1.05", 5);
  if (board_setting_u64("bios.qvl", 1)) memcpy(b + 163, "QVL", 3);
}

void oem_block() {
  std::string kind = board_setting("bios.oem") ? board_setting("bios.oem") : "both";
  if (kind == "none") return;
  uint32_t blk = kBlocks + 0x400, rec = kBlocks + 0x480;
  uint8_t *b = phys(blk, 32);
  memset(b, 0, 32);
  memcpy(b, "$BOI", 4);
  int n = kind == "control" ? 1 : 2;
  b[15] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; i++) {
    uint32_t a = rec + 8 * i;
    memcpy(b + 16 + 4 * i, &a, 4);
    uint8_t r[8] = {static_cast<uint8_t>(i), 0x15, kOemData & 0xff, kOemData >> 8, kOemIndex & 0xff, kOemIndex >> 8,
                    static_cast<uint8_t>(0x10 * (i + 1)), 0};
    put_block(a, r, 8);
  }
}

void write_blocks() {
  memset(phys(kBlocks, 0x1000), 0, 0x1000);
  switch (int t = profile()) {
    case 1: put_str(kBlocks, "Series-773"); break;
    case 2: {
      uint8_t b[18] = {'r', 'O', 'n', 'K', 'e', 'T'};
      b[14] = 3, b[15] = 0, b[16] = 1, b[17] = 2;
      put_block(kBlocks, b, sizeof b);
      break;
    }
    case 5: kontron_block("T2000AA"); break;
    case 10: kontron_block("T2018AA"); break;
    case 11: case 12: kontron_block("T2019AA"); break;
    case 15: case 16: kontron_block("T2021AA"); break;
    case 8: case 9: oem_block(); break;
    case 13: case 14:
      put_str(kBlocks + 0x100, "W38/61_MB0.86B.0042 end");
      oem_block();
      break;
    case 17: case 18:
      put_str(kBlocks + 0x100, "MELKIS_MB0.86B.0017 end");
      oem_block();
      break;
    default: (void)t; break;
  }
}

// --- Port models ----------------------------------------------------------------------

std::vector<std::pair<uint16_t, uint8_t>> writes;
struct index_pair {
  uint16_t index_port;
  uint8_t index;
  uint8_t regs[256];
};
index_pair oem_pair{kOemIndex}, setup_pair{0x5d}, temp_pair{0x55}, scb3_pair{0x100};
uint8_t port_4036;

index_pair *pair_of(uint16_t port) {
  for (index_pair *p : {&oem_pair, &setup_pair, &temp_pair, &scb3_pair}) {
    uint16_t data = p == &setup_pair ? 0x5f : static_cast<uint16_t>(p->index_port + 1);
    if (port == p->index_port || port == data) return p;
  }
  return nullptr;
}

uint32_t pair_in(uint16_t port, int) {
  index_pair *p = pair_of(port);
  if (p == nullptr) return 0xff;
  if (port == p->index_port) return p->index;
  if (p == &temp_pair && p->index == 0x27) return static_cast<uint8_t>(board_setting_u64("board.temp", 40));
  return board_eeprom_read(static_cast<uint16_t>(port), p->index, p->regs[p->index]);
}

void pair_out(uint16_t port, int, uint32_t v) {
  writes.push_back({port, static_cast<uint8_t>(v)});
  index_pair *p = pair_of(port);
  if (p == nullptr) return;
  if (port == p->index_port) {
    p->index = static_cast<uint8_t>(v);
    return;
  }
  p->regs[p->index] = static_cast<uint8_t>(v);
  board_eeprom_written(port, p->index, static_cast<uint8_t>(v));
  if (p == &setup_pair || p == &scb3_pair) board_wdog_pair_written(p->index_port, p->index, static_cast<uint8_t>(v));
}

uint32_t p4036_in(uint16_t, int) { return port_4036; }
void p4036_out(uint16_t port, int, uint32_t v) {
  writes.push_back({port, static_cast<uint8_t>(v)});
  port_4036 = static_cast<uint8_t>(v);
}

// The programmable logic behind the secondary IDE task file.
uint8_t cpld_regs[8];
int cpld_polls, cpld_resets;
uint8_t cpld_last_cmd;

// The 32-bit device behind the logic (a switch), its address latched by
// the address phase; a refused access leaves the logic's done bit clear.
const board_cpld_device *cpld_dev;
uint32_t cpld_addr;
bool cpld_refused;

uint32_t cpld_word() {
  return static_cast<uint32_t>(cpld_regs[1]) << 24 | static_cast<uint32_t>(cpld_regs[0]) << 16 |
         static_cast<uint32_t>(cpld_regs[3]) << 8 | cpld_regs[2];
}

// A command of the logic: the phase its selector registers name.
void cpld_command(uint8_t cmd) {
  if (cpld_dev == nullptr) return;
  const uint8_t a = cpld_regs[4], b = cpld_regs[5];
  cpld_refused = false;
  if (cmd == 0x0c && ((a == 4 && b == 5) || (a == 0 && b == 1))) {
    cpld_addr = cpld_word();
  } else if (cmd == 0x0c && a == 2 && b == 3) {
    cpld_refused = !cpld_dev->write(cpld_addr, cpld_word());
  } else if (cmd == 0x14 && a == 6 && b == 7) {
    uint32_t v = 0;
    cpld_refused = !cpld_dev->read(cpld_addr, &v);
    cpld_regs[1] = static_cast<uint8_t>(v >> 24), cpld_regs[0] = static_cast<uint8_t>(v >> 16);
    cpld_regs[3] = static_cast<uint8_t>(v >> 8), cpld_regs[2] = static_cast<uint8_t>(v);
  }
}

uint32_t cpld_in(uint16_t port, int) {
  if (port != 0x177) return cpld_regs[port - 0x170];
  cpld_polls++;
  std::string mode = board_setting("cpld") ? board_setting("cpld") : "ok";
  if (mode == "nobit1" || cpld_refused) return 0x00;
  if (mode == "reset") return 0x02;
  return 0xe2;
}

void cpld_out(uint16_t port, int, uint32_t v) {
  if (cpld_dev == nullptr) writes.push_back({port, static_cast<uint8_t>(v)});
  if (port == 0x177) {
    if (cpld_last_cmd == 1 && v == 0xfe) cpld_resets++;
    cpld_last_cmd = static_cast<uint8_t>(v);
    cpld_command(static_cast<uint8_t>(v));
    return;
  }
  cpld_regs[port - 0x170] = static_cast<uint8_t>(v);
}

// --- SMBus targets ----------------------------------------------------------------------

enum class fault { none, nack, collision, timeout, hang };

struct target {
  std::vector<uint8_t> regs;  // register file (byte and word data)
  uint8_t byte = 0;           // receive/send byte
  fault f = fault::none;
};
std::map<uint8_t, target> targets;
int master_after = -1, conf_polls;
bool hang_cleared;

void add_eeprom(uint8_t addr, uint16_t id) {
  target &t = targets[addr];
  t.regs.assign(256, 0xff);
  t.regs[4] = static_cast<uint8_t>(id >> 8);
  t.regs[5] = static_cast<uint8_t>(id);
}

void targets_reset() {
  targets.clear();
  hang_cleared = false;
  conf_polls = 0;
  if (const char *p = board_setting("chassis.product")) add_eeprom(0x57, static_cast<uint16_t>(strtoul(p, nullptr, 0)));
  if (const char *c = board_setting("chassis.cluster"); c != nullptr && targets.count(0x57)) {
    unsigned node, cluster;
    if (sscanf(c, "%u:%u", &node, &cluster) == 2) {
      targets[0x57].regs[62] = 0xae, targets[0x57].regs[63] = 1;
      targets[0x57].regs[64] = static_cast<uint8_t>(cluster << 4 | (node & 0xf));
    }
  }
  if (const char *a = board_setting("re.assembly")) add_eeprom(0x54, static_cast<uint16_t>(strtoul(a, nullptr, 0)));
  for (int a : {0x20, 0x21, 0x26, 0x27, 0x77}) {
    char name[16];
    snprintf(name, sizeof name, "smb.0x%02x", a);
    if (board_setting(name) != nullptr) targets[static_cast<uint8_t>(a)].byte = static_cast<uint8_t>(board_setting_u64(name, 0));
  }
  if (board_setting_u64("chassis.logic", 0)) {
    target &t = targets[0x58];
    t.regs.assign(256, 0);
    const char *m = board_setting("chassis.master_after");
    master_after = m != nullptr ? static_cast<int>(strtol(m, nullptr, 0)) : -1;
  }
  if (const char *f = board_setting("smb.fault")) {
    unsigned a;
    char kind[16];
    if (sscanf(f, "%i:%15s", &a, kind) == 2) {
      std::string k = kind;
      target &t = targets[static_cast<uint8_t>(a)];
      if (t.regs.empty()) t.regs.assign(256, 0);
      t.f = k == "nack" ? fault::nack : k == "collision" ? fault::collision : k == "timeout" ? fault::timeout
                                                                                             : fault::hang;
    }
  }
}

// One transaction; the status bits the host shows afterwards.
constexpr uint8_t kDone = 0x02, kDevErr = 0x04, kCollision = 0x08, kBusy = 0x01;

uint64_t transactions;

// The 1-Wire bridge at 0x18: send byte and write byte data carry its
// commands, receive byte reads its selected register.
uint8_t bridge_run(bool read, int proto, uint8_t cmd, uint8_t *d0) {
  if (proto == 0x04 && read) {
    *d0 = board_ow_bridge_read(BOARD_OW_SMB);
  } else if (proto == 0x04) {
    board_ow_bridge_write(BOARD_OW_SMB, d0, 1);
  } else if (proto == 0x08 && !read) {
    uint8_t c[2] = {cmd, *d0};
    board_ow_bridge_write(BOARD_OW_SMB, c, 2);
  } else {
    return kDevErr;
  }
  return kDone;
}

uint8_t run(uint8_t addr, bool read, int proto, uint8_t cmd, uint8_t *d0, uint8_t *d1) {
  transactions++;
  if (addr == 0x18 && board_ow_bridge_present(BOARD_OW_SMB)) return bridge_run(read, proto, cmd, d0);
  auto it = targets.find(addr);
  if (it == targets.end()) return kDevErr;
  target &t = it->second;
  switch (t.f) {
    case fault::nack: return kDevErr;
    case fault::collision: return kCollision;
    case fault::timeout: return kBusy;
    case fault::hang:
      if (!hang_cleared) return kDevErr;
      break;
    case fault::none: break;
  }
  if (proto == 0x04) {
    if (read) *d0 = t.byte;
    else t.byte = *d0;
    return kDone;
  }
  if (t.regs.empty()) return kDevErr;
  auto &r = t.regs;
  if (read) {
    uint8_t lo = r[cmd], hi = r[(cmd + 1) & 0xff];
    if (addr == 0x58 && cmd == 0x60 && (r[0x60] & 1)) {
      conf_polls++;
      if (master_after >= 0 && conf_polls > master_after) lo |= 0x10, r[0x60] |= 0x10;
    }
    *d0 = lo;
    if (proto == 0x0c) *d1 = hi;
  } else {
    r[cmd] = *d0;
    if (proto == 0x0c) r[(cmd + 1) & 0xff] = *d1;
    if (addr == 0x58 && cmd == 0x1e && (*d0 & 0x04)) hang_cleared = true;
    if (addr == 0x58 && cmd == 0x60) conf_polls = 0;
  }
  return kDone;
}

// The PIIX4-compatible host: status, control, command, address, data 0/1.
constexpr uint16_t kPiixBase = 0x1000;
uint8_t hst[8];
bool piix_on() { const char *h = board_setting("smb.host"); return h != nullptr && strcmp(h, "piix") == 0; }

uint32_t piix_in(uint16_t port, int) {
  if (!piix_on()) return 0xff;
  return hst[port - kPiixBase];
}

void piix_out(uint16_t port, int, uint32_t v) {
  if (!piix_on()) return;
  int r = port - kPiixBase;
  uint8_t b = static_cast<uint8_t>(v);
  if (r == 0) {
    hst[0] = static_cast<uint8_t>(hst[0] & ~(b & 0x1e));
    return;
  }
  if (r == 2) {
    if (b & 0x02) hst[0] = static_cast<uint8_t>((hst[0] & ~kBusy) | 0x10);
    if (b & 0x40) {
      uint8_t addr = hst[4] >> 1;
      bool read = hst[4] & 1;
      hst[0] = run(addr, read, b & 0x1c, hst[3], &hst[5], &hst[6]);
    }
    hst[2] = static_cast<uint8_t>(b & ~0x40);
    return;
  }
  if (r < 8) hst[r] = b;
}

// The ICH host: the same registers at 0x1020, done and error bits in its
// status, which the driver clears by writing them back.
constexpr uint16_t kIchBase = 0x1020;
uint8_t ich[8];
bool ich_on() { const char *h = board_setting("smb.host"); return h != nullptr && strcmp(h, "ich") == 0; }

uint32_t ich_in(uint16_t port, int) { return ich_on() ? ich[port - kIchBase] : 0xff; }

// With interrupts enabled (control bit 0) a finished transaction holds the
// PCI interrupt of the function whose window holds the registers until
// the driver clears its status.
void ich_update_irq() {
  int bus, slot, func;
  if (board_pci_io_owner(kIchBase, &bus, &slot, &func))
    board_pci_intx(bus, slot, func, (ich[2] & 0x01) != 0 && (ich[0] & 0x1e) != 0);
}

void ich_out(uint16_t port, int, uint32_t v) {
  if (!ich_on()) return;
  int r = port - kIchBase;
  uint8_t b = static_cast<uint8_t>(v);
  if (r == 0) {
    ich[0] = static_cast<uint8_t>(ich[0] & ~b);
  } else if (r == 2 && (b & 0x40)) {
    ich[2] = static_cast<uint8_t>(b & ~0x40);
    ich[0] = run(ich[4] >> 1, ich[4] & 1, b & 0x1c, ich[3], &ich[5], &ich[6]);
  } else if (r < 8) {
    ich[r] = b;
  }
  ich_update_irq();
}

void power_on() {
  write_blocks();
  writes.clear();
  for (index_pair *p : {&oem_pair, &setup_pair, &temp_pair, &scb3_pair}) p->index = 0, memset(p->regs, 0, sizeof p->regs);
  port_4036 = 0x40;
  memset(cpld_regs, 0, sizeof cpld_regs);
  cpld_polls = cpld_resets = 0;
  cpld_last_cmd = 0;
  cpld_addr = 0;
  cpld_refused = false;
  memset(hst, 0, sizeof hst);
  memset(ich, 0, sizeof ich);
  transactions = 0;
  targets_reset();
}

const board_port_model kOem = {kOemIndex, kOemData, pair_in, pair_out};
const board_port_model kSetup = {0x5d, 0x5f, pair_in, pair_out};
const board_port_model kTemp = {0x55, 0x56, pair_in, pair_out};
const board_port_model kScb3 = {0x100, 0x101, pair_in, pair_out};
const board_port_model k4036 = {0x4036, 0x4036, p4036_in, p4036_out};
// The logic sits behind the secondary ATA ports on the board types whose
// set-up drives it (17 and 18) or that share the channel with it, and where
// a test names its state; it leaves the ports to a drive plugged there.
// Elsewhere the ports float, as an empty channel's do.
bool cpld_decodes(uint16_t) {
  int t = profile();
  const struct re_data *re = t >= 0 && t < QRV_RE_DATA_SLOTS ? qrv_re_data[t] : nullptr;
  bool present = board_setting("cpld") != nullptr || t == 17 || t == 18 ||
                 (re != nullptr && (re->flags[RE_F_ATA_BOARD >> 8] & (RE_F_ATA_BOARD & 0xff)) != 0);
  return present && !board_ata_owns(1);
}
const board_port_model kCpld = {0x170, 0x177, cpld_in, cpld_out, cpld_decodes};
const board_port_model kPiix = {kPiixBase, kPiixBase + 7, piix_in, piix_out};
const board_port_model kIch = {kIchBase, kIchBase + 7, ich_in, ich_out};

__attribute__((constructor)) void register_platform() {
  for (const board_port_model *m : {&kOem, &kSetup, &kTemp, &kScb3, &k4036, &kCpld, &kPiix, &kIch}) board_port_register(m);
  board_power_on_register(power_on);
}

}  // namespace

const char *board_re_profile_setting(const char *name) {
  profile_strings s = strings_of(profile());
  std::string n = name;
  if (n == "smbios.board_maker") return s.maker;
  if (n == "smbios.board_product") return s.board_product;
  if (n == "smbios.product") return s.product;
  if (n == "smbios.bios_version") return s.bios_version;
  if (n == "smbios.oem") return s.oem;
  if (n == "smbios.board_location") return s.location;
  return nullptr;
}

void board_platform_pair_set(uint16_t index_port, uint8_t reg, uint8_t v) {
  if (index_pair *p = pair_of(index_port)) p->regs[reg] = v;
}
uint8_t board_platform_pair_reg(uint16_t index_port, uint8_t reg) {
  index_pair *p = pair_of(index_port);
  return p != nullptr ? p->regs[reg] : 0xff;
}

const std::vector<std::pair<uint16_t, uint8_t>> &board_platform_writes() { return writes; }
int board_cpld_polls() { return cpld_polls; }
void board_cpld_attach(const board_cpld_device *dev) { cpld_dev = dev; }
int board_cpld_resets() { return cpld_resets; }
uint8_t board_oem_reg(uint8_t index) { return oem_pair.regs[index]; }
void board_oem_set(uint8_t index, uint8_t v) { oem_pair.regs[index] = v; }
uint8_t board_smb_reg(uint8_t addr, uint8_t reg) {
  auto it = targets.find(addr);
  return it == targets.end() || it->second.regs.empty() ? 0 : it->second.regs[reg];
}
void board_smb_reg_set(uint8_t addr, uint8_t reg, uint8_t v) {
  target &t = targets[addr];
  if (t.regs.empty()) t.regs.assign(256, 0);
  t.regs[reg] = v;
}
uint8_t board_smb_byte(uint8_t addr) { return targets.count(addr) ? targets[addr].byte : 0; }
bool board_smb_hang_cleared() { return hang_cleared; }
uint64_t board_smb_transactions() { return transactions; }
