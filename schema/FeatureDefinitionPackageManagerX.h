#pragma once

// Schema packages: the COM class that writes and reads schema-only packages of layers.

#include "kestGeoprocessing.h"
#include "module/ComClass.h"

namespace kest {

class FeatureDefinitionPackageManagerX
    : public ComClass<FeatureDefinitionPackageManagerX, CLSID_FeatureDefinitionPackageManagerX,
                      IFeatureDefinitionPackageManagerX> {
 public:
  static constexpr const char16_t* kRegistrationName = u"FeatureDefinitionPackageManagerX";

  FeatureDefinitionPackageManagerX() = default;

  // IFeatureDefinitionPackageManagerX
  win::HRESULT CreateFeatureDefinitionPackage(win::BSTR outFolder, host::IEnumMELayer* layers, win::BSTR name,
                                              win::BSTR description, win::BSTR category, win::BSTR tags,
                                              win::VARIANT_BOOL reserved, kestTerrixVersion version,
                                              host::IArray* extraObjects, host::IStringArray* extraNames,
                                              host::ITrackCancel* trackCancel) override;
  win::HRESULT ExtractFeatureDefinitionPackage(win::BSTR fileInPackageFolder, win::IUnknown* target,
                                               win::IUnknown* spatialReference, host::IArray** binaryReferences,
                                               host::IStringArray** binaryReferencePaths,
                                               host::IEnumMELayer** layers) override;
};

}  // namespace kest
