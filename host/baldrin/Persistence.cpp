/*
 * Stores an object as its class id followed by its own data, and rebuilds it by reading the two
 * parts in the same order. PackClassId and UnpackClassId are exact inverses that fix the stored
 * layout, so changing one without the other makes saved objects unloadable.
 */
#include "host/baldrin/Persistence.h"

#include "host/baldrin/QvCreateInstance.h"
#include "platform/com.h"

namespace host {

namespace {

// The class id in the byte order Windows stores it (fields little-endian).
void PackClassId(const win::CLSID& id, uint8_t out[16]) {
  // Shifting, unlike a memory copy, gives the same bytes on any machine: a Data1 of 0x45F9730B is
  // stored as 0B 73 F9 45.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<uint8_t>(id.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) out[6 + i] = static_cast<uint8_t>(id.Data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = id.Data4[i];
}

win::CLSID UnpackClassId(const uint8_t in[16]) {
  win::CLSID id{};
  for (int i = 0; i < 4; ++i) id.Data1 |= static_cast<uint32_t>(in[i]) << (8 * i);
  id.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
  id.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
  for (int i = 0; i < 8; ++i) id.Data4[i] = in[8 + i];
  return id;
}

}  // namespace

win::HRESULT SaveObject(win::IStream* stream, win::IUnknown* object) {
  if (!stream || !object) return win::E_POINTER;
  win::ComPtr<win::IPersistStream> persist;
  win::HRESULT hr = object->QueryInterface(win::IID_IPersistStream, persist.put_void());
  // The object's own error code is dropped here; the caller sees E_NOINTERFACE for every failed
  // query.
  if (win::FAILED(hr) || !persist) return win::E_NOINTERFACE;
  win::CLSID clsid{};
  hr = persist->GetClassID(&clsid);
  if (win::FAILED(hr)) return hr;
  uint8_t packed[16];
  PackClassId(clsid, packed);
  win::ULONG written = 0;
  hr = stream->Write(packed, sizeof packed, &written);
  if (win::FAILED(hr)) return hr;
  // A stream can report success for a partial write, and an object's data after a cut-off id could
  // not be loaded.
  if (written != sizeof packed) return win::STG_E_MEDIUMFULL;
  // TRUE tells the object to clear its dirty flag once it is saved.
  return persist->Save(stream, win::TRUE);
}

win::HRESULT LoadObject(win::IStream* stream, win::REFIID iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!stream) return win::E_POINTER;
  uint8_t packed[16];
  win::ULONG read = 0;
  win::HRESULT hr = stream->Read(packed, sizeof packed, &read);
  if (win::FAILED(hr)) return hr;
  if (read != sizeof packed) return win::STG_E_READFAULT;
  win::ComPtr<win::IPersistStream> persist;
  hr = QvCreateInstance(UnpackClassId(packed), nullptr, win::CLSCTX_ALL, win::IID_IPersistStream,
                        persist.put_void());
  if (win::FAILED(hr)) return hr;
  if (!persist) return win::E_NOINTERFACE;
  // The stream now stands just past the id, where Save began writing, so nothing may seek or read
  // in between.
  hr = persist->Load(stream);
  if (win::FAILED(hr)) return hr;
  return persist->QueryInterface(iid, out);
}

}  // namespace host
