#include "schema/FeatureDefinitionPackageManagerX.h"

// Both slots answer E_NOTIMPL until the schema packages are built.

namespace kest {

win::HRESULT FeatureDefinitionPackageManagerX::CreateFeatureDefinitionPackage(
    win::BSTR, host::IEnumMELayer*, win::BSTR, win::BSTR, win::BSTR, win::BSTR, win::VARIANT_BOOL, kestTerrixVersion,
    host::IArray*, host::IStringArray*, host::ITrackCancel*) {
  return win::E_NOTIMPL;
}

win::HRESULT FeatureDefinitionPackageManagerX::ExtractFeatureDefinitionPackage(win::BSTR, win::IUnknown*,
                                                                               win::IUnknown*, host::IArray**,
                                                                               host::IStringArray**,
                                                                               host::IEnumMELayer**) {
  return win::E_NOTIMPL;
}

}  // namespace kest
