/* Checksum of a camera frame as the stand-in library traces it: FNV-1a over
   64-bit little-endian words, then over the bytes left at the end. */
#ifndef NEVATRO_CAMERA_FRAME_CHECKSUM_H
#define NEVATRO_CAMERA_FRAME_CHECKSUM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

static inline uint64_t nevatro_frame_checksum(const uint8_t* bytes, size_t size) {
  const uint64_t prime = 0x100000001b3ull;
  uint64_t hash = 0xcbf29ce484222325ull;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * prime;
  }
  for (; i < size; ++i)
    hash = (hash ^ bytes[i]) * prime;
  return hash;
}

#endif
