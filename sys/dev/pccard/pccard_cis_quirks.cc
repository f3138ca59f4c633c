// Cards whose CIS is wrong: their functions and configuration entries are
// replaced by known-good templates.

#include "dev/pccard/pccard_cis.h"

#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Swaps the functions and configuration entries read from a card's CIS for built-in templates when
// the card matches a row of the quirk table. pccard_check_cis_quirks hands the softc's card to
// pccard_check_card_quirks, which walks the table from top to bottom. The first match empties the
// card's function list; that row and later matching ones then append heap copies of their
// templates. The card's ids and strings must be filled in before the call, since matching reads
// nothing else.
struct pccard_cis_quirk {
  int32_t manufacturer;
  int32_t product;
  const char *cis1_info[PCCARD_CIS_STRINGS];
  const pccard_function *pf;
  const pccard_config_entry *cfe;
};

// Fields not set here, such as ccr_res, sc and the interrupt handler, are zero, and they reach the
// card's function that way because the template is copied whole.
constexpr pccard_function function_template(int number, int type, int last, uint32_t base, uint32_t mask) {
  pccard_function f{};
  f.number = number;
  f.function = type;
  f.last_config_index = last;
  f.ccr_base = base;
  f.ccr_mask = mask;
  return f;
}

// Describes a single I/O range. The table keeps lines and length in step, length being 2 to the
// power of lines: 4 lines go with 0x10 bytes, 5 with 0x20 and 3 with 8.
constexpr pccard_config_entry io_entry(int number, uint32_t flags, u_long start, u_long length, u_long lines,
                                       int irqmask) {
  pccard_config_entry e{};
  e.number = number;
  e.flags = flags;
  e.iftype = PCCARD_IFTYPE_IO;
  e.num_iospace = 1;
  e.iomask = lines;
  e.iospace[0].length = length;
  e.iospace[0].start = start;
  e.irqmask = irqmask;
  return e;
}

constexpr pccard_function pccard_3cxem556_func0 = function_template(0, PCCARD_FUNCTION_NETWORK, 7, 0x800, 0x63);
constexpr pccard_config_entry pccard_3cxem556_func0_cfe0 = io_entry(0x07, 0x130, 0, 0x10, 4, 0xFFFF);
// The last index, 39, is 0x27, the number of this function's entry below, just as function 0's 7
// is its entry 0x07.
constexpr pccard_function pccard_3cxem556_func1 = function_template(1, PCCARD_FUNCTION_SERIAL, 39, 0x900, 0x63);
constexpr pccard_config_entry pccard_3cxem556_func1_cfe0 = io_entry(0x27, 0x110, 0, 0x8, 3, 0xFFFF);
constexpr pccard_function pccard_3ccfem556bi_func0 =
    function_template(0, PCCARD_FUNCTION_NETWORK, 7, 0x1000, 0x267);
constexpr pccard_config_entry pccard_3ccfem556bi_func0_cfe0 = io_entry(0x07, 0x130, 0, 0x20, 5, 0xFFFF);
constexpr pccard_function pccard_3ccfem556bi_func1 =
    function_template(1, PCCARD_FUNCTION_SERIAL, 39, 0x1100, 0x277);
constexpr pccard_config_entry pccard_3ccfem556bi_func1_cfe0 = io_entry(0x27, 0x110, 0, 0x8, 3, 0xFFFF);
constexpr pccard_function pccard_sveclancard_func0 = function_template(0, PCCARD_FUNCTION_NETWORK, 1, 0x100, 0x1);
constexpr pccard_config_entry pccard_sveclancard_func0_cfe0 = io_entry(0x01, 0x2F, 0x300, 0x20, 5, 0xDEB8);
constexpr pccard_function pccard_ndc_nd5100_func0 = function_template(0, PCCARD_FUNCTION_NETWORK, 35, 0x3F8, 0x3);
constexpr pccard_config_entry pccard_ndc_nd5100_func0_cfe0 = io_entry(0x20, 0x121, 0x300, 0x20, 5, 0xDEB8);

