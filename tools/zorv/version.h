// The tool's own version, raised when its command line or output changes;
// the codec's version is what the loaded plug-in's description reports.
#pragma once

namespace zorvtool {
const char kToolVersion[] = "1.0.0";
}
