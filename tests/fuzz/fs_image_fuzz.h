#pragma once
// File-system images for the fuzz targets, mounted the way the root is: the
// image is the memory of a preloaded memory-disk unit, mounted from that
// unit's device node on the ISO 9660 tests' fixture (devfs, the buffer
// cache, the storage framework's threads), and walked with the kernel's own
// calls by process 0's thread: directory listings with getdirentries,
// lookups by path, status of every entry, reads of every file and link.
// For a writable mount the walk also creates, writes, renames and removes.
//
// One unit serves the whole run: each image replaces the one before in its
// memory (the rest reads as zeros), and an unmount leaves no buffer of it
// behind. Every mount must give back what it took: after the unmount the
// memory of every malloc type and the items in use of every zone are as
// they were before the mount, and no descriptor is left open.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "iso_fixture.h"

struct vfsconf;
class user_memory;

namespace fsfuzz {

// What a walk met, for the replay's summary.
struct tally {
  uint32_t mounted, dirs, entries, files, links, bytes_read, changes;
};
extern tally seen;

class image_env : public IsoMount {
 public:
  using IsoMount::Options;
  using IsoMount::flag_options;
  void TestBody() override {}
  // Brings the fixture and the unit of `capacity` bytes up; once.
  void start(size_t capacity);
  // Mounts the image (at most the unit's capacity of it) with the options,
  // walks it and unmounts it, then checks what the mount gave back. `where`
  // names the input in a finding.
  void run(const uint8_t *image, size_t len, const Options &opts, uint32_t mflags, struct vfsconf *vfc,
           const uint8_t *input, size_t input_len);
  // A target's own steps on a mounted volume, run with the mount's root as
  // the process's root before the walk (none when empty).
  std::function<void(struct mount *)> before_walk;
  // Whether run walks the volume; a seed builder that only wants
  // before_walk's changes turns it off.
  bool walking = true;
  // The first len bytes of the unit, as the last unmount left them.
  std::vector<uint8_t> bytes(size_t len) const {
    return {memory_->begin(), memory_->begin() + static_cast<long>(len < memory_->size() ? len : memory_->size())};
  }
  struct thread *td() { return &main_.td; }

 private:
  void walk(bool writable);
  void change(const std::vector<std::string> &files, const std::vector<std::string> &dirs);
  std::vector<std::string> list(const std::string &dir);
  void visit(const std::string &path, std::vector<std::string> &files, std::vector<std::string> &dirs);
  void read_file(const std::string &path);

  std::vector<uint8_t> *memory_ = nullptr;  // the unit's image
  size_t used_ = 0;                         // bytes of it the last image set
  std::string unit_;                        // "md0"
  struct vnode *devvp_ = nullptr;           // its device node's vnode, referenced
  ::user_memory *um_ = nullptr;             // the listing buffer
};

// The environment of a target, started once for the whole run.
image_env &env(size_t capacity);

// In the libFuzzer build of a target linked with --wrap=panic: a volume
// mounted read-write stops the kernel on damage to its maps or directories
// (a block freed twice, a map its summary contradicts, a mangled entry), as
// the file system must. Such a panic, while run's writable mount is up,
// ends the process with status 0 and no finding (libFuzzer's fork mode goes
// on in a new process), or with status 1 in a step of libFuzzer's merge,
// whose parent then goes on from the next input; any other panic is a
// finding.
extern const char *const damage_panics[];

}  // namespace fsfuzz
