#pragma once
// A host adapter as the access method sees it: the action and poll routines
// a SIM driver gives, its name and unit, its bus number and its device
// queue.

#include "cam/cam.h"
#include "cam/cam_queue.h"
#include "sys/callout.h"

struct cam_sim;
typedef void sim_action_func(struct cam_sim *sim, union ccb *ccb);
typedef void sim_poll_func(struct cam_sim *sim);

#define CAM_SIM_REL_TIMEOUT_PENDING 0x01

struct cam_sim {
  sim_action_func *sim_action;
  sim_poll_func *sim_poll;
  const char *sim_name;
  void *softc;
  path_id_t path_id;  // CAM_XPT_PATH_ID until the bus is registered
  uint32_t unit_number;
  uint32_t bus_id;
  int max_tagged_dev_openings;
  int max_dev_openings;
  uint32_t flags;
  struct callout c_handle;
  struct cam_devq *devq;
};

__BEGIN_DECLS
struct cam_devq *cam_simq_alloc(uint32_t max_sim_transactions);
void cam_simq_free(struct cam_devq *devq);
struct cam_sim *cam_sim_alloc(sim_action_func sim_action, sim_poll_func sim_poll, const char *sim_name,
                              void *softc, uint32_t unit, int max_dev_transactions,
                              int max_tagged_dev_transactions, struct cam_devq *queue);
void cam_sim_free(struct cam_sim *sim, int free_devq);
void cam_sim_set_path(struct cam_sim *sim, path_id_t path_id);

// The SIM of every deregistered bus: it fails each control block with
// CAM_DEV_NOT_THERE.
extern struct cam_sim cam_dead_sim;
__END_DECLS

inline const char *cam_sim_name(struct cam_sim *sim) { return sim->sim_name; }
inline void *cam_sim_softc(struct cam_sim *sim) { return sim->softc; }
inline uint32_t cam_sim_unit(struct cam_sim *sim) { return sim->unit_number; }
inline path_id_t cam_sim_path(struct cam_sim *sim) { return sim->path_id; }
inline uint32_t cam_sim_bus(struct cam_sim *sim) { return sim->bus_id; }
