// The software packages of the product that the engine code asks about.
//
// platform: the product's package flags are set by its installer, outside
// the kernel; no package that changes kernel behaviour is installed here,
// so this engine never runs the GGSN package.

extern "C" int qrv_re_ggsn_package;
int qrv_re_ggsn_package = 0;
