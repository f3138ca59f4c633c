// The mirror's control verbs, sent by the user-space mirror tool through
// "geom.ctl": configure, rebuild, insert, remove, deactivate, forget and
// stop. Each runs in the event thread with the topology lock released and
// the device's lock held.

#include "geom/geom_ctl.h"
#include "geom/mirror/g_mirror.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"

namespace {

// Checks the tool's version, picks a handler by verb name and runs it; failures are recorded in
// the request through gctl_error, not returned. Handlers read their options first, then look up
// the device, which comes back locked, so later exit paths must account for that lock. The verbs
// on components of one device share one loop and those on a list of devices another, with a
// callback doing the work per name; configure and insert have their own loops. Settings change in
// the softc and disk flags, go out to the components' metadata, and state changes are sent as
// events.
constexpr uint32_t kToolVersion = 4;

// Null when the parameter is absent or has another length; the callers here then return without
// adding an error of their own.
int *int_param(struct gctl_req *req, const char *name) {
  return static_cast<int *>(gctl_get_paraml(req, name, sizeof(int)));
}
intmax_t *long_param(struct gctl_req *req, const char *name) {
  return static_cast<intmax_t *>(gctl_get_paraml(req, name, sizeof(int64_t)));
}
const char *name_param(struct gctl_req *req, u_int i) {
  // Room for "arg", the ten digits a 32-bit number can need and the terminator: 14 bytes at most.
  char param[16];
  snprintf(param, sizeof param, "arg%u", i);
  const char *name = gctl_get_asciiparam(req, param);
  if (name == nullptr) gctl_error(req, "No 'arg%u' argument.", i);
  return name;
}
// State -1 counts components in whatever state they are, so a stale or synchronizing one still
// counts as connected.
bool all_connected(struct g_mirror_softc *sc) { return g_mirror_ndisks(sc, -1) >= sc->sc_ndisks; }

// The device named by arg0, locked, or null with the error recorded.
struct g_mirror_softc *device_arg(struct gctl_req *req, struct g_class *mp) {
  const char *name = name_param(req, 0);
  if (name == nullptr) return nullptr;
  struct g_mirror_softc *sc = g_mirror_find_device(mp, name);
  if (sc == nullptr) gctl_error(req, "No such device: %s.", name);
  return sc;
}

// A verb on one device and at least min_args names: the device named by
// arg0, locked, with the name count, or null with the error recorded.
struct g_mirror_softc *device_verb(struct gctl_req *req, struct g_class *mp, int min_args, int *nargsp) {
  int *nargs = int_param(req, "nargs");
  if (nargs == nullptr) return nullptr;
  // Tested before the device is looked up, so this path has no lock to release. The count includes
  // the device: a minimum of 2 means arg0 and one component.
  if (*nargs < min_args) {
    gctl_error(req, "Too few arguments.");
    return nullptr;
  }
  *nargsp = *nargs;
  return device_arg(req, mp);
}

// Validates the options that need no device before taking one, then compares the wanted settings
// with the current ones, changes the softc and rewrites the metadata of the connected components.
// From device_arg on, each return has to unlock sc.
void g_mirror_ctl_configure(struct gctl_req *req, struct g_class *mp) {
  int *nargs = int_param(req, "nargs");
  if (nargs == nullptr) return;
  if (*nargs != 1) {
    gctl_error(req, "Invalid number of arguments.");
    return;
  }
  const char *balancep = gctl_get_asciiparam(req, "balance");
  if (balancep == nullptr) {
    gctl_error(req, "No '%s' argument.", "balance");
    return;
  }
  int *autosync = int_param(req, "autosync");
  int *noautosync = int_param(req, "noautosync");
  int *hardcode = int_param(req, "hardcode");
  int *dynamic = int_param(req, "dynamic");
  intmax_t *slicep = long_param(req, "slice");
  if (autosync == nullptr || noautosync == nullptr || hardcode == nullptr || dynamic == nullptr || slicep == nullptr)
    return;
  if (*autosync && *noautosync) {
    gctl_error(req, "'%s' and '%s' specified.", "autosync", "noautosync");
    return;
  }
  if (*hardcode && *dynamic) {
    gctl_error(req, "'%s' and '%s' specified.", "hardcode", "dynamic");
    return;
  }
  struct g_mirror_softc *sc = device_arg(req, mp);
  if (sc == nullptr) return;
  // Here "none" means "keep the current algorithm", so it is replaced by sc_balance before the id
  // is checked; an unknown name gives -1.
  int balance = strcmp(balancep, "none") == 0 ? static_cast<int>(sc->sc_balance) : balance_id(balancep);
  if (balance < 0 || (balance == G_MIRROR_BALANCE_NONE && strcmp(balancep, "none") != 0)) {
    gctl_error(req, "Invalid balance algorithm.");
    sx_xunlock(&sc->sc_lock);
    return;
  }
  // A slice of -1 likewise keeps the current value.
  u_int slice = *slicep == -1 ? sc->sc_slice : static_cast<u_int>(*slicep);
  if (!all_connected(sc)) {
    gctl_error(req, "Not all disks connected. Try 'forget' command first.");
    sx_xunlock(&sc->sc_lock);
    return;
  }
  if (static_cast<u_int>(balance) == sc->sc_balance && slice == sc->sc_slice && !*autosync && !*noautosync &&
      !*hardcode && !*dynamic) {
    gctl_error(req, "Nothing has changed.");
    sx_xunlock(&sc->sc_lock);
    return;
  }
  sc->sc_balance = static_cast<u_int>(balance);
  sc->sc_slice = slice;
  bool do_sync = false;
  // do_sync is set only when autosync really goes from off to on; asking for it when it is already
  // on leaves the components' states alone.
  if (*autosync && (sc->sc_flags & G_MIRROR_DEVICE_FLAG_NOAUTOSYNC)) {
    sc->sc_flags &= ~G_MIRROR_DEVICE_FLAG_NOAUTOSYNC;
    do_sync = true;
  }
  if (*noautosync) sc->sc_flags |= G_MIRROR_DEVICE_FLAG_NOAUTOSYNC;
  for (struct g_mirror_disk *disk = sc->sc_disks.first(); disk != nullptr;) {
    // Taken before the body runs, so the walk does not depend on the disk once its disconnect
    // event has been sent.
    struct g_mirror_disk *next = decltype(sc->sc_disks)::next(disk);
    if (do_sync && disk->d_state == G_MIRROR_DISK_STATE_SYNCHRONIZING)
      disk->d_flags &= ~G_MIRROR_DISK_FLAG_FORCE_SYNC;
    if (*hardcode) disk->d_flags |= G_MIRROR_DISK_FLAG_HARDCODED;
    if (*dynamic) disk->d_flags &= ~G_MIRROR_DISK_FLAG_HARDCODED;
    // Written after the flag changes above so that the record carries them, and before the event
    // that disconnects a stale disk.
    g_mirror_update_metadata(disk);
    if (do_sync && disk->d_state == G_MIRROR_DISK_STATE_STALE)
      g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
    disk = next;
  }
  sx_xunlock(&sc->sc_lock);
}

// rebuild, remove and deactivate: each named component, after the device
// check; `each` returns false to stop at a component.
template <typename Each>
void for_each_component(struct gctl_req *req, struct g_class *mp, bool need_all, Each each) {
  int nargs;
  struct g_mirror_softc *sc = device_verb(req, mp, 2, &nargs);
  if (sc == nullptr) return;
  // Tested once, before the first name; a callback that changes the set of components does not
  // cause a new test.
  if (need_all && !all_connected(sc)) {
    gctl_error(req, "Not all disks connected. Try 'forget' command first.");
    sx_xunlock(&sc->sc_lock);
    return;
  }
  // arg0 is the device, so components start at arg1: nargs of 3 handles arg1 and arg2.
  for (u_int i = 1; i < static_cast<u_int>(nargs); i++) {
    const char *name = name_param(req, i);
    if (name == nullptr) break;
    struct g_mirror_disk *disk = g_mirror_find_disk(sc, name);
    if (disk == nullptr) {
      gctl_error(req, "No such provider: %s.", name);
      // An unknown component is reported and passed over, while a missing argument ends the loop.
      continue;
    }
    if (!each(sc, disk, name)) break;
  }
  sx_xunlock(&sc->sc_lock);
}

// Clears the component's syncid on disk, reads the record back, disconnects the disk and adds its
// provider again with that record. The last-active test is made anew for each name, and a hit ends
// the whole list; the other failures go on to the next name.
void g_mirror_ctl_rebuild(struct gctl_req *req, struct g_class *mp) {
  for_each_component(req, mp, false, [req](struct g_mirror_softc *sc, struct g_mirror_disk *disk, const char *name) {
    if (g_mirror_ndisks(sc, G_MIRROR_DISK_STATE_ACTIVE) == 1 && disk->d_state == G_MIRROR_DISK_STATE_ACTIVE) {
      gctl_error(req, "Provider %s is the last active provider in %s.", name, sc->sc_geom->name);
      return false;
    }
    disk->d_sync.ds_syncid = 0;
    // With automatic synchronization off, the flag asks for the copy explicitly.
    if (sc->sc_flags & G_MIRROR_DEVICE_FLAG_NOAUTOSYNC) disk->d_flags |= G_MIRROR_DISK_FLAG_FORCE_SYNC;
    g_mirror_update_metadata(disk);
    // Kept in a local because the provider is still needed after the disconnect event, when disk
    // must no longer be used.
    struct g_provider *pp = disk->d_consumer->provider;
    struct g_mirror_metadata md;
    g_topology_lock();
    int error = g_mirror_read_metadata(disk->d_consumer, &md);
    g_topology_unlock();
    if (error != 0) {
      gctl_error(req, "Cannot read metadata from %s.", pp->name);
      return true;
    }
    // Waits for the disconnect to be handled, so the old component is out of the way before the
    // same provider is added again.
    g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_WAIT);
    if (g_mirror_add_disk(sc, pp, &md) != 0) gctl_error(req, "Cannot reconnect component %s.", pp->name);
    return true;
  });
}

