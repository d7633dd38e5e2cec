#pragma once

// Schema packages: the COM class that writes and reads schema-only packages of layers.
//
// A schema package is a folder: the schema document of the layers' geodatabase ("dbschema.xml"),
// one layer file per valid leaf layer, "GSLayers" with one layer file per top-level layer, and
// the index "Connection.lut" that ties the layer files to the datasets they use. Reading one
// imports the schema into a target geodatabase (renaming what clashes) and re-points the layers
// of its layer files to the target's datasets.
//
// Layer names become file names: they are repaired into one plain name (never leaving the
// package folder) and made unique ignoring letter case. Names an index gives are used only when
// they are one plain file name, found ignoring letter case in the package folder or "GSLayers".

#include <vector>

#include "host/baldrin/String.h"
#include "host/baldrin/StringArray.h"
#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/SchemaDocuments.h"
#include "host/objects/Arrays.h"
#include "host/objects/TrackCancel.h"
#include "host/objects/xml/XMLDOM.h"
#include "host/plotvane/DefinitionRepository.h"
#include "kestGeoprocessing.h"
#include "module/BaseArray.h"
#include "module/ComClass.h"
#include "schema/StringMap.h"

namespace kest {

class FeatureDefinitionPackageManagerX
    : public ComClass<FeatureDefinitionPackageManagerX, CLSID_FeatureDefinitionPackageManagerX,
                      IFeatureDefinitionPackageManagerX> {
 public:
  static constexpr const char16_t* kRegistrationName = u"FeatureDefinitionPackageManagerX";
  using LayerList = BaseArray<host::IMELayer*>;

  FeatureDefinitionPackageManagerX() = default;

  // ---- IFeatureDefinitionPackageManagerX --------------------------------------------------------
  // S_OK when the package with its index is complete; S_FALSE when trackCancel stopped it or
  // "GSLayers" could not be made (what was written stays). Failures of the schema export and of
  // single layer files are not reported. E_INVALIDARG for an empty outFolder or a NULL layers;
  // E_OUTOFMEMORY when the working lists cannot grow.
  win::HRESULT CreateFeatureDefinitionPackage(win::BSTR outFolder, host::IEnumMELayer* layers, win::BSTR name,
                                              win::BSTR description, win::BSTR category, win::BSTR tags,
                                              win::VARIANT_BOOL reserved, kestTerrixVersion version,
                                              host::IArray* extraObjects, host::IStringArray* extraNames,
                                              host::ITrackCancel* trackCancel) override;
  // S_OK with *layers the rebuilt layers (NULL when none) and the layer files' binary references.
  // target must answer IDatasetWorkspace and spatialReference ISpatialReference (else
  // E_INVALIDARG). Without target a new file geodatabase is made in the documents folder's
  // "Dovlin/Data" (WGS 1984 unless spatialReference is given); E_FAIL when its folders or the
  // geodatabase cannot be made. E_INVALIDARG for an empty path; E_POINTER for a NULL out; else
  // the failure of RebuildFromConnectionFile.
  win::HRESULT ExtractFeatureDefinitionPackage(win::BSTR fileInPackageFolder, win::IUnknown* target,
                                               win::IUnknown* spatialReference, host::IArray** binaryReferences,
                                               host::IStringArray** binaryReferencePaths,
                                               host::IEnumMELayer** layers) override;

  // ---- writing --------------------------------------------------------------------------------
  // Appends the valid leaves below layer, depth first (groups themselves never); false when the
  // list cannot grow.
  static bool CollectValidLayers(host::IMELayer* layer, LayerList& valid, int depth = 0);
  // True for every layer (a group asks its children).
  static bool IsLayerSupported(host::IMELayer* layer, int depth = 0);
  // One layer file at path with the layer (its by-reference sublayers too) and this object's
  // extras. E_POINTER for a NULL path, S_FALSE for an empty one, E_FAIL for a NULL layer; the
  // failure of a host call.
  win::HRESULT SaveLayerFile(win::BSTR path, host::IMELayer* layer, kestTerrixVersion version);
  // Stores a copy of layer's definition (with its sublayers', transient children left out) in
  // the repository and hands out the stored layer. The caller's layers are never changed.
  static win::HRESULT CollectGroupSublayers(host::IDefinitionRepository* repository, win::BSTR baseName,
                                            host::IMELayer* layer, host::IMELayer** stored, int depth = 0);

  // The index file in outFolder, saved as fileName (default "Connection.lut"): S_OK with its
  // path; S_FALSE with "" when the tracker stopped the writing; the DOM's failure (no file then).
  static win::HRESULT WriteConnectionFile(host::String* path, const LayerList& valid, const LayerList& top,
                                          const host::String& outFolder, const host::String& schemaText,
                                          const host::StringArray& flatLayerFiles,
                                          const host::StringArray& topLayerFiles, const char16_t* name,
                                          const char16_t* description, const char16_t* category, const char16_t* tags,
                                          win::VARIANT_BOOL reserved, host::ITrackCancel* trackCancel,
                                          const char16_t* fileName = nullptr);
  // One tree-form "Layer" element for layer and its descendants, appended to parent.
  static void WriteLayerElement(host::IMELayer* layer, host::IXMLDOMNode* parent, host::IXMLDOMDocument* document,
                                int depth = 0);
  // The dataset and its feature dataset of the layer's data connection ("" when none).
  static void GetLayerDatasetNames(host::IMELayer* layer, host::String& featureClass, host::String& dataset);

  // ---- reading ----------------------------------------------------------------------------------
  // The index and the schema document of the package folder (names found ignoring case),
  // imported into workspace and the layers of the layer files re-pointed to it.
  win::HRESULT RebuildFromConnectionFile(host::IEnumMELayer** layers, const host::String& packageFolder,
                                         host::IDatasetWorkspace* workspace, host::ISpatialReference* spatialReference);
  static win::HRESULT ImportSchema(win::IUnknown* target, host::ISpatialReference* spatialReference,
                                   const host::String& schemaPath, StringMap& datasetMap, StringMap& featureClassMap);
  static win::HRESULT CollectNameMappings(host::IEnumNameMapping* mapping, win::IUnknown* targetName,
                                          StringMap& datasetMap, StringMap& featureClassMap);
  win::HRESULT RepointLayerTree(host::IMELayer* layer, host::IXMLDOMNode* element, host::IXMLDOMDocument* document,
                                win::IUnknown* target, StringMap& datasetMap, StringMap& featureClassMap,
                                int depth = 0);
  static bool OpenTargetFeatureClass(win::IUnknown* target, const host::String& dataset,
                                     const host::String& featureClass, host::IDatasetName** name);
  static bool OpenTargetParcelDataset(win::IUnknown* target, const host::String& dataset,
                                      const host::String& featureClass, StringMap& featureClassMap,
                                      host::IDatasetName** name);
  // Loads the layer file and re-points each of its layers to name; the layers in *layers.
  bool LoadLayerFileLayers(const host::String& layerFilePath, win::ComPtr<host::IDatasetName> name,
                           host::IArray** layers);
  static win::HRESULT RepointLayerDataConnection(host::IMELayer* layer, host::IDatasetName* name);

  // What the last write or read kept (for tests).
  host::IArray* ExtraObjects() const { return extraObjects_.get(); }
  host::IStringArray* ExtraNames() const { return extraNames_.get(); }

 private:
  win::HRESULT WritePackage(const host::String& outFolder, host::IEnumMELayer* layers, const char16_t* name,
                            const char16_t* description, const char16_t* category, const char16_t* tags,
                            win::VARIANT_BOOL reserved, kestTerrixVersion version, host::ITrackCancel* trackCancel);

  win::ComPtr<host::IArray> extraObjects_;
  win::ComPtr<host::IStringArray> extraNames_;
};

}  // namespace kest
