// interim: the IPsec layer's unit information is not built yet; an IPsec
// unit adds nothing to its link information.

#include "netpfe/if_pfe_if88b_interim.h"

extern "C" __weak int ipsec_iflinfo(int, struct ifl *, struct ifd_devinfo_buf *) { return 0; }
