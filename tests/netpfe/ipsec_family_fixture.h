#pragma once
// An IPsec family on a hand-made unit, for the encryption-services
// driver's tests: the IPsec layer's own family record linked into the
// unit, whose encrypt and decrypt next hops carry only what the driver
// reads of them, the cookies at the head of their rewrite strings.

#include <cstring>

#include "net/if_tree.h"
#include "netinet/if_ipsec_if.h"

namespace ipsectest {

class family {
 public:
  explicit family(ifl_t *ifl) {
    memset(&rec_, 0, sizeof rec_);
    memset(&enc_, 0, sizeof enc_);
    memset(&dec_, 0, sizeof dec_);
    rec_.is_iff.iff_af = IF_AF_INET;
    rec_.is_iff.iff_procs = &ipsec_iffprocs;
    iff_add(ifl, &rec_.is_iff);
    rec_.is_tunnel.tun_ifl = ifl;
  }
  ~family() { ipsec_cookie_clear(&rec_.is_cookies); }
  family(const family &) = delete;
  family &operator=(const family &) = delete;

  iff_t *iff() { return &rec_.is_iff; }
  struct if_tunnel *tunnel() { return &rec_.is_tunnel; }
  // Next hops whose rewrites name these cookies; 0xffff leaves that
  // direction without one.
  void bind(uint16_t encrypt, uint16_t decrypt) {
    rec_.is_encrypt_nh = put(&enc_, encrypt);
    rec_.is_decrypt_nh[0] = put(&dec_, decrypt);
  }

 private:
  static struct ipsec_rnh *put(struct ipsec_rnh *nh, uint16_t cookie) {
    if (cookie == IPSEC_COOKIE_NONE) return nullptr;
    nh->in_rw[0] = static_cast<uint8_t>(cookie >> 8);
    nh->in_rw[1] = static_cast<uint8_t>(cookie);
    return nh;
  }
  struct ipsec_iff rec_;
  struct ipsec_rnh enc_, dec_;
};

}  // namespace ipsectest
