#pragma once
// One boot of the hosted kernel whose init is a hosted program of the test
// binary that reports "RESULT name value" lines on the console: the root
// image that names the program, and the boot of boot_in_process.h.

#include <string>

#include "boot_in_process.h"

namespace report_boot {

using run = testboot::run;

// An ISO 9660 root whose /sbin/init is "#hosted program"; empty when
// xorriso is missing.
inline std::string root_image(const std::string &program) {
  return testboot::root_image({{"sbin/init", "#hosted " + program + "\\n"}});
}

// Boots a small board on the image until the kernel's process ends.
inline run boot_once(const std::string &root) { return testboot::boot(root, {}); }

}  // namespace report_boot
