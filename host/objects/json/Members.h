// Members of nlohmann JSON values read without exceptions, for text that comes from outside
// (documents, data files, portal answers): Json::value throws when the value is no object or
// the member has another type, and an exception must never leave a host method.
#pragma once

#include <string>
#include <type_traits>

namespace host {

// The member name of object as the fallback's type, or the fallback where object is no object,
// or the member is missing or of another type (an array or object fallback wants an array or
// object; a null fallback takes whatever is there).
template <typename J, typename T>
T MemberOr(const J& object, const char* name, T fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  if constexpr (std::is_same_v<T, J>) {
    if (fallback.is_null() || it->type() == fallback.type()) return *it;
    return fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else {
    static_assert(std::is_arithmetic_v<T>, "MemberOr reads texts, switches, numbers and JSON values");
    return it->is_number() ? it->template get<T>() : fallback;
  }
}

}  // namespace host