// Works in three passes: open the acceptable providers under the topology lock, write a metadata
// record to each with that lock released, then close them under it again. A provider that fails is
// reported and dropped while the others go on; the device lock is held throughout.
void g_mirror_ctl_insert(struct gctl_req *req, struct g_class *mp) {
  intmax_t *priority = long_param(req, "priority");
  int *keeplabel = int_param(req, "keeplabel");
  int *inactive = int_param(req, "inactive");
  int *hardcode = int_param(req, "hardcode");
  if (priority == nullptr || keeplabel == nullptr || inactive == nullptr || hardcode == nullptr) return;
  int nargs;
  struct g_mirror_softc *sc = device_verb(req, mp, 2, &nargs);
  if (sc == nullptr) return;
  // The sizes below are checked against the provider: a device that has
  // none (not started, or without ACTIVE components) takes no insertion.
  if (sc->sc_provider == nullptr) {
    gctl_error(req, "Device %s is not running.", sc->sc_geom->name);
    sx_xunlock(&sc->sc_lock);
    return;
  }
  if (!all_connected(sc)) {
    gctl_error(req, "Not all disks connected.");
    sx_xunlock(&sc->sc_lock);
    return;
  }
  u_int n = static_cast<u_int>(nargs) - 1;
  // n is at least 1, since device_verb demanded two names. Accepted consumers are packed from
  // index 0, so rejected names leave no gaps.
  auto *cps = static_cast<struct g_consumer **>(malloc(sizeof(struct g_consumer *) * n, M_MIRROR, M_WAITOK | M_ZERO));
  u_int accepted = 0;
  g_topology_lock();
  for (u_int i = 1; i <= n; i++) {
    const char *name = name_param(req, i);
    if (name == nullptr) break;
    if (strncmp(name, "/dev/", 5) == 0) name += 5;
    if (g_mirror_find_disk(sc, name) != nullptr) {
      gctl_error(req, "Provider %s already inserted.", name);
      continue;
    }
    struct g_provider *pp = g_provider_by_name(name);
    if (pp == nullptr) {
      gctl_error(req, "Unknown provider %s.", name);
      continue;
    }
    // The provider's last sector is set aside for the metadata. With 512-byte sectors, a provider
    // of 1048576 bytes can serve a device of at most 1048064.
    if (pp->mediasize - pp->sectorsize < sc->sc_provider->mediasize) {
      gctl_error(req, "Provider %s too small.", name);
      continue;
    }
    // The zero test comes first because the remainder would divide by it. A 512-byte provider fits
    // a device with 4096-byte sectors, but not the reverse.
    if (pp->sectorsize == 0 || sc->sc_provider->sectorsize % pp->sectorsize != 0) {
      gctl_error(req, "Invalid sectorsize of provider %s.", name);
      continue;
    }
    struct g_consumer *cp = g_new_consumer(sc->sc_geom);
    if (g_attach(cp, pp) != 0) {
      g_destroy_consumer(cp);
      gctl_error(req, "Cannot attach to provider %s.", name);
      continue;
    }
    // One write and one exclusive count, held until the record is written; both closing paths
    // below give back exactly these.
    if (g_access(cp, 0, 1, 1) != 0) {
      g_detach(cp);
      g_destroy_consumer(cp);
      gctl_error(req, "Cannot access provider %s.", name);
      continue;
    }
    cps[accepted++] = cp;
  }
  g_topology_unlock();
  if (accepted == 0) {
    free(cps, M_MIRROR);
    sx_xunlock(&sc->sc_lock);
    return;
  }
  // Raised before the records are filled in from sc; a failed write takes its one back. Two
  // components plus three accepted, with one write failing, end at 4.
  sc->sc_ndisks += accepted;
  for (u_int i = 0; i < accepted; i++) {
    struct g_consumer *cp = cps[i];
    struct g_provider *pp = cp->provider;
    struct g_mirror_metadata md;
    g_mirror_fill_metadata(sc, nullptr, &md);
    md.md_priority = static_cast<uint8_t>(*priority);
    md.md_start_off = *keeplabel ? G_MIRROR_LABEL_KEEP : 0;
    if (*inactive) md.md_dflags |= G_MIRROR_DISK_FLAG_INACTIVE;
    if (*hardcode) strncpy(md.md_provider, pp->name, sizeof md.md_provider);
    md.md_provsize = static_cast<uint64_t>(pp->mediasize);
    auto *sector = static_cast<u_char *>(malloc(pp->sectorsize, M_MIRROR, M_WAITOK | M_ZERO));
    mirror_metadata_encode(&md, sector);
    int error = g_write_data(cp, pp->mediasize - pp->sectorsize, sector, pp->sectorsize);
    free(sector, M_MIRROR);
    if (error != 0) {
      gctl_error(req, "Cannot store metadata on %s.", pp->name);
      g_topology_lock();
      (void)g_access(cp, 0, -1, -1);
      g_detach(cp);
      g_destroy_consumer(cp);
      g_topology_unlock();
      // Marks the slot as already closed, so the final pass does not release this consumer twice.
      cps[i] = nullptr;
      sc->sc_ndisks--;
    }
  }
  // The existing components are rewritten only now, when failed writes have been taken off
  // sc_ndisks.
  for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) g_mirror_update_metadata(disk);
  // Closing the last writer offers the providers to the classes again:
  // the mirror takes them as new components and copies the device to them.
  g_topology_lock();
  for (u_int i = 0; i < accepted; i++) {
    struct g_consumer *cp = cps[i];
    if (cp == nullptr) continue;
    (void)g_access(cp, 0, -1, -1);
    g_detach(cp);
    g_destroy_consumer(cp);
  }
  g_topology_unlock();
  free(cps, M_MIRROR);
  sx_xunlock(&sc->sc_lock);
}

