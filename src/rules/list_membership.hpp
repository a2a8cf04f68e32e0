// Membership in the caller's optional attribute lists.
//
// The lists are short and tested by scanning: nothing is indexed or hashed. An absent list
// contains nothing.
#pragma once

#include <algorithm>

#include "rules/search_settings.hpp"

namespace varnica {

inline bool contains(const AttributeList& list, Attribute attribute) {
    return list.has_value() && std::find(list->begin(), list->end(), attribute) != list->end();
}

}  // namespace varnica
