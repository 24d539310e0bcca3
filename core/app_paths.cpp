#include "core/app_paths.h"

namespace qov {

std::string Build::identifier(std::string_view configured) const {
    std::string id(configured);
    if (flavour_ == Debug) id += ".debug";
    return id;
}

AppPaths Build::paths(const std::filesystem::path& data_dir,
                      const std::filesystem::path& movies_dir) const {
    return AppPaths{data_dir / "qovmark.sqlite",
                    movies_dir / (flavour_ == Release ? "qovmark" : "qovmark-debug")};
}

std::string_view diagnostic_name(Build build) {
    return build.flavour() == Build::Release ? "Release" : "Debug";
}

}  // namespace qov
