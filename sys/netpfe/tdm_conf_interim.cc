// interim: the TDM drivers' configuration tables, kept by device until a
// TDM driver hangs its own on the device (see tdm_conf_interim.h).

#include "netpfe/tdm_conf_interim.h"

#include "sys/errno.h"

namespace {
constexpr int kSlots = 64;
struct entry {
  const ifd_t *ifd;
  const struct tdm_conf *conf;
};
entry table[kSlots];
}  // namespace

extern "C" {

const struct tdm_conf *if_pfe_tdm_conf(const ifd_t *ifd) {
  for (const entry &e : table)
    if (e.ifd == ifd && ifd != nullptr) return e.conf;
  return nullptr;
}

int if_pfe_tdm_conf_set(const ifd_t *ifd, const struct tdm_conf *conf) {
  entry *free_slot = nullptr;
  for (entry &e : table) {
    if (e.ifd == ifd) {
      e.conf = conf;
      if (conf == nullptr) e.ifd = nullptr;
      return 0;
    }
    if (e.ifd == nullptr && free_slot == nullptr) free_slot = &e;
  }
  if (conf == nullptr) return 0;
  if (free_slot == nullptr) return ENOSPC;
  *free_slot = {ifd, conf};
  return 0;
}

}  // extern "C"
