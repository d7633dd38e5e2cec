#pragma once

// Internal to the host library: making the dataset, name and workspace objects over a catalog,
// and reaching the catalog behind a workspace of this library.

#include <memory>
#include <string>
#include <vector>

#include "host/geodatabase/Datasets.h"
#include "host/geodatabase/detail/Catalog.h"

namespace host::gdb {

// The catalog behind a workspace object of this library (NULL for a foreign object).
std::shared_ptr<Database> DatabaseOf(win::IUnknown* workspace);

win::ComPtr<IDatasetWorkspace> MakeWorkspace(std::shared_ptr<Database> database);
win::ComPtr<IWorkspaceName> MakeWorkspaceName(const std::u16string& path);
// The name of item; workspace may be NULL (a name in a schema document). featureDataset: the
// feature dataset it was listed from.
win::ComPtr<IDatasetName> MakeDatasetName(const Item& item, IWorkspaceName* workspace,
                                          const std::u16string& featureDataset = u"");
win::ComPtr<IEnumDatasetName> MakeNameList(std::vector<win::ComPtr<IDatasetName>> names);

// The workspace path a workspace name holds ("" for none).
std::u16string PathOf(IWorkspaceName* name);

}  // namespace host::gdb
