// The loader's module metadata: a walk over typed, length-prefixed records
// in which each module's records start with its name record.

#include "sys/preload.h"

#include "sys/linker.h"
#include "sys/systm.h"

caddr_t preload_metadata;
caddr_t preload_metadata_end;

namespace {

// A record inside the metadata region: its header and data lie before the
// region's end. A record that would cross it ends every walk, as the end
// record does.
struct record {
  caddr_t at;
  const modinfo_hdr *hdr() const { return reinterpret_cast<const modinfo_hdr *>(at); }
  uint32_t type() const { return hdr()->mi_type; }
  uint32_t len() const { return hdr()->mi_len; }
  caddr_t data() const { return at + sizeof(modinfo_hdr); }
  bool fits() const {
    return at != nullptr && at >= preload_metadata && preload_metadata_end - at >= static_cast<ptrdiff_t>(sizeof(modinfo_hdr)) &&
           len() <= static_cast<size_t>(preload_metadata_end - data());
  }
  bool end() const { return !fits() || (type() == MODINFO_END && len() == 0); }
  // Whether the record's data is the text s, terminated inside the record.
  bool text_is(const char *s) const {
    size_t n = strnlen(data(), len());
    return n < len() && strcmp(data(), s) == 0;
  }
  // The next record; past the region's end when this is the last one.
  record next() const {
    size_t step = MODINFO_RECSIZE(len());
    if (step > static_cast<size_t>(preload_metadata_end - at)) return {preload_metadata_end};
    return {at + step};
  }
};

// Calls f on each record from `from` to the end record; f returns true to
// stop there, and that record is the result (a null record otherwise).
template <class F>
caddr_t walk(caddr_t from, F f) {
  if (from == nullptr) return nullptr;
  for (record r{from}; !r.end(); r = r.next()) {
    if (f(r)) return r.at;
  }
  return nullptr;
}

}  // namespace

extern "C" caddr_t preload_search_by_name(const char *name) {
  return walk(preload_metadata,
              [&](record r) { return r.type() == MODINFO_NAME && r.text_is(name); });
}

extern "C" caddr_t preload_search_by_type(const char *type) {
  caddr_t lname = nullptr;
  bool found = walk(preload_metadata, [&](record r) {
    if (r.type() == MODINFO_NAME) lname = r.at;
    return r.type() == MODINFO_TYPE && r.text_is(type);
  }) != nullptr;
  return found ? lname : nullptr;
}

extern "C" caddr_t preload_search_next_name(caddr_t base) {
  if (preload_metadata == nullptr) return nullptr;
  caddr_t from = base != nullptr ? record{base}.next().at : preload_metadata;
  return walk(from, [](record r) { return r.type() == MODINFO_NAME; });
}

// The module's records run until a record of the type it started with.
extern "C" caddr_t preload_search_info(caddr_t mod, int inf) {
  if (preload_metadata == nullptr || mod == nullptr || record{mod}.end()) return nullptr;
  uint32_t want = static_cast<uint32_t>(inf);
  uint32_t first = record{mod}.type();
  bool started = false, stopped = false;
  caddr_t at = walk(mod, [&](record r) {
    if (started && r.type() == first) return stopped = true;
    started = true;
    return r.type() == want;
  });
  if (at == nullptr || stopped) return nullptr;
  return record{at}.data();
}

extern "C" void preload_delete_name(const char *name) {
  bool clearing = false;
  walk(preload_metadata, [&](record r) {
    auto *hdr = reinterpret_cast<modinfo_hdr *>(r.at);
    if (hdr->mi_type == MODINFO_NAME) clearing = r.text_is(name);
    if (clearing) hdr->mi_type = MODINFO_EMPTY;
    return false;
  });
}

extern "C" void preload_bootstrap_relocate(vm_offset_t offset) {
  walk(preload_metadata, [&](record r) {
    switch (r.type()) {
      case MODINFO_ADDR:
      case MODINFO_METADATA | MODINFOMD_SSYM:
      case MODINFO_METADATA | MODINFOMD_ESYM:
        if (r.len() >= sizeof(uint32_t)) *reinterpret_cast<uint32_t *>(r.data()) += static_cast<uint32_t>(offset);
        break;
      default:
        break;
    }
    return false;
  });
}
