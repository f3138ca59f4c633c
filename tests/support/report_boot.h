#pragma once
// One boot of the hosted kernel whose init is a hosted program of the test
// binary that reports "RESULT name value" lines on the console: the root
// image that names the program, and the boot of boot_in_process.h.

#include <gtest/gtest.h>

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

// One result row the boot should have printed: its name and value.
struct want {
  const char *name;
  long value;
};

// Checks every row of wants against the run, naming the row and showing
// the console when one differs.
template <size_t N>
void expect_results(const run &r, const want (&wants)[N]) {
  for (const want &w : wants) EXPECT_EQ(r.result(w.name), w.value) << w.name << "\n" << r.console;
}

}  // namespace report_boot
