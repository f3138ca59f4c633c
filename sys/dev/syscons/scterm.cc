// The registry of the screen console's terminal emulators and the attach
// of an emulator to a screen. Before anything registers, the emulators
// compiled into the kernel are found in their linker set.

#include "dev/syscons/sctermvar.h"

#include "dev/fb/fbreg.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"


namespace {

struct sc_term_sw *sc_term_list;  // newest first

bool matches(const struct sc_term_sw *sw, const char *name) {
  return strcmp(name, "*") == 0 || strcmp(sw->te_name, name) == 0;
}

}  // namespace

extern "C" int sc_term_add(struct sc_term_sw *sw) {
  sw->te_link_next = sc_term_list;
  sc_term_list = sw;
  return 0;
}

extern "C" int sc_term_remove(struct sc_term_sw *sw) {
  for (struct sc_term_sw **p = &sc_term_list; *p != nullptr; p = &(*p)->te_link_next) {
    if (*p == sw) {
      *p = sw->te_link_next;
      sw->te_link_next = nullptr;
      break;
    }
  }
  return 0;
}

extern "C" struct sc_term_sw *sc_term_match(const char *name) {
  if (sc_term_list != nullptr) {
    for (struct sc_term_sw *sw = sc_term_list; sw != nullptr; sw = sw->te_link_next)
      if (matches(sw, name)) return sw;
    return nullptr;
  }
  struct sc_term_sw **p;
  SET_FOREACH(p, scterm_set) {
    if (matches(*p, name)) return *p;
  }
  return nullptr;
}

extern "C" struct sc_term_sw *sc_term_match_by_number(int index) {
  if (index <= 0) return nullptr;
  for (struct sc_term_sw *sw = sc_term_list; sw != nullptr; sw = sw->te_link_next)
    if (--index <= 0) return sw;
  return nullptr;
}

namespace {

// The renderer an emulator draws with: the one it names, else the
// adapter's. A unit without an adapter keeps its screens in memory only.
int find_renderer(struct scr_stat *scp, const struct sc_term_sw *sw, struct sc_rndr_sw **out) {
  *out = nullptr;
  if (scp->sc == nullptr || scp->sc->adp == nullptr) return 0;
  const char *name = strcmp(sw->te_renderer, "*") != 0 ? sw->te_renderer : scp->sc->adp->va_name;
  *out = sc_render_match(scp, name, scp->status);
  return *out != nullptr ? 0 : ENODEV;
}

}  // namespace

extern "C" int sc_init_emulator(struct scr_stat *scp, const char *name) {
  struct sc_term_sw *sw = name == nullptr ? scp->tsw : sc_term_match(name);
  if (sw == nullptr) return EINVAL;
  struct sc_rndr_sw *rndr;
  int error = find_renderer(scp, sw, &rndr);
  if (error) return error;
  if (sw == scp->tsw) {
    (*sw->te_init)(scp, &scp->ts, SC_TE_WARM_INIT);
    scp->rndr = rndr;
    if (rndr != nullptr) (*rndr->init)(scp);
    sc_clear_screen(scp);
    return 0;
  }
  void *p = nullptr;
  // Once kernel memory exists a screen gets a state of its own; before, the
  // emulator's reserved one serves the console.
  if (sw->te_size > 0 && vid_malloc) p = malloc(sw->te_size, M_SYSCONS, M_NOWAIT);
  error = (*sw->te_init)(scp, &p, SC_TE_COLD_INIT);
  if (error) {
    if (p != nullptr) free(p, M_SYSCONS);
    return error;
  }
  if (scp->tsw != nullptr) {
    (*scp->tsw->te_term)(scp, &scp->ts);
    if (scp->ts != nullptr) free(scp->ts, M_SYSCONS);
  }
  scp->tsw = sw;
  scp->ts = p;
  scp->rndr = rndr;
  if (rndr != nullptr) (*rndr->init)(scp);
  (*sw->te_default_attr)(scp, SC_NORM_ATTR, SC_NORM_REV_ATTR);
  sc_clear_screen(scp);
  return 0;
}
