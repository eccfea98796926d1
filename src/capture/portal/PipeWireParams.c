/*
 * Builds the SPA pods that the screen stream offers PipeWire, and parses the format that comes
 * back. Each builder sets up a pod builder over the caller's `buffer` and writes one object into
 * it: an EnumFormat, a Buffers param, or a Meta param for the header, damage or cursor. The
 * returned pointer lies inside `buffer`, so it is valid only while that buffer is. Every choice
 * range is written in the same order: the preferred value, then the minimum, then the maximum.
 */
#include "PipeWireParams.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

size_t telvoria_cursor_meta_size(int width, int height) {
    /* A cursor meta holds the cursor struct, then the bitmap header, then 4 bytes per pixel; a
       64x64 bitmap adds 16384 bytes to the two headers. The casts to size_t come before the
       multiply. */
    return sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + (size_t)width * (size_t)height * 4;
}

const struct spa_pod* telvoria_enum_format(uint8_t* buffer, size_t size, uint32_t max_fps) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    struct spa_pod_frame f[1];
    spa_pod_builder_push_object(&b, &f[0], SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    /* The enum choice lists three ids: the first is the default and the next two are the
       alternatives, so BGRx is preferred and BGRA is accepted. */
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
                        0);
    /* Size defaults to 1920x1080 and may range from 1x1 to 16384x16384, the same bound
       formatChanged checks. Framerate is fixed at 0/1, while maxFramerate ranges from 1 up to
       `max_fps`, with `max_fps` preferred. */
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size,
                        SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1),
                                                       &SPA_RECTANGLE(16384, 16384)),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)),
                        SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(max_fps, 1), &SPA_FRACTION(1, 1),
                                                      &SPA_FRACTION(max_fps, 1)),
                        0);
    /* Closing the object frame yields the finished Format object. */
    return (const struct spa_pod*)spa_pod_builder_pop(&b, &f[0]);
}

const struct spa_pod* telvoria_buffers_param(uint8_t* buffer, size_t size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    /* A flags choice: the buffer data may be either memfd or plain memory. */
    const int types = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
    return (const struct spa_pod*)spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(types));
}

const struct spa_pod* telvoria_header_meta(uint8_t* buffer, size_t size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    return (const struct spa_pod*)spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                                             SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                                             SPA_PARAM_META_size,
                                                             SPA_POD_Int(sizeof(struct spa_meta_header)));
}

const struct spa_pod* telvoria_damage_meta(uint8_t* buffer, size_t size) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    return (const struct spa_pod*)spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(struct spa_meta_region) * 16, sizeof(struct spa_meta_region) * 1,
                                 sizeof(struct spa_meta_region) * 16));
}

const struct spa_pod* telvoria_cursor_meta(uint8_t* buffer, size_t size, int max_side) {
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
    return (const struct spa_pod*)spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int((int)telvoria_cursor_meta_size(64, 64), (int)telvoria_cursor_meta_size(1, 1),
                                 (int)telvoria_cursor_meta_size(max_side, max_side)));
}

int telvoria_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width, uint32_t* height) {
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return -1;
    /* Anything but raw video is refused before its fields are read. */
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
    struct spa_video_info_raw info;
    /* Zeroed first, so fields the pod leaves out read as zero, and a missing size then fails the
       width/height check in formatChanged. */
    spa_zero(info);
    if (spa_format_video_raw_parse(param, &info) < 0) return -1;
    *format = (uint32_t)info.format;
    *width = info.size.width;
    *height = info.size.height;
    return 0;
}
