// interim: the IPsec bindings of sockets are not built: a listening
// socket chooses no selector fields and an accepted connection copies no
// binding.

#include "netkey/ipsec_output.h"
#include "netkey/ipsec_sainfo.h"

#include "sys/cdefs.h"

extern "C" {
__weak void ipsec_copy_sainfo(struct socket *, struct socket *, const struct ipsec_sa_selector *) {}
__weak int ipsec_sainfo_selflags(const struct socket *) { return 0; }
}
