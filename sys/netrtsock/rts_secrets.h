#pragma once
// The configured passwords of a decoded message, hidden while it is
// encoded for a reader that may not change the configuration (a routing
// socket without the rights of a change, or a sysctl dump): that reader
// gets zeroes of the same lengths. A message whose secrets cannot all be
// hidden must not be given to such a reader (failed()). On leaving the
// scope the message holds its own values again. The secrets are the PPP
// passwords and the services-card password.

#include "idl/rts_idl.h"
#include "net/if_uppp_options.h"
#include "netpfe/if_pfe_multiservice.h"
#include "sys/libkern.h"

class rts_secrets_hidden {
 public:
  rts_secrets_hidden(struct rts_hdr *hdr, bool hide) {
    if (!hide || hdr == nullptr || hdr->info == nullptr) return;
    for (uint32_t i = 0; i < hdr->info_count; i++) {
      if (uint8_t *text = if_pfe_multiservice_info_password(hdr->info[i])) {
        // A card password is held in the element itself: it is zeroed in
        // place, its copy kept here.
        if (ncards_ == kCards) {
          failed_ = true;
          return;
        }
        cards_[ncards_].text = text;
        memcpy(cards_[ncards_].copy, text, IF_PFE_MS_PASSWORD_MAX);
        memset(text, 0, IF_PFE_MS_PASSWORD_MAX);
        ncards_++;
        continue;
      }
      int k = uppp_info_hide_secrets(hdr->info[i], saved_ + n_, UPPP_SECRETS_MAX - n_);
      if (k < 0) {
        failed_ = true;
        return;
      }
      n_ += k;
    }
  }
  ~rts_secrets_hidden() {
    uppp_info_restore_secrets(saved_, n_);
    for (int i = 0; i < ncards_; i++) memcpy(cards_[i].text, cards_[i].copy, IF_PFE_MS_PASSWORD_MAX);
    // The copies go with this frame; no store of the wipe may be dropped.
    auto *p = reinterpret_cast<volatile uint8_t *>(cards_);
    for (size_t i = 0; i < sizeof cards_; i++) p[i] = 0;
  }
  rts_secrets_hidden(const rts_secrets_hidden &) = delete;
  rts_secrets_hidden &operator=(const rts_secrets_hidden &) = delete;
  bool failed() const { return failed_; }

 private:
  // A device message carries its card's options once.
  static constexpr int kCards = 2;
  struct card_password {
    uint8_t *text;
    uint8_t copy[IF_PFE_MS_PASSWORD_MAX];
  };
  struct uppp_secret_save saved_[UPPP_SECRETS_MAX];
  int n_ = 0;
  card_password cards_[kCards];
  int ncards_ = 0;
  bool failed_ = false;
};
