// The main of each folder's test executable, which holds every test file of the folder: ctest
// runs it once per file, with --source=<file name>, and that run holds that file's tests alone,
// as when each file was an executable of its own. A GoogleTest filter (GTEST_FILTER or
// --gtest_filter) still picks cases among them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "testing/gtest_filter.h"
#include "testing/private_desktop.h"

namespace {

constexpr std::string_view kSourceFlag = "--source=";

std::string_view file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A test that left a process running on its private desktop fails.
    qov::testing::reportStraysWith([](const std::string& text) { ADD_FAILURE() << text; });
    std::string_view source;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!argument.starts_with(kSourceFlag)) {
            std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
            return 2;
        }
        source = argument.substr(kSourceFlag.size());
    }
    if (source.empty()) return RUN_ALL_TESTS();

    const std::string filter = GTEST_FLAG_GET(filter);
    std::string selected;
    bool any = false;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const auto& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const auto& test = *suite.GetTestInfo(j);
            if (file_name(test.file()) != source) continue;
            any = true;
            std::string name = std::string(suite.name()) + '.' + test.name();
            if (!qov::testing::matches_gtest_filter(name, filter)) continue;
            if (!selected.empty()) selected += ':';
            selected += name;
        }
    }
    if (!any) {
        std::fprintf(stderr, "no test of this executable comes from %.*s\n",
                     static_cast<int>(source.size()), source.data());
        return 2;
    }
    // Nothing selected: the filter left none of this file's cases, and none runs.
    GTEST_FLAG_SET(filter, selected.empty() ? "-*" : selected);
    return RUN_ALL_TESTS();
}
