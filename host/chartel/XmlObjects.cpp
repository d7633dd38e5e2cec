// Reading objects from their XML form.

#include "host/chartel/XmlObjects.h"

#include <string>

#include "host/chartel/CacheInfo.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"

namespace host {
namespace {

using win::HRESULT;

// Scheme files are small; anything larger is no scheme file.
constexpr size_t kMaxDocumentBytes = 16u << 20;

// Turns an XML document in a stream into the object it describes. The stream reader only holds a
// reference to its stream. The object reader asks for that stream through IXMLStreamInput, an
// interface known only here, reads it to the end and passes the text to CacheObjectFromXml, which
// makes the object. SetInput must therefore come before ReadObject.
struct IXMLStreamInput : win::IUnknown {
  KEST_TILE_IID(0x00F5)
  virtual win::IStream* Input() = 0;
};

class XMLStreamReader final : public ComObject<XMLStreamReader, IXMLStreamReader, IXMLStreamInput> {
 public:
  HRESULT SetInput(win::IStream* stream) override {
    if (!stream) return win::E_POINTER;
    stream_ = win::ComPtr<win::IStream>(stream);
    return win::S_OK;
  }
  win::IStream* Input() override { return stream_.get(); }

 private:
  win::ComPtr<win::IStream> stream_;
};

class XMLObjectReader final : public ComObject<XMLObjectReader, IXMLObjectReader> {
 public:
  HRESULT ReadObject(IXMLStreamReader* reader, win::IUnknown** object) override {
    KEST_HOST_HOOK("XMLObjectReader.ReadObject");
    if (!reader || !object) return win::E_POINTER;
    *object = nullptr;
    win::ComPtr<IXMLStreamInput> input;
    // A reader of some other class that lacks this interface ends here, as does one that was never
    // given a stream.
    if (win::FAILED(reader->QueryInterface(IXMLStreamInput::kIID, input.put_void())) || !input->Input())
      return win::E_UNEXPECTED;
    std::string text;
    char buffer[65536];
    for (;;) {
      win::ULONG read = 0;
      KEST_TRY(input->Input()->Read(buffer, sizeof(buffer), &read));
      if (read == 0) break;
      text.append(buffer, read);
      // Checked after each append, so the text never grows past the limit by more than one buffer.
      if (text.size() > kMaxDocumentBytes) return win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);
    }
    return CacheObjectFromXml(text, object);
  }
};

KEST_HOST_CLASS(CLSID_XMLStreamReader, XMLStreamReader)
KEST_HOST_CLASS(CLSID_XMLObjectReader, XMLObjectReader)

}  // namespace
}  // namespace host
