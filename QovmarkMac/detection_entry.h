#pragma once
// The two detection entry points of the native module. Both run on the main thread only;
// the module's exported-function table hands their results across as its string objects.
#include <string>

#include "QovmarkMac/detection_collector.h"

namespace QovmarkMac {

// The facilities the entry points read, set once when the module starts. A collector that
// was in use before has its switches released first.
void useDetectionHost(DetectionHost host);

// One detection snapshot as JSON text. Never fails: probe failures are error readings in
// the text; an unexpected fault releases every switch and answers an empty text, which the
// reader refuses, so that pass simply has no snapshot.
std::string detection_snapshot(bool wantZoom, bool wantChrome, bool wantChromeTabs, bool wantSlack);

// Turns off the accessibility switches that detection turned on in the browser and in Slack.
void detection_release();

}  // namespace QovmarkMac
