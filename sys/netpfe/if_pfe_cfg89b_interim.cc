// interim: the demultiplexing driver is not built: demultiplexing options
// are accepted and kept nowhere. Its Part replaces this weak definition.

#include "netpfe/if_pfe_tlv.h"

extern "C" {
__weak int if_pfe_demux_options_proc(ifd_t *, ifl_t *, const void *) { return 0; }
}
