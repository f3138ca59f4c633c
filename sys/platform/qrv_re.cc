// Board identification: which of the twenty routing-engine boards this is,
// found from the loader's environment, the SMBIOS strings and the BIOS's
// signature blocks, and what the firmware tells about it (its strings, the
// OEM information records that locate its boot settings, and on the
// control-system blade the blade-bay data of the blade chassis).

#include "platform/qrv_re.h"
#include "platform/qrv_remac.h"

#include "machine/cpufunc.h"
#include "machine/md_var.h"
#include "machine/pc/bios.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re_ops.h"
#include "sys/kenv.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int qrv_re_type;

char re_name[QRV_RE_STRLEN], re_model[QRV_RE_STRLEN], re_biosversion[QRV_RE_STRLEN] = "default",
    re_biosdate[QRV_RE_STRLEN], re_biosid[QRV_RE_STRLEN];
int qrv_re_drovik_blade;
int cpv5000_altroot;
const char alt_root_str[] = "ufs:/dev/ad2s1a";
uint8_t pollix_data[8];
uint32_t drovik_slot_data[9] = {0, 1};
char BBD_error_msg[200];

SYSCTL_DECL(_hw_re);
SYSCTL_INT(_hw_re, OID_AUTO, type, CTLFLAG_RD, &qrv_re_type, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, name, CTLFLAG_RD, re_name, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, model, CTLFLAG_RD, re_model, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosversion, CTLFLAG_RD, re_biosversion, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosdate, CTLFLAG_RD, re_biosdate, 0, "");
SYSCTL_STRING(_hw_re, OID_AUTO, biosid, CTLFLAG_RD, re_biosid, 0, "");
SYSCTL_INT(_hw_re, OID_AUTO, drovik_blade, CTLFLAG_RD, &qrv_re_drovik_blade, 0, "");
SYSCTL_OPAQUE(_hw_re, OID_AUTO, drovik_blade_bay_data, CTLFLAG_RD, drovik_slot_data, sizeof drovik_slot_data,
              "drovik_blade_bay_data_t", "");

// --- Display names ---------------------------------------------------------

namespace {
struct re_name_row {
  uint16_t id;
  const char *name;
};

// The boards' display names by assembly id; the last row answers every id
// the table does not know.
constexpr re_name_row pavrin_names_table[33] = {
    {0x16a, "RE-SW"},      {0x16b, "RE-C1"},      {0x13a, "RE-T2"},      {0x14f, "RE-F3"},
    {0x176, "RE-F4"},      {0x177, "RE-K5"},      {0x190, "RE-C7"},      {0x19e, "RE-I8"},
    {0x1a1, "RE-I9"},      {0x1ab, "RE-K10"},     {0x1da, "RE-K11"},     {0x1db, "RE-K12"},
    {0x1c1, "RE-Q13"},     {0x1bf, "RE-Q14"},     {0x1e4, "RE-K15"},     {0x1e5, "RE-K16"},
    {0x1f0, "RE-Q17"},     {0x1f1, "RE-Q18"},     {0x948, "RE-B19"},     {0x13b, "RE-T2-L"},
    {0x150, "RE-F3-L"},    {0x178, "RE-K5-L"},    {0x191, "RE-C7-L"},    {0x19f, "RE-I8-L"},
    {0x1a2, "RE-I9-L"},    {0x1ac, "RE-K10-L"},   {0x1dc, "RE-K11-L"},   {0x1c2, "RE-Q13-L"},
    {0x1c0, "RE-Q14-L"},   {0x1e6, "RE-K15-L"},   {0x1f2, "RE-Q17-L"},   {0x949, "RE-B19-L"},
    {0, "unknown"},
};

// Identification runs before the verbose flag is derived from the boot
// flags, so both are asked.
void announce_name() {
  if (bootverbose || (boothowto & RB_VERBOSE)) printf("RE_NAME: %s\n", re_name);
}
}  // namespace