// Insists on a complete mirror, unlike rebuild and deactivate, and queues the destruction without
// waiting for it.
void g_mirror_ctl_remove(struct gctl_req *req, struct g_class *mp) {
  for_each_component(req, mp, true, [](struct g_mirror_softc *, struct g_mirror_disk *disk, const char *) {
    g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DESTROY, G_MIRROR_EVENT_DONTWAIT);
    return true;
  });
}

void g_mirror_ctl_deactivate(struct gctl_req *req, struct g_class *mp) {
  for_each_component(req, mp, false, [](struct g_mirror_softc *sc, struct g_mirror_disk *disk, const char *) {
    disk->d_flags |= G_MIRROR_DISK_FLAG_INACTIVE;
    disk->d_flags &= ~G_MIRROR_DISK_FLAG_FORCE_SYNC;
    // Stores the inactive flag while the disk is still connected, before the syncid bump is
    // requested and the disconnect is queued.
    g_mirror_update_metadata(disk);
    sc->sc_bump_id |= G_MIRROR_BUMP_SYNCID;
    g_mirror_event_send(disk, G_MIRROR_DISK_STATE_DISCONNECTED, G_MIRROR_EVENT_DONTWAIT);
    return true;
  });
}

// forget and stop: every name is a device.
template <typename Each>
void for_each_device(struct gctl_req *req, struct g_class *mp, Each each) {
  int *nargs = int_param(req, "nargs");
  if (nargs == nullptr) return;
  if (*nargs < 1) {
    gctl_error(req, "Missing device(s).");
    return;
  }
  // Stops at the first bad name; devices handled before it stay changed. The callback receives sc
  // locked and is responsible for that lock, since this loop never releases it.
  for (u_int i = 0; i < static_cast<u_int>(*nargs); i++) {
    const char *name = name_param(req, i);
    if (name == nullptr) return;
    struct g_mirror_softc *sc = g_mirror_find_device(mp, name);
    if (sc == nullptr) {
      gctl_error(req, "No such device: %s.", name);
      return;
    }
    if (!each(sc, name)) return;
  }
}

