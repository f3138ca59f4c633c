// The send-redirects setting as the system-configuration object carries it.
// interim: IPv4 forwarding is not written yet; the setting is a variable of
// its own here until the IPv4 layer brings it.

#include "idl/sysconf_idl.h"
#include "netrtsock/rtsock_sysconf.h"

int ipsendredirects = 1;

void in_sysconf_redirect_control_get(struct rts_sysconf_msg *msg) { msg->ip_redirects = ipsendredirects; }

void in_sysconf_redirect_control_set(struct rts_sysconf_msg *msg) {
  int v = static_cast<int>(msg->ip_redirects);
  if (v == ipsendredirects) return;
  ipsendredirects = v;
  rts_sysconf_ifstate_change(SYSCONF_IP_REDIRECTS);
}
