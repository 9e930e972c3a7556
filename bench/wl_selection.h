/* What both Wayland programs of the benchmark (wl_probe.c, wl_floor.c) know
 * of the clipboard through their data-control device: the offer selected now,
 * and how many times the selection changed. */
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

/* Keeps `selected` in step with the compositor: an offer is first announced through on_data_offer,
   then on_selection makes it current, destroys the one before and raises the count. The state is
   static, so each program that includes this has its own. It changes only while Wayland events are
   dispatched, after selection_listener is added to the device. */
static struct zwlr_data_control_offer_v1* selected;
static unsigned long selection_changes;

static void on_offer_mime(void* data, struct zwlr_data_control_offer_v1* offer, const char* mime) {
  (void)data, (void)offer, (void)mime;
}
static const struct zwlr_data_control_offer_v1_listener offer_listener = {on_offer_mime};

static void on_data_offer(void* data, struct zwlr_data_control_device_v1* d,
                          struct zwlr_data_control_offer_v1* offer) {
  (void)data, (void)d;
  /* The types offered are ignored, but the listener has to be there to receive them. */
  zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, NULL);
}

static void on_selection(void* data, struct zwlr_data_control_device_v1* d,
                         struct zwlr_data_control_offer_v1* offer) {
  (void)data, (void)d;
  if (selected && selected != offer) zwlr_data_control_offer_v1_destroy(selected);
  /* NULL when the clipboard is empty, which also counts as a change. */
  selected = offer;
  ++selection_changes;
}

static void on_finished(void* data, struct zwlr_data_control_device_v1* d) {
  (void)data, (void)d;
  fprintf(stderr, "the compositor ended data-control\n");
  exit(1);
}

static void on_primary(void* data, struct zwlr_data_control_device_v1* d,
                       struct zwlr_data_control_offer_v1* offer) {
  (void)data, (void)d;
  /* The primary selection is not used, so its offer is destroyed at once instead of piling up. */
  if (offer) zwlr_data_control_offer_v1_destroy(offer);
}

static const struct zwlr_data_control_device_v1_listener selection_listener = {on_data_offer, on_selection,
                                                                               on_finished, on_primary};
