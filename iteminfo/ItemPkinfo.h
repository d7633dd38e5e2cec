#pragma once

// The item file "item.pkinfo": a small XML file that tells a package reader the package's id,
// name, release, type, whether it is servable, its document types and its locators.

#include <string_view>

#include "host/baldrin/String.h"
#include "iteminfo/PackageItemInfo.h"
#include "platform/types.h"

namespace kest {

// Writes the file at info.pkinfoPath (replacing it) from itemId, packagePath, version, itemType,
// servable, documentTypes and locators. E_PENDING and nothing written when itemId, packagePath or
// pkinfoPath is empty; any failure of the XML writer or of the save is returned and leaves the
// file as it was (the file is written only by the final save).
win::HRESULT WriteItemPkinfo(PackageItemInfo& info);

// The web host of the product family's public portal site, which serves the item files'
// stylesheets: $KEST_PORTAL_WEB_HOST when it is a plain host name (letters, digits, '.', '-',
// optionally ":port"), else kDefaultPortalWebHost.
inline constexpr const char16_t* kDefaultPortalWebHost = u"www.kest.example";
host::String PortalWebHost();

// "https://<PortalWebHost()><path>", path beginning with '/'.
host::String PortalWebUrl(std::u16string_view path);

// The host locale as "<ISO 639 language>-<ISO 3166 country>", for instance "en-US".
host::String ItemCultureName();

// text with every character XML 1.0 cannot hold (lone surrogates, control characters other than
// tab, line feed and carriage return, U+FFFE, U+FFFF) replaced by U+FFFD.
host::String XmlSafeText(std::u16string_view text);

}  // namespace kest