extern "C" void select_re_name(uint32_t assembly_id) {
  const re_name_row *row = pavrin_names_table;
  while (row->id != 0 && row->id != (assembly_id & 0xffff)) row++;
  strlcpy(re_name, row->name, sizeof re_name);
  announce_name();
}

extern "C" void qrv_set_re_name(const char *name) {
  strlcpy(re_name, name, sizeof re_name);
  announce_name();
}

// --- OEM information records --------------------------------------------------

namespace {
struct oem_record {
  uint8_t kind;   // 0 control, 1 access
  uint8_t flags;  // bit 0 data-control, 1 data-access, 2 I/O access, 4-7 size
  uint16_t dataport;
  uint16_t indexport;
  uint8_t offset;  // the index value
  uint8_t unused;
};
static_assert(sizeof(oem_record) == 8);

struct {
  const oem_record *rec[2];  // control, access
} qrv_bios_ctrl;
oem_record access_copy;

const uint8_t kBoi[] = {'$', 'B', 'O', 'I'};

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
}  // namespace

extern "C" void platform_parse_oem_info(void) {
  vm_offset_t va = bios_sigsearch(0xf0000, kBoi, sizeof kBoi, 1, 0);
  if (va == 0) return;
  const auto *blk = reinterpret_cast<const uint8_t *>(va);
  int num = blk[15];
  if (bootverbose)
    printf("OEM_info %p num %d d0 %x d1 %x \n", reinterpret_cast<const void *>(va), num, rd32(blk + 16),
           rd32(blk + 20));
  qrv_bios_ctrl.rec[0] = qrv_bios_ctrl.rec[1] = nullptr;
  for (int i = 0; i < num; i++) {
    const auto *r = reinterpret_cast<const oem_record *>(KERNBASE + rd32(blk + 16 + 4 * i));
    if (bootverbose) {
      printf("OEM_%d data-control %d data-access %d  io-access %d size %d\n", i, r->flags & 1, (r->flags >> 1) & 1,
             (r->flags >> 2) & 1, r->flags >> 4);
      printf("OEM_%d dataport %x indexport %x offset %x \n", i, r->dataport, r->indexport, r->offset);
    }
    if (r->kind <= 1) qrv_bios_ctrl.rec[r->kind] = r;
  }
  if (qrv_bios_ctrl.rec[1] == nullptr && qrv_bios_ctrl.rec[0] != nullptr) {
    access_copy = *qrv_bios_ctrl.rec[0];
    access_copy.offset++;
    qrv_bios_ctrl.rec[1] = &access_copy;
  }
}

extern "C" void qrv_parse_oem_info(void) { platform_parse_oem_info(); }

extern "C" uint8_t qrv_biosinfo_get(int kind) {
  const oem_record *r = (kind == 0 || kind == 1) ? qrv_bios_ctrl.rec[kind] : nullptr;
  if (r == nullptr) return 0x68;
  outb(r->indexport, r->offset);
  return inb(r->dataport);
}

extern "C" void qrv_biosinfo_set(int kind, uint8_t mask, uint8_t value) {
  const oem_record *r = (kind == 0 || kind == 1) ? qrv_bios_ctrl.rec[kind] : nullptr;
  if (r == nullptr) return;
  outb(r->indexport, r->offset);
  uint8_t old = inb(r->dataport);
  outb(r->dataport, static_cast<uint8_t>((old & ~mask) | (value & mask)));
}

// --- Blade-bay data -----------------------------------------------------------

