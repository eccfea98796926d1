#pragma once
// The parameters the screen stream offers PipeWire, built in C (the SPA pod
// macros are C and lean on compound literals). Each writes into `buffer`
// and returns the pod, or NULL when the buffer is too small.

#include <spa/pod/pod.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The cursor metadata size for a bitmap of width x height BGRA pixels.
size_t telvoria_cursor_meta_size(int width, int height);

// Video formats the capture converts (BGRx, BGRA), any size, up to
// `max_fps` frames a second. No modifier is offered: the pictures come in
// shared memory.
const struct spa_pod* telvoria_enum_format(uint8_t* buffer, size_t size, uint32_t max_fps);

// Buffers in shared memory (memfd or plain memory); at least two of them,
// at most sixteen.
const struct spa_pod* telvoria_buffers_param(uint8_t* buffer, size_t size);
// The metadata asked for with each buffer.
const struct spa_pod* telvoria_header_meta(uint8_t* buffer, size_t size);
const struct spa_pod* telvoria_damage_meta(uint8_t* buffer, size_t size);
// Cursor bitmaps from 1x1 up to `max_side` on a side (the compositor picks).
const struct spa_pod* telvoria_cursor_meta(uint8_t* buffer, size_t size, int max_side);

// Reads a negotiated raw video format: 0 on success (the SPA video format
// id and the size set), negative when it is not raw video.
int telvoria_parse_video_format(const struct spa_pod* param, uint32_t* format, uint32_t* width, uint32_t* height);

#ifdef __cplusplus
}
#endif
