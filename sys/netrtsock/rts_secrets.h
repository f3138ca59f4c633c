#pragma once
// The configured passwords of a decoded message, hidden while it is
// encoded for a reader that may not change the configuration (a routing
// socket without the rights of a change, or a sysctl dump): that reader
// gets zeroes of the same lengths. A message whose secrets cannot all be
// hidden must not be given to such a reader (failed()). On leaving the
// scope the message holds its own values again.

#include "idl/rts_idl.h"
#include "net/if_uppp_options.h"

class rts_secrets_hidden {
 public:
  rts_secrets_hidden(struct rts_hdr *hdr, bool hide) {
    if (!hide || hdr == nullptr || hdr->info == nullptr) return;
    for (uint32_t i = 0; i < hdr->info_count; i++) {
      int k = uppp_info_hide_secrets(hdr->info[i], saved_ + n_, UPPP_SECRETS_MAX - n_);
      if (k < 0) {
        failed_ = true;
        return;
      }
      n_ += k;
    }
  }
  ~rts_secrets_hidden() { uppp_info_restore_secrets(saved_, n_); }
  rts_secrets_hidden(const rts_secrets_hidden &) = delete;
  rts_secrets_hidden &operator=(const rts_secrets_hidden &) = delete;
  bool failed() const { return failed_; }

 private:
  struct uppp_secret_save saved_[UPPP_SECRETS_MAX];
  int n_ = 0;
  bool failed_ = false;
};
