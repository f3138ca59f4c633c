// interim: forwarding-engine tags for locally originated packets are not
// built; the hooks that the products with such tags install add none, and
// a tag-completing hook finds none to complete. The definitions are weak
// so that the tag layer replaces them.

#include "netinet/ip_var.h"
#include "sys/cdefs.h"

extern "C" {
__weak int usp_add_update_pfe_tag(struct mbuf *, void *) { return 0; }
__weak int usp_add_update_pfe_tag_in_ip_frag(struct mbuf *, void *) { return 0; }
__weak int usp_parse_cmsg_to_pfe_tag(struct mbuf *, void *) { return 0; }
}
