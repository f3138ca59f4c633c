// interim: spanning tree is not built yet; no device has STP info.

#include "netvpls/ifd_stp.h"

extern "C" __weak int ifd_stp_info(struct ifd *, struct ifd_devinfo_buf *) { return 0; }
