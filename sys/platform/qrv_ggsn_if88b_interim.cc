// interim: the product's package flags are not read yet; this engine
// never runs the GGSN package.

extern "C" __attribute__((weak)) int qrv_re_ggsn_package = 0;
