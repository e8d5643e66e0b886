#pragma once
// The screen-cast stream's SPA parameters, built in C (see pipewire_params.c).

#include <pipewire/core.h>
#include <spa/pod/builder.h>
#include <spa/pod/pod.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The video formats the stream accepts, at most `max_fps` frames a second.
const struct spa_pod* selka_pw_video_format(struct spa_pod_builder* b, uint32_t max_fps);
// The buffers the stream accepts: mappable memory only.
const struct spa_pod* selka_pw_buffers(struct spa_pod_builder* b);
// Reads the negotiated raw video format; -1 when `param` is not raw video.
int selka_pw_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width,
                                uint32_t* height);

// pw_core_add_listener, whose macro expands to a GNU statement expression.
void selka_pw_core_add_listener(struct pw_core* core, struct spa_hook* listener,
                                const struct pw_core_events* events, void* data);

#ifdef __cplusplus
}
#endif
