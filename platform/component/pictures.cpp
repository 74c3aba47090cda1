/*
 * Keeps pictures made from bitmap data in a map from handle to weak pointer, so the table never
 * keeps a picture alive and the handle of a released picture stops resolving.
 */
#include "platform/component/pictures.h"

#include "platform/component/resources.h"

namespace tolvane::component {

host::Ref<Picture> PictureTable::Add(std::span<const uint8_t> dib, const std::string& what) {
  // Parsing comes first, so bad data throws before a handle is used up.
  const DibInfo info = ParseDib(dib, what);
  // Expired entries are swept on each Add; handles still only increase, so none is reused.
  std::erase_if(pictures_, [](const auto& entry) { return entry.second.expired(); });
  auto picture = host::MakeRef<Picture>(next_handle_++, info.width, info.height,
                                        info.bits_per_pixel, DibToRgb(dib, info));
  pictures_[picture->Handle()] = picture.Shared();
  return picture;
}

host::Ref<Picture> PictureTable::Find(int32_t handle) const {
  auto it = pictures_.find(handle);
  // A handle that was never issued gives an empty Ref; one whose picture was released gives an
  // empty Ref through lock.
  if (it == pictures_.end()) return {};
  return host::Ref<Picture>(it->second.lock());
}

std::size_t PictureTable::Count() const {
  std::size_t live = 0;
  // Counts live pictures only, since expired entries can linger until the next Add.
  for (const auto& [handle, picture] : pictures_) live += !picture.expired();
  return live;
}

}  // namespace tolvane::component
