// A frame number drawn into the luma plane as blocks large enough to survive
// any encoder and every simulcast layer: the top of the picture holds two
// rows of COUNTER_BITS square blocks, each width / COUNTER_BITS wide. Row one
// carries the number's bits (white = 1, most significant first), row two
// their complement, so a reader can tell a damaged picture from a number.
// The C++ tests read the same layout (tests/platform/room/livekit/frame_counter).
export const COUNTER_BITS = 16;
const WHITE = 235;
const BLACK = 16;

// Below the number: bands of squares that scroll left and right with the
// number, so a picture decoded against the wrong reference shows (the network
// benchmark regenerates this picture from its number and compares).
const SQUARE = 64;
const SCROLL = 4; // pixels per frame
const DARK = 60;
const LIGHT = 170;

// I420 picture of `width` x `height`: the number's blocks over a mid-grey
// background, the scrolling squares and a bar that moves with the number, so
// consecutive frames really differ. bench/network/source_picture.cpp draws the
// same picture.
export function drawFrame(buffer, width, height, number) {
  const lumaSize = width * height;
  const luma = buffer.subarray(0, lumaSize);
  luma.fill(110);
  buffer.fill(128, lumaSize);
  const block = Math.floor(width / COUNTER_BITS);
  for (let bit = 0; bit < COUNTER_BITS; ++bit) {
    const on = (number >> (COUNTER_BITS - 1 - bit)) & 1;
    for (let y = 0; y < 2 * block; ++y) {
      const value = (y < block) === Boolean(on) ? WHITE : BLACK;
      luma.fill(value, y * width + bit * block, y * width + (bit + 1) * block);
    }
  }
  const top = 2 * block + 20;
  for (let band = 0; top + band * SQUARE < height; ++band) {
    const y0 = top + band * SQUARE;
    const y1 = Math.min(height, y0 + SQUARE);
    const shift = (((band & 1 ? -1 : 1) * number * SCROLL) % (2 * SQUARE) + 2 * SQUARE) % (2 * SQUARE);
    for (let x = 0; x < width; ++x)
      luma[y0 * width + x] = (((x + shift) / SQUARE) & 1) ^ (band & 1) ? LIGHT : DARK;
    for (let y = y0 + 1; y < y1; ++y) luma.copyWithin(y * width, y0 * width, (y0 + 1) * width);
  }
  const barX = (number * 8) % width;
  for (let y = top; y < height; ++y)
    luma.fill(200, y * width + barX, y * width + Math.min(width, barX + 40));
}

// The number in an I420 (or any planar 8-bit luma first) picture, or null when
// a block pair does not read as one clear bit.
export function readFrame(luma, width, height, stride = width) {
  const block = Math.floor(width / COUNTER_BITS);
  if (block < 4 || 2 * block > height) return null;
  // A 5 x 5 grid over each block's middle half: cheap and away from edges.
  const mean = (x0, y0) => {
    let sum = 0;
    for (let j = 0; j < 5; ++j)
      for (let i = 0; i < 5; ++i)
        sum += luma[(y0 + ((block * (2 + j)) >> 3)) * stride + x0 + ((block * (2 + i)) >> 3)];
    return sum / 25;
  };
  let number = 0;
  for (let bit = 0; bit < COUNTER_BITS; ++bit) {
    const top = mean(bit * block, 0);
    const bottom = mean(bit * block, block);
    if (Math.abs(top - bottom) < 80) return null;
    number = (number << 1) | (top > bottom ? 1 : 0);
  }
  return number;
}
