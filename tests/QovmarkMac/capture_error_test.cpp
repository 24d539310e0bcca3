/*
 * Tests the capture error codes, the mapping from host errors to capture errors, the one-shot
 * Outcome and the log channels. Codes run from 1 to 5 in the order of the array below, and any
 * number outside that range maps back to nothing. An Outcome keeps the first result it is given
 * and answers a later wait at once. A wait that times out resolves it with the given failure and
 * logs the timeout.
 */
#include "QovmarkMac/capture_error.h"

#include <gtest/gtest.h>

#include <thread>

#include "QovmarkMac/capture_log.h"
#include "base/log.h"
#include "base/thread.h"

using namespace std::chrono_literals;
using QovmarkMac::CaptureError;

namespace {

TEST(CaptureErrorCodes, RoundTripInTableOrder) {
    const CaptureError all[] = {CaptureError::noPermission, CaptureError::noDisplay,
                                CaptureError::writeFailed, CaptureError::captureFailed,
                                CaptureError::unknownRecording};
    // The bound 5 must match the array's length; each code is its index plus one, so noPermission
    // is 1 and unknownRecording is 5.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(QovmarkMac::code(all[i]), i + 1);
        EXPECT_EQ(QovmarkMac::captureErrorFromCode(i + 1), all[i]);
    }
    // 0 and 6 lie just outside the range 1..5, and -1 checks a negative number.
    EXPECT_EQ(QovmarkMac::captureErrorFromCode(0), std::nullopt);
    EXPECT_EQ(QovmarkMac::captureErrorFromCode(6), std::nullopt);
    EXPECT_EQ(QovmarkMac::captureErrorFromCode(-1), std::nullopt);
}

TEST(CaptureErrorMapping, OnlyADeclinedCaptureStreamIsAPermissionProblem) {
    using QovmarkMac::host::HostError;
    // Only the captureStream domain with code -3801 gives noPermission; another captureStream
    // code, or the same code from fileSystem, gives captureFailed.
    EXPECT_EQ(
        QovmarkMac::captureError(HostError{HostError::Domain::captureStream, -3801, "declined"}),
        CaptureError::noPermission);
    EXPECT_EQ(QovmarkMac::captureError(HostError{HostError::Domain::captureStream, -3802, "x"}),
              CaptureError::captureFailed);
    EXPECT_EQ(QovmarkMac::captureError(HostError{HostError::Domain::fileSystem, -3801, "x"}),
              CaptureError::captureFailed);
}

TEST(Outcome, FirstResultWinsAndLateWaitersAreAnsweredAtOnce) {
    QovmarkMac::Outcome outcome;
    outcome.resolve(std::unexpected(CaptureError::writeFailed));
    // The outcome already holds writeFailed, so this success is not kept.
    outcome.resolve({});
    auto result = outcome.wait(1h, CaptureError::captureFailed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CaptureError::writeFailed);
}

TEST(Outcome, WaiterOnAnotherThreadGetsTheResolution) {
    QovmarkMac::Outcome outcome;
    std::thread resolver = qov::start_thread_or_throw("qov-test", [&] {
        // The 20 ms sleep lets the wait begin before the resolve, so the waiter is woken rather
        // than finding a result already there.
        std::this_thread::sleep_for(20ms);
        outcome.resolve({});
    });
    auto result = outcome.wait(10s, CaptureError::captureFailed);
    resolver.join();
    EXPECT_TRUE(result);
}

TEST(Outcome, TimeOutResolvesWithTheGivenFailureAndLogsIt) {
    QovmarkMac::LogRecorder log;
    QovmarkMac::Outcome outcome;
    auto result = outcome.wait(30ms, CaptureError::captureFailed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CaptureError::captureFailed);
    // The 30 ms timeout appears in the message as 0.03s.
    EXPECT_TRUE(log.contains("capture error: Timed out after 0.03s"))
        << testing::PrintToString(log.lines());
    outcome.resolve({});  // dropped
    // The timeout already resolved the outcome with captureFailed, so the success above is dropped
    // and this wait still fails.
    EXPECT_FALSE(outcome.wait(1h, CaptureError::noDisplay));
}

TEST(Outcome, NoTimeOutMessageWhenResolvedInTime) {
    QovmarkMac::LogRecorder log;
    QovmarkMac::Outcome outcome;
    outcome.resolve({});
    EXPECT_TRUE(outcome.wait(10ms, CaptureError::captureFailed));
    EXPECT_FALSE(log.contains("Timed out"));
}

TEST(LogChannel, LinesReachTheProgramsOwnLogOnceItHasOne) {
    // The capture exists before either line is logged, so it gets both, each tagged with its
    // channel name.
    qov::log::Capture programLog;
    QovmarkMac::captureLog.error("Write failed: No space left on device");
    QovmarkMac::appLog.info("Quit guard installed");
    const auto lines = programLog.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" ERROR QovmarkMac: native log channel=capture "
                            "message=\"Write failed: No space left on device\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" INFO QovmarkMac: native log channel=app"), std::string::npos)
        << lines[1];
}

}  // namespace