namespace {
// The chassis models the control-system blade serves: the first two are
// the larger family (the first the large chassis), the third the smaller.
constexpr uint32_t krellin_supp_models[] = {960, 640, 320, 0};

enum bbd_field { BBD_V, BBD_DROVIK, BBD_SD, BBD_PSD, BBD_REP, BBD_REB, BBD_PRDT, BBD_NKEYS };
struct bbd_token {
  const char *key;
  bbd_field field;
};
constexpr bbd_token tok_array[] = {{"V", BBD_V},     {"DROVIK", BBD_DROVIK}, {"SD", BBD_SD},    {"PSD", BBD_PSD},
                                   {"REP", BBD_REP}, {"REB", BBD_REB},       {"PRDT", BBD_PRDT}};
constexpr int tok_size = sizeof tok_array / sizeof tok_array[0];

enum { P_VERSION, P_DROVIK, P_SD, P_RSD_TYPE, P_PSD, P_REP, P_REB, P_LARGE };

int bbd_fail(const char *fmt, ...) __printflike(1, 2);
int bbd_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(BBD_error_msg, sizeof BBD_error_msg, fmt, ap);
  va_end(ap);
  return -1;
}

int parse_text(const char *s, uint8_t *out) {
  uint32_t val[BBD_NKEYS] = {};
  const char *p = s;
  for (;;) {
    const char *end = strchr(p, '-');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    const bbd_token *tok = nullptr;
    for (int i = 0; i < tok_size; i++) {
      size_t kl = strlen(tok_array[i].key);
      if (kl <= len && strncasecmp(p, tok_array[i].key, kl) == 0) tok = &tok_array[i];
    }
    if (tok == nullptr) return bbd_fail("Failed to parse (%.*s)", static_cast<int>(len), p);
    val[tok->field] = static_cast<uint32_t>(strtoul(p + strlen(tok->key), nullptr, 10));
    if (end == nullptr) break;
    p = end + 1;
  }
  if (val[BBD_V] != 1) return bbd_fail("Invalid version (v%02d)", val[BBD_V]);
  if (val[BBD_DROVIK] < 1 || val[BBD_DROVIK] > 4) return bbd_fail("Invalid control system id (drovik%d)", val[BBD_DROVIK]);
  if (val[BBD_SD] < 1 || val[BBD_SD] > 3) return bbd_fail("Invalid root system domain id (sd%d)", val[BBD_SD]);
  if (val[BBD_PSD] < 1 || val[BBD_PSD] > 30) return bbd_fail("Invalid protected system domain id (psd%d)", val[BBD_PSD]);
  if (val[BBD_REP] < 1 || val[BBD_REP] > 12) return bbd_fail("Invalid RE0 slot (rep%02d)", val[BBD_REP]);
  if (val[BBD_REB] > 12) return bbd_fail("Invalid RE1 slot (reb%02d)", val[BBD_REB]);
  if (val[BBD_REP] == val[BBD_REB])
    return bbd_fail("Identical RE0 & RE1 slot (rep%02d-reb%02d)", val[BBD_REP], val[BBD_REB]);
  int model = -1;
  for (int i = 0; krellin_supp_models[i] != 0; i++)
    if (krellin_supp_models[i] == val[BBD_PRDT]) model = i;
  if (model < 0) return bbd_fail("Invalid RSD product type (prdt%d)", val[BBD_PRDT]);
  out[P_VERSION] = static_cast<uint8_t>(val[BBD_V]);
  out[P_DROVIK] = static_cast<uint8_t>(val[BBD_DROVIK]);
  out[P_SD] = static_cast<uint8_t>(val[BBD_SD]);
  out[P_RSD_TYPE] = model == 2 ? 8 : 7;
  out[P_PSD] = static_cast<uint8_t>(val[BBD_PSD]);
  out[P_REP] = static_cast<uint8_t>(val[BBD_REP]);
  out[P_REB] = static_cast<uint8_t>(val[BBD_REB]);
  out[P_LARGE] = model == 0;
  return 1;
}

int parse_hex(const char *s, uint8_t *out) {
  u_long v = strtoul(s, nullptr, 16);
  if (v >= 0xffffffffUL) return bbd_fail("HEX value out of range");
  out[P_REP] = v & 0xf;
  out[P_REB] = (v >> 4) & 0xf;
  out[P_PSD] = (v >> 8) & 0xff;
  out[P_RSD_TYPE] = (v >> 16) & 0xff;
  out[P_VERSION] = (v >> 24) & 0x3;
  out[P_DROVIK] = (v >> 26) & 0x7;
  out[P_SD] = (v >> 29) & 0x7;
  out[P_LARGE] = 0;
  return 1;
}

