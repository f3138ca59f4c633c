#pragma once
// UFS images for tests: a source tree written by makefs (installed by
// scripts/setup) in either variant and a chosen block and fragment size,
// and the independent checker tests/ufs/ufs_check.py run on an image.

#include <cstdint>
#include <string>
#include <vector>

namespace ufstest {

bool have_makefs();
// The tree of the mount tests: files (one with holes, one of several
// indirect blocks), directories, short and long symbolic links. Made once
// under a temporary directory; its path.
const std::string &source_tree();
// An image of the tree: version 1 or 2, block and fragment size, size in
// KiB, inodes left free beyond the tree's; empty when makefs fails.
std::vector<uint8_t> makefs(int version, int bsize, int fsize, int kib, const std::string &tree = source_tree(),
                            int freefiles = 0);
// Marks an image's volume for soft updates (SBF_SOFTDEP in the primary
// superblock), as the volume tuner does offline; false when the image has
// no superblock where makefs writes it.
bool set_softdep(std::vector<uint8_t> &image, bool on = true);
// Sets or clears a bit of the superblock's flag word (SBF_ACLS, ...) as
// the volume tuner does offline; false as above.
bool set_flagword(std::vector<uint8_t> &image, int32_t bit, bool on = true);
// Runs ufs_check.py with the arguments on the image; its exit status and
// standard output.
std::pair<int, std::string> check(const std::vector<uint8_t> &image, const std::string &args = "");

}  // namespace ufstest