void g_mirror_ctl_forget(struct gctl_req *req, struct g_class *mp) {
  for_each_device(req, mp, [](struct g_mirror_softc *sc, const char *name) {
    if (g_mirror_ndisks(sc, -1) == sc->sc_ndisks) {
      G_MIRROR_DEBUG(1, "All disks connected in %s, skipping.", sc->sc_geom->name);
    } else {
      // Accepts the connected components as the full set: with 3 expected and 2 present, the count
      // becomes 2 and both records are rewritten, after which all_connected holds.
      sc->sc_ndisks = g_mirror_ndisks(sc, -1);
      for (struct g_mirror_disk *disk : iterate(sc->sc_disks)) g_mirror_update_metadata(disk);
    }
    sx_xunlock(&sc->sc_lock);
    return true;
  });
}

void g_mirror_ctl_stop(struct gctl_req *req, struct g_class *mp) {
  int *force = int_param(req, "force");
  if (force == nullptr) return;
  for_each_device(req, mp, [&](struct g_mirror_softc *sc, const char *name) {
    // Only a failure leaves the lock to be dropped here; after success sc is not touched again.
    int error = g_mirror_destroy(sc, *force != 0);
    if (error != 0) {
      gctl_error(req, "Cannot destroy device %s (error=%d).", sc->sc_geom->name, error);
      sx_xunlock(&sc->sc_lock);
      return false;
    }
    return true;
  });
}

}  // namespace

