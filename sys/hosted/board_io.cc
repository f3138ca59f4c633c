// The hosted board's I/O ports. The interrupt and clock chips answer their
// own ports (board_dev.h); every other device model registers its range.

#include <sys/mman.h>

#include <cstdint>

#include "board.h"
#include "board_dev.h"

uint64_t board_port_accesses;

namespace {
constexpr int kMaxModels = 64;
const board_port_model *models[kMaxModels];
int nmodels;

// Each port's candidate models in registration order, as index + 1, ending
// at the first that decodes its whole range; kSlow marks a port with more
// candidates than fit, searched through every model. A model of a wide
// range (a PCI function's I/O window, decoded wherever its base register
// puts it) is not entered for each port: the wide models are asked in
// registration order among a port's candidates. The table is made at the
// first port access and lies outside the program's data, which the leak
// check reads at exit.
constexpr int kCandidates = 8;
constexpr uint8_t kSlow = 0xff;
constexpr uint32_t kWideSpan = 0x100;
using candidate_row = uint8_t[kCandidates];
candidate_row *candidates;
int wide[kMaxModels];  // the wide models' indices, ascending
int nwide;

bool holds(const board_port_model *m, uint16_t port) {
  return port >= m->first && port <= m->last && (m->decodes == nullptr || m->decodes(port));
}

void add_candidate(uint16_t port, int index) {
  uint8_t *c = candidates[port];
  if (c[0] == kSlow) return;
  int n = 0;
  while (n < kCandidates && c[n] != 0) n++;
  if (n > 0 && models[c[n - 1] - 1]->decodes == nullptr) return;  // never reached
  if (n == kCandidates) {
    c[0] = kSlow;
    return;
  }
  c[n] = static_cast<uint8_t>(index + 1);
}

void add_model_ports(int index) {
  const board_port_model *m = models[index];
  if (static_cast<uint32_t>(m->last - m->first) >= kWideSpan) {
    wide[nwide++] = index;
    return;
  }
  for (uint32_t port = m->first; port <= m->last; port++) add_candidate(static_cast<uint16_t>(port), index);
}

void make_candidates() {
  void *p = mmap(nullptr, sizeof(candidate_row) * 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) __builtin_trap();
  candidates = static_cast<candidate_row *>(p);
  for (int i = 0; i < nmodels; i++) add_model_ports(i);
}

const board_port_model *model_of(uint16_t port) {
  if (candidates == nullptr) make_candidates();
  const uint8_t *c = candidates[port];
  if (c[0] == kSlow) {
    for (int i = 0; i < nmodels; i++)
      if (holds(models[i], port)) return models[i];
    return nullptr;
  }
  int w = 0;
  for (int n = 0; n < kCandidates && c[n] != 0; n++) {
    const int i = c[n] - 1;
    for (; w < nwide && wide[w] < i; w++)
      if (holds(models[wide[w]], port)) return models[wide[w]];
    if (holds(models[i], port)) return models[i];
  }
  for (; w < nwide; w++)
    if (holds(models[wide[w]], port)) return models[wide[w]];
  return nullptr;
}

uint32_t model_in(uint16_t port, int width, uint32_t none) {
  const board_port_model *m = model_of(port);
  return m != nullptr && m->in != nullptr ? m->in(port, width) : none;
}

bool model_out(uint16_t port, int width, uint32_t v) {
  const board_port_model *m = model_of(port);
  if (m == nullptr) return false;
  if (m->out != nullptr) m->out(port, width, v);
  return true;
}
}  // namespace

void board_port_register(const board_port_model *model) {
  if (nmodels == kMaxModels) __builtin_trap();  // raise kMaxModels
  models[nmodels] = model;
  if (candidates != nullptr) add_model_ports(nmodels);
  nmodels++;
}

extern "C" {
uint8_t board_inb(uint16_t port) {
  board_port_accesses++;
  uint8_t v;
  if (board_dev_inb(port, &v)) return v;
  return static_cast<uint8_t>(model_in(port, 1, 0xff));
}
uint16_t board_inw(uint16_t port) {
  board_port_accesses++;
  return static_cast<uint16_t>(model_in(port, 2, 0xffff)); }
uint32_t board_inl(uint16_t port) {
  board_port_accesses++;
  return model_in(port, 4, 0xffffffff);
}
void board_outb(uint16_t port, uint8_t v) {
  board_port_accesses++;
  if (board_dev_outb(port, v)) return;
  model_out(port, 1, v);
}
void board_outw(uint16_t port, uint16_t v) {
  board_port_accesses++;
  model_out(port, 2, v);
}
void board_outl(uint16_t port, uint32_t v) {
  board_port_accesses++;
  model_out(port, 4, v);
}
}
