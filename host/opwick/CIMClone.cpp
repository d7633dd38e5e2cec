// GeoprocessingUtil::CIMClone: a deep copy through the object's persistence.

#include "host/baldrin/MemoryStream.h"
#include "host/baldrin/Persistence.h"
#include "host/opwick/GeoprocessingUtil.h"

namespace host {

win::HRESULT GeoprocessingUtil::CIMClone(win::IUnknown* object, win::IUnknown** copy) {
  if (!object || !copy) return win::E_POINTER;
  *copy = nullptr;
  win::ComPtr<win::IPersistStream> persist;
  // Only objects that support IPersistStream can be cloned; others end here with *copy still null.
  if (win::FAILED(object->QueryInterface(win::IID_IPersistStream, persist.put_void()))) return win::E_NOINTERFACE;
  win::ComPtr<win::IStream> stream;
  KEST_TRY(CreateMemoryStream(stream.put()));
  KEST_TRY(SaveObject(stream.get(), object));
  // Saving leaves the stream position after the written bytes; without this rewind the load would
  // start at the end and find nothing.
  KEST_TRY(stream->Seek(0, win::STREAM_SEEK_SET, nullptr));
  return LoadObject(stream.get(), win::IID_IUnknown, reinterpret_cast<void**>(copy));
}

}  // namespace host
