/*
 * Reads a whole text file into UTF-16 and writes it back in the encoding it came in. Open picks
 * the encoding from the byte-order mark, or else from the XML companion or the UTF-8 default,
 * decodes strictly, and stores path, text and encoding together only when all of that worked.
 * WriteAll needs an earlier successful Open: it encodes with the remembered encoding and replaces
 * the file through a temporary one. The companion is consulted only during Open, so it must be set
 * before.
 */
#include "host/objects/text/TextFile.h"

#include <unistd.h>

#include <string>
#include <string_view>

#include "host/baldrin/File.h"
#include "host/com/ClassRegistry.h"
#include "host/com/Object.h"
#include "host/objects/Hooks.h"
#include "host/objects/detail/Util.h"
#include "platform/fileapi.h"
#include "platform/system.h"
#include "platform/text.h"

namespace host {
namespace {

using win::HRESULT;

// The one answer for bytes that do not decode, text that the encoding cannot hold, and
// declarations that name nothing usable.
const HRESULT kNotText = win::HRESULT_FROM_WIN32(win::ERROR_INVALID_DATA);

// The bytes of a file without a mark that the companion reads: enough for any declaration.
constexpr size_t kPrologBytes = 1024;

bool StartsWith(const std::string& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && bytes.compare(0, prefix.size(), prefix) == 0;
}

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool DecodeUtf8(std::string_view in, std::u16string* out) {
  out->clear();
  // The byte count is enough room: one to three bytes give one UTF-16 unit, four bytes give two.
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out->push_back(c);
      ++i;
      continue;
    }
    // extra counts the continuation bytes, cp starts with the lead byte's payload bits, and min is
    // the smallest code point that needs this length. For E2 82 AC, extra is 2 and cp goes from
    // 0x2 to 0x82 to 0x20AC.
    size_t extra = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) extra = 1, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) extra = 2, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) extra = 3, cp = c & 0x07, min = 0x10000;
    else return false;
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // input is refused before it is read.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte masks let some bad forms through. C0 AF gives 0x2F, below min 0x80; ED A0 80
    // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 becomes 0xF600, whose upper bits 0x3D give D83D and
      // whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

