// The image and resources modules: PNG images decoded for the pages and the resource ids that
// hold them. Decoding and answering pixels copy megabytes, so those two run on the async runtime.
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "core/commands/helpers.hpp"

namespace fw::detail::commands {

namespace {


// Decoded images held for the pages, by resource id. Ids are never reused, and an entry belongs
// to the application that made it, so a page cannot reach another application's resources.
struct Resources {
  std::mutex mutex;
  uint32_t next = 1;
  struct Entry {
    std::weak_ptr<AppCore> owner;
    std::shared_ptr<const Image> image;
  };
  std::map<uint32_t, Entry> entries;
};

Resources& resources() {
  static Resources* r = new Resources();  // outlives every application
  return *r;
}

constexpr size_t kMaxResourcesPerApp = 256;
// What the open images of one application may hold together (four of the largest): without it a
// page could hold 256 images of 64 MiB each.
constexpr uint64_t kMaxPixelsPerApp = 4 * Image::kMaxPixels;

std::shared_ptr<const Image> image_by_rid(Ctx& c) {
  auto rid = need_int(c.call, "rid", 1, std::numeric_limits<uint32_t>::max());
  if (!rid) {
    c.call.reject_text(rid.error());
    return nullptr;
  }
  Resources& r = resources();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(static_cast<uint32_t>(*rid));
  if (it == r.entries.end() || it->second.owner.lock().get() != &c.core) {
    c.call.reject_text("resource " + std::to_string(*rid) + " not found");
    return nullptr;
  }
  return it->second.image;
}

void image_from_bytes(Ctx& c) {
  std::vector<uint8_t> bytes;
  if (c.call.is_bytes()) {
    bytes = c.call.bytes();
  } else if (const Json* v = member(c.call, "bytes"); v && v->is_array()) {
    for (const Json& b : *v) {
      if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
        return c.call.reject_text(invalid(c.call, "bytes", "expected an array of bytes"));
      bytes.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
    }
  } else {
    return c.call.reject_text(invalid(c.call, "bytes", "expected the PNG file as a bytes body or an array of bytes"));
  }
  auto decoded = Image::from_png(bytes.data(), bytes.size());
  if (!decoded) return c.call.reject_text(decoded.error());
  auto image = std::make_shared<const Image>(std::move(*decoded));

  Resources& r = resources();
  uint32_t rid;
  {
    std::lock_guard lock(r.mutex);
    size_t mine = 0;
    uint64_t pixels = uint64_t{image->width} * image->height;
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      auto owner = it->second.owner.lock();
      if (!owner) {
        it = r.entries.erase(it);
        continue;
      }
      if (owner.get() == &c.core) {
        ++mine;
        pixels += uint64_t{it->second.image->width} * it->second.image->height;
      }
      ++it;
    }
    if (mine >= kMaxResourcesPerApp) return c.call.reject_text("too many open resources; close some first");
    if (pixels > kMaxPixelsPerApp)
      return c.call.reject_text("the open images hold more than " + std::to_string(kMaxPixelsPerApp) +
                                " pixels together; close some first");
    rid = r.next++;
    r.entries[rid] = {c.core.weak_from_this(), image};
  }
  answer(c.call, OrderedJson{{"rid", rid}, {"width", image->width}, {"height", image->height}});
}

void image_size(Ctx& c) {
  if (auto img = image_by_rid(c)) answer(c.call, OrderedJson{{"width", img->width}, {"height", img->height}});
}

// The pixels as raw bytes (width * height * 4, RGBA): the page receives an ArrayBuffer. A JSON
// array of numbers would cost tens of bytes per pixel and seconds to build.
void image_rgba(Ctx& c) {
  if (auto img = image_by_rid(c)) c.call.resolve_bytes(std::string(img->rgba.begin(), img->rgba.end()));
}

void resources_close(Ctx& c) {
  TRY_ARG(rid, need_int(c.call, "rid", 1, std::numeric_limits<uint32_t>::max()));
  Resources& r = resources();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(static_cast<uint32_t>(*rid));
  if (it == r.entries.end() || it->second.owner.lock().get() != &c.core)
    return c.call.reject_text("resource " + std::to_string(*rid) + " not found");
  r.entries.erase(it);
  c.call.resolve("null");
}

constexpr Command kImageCommands[] = {
    {"from_bytes", on_worker<image_from_bytes>, Permit::ByDefault},
    {"size", image_size, Permit::ByDefault},
    {"rgba", on_worker<image_rgba>, Permit::ByDefault},
};

constexpr Command kResourcesCommands[] = {
    {"close", resources_close, Permit::ByDefault},
};

}  // namespace

Module image_module() { return {Module::Kind::Core, "image", kImageCommands}; }
Module resources_module() { return {Module::Kind::Core, "resources", kResourcesCommands}; }

}  // namespace fw::detail::commands
