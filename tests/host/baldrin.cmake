# Language libraries for the locale tests: each registers one text (id 109) for its own module
# when it loads. The tests copy them, with a probe module, into a scratch folder laid out as an
# installation: <folder>/libprobe.so and <folder>/resources/<language>/libprobe.res.so.
set(KEST_BALDRIN_LANGRES_SRC ${CMAKE_CURRENT_BINARY_DIR}/baldrin_langres.cpp)
file(GENERATE OUTPUT ${KEST_BALDRIN_LANGRES_SRC} CONTENT [[
#include "platform/resources.h"
#include "platform/system.h"

namespace {
const win::StringTableEntry kTexts[] = {{109, KEST_LANGRES_TEXT}};
struct Registration {
  Registration() { win::RegisterStringTable(win::ModuleFromAddress(&kTexts), kTexts, 1); }
  ~Registration() { win::UnregisterStringTable(win::ModuleFromAddress(&kTexts)); }
} registration;
}  // namespace
]])
set(KEST_BALDRIN_PROBE_SRC ${CMAKE_CURRENT_BINARY_DIR}/baldrin_probe.cpp)
file(GENERATE OUTPUT ${KEST_BALDRIN_PROBE_SRC} CONTENT [[
// A module that stands for a library of the system: it only has to exist and load.
extern "C" __attribute__((visibility("default"))) int KestBaldrinProbe() { return 1; }
]])

foreach(lang de_DE de)
  add_library(baldrin_langres_${lang} MODULE ${KEST_BALDRIN_LANGRES_SRC})
  target_link_libraries(baldrin_langres_${lang} PRIVATE kestplatform)
  target_compile_definitions(baldrin_langres_${lang} PRIVATE KEST_LANGRES_TEXT=u"${lang}")
endforeach()
add_library(baldrin_probe MODULE ${KEST_BALDRIN_PROBE_SRC})

if(TARGET host_test_baldrin_locale)
  add_dependencies(host_test_baldrin_locale baldrin_langres_de_DE baldrin_langres_de baldrin_probe)
  target_compile_definitions(host_test_baldrin_locale PRIVATE
    KEST_LANGRES_DE_DE_FILE="$<TARGET_FILE_NAME:baldrin_langres_de_DE>"
    KEST_LANGRES_DE_FILE="$<TARGET_FILE_NAME:baldrin_langres_de>"
    KEST_PROBE_FILE="$<TARGET_FILE_NAME:baldrin_probe>")
endif()
