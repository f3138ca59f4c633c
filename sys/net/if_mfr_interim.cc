// interim: FRF.16 link units and bundle devices are not built. A link's
// bundle device is the one a test names for it; the bundle learns the
// first bundle id it is shown; joining and link state only set the link's
// flags; magic numbers come from a counter and none counts as handed out
// unless a test says so; reported delays and new bundle magics are kept.

#include "net/if_mfr_bl.h"

#include "sys/libkern.h"

namespace {
constexpr int kLinks = 16;
struct {
  const ifl_t *ifl;
  ifd_t *bundle;
} bundles[kLinks];
char learnt[MFRLIP_ID_LEN];
uint32_t next_magic = 1;
}  // namespace

extern "C" {

uint32_t mfr_interim_last_delay;
uint32_t mfr_interim_bundle_magic;
uint32_t mfr_interim_issued_magic;
int mfr_interim_interop;

void mfr_interim_set_bundle(const ifl_t *ifl, ifd_t *bundle) {
  for (auto &b : bundles)
    if (b.ifl == ifl || b.ifl == nullptr) {
      b.ifl = bundle != nullptr ? ifl : nullptr;
      b.bundle = bundle;
      return;
    }
}

void mfr_interim_reset(void) {
  for (auto &b : bundles) b = {};
  learnt[0] = '\0';
  next_magic = 1;
  mfr_interim_last_delay = mfr_interim_bundle_magic = mfr_interim_issued_magic = 0;
  mfr_interim_interop = 0;
}

ifd_t *mfr_mb_find_bundle(ifl_t *ifl) {
  for (auto &b : bundles)
    if (b.ifl == ifl) return b.bundle;
  return nullptr;
}

void mfr_mb_report_link_delay(ifd_t *, uint32_t, uint32_t delay) { mfr_interim_last_delay = delay; }

int mfr_mb_check_bid(ifd_t *, char *bid) {
  if (learnt[0] == '\0') strlcpy(learnt, bid, sizeof learnt);
  if (strcmp(learnt, bid) == 0) return 1;
  strlcpy(bid, learnt, MFRLIP_ID_LEN);
  return 0;
}

int mfr_mb_interop(ifd_t *) { return mfr_interim_interop; }
void mfr_mb_set_magic(ifd_t *, uint32_t magic) { mfr_interim_bundle_magic = magic; }

int mfr_bl_link_op(ifl_t *ifl, int op) {
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (l == nullptr) return 0;
  if (op == 1)
    l->bl_lflags |= MFR_BL_JOINED;
  else
    l->bl_lflags &= static_cast<uint8_t>(~(MFR_BL_JOINED | MFR_BL_UP));
  return 0;
}

int mfr_bl_linkstate_op(ifl_t *ifl, int op) {
  struct mfr_bl_link *l = ifl->ifl_mfr;
  if (l == nullptr) return 0;
  if (op == 10)
    l->bl_lflags |= MFR_BL_UP;
  else
    l->bl_lflags &= static_cast<uint8_t>(~MFR_BL_UP);
  return 0;
}

uint32_t mfr_bl_gen_new_mn(void) { return next_magic++; }
bool mfr_bl_magic_issued(uint32_t magic) { return magic != 0 && magic == mfr_interim_issued_magic; }

}  // extern "C"