// Several rows can apply to one card: ids 0x101 and 0x35 match two rows and give a network
// function, then a serial one. Rows that share a function template must stand next to each other,
// because the walk remembers just the last template it used.
const pccard_cis_quirk pccard_cis_quirks[] = {
    {0x101, 0x35, {}, &pccard_3cxem556_func0, &pccard_3cxem556_func0_cfe0},
    {0x101, 0x35, {}, &pccard_3cxem556_func1, &pccard_3cxem556_func1_cfe0},
    {0x101, 0x3D, {}, &pccard_3cxem556_func0, &pccard_3cxem556_func0_cfe0},
    {0x101, 0x3D, {}, &pccard_3cxem556_func1, &pccard_3cxem556_func1_cfe0},
    {0x101, 0x556, {}, &pccard_3ccfem556bi_func0, &pccard_3ccfem556bi_func0_cfe0},
    {0x101, 0x556, {}, &pccard_3ccfem556bi_func1, &pccard_3ccfem556bi_func1_cfe0},
    {-1, -1, {"SVEC", "FD605 PCMCIA EtherNet Card", "V1-1", nullptr}, &pccard_sveclancard_func0,
     &pccard_sveclancard_func0_cfe0},
    {-1, -1, {"NDC", "Ethernet", "A", nullptr}, &pccard_ndc_nd5100_func0, &pccard_ndc_nd5100_func0_cfe0},
};

// Ids decide when the card has both; if both are -1, the first two CIS strings do. A row with ids
// of -1 must therefore fill its first two strings, which go to strcmp without a null test. Later
// strings, such as "V1-1", are not compared.
int pccard_cis_quirk_match(const pccard_card *card, const pccard_cis_quirk *q) {
  if (card->manufacturer != q->manufacturer || card->product != q->product) return 0;
  if (card->manufacturer != -1 && card->product != -1) return 1;
  if (card->manufacturer != -1 || card->product != -1) return 0;
  return card->cis1_info[0] != nullptr && card->cis1_info[1] != nullptr &&
         strcmp(card->cis1_info[0], q->cis1_info[0]) == 0 && strcmp(card->cis1_info[1], q->cis1_info[1]) == 0;
}

// The list link lives inside the entry and the templates are const, so the list needs a writable
// copy. M_NOWAIT can give null, which the caller has to handle.
pccard_config_entry *copy_entry(const pccard_config_entry *tmpl) {
  auto *cfe = static_cast<pccard_config_entry *>(malloc(sizeof(pccard_config_entry), M_DEVBUF, M_NOWAIT));
  if (cfe != nullptr) *cfe = *tmpl;
  return cfe;
}

void print_strings(const pccard_card *card) {
  for (int i = 0; i < PCCARD_CIS_STRINGS && card->cis1_info[i] != nullptr; i++)
    printf("%s%s", i ? ", " : "", card->cis1_info[i]);
}

}  // namespace

extern "C" {

void pccard_check_card_quirks(pccard_card *card) {
  bool wiped = false;
  const pccard_function *last_template = nullptr;
  pccard_function *last_pf = nullptr;
  auto &functions = pccard_function_list::of(card->pf_head);
  for (const pccard_cis_quirk &q : pccard_cis_quirks) {
    if (!pccard_cis_quirk_match(card, &q)) continue;
    if (!wiped) {
      // Done at the first match alone, so functions added by earlier rows survive later ones. A
      // card with no match keeps what its CIS gave.
      pccard_free_functions(card);
      functions.init();
      if (bootverbose) {
        printf("using CIS quirks for ");
        print_strings(card);
        printf("\n");
      }
      wiped = true;
    }
    if (q.pf == last_template && last_pf != nullptr) {
      pccard_config_entry *cfe = copy_entry(q.cfe);
      if (cfe == nullptr) {
        printf("no memory for quirk (1)\n");
        continue;
      }
      pccard_cfe_list::of(last_pf->cfe_head).insert_tail(cfe);
      continue;
    }
    auto *pf = static_cast<pccard_function *>(malloc(sizeof(pccard_function), M_DEVBUF, M_NOWAIT));
    if (pf == nullptr) {
      printf("no memory for pccard function\n");
      continue;
    }
    *pf = *q.pf;
    // The assignment above also copied the template's list head, so it is made a proper empty list
    // before an entry goes in.
    pf->cfe_head.init();
    pccard_config_entry *cfe = copy_entry(q.cfe);
    if (cfe == nullptr) {
      // The function is not on the card's list yet, so nothing else would free it.
      free(pf, M_DEVBUF);
      printf("no memory for quirk (2)\n");
      continue;
    }
    pccard_cfe_list::of(pf->cfe_head).insert_tail(cfe);
    functions.insert_tail(pf);
    last_template = q.pf;
    last_pf = pf;
  }
}

void pccard_check_cis_quirks(device_t dev) {
  auto *sc = static_cast<pccard_softc *>(device_get_softc(dev));
  pccard_check_card_quirks(&sc->card);
}

}  // extern "C"