int check_fields(const uint8_t *d) {
  if (d[P_VERSION] != 1) return bbd_fail("Invalid version (%d)", d[P_VERSION]);
  if (d[P_DROVIK] < 1 || d[P_DROVIK] > 4) return bbd_fail("Invalid control system id (%d)", d[P_DROVIK]);
  if (d[P_SD] < 1 || d[P_SD] > 3) return bbd_fail("Invalid root system domain id (%d)", d[P_SD]);
  if (d[P_PSD] < 1 || d[P_PSD] > 30) return bbd_fail("Invalid protected system domain id (%d)", d[P_PSD]);
  if (d[P_REP] < 1 || d[P_REP] > 12) return bbd_fail("Invalid RE0 slot (%d)", d[P_REP]);
  if (d[P_REB] > 12) return bbd_fail("Invalid RE1 slot (%d)", d[P_REB]);
  if (d[P_REP] == d[P_REB]) return bbd_fail("Identical RE0 & RE1 slot (%d)", d[P_REP]);
  if (d[P_RSD_TYPE] != 7 && d[P_RSD_TYPE] != 8) return bbd_fail("Invalid RSD product type (%d)", d[P_RSD_TYPE]);
  return 1;
}
}  // namespace

extern "C" int drovik_parse_bbd_string(const char *s) {
  BBD_error_msg[0] = '\0';
  if (s == nullptr || *s == '\0') return 0;
  uint8_t d[8] = {};
  int r = (*s == 'V' || *s == 'v') ? parse_text(s, d) : parse_hex(s, d);
  if (r == 1) r = check_fields(d);
  if (r == 1) memcpy(pollix_data, d, sizeof d);
  return r;
}

namespace {
// The blade's physical slot from the chassis location ("Bay NN").
int drovik_get_re_blade_slot() {
  char loc[31] = {};
  const char *s = smbios_get_baseboardinfo_chassisloc();
  if (s != nullptr) strlcpy(loc, s, sizeof loc);
  printf("Chassis loc- %s\n", loc);
  int slot = strnlen(loc, sizeof loc) > 4 ? static_cast<int>(strtoul(loc + 4, nullptr, 10)) & 0xff : 0;
  printf("DROVIK CPU blade slot =  %d\n", slot);
  return slot;
}
}  // namespace

extern "C" int drovik_get_bbd_data(void) {
  int n = smbios_oemstring_count();
  printf("There are %d strings\n", n);
  int r = 0;
  for (int i = n; i >= 1 && r == 0; i--) {
    char str[109] = {};
    const char *s = smbios_get_oemstring(i);
    if (s == nullptr) continue;
    strlcpy(str, s, sizeof str);
    if (str[0] == '\0') continue;
    printf("string %d - %s\n", i, str);
    if (strncmp(str, "$BD", 3) == 0) r = drovik_parse_bbd_string(str + 3);
  }
  if (r == 0) {
    printf("Blade bay data not found\n");
    return -1;
  }
  if (r < 0) {
    printf("Blade bay data error - %s\n", BBD_error_msg);
    return -1;
  }
  int slot = drovik_get_re_blade_slot();
  uint32_t index, other;
  if (slot == pollix_data[P_REP]) {
    index = 0, other = pollix_data[P_REB];
  } else if (slot == pollix_data[P_REB]) {
    index = 1, other = pollix_data[P_REP];
  } else {
    printf("Physical slot %d does not match slots (%d or %d) in BBD\n", slot, pollix_data[P_REP], pollix_data[P_REB]);
    return -1;
  }
  drovik_slot_data[1] = pollix_data[P_RSD_TYPE];
  drovik_slot_data[2] = index;
  drovik_slot_data[3] = static_cast<uint32_t>(slot);
  drovik_slot_data[4] = other;
  drovik_slot_data[5] = pollix_data[P_DROVIK];
  drovik_slot_data[6] = pollix_data[P_PSD];
  drovik_slot_data[7] = pollix_data[P_SD];
  drovik_slot_data[8] = pollix_data[P_LARGE];
  return 0;
}

