#ifndef QOVMARK_MAC_H
#define QOVMARK_MAC_H
/* The native module's C boundary: 17 functions with plain C symbols. Texts go in as borrowed
 * NUL-terminated UTF-8 and come back as owned QovText; byte buffers come back as owned QovBytes;
 * the caller frees both with the module's free functions. Paths cross byte for byte. Integer
 * codes are 0 for success, otherwise the error's position in its enumeration plus one. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Owned by the caller; `utf8` is NUL-terminated after `length` bytes (NULL when empty). */
typedef struct QovText {
    char* utf8;
    int64_t length;
} QovText;

/* Owned by the caller; NULL and 0 when empty. */
typedef struct QovBytes {
    uint8_t* data;
    int64_t length;
} QovBytes;

typedef struct AudioOpenResult {
    int64_t error;
    int64_t reader;
} AudioOpenResult;

/* `cause`: when `error` is not 0, the capture's or the system's own words for what went wrong
 * ("No space left on device"), empty when nothing more is known. `systemError`: the system's
 * error number of the file operation that failed (ENOSPC when the disk is full), 0 when none is
 * known. */
typedef struct CaptureStartResult {
    int64_t error;
    int64_t recordingID;
    QovText path;
    QovText cause;
    int64_t systemError;
} CaptureStartResult;

/* `lostPictureSeconds` and `lostSoundSeconds`: how much of the recording's time has no new picture
 * or no sound because the machine could not keep up (0 when nothing was lost). */
typedef struct CaptureStopResult {
    int64_t error;
    QovText path;
    double lostPictureSeconds;
    double lostSoundSeconds;
    QovText cause;
    int64_t systemError;
} CaptureStopResult;

/* What a running capture has lost so far, in the same seconds; `error` is unknownRecording's code
 * when no such capture runs. */
typedef struct CaptureLossResult {
    int64_t error;
    double lostPictureSeconds;
    double lostSoundSeconds;
} CaptureLossResult;

void qov_text_free(QovText text);
void qov_bytes_free(QovBytes bytes);

/* Any thread. */
QovText ping(void);

/* Never the main thread. */
CaptureStartResult qov_capture_start(const char* outputDirectory, const char* title);
CaptureStopResult qov_capture_stop(int64_t recordingID);
int64_t qov_capture_status(int64_t recordingID);
CaptureLossResult qov_capture_loss(int64_t recordingID);
double qov_recording_duration(const char* path);
AudioOpenResult qov_audio_open(const char* source);
int64_t qov_audio_export_mixed(const char* source, const char* destination);
QovText qov_permission_request(const char* kind);

/* Any thread. */
QovBytes qov_audio_next(int64_t reader, int64_t track);
int64_t qov_audio_close(int64_t reader);
void qov_audio_cancel_export(void);
QovText qov_permissions(void);

/* The main thread only. */
QovText detection_snapshot(bool wantZoom, bool wantChrome, bool wantChromeTabs, bool wantSlack);
void detection_release(void);
bool qov_guard_termination(bool (*mayTerminate)(void));
bool qov_reply_termination(bool allow);

#ifdef __cplusplus
}
#endif

#endif
