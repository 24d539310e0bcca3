#pragma once
// The build flavour and the locations that follow from it. Pure: the caller passes the folders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qov {

struct AppPaths {
    std::filesystem::path database;
    std::filesystem::path recordings_dir;
    bool operator==(const AppPaths&) const = default;
};

class Build {
  public:
    enum Flavour : std::uint8_t { Release, Debug };

    constexpr Build(Flavour flavour) : flavour_(flavour) {}  // implicit: a Build is its flavour

    constexpr Flavour flavour() const { return flavour_; }

    // Release keeps the configured identifier; Debug appends ".debug".
    std::string identifier(std::string_view configured) const;
    // Joins names only; creates nothing.
    AppPaths paths(const std::filesystem::path& data_dir,
                   const std::filesystem::path& movies_dir) const;

    bool operator==(const Build&) const = default;

  private:
    Flavour flavour_;
};

std::string_view diagnostic_name(Build build);

}  // namespace qov