// Entered and left with the topology lock held, whichever path is taken. A null or unmatched verb
// falls through to the error at the end.
extern "C" void g_mirror_config(struct gctl_req *req, struct g_class *mp, const char *verb) {
  g_topology_assert();
  auto *version = static_cast<uint32_t *>(gctl_get_paraml(req, "version", sizeof(uint32_t)));
  if (version == nullptr) return;
  if (*version != kToolVersion) {
    gctl_error(req, "Userland and kernel parts are out of sync.");
    return;
  }
  static const struct {
    const char *verb;
    void (*fn)(struct gctl_req *, struct g_class *);
  } verbs[] = {
      {"configure", g_mirror_ctl_configure}, {"rebuild", g_mirror_ctl_rebuild},
      {"insert", g_mirror_ctl_insert},       {"remove", g_mirror_ctl_remove},
      {"deactivate", g_mirror_ctl_deactivate}, {"forget", g_mirror_ctl_forget},
      {"stop", g_mirror_ctl_stop},
  };
  for (auto &v : verbs)
    if (verb != nullptr && strcmp(verb, v.verb) == 0) {
      // Handlers such as insert and rebuild take the topology lock themselves while holding the
      // device lock, so it must not be held on entry to them.
      g_topology_unlock();
      v.fn(req, mp);
      g_topology_lock();
      return;
    }
  gctl_error(req, "Unknown verb.");
}
