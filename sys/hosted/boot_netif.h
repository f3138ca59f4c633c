#pragma once
// The interface a diskless boot came over, configured from the diskless
// record before the root is mounted.

#include <cstdint>

// The unit index the boot gives the interface's unit 0.
inline constexpr uint32_t kBootUnitIndex = 65;

// Configures the device named by a diskless record's interface request
// (name, address, broadcast address, mask): brought up, unit 0 with the
// index, the IPv4 family and the address with the mask's prefix. 0 (also
// for a request naming no interface) or an errno: EAFNOSUPPORT for an
// address or mask that is not IPv4, EINVAL for a mask that is not a prefix
// or a zero address, ENXIO for a device that does not exist, else the
// error of the step that failed.
[[nodiscard]] int boot_netif_configure(const uint8_t *req, uint32_t unit_index);
