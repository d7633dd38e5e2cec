#pragma once

// The host framework's core library in one include.

#include "host/baldrin/BString.h"
#include "host/baldrin/DelimitedList.h"
#include "host/baldrin/File.h"
#include "host/baldrin/FileNames.h"
#include "host/baldrin/FileSystemPath.h"
#include "host/baldrin/GeneralUtilities.h"
#include "host/baldrin/Guid.h"
#include "host/baldrin/KESTLocale.h"
#include "host/baldrin/KESTSxS.h"
#include "host/baldrin/KestOSDir.h"
#include "host/baldrin/MemoryStream.h"
#include "host/baldrin/Persistence.h"
#include "host/baldrin/QvCreateDOMDocument.h"
#include "host/baldrin/QvCreateInstance.h"
#include "host/baldrin/String.h"
#include "host/baldrin/String816Helper.h"
#include "host/baldrin/StringArray.h"
#include "host/baldrin/Variant.h"
#include "host/baldrin/XmlNamespaceUtil.h"
