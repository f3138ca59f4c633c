// The linker's file access over the fixture's named files instead of the
// vnode calls (linked with --wrap): each open is recorded, a missing name
// is ENOENT, every file is regular.
#include <algorithm>
#include <cstring>
#include <string>

#include "linker/linker_fixture.h"

extern "C" int __wrap_linker_vfile_open(const char *path, int, struct linker_vfile *f) {
  *f = {};
  fixture::stat_calls().push_back(path);
  auto it = fixture::files().find(path);
  if (it == fixture::files().end()) return ENOENT;
  f->vp = reinterpret_cast<struct vnode *>(new std::string(path));
  f->regular = true;
  f->size = static_cast<int64_t>(it->second.data.size());
  f->mtime_sec = it->second.mtime;
  return 0;
}

extern "C" int __wrap_linker_vfile_read(struct linker_vfile *f, int64_t off, void *buf, size_t len, size_t *resid) {
  auto it = fixture::files().find(*reinterpret_cast<std::string *>(f->vp));
  if (it == fixture::files().end()) return ENOENT;
  const std::string &d = it->second.data;
  size_t n = off >= static_cast<int64_t>(d.size()) ? 0 : std::min(len, d.size() - static_cast<size_t>(off));
  memcpy(buf, d.data() + off, n);
  *resid = len - n;
  return 0;
}

extern "C" void __wrap_linker_vfile_close(struct linker_vfile *f) {
  delete reinterpret_cast<std::string *>(f->vp);
  f->vp = nullptr;
}
