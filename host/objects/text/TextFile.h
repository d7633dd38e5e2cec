#pragma once

// The host's text file object: a whole text file read into one text, and written back whole in
// the encoding it was read in, its byte-order mark kept, so that a caller that changes one word
// leaves every other byte as it was. Its XML companion tells the encoding that an XML file
// without a byte-order mark declares.
//
// Encodings: a byte-order mark decides (UTF-8, UTF-16 little or big endian); without one the
// file is UTF-8 unless the companion, when given, reads another encoding in its XML
// declaration (ISO-8859-1). Bytes that are no text of their encoding (a broken UTF-8 sequence,
// a lone surrogate, an odd UTF-16 length) are refused rather than replaced, so a text read is
// always written back unchanged.
//
// Hookable operations: "TextFile.Open", "TextFile.WriteAll". The file calls underneath go through
// the platform, so its file hooks apply too.

#include "host/objects/Guids.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace host {

inline constexpr win::LONG kTextEncodingUtf8 = 1;      // no byte-order mark
inline constexpr win::LONG kTextEncodingUtf8Mark = 2;  // EF BB BF
inline constexpr win::LONG kTextEncodingUtf16LE = 3;   // FF FE
inline constexpr win::LONG kTextEncodingUtf16BE = 4;   // FE FF
inline constexpr win::LONG kTextEncodingLatin1 = 5;    // ISO-8859-1, no mark

// The XML companion.
struct IXMLTextEncoding : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x01E1)
  // The encoding an XML declaration names. prolog is the start of a file without a byte-order
  // mark, each byte one character. kTextEncodingUtf8 when there is no declaration or it names
  // no encoding, or names "UTF-8" or "US-ASCII"; kTextEncodingLatin1 for "ISO-8859-1" or
  // "latin1" (names ignore case). HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for any other
  // name ("UTF-16" without a mark among them).
  virtual win::HRESULT EncodingOfDeclaration(win::LPCOLESTR prolog, win::LONG* encoding) = 0;
};

struct ITextFile : win::IUnknown {
  KEST_HOST_OBJECT_IID(0x01E0)
  // The companion asked for the encoding of a file without a byte-order mark (NULL: UTF-8).
  virtual win::HRESULT putref_XMLEncoding(IXMLTextEncoding* companion) = 0;
  // Reads the whole file (replacing what an earlier Open read). E_INVALIDARG for an empty path;
  // the platform's failure (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ...) for a file that cannot
  // be read, also for a folder; the companion's failure; HRESULT_FROM_WIN32
  // (ERROR_INVALID_DATA) for bytes that are no text of the file's encoding.
  virtual win::HRESULT Open(win::LPCOLESTR path) = 0;
  virtual win::HRESULT get_Encoding(win::LONG* encoding) = 0;  // E_UNEXPECTED before Open
  // The whole text, without its byte-order mark. E_UNEXPECTED before Open.
  virtual win::HRESULT ReadAll(win::BSTR* text) = 0;
  // Replaces the file's content with text (all of the BSTR, NUL characters included) in the
  // encoding it was read in, its mark kept. Written under a temporary name beside the file and
  // renamed over it, so a failed write leaves the file as it was. E_UNEXPECTED before Open;
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA), nothing written, for a lone surrogate or,
  // in ISO-8859-1, a character above U+00FF; else the platform's failure.
  virtual win::HRESULT WriteAll(win::BSTR text) = 0;
};

inline constexpr win::CLSID CLSID_TextFile = detail::HostObjectClassId(0x01E0);
inline constexpr win::CLSID CLSID_XMLTextEncoding = detail::HostObjectClassId(0x01E1);

}  // namespace host
