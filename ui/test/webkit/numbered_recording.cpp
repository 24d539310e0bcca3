// Writes a recording as the program finishes one, whose frames tell by their grey which they are
// (testing/capture_synthetic.h), for the page tests that seek in the player:
//   qov_numbered_recording FILE SECONDS WIDTH HEIGHT
#include <cstdio>
#include <cstdlib>

#include "testing/capture_synthetic.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: qov_numbered_recording FILE SECONDS WIDTH HEIGHT\n");
        return 2;
    }
    qov::testing::NumberedFile shape;
    shape.length = std::chrono::milliseconds(std::atoi(argv[2]) * 1000);
    shape.width = std::atoi(argv[3]);
    shape.height = std::atoi(argv[4]);
    return qov::testing::writeNumberedFile(argv[1], shape).empty() ? 1 : 0;
}