// --- Identification ------------------------------------------------------------

namespace {
bool starts(const char *s, const char *lit) { return s != nullptr && strncmp(s, lit, strlen(lit)) == 0; }

const uint8_t *find_sig(const char *sig) {
  return reinterpret_cast<const uint8_t *>(
      bios_sigsearch(0xf0000, reinterpret_cast<const uint8_t *>(sig), static_cast<int>(strlen(sig)), 1, 0));
}

void copy_bios_string(char *dst, const char *src) {
  if (src != nullptr) strlcpy(dst, src, QRV_RE_STRLEN);
}

void choose(int type, const pavrin_bootdev *table = nullptr) {
  qrv_re_type = type;
  if (table != nullptr) pavrin_bootdevs = table;
}

// The string stored right after the manufacturer: the board's product.
const char *after(const char *s) { return s + strlen(s) + 1; }

// The BIOS id of the QUORVAL boards: the word that starts at the last
// character of the signature.
void record_biosid(const char *sig) {
  const uint8_t *p = find_sig(sig);
  if (p == nullptr) return;
  const char *w = reinterpret_cast<const char *>(p) + strlen(sig) - 1;
  size_t i = 0;
  while (i < sizeof re_biosid - 1 && w[i] != '\0' && w[i] != ' ') i++;
  memcpy(re_biosid, w, i);
  re_biosid[i] = '\0';
}

// Step 3: the SMBIOS strings. True when they settled the type.
bool identify_by_smbios() {
  smbios_init();
  const char *maker = smbios_whomadeit();
  if (maker == nullptr) return false;
  const char *product = after(maker);
  if (starts(maker, "IBM")) {
    const char *ver = smbios_biosversion();
    copy_bios_string(re_biosversion, ver);
    if (starts(ver, "-[LJE") && starts(smbios_get_sysinfo_product(), "IBM eServer BladeCenter HS21")) {
      drovik_get_bbd_data();
      qrv_re_drovik_blade = 1;
      choose(19, pavrin_re_type19_bootdevs);
      select_re_name(qrv_re_data[19]->assembly_id);
      return true;
    }
    return false;
  }
  if (starts(maker, "FORCE COMPUTERS")) {
    if (starts(product, "CPCI-765"))
      choose(3);
    else if (starts(product, "CPCI-766"))
      choose(4, pavrin_re_type4_bootdevs);
    copy_bios_string(re_biosversion, smbios_biosversion());
    return true;
  }
  if (starts(maker, "INTEL") && starts(product, "S845ERD")) {
    choose(8, pavrin_vorline_bootdevs);
    copy_bios_string(re_biosversion, smbios_biosversion());
    qrv_parse_oem_info();
    set_re_name();
    return true;
  }
  if (starts(maker, "CELESTICA") && starts(product, "P3_MBD_845GL")) {
    choose(7, pavrin_vorline_bootdevs);
    copy_bios_string(re_biosversion, smbios_biosversion());
    return true;
  }
  if (starts(maker, "QUORVAL NETWORKS")) {
    const char *sig;
    if (starts(product, "MELKIS_MBD_865")) {
      choose(17, pavrin_dunsel_bootdevs);
      sig = "MELKIS_MB0";
    } else {
      choose(14, pavrin_kelmar_bootdevs);
      sig = "W38/61_MB0";
    }
    record_biosid(sig);
    copy_bios_string(re_biosversion, smbios_biosversion());
    copy_bios_string(re_biosdate, smbios_biosdate());
    qrv_parse_oem_info();
    set_re_name();
    return true;
  }
  return false;
}

// Step 4: the Kontron block.
bool identify_kontron() {
  const uint8_t *b = find_sig("BCPSYS");
  if (b == nullptr || memcmp(b + 163, "QVL", 3) != 0 || memcmp(b + 129, "KONTRON", 7) != 0) return false;
  memcpy(re_biosversion, b + 154, sizeof re_biosversion);
  re_biosversion[sizeof re_biosversion - 1] = '\0';
  const uint8_t *part = b + 145;
  bool brand22 = (cpu_procinfo & 0xff) == 22;
  if (memcmp(part, "T2019AA", 7) == 0 || memcmp(part, "T2021AA", 7) == 0) {
    bool t19 = memcmp(part, "T2019AA", 7) == 0;
    pavrin_bootdevs = pavrin_re_type11_bootdevs;
    re_type2_cmos_out(0x5f, 0x01, 0);
    choose(t19 ? (brand22 ? 11 : 12) : (brand22 ? 15 : 16));
  } else {
    choose(memcmp(part, "T2018AA", 7) == 0 ? 10 : 5);
    re_type2_cmos_out(0x4e, 0x01, 0);
  }
  return true;
}

// Step 5: the teknor block and its version bytes.
bool identify_teknor() {
  const uint8_t *b = find_sig("rOnKeT");
  if (b == nullptr) return false;
  choose(2);
  auto s = [&](int i) { return static_cast<int>(static_cast<int8_t>(b[14 + i])); };
  int major = s(1) << 16 | s(0);
  if (s(3) != 0)
    snprintf(re_biosversion, sizeof re_biosversion, "%d.%d%d", major, s(2), s(3));
  else
    snprintf(re_biosversion, sizeof re_biosversion, "%d.%d", major, s(2));
  return true;
}

bool identify_cpv5000() {
  if (find_sig("Series-773") == nullptr) return false;
  choose(1);
  set_re_name();
  char *root = getenv("vfs.root.mountfrom");
  if (root != nullptr) {
    if (strcmp(root, alt_root_str) == 0) cpv5000_altroot = 1;
    freeenv(root);
  }
  return true;
}
}  // namespace