bool ValidUtf16(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half just checked, which the next round would otherwise take for a lone
      // surrogate.
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Expects the bytes after the mark. The pair 41 00 gives U+0041 in little endian and U+4100 in big
// endian.
bool DecodeUtf16(std::string_view in, bool bigEndian, std::u16string* out) {
  if (in.size() % 2) return false;
  out->resize(in.size() / 2);
  for (size_t i = 0; i < out->size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(in[2 * i]), b = static_cast<unsigned char>(in[2 * i + 1]);
    (*out)[i] = static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
  }
  return ValidUtf16(*out);
}

// The text in the encoding, its mark first; false for what the encoding cannot carry.
bool Encode(std::u16string_view text, win::LONG encoding, std::string* out) {
  out->clear();
  if (encoding == kTextEncodingLatin1) {
    for (char16_t c : text) {
      // Surrogates lie above 0xFF too, so this branch needs no separate pair check.
      if (c > 0xFF) return false;
      out->push_back(static_cast<char>(c));
    }
    return true;
  }
  // Comes before anything is appended, since neither UTF-8 nor UTF-16 can carry a lone surrogate.
  if (!ValidUtf16(text)) return false;
  if (encoding == kTextEncodingUtf16LE || encoding == kTextEncodingUtf16BE) {
    const bool big = encoding == kTextEncodingUtf16BE;
    out->append(big ? "\xFE\xFF" : "\xFF\xFE");
    for (char16_t c : text) {
      const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      out->push_back(big ? hi : lo);
      out->push_back(big ? lo : hi);
    }
    return true;
  }
  if (encoding == kTextEncodingUtf8Mark) out->append("\xEF\xBB\xBF");
  out->append(win::ToUtf8(text));
  return true;
}

std::u16string LowerAscii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

class XMLTextEncoding final : public ComObject<XMLTextEncoding, IXMLTextEncoding> {
 public:
  HRESULT EncodingOfDeclaration(win::LPCOLESTR prolog, win::LONG* encoding) override {
    if (!encoding) return win::E_POINTER;
    *encoding = kTextEncodingUtf8;
    const std::u16string text = detail::Text(prolog);
    // Matches at position 0 only; text with anything ahead of the declaration, even a space,
    // counts as having none and stays UTF-8.
    if (text.rfind(u"<?xml", 0) != 0) return win::S_OK;
    const size_t end = text.find(u"?>");
    const std::u16string declaration = text.substr(0, end);
    const size_t key = declaration.find(u"encoding");
    if (key == std::u16string::npos) return win::S_OK;
    // Skips the 8 letters of "encoding". From here a missing equals sign, opening quote or closing
    // quote is an error, not a fallback to UTF-8.
    size_t at = key + 8;
    auto skipSpace = [&] {
      while (at < declaration.size() && (declaration[at] == u' ' || declaration[at] == u'\t' ||
                                         declaration[at] == u'\r' || declaration[at] == u'\n'))
        ++at;
    };
    skipSpace();
    if (at >= declaration.size() || declaration[at] != u'=') return kNotText;
    ++at;
    skipSpace();
    if (at >= declaration.size() || (declaration[at] != u'"' && declaration[at] != u'\'')) return kNotText;
    const char16_t quote = declaration[at++];
    const size_t close = declaration.find(quote, at);
    if (close == std::u16string::npos) return kNotText;
    const std::u16string name = LowerAscii(std::u16string_view(declaration).substr(at, close - at));
    // ASCII files are valid UTF-8 byte for byte, so their names need no encoding of their own.
    if (name == u"utf-8" || name == u"utf8" || name == u"us-ascii" || name == u"ascii") return win::S_OK;
    if (name == u"iso-8859-1" || name == u"latin1" || name == u"iso_8859-1" || name == u"l1") {
      *encoding = kTextEncodingLatin1;
      return win::S_OK;
    }
    return kNotText;
  }
};

class TextFile final : public ComObject<TextFile, ITextFile> {
 public:
  HRESULT putref_XMLEncoding(IXMLTextEncoding* companion) override {
    companion_ = win::ComPtr<IXMLTextEncoding>(companion);
    return win::S_OK;
  }

  HRESULT Open(win::LPCOLESTR path) override {
    KEST_HOST_HOOK("TextFile.Open");
    const std::u16string p = detail::Text(path);
    if (p.empty()) return win::E_INVALIDARG;
    // From here on a failure leaves the object unopened, whereas the empty path above leaves an
    // earlier file in use.
    opened_ = false;
    std::string bytes;
    if (File::IsDirectory(p.c_str())) return win::HRESULT_FROM_WIN32(win::ERROR_FILE_NOT_FOUND);
    if (!File::ReadAll(p.c_str(), &bytes)) return win::HResultFromLastError();
    std::u16string text;
    win::LONG encoding = kTextEncodingUtf8;
    bool ok = false;
    if (StartsWith(bytes, "\xEF\xBB\xBF")) {
      encoding = kTextEncodingUtf8Mark;
      ok = DecodeUtf8(std::string_view(bytes).substr(3), &text);
    } else if (StartsWith(bytes, "\xFF\xFE")) {
      encoding = kTextEncodingUtf16LE;
      ok = DecodeUtf16(std::string_view(bytes).substr(2), false, &text);
    } else if (StartsWith(bytes, "\xFE\xFF")) {
      encoding = kTextEncodingUtf16BE;
      ok = DecodeUtf16(std::string_view(bytes).substr(2), true, &text);
    } else {
      if (companion_) {
        std::u16string prolog;
        // Each byte becomes one character without decoding, which is enough to read a declaration
        // written in ASCII.
        for (size_t i = 0; i < bytes.size() && i < kPrologBytes; ++i)
          prolog.push_back(static_cast<unsigned char>(bytes[i]));
        HRESULT hr = companion_->EncodingOfDeclaration(prolog.c_str(), &encoding);
        if (win::FAILED(hr)) return hr;
      }
      if (encoding == kTextEncodingLatin1) {
        for (unsigned char c : bytes) text.push_back(c);
        ok = true;
      } else {
        // Whatever else a companion answers is treated as plain UTF-8. Keeping a UTF-16 or marked
        // value would make WriteAll add a mark that the file never had.
        encoding = kTextEncodingUtf8;
        ok = DecodeUtf8(bytes, &text);
      }
    }
    if (!ok) return kNotText;
    path_ = p;
    text_ = std::move(text);
    encoding_ = encoding;
    opened_ = true;
    return win::S_OK;
  }

  HRESULT get_Encoding(win::LONG* encoding) override {
    if (!encoding) return win::E_POINTER;
    if (!opened_) return win::E_UNEXPECTED;
    *encoding = encoding_;
    return win::S_OK;
  }

  HRESULT ReadAll(win::BSTR* text) override {
    if (!text) return win::E_POINTER;
    *text = nullptr;
    if (!opened_) return win::E_UNEXPECTED;
    return detail::OutBstr(text_, text);
  }

  HRESULT WriteAll(win::BSTR text) override {
    KEST_HOST_HOOK("TextFile.WriteAll");
    if (!opened_) return win::E_UNEXPECTED;
    // A null BSTR is an empty text; otherwise the BSTR's own length counts, so embedded NUL
    // characters stay in.
    const std::u16string_view content(text ? text : u"", text ? win::SysStringLen(text) : 0);
    std::string bytes;
    if (!Encode(content, encoding_, &bytes)) return kNotText;
    // The temporary file sits in the same folder, so the move is a rename within one file system,
    // and the process id keeps different processes apart.
    const std::u16string temp = path_ + u".kesttext-" + win::IntToText(::getpid());
    if (!File::WriteAll(temp.c_str(), bytes)) {
      // Taken before DeleteFileW, which can overwrite the last error.
      const HRESULT hr = win::HResultFromLastError();
      win::DeleteFileW(temp.c_str());
      return hr;
    }
    if (!win::MoveFileExW(temp.c_str(), path_.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
      const HRESULT hr = win::HResultFromLastError();
      win::DeleteFileW(temp.c_str());
      return hr;
    }
    // Updated only after the rename, so ReadAll keeps answering with what the file really holds.
    text_.assign(content);
    return win::S_OK;
  }

 private:
  win::ComPtr<IXMLTextEncoding> companion_;
  std::u16string path_;
  std::u16string text_;
  win::LONG encoding_ = kTextEncodingUtf8;
  bool opened_ = false;
};

}  // namespace

KEST_HOST_CLASS(CLSID_TextFile, TextFile)
KEST_HOST_CLASS(CLSID_XMLTextEncoding, XMLTextEncoding)

}  // namespace host
