// SIM records: what a host adapter driver allocates before it registers its
// bus, and the dead SIM that takes over a bus once its adapter is gone.

#include "cam/cam_sim.h"

#include "cam/cam_ccb.h"
#include "cam/cam_xpt.h"
#include "sys/malloc.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_CAMSIM, "CAM SIM", "CAM SIM buffers");

namespace {
void dead_sim_action(struct cam_sim *, union ccb *ccb) {
  ccb->ccb_h.status = CAM_DEV_NOT_THERE;
  xpt_done(ccb);
}
void dead_sim_poll(struct cam_sim *) {}
}  // namespace

struct cam_sim cam_dead_sim = {
    dead_sim_action, dead_sim_poll, "dead", nullptr, CAM_XPT_PATH_ID, 0, 0, 0, 0, 0, {}, nullptr,
};

struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions) {
  return cam_devq_alloc(0, static_cast<int>(max_sim_transactions));
}

void cam_simq_free(struct cam_devq *devq) { cam_devq_free(devq); }

struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll, const char *sim_name,
                              void *softc, uint32_t unit, int max_dev_transactions,
                              int max_tagged_dev_transactions, struct cam_devq *queue) {
  // Only the transport's own SIM may wait: it is made at start-up, where a
  // failure would leave the whole access method out.
  bool is_xpt = strcmp(sim_name, "xpt") == 0;
  auto *sim = static_cast<struct cam_sim *>(malloc(sizeof(struct cam_sim), M_CAMSIM, is_xpt ? M_WAITOK : M_NOWAIT));
  if (sim == nullptr) return nullptr;
  sim->sim_action = sim_action;
  sim->sim_poll = sim_poll;
  sim->sim_name = sim_name;
  sim->softc = softc;
  sim->path_id = CAM_XPT_PATH_ID;
  sim->unit_number = unit;
  sim->bus_id = 0;
  sim->max_tagged_dev_openings = max_tagged_dev_transactions;
  sim->max_dev_openings = max_dev_transactions;
  sim->flags = 0;
  callout_init(&sim->c_handle, 0);
  sim->devq = queue;
  return sim;
}

void cam_sim_free(struct cam_sim *sim, int free_devq) {
  if (free_devq) cam_simq_free(sim->devq);
  free(sim, M_CAMSIM);
}

void cam_sim_set_path(struct cam_sim *sim, path_id_t path_id) { sim->path_id = path_id; }
