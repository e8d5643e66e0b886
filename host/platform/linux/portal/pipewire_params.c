// The SPA parameter objects of the screen-cast stream. SPA's builder macros are written for C
// (compound literals), so they live in this one C file.

#include "platform/linux/portal/pipewire_params.h"

#include <spa/buffer/buffer.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod* selka_pw_video_format(struct spa_pod_builder* b, uint32_t max_fps) {
  // 32-bit layouts only: they convert to RGBA with a byte shuffle. BGRx first, the usual choice
  // of compositors, so no conversion happens on their side.
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1),
                                     &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)),
      // A picture is taken at most every few seconds; a low ceiling keeps an animated screen
      // from costing a full-rate stream.
      SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(max_fps, 1), &SPA_FRACTION(1, 1),
                                    &SPA_FRACTION(max_fps, 1)));
}

const struct spa_pod* selka_pw_buffers(struct spa_pod_builder* b) {
  // Memory we can map; no DMA-BUF, which would need a GPU import to read.
  return spa_pod_builder_add_object(
      b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)));
}

int selka_pw_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width,
                                uint32_t* height) {
  uint32_t media_type = 0;
  uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return -1;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
  struct spa_video_info_raw info;
  if (spa_format_video_raw_parse(param, &info) < 0) return -1;
  *format = info.format;
  *width = info.size.width;
  *height = info.size.height;
  return 0;
}

void selka_pw_core_add_listener(struct pw_core* core, struct spa_hook* listener,
                                const struct pw_core_events* events, void* data) {
  pw_core_add_listener(core, listener, events, data);
}
