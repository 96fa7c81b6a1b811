#include <png.h>

#include <cstring>

#include "framework/tray.hpp"

namespace fw {

Result<Image> Image::from_png(const uint8_t* data, size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size))
    return make_error(std::string("invalid PNG image: ") + img.message);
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
