#pragma once
// The loader's diskless record of an NFS root, from the board settings
// nfsroot.* (board_nfsroot.cc lists them).

#include <functional>
#include <string>

// Fills the record the settings describe and marks it valid; "" when done
// or when no server is named, else what is wrong (nothing is then filled).
std::string board_nfsroot_fill(const std::function<const char *(const char *)> &setting);
// The same from the configured board's settings; a wrong one stops the
// board with its message.
void board_nfsroot_from_settings();
