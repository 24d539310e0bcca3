#pragma once
// Whether this process has mapped a library whose path holds `name`: the tests of libraries
// loaded when first needed look before and after.
#include <fstream>
#include <sstream>
#include <string_view>

namespace qov::testing {

inline bool mapped(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(name) != std::string::npos;
}

}  // namespace qov::testing
