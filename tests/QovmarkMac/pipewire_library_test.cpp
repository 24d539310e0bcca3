// No executable links PipeWire, as the program does not: the library comes in only when a
// Wayland screen is first recorded.
#include "QovmarkMac/host/linux/pipewire_library.h"

#include <gtest/gtest.h>

#include "testing/mapped_library.h"

namespace {

namespace pw = QovmarkMac::host::pw;
using qov::testing::mapped;

TEST(PipeWireLibrary, IsLoadedWhenFirstAskedForWithEveryFunction) {
    EXPECT_FALSE(mapped("libpipewire")) << "PipeWire was mapped before any screen cast";
    auto library = pw::load();
    ASSERT_TRUE(library.has_value()) << library.error();
    EXPECT_TRUE(mapped("libpipewire-0.3.so"));
#define QOV_EXPECT_RESOLVED(name) EXPECT_NE((*library)->name, nullptr) << #name;
    QOV_PIPEWIRE_FUNCTIONS(QOV_EXPECT_RESOLVED)
#undef QOV_EXPECT_RESOLVED
    auto again = pw::load();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *library);
}

}  // namespace