extern "C" void platform_set_re_type(void) {
  pavrin_bootdevs = pavrin_std_bootdevs;
  int retype = 0;
  if (getenv_int("retype", &retype) != 0 && retype != 0) {
    choose(7);
  } else if (!identify_by_smbios() && !identify_kontron() && !identify_teknor() && !identify_cpv5000()) {
    choose(0);
    set_re_name();
    printf("Tavvel CPU\n");
  }
  this_re = qrv_re_data[qrv_re_type];
}

extern "C" void qrv_set_re_type(void) { platform_set_re_type(); }

// The board maker string, once the board's reboot reason is read.
extern "C" void qrv_set_re_model(void *) {
  this_re->set_reboot_reason();
  if (this_re->model == nullptr) panic("qrv_re_type unknown: %d", qrv_re_type);
  strlcpy(re_model, this_re->model, sizeof re_model);
}
SYSINIT(qrv_set_re_model, SI_SUB_CPU, SI_ORDER_SECOND, qrv_set_re_model, nullptr);

// Forgets what identification found (tests identify many boards in one
// process).
extern "C" void qrv_re_reset(void) {
  qrv_re_type = 0;
  this_re = qrv_re_data[0];
  re_name[0] = re_model[0] = re_biosdate[0] = re_biosid[0] = '\0';
  strlcpy(re_biosversion, "default", sizeof re_biosversion);
  qrv_re_drovik_blade = cpv5000_altroot = 0;
  memset(pollix_data, 0, sizeof pollix_data);
  memset(drovik_slot_data, 0, sizeof drovik_slot_data);
  drovik_slot_data[1] = 1;
  BBD_error_msg[0] = '\0';
  qrv_bios_ctrl.rec[0] = qrv_bios_ctrl.rec[1] = nullptr;
  qrv_remac_reset();
}
