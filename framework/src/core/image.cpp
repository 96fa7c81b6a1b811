/*
 * Decodes a PNG held in memory to RGBA in two steps, so the dimensions are checked before a pixel
 * buffer is allocated.
 */
#include <png.h>

#include <cstring>
#include <string>

#include "framework/tray.hpp"

namespace fw {

Result<Image> Image::from_png(const uint8_t* data, size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size))
    return make_error(std::string("invalid PNG image: ") + img.message);
  // The product is taken in 64 bits: in 32 bits, 65536 x 65536 would wrap to 0 and pass the limit.
  if (uint64_t{img.width} * img.height > Image::kMaxPixels) {
    std::string dims = std::to_string(img.width) + "x" + std::to_string(img.height);
    png_image_free(&img);
    return make_error("the image is too large: " + dims + " pixels, more than the " + std::to_string(Image::kMaxPixels) +
                      " (4096x4096) that are decoded");
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the byte count from it: 4 per pixel here.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return make_error("invalid PNG image: " + msg);
  }
  return out;
}

}  // namespace fw
