#include "base/shared_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

extern "C" int qov_no_such_function();  // declared only: no library has it

namespace qov {
namespace {

// The full path of the library that holds `function`, as the loader mapped it.
std::string path_of(void* function) {
    Dl_info info{};
    if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

TEST(SharedLibraries, FunctionsAreFoundInTheLibrariesInTurn) {
    using Cos = double (*)(double);
    using Strlen = std::size_t (*)(const char*);
    const std::string c = path_of(reinterpret_cast<void*>(&::strlen));
    const std::string m = path_of(reinterpret_cast<void*>(static_cast<Cos>(&::cos)));
    ASSERT_FALSE(c.empty());
    ASSERT_FALSE(m.empty());
    const char* paths[] = {c.c_str(), m.c_str()};
    auto libraries = SharedLibraries::open(paths);
    ASSERT_TRUE(libraries.has_value()) << libraries.error().text;

    Strlen length = nullptr;
    Cos cosine = nullptr;
    ASSERT_TRUE(libraries->resolve("strlen", length));
    ASSERT_TRUE(libraries->resolve("cos", cosine));
    EXPECT_EQ(length("four"), 4u);
    EXPECT_EQ(cosine(0.0), 1.0);

    Strlen missing = length;
    EXPECT_FALSE(libraries->resolve("qov_no_such_function", missing));
    EXPECT_EQ(missing, nullptr);
}

#define QOV_TEST_PRESENT(X) X(strlen) X(strcmp)
#define QOV_TEST_ONE_MISSING(X) X(strlen) X(qov_no_such_function) X(strcmp)
TEST(SharedLibraries, ATableIsFilledOrNamesItsFirstMissingFunction) {
    const std::string c = path_of(reinterpret_cast<void*>(&::strlen));
    ASSERT_FALSE(c.empty());
    const char* paths[] = {c.c_str()};
    auto libraries = SharedLibraries::open(paths);
    ASSERT_TRUE(libraries.has_value()) << libraries.error().text;

    struct Present {
        QOV_TEST_PRESENT(QOV_FUNCTION_MEMBER)
    } present;
    EXPECT_EQ(QOV_RESOLVE_FUNCTIONS(QOV_TEST_PRESENT, *libraries, present), nullptr);
    EXPECT_EQ(present.strlen("four"), 4u);
    EXPECT_EQ(present.strcmp("a", "a"), 0);

    struct OneMissing {
        QOV_TEST_ONE_MISSING(QOV_FUNCTION_MEMBER)
    } one_missing;
    const char* missing = QOV_RESOLVE_FUNCTIONS(QOV_TEST_ONE_MISSING, *libraries, one_missing);
    ASSERT_NE(missing, nullptr);
    EXPECT_STREQ(missing, "qov_no_such_function");
    EXPECT_NE(one_missing.strlen, nullptr);
    EXPECT_EQ(one_missing.strcmp, nullptr) << "resolving stops at the first missing function";
}

TEST(SharedLibraries, AMissingLibraryIsAnErrorNamingIt) {
    const char* paths[] = {"/nonexistent/libqov-nothing.so.1"};
    auto libraries = SharedLibraries::open(paths);
    ASSERT_FALSE(libraries.has_value());
    EXPECT_NE(libraries.error().text.find("/nonexistent/libqov-nothing.so.1"), std::string::npos)
        << libraries.error().text;
}

}  // namespace
}  // namespace qov
